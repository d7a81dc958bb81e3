#include "api/teardown.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/gates.h"
#include "store_handle_fixture.h"
#include "wal_test_util.h"

namespace brindlex {
namespace {

// The sanitizers' allocators are not fork-safe while other threads free: a
// forked child's teardown frees, and can block for good on a size-class lock
// that a thread of the parent held at the fork (seen about once in 30 runs).
// glibc's malloc takes its locks around fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_FORK_UNDER_SANITIZER() \
  GTEST_SKIP() << "fork with freeing threads is not supported by the sanitizer allocator"
#else
#define SKIP_FORK_UNDER_SANITIZER() static_cast<void>(0)
#endif

using test::FaultPlan;
using test::HandleStore;
using test::kHourMs;

// Stands in for the interpreter lock: runs a check at each of the two points
// where the teardown lets go of it and takes it back.
struct InterpreterProbe final : InterpreterLock {
  std::function<void()> at_release = [] {};
  std::function<void()> at_reacquire = [] {};
  int released = 0;
  int reacquired = 0;

  void release() override {
    ++released;
    at_release();
  }
  void reacquire() override {
    ++reacquired;
    at_reacquire();
  }
};

class TeardownTest : public ::testing::Test {
 protected:
  void SetUp() override { FaultPlan::install(); }
  void TearDown() override { set_fault_hook(nullptr); }

