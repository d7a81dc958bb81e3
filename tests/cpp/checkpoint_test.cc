#include "storage/checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file.h"
#include "handle_test_util.h"
#include "index/data_files.h"
#include "index/external_id.h"
#include "index/insert_delete.h"
#include "index/republish.h"
#include "index_test_util.h"
#include "snapshot_test_bytes.h"
#include "storage/integrity.h"
#include "storage/snapshot_loader.h"
#include "storage/snapshot_writer.h"
#include "storage/store_identity.h"
#include "wal_test_util.h"

namespace brindlex {
namespace {

using test::file_bytes;
using test::TempDir;

// A writable handle's parts with what the checkpoint tests ask of them.
struct Handle : test::WritableHandle {
  using WritableHandle::WritableHandle;

  // Inside the write gate, as the handle's checkpoints run.
  Status run_checkpoint() {
    const auto held = gate();
    return checkpoint(checkpoint_parts());
  }
  // A document put into the index without a log record, as the replay of
  // an earlier log would have put it there.
  void insert_unlogged(const std::string& id, const std::string& content) {
    std::lock_guard<IndexLock> index_hold(index->index_lock);
    ASSERT_TRUE(insert_document(index->core, {id, content, std::nullopt, "{}"}, true).ok());
    republish(*index);
  }
  // The snapshot a checkpoint of this index writes, byte for byte.
  std::string expected_snapshot(const std::string& scratch) {
    EXPECT_TRUE(write_snapshot_tmp(*index, scratch).ok());
    return file_bytes(scratch);
  }
  bool poisoned() const { return log.poison->message().has_value(); }
};

std::vector<WalEntry> log_entries(const std::string& wal_bytes) {
  std::vector<WalEntry> out;
  std::string_view rest = wal_bytes;
  while (!rest.empty()) {
    std::optional<WalFrameHeader> header = decode_wal_frame_header(rest);
    if (!header) {
      ADD_FAILURE() << "wal.bin is not a sequence of frames";
      break;
    }
    Result<WalEntry> entry = decode_wal_record(rest.substr(kWalFrameHeaderBytes, header->payload_len));
    EXPECT_TRUE(entry.ok());
    if (entry.ok()) out.push_back(std::move(entry).value());
    rest.remove_prefix(kWalFrameHeaderBytes + header->payload_len);
  }
  return out;
}

// The id hashes a reopened store would hold: the live rows of snapshot.bin
// with the log applied over them.
std::set<uint64_t> live_ids_after_open(const std::string& dir) {
  std::set<uint64_t> ids;
  if (exists(store_file_path(dir, kSnapshotFile)).value()) {
    LoadedSnapshot loaded = test::load_ok(store_file_path(dir, kSnapshotFile));
    for (const auto& [hash, row] : loaded.data.ext_to_int) {
      if (loaded.data.valid.contains(row)) ids.insert(hash);
    }
  }
  for (const WalEntry& e : log_entries(file_bytes(store_file_path(dir, kWalFile)))) {
    if (const auto* add = std::get_if<WalEntry::Add>(&e.value)) ids.insert(external_id_hash(add->id));
    if (const auto* del = std::get_if<WalEntry::Delete>(&e.value)) ids.erase(external_id_hash(del->id));
  }
  return ids;
}

std::set<uint64_t> hashes(std::initializer_list<const char*> ids) {
  std::set<uint64_t> out;
  for (const char* id : ids) out.insert(external_id_hash(id));
  return out;
}

// The witness holds the length and zlib CRC-32 of snapshot.bin.
void expect_witness_matches_snapshot(const std::string& dir) {
  Result<std::optional<SnapshotDigest>> digest = verify_snapshot_witness(dir);
  ASSERT_TRUE(digest.ok()) << digest.error().to_string();
  ASSERT_TRUE(digest->has_value());
  const std::string snapshot = file_bytes(store_file_path(dir, kSnapshotFile));
  EXPECT_EQ((*digest)->len, snapshot.size());
  EXPECT_EQ((*digest)->crc, test::zlib_crc(snapshot));
}

bool present(const std::string& dir, std::string_view name) { return exists(store_file_path(dir, name)).value(); }

// Every file operation the file layer performs, with its path, in order.
struct OpLog {
  static inline std::mutex mutex;
  static inline std::vector<std::pair<FileOp, std::string>> ops;
  static inline FileOp fail_op = FileOp::Create;
  static inline std::string fail_suffix;  // empty: fail nothing
  static inline int fail_errno = 0;

