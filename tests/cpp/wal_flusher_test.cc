#include "storage/wal_flusher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wal_test_util.h"

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using test::FaultPlan;
using test::kHourMs;
using test::LogCells;

class WalFlusherTest : public test::WalFixture {
 protected:
  // A handle's cells over its own log, with one record buffered and a sync
  // pending when `pending`; its last sync lies `age` back.
  LogCells handle(const std::string& name, uint64_t interval_ms, std::chrono::nanoseconds age, bool pending) {
    LogCells cells = LogCells::open(dir_.file(name), 1 << 16, interval_ms);
    EXPECT_TRUE(encode_wal_record(cells.writer(), test::add_entry(name, "content")).ok());
    cells.age_last_sync(age);
    cells.sync_state->sync_pending.store(pending);
    return cells;
  }
  std::string log(const std::string& name) const { return test::file_bytes(dir_.file(name)); }
};

TEST_F(WalFlusherTest, TickSettingIsClamped) {
  const struct {
    const char* value;
    int64_t ms;
  } cases[] = {{nullptr, 20}, {"abc", 20},   {"-5", 20},     {"0", 1},
               {"7", 7},      {" +15 ", 15}, {"1000", 1000}, {"5000", 1000}};
  for (const auto& c : cases) {
    test::ScopedEnv env("BRINDLEX_WAL_FLUSHER_TICK_MS", c.value);
    EXPECT_EQ(wal_flusher_tick().count(), c.ms) << (c.value ? c.value : "unset");
  }
}

TEST_F(WalFlusherTest, PassSyncsOnlyDueStates) {
  WalFlusherRegistry registry;
  LogCells due = handle("due", 1, 1h, true);
  LogCells recent = handle("recent", kHourMs, 1s, true);
  LogCells idle = handle("idle", 1, 1h, false);
  for (const LogCells* cells : {&due, &recent, &idle}) registry.add(cells->sync_state);
  const WalClock::time_point before = WalClock::now();
  registry.run_pass();

  EXPECT_EQ(due.writer().buffered_bytes(), 0u);
  EXPECT_EQ(log("due").size(), 12u + 4 + 11 + 15 + 1 + 10 + 1);
  EXPECT_FALSE(due.pending());
  EXPECT_GE(due.last_sync->at, before);
  EXPECT_EQ(FaultPlan::count(FileOp::Sync), 1);
  // Pending but synced within its interval: left for a later pass.
  EXPECT_TRUE(recent.pending());
  EXPECT_GT(recent.writer().buffered_bytes(), 0u);
  // Not pending: never visited, whatever its age.
  EXPECT_GT(idle.writer().buffered_bytes(), 0u);
  EXPECT_EQ(log("idle"), "");

  recent.age_last_sync(2h);
  registry.run_pass();
  EXPECT_FALSE(recent.pending());
  EXPECT_EQ(recent.writer().buffered_bytes(), 0u);
  EXPECT_EQ(FaultPlan::count(FileOp::Sync), 2);
  EXPECT_EQ(log("idle"), "");
}

TEST_F(WalFlusherTest, RegistryDropsDeadAndRemovedEntries) {
  WalFlusherRegistry registry;
  LogCells a = handle("a", 1, 1h, true);
  LogCells b = handle("b", 1, 1h, true);
  LogCells c = handle("c", 1, 1h, true);
  for (const LogCells* cells : {&a, &b, &c}) registry.add(cells->sync_state);
  EXPECT_EQ(registry.entry_count(), 3u);

  // A state without owners is dead; the next visit drops it and writes
  // nothing for it.
  std::weak_ptr<WalWriterCell> b_writer = b.wal;
  b = LogCells();
  EXPECT_TRUE(b_writer.expired());
  EXPECT_EQ(registry.entry_count(), 3u);
  registry.run_pass();
  EXPECT_EQ(registry.entry_count(), 2u);
  EXPECT_EQ(log("b"), "");

  // Removal drops the handle's own entry and the dead ones; a pass then
  // leaves the removed handle's log alone.
  LogCells d = handle("d", 1, 1h, true);
  registry.add(d.sync_state);
  c.sync_state->sync_pending.store(true);
  ASSERT_TRUE(encode_wal_record(c.writer(), test::delete_entry("c")).ok());
  std::weak_ptr<WalSyncState> a_state = a.sync_state;
  a = LogCells();
  registry.remove(c.sync_state);
  EXPECT_EQ(registry.entry_count(), 1u);
  registry.run_pass();
  EXPECT_TRUE(c.pending());
  EXPECT_EQ(d.writer().buffered_bytes(), 0u);
  EXPECT_TRUE(a_state.expired());
}

