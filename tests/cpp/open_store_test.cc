#include "api/open_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/snapshot_admission.h"
#include "api/teardown.h"
#include "common/endian.h"
#include "common/file.h"
#include "index/data_files.h"
#include "index/insert_delete.h"
#include "index/record_readers.h"
#include "index/republish.h"
#include "storage/checkpoint.h"
#include "storage/integrity.h"
#include "storage/process_lock.h"
#include "storage/store_identity.h"
#include "storage/wal.h"
#include "vacuum/journal.h"
#include "vacuum_commit_test_util.h"
#include "wal_test_util.h"

namespace brindlex {
namespace {

using test::dir_image;
using test::file_bytes;
using test::kHourMs;
using test::ScopedEnv;
using test::TempDir;

// id -> content: what the store must hold, kept beside it by the test.
using Docs = std::map<std::string, std::string>;

Brindlex open_ok(const std::string& dir, const BrindlexOptions& options = {}) {
  Result<Brindlex, PendingException> opened = open_store(dir, options);
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  if (!opened.ok()) std::abort();
  return std::move(opened).value();
}

PendingException open_fails(const std::string& dir, const BrindlexOptions& options = {}) {
  Result<Brindlex, PendingException> opened = open_store(dir, options);
  EXPECT_FALSE(opened.ok());
  if (opened.ok()) {
    close_handle(std::move(opened).value());
    return {ExceptionType::ValueError, "opened"};
  }
  return std::move(opened).error();
}

#define EXPECT_RAISES(e, expected)                \
  do {                                            \
    const PendingException& raised_ = (e);        \
    const PendingException& wanted_ = (expected); \
    EXPECT_EQ(raised_.type, wanted_.type);        \
    EXPECT_EQ(raised_.message, wanted_.message);  \
  } while (0)

// The write road of an add or a delete: log record and commit, then the
// index and a publication.
void add(const Brindlex& handle, Docs& docs, const std::string& id, const std::string& content,
         const std::string& metadata = "{}") {
  {
    std::lock_guard<std::shared_mutex> hold(handle.wal->lock);
    const WalEntry entry{WalEntry::Add{id, content, std::nullopt, metadata, std::nullopt}};
    ASSERT_TRUE(encode_wal_record(handle.wal->writer, entry).ok());
    ASSERT_TRUE(commit_wal_append(handle.wal_parts()).ok());
  }
  std::lock_guard<IndexLock> hold(handle.index->index_lock);
  ASSERT_TRUE(insert_document(handle.index->core, {id, content, std::nullopt, metadata}, true).ok());
  republish(*handle.index);
  docs[id] = content;
}

void remove(const Brindlex& handle, Docs& docs, const std::string& id) {
  {
    std::lock_guard<std::shared_mutex> hold(handle.wal->lock);
    ASSERT_TRUE(encode_wal_record(handle.wal->writer, test::delete_entry(id)).ok());
    ASSERT_TRUE(commit_wal_append(handle.wal_parts()).ok());
  }
  std::lock_guard<IndexLock> hold(handle.index->index_lock);
  delete_by_external_id(handle.index->core, id);
  republish(*handle.index);
  docs.erase(id);
}

Status persist(const Brindlex& handle) {
  std::unique_lock gate(handle.proc_lock->gate());
  const WalHandleParts wal = handle.wal_parts();
  return checkpoint({handle.base_path, *handle.index, wal, *handle.proc_lock});
}

// The live documents of the index, each also live in the first view.
Docs stored_docs(const Brindlex& handle) {
  std::shared_lock<IndexLock> hold(handle.index->index_lock);
  const CoreIndex& core = handle.index->core;
  const Shared<PublishedView> view = handle.index->published_view_cell.load();
  Docs out;
  for (Row row : core.valid.to_vector()) {
    EXPECT_TRUE(view->is_live(row)) << row;
    out[read_external_id(core, row)] = read_content(core, row);
  }
  EXPECT_EQ(core.ext_to_int.size(), out.size());
  return out;
}

// The ids of the live documents that have the metadata field, by the
// field-name set and the presence map the open derives.
std::set<std::string> ids_with_field(const Brindlex& handle, const std::string& field) {
  std::shared_lock<IndexLock> hold(handle.index->index_lock);
  const CoreIndex& core = handle.index->core;
  std::set<std::string> ids;
  EXPECT_TRUE(core.field_names->contains(field));
  const auto present = core.field_presence.find(field);
  if (present == core.field_presence.end()) return ids;
  for (Row row : present->second.to_vector()) {
    if (core.valid.contains(row)) ids.insert(read_external_id(core, row));
  }
  return ids;
}

std::set<std::string> names_in(const std::string& dir) {
  const std::vector<std::string> names = list_dir(dir).value();
  return {names.begin(), names.end()};
}

uint64_t file_size(const std::string& path) { return metadata(path).value().size; }

// Registered sync states of live handles (dead entries dropped first).
size_t live_flusher_entries() {
  static const auto probe = std::make_shared<WalSyncState>(1, nullptr, nullptr, nullptr);
  WalFlusherRegistry::process().remove(probe);
  return WalFlusherRegistry::process().entry_count();
}

// Whether another handle could take the store's process lock right now.
bool process_lock_is_free(const std::string& dir) {
  std::shared_ptr<ProcessLock> other = ProcessLock::open(dir, false, 1, 1).value();
  return ProcessLock::lock_gate(other, true).ok();
}

std::string os_text(int code) { return IoError::from_errno(code).to_string(); }

TEST(OpenStore, EmptyDirectoryBecomesAnEmptyStoreWithOnlyItsLockDataFilesAndLog) {
  TempDir tmp;
  // Missing parents are created too.
  const std::string dir = tmp.file("a/b/store");
  const size_t flushers = live_flusher_entries();
  Brindlex handle = open_ok(dir);
  const std::set<std::string> expected = {".proc_lock",      "docs.bin",         "ids.bin",
                                          "ids_offsets.bin", "titles.bin",       "titles_offsets.bin",
                                          "metadata.bin",    "meta_offsets.bin", "wal.bin"};
  EXPECT_EQ(names_in(dir), expected);
  EXPECT_EQ(file_size(store_file_path(dir, ".proc_lock")), kProcLockFileBytes);
  EXPECT_EQ(file_size(store_file_path(dir, "wal.bin")), 0u);
  EXPECT_EQ(handle.proc_lock->publication_flag(), std::optional<uint8_t>(0));
  EXPECT_EQ(handle.base_path, dir);
  EXPECT_FALSE(handle.replay_cursor->cursor.active);
  EXPECT_TRUE(stored_docs(handle).empty());
  // The default interval is not 0: a writable handle syncs in the background.
  ASSERT_NE(handle.sync_state, nullptr);
  EXPECT_EQ(live_flusher_entries(), flushers + 1);
  EXPECT_TRUE(GenerationRegistry::process().contains(handle.index->index_lock));
  EXPECT_TRUE(process_lock_is_free(dir));
  close_handle(std::move(handle));
  EXPECT_EQ(names_in(dir), expected);
}

TEST(OpenStore, PathThroughARegularFileFailsWithTheErrorOfItsKind) {
  TempDir tmp;
  make_file(tmp, "plain", 3);
  struct Case {
    std::string path;
    ExceptionType type;
    int code;
  };
  const Case cases[] = {
      {tmp.file("plain"), ExceptionType::FileExistsError, EEXIST},
      {tmp.file("plain/store"), ExceptionType::OSError, ENOTDIR},
  };
  for (const Case& c : cases) {
    for (bool read_only : {false, true}) {
      const PendingException e = open_fails(c.path, {.open_readonly_wal = read_only});
      EXPECT_EQ(e.type, c.type) << c.path;
      EXPECT_EQ(e.message, os_text(c.code)) << c.path;
    }
  }
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"plain"});
}

