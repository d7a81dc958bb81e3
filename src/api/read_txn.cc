#include "api/read_txn.h"

#include <utility>

#include "api/catch_up.h"
#include "api/gates.h"

namespace brindlex {
namespace {

using SearchRows = std::vector<SearchResultRow>;

// A transaction search after the boosts: the live check, the filter, then
// the driver with `args` on the pinned view. Every way out drops the filter,
// then gives back the guard's count.
template <class... Args>
Result<SearchRows, PendingException> search_txn_view(const ReadTxn& txn, std::optional<std::string_view> filter_json,
                                                     const Args&... args) {
  Result<ReadTxnGuard, PendingException> guard = check_txn_live(txn);
  if (!guard.ok()) return std::move(guard).error();
  Result<std::optional<FilterValue>, PendingException> filter = parse_search_filter(filter_json);
  if (!filter.ok()) return std::move(filter).error();
  const FilterValue* parsed = filter.value() ? &*filter.value() : nullptr;
  return run_search_driver(guard->index(), guard->view(), parsed, args...);
}

}  // namespace

ReadTxnGuard::~ReadTxnGuard() {
  if (open_readers_ != nullptr) open_readers_->fetch_sub(kRunningReaderUnit, std::memory_order_release);
}

ReadTxn::ReadTxn(std::shared_ptr<IndexHandleParts> index, Shared<PublishedView> view,
                 std::shared_ptr<OpenReaderCounter> open_readers, std::shared_ptr<const VacuumEpoch> vacuum_epoch,
                 uint64_t pinned_epoch)
    : index_(std::move(index)),
      view_(std::move(view)),
      open_readers_(std::move(open_readers)),
      vacuum_epoch_(std::move(vacuum_epoch)),
      pinned_epoch_(pinned_epoch) {}

ReadTxn::ReadTxn(ReadTxn&& other) noexcept {
  const std::lock_guard<std::mutex> lock(other.state_lock_);
  index_ = std::move(other.index_);
  view_ = std::move(other.view_);
  open_readers_ = std::move(other.open_readers_);
  vacuum_epoch_ = std::move(other.vacuum_epoch_);
  pinned_epoch_ = other.pinned_epoch_;
  closed_ = std::exchange(other.closed_, true);
}

ReadTxn::~ReadTxn() { close(); }

void ReadTxn::close() {
  std::shared_ptr<IndexHandleParts> index;
  Shared<PublishedView> view;
  {
    const std::lock_guard<std::mutex> lock(state_lock_);
    if (closed_) return;
    closed_ = true;
    open_readers_->fetch_sub(1, std::memory_order_release);
    index = std::move(index_);
    view = std::move(view_);
  }
  // Dropped outside the state lock: the last share unmaps and closes the
  // data files.
}

Result<ReadTxn, PendingException> begin_read(const Brindlex& handle) {
  BX_TRY(ensure_opened_here(handle));
  BX_TRY(ensure_healthy(*handle.poison));
  const std::lock_guard<std::mutex> reader_lock(*handle.reader_mutex);
  // A vacuum whose swap failed poisons the handle before it releases the
  // reader mutex: a transaction begun after it must not pin the old view.
  BX_TRY(ensure_healthy(*handle.poison));
  // Nor may one pin the empty index that a failed write left to be reloaded.
  BX_TRY(ensure_index_loaded(*handle.reload_due));
  handle.open_readers->fetch_add(1, std::memory_order_acq_rel);
  Shared<PublishedView> view = handle.index->published_view_cell.load();
  const uint64_t epoch = handle.vacuum_epoch->load(std::memory_order_acquire);
  return ReadTxn(handle.index, std::move(view), handle.open_readers, handle.vacuum_epoch, epoch);
}

Result<ReadTxnGuard, PendingException> check_txn_live(const ReadTxn& txn) {
  const std::lock_guard<std::mutex> lock(txn.state_lock_);
  if (txn.closed_) return PendingException{ExceptionType::ValueError, std::string(kReadTxnClosed)};
  // The transaction's own count is held, so the counter is not zero and a
  // vacuum's drain already waits for it: no reader mutex is needed. Counted
  // as running before the epoch is read: a reload that renumbers the rows
  // moves the epoch before it looks for running reads, so either it waits
  // for this call or this call sees the new epoch (both sequentially
  // consistent).
  txn.open_readers_->fetch_add(kRunningReaderUnit, std::memory_order_seq_cst);
  ReadTxnGuard guard(txn.index_, txn.view_, txn.open_readers_);
  if (txn.vacuum_epoch_->load(std::memory_order_seq_cst) != txn.pinned_epoch_) {
    return PendingException{ExceptionType::ValueError, std::string(kReadTxnStale)};
  }
  return guard;
}

Result<uint64_t, PendingException> txn_count(const ReadTxn& txn) {
  BX_ASSIGN_OR_RETURN(const ReadTxnGuard guard, check_txn_live(txn));
  return view_live_rows(guard.view()).cardinality();
}

Result<SearchRows, PendingException> txn_search(const ReadTxn& txn, std::optional<std::string_view> filter_json,
                                                SearchOptions options, SearchBoosts boosts) {
  const SearchSettings settings = read_search_settings();
  BX_TRY(set_search_boosts(boosts, options.title_boost, options.body_boost));
  return search_txn_view(txn, filter_json, options, settings);
}

Result<SearchRows, PendingException> txn_search_bm25(const ReadTxn& txn, std::optional<std::string_view> filter_json,
                                                     SearchBm25Options options) {
  return search_txn_view(txn, filter_json, options, read_bm25_settings());
}

Result<SearchRows, PendingException> txn_search_query(const ReadTxn& txn, std::optional<std::string_view> filter_json,
                                                      SearchQueryArgs args, SearchBoosts boosts) {
  BX_TRY(set_search_boosts(boosts, args.title_boost, args.body_boost));
  return search_txn_view(txn, filter_json, args);
}

void close_read_txn(ReadTxn& txn) { txn.close(); }

}  // namespace brindlex
