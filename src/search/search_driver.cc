#include "search/search_driver.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "index/filter_eval.h"
#include "index/record_readers.h"
#include "index/settings.h"
#include "index/text.h"
#include "search/candidates.h"
#include "search/highlight.h"
#include "search/query_lexer.h"

namespace brindlex {
namespace {

BudgetExceeded budget_error() { return {kSearchBudgetExceeded}; }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

float with_phrase_bonus(float score, std::string_view title, std::string_view content, const RowOptions& o) {
  const float t = static_cast<float>(o.rerank_tokens.size());
  if (contains_phrase(title, o.rerank_tokens)) score += o.title_boost * t;
  if (contains_phrase(content, o.rerank_tokens)) score += o.body_boost * t;
  return score;
}

// The bonus check's refusal: 4 x (stored title + content) over the budget.
bool title_and_content_exceed(const CoreIndex& core, Row row, uint64_t max_result_bytes) {
  const RecordSizes s = record_sizes(core, row, true);
  return text_weight(weight_add(s.title, s.content)) > max_result_bytes;
}

// The candidates of the whole view: the base's, then the delta's, without
// the rows deleted since the fold.
std::vector<ScoredHit> collect_view_candidates(const BaseSegment& base, const DeltaSegment& delta,
                                               const CandidateQuery& q) {
  if (delta.valid.empty() && delta.deleted_since_fold.empty()) return collect_term_candidates(base, q);
  const std::vector<std::string> tokens = unique_tokens(q.query);
  if (tokens.empty()) {
    if (q.filter == nullptr) return {};
    return filter_only_hits(eval_filter_segments(base, delta, *q.filter), q.window);
  }
  std::vector<ScoredHit> hits = collect_term_candidates(base, tokens, q);
  std::vector<ScoredHit> delta_hits = collect_term_candidates(delta, tokens, q);
  hits.insert(hits.end(), delta_hits.begin(), delta_hits.end());
  if (!delta.deleted_since_fold.empty()) {
    std::erase_if(hits, [&](const ScoredHit& h) { return delta.deleted_since_fold.contains(h.row); });
  }
  return hits;
}

// The best k hits in ranking order.
std::vector<ScoredHit> top_hits(const std::vector<ScoredHit>& hits, uint64_t k) {
  HitHeap heap(k);
  for (const ScoredHit& hit : hits) offer_hit(heap, k, hit);
  std::vector<ScoredHit> kept = std::move(heap).take_hits();
  sort_hits(kept);
  return kept;
}

// Positions offset up to min(offset + count, size) - 1 of a ranked list.
std::vector<ScoredHit> page_of(std::vector<ScoredHit> ranked, const PageWindow& w) {
  if (w.offset >= ranked.size()) return {};
  const uint64_t end = std::min<uint64_t>(saturating_add(w.offset, w.count), ranked.size());
  ranked.erase(ranked.begin() + static_cast<ptrdiff_t>(end), ranked.end());
  ranked.erase(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(w.offset));
  return ranked;
}

// Form (B): every hit of the pool re-scored with the bonus, the best
// `window` of them kept and paged.
Result<std::vector<ScoredHit>, BudgetExceeded> eager_rerank(const CoreIndex& core, const std::vector<ScoredHit>& hits,
                                                            uint64_t rerank_pool, const PageWindow& w,
                                                            const RowOptions& o,
                                                            std::optional<uint64_t> max_result_bytes) {
  const uint64_t pool = std::min<uint64_t>(rerank_pool, hits.size());
  HitHeap first(pool);
  for (const ScoredHit& hit : hits) offer_hit(first, pool, hit);
  HitHeap second(w.window);
  while (std::optional<ScoredHit> hit = hit_heap_pop(first)) {
    if (max_result_bytes && title_and_content_exceed(core, hit->row, *max_result_bytes)) return budget_error();
    const std::string title = read_title(core, hit->row);
    const BorrowedText content = borrow_content(core, hit->row);
    hit->score = with_phrase_bonus(hit->score, title, content.view(), o);
    offer_hit(second, w.window, *hit);
  }
  std::vector<ScoredHit> kept = std::move(second).take_hits();
  sort_hits(kept);
  return page_of(std::move(kept), w);
}

// Rows without a budget. With `deferred_rerank` (form A) the first
// `deferred_pool` hits gain the bonus from the texts read for their rows, and
// the records are re-ordered and cut to `count`.
std::vector<SearchResultRow> build_rows(const CoreIndex& core, const std::vector<ScoredHit>& hits,
                                        bool deferred_rerank, uint64_t deferred_pool, uint64_t count,
                                        const RowOptions& o) {
  std::vector<SearchHitRecord> records;
  records.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    const Row row = hits[i].row;
    SearchHitRecord rec{row, {read_external_id(core, row), hits[i].score, read_title(core, row),
                              read_metadata(core, row), std::nullopt, std::nullopt}};
    if (o.return_content || o.highlight) {
      const BorrowedText content = borrow_content(core, row);
      if (deferred_rerank && i < deferred_pool) {
        rec.result.score = with_phrase_bonus(rec.result.score, rec.result.title, content.view(), o);
      }
      if (o.highlight) {
        rec.result.highlight = make_highlight(content.view(), o.highlight_tokens, o.fuzzy_dist, o.highlight_window);
      }
      if (o.return_content) rec.result.content = std::string(content.view());
    }
    records.push_back(std::move(rec));
  }
  if (deferred_rerank && records.size() >= 2) {
    sort_hit_records(records);
    if (records.size() > count) records.resize(count);
  }
  std::vector<SearchResultRow> rows;
  rows.reserve(records.size());
  for (SearchHitRecord& rec : records) rows.push_back(std::move(rec.result));
  return rows;
}

// The phrase filter, with the budget's refusals when `max_result_bytes` is
// given.
Result<void, BudgetExceeded> retain_phrases(const CoreIndex& core, std::vector<ScoredHit>& hits,
                                            std::span<const Phrase> phrases,
                                            std::optional<uint64_t> max_result_bytes) {
  if (phrases.empty()) return {};
  size_t kept = 0;
  for (const ScoredHit& hit : hits) {
    RecordSizes sizes;
    if (max_result_bytes) {
      sizes = record_sizes(core, hit.row, true);
      if (text_weight(sizes.title) > *max_result_bytes) return budget_error();
    }
    const std::string title = read_title(core, hit.row);
    std::optional<BorrowedText> content;
    bool holds_all = true;
    for (const Phrase& phrase : phrases) {
      if (contains_phrase(title, phrase)) continue;
      if (!content) {
        if (max_result_bytes && text_weight(sizes.content) > *max_result_bytes) return budget_error();
        content = borrow_content(core, hit.row);
      }
      if (!contains_phrase(content->view(), phrase)) {
        holds_all = false;
        break;
      }
    }
    if (holds_all) hits[kept++] = hit;
  }
  hits.resize(kept);
  return {};
}

}  // namespace

