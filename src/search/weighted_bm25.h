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
// Three sources of postings and statistics: a BaseSegment alone, a view's
// base and delta together, and the CoreIndex (read under the index lock held
// shared). N and df count the source's live rows, never the candidates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "common/io_error.h"
#include "common/row_set.h"
#include "index/core_index.h"
#include "index/filter.h"
#include "index/segments.h"
#include "search/bm25.h"
#include "search/query.h"
#include "search/ranking.h"
#include "search/result_budget.h"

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
  std::string text;  // the merged key's text
  Shared<RowSet> title_rows;  // null when out of scope or no title holds the text
  Shared<RowSet> body_rows;
  Shared<TfList> title_tf;  // null when the TF map lacks the text
  Shared<TfList> body_tf;
  float w_title = 0.0f;  // 0.0 without title_rows
  float w_body = 0.0f;
};

// The postings and statistics of one source. Not copyable: it may own its
// live rows.
class ScoringSource {
 public:
  ScoringSource(const ScoringSource&) = delete;
  ScoringSource& operator=(const ScoringSource&) = delete;

  // The base alone: live rows base.valid.
  static ScoringSource base(const BaseSegment& base);
  // A view's two segments: live rows (base.valid ∪ delta.valid) −
  // deleted_since_fold, built for the call; postings joined per text.
  static ScoringSource view(const BaseSegment& base, const DeltaSegment& delta);
  // REQUIRES: the index lock held shared while the source and its entries live.
  static ScoringSource core(const CoreIndex& core);

  uint64_t n() const { return live_->cardinality(); }
  uint64_t total_length() const { return total_length_; }
  // Whether df must be counted within the live rows (the source has deleted rows).
  bool has_deletions() const { return has_deletions_; }
  const RowSet& live() const { return *live_; }
  DocLengthFn doc_length() const { return doc_length_; }
  float avgdl() const { return bm25_avgdl(total_length_, n()); }

  // One field's rows and counts for the text; rows null when none.
  TermPostings lookup(bool title, std::string_view text) const;
  // The same unjoined, borrowed from the segments: the base's (or the only
  // segment's) first, the delta's second, rows null where a segment lacks
  // the text. A view's base rows lie below its delta's rows, so the joined
  // rows are the two parts one after the other, and so are their counts.
  std::array<TermPostings, 2> lookup_parts(bool title, std::string_view text) const;
  // df of a side with these rows: within the live rows when the source has
  // deletions.
  uint64_t document_frequency(const RowSet& rows) const {
    return has_deletions_ ? rows.and_cardinality(*live_) : rows.cardinality();
  }

 private:
  struct FieldMaps {
    const PostingMap* postings;
    const TfPostingMap* tf;
  };
  // Borrows `live` unless `owned_live` is given.
  ScoringSource(const RowSet* live, std::optional<RowSet> owned_live, uint64_t total_length, bool has_deletions,
                DocLengthFn doc_length, FieldMaps title, FieldMaps body, FieldMaps delta_title,
                FieldMaps delta_body);

  std::optional<RowSet> owned_live_;
  const RowSet* live_;
  uint64_t total_length_;
  bool has_deletions_;
  DocLengthFn doc_length_;
  FieldMaps title_;
  FieldMaps body_;
  // The view source's delta maps, joined with the base's; null otherwise.
  FieldMaps delta_title_;
  FieldMaps delta_body_;
};

// The view's total document length: the base's sum plus the delta's, less
// the base length of every row deleted since the fold that lies below the
// delta's first row (and within the base's length list), clamped at 0. The
// delta's sum already excludes its own deleted rows.
uint64_t view_total_length(const BaseSegment& base, const DeltaSegment& delta);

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
std::vector<ScoredHit> score_bm25_best(const RowSet& candidates, std::span<const WeightedPostings> entries,
                                       float avgdl, DocLengthFn length, uint64_t window,
                                       const RowPredicate* keep = nullptr);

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
std::vector<ScoredHit> search_scored_segments(const BaseSegment& base, const DeltaSegment& delta,
                                              const QueryNode& node, RowSet candidates, const FilterValue* filter,
                                              float title_boost, float body_boost, uint64_t window);

// search_scored_base and search_scored_segments cut to their best `window`
// hits in ranking order (score_bm25_best): what the driver keeps of them.
// With `keep`, of the candidates it accepts (a term-less answer tests them
// from the largest row down).
std::vector<ScoredHit> best_scored_base(const BaseSegment& base, const QueryNode& node, RowSet candidates,
                                        const FilterValue* filter, float title_boost, float body_boost,
                                        uint64_t window, const RowPredicate* keep = nullptr);
std::vector<ScoredHit> best_scored_segments(const BaseSegment& base, const DeltaSegment& delta,
                                            const QueryNode& node, RowSet candidates, const FilterValue* filter,
                                            float title_boost, float body_boost, uint64_t window,
                                            const RowPredicate* keep = nullptr);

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
