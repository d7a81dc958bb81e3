// Query-tree evaluation: the rows that a parsed BX-Q1 tree (query.h) matches,
// before they are scored.
//
// One algorithm serves the three indexes that hold rows: the writer's
// CoreIndex and the BaseSegment and DeltaSegment of a published view. They
// differ only in where postings and live rows come from; row texts for phrase
// verification are always read through the CoreIndex, by the reader the
// caller hands in.
//
// - Term: its rows in its field (title and/or body postings) within the
//   index's live rows.
// - Phrase: the rows holding every word (stopping at the first empty
//   intersection, reading no text), then, for two words or more, each row in
//   ascending order verified against its stored title and, when the title
//   does not hold the phrase and the field is not Title, its content.
// - Bool: Must clauses intersected in order, stopping at the first empty
//   result; without Must, the union of the Should clauses (or every live row
//   when there is no Should either), Should clauses otherwise not evaluated;
//   then each MustNot clause removed in order until nothing is left.
// - Empty: nothing.
// The order is observable: with a result budget, a text read that the limit
// refuses fails the whole evaluation, so clauses skipped by a short cut never
// fail it.
//
// Over a view, the caller joins the segments: (base ∪ delta) −
// deleted_since_fold, or the base alone while the delta holds nothing.
//
// REQUIRES (every function here but eval_query_unverified): the index lock
// held shared at least, for the CoreIndex's postings and for every text read.
#pragma once

#include <cstdint>
#include <string>

#include <absl/functional/function_ref.h>

#include "common/io_error.h"
#include "common/row_set.h"
#include "index/core_index.h"
#include "index/record_readers.h"
#include "index/segments.h"
#include "search/query.h"
#include "search/result_budget.h"

namespace brindlex {

// A row's stored title or content, for phrase verification.
using RowTextReader = absl::FunctionRef<std::string(Row)>;

// The plain readers: read_title and read_content of the CoreIndex.
inline auto row_title_closure(const CoreIndex& core) {
  return [&core](Row row) { return read_title(core, row); };
}
inline auto row_content_closure(const CoreIndex& core) {
  return [&core](Row row) { return read_content(core, row); };
}

// The readers of one budgeted evaluation. A text whose stored length weighs
// more than the whole limit (4 per byte) is not read: it answers empty and
// sets the over-budget flag, after which every read answers empty. Nothing
// is accumulated; each text is compared with the limit alone.
class BudgetedTextReaders {
 public:
  BudgetedTextReaders(const CoreIndex& core, uint64_t limit) : core_(core), limit_(limit) {}

  std::string budgeted_title_reader(Row row);
  std::string budgeted_content_reader(Row row);
  bool over_budget() const { return over_budget_; }

 private:
  // Whether a text of `stored_length` bytes may be read; sets the flag if not.
  bool admit(uint64_t stored_length);

  const CoreIndex& core_;
  uint64_t limit_;
  bool over_budget_ = false;
};

// The CoreIndex evaluation with the plain readers.
RowSet eval_query_candidates(const CoreIndex& core, const QueryNode& node);

RowSet eval_query_node(const CoreIndex& core, const QueryNode& node, RowTextReader title, RowTextReader content);
RowSet eval_query_node(const BaseSegment& base, const QueryNode& node, RowTextReader title, RowTextReader content);
RowSet eval_query_node(const DeltaSegment& delta, const QueryNode& node, RowTextReader title, RowTextReader content);

// eval_query_node without texts, for trees without a Phrase node (callers
// test query_has_phrase first). A Phrase node is an internal invariant
// failure: it throws std::logic_error, which the Python boundary reports as
// its panic exception.
RowSet eval_bool_postings(const BaseSegment& base, const QueryNode& node);
RowSet eval_bool_postings(const DeltaSegment& delta, const QueryNode& node);

// The rows that may match, without reading any text: eval_query_node with
// every phrase under an even number of MustNot clauses answered by the rows
// holding all its words, and every other phrase of two words or more by
// nothing (so its MustNot clause removes less). A superset of
// eval_query_node's answer; it reads only postings and needs no lock.
RowSet eval_query_unverified(const BaseSegment& base, const QueryNode& node);
RowSet eval_query_unverified(const DeltaSegment& delta, const QueryNode& node);

// Whether eval_query_node's answer over the segment holds `row`, reading
// texts only for the phrases that decide it. Lets a caller verify the few
// rows of eval_query_unverified's answer that can reach its page; the texts
// read differ from eval_query_node's, so it serves calls without a result
// budget alone.
bool query_matches_row(const BaseSegment& base, const QueryNode& node, Row row, RowTextReader title,
                       RowTextReader content);
bool query_matches_row(const DeltaSegment& delta, const QueryNode& node, Row row, RowTextReader title,
                       RowTextReader content);

// eval_query_node over the CoreIndex (a), the base (b) or the delta (c) with
// budgeted readers of `limit`; when a read was refused the rows are dropped
// and the answer is kSearchBudgetExceeded.
Result<RowSet, BudgetExceeded> run_budgeted_query_a(const CoreIndex& core, const QueryNode& node, uint64_t limit);
Result<RowSet, BudgetExceeded> run_budgeted_query_b(const BaseSegment& base, const CoreIndex& core,
                                                    const QueryNode& node, uint64_t limit);
Result<RowSet, BudgetExceeded> run_budgeted_query_c(const DeltaSegment& delta, const CoreIndex& core,
                                                    const QueryNode& node, uint64_t limit);

}  // namespace brindlex
