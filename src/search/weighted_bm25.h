// Weighted BM25 of query trees: how well each row that a search_query tree
// matched (query_eval.h) matches it.
//
// The tree's weighted terms (collect_query_terms) are merged per (field,
// text), summing their weights in collection order; the merged entries keep
// the order of first occurrence, and that order is the order in which a
// row's contributions are added. So a query of distinct plain words scores
// exactly as search_bm25 does with the same words. Each entry carries its
// title and body postings and one weight per side:
//   w = (merged weight x field boost) x bm25_idf(N, df),
// and a row scores the BM25 sum of bm25.h with these weights in place of the
// idf values: entry 0 title, entry 0 body, entry 1 title, and so on.
// score_bm25 scores every candidate; score_bm25_best, which the driver uses,
// answers only the best window and leaves unscored the rows whose bounds
// show they cannot reach it, with the same rows and score bits.
//
// The postings and statistics come from a ScoringSource (scoring_source.h):
// a BaseSegment alone, a view's base and delta together, or the CoreIndex.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/row_set.h"
#include "index/core_index.h"
#include "index/filter.h"
#include "index/segments.h"
#include "search/bm25.h"
#include "search/query.h"
#include "search/ranking.h"
#include "search/result_budget.h"
#include "search/scoring_source.h"

namespace brindlex {

// One key of the merged term map with its summed weight.
struct MergedTerm {
  QueryField field = QueryField::Any;
  std::string text;
  float weight = 0.0f;
};

// One entry per distinct (field, text), in order of first occurrence.
using MergedTermMap = std::vector<MergedTerm>;

// collect_query_terms over the whole tree (negated false, weight 1.0), each
// weight added to its key's sum, which starts at 0.0. Terms under one
// MustNot clause are not collected, so a tree whose every term lies under
// one gives an empty map.
MergedTermMap merge_weighted_terms(const QueryNode& node);

// One scoring entry. For the base and core sources the row sets and lists
// are shared with the index; for the view source they are joined per call.
struct WeightedPostings {
  std::string text;           // the merged key's text
  Shared<RowSet> title_rows;  // null when out of scope or no title holds the text
  Shared<RowSet> body_rows;
  Shared<TfList> title_tf;  // null when the TF map lacks the text
  Shared<TfList> body_tf;
  float w_title = 0.0f;  // 0.0 without title_rows
  float w_body = 0.0f;
};

// One entry per key, in the map's order. df is |rows ∩ live| when the source
// has deletions, else |rows|; w = (W x boost) x bm25_idf(N, df).
std::vector<WeightedPostings> build_weighted_postings(const ScoringSource& source, const MergedTermMap& merged,
                                                      float title_boost, float body_boost);

// Every candidate with its weighted BM25 score, zero scores included, in
// ascending row order (position lookups or one merge pass, as bm25.h
// chooses; both give the same bits).
std::vector<ScoredHit> score_bm25(const RowSet& candidates, std::span<const WeightedPostings> entries, float avgdl,
                                  DocLengthFn length);

// A test of one row.
using RowPredicate = absl::FunctionRef<bool(Row)>;

// What rank_and_page keeps of score_bm25's answer with a window of
// `window`: its best `window` hits, the same rows with the same score bits,
// in ranking order. Where every weight is at least 0, a rigorous upper bound
// of each side's contribution lets the rows that cannot reach the window go
// unscored. With `keep`, the answer is that of the candidates it accepts,
// and it is asked only about rows that would enter the window.
std::vector<ScoredHit> score_bm25_best(const RowSet& candidates, std::span<const WeightedPostings> entries, float avgdl,
                                       DocLengthFn length, uint64_t window, const RowPredicate* keep = nullptr);

// The answer of a query without weighted terms: the first `window` rows from
// the largest down, each with score 0.0.
std::vector<ScoredHit> term_less_answer(const RowSet& rows, uint64_t window);

// The candidates of a tree over the base (never Empty), filtered through the
// base's metadata maps, scored with the base's statistics.
std::vector<ScoredHit> search_scored_base(const BaseSegment& base, const QueryNode& node, RowSet candidates,
                                          const FilterValue* filter, float title_boost, float body_boost,
                                          uint64_t window);

// The same over a view's base and delta; with an empty delta (no rows, no
// deletions) it is search_scored_base.
std::vector<ScoredHit> search_scored_segments(const BaseSegment& base, const DeltaSegment& delta, const QueryNode& node,
                                              RowSet candidates, const FilterValue* filter, float title_boost,
                                              float body_boost, uint64_t window);

// search_scored_base and search_scored_segments cut to their best `window`
// hits in ranking order (score_bm25_best): what the driver keeps of them.
// With `keep`, of the candidates it accepts (a term-less answer tests them
// from the largest row down).
std::vector<ScoredHit> best_scored_base(const BaseSegment& base, const QueryNode& node, RowSet candidates,
                                        const FilterValue* filter, float title_boost, float body_boost, uint64_t window,
                                        const RowPredicate* keep = nullptr);
std::vector<ScoredHit> best_scored_segments(const BaseSegment& base, const DeltaSegment& delta, const QueryNode& node,
                                            RowSet candidates, const FilterValue* filter, float title_boost,
                                            float body_boost, uint64_t window, const RowPredicate* keep = nullptr);

// The core source's scorer for an index without term-frequency postings:
// each candidate's title and content are tokenised to count the entries'
// texts (every entry of a text gets its counts; a side scores only where the
// entry has postings for it), and dl is the number of terms of both texts.
// With `max_result_bytes`, a candidate whose stored title and content weigh
// more than the limit (4 per byte) ends the call with kSearchBudgetExceeded
// before its texts are read.
// REQUIRES: the index lock held shared.
Result<std::vector<ScoredHit>, BudgetExceeded> score_by_retokenizing(const CoreIndex& core, const RowSet& candidates,
                                                                     std::span<const WeightedPostings> entries,
                                                                     float avgdl,
                                                                     std::optional<uint64_t> max_result_bytes);

}  // namespace brindlex
