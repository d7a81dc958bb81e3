#include "api/snapshot_admission.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "common/file.h"
#include "index/data_files.h"
#include "index/insert_delete.h"
#include "index/open_profile.h"
#include "index/republish.h"
#include "index/settings.h"
#include "storage/generation_registry.h"
#include "storage/snapshot_loader.h"
#include "storage/store_identity.h"
#include "storage/wal_replay.h"
#include "vacuum/journal.h"

namespace brindlex {
namespace {

// One line on standard error, written whole; a failed write is ignored, as
// a warning never fails the open.
void warn(const std::string& line) { (void)std::fwrite(line.data(), 1, line.size(), stderr); }

PendingException os_error(std::string text) { return PendingException{ExceptionType::OSError, std::move(text)}; }

std::string salvage_warning(std::string_view what, const std::string& error) {
  return "Warning: Brindlex snapshot.bin " + std::string(what) + " (" + error + "). " +
         kAllowSnapshotSalvageSetting.name +
         " is set, so it is being IGNORED and the store rebuilt from wal.bin "
         "alone \u2014 everything committed before the last checkpoint IS LOST.\n";
}

std::string unreadable_refusal(const std::string& error) {
  return "Brindlex snapshot.bin exists but could not be read (" + error +
         "). Refusing to open: the WAL holds only the changes made SINCE this checkpoint, so rebuilding from it "
         "would silently drop every earlier commit. Restore snapshot.bin from a backup, or set " +
         kAllowSnapshotSalvageSetting.name + "=1 to open from the WAL alone and accept that loss.";
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// The witness check, then the load held to the digest it names, which
// `digest` then holds.
Result<std::optional<SnapshotData>> load_witnessed_snapshot(const std::string& dir,
                                                            std::optional<SnapshotDigest>& digest) {
  BX_ASSIGN_OR_RETURN(digest, verify_snapshot_witness(dir));
  std::optional<uint32_t> expected_crc;
  if (digest) expected_crc = digest->crc;
  return load_snapshot_checked(store_file_path(dir, kSnapshotFile), expected_crc);
}

// A read-only open cannot tell a damaged snapshot from one that a writer
// replaced under it, so any sign of a publication makes the failure a retry.
AdmissionFailure read_only_refusal(const std::string& dir, const StoreFileStatus* saved, const std::string& error) {
  Result<bool> pending = checkpoint_pending_exists(dir);
  if (!pending.ok()) return std::move(pending).error();
  const bool publishing = *pending || vacuum_file_exists(store_file_path(dir, kVacuumJournalFile)) ||
                          (saved != nullptr && fingerprints_changed(dir, *saved));
  if (!publishing) return os_error(unreadable_refusal(error));
  return PendingException{ExceptionType::TransientStateError,
                          "Brindlex: checkpoint/vacuum publication changed the store while its read-only snapshot "
                          "was loading (" +
                              error + "). Retry."};
}

// A salvaged open rebuilds the store from the log over data files that its
// new writes overwrite from their start, so the discarded snapshot must
// never be loaded again: it is set aside as snapshot.bin.salvaged (for the
// operator, replacing an earlier one) together with the removal of the
// witness sidecars that describe it, and both are made durable before the
// open goes on. The sidecars go first: a crash in between leaves a store
// that still holds its old snapshot, never a witness without one.
Status set_aside_discarded_snapshot(const std::string& dir) {
  BX_TRY(remove_witness_sidecars(dir));
  Status moved = rename_file(store_file_path(dir, kSnapshotFile), store_file_path(dir, kSalvagedSnapshotFile));
  if (!moved.ok() && moved.error().kind() != IoErrorKind::NotFound) return moved;
  return sync_dir(dir);
}

// Rebuilds the offset tables from their record files, the id map from the
// rebuilt ids table, and publishes a view of them; then a checkpoint writes a
// manifest that describes the rebuilt tables.
Result<void, PendingException> repair_offset_tables(const CheckpointHandleParts& handle,
                                                    const std::vector<std::string>& failed,
                                                    const IntegrityReport& report) {
  {
    std::lock_guard<IndexLock> hold(handle.index.index_lock);
    Status rebuilt = rebuild_offset_tables(handle.index.core);
    if (!rebuilt.ok()) {
      warn("Brindlex Warning: could not repair derived offset tables (" + rebuilt.error().to_string() +
           "); failing closed.\n");
      // Only offset tables failed, so the manifest is not a stale one.
      return integrity_refusal_message(false, report);
    }
    rebuild_id_hash_map(handle.index.core);
    // The first view was built from the id map of the damaged table.
    fold_and_publish(handle.index);
  }
  Status persisted = checkpoint(handle);
  if (!persisted.ok()) return offsets_repersist_failed(persisted.error());
  warn("Brindlex Warning: derived offset table(s) [" + join(failed, ", ") +
       "] did not match the integrity manifest (typically concurrent multi-process access \u2014 note that "
       "avoiding write LOSS across processes still requires thread_safe=True). They were rebuilt from the "
       "verified source blobs and the store opened normally.\n");
  return {};
}

}  // namespace

Result<std::optional<SnapshotData>> load_snapshot_checked(const std::string& path,
                                                          std::optional<uint32_t> expected_crc) {
  std::optional<LoadedSnapshot> loaded;
  {
    const OpenPhaseTimer pass(OpenPhase::kPass);
    BX_ASSIGN_OR_RETURN(loaded,
                        load_snapshot(path, expected_crc.has_value(), IdMapLoad::kRowBoundOnly, TermLoad::kStored));
  }
  if (expected_crc && !(loaded && loaded->crc_present && loaded->crc == *expected_crc)) {
    return IoError(IoErrorKind::InvalidData, std::string(kWitnessDigestMismatchText));
  }
  if (!loaded) return std::optional<SnapshotData>();
  return std::optional<SnapshotData>(std::move(loaded->data));
}

bool fingerprints_changed(const std::string& dir, const StoreFileStatus& saved) {
  return store_file_status(dir) != saved;
}

Result<SnapshotAdmission, AdmissionFailure> admit_snapshot(const std::string& dir, bool writable, bool salvage_allowed,
                                                           const StoreFileStatus* saved) {
  std::optional<SnapshotDigest> digest;
  Result<std::optional<SnapshotData>> loaded = load_witnessed_snapshot(dir, digest);
  if (loaded.ok()) return SnapshotAdmission{std::move(loaded).value(), false, digest};
  const std::string error = loaded.error().to_string();
  if (!writable) return read_only_refusal(dir, saved, error);
  if (!salvage_allowed) return AdmissionFailure(os_error(unreadable_refusal(error)));
  warn(salvage_warning("is corrupt or incompatible", error));
  // The next publication draws a new store identity.
  Status removed = set_aside_discarded_snapshot(dir);
  if (!removed.ok()) return AdmissionFailure(os_error(removed.error().to_string()));
  return SnapshotAdmission{std::nullopt, true, std::nullopt};
}

Result<void, PendingException> validate_snapshot_storage(const std::string& dir, SnapshotAdmission& admission,
                                                         bool writable, bool vacuum_in_flight, bool salvage_allowed) {
  if (!admission.snapshot) return {};
  Result<std::optional<std::string>> clamped = clamp_side_lengths(*admission.snapshot, dir);
  if (!clamped.ok()) return os_error(clamped.error().to_string());
  if (*clamped) {
    warn("Warning: Brindlex snapshot.bin referenced file lengths beyond the on-disk bytes after recovery. "
         "Clamping tracked lengths: " +
         **clamped + ".\n");
  }
  // A vacuum in flight has replaced the files the snapshot describes.
  if (!writable || vacuum_in_flight) return {};
  Status checked = check_snapshot_against_files(*admission.snapshot, dir);
  if (checked.ok()) return {};
  const std::string error = checked.error().to_string();
  if (!salvage_allowed) {
    return os_error("Brindlex snapshot.bin does not match the data files (" + error +
                    "). Refusing to open: discarding the checkpoint would rebuild the store from the WAL suffix "
                    "and drop every commit before it. Restore the data directory from a backup, or set " +
                    kAllowSnapshotSalvageSetting.name + "=1 to open from the WAL alone and accept that loss.");
  }
  warn(salvage_warning("failed storage validation", error));
  if (Status removed = set_aside_discarded_snapshot(dir); !removed.ok()) return os_error(removed.error().to_string());
  Status reopened = open_data_files(dir, nullptr);
  if (!reopened.ok()) return os_error(reopened.error().to_string());
  admission.snapshot.reset();
  admission.salvaged = true;
  return {};
}

PendingException replay_error_to_py(const IoError& error) {
  ExceptionType type = ExceptionType::OSError;
  if (error.reason() == IoErrorReason::ReplayRace) {
    type = ExceptionType::TransientStateError;
  } else if (error.kind() == IoErrorKind::OutOfMemory) {
    type = ExceptionType::MemoryError;
  }
  return PendingException{type, error.to_string()};
}

std::vector<std::string> collect_failed_files(const IntegrityReport& report) {
  std::vector<std::string> names;
  for (const FileCheck& check : report.files) {
    if (!check.ok) names.push_back(check.name);
  }
  return names;
}

bool only_derived_offsets(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!is_offset_file_name(name)) return false;
  }
  return true;
}

