#include "storage/process_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/file.h"
#include "index_test_util.h"

namespace brindlex {
namespace {

using test::ScopedEnv;
using test::TempDir;

constexpr uint64_t kShortMs = 2;
constexpr uint64_t kLongMs = 60'000;

std::shared_ptr<ProcessLock> open_lock(const TempDir& dir, bool read_only, uint64_t timeout_ms = kShortMs,
                                       uint64_t backoff_us = 1) {
  auto lock = ProcessLock::open(dir.path(), read_only, timeout_ms, backoff_us);
  EXPECT_TRUE(lock.ok()) << lock.error().to_string();
  return lock.ok() ? *lock : nullptr;
}

// The process lock in mode "write" or "read", taken as the gates take it:
// with the lock's gate lock held in the same mode.
Result<File> acquire_gated(ProcessLock& lock, bool exclusive) {
  if (exclusive) {
    std::unique_lock gate(lock.gate());
    return lock.acquire_proc_lock(true, "write");
  }
  std::shared_lock gate(lock.gate());
  return lock.acquire_proc_lock(false, "read");
}

std::string timeout_text(const TempDir& dir, const char* mode, const char* duration) {
  return std::string("process ") + mode + " lock timed out after " + duration + " (path=" + dir.file(".proc_lock") +
         ")";
}

// Runs `child` in a forked process and answers its exit status (-1 when it
// did not exit normally). The child never returns into the test runner.
template <class F>
int run_in_child(F child) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessLockSettings, ResolutionAndNotation) {
  {
    ScopedEnv timeout("BRINDLEX_PROC_LOCK_TIMEOUT_MS", nullptr);
    ScopedEnv backoff("BRINDLEX_PROC_LOCK_SLEEP_BACKOFF_US", nullptr);
    EXPECT_EQ(proc_lock_timeout_ms(std::nullopt), 5000u);
    EXPECT_EQ(proc_lock_backoff_us(), 50u);
  }
  ScopedEnv timeout("BRINDLEX_PROC_LOCK_TIMEOUT_MS", " 250 ");
  ScopedEnv backoff("BRINDLEX_PROC_LOCK_SLEEP_BACKOFF_US", "7");
  EXPECT_EQ(proc_lock_timeout_ms(std::nullopt), 250u);
  EXPECT_EQ(proc_lock_timeout_ms(0), 0u);  // the constructor's value wins
  EXPECT_EQ(proc_lock_backoff_us(), 7u);

  const std::pair<uint64_t, const char*> durations[] = {
      {1, "1ms"},       {250, "250ms"},  {999, "999ms"}, {1000, "1s"},   {1500, "1.5s"},
      {1001, "1.001s"}, {1010, "1.01s"}, {5000, "5s"},   {60000, "60s"}, {UINT64_MAX, "18446744073709551.615s"},
  };
  for (const auto& [ms, text] : durations) EXPECT_EQ(format_lock_duration(ms), text) << ms;
}

TEST(ProcessLockSettings, WaitPhases) {
  const std::pair<uint32_t, LockWait> phases[] = {
      {1, LockWait::Spin},     {64, LockWait::Spin},    {65, LockWait::Yield},
      {1024, LockWait::Yield}, {1025, LockWait::Sleep}, {UINT32_MAX, LockWait::Sleep},
  };
  for (const auto& [attempt, wait] : phases) EXPECT_EQ(proc_lock_wait_after(attempt), wait) << attempt;
}

TEST(ProcessLockSettings, ErrorMapping) {
  PendingException timed_out = proc_lock_error(IoError(IoErrorKind::TimedOut, "process write lock timed out"));
  EXPECT_EQ(timed_out, (PendingException{ExceptionType::TimeoutError,
                                         "Brindlex process lock acquisition timed out: process write lock timed out"}));
  PendingException failed = proc_lock_error(IoError::from_errno(ENOENT));
  EXPECT_EQ(failed,
            (PendingException{ExceptionType::OSError,
                              "Brindlex process lock acquisition failed: No such file or directory (os error 2)"}));
}

// Two writable locks and a read-only one over one directory.
struct ThreeLocks {
  TempDir dir;
  std::shared_ptr<ProcessLock> a = open_lock(dir, false);
  std::shared_ptr<ProcessLock> b = open_lock(dir, false);
  std::shared_ptr<ProcessLock> reader = (test::make_file(dir, "docs.bin", 0), open_lock(dir, true));
};

// The change count as the file holds it: bytes 8 to 15 in the machine's order.
uint64_t stored_change_count(const TempDir& dir) {
  const std::string bytes = read_file(dir.file(".proc_lock")).value();
  uint64_t count = 0;
  if (bytes.size() >= 16) std::memcpy(&count, bytes.data() + 8, sizeof count);
  return count;
}

TEST(ProcessLockTest, WritableOpenCreatesTheLockFile) {
  TempDir dir;
  auto lock = open_lock(dir, false, 0, 0);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->timeout_ms(), 1u);  // 0 counts as 1
  EXPECT_EQ(lock->backoff_us(), 1u);
  EXPECT_EQ(lock->lock_path(), dir.file(".proc_lock"));
  // The flag, then the change count, raised once by the open.
  std::string expected(16, '\0');
  expected[8] = '\1';
  EXPECT_EQ(read_file(dir.file(".proc_lock")).value(), expected);
  EXPECT_EQ(lock->publication_flag(), uint8_t{0});
  EXPECT_EQ(lock->change_count(), uint64_t{1});
  EXPECT_EQ(lock->pooled_handles(), 1u);
}

