// When appended log records become durable, how a failed write takes its
// records back, and how the log is emptied after a checkpoint.
//
// Commit policy: every commit writes the buffer out to wal.bin, so that the
// records are in the file (the operating system's cache) before the write
// call returns: they survive the end of the process, and the next writer of
// the store, which catches up by reading the file, sees them. With a sync
// interval of 0 every commit also syncs wal.bin. Otherwise the first commit
// after a quiet interval syncs at once, and commits within the interval only
// mark a sync as pending for the flusher thread (storage/wal_flusher.h), so
// bursts of writes share one sync. A sync that fails, inline or in the background, poisons the
// handle: the acknowledged records may not be on disk, so the handle refuses
// further work until it is reopened and replays what did reach the log.
//
// Inside the WAL writer lock a commit takes the WalSyncState error slot
// (released at once), then `last_sync` exclusive, then, on its failure path
// only, the poison slot: the order of storage/handle_health.h, which also
// lists the poisons these functions set (causes 1 to 3). None of them is
// called with the index lock held.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/io_error.h"
#include "storage/wal.h"
#include "storage/wal_flusher.h"

namespace brindlex {

// The parts of the store handle the log's commit, rollback and reset work
// on, borrowed from the handle for one call.
struct WalHandleParts {
  WalWriterCell& wal;
  LastSync& last_sync;
  PoisonSlot& poison;
  // Present exactly on a writable handle with a non-zero interval.
  WalSyncState* sync_state;
  // 0: every commit syncs.
  uint64_t wal_sync_interval_ms;
};

// Writes the records appended since the last commit out and makes them
// durable now, or leaves the sync to the flusher when the last sync is less
// than the interval ago.
// A background failure waiting in the error slot fails the commit with kind
// Other and its text (the poison slot gets the same text) before anything is
// written. A failed inline write-out or sync is returned unchanged, and the
// poison slot gets "WAL sync failed: {error}"; a failed write-out of a
// deferred commit is returned unchanged without poisoning (nothing
// acknowledged is at stake). On error the caller rolls its appends back.
// REQUIRES: handle.wal.lock held exclusively.
Status commit_wal_append(const WalHandleParts& handle);

// The beginning of the poison message of a failed rollback.
inline constexpr std::string_view kRollbackFailedText = "WAL rollback failed: ";

// Takes the log back to `target`, the logical length before a failed write's
// first append. Records committed before it but still buffered (a deferred
// sync) are kept: when the file ends short of `target`, exactly the missing
// bytes are put back into the buffer and a sync is marked pending; otherwise
// the file is cut to `target` and synced. The failed write's own bytes never
// stay in the file. `target` becomes the followed length. Fails with kind
// Other when fewer bytes are at hand than the file lacks, and with the I/O
// error of a failed length lookup, truncation or sync; every failure poisons
// the handle ("WAL rollback failed: {error}") and leaves the cut to `target`
// owed to the teardown (WalWriter::owe_cut).
// REQUIRES: handle.wal.lock held exclusively.
Status roll_back_wal(const WalHandleParts& handle, uint64_t target);

// Empties wal.bin after a published snapshot took over everything it held:
// writes the buffer out (its failure changes nothing), puts a new empty
// wal.bin in place of the old one (replace_wal_file_with_empty, which tells
// every other handle of the store that it must reload), and continues the
// writer over the new file. Leaves the poison and error slots alone.
// Takes handle.wal.lock itself.
Status reset_wal(const WalHandleParts& handle);

}  // namespace brindlex
