#include "api/catch_up.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "api/gates.h"
#include "api/open_store.h"
#include "common/abandon.h"
#include "index/data_files.h"
#include "index/republish.h"
#include "storage/generation_registry.h"
#include "storage/handle_health.h"
#include "storage/process_lock.h"
#include "storage/wal.h"
#include "storage/wal_replay.h"
#include "vacuum/recovery.h"

namespace brindlex {
namespace {

constexpr std::string_view kTailReplayPoisonHead = "Brindlex: replaying another writer's log records failed (";
constexpr std::string_view kTailReplayPoisonTail =
    "); this handle's index may hold part of them, so it must be reopened before it is used again.";

// Replays the records other handles appended after the followed length.
Result<void, PendingException> replay_tail(const Brindlex& handle) {
  WalWriter& writer = handle.wal->writer;
  IndexHandleParts& index = *handle.index;
  Result<uint64_t> replayed = IoError(IoErrorKind::Other, "");
  {
    std::unique_lock<IndexLock> exclusive(index.index_lock);
    replayed = replay_wal_from(handle.base_path, index.core, true, writer.followed_len(), StoreFileStatus{});
    // Also after a failure: what was applied must be visible or undone, and
    // it cannot be undone.
    republish(index);
  }
  if (!replayed.ok()) {
    std::string text =
        std::string(kTailReplayPoisonHead) + replayed.error().to_string() + std::string(kTailReplayPoisonTail);
    poison_handle(*handle.poison, PoisonCause::TailReplayFailed, text);
    return recovery_required_error(std::move(text));
  }
  std::lock_guard<std::shared_mutex> wal_hold(handle.wal->lock);
  writer.set_followed_len(*replayed);
  return {};
}

// The identity of a data file, to tell whether a vacuum replaced it.
std::optional<std::pair<uint64_t, uint64_t>> file_identity(const File& file) {
  Result<FileMeta> meta = file.metadata();
  if (!meta.ok()) return std::nullopt;
  return std::pair(meta->dev, meta->ino);
}

// Waits until no read runs on a pinned view (the count over
// kRunningReaderUnit); open transactions that run nothing do not count.
// REQUIRES: the reader mutex held, so that no query pins a view meanwhile.
void wait_for_running_reads(const OpenReaderCounter& open_readers) {
  while (open_readers.load(std::memory_order_seq_cst) >= kRunningReaderUnit) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Makes transactions that begin from here on see a new epoch and refuse as
// stale, and waits until no read runs on a pinned view: none reads the
// index that is about to be replaced any more.
// REQUIRES: the reader mutex held.
void end_reads_of_index(const Brindlex& handle) {
  handle.vacuum_epoch->fetch_add(1, std::memory_order_seq_cst);
  wait_for_running_reads(*handle.open_readers);
}

// What a vacuum that failed past its commit point left at its log reset (its
// journal, and the witness of the snapshot it replaced) is finished as the
// open's recovery would, and one that failed before it is cleaned up: the
// write gate holds the locks the open holds. A journal due for a roll-forward
// comes with the publication flag set, which keeps every write gate shut
// until an open has rolled it forward; a reload that meets one anyway is
// refused as the write gate would be.
Result<void, PendingException> recover_vacuum_before_reload(const std::string& dir) {
  Result<bool> recovered = recover_vacuum_for_reload(dir);
  if (!recovered.ok()) return os_error_for_io_kind(recovered.error());
  if (!*recovered) return recovery_required_error(std::string(kInterruptedCheckpointMessage));
  return {};
}

// Loads the store afresh and installs it in place of the handle's index. A
// reload never salvages: a snapshot it cannot admit fails the call.
Result<void, PendingException> install_store_index(const Brindlex& handle) {
  BX_TRY(recover_vacuum_before_reload(handle.base_path));
  BX_ASSIGN_OR_RETURN(LoadedIndex loaded, load_store_index(handle.base_path, true, false));
  Result<File> log = open_wal_file(store_file_path(handle.base_path, kWalFile));
  if (!log.ok()) return os_error_for_io_kind(log.error());
  IndexHandleParts& index = *handle.index;
  // Rows keep their numbers across a checkpoint; a vacuum renumbers them
  // and replaces the data files, which tells the two apart. Read without
  // the index lock: inside the write gate nothing else changes the index.
  const bool renumbered =
      file_identity(index.core.files[DataFileId::Docs].file) != file_identity(loaded.core.files[DataFileId::Docs].file);
  // Freed after the locks are given back.
  CoreIndex retired;
  {
    // The reader mutex orders the swap against begin_read and the pins of
    // lock-free queries, as a vacuum's does: a transaction pins the new view
    // with the new epoch or the old view with the old one.
    std::lock_guard<std::mutex> readers(*handle.reader_mutex);
    // Transaction calls that begin from here on refuse as stale; reads
    // already running on an old view read the old files through the index
    // until they end.
    if (renumbered) end_reads_of_index(handle);
    std::unique_lock<IndexLock> exclusive(index.index_lock);
    retired = std::exchange(index.core, std::move(loaded.core));
    fold_and_publish(index);
  }
  {
    std::lock_guard<std::shared_mutex> wal_hold(handle.wal->lock);
    handle.wal->writer.replace_file(std::move(log).value());
    handle.wal->writer.set_followed_len(loaded.wal_end);
  }
  record_loaded_generation(index.index_lock, handle.base_path);
  return {};
}

// install_store_index, which clears a reload due once it is done. A failed
// allocation there fails the reload with MemoryError and leaves the handle
// due for one: past the swap, the index, its published view and the log
// writer may no longer agree.
Result<void, PendingException> reload(const Brindlex& handle) {
  try {
    BX_TRY(install_store_index(handle));
  } catch (const std::bad_alloc&) {
    handle.reload_due->mark();
    return PendingException{ExceptionType::MemoryError, "out of memory while the store was being loaded"};
  }
  handle.reload_due->clear();
  return {};
}

}  // namespace

Result<void, PendingException> catch_up_with_store(const Brindlex& handle) {
  handle.proc_lock->gate().assert_held_exclusive();
  handle.index->index_lock.assert_not_held();
  if (handle.open_readonly_wal) return {};
  ProcessLock& lock = *handle.proc_lock;
  const std::optional<uint64_t> before = lock.count_before_hold();
  if (handle.reload_due->due()) {
    BX_TRY(reload(handle));
  } else if (!before || !lock.current_at(*before)) {
    Result<WalWriter::LogState> state = handle.wal->writer.log_state();
    if (!state.ok()) return io_error_to_py_exception(state.error());
    switch (*state) {
      case WalWriter::LogState::Same: break;
      case WalWriter::LogState::Grew: BX_TRY(replay_tail(handle)); break;
      case WalWriter::LogState::Replaced: BX_TRY(reload(handle)); break;
    }
  }
  if (before) lock.mark_current_at(*before + 1);
  return {};
}

bool store_moved(const Brindlex& handle) {
  if (!handle.reads_take_no_lock) handle.proc_lock->gate().assert_held();
  if (handle.open_readonly_wal) return false;
  if (handle.reload_due->due()) return true;
  ProcessLock& lock = *handle.proc_lock;
  // Read before the log is examined: a raise after it is seen next time.
  const std::optional<uint64_t> count = lock.change_count();
  if (count && lock.current_at(*count)) return false;
  Result<WalWriter::LogState> state = handle.wal->writer.log_state();
  if (!state.ok() || *state != WalWriter::LogState::Same) return true;
  if (count) lock.mark_current_at(*count);
  return false;
}

void discard_damaged_index(const Brindlex& handle) {
  handle.proc_lock->gate().assert_held_exclusive();
  handle.index->index_lock.assert_held_exclusive();
  CoreIndex& core = handle.index->core;
  // Set before the index changes, with the index lock held: a read that
  // takes the lock after this sees the flag.
  handle.reload_due->mark();
  // The data files are sound: they stay, so that the reload sees that no
  // vacuum replaced them and keeps every transaction's row numbers.
  DataFiles files = std::move(core.files);
  abandon(core);
  core.files = std::move(files);
}

Result<void, PendingException> reload_store_index(const Brindlex& handle) {
  handle.proc_lock->gate().assert_held_exclusive();
  handle.index->index_lock.assert_not_held();
  handle.reload_due->mark();
  Result<void, PendingException> reloaded = reload(handle);
  if (!reloaded.ok()) {
    std::lock_guard<std::mutex> readers(*handle.reader_mutex);
    end_reads_of_index(handle);
  }
  return reloaded;
}

}  // namespace brindlex