TEST(ProcessLockTest, AOneByteLockFileGrowsAndKeepsItsFlag) {
  TempDir dir;
  {
    Result<File> old = File::open(dir.file(".proc_lock"), {.write = true, .create = true});
    ASSERT_TRUE(old.ok());
    ASSERT_TRUE(old->write_all("\x01", 1).ok());
  }
  auto lock = open_lock(dir, false);
  ASSERT_TRUE(lock);
  EXPECT_EQ(read_file(dir.file(".proc_lock")).value().size(), 16u);
  EXPECT_EQ(lock->publication_flag(), uint8_t{1});
  EXPECT_EQ(lock->change_count(), uint64_t{1});
}

// Exclusive holds raise the count, shared ones do not; every writable handle
// of every process sees the same count, and a read-only handle has none.
TEST(ProcessLockTest, ExclusiveHoldsRaiseTheSharedChangeCount) {
  ThreeLocks locks;
  auto& [dir, a, b, reader] = locks;
  ASSERT_TRUE(a && b && reader);
  ASSERT_EQ(a->change_count(), uint64_t{2});  // one raise per open
  EXPECT_FALSE(reader->change_count().has_value());
  EXPECT_FALSE(reader->raise_change_count().has_value());

  struct Step {
    const char* what;
    std::shared_ptr<ProcessLock> lock;
    int kind;  // 0 shared, 1 exclusive, 2 gate only
    uint64_t raise;
  };
  const Step steps[] = {{"shared", a, 0, 0},
                        {"exclusive", a, 1, 1},
                        {"exclusive other", b, 1, 1},
                        {"gate only", b, 2, 1},
                        {"shared other", b, 0, 0}};
  for (const Step& step : steps) {
    const uint64_t before = *a->change_count();
    {
      std::optional<ProcessLockHold> hold;
      if (step.kind == 2) {
        hold.emplace(ProcessLock::lock_gate_only(step.lock));
      } else {
        Result<ProcessLockHold> locked = ProcessLock::lock_gate(step.lock, step.kind == 1);
        ASSERT_TRUE(locked.ok()) << step.what;
        hold.emplace(std::move(locked).value());
      }
      if (step.kind != 0) {
        EXPECT_EQ(step.lock->count_before_hold(), before) << step.what;
      }
    }
    EXPECT_EQ(*b->change_count(), before + step.raise) << step.what;
    EXPECT_EQ(stored_change_count(dir), before + step.raise) << step.what;
  }
  const uint64_t before_child = *a->change_count();
  EXPECT_EQ(run_in_child([&b = b, before_child] { return b->raise_change_count() == before_child ? 0 : 1; }), 0);
  EXPECT_EQ(a->change_count(), before_child + 1);

  // The handle's own mark.
  EXPECT_FALSE(a->current_at(before_child + 1));
  {
    std::shared_lock gate(a->gate());
    a->mark_current_at(before_child + 1);
  }
  EXPECT_TRUE(a->current_at(before_child + 1));
  EXPECT_FALSE(b->current_at(before_child + 1));
}