TEST(OpenStore, ReadOnlyOpenLocksDocsBinWithoutALockFileAndFailsBeforeRecoveryWithoutEither) {
  TempDir never_written;
  ASSERT_TRUE(open_data_files(never_written.path(), nullptr).ok());
  ASSERT_TRUE(remove_file(never_written.file(kWalFile)).ok());
  const test::DirImage before = dir_image(never_written.path());
  Brindlex handle = open_ok(never_written.path(), {.open_readonly_wal = true});
  // docs.bin stands in for .proc_lock and for wal.bin; nothing is created.
  EXPECT_EQ(handle.proc_lock->publication_flag(), std::nullopt);
  EXPECT_EQ(handle.wal->writer.path(), never_written.file(kDocsFile));
  EXPECT_EQ(handle.sync_state, nullptr);
  EXPECT_TRUE(handle.replay_cursor->cursor.active);
  EXPECT_TRUE(stored_docs(handle).empty());
  close_handle(std::move(handle));
  EXPECT_EQ(dir_image(never_written.path()), before);

  // With neither file the open stops at the lock file: a pending checkpoint
  // would otherwise refuse it as transient.
  TempDir empty;
  make_file(empty, kCheckpointPendingFile, 0);
  const PendingException e = open_fails(empty.path(), {.open_readonly_wal = true});
  EXPECT_EQ(e.type, ExceptionType::OSError);
  EXPECT_EQ(e.message, os_text(ENOENT));
  EXPECT_EQ(names_in(empty.path()), std::set<std::string>{std::string(kCheckpointPendingFile)});
}

