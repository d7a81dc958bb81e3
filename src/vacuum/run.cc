#include "vacuum/run.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "common/dcheck.h"
#include "common/file.h"
#include "common/saturating.h"
#include "index/data_files.h"
#include "index/index_invariants.h"
#include "index/insert_delete.h"
#include "index/republish.h"
#include "index/settings.h"
#include "storage/checkpoint.h"
#include "storage/generation_registry.h"
#include "storage/handle_health.h"
#include "storage/integrity.h"
#include "vacuum/commit.h"
#include "vacuum/journal.h"
#include "vacuum/rewrite.h"

namespace brindlex {
namespace {

using namespace std::chrono_literals;

constexpr auto kDrainPoll = 200us;
constexpr auto kReplaceRetrySleep = 50ms;
// A data file is retried while its failure count is at most this.
constexpr int kMaxReplaceRetries = 20;

uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Waits until no reader is open, polling every 200 us; false when the drain
// time ran out first. The counter is tested before the clock, so an idle
// handle goes on at once even with a drain time of 0.
// REQUIRES: the reader mutex held, so no reader can count itself in.
bool drain_readers(const OpenReaderCounter& open_readers, uint64_t drain_ms) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(std::min<uint64_t>(drain_ms, INT64_MAX / 1'000'000));
  while (open_readers.load() != 0) {
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(kDrainPoll);
  }
  return true;
}

// Puts empty placeholders into every data-file slot: mappings and handles of
// vacuum_dummy.tmp, so that nothing in the process keeps a data file open or
// mapped while the files are deleted and replaced. A failure before the
// slots are touched closes what was made and leaves every slot as it was.
// REQUIRES: the index lock held exclusive.
Status release_data_files(const std::string& dir, CoreIndex& core) {
  core.lock.assert_held_exclusive();
  const std::string dummy_path = store_file_path(dir, kVacuumDummyFile);
  BX_ASSIGN_OR_RETURN(File dummy,
                      File::open(dummy_path, {.read = true, .write = true, .create = true, .truncate = true}));
  DataFileArray<Mmap> maps;
  for (Mmap& map : maps) {
    BX_ASSIGN_OR_RETURN(map, map_data_file(dummy, false));
  }
  // A File cannot be duplicated, so each placeholder handle is the dummy
  // opened again; all eight describe the same empty file.
  DataFileArray<File> handles;
  for (File& handle : handles) {
    BX_ASSIGN_OR_RETURN(handle, File::open(dummy_path, {.read = true, .write = true}));
  }
  for (DataFileId id : kDataFileIds) {
    // Move-assignment unmaps the old mapping and closes the old handle.
    core.files[id].map = std::move(maps[id]);
    core.files[id].file = std::move(handles[id]);
  }
  return dummy.close();
}

// Deletes the data file and renames its twin over it, retrying both with one
// shared failure count: each file gets at most 22 attempts, 50 ms apart, and
// every attempt begins with the existence test and the delete again.
Status replace_with_twin(const std::string& dir, std::string_view name) {
  const std::string path = store_file_path(dir, name);
  const std::string twin = store_file_path(dir, vacuum_twin_name(name));
  for (int failures = 0;; ++failures) {
    if (vacuum_file_exists(path) && !remove_file(path).ok()) {
      if (failures > kMaxReplaceRetries) {
        return IoError(IoErrorKind::Other, "Failed to remove old DB file " + path + " after retries");
      }
    } else if (!rename_file(twin, path).ok()) {
      if (failures > kMaxReplaceRetries) return IoError(IoErrorKind::Other, "Failed to rename " + twin + " to " + path);
    } else {
      return {};
    }
    std::this_thread::sleep_for(kReplaceRetrySleep);
  }
}

// Opens each replaced data file again into its slot, grown (never shrunk) to
// its floor and mapped whole. A twin holds exactly its used bytes, so a
// record file becomes the larger of its used length and the file's minimum,
// and an offset file of n slots gets the headroom's zeros; the growth is a
// hole, and the slot starts with no reservation and no prefaulted pages.
// REQUIRES: the index lock held exclusive.
Status reopen_data_files(const std::string& dir, CoreIndex& core, Row rows) {
  core.lock.assert_held_exclusive();
  const uint64_t offsets_len = (uint64_t{rows} + kVacuumSlotHeadroom) * 8;
  for (DataFileId id : kDataFileIds) {
    BX_ASSIGN_OR_RETURN(File file, File::open(store_file_path(dir, data_file_name(id)), {.read = true, .write = true}));
    BX_TRY(extend_data_file(file, is_offset_file(id) ? offsets_len : record_file_min_bytes(id)));
    BX_ASSIGN_OR_RETURN(Mmap map, map_data_file(file, false));
    core.files[id] = DataFile{std::move(file), std::move(map)};
  }
  return {};
}

// Replaces the index structures by the renumbered ones; growth settings, the
// read-only overlay and bsi_may_hold_deleted stay, and the live delta is
// replaced by the fold that follows.
// REQUIRES: the index lock held exclusive.
void install_compacted_index(CoreIndex& core, CompactedIndex compacted) {
  core.lock.assert_held_exclusive();
  uint64_t length_sum = 0;
  for (uint32_t length : compacted.doc_lengths) length_sum = saturating_add(length_sum, length);
  // The compacted index has no deleted rows.
  assign_image(std::move(compacted), core);
  core.typed_value_keys = compacted.typed_value_keys;
  core.tf_postings_complete = true;
  rebuild_field_name_set(core);
  rebuild_field_presence_map(core);
  core.doc_length_sum = length_sum;
  core.doc_lengths_complete = true;
  core.slot_capacity = uint64_t{compacted.row_count} + kVacuumSlotHeadroom;
  BX_DCHECK(index_invariants_hold(core, InvariantScope::kWhole));
}

// The files replaced and the compacted index installed and published.
// REQUIRES: the index lock held exclusive; the journal at the commit point.
Status replace_files_and_install(const VacuumRunParts& handle, CompactedIndex compacted) {
  const std::string& dir = handle.base_path;
  CoreIndex& core = handle.index.core;
  core.lock.assert_held_exclusive();
  BX_TRY(vacuum_failpoint(VacuumStage::ReplacingFiles));
  BX_TRY(release_data_files(dir, core));
  for (std::string_view name : kDataFileNames) BX_TRY(replace_with_twin(dir, name));
  const Row rows = compacted.row_count;
  BX_TRY(reopen_data_files(dir, core, rows));
  install_compacted_index(core, std::move(compacted));
  // The placeholder is no longer mapped or open; a leftover is removed by the
  // commit's cleanup.
  (void)remove_file(store_file_path(dir, kVacuumDummyFile));
  fold_and_publish(handle.index);
  return {};
}

// The swap, from the commit point to the published view.
// REQUIRES: the reader mutex held and no reader open.
Status swap_in_compacted(const VacuumRunParts& handle, VacuumJournal& journal, CompactedIndex compacted) {
  const std::string& dir = handle.base_path;
  std::unique_lock<IndexLock> exclusive(handle.index.index_lock);
  // The manifest describes the files about to be replaced; a roll-forward
  // at the next open must not find it.
  remove_integrity_manifest(dir);
  handle.proc_lock.set_publication_flag(1);
  journal.stage = VacuumStage::ReplacingFiles;
  BX_TRY(write_vacuum_journal(dir, journal));
  Status swapped = replace_files_and_install(handle, std::move(compacted));
  // The slots may hold placeholders or a mix of old and new files: the
  // handle is poisoned while every query and write still waits for the
  // index lock or the reader mutex.
  if (!swapped.ok()) {
    poison_handle(handle.wal.poison, PoisonCause::VacuumPastCommitPoint, vacuum_commit_point_text(swapped.error()));
  }
  return swapped;
}

// What a deferral leaves: no vacuum file, and integrity.bin written again
// for the unchanged files. Their pages and the log are synced first, so that
// the manifest never describes bytes that a power cut could take back.
Status clean_up_deferred(const VacuumRunParts& handle) {
  const std::string& dir = handle.base_path;
  BX_TRY(remove_vacuum_leftovers(dir));
  BX_TRY(remove_vacuum_journal(dir));
  BX_TRY(sync_data_files(handle.index));
  {
    std::lock_guard<std::shared_mutex> wal_hold(handle.wal.wal.lock);
    BX_TRY(handle.wal.wal.writer.sync_all());
  }
  return write_integrity_manifest(dir, handle.index.index_lock, handle.index.core);
}

}  // namespace