TEST(ProcessLockTest, PublicationFlagIsSharedByWritableHandles) {
  ThreeLocks locks;
  auto& [dir, a, b, reader] = locks;
  a->set_publication_flag(1);
  EXPECT_EQ(b->publication_flag(), uint8_t{1});
  EXPECT_EQ(read_file(dir.file(".proc_lock")).value()[0], '\x01');
  EXPECT_EQ(run_in_child([&a = a] { return *a->publication_flag() == 1 ? 0 : 1; }), 0);

  EXPECT_EQ(run_in_child([&b = b] {
              b->set_publication_flag(0);
              return 0;
            }),
            0);
  EXPECT_EQ(a->publication_flag(), uint8_t{0});

  // A read-only handle maps no flag and ignores stores into it.
  EXPECT_FALSE(reader->publication_flag().has_value());
  reader->set_publication_flag(1);
  EXPECT_EQ(a->publication_flag(), uint8_t{0});

  // A later writable open keeps the byte it finds.
  a->set_publication_flag(1);
  EXPECT_EQ(open_lock(dir, false)->publication_flag(), uint8_t{1});
}

TEST(ProcessLockTest, HandlesOfOneProcessConflict) {
  TempDir dir;
  auto a = open_lock(dir, false);
  auto b = open_lock(dir, false);

  auto held = ProcessLock::lock_gate(a, true);
  ASSERT_TRUE(held.ok());
  for (bool exclusive : {true, false}) {
    auto refused = acquire_gated(*b, exclusive);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(refused.error().to_string(), timeout_text(dir, exclusive ? "write" : "read", "2ms"));
  }
  // The refused attempts closed their handles; b's pool is empty now.
  EXPECT_EQ(b->pooled_handles(), 0u);

  held->release_gate();
  EXPECT_FALSE(held->holds_locks());
  EXPECT_EQ(a->pooled_handles(), 1u);
  auto then = ProcessLock::lock_gate(b, true);
  ASSERT_TRUE(then.ok()) << then.error().to_string();
  then->release_gate();

  // Shared holds of both handles coexist and keep a writer out.
  auto ra = ProcessLock::lock_gate(a, false);
  auto rb = ProcessLock::lock_gate(b, false);
  ASSERT_TRUE(ra.ok());
  ASSERT_TRUE(rb.ok());
  auto writer = open_lock(dir, false);
  EXPECT_EQ(acquire_gated(*writer, true).error().kind(), IoErrorKind::TimedOut);
}

TEST(ProcessLockTest, ZeroTimeoutStillTriesOnce) {
  TempDir dir;
  auto a = open_lock(dir, false);
  auto b = open_lock(dir, false, 0);
  auto first = acquire_gated(*b, true);
  ASSERT_TRUE(first.ok());
  b->release_proc_lock(std::move(*first));
  auto held = acquire_gated(*a, true);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(acquire_gated(*b, true).error().to_string(), timeout_text(dir, "write", "1ms"));
}

TEST(ProcessLockTest, FailedGateLeavesTheGateLockFree) {
  TempDir dir;
  auto a = open_lock(dir, false);
  auto b = open_lock(dir, false);
  auto held = ProcessLock::lock_gate(a, true);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(a->gate().try_lock_shared());  // a's gate is held exclusive

  auto refused = ProcessLock::lock_gate(b, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(proc_lock_error(refused.error()).type, ExceptionType::TimeoutError);
  ASSERT_TRUE(b->gate().try_lock());
  b->gate().unlock();

  auto shared_refused = ProcessLock::lock_gate(b, false);
  ASSERT_FALSE(shared_refused.ok());
  ASSERT_TRUE(b->gate().try_lock());
  b->gate().unlock();

  held = ProcessLockHold();  // releases
  EXPECT_TRUE(a->gate().try_lock());
  a->gate().unlock();
}

TEST(ProcessLockTest, WaiterGetsTheLockWhenReleasedInTime) {
  TempDir dir;
  auto a = open_lock(dir, false);
  auto b = open_lock(dir, false, kLongMs, 1);
  auto held = acquire_gated(*a, true);
  ASSERT_TRUE(held.ok());
  // Released only after the waiter has passed its spins and yields and
  // sleeps between attempts.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    a->release_proc_lock(std::move(*held));
  });
  auto got = acquire_gated(*b, true);
  releaser.join();
  ASSERT_TRUE(got.ok()) << got.error().to_string();
}

