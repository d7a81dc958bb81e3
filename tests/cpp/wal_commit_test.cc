#include "storage/wal_commit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "wal_test_util.h"

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using test::FaultPlan;
using test::kHourMs;
using test::LogCells;

class WalCommitTest : public test::WalFixture {
 protected:
  LogCells open(uint64_t capacity, uint64_t interval_ms) { return LogCells::open(path_, capacity, interval_ms); }
  // Appends one record; answers its frame.
  std::string append(const LogCells& cells, const WalEntry& entry) {
    Result<uint64_t> n = encode_wal_record(cells.writer(), entry);
    EXPECT_TRUE(n.ok()) << n.error().to_string();
    std::string payload;
    encode_wal_entry(entry, payload);
    return test::frame_of(payload);
  }
  std::string log() const { return test::file_bytes(path_); }

  std::string path_ = dir_.file("wal.bin");
};

TEST_F(WalCommitTest, IntervalZeroSyncsEveryCommit) {
  LogCells cells = open(1 << 16, 0);
  std::string expected;
  for (int i = 1; i <= 3; ++i) {
    const WalClock::time_point before = WalClock::now();
    cells.age_last_sync(1h);
    expected += append(cells, test::add_entry("id" + std::to_string(i), "text"));
    ASSERT_TRUE(commit_wal_append(cells.parts()).ok());
    EXPECT_EQ(FaultPlan::count(FileOp::Sync), i);
    EXPECT_EQ(cells.writer().buffered_bytes(), 0u);
    EXPECT_EQ(log(), expected);
    EXPECT_GE(cells.last_sync->at, before);
  }
}

TEST_F(WalCommitTest, CommitInsideTheIntervalLeavesTheSyncPending) {
  LogCells cells = open(1 << 16, kHourMs);
  cells.age_last_sync(2h);
  const WalClock::time_point before = WalClock::now();
  const std::string first = append(cells, test::add_entry("a", "b"));
  ASSERT_TRUE(commit_wal_append(cells.parts()).ok());
  EXPECT_EQ(FaultPlan::count(FileOp::Sync), 1);
  EXPECT_EQ(log(), first);
  EXPECT_FALSE(cells.pending());
  const WalClock::time_point synced_at = cells.last_sync->at;
  EXPECT_GE(synced_at, before);

  // Within the interval: the record is written out, in one write, and its
  // sync is left to the flusher.
  const std::string second = append(cells, test::delete_entry("a"));
  ASSERT_TRUE(commit_wal_append(cells.parts()).ok());
  EXPECT_EQ(FaultPlan::count(FileOp::Sync), 1);
  EXPECT_EQ(FaultPlan::count(FileOp::Write), 2);
  EXPECT_EQ(cells.writer().buffered_bytes(), 0u);
  EXPECT_EQ(log(), first + second);
  EXPECT_TRUE(cells.pending());
  EXPECT_EQ(cells.last_sync->at, synced_at);
  // The deferring commit started the flusher.
  EXPECT_TRUE(test::eventually([] { return test::threads_named("brindlex-wal-sy") == 1; }));

  // Once the interval has passed the next commit syncs everything.
  cells.age_last_sync(2h);
  ASSERT_TRUE(commit_wal_append(cells.parts()).ok());
  EXPECT_EQ(FaultPlan::count(FileOp::Sync), 2);
  EXPECT_EQ(log(), first + second);
  EXPECT_FALSE(cells.pending());

  // A write-out that fails within the interval fails the commit without
  // poisoning: the caller rolls the unacknowledged record back.
  append(cells, test::add_entry("f", "g"));
  FaultPlan::fail(FileOp::Write, ENOSPC);
  Status failed = commit_wal_append(cells.parts());
  FaultPlan::pass();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_code(), std::optional<int>(ENOSPC));
  EXPECT_EQ(cells.poison->message(), std::nullopt);
}

