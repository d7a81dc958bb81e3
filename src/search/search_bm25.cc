#include "search/search_bm25.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "index/filter_eval.h"
#include "index/text.h"
#include "search/candidates.h"
#include "search/scoring_source.h"
#include "search/search_driver.h"
#include "search/weighted_bm25.h"

namespace brindlex {
namespace {

// Windows this many times smaller than the hit list are kept by a heap
// before ranking.
constexpr uint64_t kHeapSelectionRatio = 8;

// The best `window` hits, in no order. A bounded heap compares most hits
// with its root alone, far cheaper than a selection over a long list of
// exhaustively scored candidates; the retained set is the same.
std::vector<ScoredHit> best_hits(const std::vector<ScoredHit>& hits, uint64_t window) {
  HitHeap heap(window);
  for (const ScoredHit& hit : hits) offer_hit(heap, window, hit);
  return std::move(heap).take_hits();
}

}  // namespace

std::vector<ScoredHit> search_bm25_segments(const BaseSegment& base, const DeltaSegment& delta, std::string_view query,
                                            const FilterValue* filter, uint64_t k, bool match_any, bool wand_enabled,
                                            ExhaustiveKeep keep) {
  const std::vector<std::string> tokens = unique_tokens(query);
  if (tokens.empty()) {
    if (filter == nullptr) return {};
    return term_less_answer(eval_filter_segments(base, delta, *filter), k);
  }
  const ScoringSource source = ScoringSource::segments(base, delta);
  std::vector<TermPostings> held;
  std::vector<Bm25Term> terms = bm25_terms(source, tokens, held);
  RowSet rows = bm25_term_candidates(source, terms, match_any);
  if (filter != nullptr && !rows.empty()) rows = eval_filter_segments(base, delta, *filter, &rows);
  if (rows.empty()) return {};
  set_bm25_idf(terms, source);
  return top_k_bm25(rows, terms, k, source.n(), source.total_length(), source.doc_length(), wand_enabled, keep);
}

Result<std::vector<SearchResultRow>, BudgetExceeded> execute_search_bm25(IndexHandleParts& handle,
                                                                         const PublishedView& view,
                                                                         const SearchBm25Options& options,
                                                                         const Bm25Settings& settings) {
  const ResultOptions& o = options.result;
  const std::optional<PageWindow> w = result_page_window(o);
  if (!w) return std::vector<SearchResultRow>{};
  const std::vector<std::string> highlight_tokens = o.highlight ? tokenize(options.query) : std::vector<std::string>{};
  const CoreIndex& core = handle.core;

  // A phrase check drops hits, so it needs every scored candidate; without
  // one, the exhaustive scorer keeps only the window's best.
  const std::vector<Phrase> phrases = extract_phrases(options.query);
  const ExhaustiveKeep keep = phrases.empty() ? ExhaustiveKeep::kBestK : ExhaustiveKeep::kAll;
  std::vector<ScoredHit> hits;
  if (view.base->tf_postings_complete && view.base->doc_lengths_complete && !settings.disable_tf_postings) {
    hits = search_bm25_segments(*view.base, *view.delta, options.query, o.filter, w->window, options.match_any,
                                settings.enable_wand, keep);
  } else {
    Result<std::vector<ScoredHit>, BudgetExceeded> core_hits = [&] {
      std::shared_lock<IndexLock> guard(handle.index_lock);
      return search_bm25_core_index(core, options.query, o.filter, w->window, options.match_any, o.max_result_bytes,
                                    settings);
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
  return materialize_result_rows(core, hits, o, highlight_tokens, 0);
}

}  // namespace brindlex