  static int hook(FileOp op, std::string_view path) {
    std::lock_guard<std::mutex> hold(mutex);
    ops.emplace_back(op, std::string(path));
    if (!fail_suffix.empty() && op == fail_op && path.ends_with(fail_suffix)) return fail_errno;
    return 0;
  }
  static void start() {
    ops.clear();
    fail_suffix.clear();
    set_fault_hook(hook);
  }
  static void fail(FileOp op, std::string_view suffix, int code) {
    fail_op = op;
    fail_suffix = std::string(suffix);
    fail_errno = code;
  }
  // Index of the first operation at or after `from` that matches; -1 when none.
  static int find(FileOp op, std::string_view suffix, int from = 0) {
    for (int i = from; i < static_cast<int>(ops.size()); ++i) {
      if (ops[i].first == op && ops[i].second.ends_with(suffix)) return i;
    }
    return -1;
  }
};

class CheckpointTest : public ::testing::Test {
 protected:
  void TearDown() override { set_fault_hook(nullptr); }
  std::string path(std::string_view name) const { return store_file_path(dir_.path(), name); }

  TempDir dir_;
};

// A first checkpoint of a new store publishes every sidecar; the snapshot is
// exactly the index's, the log is empty, the manifest and the witness
// describe the new files, and a second checkpoint without writes in between
// writes identical bytes.
TEST_F(CheckpointTest, PublishesTheIndexAndEmptiesTheLog) {
  Handle h(dir_.path());
  h.add("a", "red apple");
  h.add("b", "green pear");
  h.add("c", "blue plum");
  h.remove("b");
  ASSERT_FALSE(present(dir_.path(), kSnapshotFile));
  ASSERT_GT(file_bytes(path(kWalFile)).size(), 0u);
  const std::string expected = h.expected_snapshot(dir_.file("expected.bin"));

  ASSERT_TRUE(h.run_checkpoint().ok());
  const std::string snapshot = file_bytes(path(kSnapshotFile));
  EXPECT_EQ(snapshot, expected);
  LoadedSnapshot loaded = test::load_ok(path(kSnapshotFile));
  EXPECT_TRUE(loaded.data.valid == h.index->core.valid);
  EXPECT_EQ(loaded.data.doc_offsets, h.index->core.doc_offsets);
  EXPECT_EQ(live_ids_after_open(dir_.path()), hashes({"a", "c"}));
  EXPECT_EQ(file_bytes(path(kWalFile)), "");
  EXPECT_EQ(h.log.writer().logical_len().value(), 0u);

  Result<IntegrityReport> report = verify_integrity_manifest(dir_.path(), false);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->verified);
  EXPECT_TRUE(report->ok);
  expect_witness_matches_snapshot(dir_.path());
  EXPECT_TRUE(present(dir_.path(), kStoreIdFile));
  EXPECT_FALSE(present(dir_.path(), kCheckpointPendingFile));
  EXPECT_FALSE(present(dir_.path(), kSnapshotTmpFile));
  EXPECT_EQ(h.lock->publication_flag(), std::optional<uint8_t>(0));
  EXPECT_FALSE(h.poisoned());
  EXPECT_EQ(GenerationRegistry::process().get(h.index->index_lock), snapshot_generation(dir_.path()));

