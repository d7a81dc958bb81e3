// Read transactions: a pinned published view that answers count and the
// three searches for as long as it is open, whatever writers do meanwhile,
// without the gate lock or the process lock. While open it holds one count in
// the handle's open-reader counter, so a vacuum defers; it refuses to answer
// once a vacuum has renumbered the rows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "api/query_methods.h"
#include "api/store_handle.h"
#include "common/io_error.h"
#include "index/pending_exception.h"
#include "index/published_view.h"

namespace brindlex {

inline constexpr std::string_view kReadTxnClosed = "read transaction is closed";
inline constexpr std::string_view kReadTxnStale =
    "read transaction is stale: the store was vacuumed and its ids renumbered";

class ReadTxn;
class ReadTxnGuard;
Result<ReadTxnGuard, PendingException> check_txn_live(const ReadTxn& txn);

// One running read (kRunningReaderUnit) in the open-reader counter for the
// length of one transaction query, given back when the guard is dropped, and shares of the index parts
// and the pinned view, so that a close on another thread, which drops the
// record's shares, leaves the running query what it reads. Move-only; a
// moved-from guard gives nothing back.
class ReadTxnGuard {
 public:
  ReadTxnGuard(ReadTxnGuard&&) noexcept = default;
  ReadTxnGuard& operator=(ReadTxnGuard&&) = delete;
  ReadTxnGuard(const ReadTxnGuard&) = delete;
  ReadTxnGuard& operator=(const ReadTxnGuard&) = delete;
  ~ReadTxnGuard();

  IndexHandleParts& index() const { return *index_; }
  const PublishedView& view() const { return *view_; }

 private:
  friend Result<ReadTxnGuard, PendingException> check_txn_live(const ReadTxn& txn);
  // Takes over one count already added to `open_readers`.
  ReadTxnGuard(std::shared_ptr<IndexHandleParts> index, Shared<PublishedView> view,
               std::shared_ptr<OpenReaderCounter> open_readers)
      : index_(std::move(index)), view_(std::move(view)), open_readers_(std::move(open_readers)) {}

  std::shared_ptr<IndexHandleParts> index_;
  Shared<PublishedView> view_;
  std::shared_ptr<OpenReaderCounter> open_readers_;
};

// The transaction record: the handle's index parts, the pinned view, the
// handle's open-reader counter and vacuum epoch cell, the epoch read with the
// pin, and the closed flag.
//
// Invariants:
// - while `closed_` is false the record owns exactly one count in
//   `open_readers_`; the change to closed gives it back, once, under
//   `state_lock_`;
// - `view_` and `pinned_epoch_` were read together under the handle's reader
//   mutex, which a vacuum holds while it installs a renumbered view and moves
//   the epoch, so they belong to the same side of every vacuum;
// - the shared references keep the index, the view and both cells alive, so
//   the record answers after the handle is torn down (or closed); it never
//   consults the handle's poison slot;
// - the change to closed also drops the record's shares of the index parts
//   and the view: once no query is running and the handle is gone, the data
//   files are unmapped and closed then, not only when the record is
//   destroyed.
//
// Move-only: a moved-from record is closed and owns no count. Destroying an
// open record (drop_read_txn) gives its count back as close_read_txn does.
class ReadTxn {
 public:
  ReadTxn(ReadTxn&& other) noexcept;
  ReadTxn& operator=(ReadTxn&&) = delete;
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  ~ReadTxn();

  // The pinned view; valid while the record is open (a query takes it, and
  // the index parts, from its guard instead).
  const PublishedView& view() const { return *view_; }

 private:
  friend Result<ReadTxn, PendingException> begin_read(const Brindlex& handle);
  friend Result<ReadTxnGuard, PendingException> check_txn_live(const ReadTxn& txn);
  friend void close_read_txn(ReadTxn& txn);

  // Takes over one count already added to `open_readers`.
  ReadTxn(std::shared_ptr<IndexHandleParts> index, Shared<PublishedView> view,
          std::shared_ptr<OpenReaderCounter> open_readers, std::shared_ptr<const VacuumEpoch> vacuum_epoch,
          uint64_t pinned_epoch);

  // The change to closed; nothing when already closed.
  void close();

  std::shared_ptr<IndexHandleParts> index_;
  Shared<PublishedView> view_;
  std::shared_ptr<OpenReaderCounter> open_readers_;
  std::shared_ptr<const VacuumEpoch> vacuum_epoch_;
  uint64_t pinned_epoch_ = 0;
  // A leaf: held only for the test and change of `closed_` with its counter
  // step, never while a query runs.
  mutable std::mutex state_lock_;
  bool closed_ = false;  // guarded by state_lock_
};

// The health check, then, under the reader mutex, one count in, the pin and
// the vacuum epoch.
Result<ReadTxn, PendingException> begin_read(const Brindlex& handle);

// ValueError "read transaction is closed", or "read transaction is stale: the
// store was vacuumed and its ids renumbered", or a guard holding one running
// read for the query's duration. A reload that renumbers the rows either
// waits for the guard to be dropped or makes this call stale.
Result<ReadTxnGuard, PendingException> check_txn_live(const ReadTxn& txn);

// The live rows of the pinned view: (base.valid | delta.valid) minus
// delta.deleted_since_fold.
Result<uint64_t, PendingException> txn_count(const ReadTxn& txn);
// The boosts are checked first, then the transaction, then the filter; the
// driver runs on the pinned view, taking the index lock shared itself. No
// health check, gate or reader mutex.
Result<std::vector<SearchResultRow>, PendingException> txn_search(const ReadTxn& txn,
                                                                  std::optional<std::string_view> filter_json,
                                                                  SearchOptions options, SearchBoosts boosts);
Result<std::vector<SearchResultRow>, PendingException> txn_search_bm25(const ReadTxn& txn,
                                                                       std::optional<std::string_view> filter_json,
                                                                       SearchBm25Options options);
Result<std::vector<SearchResultRow>, PendingException> txn_search_query(const ReadTxn& txn,
                                                                        std::optional<std::string_view> filter_json,
                                                                        SearchQueryArgs args, SearchBoosts boosts);

// Gives the transaction's count back once and drops its shares of the index
// parts and the view; a second close changes nothing. Destroying an open
// record (drop_read_txn) does the same.
void close_read_txn(ReadTxn& txn);

}  // namespace brindlex
