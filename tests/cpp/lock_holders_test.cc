/*
 * Checks that a recorded lock knows which thread holds it and in what mode, and that index and
 * store calls abort when the caller's locks are wrong. The first test drives the lock's assertions
 * directly from two threads; the second makes real calls with locks missing, held too weakly, and
 * finally held as required.
 */
#include "common/lock_holders.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "api/catch_up.h"
#include "api/gates.h"
#include "index/insert_delete.h"
#include "index/record_readers.h"
#include "store_handle_fixture.h"

namespace brindlex {
namespace {

#if BRINDLEX_DCHECK
// Runs f on a thread of its own and waits for it.
template <class F>
void on_other_thread(F&& f) {
  // Joining at once keeps the caller's locals alive for lambdas that capture by reference, and the
  // caller's own hold in place while f runs.
  std::thread(std::forward<F>(f)).join();
}

TEST(LockHoldersDeathTest, EachThreadSeesOnlyItsOwnHolds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecordedSharedMutex lock("the test lock");
  lock.assert_not_held();
  EXPECT_DEATH(lock.assert_held(), "lock_holders_test.cc:[0-9]+: lock assertion failed: the test lock held");
  {
    std::shared_lock shared(lock);
    lock.assert_held();
    EXPECT_DEATH(lock.assert_held_exclusive(), "the test lock held exclusive");
    on_other_thread([&] {
      std::shared_lock also(lock);
      lock.assert_held();
    });
    // The other thread's release left this thread's hold recorded.
    lock.assert_held();
    EXPECT_DEATH(lock.assert_not_held(), "the test lock not held");
  }
  {
    std::unique_lock exclusive(lock);
    lock.assert_held_exclusive();
    lock.assert_held();
    // This thread only asserts: locking here would deadlock, since the exclusive holder is waiting
    // in join.
    on_other_thread([&] { lock.assert_not_held(); });
  }
  lock.assert_not_held();
  EXPECT_DEATH(lock.assert_held_exclusive(), "the test lock held exclusive");
}

// A call made without the lock its header requires stops at its top.
TEST(LockHoldersDeathTest, ACallWithoutItsLockStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::HandleStore store;
  const Brindlex handle = store.open({.wal_sync_interval_ms = 0});
  CoreIndex& core = handle.index->core;
  EXPECT_DEATH((void)insert_document(core, {"a", "text", std::nullopt, "{}"}, true),
               "insert_delete.cc:[0-9]+: lock assertion failed: the index lock held exclusive");
  // The insert above died in a child process, so no "a" exists here; the lock check has to fire
  // before the lookup.
  EXPECT_DEATH(delete_by_external_id(core, "a"), "the index lock held exclusive");
  EXPECT_DEATH((void)read_external_id(core, 0), "the index lock held");
  EXPECT_DEATH((void)catch_up_with_store(handle), "the gate lock held exclusive");
  {
    // The read gate does not pass for the write gate.
    Result<GateHold, PendingException> read = acquire_read_gate(handle);
    ASSERT_TRUE(read.ok());
    EXPECT_DEATH((void)catch_up_with_store(handle), "the gate lock held exclusive");
  }
  Result<GateHold, PendingException> write = acquire_write_gate(handle);
  ASSERT_TRUE(write.ok());
  {
    std::shared_lock shared(handle.index->index_lock);
    EXPECT_DEATH((void)insert_document(core, {"a", "text", std::nullopt, "{}"}, true), "the index lock held exclusive");
    // The write gate is held now, so the call gets past its gate check and stops at the index
    // lock, which even a shared hold violates.
    EXPECT_DEATH((void)catch_up_with_store(handle), "the index lock not held");
  }
  // The shared hold ended with its block; the same thread still holding it would deadlock here.
  // Earlier inserts died in children, so this first one gets id 0.
  std::unique_lock exclusive(handle.index->index_lock);
  EXPECT_TRUE(insert_document(core, {"a", "text", std::nullopt, "{}"}, true).ok());
  EXPECT_EQ(read_external_id(core, 0), "a");
}
#endif

}  // namespace
}  // namespace brindlex