  ASSERT_TRUE(h.run_checkpoint().ok());
  EXPECT_EQ(file_bytes(path(kSnapshotFile)), snapshot);
  // Writes after a checkpoint go to the emptied log and survive a reopen.
  h.add("d", "yellow lemon");
  EXPECT_EQ(live_ids_after_open(dir_.path()), hashes({"a", "c", "d"}));
}

// A handle whose store was published by another handle after it loaded is
// refused and changes nothing; once it has reloaded it publishes again.
TEST_F(CheckpointTest, StaleHandleIsRefused) {
  Handle a(dir_.path());
  Handle b(dir_.path());
  b.add("x", "from the peer");
  ASSERT_TRUE(b.run_checkpoint().ok());
  b.add("y", "logged by the peer");
  const std::string snapshot = file_bytes(path(kSnapshotFile));
  const std::string wal = file_bytes(path(kWalFile));

  Status refused = a.run_checkpoint();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(refused.error().message(), kStaleCheckpointText);
  EXPECT_EQ(refused.error().reason(), IoErrorReason::StaleHandle);
  EXPECT_FALSE(a.poisoned());
  EXPECT_EQ(file_bytes(path(kSnapshotFile)), snapshot);
  EXPECT_EQ(file_bytes(path(kWalFile)), wal);
  EXPECT_TRUE(present(dir_.path(), kIntegrityFile));
  EXPECT_EQ(a.lock->publication_flag(), std::optional<uint8_t>(0));

  // A handle without an entry counts as having loaded no snapshot.
  GenerationRegistry::process().remove(a.index->index_lock);
  EXPECT_FALSE(GenerationRegistry::process().contains(a.index->index_lock));
  EXPECT_FALSE(refuse_stale_checkpoint(a.index->index_lock, dir_.path()).ok());
  EXPECT_TRUE(refuse_stale_checkpoint(a.index->index_lock, dir_.path() + "/missing").ok());

  // With its generation recorded again it publishes. (Records another
  // handle appended without a checkpoint are the write gate's to catch up
  // before a checkpoint runs.)
  record_loaded_generation(a.index->index_lock, dir_.path());
  EXPECT_TRUE(a.run_checkpoint().ok());
}

// A rewrite of snapshot.bin with the same length and the same timestamp is
// still a new generation: every publication renames a new file into place.
TEST_F(CheckpointTest, GenerationTellsSameSizedRewritesApart) {
  EXPECT_EQ(snapshot_generation(dir_.path()), std::nullopt);
  ASSERT_TRUE(write_file_atomically(dir_.path(), kSnapshotFile, "0123456789").ok());
  const std::optional<SnapshotGeneration> first = snapshot_generation(dir_.path());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size, 10u);
  EXPECT_EQ(snapshot_generation(dir_.path()), first);

  ASSERT_TRUE(write_file_atomically(dir_.path(), kSnapshotFile, "9876543210").ok());
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {first->mtime_ns / 1'000'000'000, first->mtime_ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path(kSnapshotFile).c_str(), times, 0), 0);
  const std::optional<SnapshotGeneration> second = snapshot_generation(dir_.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->mtime_ns, first->mtime_ns);
  EXPECT_NE(second, first);
}

struct StageCase {
  std::string_view stage;
  bool poisons;
  bool published;  // whether the recovery rolls forward
};

// Each failpoint stops the checkpoint with the injected failure; the handle
// is poisoned from "checkpoint-prepared" on; and the recovery of the next
// writable open leaves exactly the old state (old snapshot, full log) or the
// new one (new snapshot, empty log, witness of the new snapshot), holding
// every acknowledged write either way.
TEST_F(CheckpointTest, EveryStageRecoversToOneConsistentState) {
  const StageCase cases[] = {
      {kStageManifestRemoved, false, false}, {kStageCheckpointPrepared, true, false},
      {kStageSnapshotReplaced, true, true},  {kStageManifestWritten, true, true},
      {kStageWalReset, true, true},
  };
  for (const StageCase& c : cases) {
    SCOPED_TRACE(std::string(c.stage));
    TempDir dir;
    const std::string d = dir.path();
    std::string old_snapshot, old_wal, new_snapshot;
    {
      Handle h(d);
      h.add("a", "first");
      h.add("b", "second");
      ASSERT_TRUE(h.run_checkpoint().ok());
      h.add("c", "third");
      h.remove("a");
      old_snapshot = file_bytes(store_file_path(d, kSnapshotFile));
      old_wal = file_bytes(store_file_path(d, kWalFile));
      new_snapshot = h.expected_snapshot(dir.file("expected.bin"));
      ASSERT_NE(old_snapshot, new_snapshot);

      const std::string setting = std::string(c.stage);
      test::ScopedEnv env(kPersistFailStageSetting, setting.c_str());
      Status failed = h.run_checkpoint();
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().kind(), IoErrorKind::Interrupted);
      EXPECT_EQ(failed.error().message(), "Injected persist failpoint at " + setting);
      EXPECT_EQ(h.poisoned(), c.poisons);
      if (c.poisons) {
        EXPECT_EQ(h.log.poison->message(), std::optional<std::string>(kCheckpointPoisonText));
      }
      EXPECT_EQ(h.lock->publication_flag(), std::optional<uint8_t>(c.poisons ? 1 : 0));
      EXPECT_EQ(present(d, kCheckpointPendingFile), c.poisons);
      if (c.stage == kStageManifestRemoved) {
        EXPECT_FALSE(present(d, kIntegrityFile));
      }
    }

    ASSERT_TRUE(recover_checkpoint_pending(d).ok());
    EXPECT_FALSE(present(d, kCheckpointPendingFile));
    if (c.published) {
      EXPECT_EQ(file_bytes(store_file_path(d, kSnapshotFile)), new_snapshot);
      EXPECT_EQ(file_bytes(store_file_path(d, kWalFile)), "");
      expect_witness_matches_snapshot(d);
    } else {
      EXPECT_EQ(file_bytes(store_file_path(d, kSnapshotFile)), old_snapshot);
      EXPECT_EQ(file_bytes(store_file_path(d, kWalFile)), old_wal);
    }
    EXPECT_EQ(live_ids_after_open(d), hashes({"b", "c"}));
    // The recovery is idempotent: a second open finds nothing to do.
    ASSERT_TRUE(recover_checkpoint_pending(d).ok());
    EXPECT_EQ(live_ids_after_open(d), hashes({"b", "c"}));
  }
}