TEST_F(WalCommitTest, BackgroundFailureFailsTheNextCommit) {
  LogCells cells = open(1 << 16, kHourMs);
  const std::string failure = "background WAL sync failed: Input/output error (os error 5)";
  cells.sync_state->error.store(failure);
  cells.age_last_sync(2h);
  append(cells, test::add_entry("a", "b"));
  Status committed = commit_wal_append(cells.parts());
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(committed.error().to_string(), failure);
  EXPECT_EQ(cells.poison->message(), failure);
  // Not the commit's own sync: the teardown does not retry it.
  EXPECT_EQ(cells.poison->error()->reason(), IoErrorReason::None);
  EXPECT_FALSE(cells.sync_state->error.take().has_value());
  // Nothing was written or synced.
  EXPECT_EQ(FaultPlan::count(FileOp::Write), 0);
  EXPECT_EQ(FaultPlan::count(FileOp::Sync), 0);
  EXPECT_EQ(cells.writer().file_len().value(), 0u);
}

TEST_F(WalCommitTest, FailedInlineSyncPoisonsWithTheLatestFailure) {
  const struct {
    FileOp op;
    int code;
    const char* text;
  } cases[] = {
      {FileOp::Sync, EIO, "Input/output error (os error 5)"},
      {FileOp::Write, ENOSPC, "No space left on device (os error 28)"},
  };
  LogCells cells = open(1 << 16, kHourMs);
  for (const auto& c : cases) {
    cells.age_last_sync(2h);
    const WalClock::time_point stale = cells.last_sync->at;
    cells.sync_state->sync_pending.store(true);
    append(cells, test::add_entry("a", "b"));
    FaultPlan::fail(c.op, c.code);
    Status committed = commit_wal_append(cells.parts());
    FaultPlan::pass();
    ASSERT_FALSE(committed.ok());
    // The caller sees the I/O error itself; the poison names the sync.
    EXPECT_EQ(committed.error().os_code(), c.code);
    EXPECT_EQ(cells.poison->message(), std::string("WAL sync failed: ") + c.text);
    EXPECT_EQ(cells.poison->error()->reason(), IoErrorReason::WalSyncFailed);
    EXPECT_FALSE(cells.pending());
    EXPECT_EQ(cells.last_sync->at, stale);
  }
}

TEST_F(WalCommitTest, RollbackCutsTheFileBackAndSyncs) {
  LogCells cells = open(1 << 16, kHourMs);
  cells.age_last_sync(2h);
  const std::string kept = append(cells, test::add_entry("a", "b"));
  ASSERT_TRUE(commit_wal_append(cells.parts()).ok());

  // A synced append whose insertion failed: the file is longer than the target.
  const uint64_t target = cells.writer().logical_len().value();
  cells.age_last_sync(2h);
  append(cells, test::add_entry("c", "d"));
  ASSERT_TRUE(commit_wal_append(cells.parts()).ok());
  ASSERT_GT(cells.writer().file_len().value(), target);
  int syncs = FaultPlan::count(FileOp::Sync);
  cells.age_last_sync(2h);
  WalClock::time_point before = WalClock::now();
  ASSERT_TRUE(roll_back_wal(cells.parts(), target).ok());
  EXPECT_EQ(log(), kept);
  EXPECT_EQ(FaultPlan::count(FileOp::Sync), syncs + 1);
  EXPECT_GE(cells.last_sync->at, before);

  // A target equal to the file's length still syncs and stamps.
  cells.sync_state->sync_pending.store(true);
  cells.age_last_sync(2h);
  before = WalClock::now();
  ASSERT_TRUE(roll_back_wal(cells.parts(), target).ok());
  EXPECT_EQ(log(), kept);
  EXPECT_EQ(FaultPlan::count(FileOp::Sync), syncs + 2);
  EXPECT_GE(cells.last_sync->at, before);
  EXPECT_FALSE(cells.pending());

  // Failures of the cut and of the sync are returned.
  append(cells, test::delete_entry("a"));
  FaultPlan::fail(FileOp::Resize, EIO);
  EXPECT_EQ(roll_back_wal(cells.parts(), target).error().os_code(), EIO);
  FaultPlan::fail(FileOp::Sync, EIO);
  EXPECT_EQ(roll_back_wal(cells.parts(), target).error().os_code(), EIO);
}