TEST(OpenStore, ReopenRestoresTheDocumentsFromTheLogAndFromTheSnapshot) {
  TempDir dir;
  Docs docs;
  Brindlex first = open_ok(dir.path());
  for (const char* id : {"alpha", "beta", "gamma", "delta"}) {
    add(first, docs, id, std::string("text about ") + id, id[0] == 'd' ? "{}" : R"({"kind":"greek"})");
  }
  remove(first, docs, "beta");
  close_handle(std::move(first));

  // The log alone.
  Brindlex second = open_ok(dir.path());
  EXPECT_EQ(stored_docs(second), docs);
  EXPECT_EQ(second.index->core.deleted.cardinality(), 1u);
  EXPECT_EQ(ids_with_field(second, "kind"), (std::set<std::string>{"alpha", "gamma"}));
  ASSERT_TRUE(persist(second).ok());
  add(second, docs, "epsilon", "text after the checkpoint");
  remove(second, docs, "gamma");
  close_handle(std::move(second));
  ASSERT_TRUE(exists(dir.file(kSnapshotFile)).value());

  // The snapshot, then the log written after it; a read-only handle follows
  // the same files and starts its cursor at the end of the log.
  for (bool read_only : {false, true}) {
    // The offset tables hold rows the manifest never saw, which is no fault
    // while the log holds them.
    testing::internal::CaptureStderr();
    Brindlex again = open_ok(dir.path(), {.open_readonly_wal = read_only});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(stored_docs(again), docs) << read_only;
    EXPECT_EQ(ids_with_field(again, "kind"), std::set<std::string>{"alpha"}) << read_only;
    const ReplayCursor& cursor = again.replay_cursor->cursor;
    EXPECT_EQ(cursor.active, read_only);
    if (read_only) {
      EXPECT_EQ(cursor.wal_offset, file_size(dir.file(kWalFile)));
      EXPECT_EQ(cursor.fingerprints, store_file_status(dir.path()));
      EXPECT_EQ(cursor.snapshot, snapshot_generation(dir.path()));
    }
    close_handle(std::move(again));
  }
}