// The setting is trimmed and compared ignoring ASCII case; the message
// carries the stage as the program writes it. Other values inject nothing.
TEST_F(CheckpointTest, FailStageSettingMatching) {
  const struct {
    const char* value;
    bool fires;
  } cases[] = {
      {" \tMaNiFeSt-ReMoVeD\n ", true},
      {"manifest-removed", true},
      {"manifest-removedx", false},
      {"manifest removed", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    test::ScopedEnv env(kPersistFailStageSetting, c.value);
    Status got = persist_failpoint(kStageManifestRemoved);
    EXPECT_EQ(got.ok(), !c.fires);
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), "Injected persist failpoint at manifest-removed");
    }
  }
  {
    test::ScopedEnv env(kPersistFailStageSetting, "\xff\xfe");
    EXPECT_TRUE(persist_failpoint(kStageManifestRemoved).ok());
  }

  // On a handle: usable afterwards, integrity.bin gone, nothing published.
  Handle h(dir_.path());
  h.add("a", "text");
  ASSERT_TRUE(h.run_checkpoint().ok());
  h.add("b", "more");
  {
    test::ScopedEnv env(kPersistFailStageSetting, "  Manifest-Removed  ");
    Status failed = h.run_checkpoint();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Injected persist failpoint at manifest-removed");
  }
  EXPECT_FALSE(h.poisoned());
  EXPECT_FALSE(present(dir_.path(), kIntegrityFile));
  EXPECT_FALSE(present(dir_.path(), kCheckpointPendingFile));
  ASSERT_TRUE(h.run_checkpoint().ok());
  EXPECT_TRUE(present(dir_.path(), kIntegrityFile));
}

// Failures before the publication flag leave the handle usable; failures
// after it poison the handle and leave the flag at 1, and the recovery then
// restores the old state.
TEST_F(CheckpointTest, FailedStepsBeforeAndAfterTheFlag) {
  const struct {
    FileOp op;
    const char* suffix;
    bool poisons;
  } cases[] = {
      {FileOp::Sync, "/docs.bin", false},  // data-file sync
      {FileOp::Create, "/snapshot.bin.tmp", false},
      {FileOp::Rename, "/snapshot.bin.tmp", true},
      {FileOp::SyncDir, "", true},  // the first directory sync: after the pending link
      {FileOp::Remove, "/checkpoint.pending", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    TempDir dir;
    const std::string d = dir.path();
    {
      Handle h(d);
      h.add("a", "first");
      ASSERT_TRUE(h.run_checkpoint().ok());
      h.add("b", "second");
      OpLog::start();
      OpLog::fail(c.op, c.suffix[0] == '\0' ? d : std::string(c.suffix), EIO);
      Status failed = h.run_checkpoint();
      set_fault_hook(nullptr);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().os_code(), std::optional<int>(EIO));
      EXPECT_EQ(h.poisoned(), c.poisons);
      EXPECT_EQ(h.lock->publication_flag(), std::optional<uint8_t>(c.poisons ? 1 : 0));
    }
    ASSERT_TRUE(recover_checkpoint_pending(d).ok());
    EXPECT_FALSE(present(d, kCheckpointPendingFile));
    EXPECT_EQ(live_ids_after_open(d), hashes({"a", "b"}));
  }
}

