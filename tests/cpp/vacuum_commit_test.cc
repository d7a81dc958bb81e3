#include "vacuum/commit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "sidecar_test_util.h"
#include "vacuum/recovery.h"
#include "vacuum_commit_test_util.h"

namespace brindlex {
namespace {

using test::TempDir;
using test::VacuumStore;

class VacuumCommitTest : public ::testing::Test {
 protected:
  void TearDown() override { test::FailOnce::disarm(); }
};

// A whole vacuum: the compacted index becomes snapshot.bin, the log is empty,
// integrity.bin and the witness describe the new files, no vacuum file is
// left, and the next open finds nothing to recover.
TEST_F(VacuumCommitTest, PublishesTheCompactedStore) {
  VacuumStore s;
  Status run = s.run_vacuum();
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  test::expect_commit_finished(s.dir());
  s.drop_compacted_handle();

  const test::DirImage image = test::dir_image(s.dir());
  ASSERT_TRUE(recover_vacuum_files(s.dir()).ok());
  EXPECT_EQ(test::dir_image(s.dir()), image);
  s.expect_new_store();
}

// A failed step of the commit is returned at once; the journal shows the last
// stage reached with the fields the vacuum started with, and the next open
// finishes the vacuum. Only a failed deletion of a leftover is ignored.
struct CommitFault {
  const char* name;
  FileOp op;
  const char* suffix;
  // The journal's stage afterwards; nothing: the commit succeeded.
  std::optional<VacuumStage> stage;
};

void PrintTo(const CommitFault& f, std::ostream* os) { *os << f.name; }

class VacuumCommitFaultTest : public VacuumCommitTest, public ::testing::WithParamInterface<CommitFault> {};

TEST_P(VacuumCommitFaultTest, NextOpenFinishesTheVacuum) {
  const CommitFault& f = GetParam();
  VacuumStore s;
  test::FailOnce::arm(f.op, f.suffix, EIO);
  Status run = s.run_vacuum();
  const bool fired = test::FailOnce::fired;
  test::FailOnce::disarm();
  ASSERT_TRUE(fired) << "the step never ran";
  s.drop_compacted_handle();

  if (f.stage) {
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().os_code(), EIO);
    Result<std::optional<VacuumJournal>> journal = read_vacuum_journal(s.dir());
    ASSERT_TRUE(journal.ok() && journal->has_value());
    VacuumJournal want = test::kStartJournal;
    want.stage = *f.stage;
    EXPECT_EQ(**journal, want);
  } else {
    ASSERT_TRUE(run.ok()) << run.error().to_string();
    EXPECT_FALSE(vacuum_file_exists(s.path(kVacuumJournalFile)));
  }

  ASSERT_TRUE(recover_vacuum_files(s.dir()).ok());
  test::expect_no_vacuum_files(s.dir());
  s.expect_new_store();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, VacuumCommitFaultTest,
    ::testing::Values(CommitFault{"snapshot_tmp_sync", FileOp::Sync, "/snapshot.bin.tmp", VacuumStage::CommitReady},
                      CommitFault{"snapshot_rename", FileOp::Rename, "/snapshot.bin.tmp",
                                  VacuumStage::SnapshotTempWritten},
                      CommitFault{"wal_reset", FileOp::Rename, "/wal.bin.tmp", VacuumStage::SnapshotReplaced},
                      CommitFault{"manifest", FileOp::Rename, "/integrity.bin.tmp", VacuumStage::WalReset},
                      CommitFault{"witness", FileOp::Rename, "/snapshot.witness.tmp", VacuumStage::WalReset},
                      CommitFault{"intent_removal", FileOp::Remove, "/vacuum.intent.v2", VacuumStage::WalReset},
                      CommitFault{"journal_removal", FileOp::Remove, "/vacuum.journal", VacuumStage::WalReset},
                      CommitFault{"leftover_removal", FileOp::Remove, "/snapshot.bin.vac", std::nullopt}),
    [](const ::testing::TestParamInfo<CommitFault>& info) { return std::string(info.param.name); });

// The fixed list names the seven twins first.
TEST(VacuumLeftoversTest, ListStartsWithTheTwins) {
  for (size_t i = 0; i < kDataFileNames.size(); ++i) {
    EXPECT_EQ(vacuum_leftover_files()[i], vacuum_twin_name(kDataFileNames[i]));
  }
}

// Every file of the fixed list goes, and every regular file whose UTF-8 name
// ends in ".vac" (a link to a regular file counts as one: the link goes, its
// target stays); a directory named ".vac", ".VAC" names, a name that is not
// UTF-8 and every other file stay.
TEST_F(VacuumCommitTest, LeftoversAreRemoved) {
  TempDir dir;
  for (std::string_view name : vacuum_leftover_files()) test::write_bytes(dir.file(name), "x");
  for (const char* name : {"snapshot.bin.vac", "other.vac", "UPPER.VAC", "\xff.vac", "keep.bin", ".vac"}) {
    test::write_bytes(dir.file(name), "x");
  }
  ASSERT_TRUE(create_dir_all(dir.file("sub.vac")).ok());
  ASSERT_EQ(::symlink("keep.bin", dir.file("link.vac").c_str()), 0);

  ASSERT_TRUE(remove_vacuum_leftovers(dir.path()).ok());
  std::vector<std::string> want = {"UPPER.VAC", "keep.bin", "sub.vac", "\xff.vac"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_dir(dir.path()).value(), want);
}

// A failed deletion, of a listed file or of one the scan finds, leaves that
// file and goes on with the others.
TEST_F(VacuumCommitTest, LeftoverDeletionFailuresAreIgnored) {
  for (const char* failing : {"vacuum.tmp", "stray.vac"}) {
    SCOPED_TRACE(failing);
    TempDir dir;
    for (const char* name : {"ids.bin.vac", "vacuum.tmp", "snapshot.bin.vac", "stray.vac"}) {
      test::write_bytes(dir.file(name), "x");
    }
    test::FailOnce::arm(FileOp::Remove, std::string("/") + failing, EACCES);
    ASSERT_TRUE(remove_vacuum_leftovers(dir.path()).ok());
    EXPECT_TRUE(test::FailOnce::fired);
    test::FailOnce::disarm();
    EXPECT_EQ(list_dir(dir.path()).value(), std::vector<std::string>{failing});
  }
}

TEST_F(VacuumCommitTest, UnlistableDirectoryIsAnError) {
  TempDir dir;
  Status removed = remove_vacuum_leftovers(dir.file("missing"));
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().kind(), IoErrorKind::NotFound);
}

}  // namespace
}  // namespace brindlex
