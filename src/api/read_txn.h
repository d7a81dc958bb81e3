// Read transactions: a pinned published view that answers count and the
// three searches for as long as it is open, whatever writers do meanwhile,
// without the gate lock or the process lock. While open it holds one count in
// the handle's open-reader counter, so a vacuum defers; it refuses to answer
// once a vacuum has renumbered the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/query_methods.h"
#include "api/store_handle.h"
#include "common/io_error.h"
#include "index/pending_exception.h"

namespace brindlex {

class ReadTxn;
class ReadTxnGuard;

// The health check, then, under the reader mutex, one count in, the pin and
// the vacuum epoch.
Result<ReadTxn, PendingException> begin_read(const Brindlex& handle);

// ValueError "read transaction is closed", or "read transaction is stale: the
// store was vacuumed and its ids renumbered", or a guard holding one further
// count for the query's duration.
Result<ReadTxnGuard, PendingException> check_txn_live(const ReadTxn& txn);

Result<uint64_t, PendingException> txn_count(const ReadTxn& txn);
// The boosts are checked first, then the transaction, then the filter.
Result<std::vector<SearchResultRow>, PendingException> txn_search(const ReadTxn& txn,
                                                                  std::optional<std::string_view> filter_json,
                                                                  SearchOptions options, SearchBoosts boosts);
Result<std::vector<SearchResultRow>, PendingException> txn_search_bm25(const ReadTxn& txn,
                                                                       std::optional<std::string_view> filter_json,
                                                                       SearchBm25Options options);
Result<std::vector<SearchResultRow>, PendingException> txn_search_query(const ReadTxn& txn,
                                                                        std::optional<std::string_view> filter_json,
                                                                        SearchQueryArgs args, SearchBoosts boosts);

// Gives the transaction's count back once; a second close changes nothing.
// Destroying an open record (drop_read_txn) does the same.
void close_read_txn(ReadTxn& txn);

}  // namespace brindlex
