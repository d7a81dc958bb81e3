/*
 * Resolves the log settings and turns the parts an open has built into one store handle. Parts
 * move out of OpenedStore into shared cells, so holders such as the flusher can outlive the
 * handle. The log cells come first because the sync state borrows them, and the index is published
 * last, before the counters.
 */
#include "api/store_handle.h"

#include <algorithm>
#include <utility>

#include "index/republish.h"
#include "index/settings.h"

namespace brindlex {

uint64_t wal_buffer_bytes() { return env_u64(kWalBufferBytesSetting); }

uint64_t wal_sync_interval_ms(std::optional<uint64_t> requested) {
  return requested ? *requested : env_u64(kWalSyncIntervalMsSetting);
}

// With 0, log_change would find a checkpoint due even at log length 0; with 1, an empty log never
// triggers one.
uint64_t persist_wal_threshold_bytes() { return std::max<uint64_t>(env_u64(kPersistWalThresholdBytesSetting), 1); }

Brindlex assemble_store_handle(OpenedStore opened, const BrindlexOptions& options) {
  Brindlex handle;
  handle.base_path = std::move(opened.base_path);
  handle.proc_lock = std::move(opened.proc_lock);
  handle.replay_cursor = std::make_shared<ReplayCursorCell>(std::move(opened.replay_cursor));
  handle.assume_external_process_lock = options.assume_external_process_lock;
  handle.reads_take_no_lock = options.assume_external_process_lock || options.non_blocking_reads;
  handle.auto_persist_wal = options.auto_persist_wal;
  handle.open_readonly_wal = options.open_readonly_wal;
  handle.opened_by = current_process_id();

  // The log writer and the cells it shares with the flusher.
  handle.wal_buffer_bytes = wal_buffer_bytes();
  handle.wal_sync_interval_ms = wal_sync_interval_ms(options.wal_sync_interval_ms);
  handle.wal = std::make_shared<WalWriterCell>(WalWriter(std::move(opened.wal_file), handle.wal_buffer_bytes));
  handle.last_sync = std::make_shared<LastSync>(WalClock::now());
  handle.poison = std::make_shared<PoisonSlot>();
  // An interval of 0 leaves sync_state null, which wal_parts() passes on as a null pointer.
  if (!handle.open_readonly_wal && handle.wal_sync_interval_ms != 0) {
    handle.sync_state =
        std::make_shared<WalSyncState>(handle.wal_sync_interval_ms, handle.wal, handle.last_sync, handle.poison);
    // Registered only once complete, as the flusher thread may visit it immediately.
    register_wal_flush(handle.sync_state);
  }

  handle.persist_wal_threshold_bytes = persist_wal_threshold_bytes();
  handle.index = open_index_handle_parts(std::move(opened.core), fold_balance(), fold_min_delta());
  // Follows the core's move into the shared parts, where the lock it is bound to lives.
  handle.index->core.lock.bind(handle.index->index_lock);
  handle.open_readers = std::make_shared<OpenReaderCounter>(0);
  handle.reader_mutex = std::make_shared<std::mutex>();
  handle.vacuum_epoch = std::make_shared<VacuumEpoch>(0);
  return handle;
}

}  // namespace brindlex