  uint64_t wal_len() const {
    struct stat st;
    EXPECT_EQ(::stat(store_.dir().file(kWalFile).c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
  }

  // Appends one Add and, with `commit`, commits it as a write does: the
  // record goes to the file, and with an interval the commit right after the
  // open defers its sync. Without, the record stays in the writer's buffer,
  // as in the middle of a write. Answers the record's size.
  static uint64_t append_record(const Brindlex& handle, const std::string& id, bool commit) {
    std::lock_guard<std::shared_mutex> writer_hold(handle.wal->lock);
    Result<uint64_t> bytes = encode_wal_record(handle.wal->writer, test::add_entry(id, "some content"));
    EXPECT_TRUE(bytes.ok());
    if (commit) {
      EXPECT_TRUE(commit_wal_append(handle.wal_parts()).ok());
    }
    return bytes.ok() ? *bytes : 0;
  }

  // States the flusher registry holds for live handles: the probe state is
  // never registered, so removing it only drops the dead entries.
  static size_t live_flusher_entries() {
    static const auto probe = std::make_shared<WalSyncState>(1, nullptr, nullptr, nullptr);
    WalFlusherRegistry::process().remove(probe);
    return WalFlusherRegistry::process().entry_count();
  }

  HandleStore store_;
};

TEST_F(TeardownTest, DeferredCommitBecomesDurableAndTheHandleLeavesBothRegistries) {
  Brindlex handle = store_.open({.wal_sync_interval_ms = kHourMs});
  record_loaded_generation(handle.index->index_lock, store_.dir().path());
  const uint64_t record = append_record(handle, "doc-1", true);
  ASSERT_GT(record, 0u);
  ASSERT_TRUE(handle.sync_state->sync_pending.load());
  // In the file at once; only its sync waits.
  ASSERT_EQ(wal_len(), record);
  const int syncs_before = FaultPlan::count(FileOp::Sync);

  // What a read transaction would keep, and what must go with the record.
  const std::shared_ptr<IndexHandleParts> index = handle.index;
  const std::shared_ptr<WalSyncState> state = handle.sync_state;
  const std::weak_ptr<ProcessLock> proc_lock = handle.proc_lock;
  const IndexLock& key = index->index_lock;
  ASSERT_TRUE(GenerationRegistry::process().contains(key));
  const size_t registered = live_flusher_entries();

  InterpreterProbe interpreter;
  interpreter.at_release = [&] {
    EXPECT_FALSE(GenerationRegistry::process().contains(key));
    EXPECT_EQ(FaultPlan::count(FileOp::Sync), syncs_before);  // the sync runs with the lock released
  };
  interpreter.at_reacquire = [&] {
    EXPECT_EQ(FaultPlan::count(FileOp::Sync), syncs_before + 1);
    EXPECT_FALSE(state->sync_pending.load());
    EXPECT_EQ(live_flusher_entries(), registered - 1);
    EXPECT_FALSE(proc_lock.expired());  // dropped only with the lock held again
  };
  testing::internal::CaptureStderr();
  close_handle(std::move(handle), &interpreter);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(interpreter.released, 1);
  EXPECT_EQ(interpreter.reacquired, 1);
  EXPECT_TRUE(proc_lock.expired());
  EXPECT_EQ(wal_len(), record);
  EXPECT_EQ(test::file_bytes(store_.dir().file(kWalFile)).size(), record);
  // The index a transaction holds still answers.
  EXPECT_NE(index->published_view_cell.load(), nullptr);

  // A second handle on the directory records its own generation.
  Brindlex again = store_.open({.wal_sync_interval_ms = kHourMs});
  record_loaded_generation(again.index->index_lock, store_.dir().path());
  EXPECT_TRUE(GenerationRegistry::process().contains(again.index->index_lock));
  close_handle(std::move(again));
}

TEST_F(TeardownTest, PoisonWarningAndWhenTheFinalSyncRuns) {
  struct Case {
    const char* label;
    bool read_only;
    std::optional<std::string> poison;
    IoErrorReason reason;
    bool syncs;
  };
  const IoErrorReason inline_failure = IoErrorReason::WalSyncFailed;
  const std::vector<Case> cases = {
      {"healthy, nothing buffered", false, std::nullopt, IoErrorReason::None, false},
      {"inline sync failure retried with nothing buffered", false, "WAL sync failed: disk gone", inline_failure, true},
      {"background failure alone", false, "background WAL sync failed: disk gone", IoErrorReason::None, false},
      {"the text alone decides nothing", false, "WAL sync failed: disk gone", IoErrorReason::None, false},
      {"read-only never syncs", true, "WAL sync failed: disk gone", inline_failure, false},
  };
  for (const Case& c : cases) {
    Brindlex handle = store_.open({.wal_sync_interval_ms = 0, .open_readonly_wal = c.read_only});
    if (c.poison) handle.poison->store(*c.poison, c.reason);
    const int syncs_before = FaultPlan::count(FileOp::Sync);
    testing::internal::CaptureStderr();
    close_handle(std::move(handle));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(FaultPlan::count(FileOp::Sync) - syncs_before, c.syncs ? 1 : 0) << c.label;
    EXPECT_EQ(warnings, c.poison ? "Brindlex warning: closing poisoned handle: " + *c.poison + "\n" : "") << c.label;
  }
}

TEST_F(TeardownTest, FailedFinalSyncWarnsAndLeavesTheSyncPending) {
  const std::string eio = std::string(std::strerror(EIO)) + " (os error 5)";
  for (const FileOp op : {FileOp::Write, FileOp::Sync}) {
    HandleStore store;
    Brindlex handle = store.open({.wal_sync_interval_ms = kHourMs});
    append_record(handle, "doc-1", true);
    // A record still in the buffer, which the final sync writes out first.
    append_record(handle, "doc-2", false);
    const std::shared_ptr<WalSyncState> state = handle.sync_state;

    FaultPlan::fail(op, EIO);
    testing::internal::CaptureStderr();
    close_handle(std::move(handle));
    const std::string warnings = testing::internal::GetCapturedStderr();
    FaultPlan::pass();
    EXPECT_EQ(warnings, "Brindlex warning: WAL sync failed during handle drop: " + eio + "\n");
    EXPECT_TRUE(state->sync_pending.load());
  }
}

TEST_F(TeardownTest, ForkedChildLeavesTheLogAndTheParentsLockAlone) {
  SKIP_FORK_UNDER_SANITIZER();
  Brindlex handle = store_.open({.wal_sync_interval_ms = kHourMs});
  // Left in the parent's buffer: the child must not write it.
  const uint64_t record = append_record(handle, "doc-1", false);
  ASSERT_EQ(wal_len(), 0u);
  Result<GateHold, PendingException> gate = acquire_write_gate(handle);
  ASSERT_TRUE(gate.ok());
  // As if the flusher were mid-sync at the fork: the child's copy of the
  // WAL writer lock is held by a thread the child does not have.
  handle.wal->lock.lock();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // a teardown waiting for the inherited lock dies here
    testing::internal::CaptureStderr();
    close_handle(std::move(handle));
    ::_exit(testing::internal::GetCapturedStderr().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  handle.wal->lock.unlock();
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(wal_len(), 0u);

  // The parent still holds the process lock: another handle's lock conflicts.
  Result<std::shared_ptr<ProcessLock>> rival = ProcessLock::open(store_.dir().path(), false, 1, 1);
  ASSERT_TRUE(rival.ok());
  EXPECT_FALSE(ProcessLock::lock_gate(*rival, true).ok());

  gate->release_gate();
  close_handle(std::move(handle));
  EXPECT_EQ(wal_len(), record);  // written once, by the parent
}

// A child forked while parent threads held the handle's locks (a poisoned
// handle, whose poison slot a flusher may hold) takes none of them in its
// teardown and warns of nothing; the gates refuse it first of all.
TEST_F(TeardownTest, ForkedChildTakesNoLockOfTheHandleAndWarnsOfNothing) {
  SKIP_FORK_UNDER_SANITIZER();
  Brindlex handle = store_.open({.wal_sync_interval_ms = kHourMs});
  const uint64_t record = append_record(handle, "doc-1", true);
  Result<GateHold, PendingException> gate = acquire_write_gate(handle);
  ASSERT_TRUE(gate.ok());
  handle.poison->store("WAL sync failed: Input/output error (os error 5)");
  handle.wal->lock.lock();
  handle.index->index_lock.lock();
  handle.reader_mutex->lock();
  handle.replay_cursor->lock.lock();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // a teardown waiting for an inherited lock dies here
    const std::string refusal = "this handle was opened by process " + std::to_string(::getppid()) +
                                "; a forked child must open its own handle";
    int failures = 0;
    for (const Result<GateHold, PendingException>& refused : {acquire_read_gate(handle), acquire_write_gate(handle)}) {
      if (refused.ok() || refused.error().type != ExceptionType::OSError || refused.error().message != refusal) {
        ++failures;
      }
    }
    testing::internal::CaptureStderr();
    close_handle(std::move(handle));
    if (!testing::internal::GetCapturedStderr().empty()) ++failures;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  handle.replay_cursor->lock.unlock();
  handle.reader_mutex->unlock();
  handle.index->index_lock.unlock();
  handle.wal->lock.unlock();
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(wal_len(), record);  // the child wrote nothing

  gate->release_gate();
  testing::internal::CaptureStderr();
  close_handle(std::move(handle));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("closing poisoned handle"), std::string::npos);
}

}  // namespace
}  // namespace brindlex