TEST(OpenStore, InterruptedCheckpointRefusesReadOnlyOpensAndIsRolledForwardByAWritableOne) {
  TempDir dir;
  Docs docs;
  Brindlex handle = open_ok(dir.path());
  for (const char* id : {"one", "two", "three"}) add(handle, docs, id, std::string("body ") + id);
  {
    // Stopped once snapshot.bin holds the new generation and before the log
    // was emptied: the log's records are already in the snapshot.
    ScopedEnv fail(kPersistFailStageSetting, "snapshot-replaced");
    ASSERT_FALSE(persist(handle).ok());
  }
  testing::internal::CaptureStderr();
  close_handle(std::move(handle));
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(exists(dir.file(kCheckpointPendingFile)).value());
  ASSERT_NE(file_size(dir.file(kWalFile)), 0u);
  ASSERT_EQ(file_bytes(dir.file(".proc_lock"))[0], '\x01');

  const test::DirImage before = dir_image(dir.path());
  const PendingException refused = open_fails(dir.path(), {.open_readonly_wal = true});
  EXPECT_RAISES(refused, transient_state_error("Brindlex: a checkpoint is publishing; retry the read-only open "
                                               "after publication or writer recovery."));
  EXPECT_EQ(dir_image(dir.path()), before);

  Brindlex recovered = open_ok(dir.path());
  EXPECT_FALSE(exists(dir.file(kCheckpointPendingFile)).value());
  EXPECT_EQ(file_size(dir.file(kWalFile)), 0u);
  EXPECT_EQ(recovered.proc_lock->publication_flag(), std::optional<uint8_t>(0));
  EXPECT_EQ(stored_docs(recovered), docs);
  close_handle(std::move(recovered));
}

TEST(OpenStore, ReadOnlyOpenRefusesWhileAnyVacuumJournalIsPresent) {
  const std::string committing =
      std::string("Brindlex: a vacuum is committing on this store; a read-only handle cannot") + std::string(18, ' ') +
      "open a coherent view right now. Retry.";
  ASSERT_EQ(committing.size(), 129u);
  TempDir dir;
  close_handle(open_ok(dir.path()));
  VacuumJournal journal = test::kStartJournal;
  for (VacuumStage stage : {VacuumStage::Preparing, VacuumStage::CommitReady, VacuumStage::WalReset}) {
    journal.stage = stage;
    ASSERT_TRUE(write_vacuum_journal(dir.path(), journal).ok());
    SCOPED_TRACE(vacuum_stage_name(stage));
    EXPECT_RAISES(open_fails(dir.path(), {.open_readonly_wal = true}), transient_state_error(committing));
  }
  // A journal that cannot even be read still tells of a vacuum under way.
  make_file(dir, kVacuumJournalFile, 3);
  const test::DirImage before = dir_image(dir.path());
  EXPECT_RAISES(open_fails(dir.path(), {.open_readonly_wal = true}), transient_state_error(committing));
  EXPECT_EQ(dir_image(dir.path()), before);
  // A writable open cleans it up (no intent beside it) and reopens the store.
  close_handle(open_ok(dir.path()));
  EXPECT_FALSE(exists(dir.file(kVacuumJournalFile)).value());
  close_handle(open_ok(dir.path(), {.open_readonly_wal = true}));
}

TEST(OpenStore, OnlyAWritableHandleWithANonZeroIntervalRegistersABackgroundSync) {
  TempDir dir;
  const size_t before = live_flusher_entries();
  Brindlex every_commit = open_ok(dir.path(), {.wal_sync_interval_ms = 0});
  EXPECT_EQ(every_commit.sync_state, nullptr);
  EXPECT_EQ(live_flusher_entries(), before);
  Brindlex read_only = open_ok(dir.path(), {.wal_sync_interval_ms = kHourMs, .open_readonly_wal = true});
  EXPECT_EQ(read_only.sync_state, nullptr);
  EXPECT_EQ(live_flusher_entries(), before);
  Brindlex deferred = open_ok(dir.path(), {.wal_sync_interval_ms = kHourMs});
  ASSERT_NE(deferred.sync_state, nullptr);
  EXPECT_EQ(live_flusher_entries(), before + 1);
  {
    // Unset, the setting decides.
    ScopedEnv zero("BRINDLEX_WAL_SYNC_INTERVAL_MS", "0");
    Brindlex from_setting = open_ok(dir.path());
    EXPECT_EQ(from_setting.sync_state, nullptr);
    close_handle(std::move(from_setting));
  }
  close_handle(std::move(deferred));
  close_handle(std::move(read_only));
  close_handle(std::move(every_commit));
  EXPECT_EQ(live_flusher_entries(), before);
}

