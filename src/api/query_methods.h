// The read methods of a store handle: the three ranked searches, the
// single-document and bulk reads, the grouping aggregation, exists and count.
// Each passes the read gate, hands the work to the engine and releases what
// it took in reverse order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/store_handle.h"
#include "common/io_error.h"
#include "index/pending_exception.h"
#include "search/aggregate.h"
#include "search/result_budget.h"
#include "search/search_bm25.h"
#include "search/search_driver.h"
#include "search/search_query.h"

namespace brindlex {

// The boosts as the caller gave them, before their rounding to float.
struct SearchBoosts {
  double title_boost = 1.0;
  double body_boost = 1.0;
};

// The double rounded to the nearest float; ValueError "search boost must be
// finite" when that is infinite or NaN.
Result<float, PendingException> search_boost(double boost);

// The searches. The boosts are checked before the gate, the filter text
// (nullopt: no filter) is parsed after it; the options' `filter` member is
// set from the parsed filter and the boosts from `boosts`.
Result<std::vector<SearchResultRow>, PendingException> store_search(const Brindlex& handle,
                                                                    std::optional<std::string_view> filter_json,
                                                                    SearchOptions options, SearchBoosts boosts);
Result<std::vector<SearchResultRow>, PendingException> store_search_bm25(const Brindlex& handle,
                                                                         std::optional<std::string_view> filter_json,
                                                                         SearchBm25Options options);
Result<std::vector<SearchResultRow>, PendingException> store_search_query(const Brindlex& handle,
                                                                          std::optional<std::string_view> filter_json,
                                                                          SearchQueryArgs args, SearchBoosts boosts);

// nullopt: no live document has this id.
Result<std::optional<std::string>, PendingException> store_get_content(const Brindlex& handle, std::string_view id,
                                                                       std::optional<uint64_t> max_result_bytes);
Result<std::vector<RetrievedRecord>, PendingException> store_retrieve_items(const Brindlex& handle,
                                                                            std::string_view filter_json,
                                                                            std::optional<uint64_t> max_result_bytes);
Result<std::string, PendingException> store_aggregate_unique(const Brindlex& handle, const AggregateRequest& request);
Result<bool, PendingException> store_exists(const Brindlex& handle, std::string_view filter_json);
Result<uint64_t, PendingException> store_count(const Brindlex& handle);

}  // namespace brindlex
