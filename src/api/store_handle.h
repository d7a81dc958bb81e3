// The store handle `Brindlex`: the record behind one open store directory,
// built once by the open after all recovery and loading, and taken apart by
// the teardown. Methods read its fields directly.
//
// Most fields are shared cells: read transactions, the flusher thread, the
// retired views and the process-wide registries keep references to parts of
// a handle, so those parts outlive the record when they must. The settings
// were resolved once by the open; nothing reads them again.
//
// The parts' locks are taken in the order that storage/handle_health.h
// states, beside what poisons a handle and what makes a reload due.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/file.h"
#include "index/core_index.h"
#include "index/published_view.h"
#include "index/record_readers.h"
#include "storage/generation_registry.h"
#include "storage/handle_health.h"
#include "storage/process_lock.h"
#include "storage/wal.h"
#include "storage/wal_commit.h"
#include "storage/wal_flusher.h"
#include "vacuum/run.h"

namespace brindlex {

// The options of the Brindlex constructor.
struct BrindlexOptions {
  std::optional<uint64_t> wal_sync_interval_ms = std::nullopt;
  std::optional<uint64_t> proc_lock_timeout_ms = std::nullopt;
  bool assume_external_process_lock = false;
  bool open_readonly_wal = false;
  bool non_blocking_reads = false;
  bool auto_persist_wal = true;
};

// The settings the open resolves for the handle, each read once at its step.
// (The process-lock timeout and back-off are storage/process_lock.h's, the
// fold balance and minimum index/settings.h's.)
// BRINDLEX_WAL_BUFFER_BYTES (default 4 MiB); 0 gives an unbuffered writer.
uint64_t wal_buffer_bytes();
// The constructor's value, else BRINDLEX_WAL_SYNC_INTERVAL_MS (default 250);
// 0 stays 0: every commit syncs and there is no background sync.
uint64_t wal_sync_interval_ms(std::optional<uint64_t> requested);
// BRINDLEX_PERSIST_WAL_THRESHOLD_BYTES (default 256 MiB); 0 becomes 1.
uint64_t persist_wal_threshold_bytes();

// How far a read-only handle has followed the writer's log. A writable
// handle's cursor is inactive: no fingerprints, offset 0, no generation.
struct ReplayCursor {
  // A read-only handle's cursor.
  bool active = false;
  // The store-file status taken by the open before it loaded the snapshot;
  // a tail replay compares the current status with it to see a checkpoint
  // or vacuum that published since.
  std::optional<StoreFileStatus> fingerprints;
  // Byte offset in wal.bin up to which the log is replayed into the index.
  // Written after the open only by refresh_readonly.
  uint64_t wal_offset = 0;
  // snapshot.bin as the open saw it just before the witness check (nothing:
  // absent); refresh_readonly compares a fresh look with it.
  std::optional<SnapshotGeneration> snapshot;
};

// The handle's `replay_cursor`: the cursor behind its reader-writer lock.
struct ReplayCursorCell {
  explicit ReplayCursorCell(ReplayCursor c) : cursor(std::move(c)) {}
  std::shared_mutex lock;
  ReplayCursor cursor;  // guarded by lock
};

// The record. Fields in the order of the handle's description; the
// published-view cell, the two fold-cost counters and the fold balance and
// minimum are the index parts' (index/published_view.h) and live in `index`,
// which read transactions and the publication code share as one cell.
//
// Invariants:
// - `sync_state` is present exactly when `open_readonly_wal` is false and
//   `wal_sync_interval_ms` is not 0;
// - on a read-only handle the replay cursor is active, `proc_lock` maps no
//   publication flag, and `wal` is never written;
// - `base_path`, the settings, the flags and `opened_by` never change after
//   the open.
//
// Move-only: one record per open store; the teardown takes it over whole.
struct Brindlex {
  Brindlex() = default;
  Brindlex(Brindlex&&) noexcept = default;
  Brindlex& operator=(Brindlex&&) = delete;
  Brindlex(const Brindlex&) = delete;
  Brindlex& operator=(const Brindlex&) = delete;

