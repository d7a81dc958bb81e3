/*
 * Answers reads on a store handle along two roads. Ranked searches settle boosts and driver
 * settings first, then pass through one template that takes the gate, parses the filter, pins a
 * published view and picks the engine driver by argument type. The id read, the bulk read, exists
 * and count read the live CoreIndex instead, under the gate and the shared index lock, while
 * aggregation leaves both to its engine function. On both roads recheck_lock_free_read comes only
 * after the pin or the lock is held. Failures travel back as PendingException values, mostly
 * ValueErrors built from a message.
 */
#include "api/query_methods.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "api/gates.h"
#include "index/admission.h"
#include "index/filter_eval.h"
#include "index/record_readers.h"

namespace brindlex {
namespace {

using SearchRows = std::vector<SearchResultRow>;

// Copies the message into the exception, so a caller may pass text owned by a local Result that
// dies on return.
PendingException value_error(std::string_view message) {
  return PendingException{ExceptionType::ValueError, std::string(message)};
}

// The search road after the boosts: the gate, the filter, the pin, then the
// driver with `args`. Declared in order of acquisition, so every way out
// gives back the count and the view, then the filter, then the gate.
template <class... Args>
Result<SearchRows, PendingException> search_pinned_view(const Brindlex& handle,
                                                        std::optional<std::string_view> filter_json,
                                                        const Args&... args) {
  Result<GateHold, PendingException> gate = acquire_read_gate(handle);
  if (!gate.ok()) return std::move(gate).error();
  Result<std::optional<FilterValue>, PendingException> filter = parse_search_filter(filter_json);
  if (!filter.ok()) return std::move(filter).error();
  const ViewPin pin = pin_published_view(handle);
  // A failure here leaves through the same destructors as a finished search, so the pin needs no
  // release by hand.
  BX_TRY(recheck_lock_free_read(handle));
  // Points into the local `filter`, which outlives the driver call; null tells the driver that no
  // filter was given.
  const FilterValue* parsed = filter.value() ? &*filter.value() : nullptr;
  return run_search_driver(*handle.index, pin.view(), parsed, args...);
}

// A driver's answer, its budget failure as a ValueError.
Result<SearchRows, PendingException> search_answer(Result<SearchRows, BudgetExceeded> rows) {
  if (!rows.ok()) return value_error(rows.error().message);
  return std::move(rows).value();
}

// The row's four texts, read in the order id, content, title, metadata.
// REQUIRES: the index lock held shared.
RetrievedRecord read_record(const CoreIndex& core, Row row) {
  core.lock.assert_held();
  // Braced initialisation evaluates its elements left to right, which is what fixes the reading
  // order; a call with parentheses would not promise it.
  return {read_external_id(core, row), read_content(core, row), read_title(core, row), read_metadata(core, row)};
}

// The weight of one retrieved record: the row, its metadata, and 4 per byte
// of id, title and content.
uint64_t record_weight(uint64_t id_bytes, uint64_t title_bytes, uint64_t content_bytes, std::string_view metadata) {
  // The three lengths are summed before weighting: an id of 4 bytes, a title of 10 and a content
  // of 50 make 64 text bytes, which weigh 256 on top of kRowWeight and the metadata's weight.
  const uint64_t text_bytes = weight_add(weight_add(id_bytes, title_bytes), content_bytes);
  return weight_add(weight_add(kRowWeight, metadata_weight(metadata)), text_weight(text_bytes));
}

// The records of `rows` within the budget of `limit`, or the refusal.
// REQUIRES: the index lock held shared.
Result<std::vector<RetrievedRecord>, PendingException> retrieve_within_budget(const CoreIndex& core, const RowSet& rows,
                                                                              uint64_t limit) {
  core.lock.assert_held();
  // One budget spans all rows, so whether a row fits depends on what the rows before it were
  // charged.
  ResultBudget budget{.limit = limit};
  std::vector<RetrievedRecord> records;
  bool refused = false;
  // A return inside the lambda leaves only the lambda, so `refused` carries the outcome out to the
  // check after the loop.
  rows.for_each([&](Row row) {
    // Estimated from the stored sizes before any text is copied.
    const RecordSizes sizes = record_sizes(core, row, true);
    // This only asks whether the estimate fits and charges nothing; charging here as well would
    // count the row twice.
    if (!budget.fits(record_weight(sizes.id, sizes.title, sizes.content, borrow_metadata(core, row)))) {
      refused = true;
      return false;
    }
    RetrievedRecord record = read_record(core, row);
    // The charge uses the lengths of the texts actually read, so it can still refuse a row whose
    // estimate fitted. It must come before the move below, which empties the record's strings.
    if (!budget.charge(
            record_weight(record.id.size(), record.title.size(), record.content.size(), record.metadata_json))) {
      refused = true;
      return false;
    }
    records.push_back(std::move(record));
    return true;
  });
  if (refused) return value_error(kRetrieveBudgetExceeded);
  return records;
}

}  // namespace

Result<float, PendingException> search_boost(double boost) {
  // The test has to look at the rounded value: 1e39 is finite as a double but lies beyond the
  // largest float, about 3.4e38, so testing the double would let an infinite boost through.
  const float rounded = static_cast<float>(boost);
  if (!std::isfinite(rounded)) return value_error(kSearchBoostNotFinite);
  return rounded;
}

Result<void, PendingException> set_search_boosts(SearchBoosts boosts, float& title_boost, float& body_boost) {
  // The title boost is already written when the body boost is refused. The store searches pass
  // fields of their own by-value options, so their callers never see that half-done state.
  BX_ASSIGN_OR_RETURN(title_boost, search_boost(boosts.title_boost));
  BX_ASSIGN_OR_RETURN(body_boost, search_boost(boosts.body_boost));
  return {};
}

Result<std::optional<FilterValue>, PendingException> parse_search_filter(std::optional<std::string_view> filter_json) {
  // A missing text is a success holding an empty optional, which keeps "no filter" apart from a
  // filter that failed to parse.
  if (!filter_json) return std::optional<FilterValue>();
  Result<FilterValue, std::string> filter = parse_filter(*filter_json);
  if (!filter.ok()) return value_error(filter.error());
  return std::optional<FilterValue>(std::move(filter).value());
}

Result<SearchRows, PendingException> run_search_driver(IndexHandleParts& index, const PublishedView& view,
                                                       const FilterValue* filter, SearchOptions options,
                                                       const SearchSettings& settings) {
  // `options` is this call's own copy, so the borrowed pointer never reaches the caller's options.
  // Whatever filter the caller had set there is replaced, by null too.
  options.result.filter = filter;
  return search_answer(execute_search(index, view, options, settings));
}

Result<SearchRows, PendingException> run_search_driver(IndexHandleParts& index, const PublishedView& view,
                                                       const FilterValue* filter, SearchBm25Options options,
                                                       const Bm25Settings& settings) {
  options.result.filter = filter;
  return search_answer(execute_search_bm25(index, view, options, settings));
}

Result<SearchRows, PendingException> run_search_driver(IndexHandleParts& index, const PublishedView& view,
                                                       const FilterValue* filter, SearchQueryArgs args) {
  // This search takes no settings argument, and that shorter list is how search_pinned_view's
  // forwarded arguments select this overload.
  args.result.filter = filter;
  return search_answer(execute_search_query(index, view, args));
}

Result<SearchRows, PendingException> store_search(const Brindlex& handle, std::optional<std::string_view> filter_json,
                                                  SearchOptions options, SearchBoosts boosts) {
  // Read once, ahead of the boost check and the gate, so the whole search runs on one set of
  // settings.
  const SearchSettings settings = read_search_settings();
  BX_TRY(set_search_boosts(boosts, options.title_boost, options.body_boost));
  return search_pinned_view(handle, filter_json, options, settings);
}

Result<SearchRows, PendingException> store_search_bm25(const Brindlex& handle,
                                                       std::optional<std::string_view> filter_json,
                                                       SearchBm25Options options) {
  // The settings are evaluated as an argument, hence before the gate is taken, and the temporary
  // lives until the search has returned.
  return search_pinned_view(handle, filter_json, options, read_bm25_settings());
}

Result<SearchRows, PendingException> store_search_query(const Brindlex& handle,
                                                        std::optional<std::string_view> filter_json,
                                                        SearchQueryArgs args, SearchBoosts boosts) {
  BX_TRY(set_search_boosts(boosts, args.title_boost, args.body_boost));
  return search_pinned_view(handle, filter_json, args);
}

Result<std::optional<std::string>, PendingException> store_get_content(const Brindlex& handle, std::string_view id,
                                                                       std::optional<uint64_t> max_result_bytes) {
  const Result<GateHold, PendingException> gate = acquire_read_gate(handle);
  if (!gate.ok()) return gate.error();
  const CoreIndex& core = handle.index->core;
  // Declared after the gate, so it is released before it; the row number found below is used only
  // while this lock is held.
  const std::shared_lock<IndexLock> index_lock(handle.index->index_lock);
  BX_TRY(recheck_lock_free_read(handle));
  // The hash finds at most one row; a different id with the same hash is
  // not this one.
  const ExternalIdLookup found = lookup_external_id(core, id);
  // A matching id is not enough: the row must also be in `valid`, the set of live rows, or the
  // answer is nullopt rather than an error.
  if (found.match != IdMatch::Present || !core.valid.contains(found.row)) return std::optional<std::string>();
  const Row row = found.row;
  // Checked before the content is copied. With a limit of 100, 25 stored bytes weigh 100 and pass,
  // while 26 weigh 104 and are refused.
  if (max_result_bytes && text_weight(record_sizes(core, row, true).content) > *max_result_bytes) {
    return value_error(kSearchBudgetExceeded);
  }
  std::string text = read_content(core, row);
  // The same limit applied to the text really read, in case its length differs from the stored
  // size.
  if (max_result_bytes && text_weight(text.size()) > *max_result_bytes) return value_error(kSearchBudgetExceeded);
  return std::optional<std::string>(std::move(text));
}

Result<std::vector<RetrievedRecord>, PendingException> store_retrieve_items(const Brindlex& handle,
                                                                            std::string_view filter_json,
                                                                            std::optional<uint64_t> max_result_bytes) {
  const Result<GateHold, PendingException> gate = acquire_read_gate(handle);
  if (!gate.ok()) return gate.error();
  // Parsed before the index lock is taken, so a malformed filter fails without touching the lock
  // and parsing never holds up a writer.
  const Result<FilterValue, std::string> filter = parse_filter(filter_json);
  if (!filter.ok()) return value_error(filter.error());
  const CoreIndex& core = handle.index->core;
  const std::shared_lock<IndexLock> index_lock(handle.index->index_lock);
  BX_TRY(recheck_lock_free_read(handle));
  // These row numbers are read back through `core` below, so the lock must stay held from here
  // until the last record is built.
  const RowSet rows = eval_filter_bitmap(core, filter.value());
  if (max_result_bytes) return retrieve_within_budget(core, rows, *max_result_bytes);
  std::vector<RetrievedRecord> records;
  // Without a budget every selected row becomes a record, so the exact count is known and the
  // vector never regrows.
  records.reserve(rows.cardinality());
  rows.for_each([&](Row row) { records.push_back(read_record(core, row)); });
  return records;
}

// Takes no shared lock of its own, unlike the neighbouring reads: the gate object, the index lock
// and the core are handed to aggregate_unique_core together. The gate object is a local, so it
// lives until that call returns.
Result<std::string, PendingException> store_aggregate_unique(const Brindlex& handle, const AggregateRequest& request) {
  HandleReadGate gate(handle);
  return aggregate_unique_core({gate, handle.index->index_lock, handle.index->core}, request);
}

Result<bool, PendingException> store_exists(const Brindlex& handle, std::string_view filter_json) {
  const Result<GateHold, PendingException> gate = acquire_read_gate(handle);
  if (!gate.ok()) return gate.error();
  const Result<FilterValue, std::string> filter = parse_filter(filter_json);
  if (!filter.ok()) return value_error(filter.error());
  const std::shared_lock<IndexLock> index_lock(handle.index->index_lock);
  BX_TRY(recheck_lock_free_read(handle));
  // A filter that selects no row yields false; only a gate, parse or recheck failure is an error.
  return !eval_filter_bitmap(handle.index->core, filter.value()).empty();
}

Result<uint64_t, PendingException> store_count(const Brindlex& handle) {
  const Result<GateHold, PendingException> gate = acquire_read_gate(handle);
  if (!gate.ok()) return gate.error();
  const std::shared_lock<IndexLock> index_lock(handle.index->index_lock);
  BX_TRY(recheck_lock_free_read(handle));
  // Counts the same set that store_get_content tests for membership, under the shared lock, so
  // both agree on which rows are live.
  return handle.index->core.valid.cardinality();
}

}  // namespace brindlex