TEST_F(WalCommitTest, RollbackWritesOutRecordsBufferedBeforeItsTarget) {
  // A 200-byte buffer: `kept`, appended before the target, waits in it when
  // the next record's payload no longer fits and its write-out fails. The
  // rollback puts exactly `kept` back and writes it out; while the disk
  // refuses, that fails and `kept` stays buffered.
  LogCells cells = open(200, kHourMs);
  cells.age_last_sync(2h);
  const std::string synced = append(cells, test::add_entry("a", "b"));
  ASSERT_TRUE(commit_wal_append(cells.parts()).ok());
  const std::string kept = append(cells, test::add_entry("c", "kept"));
  const uint64_t target = cells.writer().logical_len().value();

  FaultPlan::fail(FileOp::Write, ENOSPC);
  Result<uint64_t> failed = encode_wal_record(cells.writer(), test::add_entry("e", std::string(300, 'x')));
  ASSERT_FALSE(failed.ok());
  Status rolled = roll_back_wal(cells.parts(), target);
  FaultPlan::pass();
  ASSERT_FALSE(rolled.ok());
  EXPECT_EQ(rolled.error().os_code(), std::optional<int>(ENOSPC));
  EXPECT_EQ(log(), synced);
  EXPECT_EQ(cells.writer().buffered_bytes(), kept.size());

  ASSERT_TRUE(roll_back_wal(cells.parts(), target).ok());
  EXPECT_EQ(log(), synced + kept);
  EXPECT_EQ(cells.writer().buffered_bytes(), 0u);
  EXPECT_EQ(cells.writer().followed_len(), target);
  EXPECT_FALSE(cells.pending());  // written out whole, then synced
}

TEST_F(WalCommitTest, RollbackAfterAPartialWriteOutKeepsExactlyTheAcknowledgedBytes) {
  // A file size limit makes the kernel take part of what is written and
  // refuse the rest. The limit ends inside the deferred record (the rollback
  // puts its missing bytes back) or inside the failed record (the rollback
  // cuts the file); either way the log holds exactly the two acknowledged
  // records.
  for (uint64_t extra : {20, 60}) {
    LogCells cells = open(100, kHourMs);
    ASSERT_TRUE(cells.writer().truncate_file(0).ok());
    cells.age_last_sync(2h);
    const std::string synced = append(cells, test::add_entry("a", "b"));
    ASSERT_TRUE(commit_wal_append(cells.parts()).ok());
    const std::string deferred = append(cells, test::add_entry("c", "d"));
    ASSERT_TRUE(commit_wal_append(cells.parts()).ok());
    const uint64_t target = cells.writer().logical_len().value();

    std::optional<Result<uint64_t>> failed;
    Status rolled = test::with_file_size_limit(synced.size() + extra, [&] {
      failed = encode_wal_record(cells.writer(), test::add_entry("e", std::string(200, 'x')));
      return roll_back_wal(cells.parts(), target);
    });

    ASSERT_FALSE(failed->ok()) << extra;
    EXPECT_EQ(failed->error().os_code(), EFBIG) << extra;
    ASSERT_TRUE(rolled.ok()) << extra << rolled.error().to_string();
    EXPECT_EQ(cells.writer().logical_len().value(), target) << extra;
    ASSERT_TRUE(cells.writer().sync_all().ok());
    EXPECT_EQ(log(), synced + deferred) << extra;
  }
}

