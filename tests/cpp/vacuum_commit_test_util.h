// Helpers of the vacuum commit and recovery tests: a store with deleted rows,
// a record of what it held, the on-disk steps of a vacuum run stopped at any
// stage (the real journal writer, rewrite and commit), and an open that loads
// a store back the way the open sequence does.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/file.h"
#include "handle_test_util.h"
#include "index/data_files.h"
#include "index/insert_delete.h"
#include "index/record_readers.h"
#include "index/republish.h"
#include "index_test_util.h"
#include "snapshot_test_bytes.h"
#include "storage/checkpoint.h"
#include "storage/integrity.h"
#include "storage/snapshot_loader.h"
#include "storage/store_identity.h"
#include "storage/wal_replay.h"
#include "vacuum/commit.h"
#include "vacuum/journal.h"
#include "vacuum/rewrite.h"
#include "wal_test_util.h"

namespace brindlex::test {

// One live document as a loaded store answers it.
struct VacuumDoc {
  Row row;
  std::string id;
  std::string content;
  bool operator==(const VacuumDoc&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const VacuumDoc& d) {
  return os << "{" << d.row << ", " << d.id << ", " << d.content << "}";
}

// What an open makes of the store: the snapshot loaded into a fresh index
// over the data files, then the log replayed over it.
struct LoadedStore {
  std::vector<VacuumDoc> live;
  uint64_t deleted = 0;
};

inline LoadedStore load_store(const std::string& dir) {
  std::optional<SnapshotData> snapshot;
  if (exists(store_file_path(dir, kSnapshotFile)).value()) {
    snapshot = load_ok(store_file_path(dir, kSnapshotFile)).data;
  }
  EXPECT_TRUE(open_data_files(dir, snapshot ? &*snapshot : nullptr).ok());
  Result<CoreIndex> opened = open_core_index(dir, false);
  EXPECT_TRUE(opened.ok()) << opened.error().to_string();
  if (!opened.ok()) return {};
  CoreIndex& core = *opened;
  if (snapshot) {
    const uint64_t slots = required_offset_slots(*snapshot);
    install_snapshot(core, std::move(*snapshot));
    EXPECT_TRUE(ensure_slot_capacity(core, slots).ok());
    rebuild_field_name_set(core);
    rebuild_field_presence_map(core);
    rebuild_id_hash_map(core);
  }
  Result<uint64_t> replayed = replay_wal(dir, core, true);
  EXPECT_TRUE(replayed.ok()) << replayed.error().to_string();
  LoadedStore out;
  for (Row r : core.valid.to_vector()) out.live.push_back({r, read_external_id(core, r), read_content(core, r)});
  out.deleted = core.deleted.cardinality();
  return out;
}

// Name -> (size, last-write time, inode) of every entry of the directory:
// equal images mean nothing was written, replaced, created or deleted.
using DirImage = std::map<std::string, std::tuple<uint64_t, int64_t, uint64_t>>;

inline DirImage dir_image(const std::string& dir) {
  DirImage image;
  const std::vector<std::string> names = list_dir(dir).value();
  for (const std::string& name : names) {
    const FileMeta meta = metadata(store_file_path(dir, name)).value();
    image[name] = {meta.size, meta.mtime_ns, meta.ino};
  }
  return image;
}

// The names no finished vacuum may leave behind, beyond the ".vac" files.
inline constexpr std::string_view kVacuumScratchNames[] = {
    kVacuumJournalFile,   kVacuumIntentFile, kVacuumJournalTmpFile,
    kVacuumIntentTmpFile, kVacuumDummyFile,  kSnapshotTmpFile,
};

inline void expect_no_vacuum_files(const std::string& dir) {
  for (std::string_view name : kVacuumScratchNames) {
    EXPECT_FALSE(vacuum_file_exists(store_file_path(dir, name))) << name;
  }
  const std::vector<std::string> names = list_dir(dir).value();
  for (const std::string& name : names) {
    if (name.ends_with(".vac")) {
      EXPECT_FALSE(metadata(store_file_path(dir, name)).value().is_file) << name;
    }
  }
}

// A commit ran to its end: no vacuum file left, and integrity.bin describes
// the files as they are.
inline void expect_commit_finished(const std::string& dir) {
  expect_no_vacuum_files(dir);
  Result<IntegrityReport> report = verify_integrity_manifest(dir, false);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->verified);
  EXPECT_TRUE(report->ok);
}

// The journal record every simulated vacuum starts with.
inline constexpr VacuumJournal kStartJournal{VacuumMode::InPlace, VacuumStage::Preparing, 1'700'000'000'123, 10'000,
                                             1'008};

// A store of twelve documents whose rows 1 and 4 were deleted before its
// checkpoint and rows 2 and 9 after it, in the log only; integrity.bin is
// removed, as the vacuum method does before a vacuum.
class VacuumStore {
 public:
  VacuumStore() {
    handle_ = std::make_unique<WritableHandle>(dir_.path(), std::nullopt);
    for (int i = 0; i < 8; ++i) handle_->add(id(i), content(i));
    handle_->remove(id(1));
    handle_->remove(id(4));
    Status published = [&] {
      const auto gate = handle_->gate();
      return checkpoint(handle_->checkpoint_parts());
    }();
    EXPECT_TRUE(published.ok()) << published.error().to_string();
    for (int i = 8; i < 12; ++i) handle_->add(id(i), content(i));
    handle_->remove(id(2));
    handle_->remove(id(9));
    remove_integrity_manifest(dir_.path());
    snapshot_before_ = file_bytes(path(kSnapshotFile));
    wal_before_ = file_bytes(path(kWalFile));
    witness_before_ = file_bytes(path(kSnapshotWitnessFile));
  }

  const std::string& dir() const { return dir_.path(); }
  std::string path(std::string_view name) const { return store_file_path(dir_.path(), name); }
  static std::string id(int i) { return "doc" + std::to_string(i); }
  static std::string content(int i) { return "words of document number " + std::to_string(i); }

  // The live documents: at their old rows, or renumbered densely.
  static std::vector<VacuumDoc> expected_live(bool compacted) {
    std::vector<VacuumDoc> out;
    for (int i : {0, 3, 5, 6, 7, 8, 10, 11}) {
      out.push_back({compacted ? static_cast<Row>(out.size()) : static_cast<Row>(i), id(i), content(i)});
    }
    return out;
  }

  // The steps of a vacuum run as they reach the disk, each failure returned
  // at once: journal at Preparing, the rewrite, the commit point, the twins
  // moved over the data files, the intent and the marker stages, then the
  // real commit on a handle whose index is the compacted one.
  Status run_vacuum() {
    VacuumJournal journal = kStartJournal;
    BX_TRY(write_vacuum_journal(dir(), journal));
    BX_TRY(vacuum_failpoint(VacuumStage::Preparing));
    {
      std::shared_lock<IndexLock> hold(handle_->index->index_lock);
      BX_TRY(vacuum_rewrite(handle_->index->core, dir()));
    }
    // The handle's files are released before the swap, as the run does.
    handle_.reset();
    for (std::string_view name : kDataFileNames) twins_[std::string(name)] = file_bytes(twin_path(name));
    journal.stage = VacuumStage::ReplacingFiles;
    BX_TRY(write_vacuum_journal(dir(), journal));
    BX_TRY(vacuum_failpoint(VacuumStage::ReplacingFiles));
    BX_TRY(File::open(path(kVacuumDummyFile), {.write = true, .create = true, .truncate = true}));
    for (std::string_view name : kDataFileNames) BX_TRY(rename_file(twin_path(name), path(name)));
    (void)remove_file(path(kVacuumDummyFile));
    BX_TRY(mark_vacuum_stage(dir(), journal, VacuumStage::SlotsCompacted));
    BX_TRY(write_vacuum_intent(dir()));
    BX_TRY(mark_vacuum_stage(dir(), journal, VacuumStage::CommitIntentWritten));
    BX_TRY(mark_vacuum_stage(dir(), journal, VacuumStage::FilesReplaced));
    BX_TRY(mark_vacuum_stage(dir(), journal, VacuumStage::CommitReady));
    compacted_ = std::make_unique<WritableHandle>(dir(), load_ok(path(kVacuumSnapshotFile)).data);
    return commit_vacuum(compacted_->vacuum_parts(), journal);
  }

  std::string twin_path(std::string_view name) const { return path(vacuum_twin_name(name)); }

  // The store is exactly the one before the vacuum: the same snapshot, log
  // and witness, every live row at its old number, the deleted rows kept.
  void expect_old_store() const {
    EXPECT_EQ(file_bytes(path(kSnapshotFile)), snapshot_before_);
    EXPECT_EQ(file_bytes(path(kWalFile)), wal_before_);
    EXPECT_EQ(file_bytes(path(kSnapshotWitnessFile)), witness_before_);
    const LoadedStore loaded = load_store(dir());
    EXPECT_EQ(loaded.live, expected_live(false));
    EXPECT_EQ(loaded.deleted, 4u);
  }

  // The store is exactly the compacted one: the data files begin with the
  // twins' bytes, the log is empty, the witness describes snapshot.bin and
  // the live rows are renumbered densely in their old order.
  void expect_new_store() const {
    for (const auto& [name, bytes] : twins_) {
      EXPECT_EQ(file_bytes(path(name)).substr(0, bytes.size()), bytes) << name;
    }
    EXPECT_EQ(file_bytes(path(kWalFile)), "");
    Result<std::optional<SnapshotDigest>> digest = verify_snapshot_witness(dir());
    ASSERT_TRUE(digest.ok()) << digest.error().to_string();
    ASSERT_TRUE(digest->has_value());
    const std::string snapshot = file_bytes(path(kSnapshotFile));
    EXPECT_EQ((*digest)->len, snapshot.size());
    EXPECT_EQ((*digest)->crc, zlib_crc(snapshot));
    const LoadedStore loaded = load_store(dir());
    EXPECT_EQ(loaded.live, expected_live(true));
    EXPECT_EQ(loaded.deleted, 0u);
  }

  WritableHandle* compacted_handle() { return compacted_.get(); }
  void drop_compacted_handle() { compacted_.reset(); }

 private:
  TempDir dir_;
  std::unique_ptr<WritableHandle> handle_;
  std::unique_ptr<WritableHandle> compacted_;
  std::map<std::string, std::string> twins_;
  std::string snapshot_before_;
  std::string wal_before_;
  std::string witness_before_;
};

// Fails the file operation of kind `op` whose path ends with `suffix` with
// `code`, once, after letting `skip` such operations pass; every other
// operation passes.
struct FailOnce {
  static inline std::mutex mutex;
  static inline FileOp op = FileOp::Create;
  static inline std::string suffix;
  static inline int code = 0;
  static inline int skip = 0;
  static inline bool fired = false;

  static int hook(FileOp o, std::string_view path) {
    std::lock_guard<std::mutex> hold(mutex);
    if (fired || o != op || !path.ends_with(suffix)) return 0;
    if (skip-- > 0) return 0;
    fired = true;
    return code;
  }
  static void arm(FileOp o, std::string s, int c, int pass_first = 0) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      op = o;
      suffix = std::move(s);
      code = c;
      skip = pass_first;
      fired = false;
    }
    set_fault_hook(hook);
  }
  static void disarm() { set_fault_hook(nullptr); }
};

}  // namespace brindlex::test
