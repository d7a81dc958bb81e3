#include "search/search_query.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/hash.h"
#include "index/filter_eval.h"
#include "search/query_eval.h"
#include "search/query_parser.h"
#include "search/ranking.h"
#include "search/weighted_bm25.h"

namespace brindlex {
namespace {

using Hits = std::vector<ScoredHit>;
using HitsOrBudget = Result<Hits, BudgetExceeded>;

// The texts of the scoring terms, each once, in collection order whatever
// their field: the words a snippet marks.
std::vector<std::string> highlight_terms_of(const QueryNode& tree) {
  std::vector<WeightedTerm> terms;
  collect_query_terms(tree, false, 1.0f, terms);
  std::vector<std::string> texts;
  StringSet seen;
  for (WeightedTerm& term : terms) {
    if (seen.insert(term.text).second) texts.push_back(std::move(term.text));
  }
  return texts;
}

bool delta_is_empty(const DeltaSegment& delta) { return delta.valid.empty() && delta.deleted_since_fold.empty(); }

// The segment path's candidates of a tree with a phrase under a result
// budget, evaluated literally (the texts read decide whether the budget
// fails) under the index lock. Over a delta that holds anything: (base ∪
// delta) − deleted_since_fold.
Result<RowSet, BudgetExceeded> budgeted_phrase_candidates(IndexLock& index_lock, const CoreIndex& core,
                                                          const PublishedView& view, const QueryNode& tree,
                                                          uint64_t max_result_bytes) {
  const BaseSegment& base = *view.base;
  const DeltaSegment& delta = *view.delta;
  std::shared_lock<IndexLock> guard(index_lock);
  Result<RowSet, BudgetExceeded> rows = run_budgeted_query_b(base, core, tree, max_result_bytes);
  if (!rows.ok() || delta_is_empty(delta)) return rows;
  Result<RowSet, BudgetExceeded> delta_rows = run_budgeted_query_c(delta, core, tree, max_result_bytes);
  if (!delta_rows.ok()) return delta_rows;
  *rows |= *delta_rows;
  *rows -= delta.deleted_since_fold;
  return rows;
}

// A tree with a phrase, without a result budget: nothing observes which
// texts are read, so phrases are verified last and only for rows that would
// enter the window. The rows that may match (phrases unverified) are found
// without a lock; the index lock is then held while they are scored, for
// the verification of the rows that reach the window. A row's score does
// not depend on the other candidates, so the answer is the best `window`
// hits of the verified candidates.
Hits deferred_phrase_hits(IndexLock& index_lock, const CoreIndex& core, const PublishedView& view,
                          const QueryNode& tree, const SearchQueryArgs& args, uint64_t window) {
  const BaseSegment& base = *view.base;
  const DeltaSegment& delta = *view.delta;
  const bool delta_empty = delta_is_empty(delta);
  RowSet maybe = eval_query_unverified(base, tree);
  if (!delta_empty) {
    maybe |= eval_query_unverified(delta, tree);
    maybe -= delta.deleted_since_fold;
  }
  std::shared_lock<IndexLock> guard(index_lock);
  auto title = row_title_closure(core);
  auto content = row_content_closure(core);
  auto matches = [&](Row row) {
    return query_matches_row(base, tree, row, title, content) ||
           (!delta_empty && query_matches_row(delta, tree, row, title, content));
  };
  const RowPredicate keep(matches);
  return best_scored_segments(base, delta, tree, std::move(maybe), args.result.filter, args.title_boost,
                              args.body_boost, window, &keep);
}

HitsOrBudget segment_path_hits(IndexLock& index_lock, const CoreIndex& core, const PublishedView& view,
                               const QueryNode& tree, bool has_phrase, const SearchQueryArgs& args, uint64_t window) {
  const BaseSegment& base = *view.base;
  const DeltaSegment& delta = *view.delta;
  if (has_phrase && !args.result.max_result_bytes)
    return deferred_phrase_hits(index_lock, core, view, tree, args, window);
  if (has_phrase) {
    Result<RowSet, BudgetExceeded> candidates =
        budgeted_phrase_candidates(index_lock, core, view, tree, *args.result.max_result_bytes);
    if (!candidates.ok()) return std::move(candidates).error();
    return best_scored_segments(base, delta, tree, std::move(candidates).value(), args.result.filter, args.title_boost,
                                args.body_boost, window);
  }
  const bool delta_empty = delta_is_empty(delta);
  if (tree.is_empty()) {
    if (args.result.filter == nullptr) return Hits{};
    return term_less_answer(delta_empty ? eval_filter_bitmap(base, *args.result.filter)
                                        : eval_filter_segments(base, delta, *args.result.filter),
                            window);
  }
  if (delta_empty) {
    return best_scored_base(base, tree, eval_bool_postings(base, tree), args.result.filter, args.title_boost,
                            args.body_boost, window);
  }
  RowSet candidates = eval_bool_postings(base, tree);
  candidates |= eval_bool_postings(delta, tree);
  candidates -= delta.deleted_since_fold;
  return best_scored_segments(base, delta, tree, std::move(candidates), args.result.filter, args.title_boost,
                              args.body_boost, window);
}

// The CoreIndex path up to scoring, on the CoreIndex as it stands.
// REQUIRES: the index lock held shared.
HitsOrBudget core_hits_locked(const CoreIndex& core, const PublishedView& view, const QueryNode& tree, bool has_phrase,
                              const SearchQueryArgs& args, uint64_t window) {
  core.lock.assert_held();
  if (tree.is_empty()) {
    if (args.result.filter == nullptr) return Hits{};
    return term_less_answer(eval_filter_bitmap(core, *args.result.filter), window);
  }
  RowSet candidates;
  if (has_phrase && args.result.max_result_bytes) {
    Result<RowSet, BudgetExceeded> rows = run_budgeted_query_a(core, tree, *args.result.max_result_bytes);
    if (!rows.ok()) return std::move(rows).error();
    candidates = std::move(rows).value();
  } else {
    candidates = eval_query_candidates(core, tree);
  }
  if (candidates.empty()) return Hits{};
  if (args.result.filter != nullptr) {
    candidates = eval_filter_bitmap(core, *args.result.filter, &candidates);
    if (candidates.empty()) return Hits{};
  }
  const MergedTermMap merged = merge_weighted_terms(tree);
  if (merged.empty()) return term_less_answer(candidates, window);
  const ScoringSource source = ScoringSource::core(core);
  const std::vector<WeightedPostings> entries =
      build_weighted_postings(source, merged, args.title_boost, args.body_boost);
  if (core.doc_lengths_complete && core.tf_postings_complete) {
    // A scored hit's row not live in the pinned view would be dropped from
    // the answer; leaving such rows out first lets the scorer cut to the
    // window. (The re-tokenising scorer's budget check covers every
    // candidate, so its candidates stay whole.)
    RowSet pinned = view.base->valid | view.delta->valid;
    pinned -= view.delta->deleted_since_fold;
    candidates &= pinned;
    return score_bm25_best(candidates, entries, source.avgdl(), source.doc_length(), window);
  }
  return score_by_retokenizing(core, candidates, entries, source.avgdl(), args.result.max_result_bytes);
}

// Scored on the CoreIndex, then cut to the rows live in the pinned view:
// rows added after the pin are dropped, rows deleted after it were never
// candidates.
HitsOrBudget core_path_hits(IndexLock& index_lock, const CoreIndex& core, const PublishedView& view,
                            const QueryNode& tree, bool has_phrase, const SearchQueryArgs& args, uint64_t window) {
  HitsOrBudget hits = [&] {
    std::shared_lock<IndexLock> guard(index_lock);
    return core_hits_locked(core, view, tree, has_phrase, args, window);
  }();
  if (hits.ok()) std::erase_if(*hits, [&view](const ScoredHit& hit) { return !view.is_live(hit.row); });
  return hits;
}

Result<std::vector<SearchResultRow>, BudgetExceeded> result_rows(IndexLock& index_lock, const CoreIndex& core,
                                                                 const Hits& hits, const SearchQueryArgs& args,
                                                                 const std::vector<std::string>& highlight_terms) {
  std::shared_lock<IndexLock> guard(index_lock);
  return materialize_result_rows(core, hits, args.result, highlight_terms, 0);
}

}  // namespace

Result<std::vector<SearchResultRow>, BudgetExceeded> execute_search_query(IndexHandleParts& handle,
                                                                          const PublishedView& view,
                                                                          const SearchQueryArgs& args) {
  IndexLock& index_lock = handle.index_lock;
  const CoreIndex& core = handle.core;
  const std::optional<PageWindow> page = result_page_window(args.result);
  if (!page) return std::vector<SearchResultRow>();
  const QueryNode tree = parse_query(args.query, default_occur_for(args.default_operator));
  const std::vector<std::string> highlight_terms =
      args.result.highlight ? highlight_terms_of(tree) : std::vector<std::string>();
  const bool has_phrase = query_has_phrase(tree);
  // BRINDLEX_DISABLE_TF_POSTINGS steers search_bm25 only.
  const bool segment_path = view.base->doc_lengths_complete && view.base->tf_postings_complete;
  HitsOrBudget hits = segment_path ? segment_path_hits(index_lock, core, view, tree, has_phrase, args, page->window)
                                   : core_path_hits(index_lock, core, view, tree, has_phrase, args, page->window);
  if (!hits.ok()) return std::move(hits).error();
  const Hits ranked = rank_and_page(std::move(hits).value(), *page);
  return result_rows(index_lock, core, ranked, args, highlight_terms);
}

}  // namespace brindlex
