#include "vacuum/recovery.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "common/file.h"
#include "sidecar_test_util.h"
#include "vacuum_commit_test_util.h"

namespace brindlex {
namespace {

using test::ScopedEnv;
using test::VacuumStore;

class VacuumRecoveryTest : public ::testing::Test {
 protected:
  void TearDown() override { test::FailOnce::disarm(); }
};

// Whether the store the stage leaves must be rolled forward to the new one.
bool past_commit_point(VacuumStage stage) { return stage != VacuumStage::Preparing; }

// Runs the vacuum with BRINDLEX_VACUUM_FAIL_STAGE naming `stage`; the run
// stops right after the journal shows it, every other field as it started.
void stop_vacuum_at(VacuumStore& s, VacuumStage stage) {
  const std::string name(vacuum_failpoint_name(stage));
  ScopedEnv fail(kVacuumFailStageSetting, name.c_str());
  Status run = s.run_vacuum();
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(run.error().to_string(), "Injected vacuum failpoint at " + name);
  Result<std::optional<VacuumJournal>> journal = read_vacuum_journal(s.dir());
  ASSERT_TRUE(journal.ok() && journal->has_value());
  VacuumJournal want = test::kStartJournal;
  want.stage = stage;
  EXPECT_EQ(**journal, want);
  s.drop_compacted_handle();
}

// Stops the vacuum after its rewrite, before the commit point: the journal
// at Preparing beside complete twins, snapshot.bin.vac and vacuum.tmp (the
// write of the next stage fails at its rename).
void stop_vacuum_after_rewrite(VacuumStore& s) {
  test::FailOnce::arm(FileOp::Rename, "/vacuum.tmp", EIO, 1);
  Status run = s.run_vacuum();
  test::FailOnce::disarm();
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(read_vacuum_journal(s.dir()).value()->stage, VacuumStage::Preparing);
  EXPECT_TRUE(vacuum_file_exists(s.path(kVacuumSnapshotFile)));
  EXPECT_TRUE(vacuum_file_exists(s.path(kVacuumJournalTmpFile)));
}

// Recovery succeeds, leaves no journal and no scratch file, and a second
// recovery finds nothing to do and changes nothing.
void recover_and_expect_settled(const VacuumStore& s) {
  Status recovered = recover_vacuum_files(s.dir());
  ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
  test::expect_no_vacuum_files(s.dir());
  EXPECT_FALSE(vacuum_commit_in_flight(s.dir()));
  EXPECT_EQ(vacuum_journal_refuses_read_only(s.dir()).value(), false);
  const test::DirImage settled = test::dir_image(s.dir());
  ASSERT_TRUE(recover_vacuum_files(s.dir()).ok());
  EXPECT_EQ(test::dir_image(s.dir()), settled);
}

}  // namespace

// Stages print by their journal name.
static void PrintTo(VacuumStage stage, std::ostream* os) { *os << vacuum_stage_name(stage); }

namespace {

class VacuumStageTest : public VacuumRecoveryTest, public ::testing::WithParamInterface<VacuumStage> {};

// A vacuum stopped after each of the nine stages, then the open: while the
// journal is there a read-only open is refused and a writable one sees the
// vacuum in flight exactly at stages 1 to 7; after the recovery the store is
// exactly the old one (Preparing) or exactly the compacted one.
TEST_P(VacuumStageTest, RecoveryLeavesTheOldOrTheNewStore) {
  const VacuumStage stage = GetParam();
  VacuumStore s;
  ASSERT_NO_FATAL_FAILURE(stop_vacuum_at(s, stage));

  EXPECT_EQ(vacuum_journal_refuses_read_only(s.dir()).value(), true);
  EXPECT_EQ(vacuum_commit_in_flight(s.dir()), stage != VacuumStage::Preparing && stage != VacuumStage::WalReset);

  ASSERT_NO_FATAL_FAILURE(recover_and_expect_settled(s));
  if (past_commit_point(stage)) {
    s.expect_new_store();
  } else {
    s.expect_old_store();
  }
}

// A writable handle runs the same pass inside its write gate (a reload, a
// vacuum about to start), except where a roll-forward is due: at stages 1
// to 7 it answers false and touches nothing. At WalReset the witness, still
// that of the replaced snapshot, is rewritten.
TEST_P(VacuumStageTest, WriteGateFinishesWhatNeedsNoRollForward) {
  const VacuumStage stage = GetParam();
  VacuumStore s;
  ASSERT_NO_FATAL_FAILURE(stop_vacuum_at(s, stage));
  const test::DirImage stopped = test::dir_image(s.dir());

  Result<bool> recovered = recover_vacuum_for_reload(s.dir());
  ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
  if (stage != VacuumStage::Preparing && stage != VacuumStage::WalReset) {
    EXPECT_FALSE(*recovered);
    EXPECT_EQ(test::dir_image(s.dir()), stopped);
    return;
  }
  EXPECT_TRUE(*recovered);
  test::expect_no_vacuum_files(s.dir());
  const test::DirImage settled = test::dir_image(s.dir());
  EXPECT_EQ(recover_vacuum_for_reload(s.dir()).value(), true);
  EXPECT_EQ(test::dir_image(s.dir()), settled);
  if (past_commit_point(stage)) {
    s.expect_new_store();
  } else {
    s.expect_old_store();
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllStages, VacuumStageTest,
    ::testing::Values(VacuumStage::Preparing, VacuumStage::ReplacingFiles, VacuumStage::SlotsCompacted,
                      VacuumStage::CommitIntentWritten, VacuumStage::FilesReplaced, VacuumStage::CommitReady,
                      VacuumStage::SnapshotTempWritten, VacuumStage::SnapshotReplaced, VacuumStage::WalReset),
    [](const ::testing::TestParamInfo<VacuumStage>& info) { return std::string(vacuum_stage_name(info.param)); });

// Before the commit point the complete twins are discarded and the store
// stays the old one.
TEST_F(VacuumRecoveryTest, PreparingAfterTheRewriteIsCleanedUp) {
  VacuumStore s;
  ASSERT_NO_FATAL_FAILURE(stop_vacuum_after_rewrite(s));
  EXPECT_FALSE(vacuum_commit_in_flight(s.dir()));
  ASSERT_NO_FATAL_FAILURE(recover_and_expect_settled(s));
  s.expect_old_store();
}

// A crash in the middle of the swap: three twins are in place, four are not.
// The remaining twins are moved, the files already replaced stay, and the
// result equals an uninterrupted vacuum.
TEST_F(VacuumRecoveryTest, RollForwardCompletesAHalfDoneSwap) {
  VacuumStore s;
  test::FailOnce::arm(FileOp::Rename, "/titles.bin.vac", EIO);
  Status run = s.run_vacuum();
  test::FailOnce::disarm();
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(read_vacuum_journal(s.dir()).value()->stage, VacuumStage::ReplacingFiles);
  for (std::string_view moved : {kDocsFile, kIdsFile, kIdsOffsetsFile}) {
    EXPECT_FALSE(vacuum_file_exists(s.twin_path(moved))) << moved;
  }
  EXPECT_TRUE(vacuum_file_exists(s.twin_path(kTitlesFile)));

  ASSERT_NO_FATAL_FAILURE(recover_and_expect_settled(s));
  s.expect_new_store();
}

// The fail-closed refusals: an intent without a journal, and an intent beside
// a journal that does not parse. Both are InvalidData and touch nothing.
TEST_F(VacuumRecoveryTest, IntentWithoutAValidJournalFailsClosed) {
  VacuumStore s;
  ASSERT_TRUE(write_vacuum_intent(s.dir()).ok());
  test::write_bytes(s.twin_path(kDocsFile), "left");
  const test::DirImage before = test::dir_image(s.dir());

  Status refused = recover_vacuum_files(s.dir());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(refused.error().to_string(), "vacuum intent exists without valid vacuum journal (fail closed)");
  EXPECT_EQ(test::dir_image(s.dir()), before);

  const std::string journal = vacuum_journal_json(test::kStartJournal);
  test::write_bytes(s.path(kVacuumJournalFile), journal.substr(0, journal.size() / 2));
  const std::string parse_error = read_vacuum_journal(s.dir()).error().to_string();
  EXPECT_NE(parse_error.find(" at line 1 column "), std::string::npos) << parse_error;
  const test::DirImage with_journal = test::dir_image(s.dir());
  refused = recover_vacuum_files(s.dir());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(refused.error().to_string(), "corrupt vacuum journal with intent present (fail closed): " + parse_error);
  EXPECT_EQ(test::dir_image(s.dir()), with_journal);
  // A read-only open refuses an unreadable journal too.
  EXPECT_EQ(vacuum_journal_refuses_read_only(s.dir()).value(), true);
  EXPECT_FALSE(vacuum_commit_in_flight(s.dir()));
}

// Without the intent, an unreadable journal and the leftovers are simply
// removed, and so is the legacy intent; the store stays the old one.
TEST_F(VacuumRecoveryTest, UnreadableJournalWithoutIntentIsCleanedUp) {
  VacuumStore s;
  const std::string journal = vacuum_journal_json(test::kStartJournal);
  test::write_bytes(s.path(kVacuumJournalFile), journal.substr(0, journal.size() / 2));
  test::write_bytes(s.path(kLegacyVacuumIntentFile), "old");
  for (std::string_view name : vacuum_leftover_files()) test::write_bytes(s.path(name), "x");
  test::write_bytes(s.path(kVacuumSnapshotFile), "x");

  ASSERT_NO_FATAL_FAILURE(recover_and_expect_settled(s));
  EXPECT_FALSE(vacuum_file_exists(s.path(kLegacyVacuumIntentFile)));
  s.expect_old_store();
}

// The legacy intent: deleted when there is no journal, left alone beside a
// valid one whatever its stage.
TEST_F(VacuumRecoveryTest, LegacyIntentStaysBesideAValidJournal) {
  VacuumStore s;
  test::write_bytes(s.path(kLegacyVacuumIntentFile), "old");
  ASSERT_NO_FATAL_FAILURE(stop_vacuum_at(s, VacuumStage::Preparing));
  ASSERT_TRUE(recover_vacuum_files(s.dir()).ok());
  EXPECT_TRUE(vacuum_file_exists(s.path(kLegacyVacuumIntentFile)));
  ASSERT_TRUE(recover_vacuum_files(s.dir()).ok());
  EXPECT_FALSE(vacuum_file_exists(s.path(kLegacyVacuumIntentFile)));
  s.expect_old_store();
}

// A read-only open is refused only while vacuum.journal exists; a failure to
// find out is returned.
TEST_F(VacuumRecoveryTest, ReadOnlyJournalCheck) {
  VacuumStore s;
  EXPECT_EQ(vacuum_journal_refuses_read_only(s.dir()).value(), false);
  test::write_bytes(s.path(kVacuumJournalFile), "");
  EXPECT_EQ(vacuum_journal_refuses_read_only(s.dir()).value(), true);
  // A journal name that loops: neither present nor absent.
  ASSERT_TRUE(remove_file(s.path(kVacuumJournalFile)).ok());
  ASSERT_EQ(::symlink(std::string(kVacuumJournalFile).c_str(), s.path(kVacuumJournalFile).c_str()), 0);
  Result<bool> unknown = vacuum_journal_refuses_read_only(s.dir());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().os_code(), ELOOP);
}

TEST(VacuumRecoveryText, RefusalTextIs129Characters) {
  EXPECT_EQ(kVacuumCommittingText.size(), 129u);
  EXPECT_EQ(std::string(kVacuumCommittingText),
            "Brindlex: a vacuum is committing on this store; a read-only handle cannot" + std::string(18, ' ') +
                "open a coherent view right now. Retry.");
}

// Failures of single file steps during recovery: those the recovery must
// report fail it and leave the journal, so that the next open finishes the
// work; those it ignores do not stop it. Either way the next recovery ends
// with exactly the old or the new store.
struct RecoveryFault {
  const char* name;
  VacuumStage stage;  // where the vacuum stopped (Preparing: after the rewrite)
  FileOp op;
  const char* suffix;
  bool reported;
  const char* planted = nullptr;  // a scratch file put there before the recovery
};

void PrintTo(const RecoveryFault& f, std::ostream* os) { *os << f.name; }

class VacuumRecoveryFaultTest : public VacuumRecoveryTest, public ::testing::WithParamInterface<RecoveryFault> {};

TEST_P(VacuumRecoveryFaultTest, NextRecoveryFinishes) {
  const RecoveryFault& f = GetParam();
  VacuumStore s;
  if (f.stage == VacuumStage::Preparing) {
    ASSERT_NO_FATAL_FAILURE(stop_vacuum_after_rewrite(s));
  } else {
    ASSERT_NO_FATAL_FAILURE(stop_vacuum_at(s, f.stage));
  }
  if (f.planted != nullptr) test::write_bytes(s.path(f.planted), "x");

  test::FailOnce::arm(f.op, f.suffix, EIO);
  Status first = recover_vacuum_files(s.dir());
  const bool fired = test::FailOnce::fired;
  test::FailOnce::disarm();
  ASSERT_TRUE(fired) << "the step never ran";
  if (f.reported) {
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().os_code(), EIO);
    EXPECT_TRUE(read_vacuum_journal(s.dir()).value().has_value());
  } else {
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_FALSE(vacuum_file_exists(s.path(kVacuumJournalFile)));
  }

