// search_query: boolean full-text search in the BX-Q1 language over a pinned
// view, ranked by weighted BM25 (weighted_bm25.h), with an optional metadata
// filter, paging, content, highlight snippets and result budget.
//
// Two paths:
// - the segment path (the view's base carries term-frequency postings and
//   document lengths) evaluates and scores on the pinned view alone; the
//   index lock is taken shared only while quoted phrases are verified
//   against stored texts;
// - the CoreIndex path (views of stores loaded without term-frequency
//   postings) evaluates and scores on the CoreIndex with the index lock held
//   shared, re-tokenising stored texts when the CoreIndex lacks the counts,
//   and then drops the hits on rows that are not live in the pinned view.
// Either way the lock is taken shared once more to build the result rows of
// the page, and never held while ranking. Quoted phrases are part of the
// boolean match; there is no phrase re-ranking.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "index/core_index.h"
#include "index/filter.h"
#include "index/published_view.h"
#include "index/segments.h"
#include "search/result_budget.h"
#include "search/result_options.h"

namespace brindlex {

// The arguments of search_query, converted and validated by the caller.
struct SearchQueryArgs {
  std::string_view query;
  ResultOptions result = {};
  float title_boost = 1.0f;  // finite
  float body_boost = 1.0f;   // finite
  // "and" in any letter case makes bare adjacent clauses required; anything
  // else, or nothing, makes them optional.
  std::optional<std::string_view> default_operator = std::nullopt;
};

// The page of result rows in ranking order. Fails only with
// kSearchBudgetExceeded, and only with `max_result_bytes`. `view` is the
// caller's pinned view of `handle`, pinned for the whole call; the handle's
// CoreIndex is read only under its index lock held shared, which is taken and
// released here on every way out, never held by the caller.
Result<std::vector<SearchResultRow>, BudgetExceeded> execute_search_query(IndexHandleParts& handle,
                                                                          const PublishedView& view,
                                                                          const SearchQueryArgs& args);

}  // namespace brindlex