SearchSettings read_search_settings() {
  return {disable_phrase_rerank(), phrase_rerank_mult(), deferred_phrase_pool(UINT64_MAX)};
}

std::vector<Phrase> extract_phrases(std::string_view query) {
  std::vector<Phrase> phrases;
  if (query.find('"') == std::string_view::npos) return phrases;
  for (const QueryToken& token : lex_query(query)) {
    if (token.kind != QueryTokenKind::Phrase) continue;
    Phrase tokens = tokenize(token.text);
    if (tokens.size() >= 2) phrases.push_back(std::move(tokens));
  }
  return phrases;
}

void retain_phrase_hits(const CoreIndex& core, std::vector<ScoredHit>& hits, std::span<const Phrase> phrases) {
  (void)retain_phrases(core, hits, phrases, std::nullopt);
}

Result<void, BudgetExceeded> retain_phrase_hits_budgeted(const CoreIndex& core, std::vector<ScoredHit>& hits,
                                                         std::span<const Phrase> phrases,
                                                         uint64_t max_result_bytes) {
  return retain_phrases(core, hits, phrases, max_result_bytes);
}

void sort_hit_records(std::span<SearchHitRecord> records) {
  std::sort(records.begin(), records.end(), [](const SearchHitRecord& a, const SearchHitRecord& b) {
    return ranks_before({a.row, a.result.score}, {b.row, b.result.score});
  });
}

