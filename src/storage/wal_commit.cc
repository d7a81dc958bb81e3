#include "storage/wal_commit.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "storage/generation_registry.h"
#include "storage/handle_health.h"

namespace brindlex {

Status commit_wal_append(const WalHandleParts& handle) {
  if (handle.sync_state != nullptr) {
    if (std::optional<std::string> failure = handle.sync_state->error.take()) {
      poison_handle(handle.poison, PoisonCause::BackgroundSyncFailed, *failure);
      return IoError(IoErrorKind::Other, std::move(*failure));
    }
  }
  const WalClock::time_point now = WalClock::now();
  std::lock_guard<std::shared_mutex> hold(handle.last_sync.lock);
  if (handle.wal_sync_interval_ms != 0) {
    uint64_t elapsed_ms = 0;
    if (now > handle.last_sync.at) {
      elapsed_ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - handle.last_sync.at).count());
    }
    // In the file before the call returns, so that the records survive the
    // process and no later record of another handle precedes them. Without a
    // flusher thread a deferred sync would never be made: the commit syncs
    // itself.
    if (elapsed_ms < handle.wal_sync_interval_ms && start_wal_flusher_once()) {
      BX_TRY(handle.wal.writer.flush_buffer());
      if (handle.sync_state != nullptr) handle.sync_state->sync_pending.store(true);
      return {};
    }
  }
  Status synced = handle.wal.writer.sync_all();
  if (!synced.ok()) {
    poison_handle(handle.poison, PoisonCause::CommitSyncFailed, "WAL sync failed: " + synced.error().to_string());
  } else {
    handle.last_sync.at = now;
  }
  if (handle.sync_state != nullptr) handle.sync_state->sync_pending.store(false);
  return synced;
}

namespace {

Status take_log_back(const WalHandleParts& handle, uint64_t target) {
  WalWriter& writer = handle.wal.writer;
  // Whatever part of the buffer reaches the file leaves it; on a failure
  // the rest stays buffered and is sorted out below.
  (void)writer.flush_buffer();
  const std::string held = writer.take_buffered();
  BX_ASSIGN_OR_RETURN(const uint64_t len, writer.file_len());
  if (len < target) {
    // Records committed with a deferred sync did not reach the file. The
    // buffer continued the file, so its first bytes are exactly those.
    const uint64_t missing = target - len;
    if (held.size() < missing) {
      return IoError(IoErrorKind::Other,
                     "WAL rolled back to byte " + std::to_string(target) + " but " + std::to_string(missing) +
                         " acknowledged bytes buffered before it could be neither flushed nor recovered; records "
                         "inside the sync interval may be lost");
    }
    BX_TRY(writer.write(std::string_view(held).substr(0, static_cast<size_t>(missing))));
    BX_TRY(writer.flush_buffer());
    writer.set_followed_len(target);
    if (handle.sync_state != nullptr) handle.sync_state->sync_pending.store(true);
    return {};
  }
  if (len > target) BX_TRY(writer.truncate_file(target));
  writer.set_followed_len(target);
  // Synced also when nothing was cut: the records before `target` may have
  // reached the file without a sync.
  BX_TRY(writer.sync_file());
  stamp_last_sync(handle.last_sync);
  if (handle.sync_state != nullptr) handle.sync_state->sync_pending.store(false);
  return {};
}

}  // namespace

Status roll_back_wal(const WalHandleParts& handle, uint64_t target) {
  Status rolled_back = take_log_back(handle, target);
  if (!rolled_back.ok()) {
    // The log may still hold records the index never applied, or lack ones
    // that were acknowledged: the handle must not go on as if it did not.
    poison_handle(handle.poison, PoisonCause::RollbackFailed,
                  std::string(kRollbackFailedText) + rolled_back.error().to_string());
    handle.wal.writer.owe_cut(target);
  }
  return rolled_back;
}

Status reset_wal(const WalHandleParts& handle) {
  std::lock_guard<std::shared_mutex> hold(handle.wal.lock);
  WalWriter& writer = handle.wal.writer;
  // The new file is cut by path, past the writer's own guard.
  BX_TRY(writer.check_owner());
  BX_TRY(writer.flush_buffer());
  (void)writer.sync_file();
  // On a failure here the old writer stays; wal.bin may already be the new
  // empty file.
  BX_ASSIGN_OR_RETURN(File fresh, replace_wal_file_with_empty(writer.path()));
  writer.replace_file(std::move(fresh));
  stamp_last_sync(handle.last_sync);
  if (handle.sync_state != nullptr) handle.sync_state->sync_pending.store(false);
  return {};
}

}  // namespace brindlex
