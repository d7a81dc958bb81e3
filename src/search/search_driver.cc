#include "search/search_driver.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/saturating.h"
#include "common/utf8.h"
#include "index/filter_eval.h"
#include "index/record_readers.h"
#include "index/settings.h"
#include "index/text.h"
#include "search/candidates.h"
#include "search/query_lexer.h"

namespace brindlex {
namespace {

BudgetExceeded budget_error() { return {kSearchBudgetExceeded}; }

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

// The first k of collect_view_candidates's hits once ranked, in ranking
// order, without scoring every candidate: the best k of each segment (rows
// deleted since the fold left out first), then the best k of both.
std::vector<ScoredHit> best_view_candidates(const BaseSegment& base, const DeltaSegment& delta, const CandidateQuery& q,
                                            uint64_t k) {
  const std::vector<std::string> tokens = unique_tokens(q.query);
  if (tokens.empty()) {
    if (q.filter == nullptr) return {};
    // The filter-only answer is already the best `window` rows.
    return filter_only_hits(eval_filter_segments(base, delta, *q.filter), q.window);
  }
  if (delta.valid.empty() && delta.deleted_since_fold.empty()) {
    return best_term_candidates(base, tokens, q, k, nullptr);
  }
  const RowSet* deleted = &delta.deleted_since_fold;
  std::vector<ScoredHit> hits = best_term_candidates(base, tokens, q, k, deleted);
  const std::vector<ScoredHit> delta_hits = best_term_candidates(delta, tokens, q, k, deleted);
  hits.insert(hits.end(), delta_hits.begin(), delta_hits.end());
  return rank_and_page(std::move(hits), {0, k, k});
}

// Offers every hit. The outcome does not depend on the order; collection
// lists rows ascending, and among equal scores the larger row ranks first, so
// offering from the back lets the many ties be refused by one comparison
// with the root (made here, as offer_hit would make it, without the call)
// instead of each replacing it.
void offer_all(HitHeap& heap, uint64_t k, const std::vector<ScoredHit>& hits) {
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    if (heap.size() >= k && (k == 0 || !ranks_before(*it, heap.root()))) continue;
    offer_hit(heap, k, *it);
  }
}

// The best k hits in ranking order.
std::vector<ScoredHit> top_hits(const std::vector<ScoredHit>& hits, uint64_t k) {
  HitHeap heap(k);
  offer_all(heap, k, hits);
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
                                                            const RowOptions& o) {
  const std::optional<uint64_t>& max_result_bytes = o.result.max_result_bytes;
  const uint64_t pool = std::min<uint64_t>(rerank_pool, hits.size());
  HitHeap first(pool);
  offer_all(first, pool, hits);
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

// Per phrase, the hits whose title, and those whose body, holds every one of
// its tokens by the view's postings: only there can the field hold the
// phrase, so other fields are refused without reading their text. Without a
// view every hit may hold every phrase.
class PhraseFields {
 public:
  PhraseFields(const PublishedView* view, const std::vector<ScoredHit>& hits, std::span<const Phrase> phrases)
      : by_postings_(view != nullptr) {
    if (view == nullptr) return;
    std::vector<Row> rows;
    rows.reserve(hits.size());
    for (const ScoredHit& h : hits) rows.push_back(h.row);
    std::sort(rows.begin(), rows.end());
    const RowSet hit_rows = RowSet::from_sorted(rows.data(), rows.size());
    for (const Phrase& phrase : phrases) {
      titles_.push_back(holding(hit_rows, view->base->text[TextField::Title].postings,
                                view->delta->text[TextField::Title].postings, phrase));
      bodies_.push_back(holding(hit_rows, view->base->text[TextField::Body].postings,
                                view->delta->text[TextField::Body].postings, phrase));
    }
  }

  bool title_may_hold(size_t phrase, Row row) const {
    return !by_postings_ || std::binary_search(titles_[phrase].begin(), titles_[phrase].end(), row);
  }
  bool body_may_hold(size_t phrase, Row row) const {
    return !by_postings_ || std::binary_search(bodies_[phrase].begin(), bodies_[phrase].end(), row);
  }

 private:
  // The rows of `hits` holding every token of the phrase in one segment's
  // postings (base rows in the base's, delta rows in the delta's).
  static std::vector<Row> holding(const RowSet& hits, PostingsRef base, PostingsRef delta, const Phrase& phrase) {
    return ((hits & with_all(base, phrase)) | (hits & with_all(delta, phrase))).to_vector();
  }

  static RowSet with_all(PostingsRef postings, const Phrase& phrase) {
    RowSet rows;
    for (size_t i = 0; i < phrase.size(); ++i) {
      const Shared<RowSet> word = postings.find(phrase[i]);
      if (word == nullptr) return {};
      if (i == 0) {
        rows = *word;
      } else {
        rows &= *word;
      }
    }
    return rows;
  }

  bool by_postings_;
  std::vector<std::vector<Row>> titles_;
  std::vector<std::vector<Row>> bodies_;
};

// A row's stored title or content for phrase tests: the record in place,
// decoded as the readers decode it only when it is not valid UTF-8.
class PhraseText {
 public:
  PhraseText(const CoreIndex& core, RecordKind kind, Row row) : raw_(borrow_record(core, kind, row)) {}

  bool holds(const Phrase& phrase) {
    // The readers' default, the empty text, holds no phrase.
    if (!raw_) return false;
    if (!text_) {
      if (is_valid_utf8(*raw_)) {
        text_ = *raw_;
      } else {
        decoded_ = decode_utf8_lossy(*raw_);
        text_ = decoded_;
      }
    }
    return contains_phrase(*text_, phrase);
  }

 private:
  std::optional<std::string_view> raw_;
  std::optional<std::string_view> text_;
  std::string decoded_;
};

// The phrase filter, with the budget's refusals when `max_result_bytes` is
// given, stopping once `keep` hits are kept. The checks happen for every hit
// as if each title and each needed content were read, whether or not the
// postings spare the read.
Result<void, BudgetExceeded> retain_phrases(const CoreIndex& core, const PublishedView* view,
                                            std::vector<ScoredHit>& hits, std::span<const Phrase> phrases,
                                            std::optional<uint64_t> max_result_bytes, uint64_t keep = UINT64_MAX) {
  if (phrases.empty()) return {};
  const PhraseFields fields(view, hits, phrases);
  size_t kept = 0;
  for (const ScoredHit& hit : hits) {
    if (kept >= keep) break;
    RecordSizes sizes;
    if (max_result_bytes) {
      sizes = record_sizes(core, hit.row, true);
      if (text_weight(sizes.title) > *max_result_bytes) return budget_error();
    }
    std::optional<PhraseText> title;
    std::optional<PhraseText> content;
    bool content_checked = false;
    bool holds_all = true;
    for (size_t i = 0; i < phrases.size() && holds_all; ++i) {
      if (fields.title_may_hold(i, hit.row)) {
        if (!title) title.emplace(core, RecordKind::Title, hit.row);
        if (title->holds(phrases[i])) continue;
      }
      if (!content_checked) {
        if (max_result_bytes && text_weight(sizes.content) > *max_result_bytes) return budget_error();
        content_checked = true;
      }
      holds_all = false;
      if (fields.body_may_hold(i, hit.row)) {
        if (!content) content.emplace(core, RecordKind::Content, hit.row);
        holds_all = content->holds(phrases[i]);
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

void retain_phrase_hits(const CoreIndex& core, std::vector<ScoredHit>& hits, std::span<const Phrase> phrases,
                        const PublishedView* view) {
  core.lock.assert_held();
  (void)retain_phrases(core, view, hits, phrases, std::nullopt);
}

Result<void, BudgetExceeded> retain_phrase_hits_budgeted(const CoreIndex& core, std::vector<ScoredHit>& hits,
                                                         std::span<const Phrase> phrases, uint64_t max_result_bytes,
                                                         const PublishedView* view) {
  core.lock.assert_held();
  return retain_phrases(core, view, hits, phrases, max_result_bytes);
}

Result<std::vector<SearchResultRow>, BudgetExceeded> rerank_phrase_hits(const CoreIndex& core,
                                                                        std::vector<ScoredHit> hits,
                                                                        bool deferred_rerank, uint64_t deferred_pool,
                                                                        uint64_t count, const RowOptions& o) {
  core.lock.assert_held();
  const std::optional<uint64_t>& max_result_bytes = o.result.max_result_bytes;
  if (deferred_rerank) {
    const size_t bonus_hits = std::min<uint64_t>(deferred_pool, hits.size());
    for (size_t i = 0; i < bonus_hits; ++i) {
      if (max_result_bytes && title_and_content_exceed(core, hits[i].row, *max_result_bytes)) return budget_error();
      const std::string title = read_title(core, hits[i].row);
      const BorrowedText content = borrow_content(core, hits[i].row);
      hits[i].score = with_phrase_bonus(hits[i].score, title, content.view(), o);
    }
    if (hits.size() >= 2) sort_hits(hits);
    if (hits.size() > count) hits.resize(count);
  }
  return materialize_result_rows(core, hits, o.result, o.highlight_tokens, o.fuzzy_dist);
}

Result<std::vector<SearchResultRow>, BudgetExceeded> execute_search(IndexHandleParts& handle, const PublishedView& view,
                                                                    const SearchOptions& options,
                                                                    const SearchSettings& settings) {
  const ResultOptions& result = options.result;
  const std::optional<PageWindow> w = result_page_window(result);
  if (!w) return std::vector<SearchResultRow>{};
  const std::vector<std::string> highlight_tokens =
      result.highlight ? tokenize(options.query) : std::vector<std::string>{};

  const CandidateQuery candidate_query{options.query,      result.filter, options.fuzzy_dist, options.title_boost,
                                       options.body_boost, w->window,     options.match_any};
  const std::vector<Phrase> phrases = extract_phrases(options.query);
  const std::vector<std::string> rerank_tokens =
      options.fuzzy_dist == 0 ? tokenize(options.query) : std::vector<std::string>{};
  // The re-rank also needs a hit left after the phrase filter (below).
  const bool rerank_allowed = !result.page_size && !settings.disable_phrase_rerank && rerank_tokens.size() >= 2;
  const uint64_t rerank_pool = std::max(saturating_mul(w->window, settings.phrase_rerank_mult), w->window);
  // Without phrases every later step reads only the best hits, rerank_pool
  // of them at most with a re-rank and `window` without: the others need not
  // be scored one by one.
  std::vector<ScoredHit> hits = phrases.empty() ? best_view_candidates(*view.base, *view.delta, candidate_query,
                                                                       rerank_allowed ? rerank_pool : w->window)
                                                : collect_view_candidates(*view.base, *view.delta, candidate_query);

  std::shared_lock<IndexLock> guard(handle.index_lock);
  const CoreIndex& core = handle.core;
  if (result.max_result_bytes) {
    BX_TRY(retain_phrase_hits_budgeted(core, hits, phrases, *result.max_result_bytes, &view));
  } else if (!phrases.empty()) {
    // Without a budget (whose checks see every hit) only the best passing
    // hits matter: tested in ranking order, the filter stops once it has as
    // many as the selection below keeps.
    sort_hits(hits);
    (void)retain_phrases(core, &view, hits, phrases, std::nullopt, rerank_allowed ? rerank_pool : w->window);
  }

  const bool rerank = rerank_allowed && !hits.empty();
  const RowOptions row_options{result,           rerank_tokens,     options.title_boost, options.body_boost,
                               highlight_tokens, options.fuzzy_dist};

  // Form (A): with texts for the rows, the bonus waits for the selected pool
  // and only its first deferred_phrase_pool hits gain it.
  const bool deferred = rerank && (result.return_content || result.highlight);
  std::vector<ScoredHit> selected;
  if (deferred) {
    selected = top_hits(hits, rerank_pool);
  } else if (rerank) {
    BX_ASSIGN_OR_RETURN(selected, eager_rerank(core, hits, rerank_pool, *w, row_options));
  } else {
    selected = page_of(top_hits(hits, w->window), *w);
  }
  const uint64_t deferred_pool = deferred ? settings.deferred_phrase_pool : 0;
  return rerank_phrase_hits(core, std::move(selected), deferred, deferred_pool, w->count, row_options);
}

}  // namespace brindlex