// Writes an unreadable vacuum.journal into `dir` the first time the open
// creates wal.bin: after the first vacuum pass, so only the second one, on
// the assembled handle, finds it.
struct JournalAppears {
  static inline std::string dir;
  static inline bool done = false;
  static int hook(FileOp op, std::string_view path) {
    if (done || op != FileOp::Create || !path.ends_with("/wal.bin")) return 0;
    done = true;
    const std::string journal = store_file_path(dir, kVacuumJournalFile);
    const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "{\"mode\"", 7), 7);
    ::close(fd);
    return 0;
  }
};

TEST(OpenStore, AFailureOnTheAssembledHandleTearsItDownBeforeTheLocksAreReleased) {
  const size_t flushers = live_flusher_entries();
  const BrindlexOptions deferred{.wal_sync_interval_ms = kHourMs};

  // Second vacuum pass: the journal that appeared cannot be read.
  TempDir vacuumed;
  JournalAppears::dir = vacuumed.path();
  set_fault_hook(JournalAppears::hook);
  const PendingException unreadable = open_fails(vacuumed.path(), deferred);
  set_fault_hook(nullptr);
  ASSERT_TRUE(JournalAppears::done);
  EXPECT_EQ(unreadable.type, ExceptionType::OSError);
  EXPECT_EQ(unreadable.message, read_vacuum_journal(vacuumed.path()).error().to_string());
  EXPECT_EQ(live_flusher_entries(), flushers);
  EXPECT_TRUE(process_lock_is_free(vacuumed.path()));

  // Integrity step: only an offset table is damaged, and the checkpoint
  // that would describe the rebuilt tables stops once publishing began,
  // which poisons the handle. Only the teardown tells of a poisoned handle.
  TempDir damaged;
  Docs docs;
  Brindlex handle = open_ok(damaged.path());
  add(handle, docs, "first", "one");
  add(handle, docs, "second", "two");
  ASSERT_TRUE(persist(handle).ok());
  close_handle(std::move(handle));
  {
    Result<File> offsets = File::open(damaged.file(kIdsOffsetsFile), {.read = true, .write = true});
    ASSERT_TRUE(offsets.ok());
    uint8_t slot[8];
    store_u64_le(slot, 2);
    ASSERT_TRUE(offsets->write_all_at(slot, 8, 8).ok());
  }
  {
    ScopedEnv fail(kPersistFailStageSetting, "checkpoint-prepared");
    testing::internal::CaptureStderr();
    const PendingException refused = open_fails(damaged.path(), deferred);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(kClosingPoisonedWarning) + std::string(kCheckpointPoisonText) + "\n");
    EXPECT_EQ(refused.type, ExceptionType::OSError);
    EXPECT_EQ(refused.message,
              "Brindlex: derived offset tables were rebuilt but re-persisting them failed: Injected persist "
              "failpoint at checkpoint-prepared");
  }
  EXPECT_EQ(live_flusher_entries(), flushers);
  EXPECT_TRUE(process_lock_is_free(damaged.path()));
  // The rebuild reached the mapped table, and the checkpoint had removed the
  // manifest before it stopped: the next open recovers the publication and
  // finds nothing to verify.
  EXPECT_FALSE(exists(damaged.file(kIntegrityFile)).value());
  testing::internal::CaptureStderr();
  Brindlex repaired = open_ok(damaged.path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(stored_docs(repaired), docs);
  close_handle(std::move(repaired));
}

