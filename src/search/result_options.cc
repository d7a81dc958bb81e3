/*
 * Passes the shared search options on to paging and to row building, where the presence of a byte
 * budget picks the materializer that can refuse the call.
 */
#include "search/result_options.h"

namespace brindlex {

std::optional<PageWindow> result_page_window(const ResultOptions& options) {
  return page_window(options.limit, options.page, options.page_size);
}

Result<std::vector<SearchResultRow>, BudgetExceeded> materialize_result_rows(
    const CoreIndex& core, std::span<const ScoredHit> hits, const ResultOptions& options,
    std::span<const std::string> highlight_terms, uint64_t fuzzy_dist) {
  core.lock.assert_held();
  // The test is on presence, not value: a budget of 0 still takes the charged path, while an
  // absent one cannot yield BudgetExceeded here.
  if (options.max_result_bytes) {
    return materialize_hits_within_budget(core, hits, options.return_content, options.highlight, highlight_terms,
                                          fuzzy_dist, options.highlight_window, *options.max_result_bytes);
  }
  return materialize_hits(core, hits, options.return_content, options.highlight, highlight_terms, fuzzy_dist,
                          options.highlight_window);
}

}  // namespace brindlex