// With checkpoint.pending already present a checkpoint stops at the pending
// step with AlreadyExists, poisons the handle and leaves that file intact
// even when snapshot.bin.tmp is a second name of it.
TEST_F(CheckpointTest, PendingAlreadyPresent) {
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked);
    TempDir dir;
    Handle h(dir.path());
    h.add("a", "first");
    const std::string pending = dir.file(kCheckpointPendingFile);
    const std::string pending_bytes = h.expected_snapshot(pending);
    if (linked) {
      ASSERT_TRUE(hard_link(pending, dir.file(kSnapshotTmpFile)).ok());
    }
    h.add("b", "second");

    Status failed = h.run_checkpoint();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), IoErrorKind::AlreadyExists);
    EXPECT_EQ(failed.error().message(), kPendingExistsText);
    EXPECT_TRUE(h.poisoned());
    EXPECT_EQ(h.lock->publication_flag(), std::optional<uint8_t>(1));
    EXPECT_EQ(file_bytes(pending), pending_bytes);
  }
}

// Where no hard link can be made the pending file is a synced copy, staged
// under checkpoint.pending.tmp (a stale one is overwritten) and renamed into
// place; a link failure while checkpoint.pending exists is AlreadyExists.
TEST_F(CheckpointTest, CopyFallbackWhenLinksFail) {
  Handle h(dir_.path());
  h.add("a", "first");
  ASSERT_TRUE(write_file_atomically(dir_.path(), kCheckpointPendingTmpFile, "stale staging bytes").ok());
  const std::string expected = h.expected_snapshot(dir_.file("expected.bin"));

  OpLog::start();
  OpLog::fail(FileOp::Link, kSnapshotTmpFile, EPERM);
  {
    test::ScopedEnv env(kPersistFailStageSetting, "checkpoint-prepared");
    ASSERT_FALSE(h.run_checkpoint().ok());
  }
  set_fault_hook(nullptr);
  const std::string pending = path(kCheckpointPendingFile);
  EXPECT_EQ(file_bytes(pending), expected);
  EXPECT_NE(metadata(pending)->ino, metadata(path(kSnapshotTmpFile))->ino);
  EXPECT_FALSE(present(dir_.path(), kCheckpointPendingTmpFile));
  const int copied = OpLog::find(FileOp::Copy, kSnapshotTmpFile);
  const int synced = OpLog::find(FileOp::Sync, kCheckpointPendingTmpFile, copied);
  const int renamed = OpLog::find(FileOp::Rename, kCheckpointPendingTmpFile, synced);
  const int dir_synced = OpLog::find(FileOp::SyncDir, dir_.path(), renamed);
  EXPECT_TRUE(copied >= 0 && synced > copied && renamed > synced && dir_synced > renamed);

  // Recovery of the copy: snapshot.bin was not replaced, the copy goes.
  ASSERT_TRUE(recover_checkpoint_pending(dir_.path()).ok());
  EXPECT_FALSE(present(dir_.path(), kCheckpointPendingFile));

  // A link failure other than "exists" while the pending file exists.
  ASSERT_TRUE(write_file_atomically(dir_.path(), kCheckpointPendingFile, "x").ok());
  EXPECT_EQ(prepare_checkpoint_pending(dir_.path(), path(kSnapshotTmpFile)).error().kind(), IoErrorKind::AlreadyExists);
  OpLog::start();
  OpLog::fail(FileOp::Link, kSnapshotTmpFile, EPERM);
  Status exists_already = prepare_checkpoint_pending(dir_.path(), path(kSnapshotTmpFile));
  EXPECT_EQ(OpLog::find(FileOp::Copy, ""), -1);
  set_fault_hook(nullptr);
  ASSERT_FALSE(exists_already.ok());
  EXPECT_EQ(exists_already.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(exists_already.error().message(), kPendingExistsText);

  // A full checkpoint through the copy publishes normally (by a second
  // handle: the first one is poisoned).
  ASSERT_TRUE(remove_checkpoint_pending(dir_.path()).ok());
  Handle fresh(dir_.path());
  fresh.add("z", "only");
  OpLog::start();
  OpLog::fail(FileOp::Link, kSnapshotTmpFile, EXDEV);
  Status done = fresh.run_checkpoint();
  set_fault_hook(nullptr);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(live_ids_after_open(dir_.path()), hashes({"z"}));
  EXPECT_FALSE(present(dir_.path(), kCheckpointPendingFile));
  EXPECT_FALSE(present(dir_.path(), kCheckpointPendingTmpFile));
}

// The directory is synced wherever the recovery's decision depends on a
// name: after the pending name appears and before snapshot.bin is replaced,
// after the replacement and before the log is replaced by an empty one,
// after that replacement, and after the pending name is removed.
TEST_F(CheckpointTest, DirectorySyncsOrderThePublication) {
  Handle h(dir_.path());
  h.add("a", "first");
  OpLog::start();
  ASSERT_TRUE(h.run_checkpoint().ok());
  set_fault_hook(nullptr);
  const std::string& d = dir_.path();
  const int linked = OpLog::find(FileOp::Link, kSnapshotTmpFile);
  const int renamed = OpLog::find(FileOp::Rename, kSnapshotTmpFile);
  const int wal_cut = OpLog::find(FileOp::Rename, "/wal.bin.tmp", renamed);
  const int removed = OpLog::find(FileOp::Remove, "/checkpoint.pending");
  ASSERT_TRUE(linked >= 0 && renamed > linked && wal_cut > renamed && removed > wal_cut);
  const int after_link = OpLog::find(FileOp::SyncDir, d, linked);
  EXPECT_TRUE(after_link > linked && after_link < renamed);
  // Before anything after it: the manifest is written next.
  const int after_rename = OpLog::find(FileOp::SyncDir, d, renamed);
  EXPECT_TRUE(after_rename > renamed && after_rename < OpLog::find(FileOp::Create, "/integrity.bin.tmp", renamed));
  EXPECT_LT(after_rename, wal_cut);
  const int after_wal = OpLog::find(FileOp::SyncDir, d, wal_cut);
  EXPECT_TRUE(after_wal > wal_cut && after_wal < removed);
  EXPECT_GT(OpLog::find(FileOp::SyncDir, d, removed), removed);
  // The data files are synced before anything else changes, the metadata's
  // offsets before its records.
  EXPECT_LT(OpLog::find(FileOp::Sync, "/docs.bin"), OpLog::find(FileOp::Remove, "/integrity.bin"));
  int previous = -1;
  for (const char* name : {"/docs.bin", "/ids.bin", "/ids_offsets.bin", "/titles.bin", "/titles_offsets.bin",
                           "/meta_offsets.bin", "/metadata.bin"}) {
    const int synced = OpLog::find(FileOp::Sync, name);
    EXPECT_GT(synced, previous) << name;
    previous = synced;
  }

  // The recovery's roll-forward makes the checkpoint's rename durable before
  // it cuts the log (the checkpoint may have stopped before its own sync),
  // and its removal of the pending name afterwards.
  ASSERT_TRUE(write_file_atomically(d, kCheckpointPendingFile, file_bytes(path(kSnapshotFile))).ok());
  OpLog::start();
  ASSERT_TRUE(recover_checkpoint_pending(d).ok());
  set_fault_hook(nullptr);
  const int log_emptied = OpLog::find(FileOp::Rename, "/wal.bin.tmp");
  const int recovered = OpLog::find(FileOp::Remove, "/checkpoint.pending");
  ASSERT_TRUE(log_emptied >= 0 && recovered > log_emptied);
  const int before_cut = OpLog::find(FileOp::SyncDir, d);
  EXPECT_TRUE(before_cut >= 0 && before_cut < log_emptied);
  EXPECT_GT(OpLog::find(FileOp::SyncDir, d, recovered), recovered);
}

// The recovery decides by content: only a pending file equal to snapshot.bin
// byte for byte rolls forward (log emptied, witness rewritten); a pending
// file of another length, one differing in its last chunk only, or one
// without a snapshot.bin is discarded with the log untouched; a pending file
// that is not one complete snapshot fails the open and stays.
TEST_F(CheckpointTest, RecoveryDecidesByContent) {
  enum class Outcome { RolledBack, RolledForward, Refused };
  enum class Pending { Equal, LastByteDiffers, Shorter, SnapshotMissing, Empty, Garbage };
  const struct {
    Pending pending;
    Outcome outcome;
  } cases[] = {
      {Pending::Equal, Outcome::RolledForward}, {Pending::LastByteDiffers, Outcome::RolledBack},
      {Pending::Shorter, Outcome::RolledBack},  {Pending::SnapshotMissing, Outcome::RolledBack},
      {Pending::Empty, Outcome::Refused},       {Pending::Garbage, Outcome::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pending));
    TempDir dir;
    const std::string d = dir.path();
    std::string earlier, snapshot;
    {
      Handle h(d);
      for (int i = 0; i < 600; ++i)
        h.insert_unlogged("doc" + std::to_string(i), "word" + std::to_string(i) + " shared text");
      earlier = h.expected_snapshot(dir.file("earlier.bin"));
      h.add("one-more", "text");
      ASSERT_TRUE(h.run_checkpoint().ok());
      h.add("late", "logged after the checkpoint");
      snapshot = file_bytes(store_file_path(d, kSnapshotFile));
    }
    ASSERT_GT(snapshot.size(), 2 * 8192u);
    ASSERT_EQ(snapshot.back(), '\0');  // the high byte of typed_value_keys
    const std::string wal = file_bytes(store_file_path(d, kWalFile));
    ASSERT_FALSE(wal.empty());

    std::string pending;
    switch (c.pending) {
      case Pending::Equal:
        pending = snapshot;
        ASSERT_TRUE(remove_file(store_file_path(d, kSnapshotWitnessFile)).ok());
        break;
      case Pending::LastByteDiffers:
        // typed_value_keys 1 becomes 0: still a complete snapshot.
        pending = snapshot;
        pending[pending.size() - 4] = '\0';
        ASSERT_EQ(snapshot[snapshot.size() - 4], '\x01');
        ASSERT_TRUE(write_file_atomically(d, "probe.bin", pending).ok());
        EXPECT_EQ(test::load_ok(dir.file("probe.bin")).data.typed_value_keys, 0u);
        break;
      case Pending::Shorter: pending = earlier; break;
      case Pending::SnapshotMissing:
        pending = snapshot;
        ASSERT_TRUE(remove_file(store_file_path(d, kSnapshotFile)).ok());
        break;
      case Pending::Empty: break;
      case Pending::Garbage: pending = "not a snapshot"; break;
    }
    ASSERT_TRUE(write_file_atomically(d, kCheckpointPendingFile, pending).ok());

    Status recovered = recover_checkpoint_pending(d);
    if (c.outcome == Outcome::Refused) {
      ASSERT_FALSE(recovered.ok());
      EXPECT_EQ(recovered.error().kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(recovered.error().message(), "snapshot.bin does not contain one complete known layout");
      EXPECT_TRUE(present(d, kCheckpointPendingFile));
      EXPECT_EQ(file_bytes(store_file_path(d, kWalFile)), wal);
      continue;
    }
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_FALSE(present(d, kCheckpointPendingFile));
    if (c.outcome == Outcome::RolledForward) {
      EXPECT_EQ(file_bytes(store_file_path(d, kWalFile)), "");
      expect_witness_matches_snapshot(d);
    } else {
      EXPECT_EQ(file_bytes(store_file_path(d, kWalFile)), wal);
    }
    EXPECT_EQ(present(d, kSnapshotFile), c.pending != Pending::SnapshotMissing);
  }
}

// Failures of the recovery's own steps fail the open.
TEST_F(CheckpointTest, RecoveryFailuresAreReturned) {
  const std::string d = dir_.path();
  {
    Handle h(d);
    h.add("a", "first");
    ASSERT_TRUE(h.run_checkpoint().ok());
  }
  const std::string snapshot = file_bytes(path(kSnapshotFile));
  const struct {
    FileOp op;
    std::string_view suffix;
  } cases[] = {{FileOp::Remove, kCheckpointPendingFile},
               {FileOp::Create, "wal.bin.tmp"},
               {FileOp::Sync, "wal.bin.tmp"},
               {FileOp::Rename, "wal.bin.tmp"},
               {FileOp::SyncDir, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suffix));
    ASSERT_TRUE(write_file_atomically(d, kCheckpointPendingFile, snapshot).ok());
    OpLog::start();
    OpLog::fail(c.op, c.suffix.empty() ? d : std::string(c.suffix), EIO);
    Status recovered = recover_checkpoint_pending(d);
    set_fault_hook(nullptr);
    ASSERT_FALSE(recovered.ok());
    EXPECT_EQ(recovered.error().os_code(), std::optional<int>(EIO));
    (void)remove_file(path(kCheckpointPendingFile));
  }
}

}  // namespace
}  // namespace brindlex
