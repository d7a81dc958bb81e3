#include "search/search_bm25.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "index/filter_eval.h"
#include "index/text.h"
#include "search/candidates.h"
#include "search/search_driver.h"
#include "search/weighted_bm25.h"

namespace brindlex {
namespace {

// Windows this many times smaller than the hit list are kept by a heap
// before ranking.
constexpr uint64_t kHeapSelectionRatio = 8;

// The view while its delta is empty: the base's maps as they stand, its
// valid rows as the universe.
std::vector<ScoredHit> score_single_segment(const BaseSegment& base, std::span<const std::string> tokens,
                                            const FilterValue* filter, uint64_t k, bool match_any,
                                            bool wand_enabled, ExhaustiveKeep keep) {
  if (tokens.empty()) {
    if (filter == nullptr) return {};
    return term_less_answer(eval_filter_bitmap(base, *filter), k);
  }
  std::vector<Bm25Term> terms;
  terms.reserve(tokens.size());
  for (const std::string& token : tokens) {
    terms.push_back({bm25_field(base.text[TextField::Title].postings, base.text[TextField::Title].tf_postings, token),
                     bm25_field(base.text[TextField::Body].postings, base.text[TextField::Body].tf_postings, token)});
  }
  RowSet rows = bm25_term_candidates(terms, match_any);
  rows &= base.valid;
  if (filter != nullptr && !rows.empty()) rows = eval_filter_bitmap(base, *filter, &rows);
  if (rows.empty()) return {};
  const uint64_t n = base.valid.cardinality();
  // Without deletes every row of the postings is live.
  set_bm25_idf(terms, n, base.deleted.empty() ? nullptr : &base.valid);
  return top_k_bm25(rows, terms, k, n, base.doc_length_sum, DocLengthFn::column(base.doc_lengths), wand_enabled,
                    keep);
}

// The view with a delta: each token's postings and counts joined over base
// and delta, the view's live rows as the universe.
std::vector<ScoredHit> score_two_segments(const BaseSegment& base, const DeltaSegment& delta,
                                          std::span<const std::string> tokens, const FilterValue* filter,
                                          uint64_t k, bool match_any, bool wand_enabled, ExhaustiveKeep keep) {
  if (tokens.empty()) {
    if (filter == nullptr) return {};
    return term_less_answer(eval_filter_segments(base, delta, *filter), k);
  }
  // The joined postings, two per token (title, body), owned for the call.
  std::vector<std::optional<TermPostings>> joined;
  joined.reserve(2 * tokens.size());
  std::vector<Bm25Term> terms;
  terms.reserve(tokens.size());
  auto field = [](const std::optional<TermPostings>& p) { return p ? bm25_field(*p) : Bm25Field{}; };
  for (const std::string& token : tokens) {
    const std::optional<TermPostings>& title = joined.emplace_back(
        term_postings_bitmap(base.text[TextField::Title].postings, delta.text[TextField::Title].postings,
                             base.text[TextField::Title].tf_postings, delta.text[TextField::Title].tf_postings, token));
    const std::optional<TermPostings>& body = joined.emplace_back(
        term_postings_bitmap(base.text[TextField::Body].postings, delta.text[TextField::Body].postings,
                             base.text[TextField::Body].tf_postings, delta.text[TextField::Body].tf_postings, token));
    terms.push_back({field(title), field(body)});
  }
  const RowSet universe = (base.valid | delta.valid) - delta.deleted_since_fold;
  RowSet rows = bm25_term_candidates(terms, match_any);
  rows &= universe;
  if (filter != nullptr && !rows.empty()) rows = eval_filter_segments(base, delta, *filter, &rows);
  if (rows.empty()) return {};
  const uint64_t n = universe.cardinality();
  const bool deletions = !base.deleted.empty() || !delta.deleted_since_fold.empty();
  set_bm25_idf(terms, n, deletions ? &universe : nullptr);
  return top_k_bm25(rows, terms, k, n, view_total_length(base, delta), DocLengthFn::segments(base, delta),
                    wand_enabled, keep);
}

// The best `window` hits, in no order. A bounded heap compares most hits
// with its root alone, far cheaper than a selection over a long list of
// exhaustively scored candidates; the retained set is the same.
std::vector<ScoredHit> best_hits(const std::vector<ScoredHit>& hits, uint64_t window) {
  HitHeap heap(window);
  for (const ScoredHit& hit : hits) offer_hit(heap, window, hit);
  return std::move(heap).take_hits();
}

}  // namespace

std::vector<ScoredHit> search_bm25_segments(const BaseSegment& base, const DeltaSegment& delta,
                                            std::string_view query, const FilterValue* filter, uint64_t k,
                                            bool match_any, bool wand_enabled, ExhaustiveKeep keep) {
  const std::vector<std::string> tokens = unique_tokens(query);
  if (delta.valid.empty() && delta.deleted_since_fold.empty()) {
    return score_single_segment(base, tokens, filter, k, match_any, wand_enabled, keep);
  }
  return score_two_segments(base, delta, tokens, filter, k, match_any, wand_enabled, keep);
}

Result<std::vector<SearchResultRow>, BudgetExceeded> execute_search_bm25(IndexHandleParts& handle,
                                                                         const PublishedView& view,
                                                                         const SearchBm25Options& o,
                                                                         const Bm25Settings& settings) {
  const std::optional<PageWindow> w = page_window(o.limit, o.page, o.page_size);
  if (!w) return std::vector<SearchResultRow>{};
  const std::vector<std::string> highlight_tokens = o.highlight ? tokenize(o.query) : std::vector<std::string>{};
  const CoreIndex& core = handle.core;

  // A phrase check drops hits, so it needs every scored candidate; without
  // one, the exhaustive scorer keeps only the window's best.
  const std::vector<Phrase> phrases = extract_phrases(o.query);
  const ExhaustiveKeep keep = phrases.empty() ? ExhaustiveKeep::kBestK : ExhaustiveKeep::kAll;
  std::vector<ScoredHit> hits;
  if (view.base->tf_postings_complete && view.base->doc_lengths_complete && !settings.disable_tf_postings) {
    hits = search_bm25_segments(*view.base, *view.delta, o.query, o.filter, w->window, o.match_any,
                                settings.enable_wand, keep);
  } else {
    Result<std::vector<ScoredHit>, BudgetExceeded> core_hits = [&] {
      std::shared_lock<IndexLock> guard(handle.index_lock);
      return search_bm25_core_index(core, o.query, o.filter, w->window, o.match_any, o.max_result_bytes, settings);
    }();
    if (!core_hits.ok()) return std::move(core_hits).error();
    hits = std::move(core_hits).value();
    // Rows added to the CoreIndex after the view was pinned.
    std::erase_if(hits, [&view](const ScoredHit& hit) { return !view.is_live(hit.row); });
  }

  // Every hit is live in the view, whose postings then spare reads of texts
  // that lack a phrase's token.
  if (!phrases.empty()) {
    std::shared_lock<IndexLock> guard(handle.index_lock);
    if (o.max_result_bytes) {
      BX_TRY(retain_phrase_hits_budgeted(core, hits, phrases, *o.max_result_bytes, &view));
    } else {
      retain_phrase_hits(core, hits, phrases, &view);
    }
  }

  if (w->window < hits.size() / kHeapSelectionRatio) hits = best_hits(hits, w->window);
  hits = rank_and_page(std::move(hits), *w);

  std::shared_lock<IndexLock> guard(handle.index_lock);
  if (o.max_result_bytes) {
    return materialize_hits_within_budget(core, hits, o.return_content, o.highlight, highlight_tokens, 0,
                                          o.highlight_window, *o.max_result_bytes);
  }
  return materialize_hits(core, hits, o.return_content, o.highlight, highlight_tokens, 0, o.highlight_window);
}

}  // namespace brindlex
