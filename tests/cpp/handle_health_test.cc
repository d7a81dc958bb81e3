#include "storage/handle_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/catch_up.h"
#include "api/gates.h"
#include "api/read_txn.h"
#include "api/write_methods.h"
#include "common/file.h"
#include "store_handle_fixture.h"

namespace brindlex {
namespace {

using test::HandleStore;

// Fails every read of wal.bin while set, as a failing disk would.
std::atomic<bool> fail_log_reads{false};
int failing_log_reads(FileOp op, std::string_view path) {
  return fail_log_reads.load() && op == FileOp::Read && path.ends_with("/wal.bin") ? EIO : 0;
}

// Whether begin_read refuses as on a handle due for a reload.
void expect_transaction_refused(const Brindlex& handle) {
  Result<ReadTxn, PendingException> refused = begin_read(handle);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), (PendingException{ExceptionType::MemoryError, std::string(kIndexReloadDueMessage)}));
}

uint64_t indexed_rows(const Brindlex& handle) {
  std::shared_lock<IndexLock> shared(handle.index->index_lock);
  return handle.index->core.valid.cardinality();
}

// A writable handle whose index holds a document that the log lacks (a
// failed batch kept it and could not log it) is due for a reload until one
// succeeds: a transaction cannot begin on it, and a read passes the write
// gate first, whose catch-up loads the store afresh and clears the flag; a
// reload that fails leaves the flag set and fails the read, and the next
// read retries it.
TEST(HandleHealthTest, AReloadDueClearsOnlyOnceAReloadSucceeded) {
  set_fault_hook(failing_log_reads);
  for (const bool lock_free : {false, true}) {
    SCOPED_TRACE(lock_free ? "reads take no lock" : "reads take the gate");
    HandleStore store;
    const Brindlex handle = store.open({.wal_sync_interval_ms = 0, .non_blocking_reads = lock_free});
    ASSERT_TRUE(add_document(handle, "a", "alpha", std::nullopt, std::nullopt, std::nullopt).ok());
    ASSERT_TRUE(add_document(handle, "b", "beta", std::nullopt, std::nullopt, std::nullopt).ok());
    {
      Result<GateHold, PendingException> gate = acquire_write_gate(handle);
      ASSERT_TRUE(gate.ok());
      {
        std::unique_lock<IndexLock> exclusive(handle.index->index_lock);
        test::add_document(handle.index->core, "unlogged", "gamma");
      }
      fail_log_reads = true;
      EXPECT_FALSE(reload_store_index(handle).ok());
      fail_log_reads = false;
    }
    EXPECT_TRUE(handle.reload_due->due());
    EXPECT_EQ(indexed_rows(handle), 3u);
    expect_transaction_refused(handle);

    fail_log_reads = true;
    EXPECT_FALSE(acquire_read_gate(handle).ok());
    fail_log_reads = false;
    EXPECT_TRUE(handle.reload_due->due());
    expect_transaction_refused(handle);

    EXPECT_TRUE(acquire_read_gate(handle).ok());
    EXPECT_FALSE(handle.reload_due->due());
    EXPECT_EQ(indexed_rows(handle), 2u);
    EXPECT_TRUE(begin_read(handle).ok());
    EXPECT_TRUE(ensure_healthy(*handle.poison).ok());
  }
  set_fault_hook(nullptr);
}

}  // namespace
}  // namespace brindlex
