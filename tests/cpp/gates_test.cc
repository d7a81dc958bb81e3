#include "api/gates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/catch_up.h"
#include "index/admission.h"
#include "search/aggregate.h"
#include "storage/wal.h"
#include "store_handle_fixture.h"

// Counts the allocations of the thread that asks for it, so that a test can
// show a path allocates nothing. Every other allocation of the test binary
// passes through unchanged. All the unaligned forms are replaced, so that
// every pair stays malloc and free (the sanitizer checks that pairs match).
namespace {
thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;

void* counted_malloc(size_t size) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* counted_new(size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// GCC takes free() of what this operator new returned for a mismatch once the
// two are inlined into one caller; they do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) { return counted_new(size); }
void* operator new[](size_t size) { return counted_new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace brindlex {
namespace {

using test::HandleStore;

// The allocations `steps` makes on this thread.
template <class Steps>
uint64_t allocations_of(Steps steps) {
  t_allocations = 0;
  t_counting = true;
  steps();
  t_counting = false;
  return t_allocations;
}

// Another handle of the same store holding the process lock exclusive.
std::shared_ptr<ProcessLock> open_other_lock(const HandleStore& store) {
  Result<std::shared_ptr<ProcessLock>> other = ProcessLock::open(store.dir().path(), false, 1, 1);
  EXPECT_TRUE(other.ok());
  return std::move(other).value();
}

bool gate_lock_free(const Brindlex& handle) {
  if (!handle.proc_lock->gate().try_lock()) return false;
  handle.proc_lock->gate().unlock();
  return true;
}

void expect_refused(const Result<GateHold, PendingException>& gate, ExceptionType type, std::string_view message) {
  ASSERT_FALSE(gate.ok());
  EXPECT_EQ(gate.error().type, type);
  EXPECT_EQ(gate.error().message, message);
}

TEST(GatesTest, PoisonedHandleRefusesEveryGateWithTheLatestMessage) {
  HandleStore store;
  const Brindlex locking = store.open({.wal_sync_interval_ms = 0});
  const Brindlex lock_free = store.open({.wal_sync_interval_ms = 0, .non_blocking_reads = true});
  const Brindlex read_only = store.open({.open_readonly_wal = true});
  for (const Brindlex* handle : {&locking, &lock_free, &read_only}) {
    handle->poison->store("WAL sync failed: first");
    handle->poison->store("WAL sync failed: second");
    const std::string_view latest = "WAL sync failed: second";
    expect_refused(acquire_read_gate(*handle), ExceptionType::RecoveryRequiredError, latest);
    // Before the read-only refusal: a poisoned read-only handle is not merely read-only.
    expect_refused(acquire_write_gate(*handle), ExceptionType::RecoveryRequiredError, latest);
    const Result<void, PendingException> healthy = ensure_healthy(*handle->poison);
    ASSERT_FALSE(healthy.ok());
    EXPECT_EQ(healthy.error().message, latest);
    EXPECT_EQ(handle->poison->message(), std::string(latest));  // the check leaves the slot as it was
    EXPECT_TRUE(gate_lock_free(*handle));
  }
  // The aggregation passes the same gate.
  HandleReadGate gate(locking);
  const Result<std::string, PendingException> aggregated = aggregate_unique_core(
      {gate, locking.index->index_lock, locking.index->core}, {"{}", "g", "", {}, true, std::nullopt});
  ASSERT_FALSE(aggregated.ok());
  EXPECT_EQ(aggregated.error().type, ExceptionType::RecoveryRequiredError);
}

TEST(GatesTest, ReadOnlyWriteGateRefusesWithoutWaitingForAnyLock) {
  EXPECT_EQ(kReadOnlyHandleMessage.size(), 111u);
  HandleStore store;
  const Brindlex read_only = store.open({.proc_lock_timeout_ms = 50, .open_readonly_wal = true});
  Result<ProcessLockHold> other = ProcessLock::lock_gate(open_other_lock(store), true);
  ASSERT_TRUE(other.ok());
  // Had the gate tried the process lock, it would have timed out instead.
  expect_refused(acquire_write_gate(read_only), ExceptionType::PermissionError, kReadOnlyHandleMessage);
  EXPECT_TRUE(gate_lock_free(read_only));
  // Its reads do take the process lock, shared, and wait for the writer.
  const Result<GateHold, PendingException> read = acquire_read_gate(read_only);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().type, ExceptionType::TimeoutError);
  other->release_gate();
  Result<GateHold, PendingException> shared = acquire_read_gate(read_only);
  ASSERT_TRUE(shared.ok());
  EXPECT_TRUE(shared->holds_locks());
}

TEST(GatesTest, HeldProcessLockTimesOutAndLeavesTheGateLockFree) {
  HandleStore store;
  const Brindlex locking = store.open({.wal_sync_interval_ms = 0, .proc_lock_timeout_ms = 20});
  const Brindlex non_blocking =
      store.open({.wal_sync_interval_ms = 0, .proc_lock_timeout_ms = 20, .non_blocking_reads = true});
  Result<ProcessLockHold> other = ProcessLock::lock_gate(open_other_lock(store), true);
  ASSERT_TRUE(other.ok());
  const std::string path = store.dir().file(kProcLockFile);
  expect_refused(
      acquire_read_gate(locking), ExceptionType::TimeoutError,
      "Brindlex process lock acquisition timed out: process read lock timed out after 20ms (path=" + path + ")");
  EXPECT_TRUE(gate_lock_free(locking));
  expect_refused(
      acquire_write_gate(locking), ExceptionType::TimeoutError,
      "Brindlex process lock acquisition timed out: process write lock timed out after 20ms (path=" + path + ")");
  EXPECT_TRUE(gate_lock_free(locking));

  // non_blocking_reads: reads proceed without any lock, writes still take both.
  Result<GateHold, PendingException> read = acquire_read_gate(non_blocking);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->holds_locks());
  EXPECT_TRUE(gate_lock_free(non_blocking));
  ASSERT_FALSE(acquire_write_gate(non_blocking).ok());

  other->release_gate();
  Result<GateHold, PendingException> write = acquire_write_gate(non_blocking);
  ASSERT_TRUE(write.ok());
  EXPECT_TRUE(write->holds_locks());
}

TEST(GatesTest, GatesHoldTheGateLockInTheirModeUntilReleased) {
  HandleStore store;
  const Brindlex handle = store.open({.wal_sync_interval_ms = 0, .proc_lock_timeout_ms = 20});
  RecordedSharedMutex& gate = handle.proc_lock->gate();
  {
    Result<GateHold, PendingException> first = acquire_read_gate(handle);
    Result<GateHold, PendingException> second = acquire_read_gate(handle);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_FALSE(gate.try_lock());
    // Two read holds lock .proc_lock through two pooled handles; a writer of
    // another handle is shut out until both are gone.
    const std::shared_ptr<ProcessLock> other = open_other_lock(store);
    EXPECT_FALSE(ProcessLock::lock_gate(other, true).ok());
    first->release_gate();
    EXPECT_FALSE(first->holds_locks());
    EXPECT_FALSE(ProcessLock::lock_gate(other, true).ok());
  }
  EXPECT_TRUE(gate_lock_free(handle));
  {
    Result<GateHold, PendingException> write = acquire_write_gate(handle);
    ASSERT_TRUE(write.ok());
    EXPECT_FALSE(gate.try_lock_shared());
    // A moved hold keeps its locks; the moved-from one releases nothing.
    GateHold moved = std::move(write).value();
    EXPECT_FALSE(gate.try_lock_shared());
    EXPECT_FALSE(ProcessLock::lock_gate(open_other_lock(store), false).ok());
  }
  EXPECT_TRUE(gate_lock_free(handle));
  EXPECT_TRUE(ProcessLock::lock_gate(open_other_lock(store), true).ok());
}

TEST(GatesTest, SetPublicationFlagRefusesWritesAndReleasesTheHold) {
  EXPECT_EQ(kInterruptedCheckpointMessage.size(), 100u);
  HandleStore store;
  const Brindlex locking = store.open({.wal_sync_interval_ms = 0, .proc_lock_timeout_ms = 20});
  const Brindlex external = store.open({.wal_sync_interval_ms = 0, .assume_external_process_lock = true});
  // Another handle's mapping of the same byte, as an interrupted checkpoint
  // in another process leaves it.
  const std::shared_ptr<ProcessLock> other = open_other_lock(store);
  other->set_publication_flag(1);
  for (const Brindlex* handle : {&locking, &external}) {
    expect_refused(acquire_write_gate(*handle), ExceptionType::RecoveryRequiredError, kInterruptedCheckpointMessage);
    EXPECT_TRUE(gate_lock_free(*handle));
    EXPECT_TRUE(ProcessLock::lock_gate(other, true).ok());  // the process lock was given back
    EXPECT_EQ(other->publication_flag(), 1);                // and the flag left alone
    EXPECT_FALSE(handle->poison->message().has_value());
    EXPECT_TRUE(acquire_read_gate(*handle).ok());
  }
  other->set_publication_flag(0);
  for (const Brindlex* handle : {&locking, &external}) {
    Result<GateHold, PendingException> write = acquire_write_gate(*handle);
    ASSERT_TRUE(write.ok());
    // Both hold their gate lock; only the locking one the process lock.
    EXPECT_TRUE(write->holds_locks());
    EXPECT_FALSE(gate_lock_free(*handle));
    EXPECT_EQ(ProcessLock::lock_gate(other, true).ok(), handle == &external);
  }
}

TEST(GatesTest, LockFreePinsCountAsOpenReaders) {
  HandleStore store;
  const Brindlex locking = store.open({.wal_sync_interval_ms = 0});
  const Brindlex lock_free = store.open({.wal_sync_interval_ms = 0, .assume_external_process_lock = true});
  {
    ViewPin pin = pin_published_view(locking);
    EXPECT_EQ(locking.open_readers->load(), 0u);  // its gate excludes the vacuum instead
    EXPECT_EQ(pin.shared_view(), locking.index->published_view_cell.load());
  }
  {
    ViewPin first = pin_published_view(lock_free);
    ViewPin second = pin_published_view(lock_free);
    EXPECT_EQ(lock_free.open_readers->load(), 2 * kRunningReaderUnit);
    EXPECT_EQ(first.shared_view(), lock_free.index->published_view_cell.load());
    {
      ViewPin moved = std::move(first);
      EXPECT_EQ(lock_free.open_readers->load(), 2 * kRunningReaderUnit);
    }
    EXPECT_EQ(lock_free.open_readers->load(), kRunningReaderUnit);
  }
  EXPECT_EQ(lock_free.open_readers->load(), 0u);

  // A pin waits while the vacuum's drain holds the reader mutex.
  std::unique_lock drain(*lock_free.reader_mutex);
  std::atomic<bool> pinned{false};
  std::thread query([&] {
    ViewPin pin = pin_published_view(lock_free);
    pinned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pinned.load());
  EXPECT_EQ(lock_free.open_readers->load(), 0u);
  drain.unlock();
  query.join();
  EXPECT_TRUE(pinned.load());
  EXPECT_EQ(lock_free.open_readers->load(), 0u);
}

TEST(GatesTest, UncontendedGatesAndPinsAllocateNothing) {
  HandleStore store;
  const Brindlex locking = store.open({.wal_sync_interval_ms = 0});
  const Brindlex lock_free = store.open({.wal_sync_interval_ms = 0, .non_blocking_reads = true});
  auto pass = [&] {
    for (const Brindlex* handle : {&locking, &lock_free}) {
      {
        Result<GateHold, PendingException> read = acquire_read_gate(*handle);
        ASSERT_TRUE(read.ok());
        ViewPin pin = pin_published_view(*handle);
      }
      Result<GateHold, PendingException> write = acquire_write_gate(*handle);
      ASSERT_TRUE(write.ok());
    }
  };
  // The first pass fills the lock-file pool; from then on handles are reused.
  pass();
  EXPECT_EQ(allocations_of([&] {
              for (int i = 0; i < 100; ++i) pass();
            }),
            0u);
  // The counter itself works.
  EXPECT_GT(allocations_of([] {
              int* volatile p = new int(1);
              delete p;
            }),
            0u);
}

// The change count decides whether a gate looks at wal.bin at all. A
// record appended behind the handle's back without a raise goes unseen by
// the quiet check; a raise from any lock of the store (here another lock's
// open) sends the next check of either gate to the file, and the write gate
// then replays the record.
TEST(GatesTest, OnlyARaisedChangeCountSendsTheCheckToTheLog) {
  HandleStore store;
  const Brindlex handle = store.open({.wal_sync_interval_ms = 0});
  // As the read gate asks, with the gate lock held.
  auto moved = [&] {
    std::shared_lock gate(handle.proc_lock->gate());
    return store_moved(handle);
  };
  ASSERT_TRUE(acquire_write_gate(handle).ok());  // current from here on
  EXPECT_FALSE(moved());
  {
    Result<File> log = open_wal_file(store.dir().file("wal.bin"));
    ASSERT_TRUE(log.ok());
    WalWriter unnoticed(std::move(log).value(), 0);
    ASSERT_TRUE(encode_wal_add_record(unnoticed, {"late", "late body", std::nullopt, "{}", std::nullopt}).ok());
  }
  ASSERT_EQ(handle.wal->writer.log_state().value(), WalWriter::LogState::Grew);
  auto has_late = [&] {
    std::shared_lock lock(handle.index->index_lock);
    return find_row_by_external_id(handle.index->core, "late");
  };
  EXPECT_FALSE(moved());
  ASSERT_TRUE(acquire_write_gate(handle).ok());
  EXPECT_FALSE(has_late());

  const std::shared_ptr<ProcessLock> other = open_other_lock(store);
  EXPECT_TRUE(moved());
  ASSERT_TRUE(acquire_write_gate(handle).ok());
  EXPECT_TRUE(has_late());
  EXPECT_FALSE(moved());
}

// Readers and writers of two handles of one store over one value: a writer changes it twice
// inside its gate, so a reader that ever sees an odd value shares the gate
// with a writer. The threads take the handle's locks in their order (gate,
// process lock, reader mutex, index lock), which ThreadSanitizer checks for
// inversions.
TEST(GatesTest, WriteGatesExcludeReadersAndWritersOfEveryHandle) {
  HandleStore store;
  const Brindlex first = store.open({.wal_sync_interval_ms = 0, .proc_lock_timeout_ms = 60'000});
  const Brindlex second = store.open({.wal_sync_interval_ms = 0, .proc_lock_timeout_ms = 60'000});
  const Brindlex lock_free = store.open({.wal_sync_interval_ms = 0, .non_blocking_reads = true});
  // Loads and stores, never a read-modify-write: writers that overlap lose
  // counts.
  std::atomic<uint64_t> value{0};
  std::atomic<bool> odd_seen{false};
  std::vector<std::thread> threads;
  for (const Brindlex* handle : {&first, &second}) {
    threads.emplace_back([&, handle] {
      for (int i = 0; i < 200; ++i) {
        Result<GateHold, PendingException> write = acquire_write_gate(*handle);
        ASSERT_TRUE(write.ok()) << write.error().message;
        value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::this_thread::yield();  // widens the window another gate could enter
        value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        // As the vacuum's swap: the reader mutex, then the index lock.
        std::lock_guard drain(*handle->reader_mutex);
        std::unique_lock swap(handle->index->index_lock);
      }
    });
    threads.emplace_back([&, handle] {
      for (int i = 0; i < 200; ++i) {
        Result<GateHold, PendingException> read = acquire_read_gate(*handle);
        ASSERT_TRUE(read.ok()) << read.error().message;
        ViewPin pin = pin_published_view(*handle);
        std::shared_lock text_phase(handle->index->index_lock);
        if (value.load(std::memory_order_relaxed) % 2 != 0) odd_seen = true;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      Result<GateHold, PendingException> read = acquire_read_gate(lock_free);
      ViewPin pin = pin_published_view(lock_free);
      std::shared_lock text_phase(lock_free.index->index_lock);
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(odd_seen.load());
  EXPECT_EQ(value.load(), 800u);
  EXPECT_EQ(lock_free.open_readers->load(), 0u);
}

}  // namespace
}  // namespace brindlex
