// Checkpoint publication: the handle's CoreIndex becomes the new durable base
// of the store as snapshot.bin, wal.bin is emptied (the snapshot holds every
// record it held), and integrity.bin and snapshot.witness are refreshed.
//
// The pivot is "checkpoint.pending", a second name (hard link) or synced byte
// copy of the new snapshot that exists exactly while the switch is in flight:
//
//   1 stale check         4 snapshot.bin.tmp written  7 rename tmp over snapshot.bin
//   2 data files synced   5 publication flag := 1     8 integrity.bin written
//   3 integrity.bin gone  6 checkpoint.pending made   9 wal.bin emptied
//  10 witness  11 checkpoint.pending removed  12 flag := 0  13 generation recorded
//
// A crash at any instant leaves one of two consistent states for the next
// writable open (recover_checkpoint_pending): without checkpoint.pending, or
// with one whose bytes differ from snapshot.bin, the old snapshot and the
// full log stand; with one equal to snapshot.bin, the rename happened and the
// log is emptied. Each name change that this decision depends on is made
// durable with a sync of the directory before the next step: the pending
// name before the rename (else a power cut could keep the new snapshot but
// lose the proof that the log is already in it), the rename before the log
// is emptied (else the old snapshot could come back with an empty log), and
// the removal of the pending name before any later write is acknowledged
// (else it could come back and make the open empty a log that holds new
// records).
//
// Failpoints (BRINDLEX_PERSIST_FAIL_STAGE, read on every call, trimmed,
// ASCII case ignored) fail with kind Interrupted after the stage they name:
// "manifest-removed" (3), "checkpoint-prepared" (6), "snapshot-replaced" (7),
// "manifest-written" (8), "wal-reset" (9). Every failure from step 6 on
// poisons the handle and leaves the flag at 1, so every writable handle of
// the store refuses writes until a writable reopen recovers.
#pragma once

#include <string>
#include <string_view>

#include "common/io_error.h"
#include "index/published_view.h"
#include "index/settings.h"  // kPersistFailStageSetting, which names the stages below
#include "storage/generation_registry.h"
#include "storage/process_lock.h"
#include "storage/wal_commit.h"

namespace brindlex {

// The stages, in the order a checkpoint passes them.
inline constexpr std::string_view kStageManifestRemoved = "manifest-removed";
inline constexpr std::string_view kStageCheckpointPrepared = "checkpoint-prepared";
inline constexpr std::string_view kStageSnapshotReplaced = "snapshot-replaced";
inline constexpr std::string_view kStageManifestWritten = "manifest-written";
inline constexpr std::string_view kStageWalReset = "wal-reset";

inline constexpr std::string_view kPendingExistsText =
    "checkpoint.pending already exists; recover it before publishing";
// Stored in the poison slot by a failure once the publication began.
inline constexpr std::string_view kCheckpointPoisonText =
    "Brindlex: checkpoint publication was interrupted; close and reopen this handle to recover before writing again.";
inline constexpr std::string_view kEmptyCheckpointPendingText = "empty checkpoint.pending";
// The refusal of a read-only open that finds checkpoint.pending.
inline constexpr std::string_view kCheckpointPublishingText =
    "Brindlex: a checkpoint is publishing; retry the read-only open after publication or writer recovery.";

// The parts of the store handle a checkpoint works on, borrowed for one call.
// The GenerationRegistry key is the address of index.index_lock.
struct CheckpointHandleParts {
  const std::string& base_path;
  IndexHandleParts& index;
  // The log emptied at step 9; its poison slot takes the poison text.
  const WalHandleParts& wal;
  // Maps the publication flag on a writable handle.
  ProcessLock& proc_lock;
};

// Publishes the handle's index as described above. Failures before step 6
// leave the handle usable (integrity.bin deleted once step 3 ran); later ones
// poison it and are returned as they are.
// REQUIRES: inside the write gate (or the open); no engine lock held.
Status checkpoint(const CheckpointHandleParts& handle);

// Writes the dirty pages of every data file back and syncs each file, so
// that a manifest or snapshot written next never describes bytes that a
// power cut could take back. Holds the index lock shared: no insert grows or
// remaps a file meanwhile. The first failure is returned.
Status sync_data_files(IndexHandleParts& index);

// Interrupted "Injected persist failpoint at {stage}" when the setting names
// `stage`; else success.
Status persist_failpoint(std::string_view stage);

// Makes checkpoint.pending a hard link to `tmp_path`, or, where no link can
// be made, a synced copy staged as checkpoint.pending.tmp and renamed into
// place; then syncs the directory. AlreadyExists kPendingExistsText when
// checkpoint.pending exists.
Status prepare_checkpoint_pending(const std::string& dir, const std::string& tmp_path);

// Deletes checkpoint.pending and syncs the directory; any failure, a missing
// file included, is returned.
Status remove_checkpoint_pending(const std::string& dir);

// Whether checkpoint.pending exists; a failure to find out is returned.
Result<bool> checkpoint_pending_exists(const std::string& dir);

// The writable open's roll-forward or roll-back of an interrupted
// publication. First the staging files of an interrupted publication
// (checkpoint.pending.tmp and the .tmp files of integrity.bin,
// snapshot.witness and store.id) are deleted, failures ignored. Without
// checkpoint.pending: nothing else. Otherwise the pending
// file must load as a complete snapshot (its load error, or InvalidData
// kEmptyCheckpointPendingText when it loads as absent); when its bytes equal
// snapshot.bin's, wal.bin is emptied and the witness rewritten from
// snapshot.bin; in every case the pending file is then removed. Every
// failure fails the open. Leaves the publication flag to the open.
Status recover_checkpoint_pending(const std::string& dir);

}  // namespace brindlex