  // The store directory as the caller gave it, not normalised.
  std::string base_path;
  // The index lock over the CoreIndex, the published-view cell,
  // `last_fold_cost_us`, `publish_cost_since_fold_us`, `fold_balance` and
  // `fold_min_delta`. The GenerationRegistry keys the handle by the address
  // of the index lock.
  std::shared_ptr<IndexHandleParts> index;
  // The WAL writer lock over the buffered writer of wal.bin.
  std::shared_ptr<WalWriterCell> wal;
  // The gate lock, the process lock over .proc_lock and, writable, the
  // mapped publication flag.
  std::shared_ptr<ProcessLock> proc_lock;
  // Time of the last sync of wal.bin; the open's set-up of the writer first.
  std::shared_ptr<LastSync> last_sync;
  // Open read transactions plus in-flight queries of a handle whose reads
  // take no lock; the vacuum drains or defers on it.
  std::shared_ptr<OpenReaderCounter> open_readers;
  // Orders begin_read and lock-free view pins against the vacuum's reader
  // drain and epoch bump.
  std::shared_ptr<std::mutex> reader_mutex;
  std::shared_ptr<VacuumEpoch> vacuum_epoch;
  // Empty while healthy; holds the message of the failure that poisoned it.
  std::shared_ptr<PoisonSlot> poison;
  // Set while the index must be loaded afresh from the store before anything
  // reads or writes it (api/catch_up.h): a failed allocation left it unusable.
  std::shared_ptr<ReloadDue> reload_due = std::make_shared<ReloadDue>();
  std::shared_ptr<ReplayCursorCell> replay_cursor;
  // 0: every commit syncs at once.
  uint64_t wal_sync_interval_ms = 0;
  // Capacity of the log writer's buffer.
  uint64_t wal_buffer_bytes = 0;
  // Logical wal.bin length at which a write with auto_persist_wal runs a
  // checkpoint; at least 1.
  uint64_t persist_wal_threshold_bytes = 1;
  // Registered with the WalFlusherRegistry, which holds it weakly.
  std::shared_ptr<WalSyncState> sync_state;
  // The gates take neither the gate lock nor the process lock.
  bool assume_external_process_lock = false;
  // assume_external_process_lock OR non_blocking_reads: the read gate takes
  // no lock, and view pins count in open_readers.
  bool reads_take_no_lock = false;
  // Writes run a checkpoint once wal.bin reaches the threshold.
  bool auto_persist_wal = true;
  // The handle is read-only.
  bool open_readonly_wal = false;
  // The process that opened the store; in any other (a forked child) the
  // gates refuse and the teardown leaves the parent's parts alone.
  pid_t opened_by = 0;

  // The log's parts, borrowed for one commit, rollback or reset.
  WalHandleParts wal_parts() const { return {*wal, *last_sync, *poison, sync_state.get(), wal_sync_interval_ms}; }
};

// What the open has built by the time it assembles the record: the store
// directory, its ProcessLock, the CoreIndex with the snapshot installed and
// the log replayed, the replay cursor (inactive on a writable handle), and
// wal.bin opened for appending (writable) or reading (read-only).
struct OpenedStore {
  std::string base_path;
  std::shared_ptr<ProcessLock> proc_lock;
  CoreIndex core;
  ReplayCursor replay_cursor;
  File wal_file;
};

// Assembles the record from the open's parts: wraps wal.bin in a writer with
// the BRINDLEX_WAL_BUFFER_BYTES buffer, stamps `last_sync`, creates the empty
// poison slot, and on a writable handle with a non-zero interval builds the
// WalSyncState and registers it (starting the flusher thread on the first
// registration in the process); then reads the checkpoint threshold and the
// fold settings, publishes the first view of the index and puts it behind
// the index lock, and creates the counters (all 0) and the reader mutex.
Brindlex assemble_store_handle(OpenedStore opened, const BrindlexOptions& options);

}  // namespace brindlex