TEST(ProcessLockTest, ReadGatesOfOneHandleEachGetAHandle) {
  TempDir dir;
  auto lock = open_lock(dir, false, kLongMs);
  constexpr int kThreads = 4;
  std::barrier all_hold(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto hold = ProcessLock::lock_gate(lock, false);
      if (!hold.ok()) ++failures;
      all_hold.arrive_and_wait();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(lock->pooled_handles(), static_cast<size_t>(kThreads));

  // Taken again one at a time, the pooled handles serve without opening more.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ProcessLock::lock_gate(lock, false).ok());
  EXPECT_EQ(lock->pooled_handles(), static_cast<size_t>(kThreads));
}

TEST(ProcessLockTest, ReadOnlyLockFallsBackToDocsFile) {
  TempDir dir;
  auto none = ProcessLock::open(dir.path(), true, kShortMs, 1);
  ASSERT_FALSE(none.ok());  // neither .proc_lock nor docs.bin
  EXPECT_EQ(none.error().kind(), IoErrorKind::NotFound);
  EXPECT_FALSE(exists(dir.file(".proc_lock")).value());

  test::make_file(dir, "docs.bin", 0);
  auto reader = open_lock(dir, true);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(exists(dir.file(".proc_lock")).value());

  // Its reads lock docs.bin, so a writer that creates and holds .proc_lock
  // later does not keep them out.
  auto writer = open_lock(dir, false);
  auto held = acquire_gated(*writer, true);
  ASSERT_TRUE(held.ok());
  auto read = acquire_gated(*reader, false);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  reader->release_proc_lock(std::move(*read));

  // A read-only lock opened once .proc_lock exists waits for the writer.
  auto late_reader = open_lock(dir, true);
  EXPECT_EQ(acquire_gated(*late_reader, false).error().to_string(), timeout_text(dir, "read", "2ms"));
}

TEST(ProcessLockTest, OtherFailuresAreReturnedAtOnce) {
  TempDir dir;
  const std::string store = dir.file("store");
  ASSERT_TRUE(create_dir_all(store).ok());
  auto lock = ProcessLock::open(store, false, kLongMs, 1);
  ASSERT_TRUE(lock.ok());
  auto held = acquire_gated(*(*lock), true);
  ASSERT_TRUE(held.ok());
  // The pool is empty and a new handle cannot be opened: no retries, even
  // with a minute to go.
  ASSERT_TRUE(remove_dir_all(store).ok());
  auto failed = acquire_gated(*(*lock), false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(proc_lock_error(failed.error()).message,
            "Brindlex process lock acquisition failed: No such file or directory (os error 2)");
}

TEST(ProcessLockTest, LocksExcludeAcrossProcesses) {
  TempDir dir;
  auto parent = open_lock(dir, false);
  auto held = ProcessLock::lock_gate(parent, true);
  ASSERT_TRUE(held.ok());

  // A child's own lock waits for the parent's and times out.
  EXPECT_EQ(run_in_child([&] {
              auto own = ProcessLock::open(dir.path(), false, kShortMs, 1);
              if (!own.ok()) return 2;
              auto r = acquire_gated(*(*own), false);
              return !r.ok() && r.error().kind() == IoErrorKind::TimedOut ? 0 : 1;
            }),
            0);

  // A child that lets go of the hold it inherited does not release the
  // parent's lock.
  EXPECT_EQ(run_in_child([&] {
              held->release_gate();
              return 0;
            }),
            0);
  auto other = open_lock(dir, false);
  EXPECT_EQ(acquire_gated(*other, false).error().kind(), IoErrorKind::TimedOut);

  held->release_gate();
  auto free_now = acquire_gated(*other, true);
  ASSERT_TRUE(free_now.ok());
  other->release_proc_lock(std::move(*free_now));
}

TEST(ProcessLockTest, ForkedChildNeverSharesPooledHandles) {
  TempDir dir;
  auto lock = open_lock(dir, false);
  ASSERT_EQ(lock->pooled_handles(), 1u);
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child takes the write lock through the lock it inherited.
    auto hold = ProcessLock::lock_gate(lock, true);
    char c = hold.ok() ? 'y' : 'n';
    if (::write(to_parent[1], &c, 1) != 1) ::_exit(3);
    if (::read(to_child[0], &c, 1) != 1) ::_exit(4);
    ::_exit(hold.ok() ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // Had the child locked through the pooled descriptor, the parent would be
  // granted the same lock through it.
  auto refused = acquire_gated(*lock, true);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(lock->pooled_handles(), 0u);
  ASSERT_EQ(::write(to_child[1], &c, 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);

  auto after = acquire_gated(*lock, true);
  EXPECT_TRUE(after.ok());
}

}  // namespace
}  // namespace brindlex
