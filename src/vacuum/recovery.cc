#include "vacuum/recovery.h"

#include <optional>

#include "common/file.h"
#include "common/store_files.h"
#include "storage/generation_registry.h"
#include "storage/store_identity.h"
#include "storage/wal.h"
#include "vacuum/rewrite.h"

namespace brindlex {
namespace {

// Stages from the commit point up to the replaced snapshot: the data files
// may be any mix of old and new, so the vacuum can only go forward.
bool committed(VacuumStage stage) {
  return stage >= VacuumStage::ReplacingFiles && stage <= VacuumStage::SnapshotReplaced;
}

// Deletes the legacy intent marker when it exists; a failure is ignored.
void remove_legacy_intent(const std::string& dir) {
  const std::string path = store_file_path(dir, kLegacyVacuumIntentFile);
  if (vacuum_file_exists(path)) (void)remove_file(path);
}

// Removes what a vacuum left that is not needed any more. The journal goes
// last, so a cleanup cut short is done again by the next open; that holds
// for the intent too: an intent left without its journal would refuse every
// later open, so a failure to remove it keeps the journal and is returned.
Status remove_vacuum_files(const std::string& dir) {
  BX_TRY(remove_vacuum_intent(dir));
  BX_TRY(remove_vacuum_leftovers(dir));
  return remove_vacuum_journal(dir);
}

// Everything is durable but the witness and the cleanup: a crash after the
// log reset may have come before the commit wrote the witness.
Status finish_after_wal_reset(const std::string& dir) {
  BX_TRY(write_snapshot_witness(dir, false));
  return remove_vacuum_files(dir);
}

// Puts an empty wal.bin in place of the log when it exists (so that open
// handles of other processes reload); a missing log stays missing.
Status empty_existing_wal(const std::string& dir) {
  const std::string path = store_file_path(dir, kWalFile);
  if (!vacuum_file_exists(path)) return {};
  BX_ASSIGN_OR_RETURN(File wal, replace_wal_file_with_empty(path));
  return wal.close();
}

// Completes the swap at file level. Twins still present are complete and
// synced (the commit point comes after the rewrite's sync); a missing twin
// was already moved into place. snapshot.bin.vac, built from the full index,
// holds every change the log held.
Status roll_forward(const std::string& dir) {
  for (std::string_view name : kDataFileNames) {
    const std::string twin = store_file_path(dir, vacuum_twin_name(name));
    if (vacuum_file_exists(twin)) BX_TRY(rename_file(twin, store_file_path(dir, name)));
  }
  const std::string snapshot_vac = store_file_path(dir, kVacuumSnapshotFile);
  if (vacuum_file_exists(snapshot_vac)) BX_TRY(rename_file(snapshot_vac, store_file_path(dir, kSnapshotFile)));
  // The renames must be durable before the log is emptied: otherwise a power
  // cut could bring back the old snapshot beside an empty log.
  BX_TRY(sync_dir(dir));
  BX_TRY(empty_existing_wal(dir));
  return finish_after_wal_reset(dir);
}

}  // namespace

Status recover_vacuum_files(const std::string& dir) {
  Result<std::optional<VacuumJournal>> read = read_vacuum_journal(dir);
  const bool intent = vacuum_file_exists(store_file_path(dir, kVacuumIntentFile));
  if (!read.ok()) {
    if (intent) {
      return IoError(IoErrorKind::InvalidData, std::string(kCorruptJournalWithIntentText) + read.error().to_string());
    }
    remove_legacy_intent(dir);
    (void)remove_vacuum_journal(dir);
    return remove_vacuum_leftovers(dir);
  }
  if (!read->has_value()) {
    if (intent) return IoError(IoErrorKind::InvalidData, std::string(kIntentWithoutJournalText));
    remove_legacy_intent(dir);
    return remove_vacuum_leftovers(dir);
  }
  // With a valid journal the legacy intent stays whatever the stage.
  switch ((*read)->stage) {
    case VacuumStage::Preparing: return remove_vacuum_files(dir);
    case VacuumStage::WalReset: return finish_after_wal_reset(dir);
    default: return roll_forward(dir);
  }
}

Result<bool> recover_vacuum_for_reload(const std::string& dir) {
  Result<std::optional<VacuumJournal>> read = read_vacuum_journal(dir);
  if (read.ok() && !read->has_value()) return true;
  if (read.ok() && committed((*read)->stage)) return false;
  BX_TRY(recover_vacuum_files(dir));
  return true;
}

bool vacuum_commit_in_flight(const std::string& dir) {
  Result<std::optional<VacuumJournal>> read = read_vacuum_journal(dir);
  return read.ok() && read->has_value() && committed((*read)->stage);
}

Result<bool> vacuum_journal_refuses_read_only(const std::string& dir) {
  if (vacuum_commit_in_flight(dir)) return true;
  // Any other journal file, unreadable ones included, still means a vacuum
  // of another handle has not been cleaned up yet.
  return exists(store_file_path(dir, kVacuumJournalFile));
}

Status recover_vacuum(const VacuumCommitParts& handle) {
  BX_ASSIGN_OR_RETURN(std::optional<VacuumJournal> journal, read_vacuum_journal(handle.base_path));
  if (!journal) return {};
  if (committed(journal->stage)) return commit_vacuum(handle, *journal);
  if (journal->stage == VacuumStage::WalReset) return finish_after_wal_reset(handle.base_path);
  return remove_vacuum_files(handle.base_path);
}

}  // namespace brindlex