TEST_F(WalCommitTest, RollbackShortOfAcknowledgedBytesFails) {
  LogCells cells = open(1 << 16, kHourMs);
  const std::string kept = append(cells, test::add_entry("a", "b"));
  ASSERT_TRUE(cells.writer().flush_buffer().ok());
  append(cells, test::delete_entry("a"));
  const uint64_t target = cells.writer().logical_len().value() + 10;
  Status rolled = roll_back_wal(cells.parts(), target);
  ASSERT_FALSE(rolled.ok());
  EXPECT_EQ(rolled.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(rolled.error().to_string(),
            "WAL rolled back to byte " + std::to_string(target) +
                " but 10 acknowledged bytes buffered before it could be neither flushed nor recovered; records "
                "inside the sync interval may be lost");
  EXPECT_EQ(cells.writer().buffered_bytes(), 0u);
  EXPECT_EQ(log(), kept + test::frame_of(test::delete_payload("a")));
}

TEST_F(WalCommitTest, ResetEmptiesTheLog) {
  LogCells cells = open(64, kHourMs);
  append(cells, test::add_entry("a", "b"));
  append(cells, test::add_entry("c", "d"));
  cells.sync_state->sync_pending.store(true);
  cells.sync_state->error.store("background WAL sync failed: x");
  cells.poison->store("WAL sync failed: y");
  ASSERT_GT(cells.writer().file_len().value(), 0u);
  ASSERT_GT(cells.writer().buffered_bytes(), 0u);
  cells.age_last_sync(2h);
  const WalClock::time_point before = WalClock::now();

  Result<File> old = File::open(path_, {});
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE(reset_wal(cells.parts()).ok());
  EXPECT_EQ(exists(path_).value(), true);
  EXPECT_EQ(log(), "");
  // A new file took the name: whoever holds the old one sees it unlinked.
  EXPECT_EQ(old->metadata().value().links, 0u);
  EXPECT_EQ(cells.writer().followed_len(), 0u);
  EXPECT_EQ(cells.writer().log_state().value(), WalWriter::LogState::Same);
  EXPECT_EQ(cells.writer().logical_len().value(), 0u);
  EXPECT_GE(cells.last_sync->at, before);
  EXPECT_FALSE(cells.pending());
  // Reset leaves both slots alone.
  EXPECT_EQ(cells.sync_state->error.take(), "background WAL sync failed: x");
  EXPECT_EQ(cells.poison->message(), "WAL sync failed: y");

  // The writer goes on over the emptied file.
  const std::string next = append(cells, test::delete_entry("a"));
  ASSERT_TRUE(cells.writer().sync_all().ok());
  EXPECT_EQ(log(), next);

  // A log that vanished is created again.
  ASSERT_TRUE(remove_file(path_).ok());
  ASSERT_TRUE(reset_wal(cells.parts()).ok());
  EXPECT_EQ(exists(path_).value(), true);
}

TEST_F(WalCommitTest, FailedResetLeavesTheWriterInPlace) {
  LogCells cells = open(1 << 16, kHourMs);
  const std::string first = append(cells, test::add_entry("a", "b"));

  // A failed write-out changes nothing.
  FaultPlan::fail(FileOp::Write, EIO);
  EXPECT_EQ(reset_wal(cells.parts()).error().os_code(), EIO);
  EXPECT_EQ(cells.writer().buffered_bytes(), first.size());
  EXPECT_EQ(log(), "");

  // A failed replacement keeps the old writer, which still works.
  FaultPlan::fail(FileOp::Rename, EIO);
  EXPECT_EQ(reset_wal(cells.parts()).error().os_code(), EIO);
  FaultPlan::fail(FileOp::Sync, EIO, 1);  // the old file's sync is ignored; the new file's is not
  EXPECT_EQ(reset_wal(cells.parts()).error().os_code(), EIO);
  FaultPlan::pass();
  const std::string second = append(cells, test::delete_entry("a"));
  ASSERT_TRUE(cells.writer().sync_all().ok());
  EXPECT_EQ(log().substr(log().size() - second.size()), second);
}

}  // namespace
}  // namespace brindlex
