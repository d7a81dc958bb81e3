// The options that the three searches (search, search_bm25, search_query)
// share: which of the ranked hits answer (the metadata filter, the limit and
// paging) and what each answer row carries (content, a highlight snippet)
// within what memory (the result budget). Each search's options embed them
// as `result`; the Python layer converts them in one place
// (api/py_class_support.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "index/core_index.h"
#include "index/filter.h"
#include "search/ranking.h"
#include "search/result_budget.h"

namespace brindlex {

// Every member has a default, so that designated initializers may leave any
// out.
struct ResultOptions {
  const FilterValue* filter = nullptr;  // validated; null when absent
  uint64_t limit = 10;
  bool return_content = false;
  bool highlight = false;
  uint64_t highlight_window = 30;
  std::optional<uint64_t> page = std::nullopt;
  std::optional<uint64_t> page_size = std::nullopt;
  std::optional<uint64_t> max_result_bytes = std::nullopt;
};

// page_window of the options' limit and paging.
std::optional<PageWindow> result_page_window(const ResultOptions& options);

// The hits, in answer order, as the result rows the options ask for:
// materialize_hits, or with `max_result_bytes` materialize_hits_within_budget
// under that limit. REQUIRES: the index lock held shared.
Result<std::vector<SearchResultRow>, BudgetExceeded> materialize_result_rows(
    const CoreIndex& core, std::span<const ScoredHit> hits, const ResultOptions& options,
    std::span<const std::string> highlight_terms, uint64_t fuzzy_dist);

}  // namespace brindlex