bool find_snapshot_file(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name == kSnapshotFile) return true;
  }
  return false;
}

bool only_derived_or_snapshot(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name != kSnapshotFile && !is_offset_file_name(name)) return false;
  }
  return true;
}

PendingException integrity_refusal_message(bool stale_manifest, const IntegrityReport& report) {
  const std::string issues = join(report.errors, "; ");
  const std::string count = std::to_string(report.errors.size());
  if (report.manifest_damaged) {
    return os_error(
        "Brindlex: refusing to open \u2014 integrity.bin itself is damaged: " + issues +
        ". The manifest is written atomically, so a crash never leaves it torn; something corrupted it. The DATA "
        "may well be fine, but with the manifest unreadable nothing can confirm that, and treating it as merely "
        "absent would silently turn off the corruption check for every other file. To open anyway, DELETE "
        "integrity.bin \u2014 this accepts the store UNVERIFIED and the next persist() writes a fresh manifest "
        "over whatever state it finds, so verify the data first if you can.");
  }
  if (stale_manifest) {
    return os_error(
        "Brindlex: refusing to open \u2014 integrity.bin does not describe the files next to it (" + count +
        " issue(s)): " + issues +
        ". Every append-only source blob still matches its checksum and snapshot.bin decoded and agrees with the "
        "data files, so this is most likely a checkpoint that was interrupted after the new snapshot was "
        "published but before the manifest was rewritten (a window closed in 2.2.24), leaving a manifest one "
        "generation behind. If this store was interrupted mid-persist, DELETE integrity.bin and reopen: that "
        "drops only at-rest verification until the next persist() regenerates it, and costs no data. If instead "
        "you have reason to suspect the storage, restore from a backup \u2014 and do NOT set " +
        kAllowSnapshotSalvageSetting.name + ", which discards the checkpoint this store still has.");
  }
  return os_error("Brindlex FATAL: refusing to open \u2014 on-disk integrity verification FAILED (" + count +
                  " issue(s)): " + issues +
                  ". The committed source data does not match its checksums (hardware/storage corruption). "
                  "Restore from a backup or replica.");
}