TEST_F(WalFlusherTest, FailedBackgroundSyncPoisonsOnceAndSurfacesAtCommit) {
  const struct {
    FileOp op;
    bool bytes_stay_buffered;
  } cases[] = {{FileOp::Write, true}, {FileOp::Sync, false}};
  for (const auto& c : cases) {
    WalFlusherRegistry registry;
    LogCells cells = handle("log", 1, 1h, true);
    registry.add(cells.sync_state);
    const WalClock::time_point stale = cells.last_sync->at;
    FaultPlan::fail(c.op, EIO);
    const int attempts = FaultPlan::count(c.op);
    registry.run_pass();
    const std::string message = "background WAL sync failed: Input/output error (os error 5)";
    EXPECT_EQ(cells.poison->message(), message);
    EXPECT_FALSE(cells.pending());
    EXPECT_EQ(cells.last_sync->at, stale);
    EXPECT_EQ(cells.writer().buffered_bytes() > 0, c.bytes_stay_buffered);
    // Later passes do not retry.
    registry.run_pass();
    EXPECT_EQ(FaultPlan::count(c.op), attempts + 1);
    FaultPlan::pass();

    // The handle's next commit fails with the stored text and clears it.
    Status committed = commit_wal_append(cells.parts());
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(committed.error().to_string(), message);
    EXPECT_FALSE(cells.sync_state->error.take().has_value());
    EXPECT_EQ(cells.poison->message(), message);
  }
}

TEST_F(WalFlusherTest, ProcessThreadSyncsRegisteredStates) {
  test::ScopedEnv tick("BRINDLEX_WAL_FLUSHER_TICK_MS", "1");
  LogCells first = handle("first", 1, 1h, true);
  LogCells second = handle("second", 1, 1h, false);
  register_wal_flush(first.sync_state);
  register_wal_flush(second.sync_state);
  start_wal_flusher_once();
  EXPECT_TRUE(test::eventually([&] { return !first.pending(); }));
  EXPECT_GT(log("first").size(), 0u);
  EXPECT_EQ(first.poison->message(), std::nullopt);
  // One thread serves every handle of the process.
  EXPECT_TRUE(test::eventually([] { return test::threads_named("brindlex-wal-sy") == 1; }));

  // A deferring commit of the second handle writes its record out; the same
  // thread syncs it.
  int syncs = 0;
  {
    std::lock_guard<std::shared_mutex> writer_hold(second.wal->lock);
    second.age_last_sync(0ns);
    syncs = FaultPlan::count(FileOp::Sync);
    ASSERT_TRUE(commit_wal_append(second.parts()).ok());
    EXPECT_EQ(FaultPlan::count(FileOp::Write), 2);
    EXPECT_EQ(FaultPlan::count(FileOp::Sync), syncs);
    EXPECT_GT(log("second").size(), 0u);
  }
  EXPECT_TRUE(test::eventually([&] { return !second.pending(); }));
  EXPECT_EQ(FaultPlan::count(FileOp::Sync), syncs + 1);

  // After unregistering, the thread leaves the log alone.
  unregister_wal_flush(first.sync_state);
  unregister_wal_flush(second.sync_state);
  EXPECT_EQ(WalFlusherRegistry::process().entry_count(), 0u);
  // A pass that began before the removal may still visit the handle once.
  std::this_thread::sleep_for(20ms);
  const size_t synced = log("first").size();
  std::unique_lock<std::shared_mutex> writer_hold(first.wal->lock);
  ASSERT_TRUE(encode_wal_record(first.writer(), test::delete_entry("first")).ok());
  first.sync_state->sync_pending.store(true);
  writer_hold.unlock();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(first.pending());
  EXPECT_EQ(log("first").size(), synced);
  EXPECT_EQ(test::threads_named("brindlex-wal-sy"), 1);
}

TEST_F(WalFlusherTest, ForkedChildHasAnEmptyRegistryAndItsOwnThread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer starts no thread in the child of a process with threads";
#endif
  test::ScopedEnv tick("BRINDLEX_WAL_FLUSHER_TICK_MS", "1");
  // The parent's handle keeps a record buffered with its sync pending; its
  // long interval keeps the parent's own thread from syncing it meanwhile.
  LogCells parent = handle("parent", kHourMs, 1s, true);
  register_wal_flush(parent.sync_state);
  ASSERT_TRUE(test::eventually([] { return test::threads_named("brindlex-wal-sy") == 1; }));
  const std::string child_log = dir_.file("child");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    if (test::threads_named("brindlex-wal-sy") != 0) failures |= 1;
    if (WalFlusherRegistry::process().entry_count() != 0) failures |= 2;
    // Even once due, the inherited state is not the child's to sync.
    parent.age_last_sync(2h);
    WalFlusherRegistry::process().run_pass();
    if (parent.writer().sync_all().ok() || !parent.pending()) failures |= 4;
    // A handle opened in the child is served by a thread of the child.
    LogCells own = LogCells::open(child_log, 1 << 16, 1);
    if (!encode_wal_record(own.writer(), test::add_entry("child", "x")).ok()) failures |= 8;
    own.age_last_sync(1h);
    own.sync_state->sync_pending.store(true);
    register_wal_flush(own.sync_state);
    if (!test::eventually([&] { return !own.pending(); })) failures |= 16;
    if (test::threads_named("brindlex-wal-sy") != 1) failures |= 32;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(log("parent"), "");
  EXPECT_GT(log("child").size(), 0u);
  EXPECT_EQ(WalFlusherRegistry::process().entry_count(), 1u);
  unregister_wal_flush(parent.sync_state);
  std::lock_guard<std::shared_mutex> writer_hold(parent.wal->lock);
  ASSERT_TRUE(parent.writer().sync_all().ok());
  EXPECT_GT(log("parent").size(), 0u);
}

}  // namespace
}  // namespace brindlex