  ASSERT_NO_FATAL_FAILURE(recover_and_expect_settled(s));
  if (past_commit_point(f.stage)) {
    s.expect_new_store();
  } else {
    s.expect_old_store();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, VacuumRecoveryFaultTest,
    ::testing::Values(
        RecoveryFault{"twin_rename", VacuumStage::ReplacingFiles, FileOp::Rename, "/meta_offsets.bin.vac", true},
        RecoveryFault{"snapshot_rename", VacuumStage::CommitReady, FileOp::Rename, "/snapshot.bin.vac", true},
        RecoveryFault{"dir_sync", VacuumStage::CommitReady, FileOp::SyncDir, "", true},
        RecoveryFault{"wal_replace", VacuumStage::SnapshotReplaced, FileOp::Rename, "/wal.bin.tmp", true},
        RecoveryFault{"wal_sync", VacuumStage::SnapshotReplaced, FileOp::Sync, "/wal.bin.tmp", true},
        RecoveryFault{"witness", VacuumStage::WalReset, FileOp::Rename, "/snapshot.witness.tmp", true},
        RecoveryFault{"journal_removal", VacuumStage::WalReset, FileOp::Remove, "/vacuum.journal", true},
        RecoveryFault{"preparing_journal_removal", VacuumStage::Preparing, FileOp::Remove, "/vacuum.journal", true},
        RecoveryFault{"leftover_removal", VacuumStage::CommitReady, FileOp::Remove, "/vacuum_dummy.tmp", false,
                      "vacuum_dummy.tmp"},
        RecoveryFault{"preparing_leftover_removal", VacuumStage::Preparing, FileOp::Remove, "/docs.bin.vac", false}),
    [](const ::testing::TestParamInfo<RecoveryFault>& info) { return std::string(info.param.name); });

// A failed removal of the intent does not stop the open's recovery.
// A failed removal of the intent keeps the journal (an intent alone would
// refuse every later open) and fails this pass; the next one finishes.
TEST_F(VacuumRecoveryTest, FailedIntentRemovalKeepsTheJournalForTheNextOpen) {
  VacuumStore s;
  ASSERT_NO_FATAL_FAILURE(stop_vacuum_at(s, VacuumStage::CommitReady));
  test::FailOnce::arm(FileOp::Remove, "/vacuum.intent.v2", EIO);
  Status recovered = recover_vacuum_files(s.dir());
  EXPECT_TRUE(test::FailOnce::fired);
  test::FailOnce::disarm();
  ASSERT_FALSE(recovered.ok());
  EXPECT_TRUE(vacuum_file_exists(s.path(kVacuumJournalFile)));
  EXPECT_TRUE(vacuum_file_exists(s.path(kVacuumIntentFile)));
  recovered = recover_vacuum_files(s.dir());
  ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
  test::expect_no_vacuum_files(s.dir());
  s.expect_new_store();
}

// The second pass on an assembled handle: a journal at stages 1 to 7 is
// committed from the handle's index; Preparing is cleaned up, WalReset
// finished with a witness of the new snapshot.bin; an unreadable journal is
// the error.
TEST_F(VacuumRecoveryTest, SecondPassCommitsFromTheHandle) {
  VacuumStore s;
  {
    ScopedEnv fail(kVacuumFailStageSetting, "snapshot-temp-written");
    ASSERT_FALSE(s.run_vacuum().ok());
  }
  ASSERT_NE(s.compacted_handle(), nullptr);
  Status recovered = recover_vacuum(s.compacted_handle()->vacuum_parts());
  ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
  test::expect_commit_finished(s.dir());
  s.drop_compacted_handle();
  s.expect_new_store();
}

TEST_F(VacuumRecoveryTest, SecondPassCleansUpPreparingAndWalReset) {
  for (VacuumStage stage : {VacuumStage::Preparing, VacuumStage::WalReset}) {
    SCOPED_TRACE(vacuum_stage_name(stage));
    VacuumStore s;
    ASSERT_NO_FATAL_FAILURE(stop_vacuum_at(s, stage));
    ASSERT_TRUE(write_vacuum_intent(s.dir()).ok());
    const std::string witness = test::file_bytes(s.path(kSnapshotWitnessFile));
    test::WritableHandle handle(s.dir(), std::nullopt);
    ASSERT_TRUE(recover_vacuum(handle.vacuum_parts()).ok());
    test::expect_no_vacuum_files(s.dir());
    if (stage == VacuumStage::Preparing) {
      EXPECT_EQ(test::file_bytes(s.path(kSnapshotWitnessFile)), witness);
    } else {
      // The vacuum stopped before its witness: the one left described the
      // old snapshot.bin, and the next open would have refused the new one.
      EXPECT_NE(test::file_bytes(s.path(kSnapshotWitnessFile)), witness);
    }
    Result<std::optional<SnapshotDigest>> verified = verify_snapshot_witness(s.dir());
    EXPECT_TRUE(verified.ok()) << verified.error().to_string();
  }
}

TEST_F(VacuumRecoveryTest, SecondPassReturnsAnUnreadableJournal) {
  VacuumStore s;
  test::write_bytes(s.path(kVacuumJournalFile), "{");
  test::WritableHandle handle(s.dir(), std::nullopt);
  Status recovered = recover_vacuum(handle.vacuum_parts());
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error().kind(), IoErrorKind::InvalidData);
  EXPECT_TRUE(vacuum_file_exists(s.path(kVacuumJournalFile)));
}

}  // namespace
}  // namespace brindlex
