#include "storage/checkpoint.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/file.h"
#include "index/data_files.h"
#include "index/settings.h"
#include "storage/handle_health.h"
#include "storage/integrity.h"
#include "storage/snapshot_loader.h"
#include "storage/snapshot_writer.h"
#include "storage/store_identity.h"

namespace brindlex {
namespace {

// The chunk in which the recovery compares checkpoint.pending with
// snapshot.bin.
constexpr size_t kCompareChunkBytes = 8192;

// Steps 6 to 11: everything after the publication flag was set. Any failure
// here poisons the handle.
Status publish_snapshot(const CheckpointHandleParts& handle, const std::string& tmp_path) {
  const std::string& dir = handle.base_path;
  BX_TRY(prepare_checkpoint_pending(dir, tmp_path));
  BX_TRY(persist_failpoint(kStageCheckpointPrepared));
  BX_TRY(rename_file(tmp_path, store_file_path(dir, kSnapshotFile)));
  // The rename must be durable before the log is emptied: otherwise a power
  // cut could bring back the old snapshot beside an empty log.
  BX_TRY(sync_dir(dir));
  BX_TRY(persist_failpoint(kStageSnapshotReplaced));
  BX_TRY(write_integrity_manifest(dir, handle.index.index_lock, handle.index.core));
  BX_TRY(persist_failpoint(kStageManifestWritten));
  BX_TRY(reset_wal(handle.wal));
  BX_TRY(persist_failpoint(kStageWalReset));
  BX_TRY(write_snapshot_witness(dir, true));
  return remove_checkpoint_pending(dir);
}

// Puts an empty wal.bin in place of the log; handles of other processes
// that hold the old one open then reload before they write.
Status empty_wal_file(const std::string& dir) {
  BX_ASSIGN_OR_RETURN(File wal, replace_wal_file_with_empty(store_file_path(dir, kWalFile)));
  return wal.close();
}

// Whether snapshot.bin exists and holds exactly the bytes of the open
// checkpoint.pending, i.e. whether the checkpoint's rename had happened.
Result<bool> snapshot_equals_pending(const std::string& dir, const File& pending) {
  Result<File> snapshot = File::open(store_file_path(dir, kSnapshotFile), {});
  if (!snapshot.ok()) {
    if (snapshot.error().kind() == IoErrorKind::NotFound) return false;
    return std::move(snapshot).error();
  }
  BX_ASSIGN_OR_RETURN(uint64_t size, pending.size());
  BX_ASSIGN_OR_RETURN(uint64_t snapshot_size, snapshot->size());
  if (size != snapshot_size) return false;
  std::array<char, kCompareChunkBytes> a;
  std::array<char, kCompareChunkBytes> b;
  for (uint64_t offset = 0; offset < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kCompareChunkBytes, size - offset));
    BX_TRY(pending.read_exact_at(a.data(), n, offset));
    BX_TRY(snapshot->read_exact_at(b.data(), n, offset));
    if (std::memcmp(a.data(), b.data(), n) != 0) return false;
    offset += n;
  }
  return true;
}

}  // namespace

Status sync_data_files(IndexHandleParts& index) {
  std::shared_lock<IndexLock> hold(index.index_lock);
  for (DataFileId id : kMappingOrder) {
    DataFile& file = index.core.files[id];
    if (!file.map.empty()) BX_TRY(file.map.flush());
    BX_TRY(file.file.sync());
  }
  return {};
}

Status checkpoint(const CheckpointHandleParts& handle) {
  handle.proc_lock.gate().assert_held_exclusive();
  handle.index.index_lock.assert_not_held();
  const std::string& dir = handle.base_path;
  BX_TRY(refuse_stale_checkpoint(handle.index.index_lock, dir));
  BX_TRY(sync_data_files(handle.index));
  remove_integrity_manifest(dir);
  BX_TRY(persist_failpoint(kStageManifestRemoved));

  const std::string tmp_path = store_file_path(dir, kSnapshotTmpFile);
  // A snapshot.bin.tmp left behind may be a second name of a
  // checkpoint.pending that is still to be recovered; writing through it
  // would destroy that file, so the old name is unlinked, not truncated.
  (void)remove_file(tmp_path);
  BX_TRY(write_snapshot_tmp(handle.index, tmp_path));

  handle.proc_lock.set_publication_flag(1);
  Status published = publish_snapshot(handle, tmp_path);
  if (!published.ok()) {
    // The flag stays 1: every writable handle of the store refuses writes
    // until a writable open has recovered.
    poison_handle(handle.wal.poison, PoisonCause::CheckpointInterrupted, std::string(kCheckpointPoisonText));
    return published;
  }
  handle.proc_lock.set_publication_flag(0);
  record_loaded_generation(handle.index.index_lock, dir);
  return {};
}