Result<std::vector<SearchResultRow>, BudgetExceeded> rerank_phrase_hits(const CoreIndex& core,
                                                                        std::vector<ScoredHit> hits,
                                                                        bool deferred_rerank, uint64_t deferred_pool,
                                                                        uint64_t count, const RowOptions& o,
                                                                        uint64_t max_result_bytes) {
  if (deferred_rerank) {
    const size_t bonus_hits = std::min<uint64_t>(deferred_pool, hits.size());
    for (size_t i = 0; i < bonus_hits; ++i) {
      if (title_and_content_exceed(core, hits[i].row, max_result_bytes)) return budget_error();
      const std::string title = read_title(core, hits[i].row);
      const BorrowedText content = borrow_content(core, hits[i].row);
      hits[i].score = with_phrase_bonus(hits[i].score, title, content.view(), o);
    }
    if (hits.size() >= 2) sort_hits(hits);
    if (hits.size() > count) hits.resize(count);
  }
  return materialize_hits_within_budget(core, hits, o.return_content, o.highlight, o.highlight_tokens, o.fuzzy_dist,
                                        o.highlight_window, max_result_bytes);
}

Result<std::vector<SearchResultRow>, BudgetExceeded> execute_search(IndexHandleParts& handle,
                                                                    const PublishedView& view,
                                                                    const SearchOptions& options,
                                                                    const SearchSettings& settings) {
  const std::optional<PageWindow> w = page_window(options.limit, options.page, options.page_size);
  if (!w) return std::vector<SearchResultRow>{};
  const std::vector<std::string> highlight_tokens =
      options.highlight ? tokenize(options.query) : std::vector<std::string>{};

  std::vector<ScoredHit> hits = collect_view_candidates(
      *view.base, *view.delta,
      {options.query, options.filter, options.fuzzy_dist, options.title_boost, options.body_boost, w->window,
       options.match_any});

  std::shared_lock<IndexLock> guard(handle.index_lock);
  const CoreIndex& core = handle.core;
  const std::vector<Phrase> phrases = extract_phrases(options.query);
  if (options.max_result_bytes) {
    BX_TRY(retain_phrase_hits_budgeted(core, hits, phrases, *options.max_result_bytes));
  } else {
    retain_phrase_hits(core, hits, phrases);
  }

  const std::vector<std::string> rerank_tokens =
      options.fuzzy_dist == 0 ? tokenize(options.query) : std::vector<std::string>{};
  const bool rerank =
      !options.page_size && !settings.disable_phrase_rerank && rerank_tokens.size() >= 2 && !hits.empty();
  const uint64_t rerank_pool = std::max(saturating_mul(w->window, settings.phrase_rerank_mult), w->window);
  const RowOptions row_options{rerank_tokens,       options.title_boost, options.body_boost,
                               options.return_content, options.highlight, highlight_tokens,
                               options.fuzzy_dist,  options.highlight_window};

  // Form (A) defers the bonus to the texts that row building reads anyway.
  const bool deferred = rerank && (options.return_content || options.highlight);
  std::vector<ScoredHit> selected;
  if (deferred) {
    selected = top_hits(hits, rerank_pool);
  } else if (rerank) {
    BX_ASSIGN_OR_RETURN(selected, eager_rerank(core, hits, rerank_pool, *w, row_options, options.max_result_bytes));
  } else {
    selected = page_of(top_hits(hits, w->window), *w);
  }
  const uint64_t deferred_pool = deferred ? settings.deferred_phrase_pool : 0;
  if (options.max_result_bytes) {
    return rerank_phrase_hits(core, std::move(selected), deferred, deferred_pool, w->count, row_options,
                              *options.max_result_bytes);
  }
  return build_rows(core, selected, deferred, deferred_pool, w->count, row_options);
}

}  // namespace brindlex
