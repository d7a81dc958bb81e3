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
#include "index/filter.h"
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

inline constexpr std::string_view kSearchBoostNotFinite = "search boost must be finite";
inline constexpr std::string_view kRetrieveBudgetExceeded = "retrieve result exceeds max_result_bytes";

// The double rounded to the nearest float; ValueError "search boost must be
// finite" when that is infinite or NaN (so 1e39 is refused, 0 and negative
// boosts are not).
Result<float, PendingException> search_boost(double boost);

// What the searches of the handle and of a read transaction share:
// - both boosts rounded into the options' floats, title_boost tested first;
Result<void, PendingException> set_search_boosts(SearchBoosts boosts, float& title_boost, float& body_boost);
// - the filter text parsed and validated (nothing for no text), its failure
//   a ValueError with parse_filter's message;
Result<std::optional<FilterValue>, PendingException> parse_search_filter(std::optional<std::string_view> filter_json);
// - the driver of each search on a pinned view of the index parts, the
//   parsed filter set in its options, a budget failure as the ValueError it
//   raises.
Result<std::vector<SearchResultRow>, PendingException> run_search_driver(IndexHandleParts& index,
                                                                         const PublishedView& view,
                                                                         const FilterValue* filter,
                                                                         SearchOptions options,
                                                                         const SearchSettings& settings);
Result<std::vector<SearchResultRow>, PendingException> run_search_driver(IndexHandleParts& index,
                                                                         const PublishedView& view,
                                                                         const FilterValue* filter,
                                                                         SearchBm25Options options,
                                                                         const Bm25Settings& settings);
Result<std::vector<SearchResultRow>, PendingException> run_search_driver(IndexHandleParts& index,
                                                                         const PublishedView& view,
                                                                         const FilterValue* filter,
                                                                         SearchQueryArgs args);

// The searches. The boosts are checked before the gate, the filter text
// (nullopt: no filter) is parsed after it; the options' `filter` member is
// set from the parsed filter and the boosts from `boosts`. Then the view is
// pinned (counted in open_readers when reads take no lock) and the driver
// runs on it; the count, the view, the filter and the gate are released in
// that order on every way out.
// The drivers' settings are read at the start of each call.
Result<std::vector<SearchResultRow>, PendingException> store_search(const Brindlex& handle,
                                                                    std::optional<std::string_view> filter_json,
                                                                    SearchOptions options, SearchBoosts boosts);
Result<std::vector<SearchResultRow>, PendingException> store_search_bm25(const Brindlex& handle,
                                                                         std::optional<std::string_view> filter_json,
                                                                         SearchBm25Options options);
Result<std::vector<SearchResultRow>, PendingException> store_search_query(const Brindlex& handle,
                                                                          std::optional<std::string_view> filter_json,
                                                                          SearchQueryArgs args, SearchBoosts boosts);

// The content of the live document with this id; nullopt when there is none
// (no budget check applies then). With a budget L the call fails with
// ValueError kSearchBudgetExceeded when 4 x the stored content length, or
// then 4 x the length of the text read, exceeds L. The row its hash finds
// counts only when its stored id is this id: an id that is absent but shares
// a stored id's hash has no content. The index lock is held shared from the
// lookup to the read.
Result<std::optional<std::string>, PendingException> store_get_content(const Brindlex& handle, std::string_view id,
                                                                       std::optional<uint64_t> max_result_bytes);
// Every live row the filter selects, in ascending row order, as records.
// With a budget L each row is first estimated from its stored sizes (256 +
// metadata_weight of the stored metadata + 4 x (id + title + content
// lengths)) and refused when it would not fit what remains, then charged the
// same sum over the texts read; a refusal is ValueError
// kRetrieveBudgetExceeded and discards every record. The index lock is held
// shared from the evaluation until the last record is built.
Result<std::vector<RetrievedRecord>, PendingException> store_retrieve_items(const Brindlex& handle,
                                                                            std::string_view filter_json,
                                                                            std::optional<uint64_t> max_result_bytes);
// aggregate_unique_core over the handle: the gate is passed inside.
Result<std::string, PendingException> store_aggregate_unique(const Brindlex& handle, const AggregateRequest& request);
// Whether the filter selects any live row of the CoreIndex (the whole set is
// evaluated).
Result<bool, PendingException> store_exists(const Brindlex& handle, std::string_view filter_json);
// The live rows of the CoreIndex after the last completed write (not of a
// pinned view).
Result<uint64_t, PendingException> store_count(const Brindlex& handle);

}  // namespace brindlex