Status persist_failpoint(std::string_view stage) {
  const std::optional<std::string_view> setting = setting_text(kPersistFailStageSetting);
  if (!setting || !equals_ascii_lower(*setting, stage)) return {};
  return IoError(IoErrorKind::Interrupted, "Injected persist failpoint at " + std::string(stage));
}

Status prepare_checkpoint_pending(const std::string& dir, const std::string& tmp_path) {
  const std::string pending = store_file_path(dir, kCheckpointPendingFile);
  Status linked = hard_link(tmp_path, pending);
  if (!linked.ok()) {
    if (linked.error().kind() == IoErrorKind::AlreadyExists) {
      return IoError(IoErrorKind::AlreadyExists, std::string(kPendingExistsText));
    }
    BX_ASSIGN_OR_RETURN(bool present, exists(pending));
    if (present) return IoError(IoErrorKind::AlreadyExists, std::string(kPendingExistsText));
    // No hard links here: a synced copy under a staging name, renamed into
    // place, so checkpoint.pending is never a partial file.
    const std::string staged = store_file_path(dir, kCheckpointPendingTmpFile);
    BX_TRY(copy_file(tmp_path, staged));
    BX_ASSIGN_OR_RETURN(File copy, File::open(staged, {.read = false, .write = true}));
    BX_TRY(copy.sync());
    BX_TRY(copy.close());
    BX_TRY(rename_file(staged, pending));
  }
  // The pending name must be durable before snapshot.bin is replaced: it is
  // what tells the next open that the log is already in the new snapshot.
  return sync_dir(dir);
}

Status remove_checkpoint_pending(const std::string& dir) {
  BX_TRY(remove_file(store_file_path(dir, kCheckpointPendingFile)));
  // A pending file that came back after a power cut would make the next
  // open empty a log that by then holds newer records.
  return sync_dir(dir);
}

Result<bool> checkpoint_pending_exists(const std::string& dir) {
  return exists(store_file_path(dir, kCheckpointPendingFile));
}

Status recover_checkpoint_pending(const std::string& dir) {
  // The staging files of the sidecars (write_file_atomically) and of a
  // copied pending file: never part of a published state, and left behind
  // by a publication that was interrupted while it wrote them.
  for (std::string_view name :
       {kCheckpointPendingTmpFile, kIntegrityTmpFile, kSnapshotWitnessTmpFile, kStoreIdTmpFile}) {
    (void)remove_file(store_file_path(dir, name));
  }
  BX_ASSIGN_OR_RETURN(bool interrupted, checkpoint_pending_exists(dir));
  if (!interrupted) return {};
  const std::string pending_path = store_file_path(dir, kCheckpointPendingFile);
  {
    // Decoding is only the proof that the file is one complete snapshot.
    BX_ASSIGN_OR_RETURN(std::optional<LoadedSnapshot> loaded, load_snapshot(pending_path, false));
    if (!loaded) return IoError(IoErrorKind::InvalidData, std::string(kEmptyCheckpointPendingText));
  }
  bool published = false;
  {
    BX_ASSIGN_OR_RETURN(File pending, File::open(pending_path, {}));
    BX_ASSIGN_OR_RETURN(published, snapshot_equals_pending(dir, pending));
  }
  if (published) {
    // The rename had happened: the new snapshot holds every record of the
    // log, and the steps after it may not have run. The checkpoint may have
    // stopped before it made the rename durable, so the directory is synced
    // before the log is emptied: else a power cut could bring back the old
    // snapshot beside an empty log.
    BX_TRY(sync_dir(dir));
    BX_TRY(empty_wal_file(dir));
    BX_TRY(write_snapshot_witness(dir, false));
  }
  // Otherwise the old snapshot and the full log stand and the pending copy
  // is simply discarded.
  return remove_checkpoint_pending(dir);
}

}  // namespace brindlex