PendingException offsets_repersist_failed(const IoError& error) {
  return os_error("Brindlex: derived offset tables were rebuilt but re-persisting them failed: " + error.to_string());
}

Result<void, PendingException> integrity_at_open(const CheckpointHandleParts& handle, bool salvaged,
                                                 bool skip_verification, bool wal_nonempty,
                                                 const std::optional<SnapshotDigest>& snapshot) {
  handle.index.index_lock.assert_not_held();
  const std::string& dir = handle.base_path;
  if (salvaged) {
    // The manifest describes the discarded snapshot; the next checkpoint
    // writes one for the rebuilt store.
    remove_integrity_manifest(dir);
    return {};
  }
  if (skip_verification) return {};
  // With records in the log the offset tables already hold rows the
  // manifest never saw.
  Result<IntegrityReport> verified = verify_integrity_manifest(dir, wal_nonempty, snapshot);
  if (!verified.ok()) {
    warn("Brindlex Warning: integrity verification could not run: " + verified.error().to_string() + "\n");
    return {};
  }
  const IntegrityReport& report = *verified;
  if (!report.verified || report.ok) return {};
  const std::vector<std::string> failed = collect_failed_files(report);
  const bool only_offsets = !failed.empty() && only_derived_offsets(failed);
  if (only_offsets && env_bool(kAllowIntegrityRepairSetting)) {
    return repair_offset_tables(handle, failed, report);
  }
  const bool stale_manifest = find_snapshot_file(failed) && only_derived_or_snapshot(failed);
  return integrity_refusal_message(stale_manifest, report);
}

}  // namespace brindlex
