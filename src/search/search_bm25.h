// The driver of `search_bm25` (on the store and on a read transaction):
// BM25-ranked free-text search with an optional metadata filter, paging,
// optional content, highlight snippets and the optional result budget.
//
// Scoring takes one of two paths:
// - on the pinned view alone, without any lock, from the view's
//   term-frequency postings (search_bm25_segments): the normal path, taken
//   when the view's base carries term-frequency postings and document
//   lengths and BRINDLEX_DISABLE_TF_POSTINGS is off;
// - otherwise on the CoreIndex under the index lock held shared
//   (search_bm25_core.h), after which hits on rows not live in the pinned
//   view (rows added since the pin) are dropped, so a page can come out short.
// Then, each under the index lock held shared again, the hits are checked
// for the query's quoted phrases, and after ranking and paging without the
// lock, turned into result rows. Under WAND the phrase check sees only the
// window's best hits, so a page can hold fewer hits than match the phrase.
//
// Scores are bit-identical across the view's two shapes (with and without a
// delta), WAND and the exhaustive scorers, and the CoreIndex path's
// term-frequency and re-tokenising scorers (while the stored lengths match
// the texts), for the rows each answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "index/filter.h"
#include "index/published_view.h"
#include "index/segments.h"
#include "search/bm25.h"
#include "search/ranking.h"
#include "search/result_budget.h"
#include "search/result_options.h"
#include "search/search_bm25_core.h"

namespace brindlex {

// The arguments of one `search_bm25` call, as the store handle converts them.
struct SearchBm25Options {
  std::string_view query;
  ResultOptions result = {};
  bool match_any = false;  // a row needs any one query token, not all
};

// The rows of `search_bm25` in ranking order, or the budget error (only with
// `max_result_bytes`). `view` is the caller's pinned view of `handle`; the
// handle's index lock is taken shared for each phase that reads the
// CoreIndex and released on every way out, never held by the caller.
Result<std::vector<SearchResultRow>, BudgetExceeded> execute_search_bm25(IndexHandleParts& handle,
                                                                         const PublishedView& view,
                                                                         const SearchBm25Options& options,
                                                                         const Bm25Settings& settings);

// The scored hits of the view of (base, delta) for the window k, without any
// lock: with query tokens, top_k_bm25's answer over the view's live rows
// holding them (bm25.h); without, the filter's live rows from the largest
// down, at most k, score 0.0 (nothing without a filter). `keep` as for
// top_k_bm25.
std::vector<ScoredHit> search_bm25_segments(const BaseSegment& base, const DeltaSegment& delta, std::string_view query,
                                            const FilterValue* filter, uint64_t k, bool match_any, bool wand_enabled,
                                            ExhaustiveKeep keep = ExhaustiveKeep::kAll);

}  // namespace brindlex
