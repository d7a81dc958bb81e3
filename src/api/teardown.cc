#include "api/teardown.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace brindlex {
namespace {

void warn(std::string_view prefix, std::string_view text) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(text.size()),
               text.data());
  std::fflush(stderr);
}

// Writes the buffered log bytes out and syncs wal.bin when anything may
// still be short of the disk; then cuts off what a failed rollback left.
// A poison of a commit's own failed sync (reason WalSyncFailed) means
// acknowledged records may still be buffered only, so the sync is tried once
// more; a background failure was seen by no caller and leaves the pending
// mark set, which decides alone.
// REQUIRES: wal.lock held exclusively, by the process that created the writer.
void final_sync(WalWriterCell& wal, WalSyncState* sync_state, const std::optional<IoError>& poison) {
  const bool pending = sync_state != nullptr && sync_state->sync_pending.load();
  const bool retry = poison.has_value() && poison->reason() == IoErrorReason::WalSyncFailed;
  if (pending || wal.writer.buffered_bytes() != 0 || retry) {
    if (Status synced = wal.writer.sync_all(); !synced.ok()) {
      warn(kDropSyncFailedWarning, synced.error().to_string());
      return;
    }
    if (sync_state != nullptr) sync_state->sync_pending.store(false);
  }
  // Records the index refused, which a reopen would otherwise replay.
  if (Status cut = wal.writer.settle_owed_cut(); !cut.ok()) warn(kDropSyncFailedWarning, cut.error().to_string());
}

}  // namespace

void close_handle(Brindlex handle, InterpreterLock* interpreter) {
  // In a forked child the handle's locks may be held by parent threads that
  // the child does not have, and its log is the parent's: the child takes
  // none of them and stays silent.
  const bool inherited = handle.opened_by != current_process_id();
  GenerationRegistry::process().remove(handle.index->index_lock);
  std::shared_ptr<IndexHandleParts> index = std::move(handle.index);
  std::shared_ptr<WalWriterCell> wal = std::move(handle.wal);
  std::shared_ptr<WalSyncState> sync_state = std::move(handle.sync_state);
  std::optional<IoError> poison;
  if (!inherited) poison = handle.poison->error();

  if (interpreter != nullptr) interpreter->release();
  if (poison) warn(kClosingPoisonedWarning, poison->message());
  if (!inherited) {
    std::lock_guard<std::shared_mutex> writer_hold(wal->lock);
    if (!handle.open_readonly_wal) {
      // The final sync may cut the log outside any gate: other handles must
      // look at it again.
      if (handle.proc_lock) handle.proc_lock->raise_change_count();
      final_sync(*wal, sync_state.get(), poison);
    }
  }
  if (sync_state) {
    // A flusher pass that took the state before this keeps it, and so the
    // writer, alive until it has visited it.
    unregister_wal_flush(sync_state);
    sync_state.reset();
  }
  // The last references close wal.bin and unmap and close the data files.
  wal.reset();
  index.reset();
  poison.reset();
  if (interpreter != nullptr) interpreter->reacquire();

  // The cheap cells, in the record's order; the last ProcessLock reference
  // unmaps the publication byte and closes the pooled .proc_lock handles.
  std::string().swap(handle.base_path);
  handle.proc_lock.reset();
  handle.last_sync.reset();
  handle.open_readers.reset();
  handle.reader_mutex.reset();
  handle.vacuum_epoch.reset();
  handle.poison.reset();
  handle.replay_cursor.reset();
}

}  // namespace brindlex
