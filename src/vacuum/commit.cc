#include "vacuum/commit.h"

#include <vector>

#include "common/file.h"
#include "common/store_files.h"
#include "common/utf8.h"
#include "storage/generation_registry.h"
#include "storage/integrity.h"
#include "storage/store_identity.h"
#include "vacuum/rewrite.h"

namespace brindlex {
namespace {

// Deletes the file when it exists; a failure is ignored, because a scratch
// file left behind is removed again by the next cleanup.
void remove_quietly(const std::string& path) {
  if (vacuum_file_exists(path)) (void)remove_file(path);
}

}  // namespace

Status commit_vacuum(const VacuumCommitParts& handle, VacuumJournal& journal) {
  handle.index.index_lock.assert_not_held();
  const std::string& dir = handle.base_path;
  const std::string tmp_path = store_file_path(dir, kSnapshotTmpFile);
  // The snapshot comes from memory, never from snapshot.bin.vac: the handle's
  // index is the compacted one, installed before the commit.
  BX_TRY(write_snapshot_tmp(handle.index, tmp_path));
  BX_TRY(mark_vacuum_stage(dir, journal, VacuumStage::SnapshotTempWritten));
  BX_TRY(rename_file(tmp_path, store_file_path(dir, kSnapshotFile)));
  // Recording the stage syncs the directory, which also makes the rename
  // durable before the log is emptied: the old snapshot can then never come
  // back beside an empty log.
  BX_TRY(mark_vacuum_stage(dir, journal, VacuumStage::SnapshotReplaced));
  BX_TRY(reset_wal(handle.wal));
  BX_TRY(mark_vacuum_stage(dir, journal, VacuumStage::WalReset));
  BX_TRY(write_integrity_manifest(dir, handle.index.index_lock, handle.index.core));
  BX_TRY(write_snapshot_witness(dir, true));
  // The intent goes before the journal: an intent without a journal fails
  // every open closed, a journal without an intent is simply finished again.
  BX_TRY(remove_vacuum_intent(dir));
  BX_TRY(remove_vacuum_journal(dir));
  return remove_vacuum_leftovers(dir);
}

std::vector<std::string> vacuum_leftover_files() {
  std::vector<std::string> names;
  names.reserve(kDataFileCount + kVacuumScratchFiles.size());
  for (std::string_view name : kDataFileNames) names.push_back(vacuum_twin_name(name));
  names.insert(names.end(), kVacuumScratchFiles.begin(), kVacuumScratchFiles.end());
  return names;
}

Status remove_vacuum_leftovers(const std::string& dir) {
  for (const std::string& name : vacuum_leftover_files()) remove_quietly(store_file_path(dir, name));
  BX_ASSIGN_OR_RETURN(std::vector<std::string> names, list_dir(dir));
  for (const std::string& name : names) {
    if (!name.ends_with(kVacuumTwinSuffix) || !is_valid_utf8(name)) continue;
    const std::string path = store_file_path(dir, name);
    Result<FileMeta> meta = metadata(path);
    if (meta.ok() && meta->is_file) (void)remove_file(path);
  }
  return {};
}

}  // namespace brindlex