std::string vacuum_commit_point_text(const IoError& error) {
  return "Brindlex vacuum failed after its commit point (OSError: " + error.to_string() +
         "). The next open will roll the compacted snapshot forward and reset the WAL, so this handle is no "
         "longer usable and must be reopened; do not retry writes on it.";
}

Result<bool> run_vacuum(const VacuumRunParts& handle) {
  handle.proc_lock.gate().assert_held_exclusive();
  handle.index.index_lock.assert_not_held();
  const std::string& dir = handle.base_path;
  // The vacuum ends by publishing this index and emptying the log: what
  // another handle published since this one loaded the store is not in the
  // index and would be lost. (Its write gate caught the handle up, so this
  // is the last guard.)
  BX_TRY(refuse_stale_checkpoint(handle.index.index_lock, dir));
  VacuumJournal journal;
  journal.mode = env_bool(kVacuumInPlaceSetting) ? VacuumMode::InPlace : VacuumMode::Rewrite;
  {
    std::shared_lock<IndexLock> shared(handle.index.index_lock);
    journal.desired_capacity = handle.index.core.valid.cardinality() + kVacuumSlotHeadroom;
    journal.original_capacity = handle.index.core.slot_capacity;
  }
  journal.created_at_epoch_ms = wall_clock_ms();
  journal.stage = VacuumStage::Preparing;
  BX_TRY(write_vacuum_journal(dir, journal));
  BX_TRY(vacuum_failpoint(VacuumStage::Preparing));

  std::optional<CompactedIndex> compacted;
  {
    std::shared_lock<IndexLock> shared(handle.index.index_lock);
    BX_ASSIGN_OR_RETURN(compacted, vacuum_rewrite(handle.index.core, dir));
  }

  {
    // Held until the epoch is bumped: a begin_read waiting here then pins the
    // new view together with the new epoch, never one without the other.
    std::unique_lock<std::mutex> readers(handle.reader_mutex);
    if (!drain_readers(handle.open_readers, env_u64(kVacuumDrainMsSetting))) {
      readers.unlock();
      BX_TRY(clean_up_deferred(handle));
      return false;
    }
    BX_TRY(swap_in_compacted(handle, journal, std::move(*compacted)));
    handle.vacuum_epoch.fetch_add(1);
  }

  BX_TRY(mark_vacuum_stage(dir, journal, VacuumStage::SlotsCompacted));
  BX_TRY(write_vacuum_intent(dir));
  BX_TRY(mark_vacuum_stage(dir, journal, VacuumStage::CommitIntentWritten));
  BX_TRY(mark_vacuum_stage(dir, journal, VacuumStage::FilesReplaced));
  BX_TRY(mark_vacuum_stage(dir, journal, VacuumStage::CommitReady));
  BX_TRY(commit_vacuum({dir, handle.index, handle.wal}, journal));
  handle.proc_lock.set_publication_flag(0);
  // The next checkpoint compares against the snapshot this commit published.
  record_loaded_generation(handle.index.index_lock, dir);
  return true;
}

}  // namespace brindlex