// Runs a second writable open of the store while the first one creates
// wal.bin, and keeps what it answered.
struct OpenDuringOpen {
  static inline std::string dir;
  static inline std::optional<PendingException> seen;
  static int hook(FileOp op, std::string_view path) {
    if (seen || op != FileOp::Create || !path.ends_with("/wal.bin")) return 0;
    seen = PendingException{ExceptionType::ValueError, "running"};
    seen = open_fails(dir, {.proc_lock_timeout_ms = 20});
    return 0;
  }
};

TEST(OpenStore, WritableOpenHoldsTheProcessLockExclusivelyUnlessTheCallerExcludes) {
  TempDir dir;
  OpenDuringOpen::dir = dir.path();
  set_fault_hook(OpenDuringOpen::hook);
  Brindlex first = open_ok(dir.path());
  set_fault_hook(nullptr);
  const std::string lock_path = dir.file(".proc_lock");
  const PendingException timed_out{ExceptionType::TimeoutError,
                                   "Brindlex process lock acquisition timed out: process write lock timed out after "
                                   "20ms (path=" +
                                       lock_path + ")"};
  ASSERT_TRUE(OpenDuringOpen::seen.has_value());
  EXPECT_RAISES(*OpenDuringOpen::seen, timed_out);
  // Once open, the handle holds no lock: a second writer opens.
  close_handle(open_ok(dir.path(), {.proc_lock_timeout_ms = 20}));

  // Another handle's write gate: only an open that leaves the exclusion to
  // its caller goes ahead.
  std::shared_ptr<ProcessLock> other = ProcessLock::open(dir.path(), false, 1, 1).value();
  Result<ProcessLockHold> held = ProcessLock::lock_gate(other, true);
  ASSERT_TRUE(held.ok());
  EXPECT_RAISES(open_fails(dir.path(), {.proc_lock_timeout_ms = 20}), timed_out);
  close_handle(open_ok(dir.path(), {.proc_lock_timeout_ms = 20, .assume_external_process_lock = true}));
  close_handle(std::move(first));
}

TEST(OpenStore, SalvagedSnapshotReopensFromTheLogAloneAndDropsTheManifest) {
  TempDir dir;
  Docs docs;
  Brindlex handle = open_ok(dir.path());
  add(handle, docs, "before", "committed before the checkpoint");
  ASSERT_TRUE(persist(handle).ok());
  Docs after_checkpoint;
  add(handle, after_checkpoint, "after", "only in the log");
  close_handle(std::move(handle));
  ASSERT_TRUE(exists(dir.file(kIntegrityFile)).value());
  {
    Result<File> snapshot = File::open(dir.file(kSnapshotFile), {.read = true, .write = true});
    ASSERT_TRUE(snapshot.ok());
    ASSERT_TRUE(snapshot->set_len(file_size(dir.file(kSnapshotFile)) / 2).ok());
  }
  const PendingException refused = open_fails(dir.path());
  EXPECT_EQ(refused.type, ExceptionType::OSError);
  EXPECT_TRUE(refused.message.starts_with("Brindlex snapshot.bin exists but could not be read (")) << refused.message;

  ScopedEnv salvage(kAllowSnapshotSalvageSetting, "1");
  testing::internal::CaptureStderr();
  Brindlex salvaged = open_ok(dir.path());
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("Warning: Brindlex snapshot.bin is corrupt"));
  EXPECT_EQ(stored_docs(salvaged), after_checkpoint);
  EXPECT_FALSE(exists(dir.file(kIntegrityFile)).value());
  EXPECT_FALSE(exists(dir.file(kSnapshotWitnessFile)).value());
  close_handle(std::move(salvaged));
}

}  // namespace
}  // namespace brindlex
