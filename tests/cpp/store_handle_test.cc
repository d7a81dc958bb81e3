/*
 * Opens store handles on a temporary directory and checks how environment variables and open
 * options become settings, and what state a new handle starts with. Variables must be set before
 * the open, since that is when settings are resolved. HandleStore lets several handles be opened
 * on the same directory, and the flusher registry is shared by the whole process, so its entries
 * are checked by differences and not by fixed counts.
 */
#include "api/store_handle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "index/published_view.h"
#include "index_test_util.h"
#include "storage/wal_flusher.h"
#include "store_handle_fixture.h"

namespace brindlex {
namespace {

using test::HandleStore;
using test::ScopedEnv;

// One row sets a variable and reads one number back from the opened handle. Using double for all
// of them lets counts and the fractional balance share a table; the expected whole numbers are far
// below 2^53, so the conversion loses nothing.
struct SettingCase {
  const char* variable;
  const char* value;  // nullptr: unset
  double expected;    // NaN: the value must come back as NaN
  std::function<double(const Brindlex&)> field;
};

double threshold(const Brindlex& h) { return static_cast<double>(h.persist_wal_threshold_bytes); }
double balance(const Brindlex& h) { return h.index->fold_balance; }
double min_delta(const Brindlex& h) { return static_cast<double>(h.index->fold_min_delta); }
double buffer(const Brindlex& h) { return static_cast<double>(h.wal_buffer_bytes); }
// Asks the log writer itself, so these rows show that the buffer size reaches the writer and not
// just the handle's own field.
double writer_capacity(const Brindlex& h) { return static_cast<double>(h.wal->writer.capacity()); }
double interval(const Brindlex& h) { return static_cast<double>(h.wal_sync_interval_ms); }
// The timeout and backoff are read from the lock, which the fixture opens with resolved values
// before the handle is assembled.
double lock_timeout(const Brindlex& h) { return static_cast<double>(h.proc_lock->timeout_ms()); }
double lock_backoff(const Brindlex& h) { return static_cast<double>(h.proc_lock->backoff_us()); }

// An unset variable gives the default. Zero becomes 1 for the threshold, the minimum delta and
// both lock settings, but stays 0 for the buffer and the sync interval. The balance is held
// between 0.05 and 1000, so 0.001 gives 0.05 and inf gives 1000; "four" is no number and gives the
// default 4.0, while "nan" passes through the limits.
TEST(StoreHandleSettings, ResolutionTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<SettingCase> cases = {
      {"BRINDLEX_PERSIST_WAL_THRESHOLD_BYTES", nullptr, 268435456, threshold},
      {"BRINDLEX_PERSIST_WAL_THRESHOLD_BYTES", "0", 1, threshold},
      {"BRINDLEX_PERSIST_WAL_THRESHOLD_BYTES", "12345", 12345, threshold},
      {"BRINDLEX_FOLD_MIN_DELTA", nullptr, 256, min_delta},
      {"BRINDLEX_FOLD_MIN_DELTA", "0", 1, min_delta},
      {"BRINDLEX_FOLD_BALANCE", nullptr, 4.0, balance},
      {"BRINDLEX_FOLD_BALANCE", "0.001", 0.05, balance},
      {"BRINDLEX_FOLD_BALANCE", "1e9", 1000, balance},
      {"BRINDLEX_FOLD_BALANCE", "inf", 1000, balance},
      {"BRINDLEX_FOLD_BALANCE", "four", 4.0, balance},
      {"BRINDLEX_FOLD_BALANCE", "nan", nan, balance},
      {"BRINDLEX_WAL_BUFFER_BYTES", nullptr, 4194304, buffer},
      {"BRINDLEX_WAL_BUFFER_BYTES", "0", 0, buffer},
      {"BRINDLEX_WAL_BUFFER_BYTES", "0", 0, writer_capacity},
      {"BRINDLEX_WAL_BUFFER_BYTES", "4096", 4096, writer_capacity},
      {"BRINDLEX_WAL_SYNC_INTERVAL_MS", nullptr, 250, interval},
      {"BRINDLEX_WAL_SYNC_INTERVAL_MS", "0", 0, interval},
      {"BRINDLEX_WAL_SYNC_INTERVAL_MS", "17", 17, interval},
      {"BRINDLEX_PROC_LOCK_TIMEOUT_MS", nullptr, 5000, lock_timeout},
      {"BRINDLEX_PROC_LOCK_TIMEOUT_MS", "0", 1, lock_timeout},
      {"BRINDLEX_PROC_LOCK_SLEEP_BACKOFF_US", nullptr, 50, lock_backoff},
      {"BRINDLEX_PROC_LOCK_SLEEP_BACKOFF_US", "0", 1, lock_backoff},
  };
  HandleStore store;
  for (const SettingCase& c : cases) {
    // A null value unsets the variable, so the rows for defaults do not depend on the environment
    // the tests were started in.
    ScopedEnv env(c.variable, c.value);
    const Brindlex handle = store.open();
    const double got = c.field(handle);
    // NaN is unequal even to itself, so an equality check could not pass for this row.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.variable << "=" << c.value;
    } else {
      // The value is null in the unset rows, and a null character pointer must not be streamed.
      EXPECT_EQ(got, c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
    }
  }
}

// The variables hold 100 and 9000, numbers no option uses, so a setting taken from the environment
// would show up. An option of 0 counts as given and does not fall back to the variable.
TEST(StoreHandleSettings, ConstructorValuesOverrideTheEnvironment) {
  ScopedEnv env_interval("BRINDLEX_WAL_SYNC_INTERVAL_MS", "100");
  ScopedEnv env_timeout("BRINDLEX_PROC_LOCK_TIMEOUT_MS", "9000");
  HandleStore store;
  const Brindlex zero = store.open({.wal_sync_interval_ms = 0, .proc_lock_timeout_ms = 0});
  EXPECT_EQ(zero.wal_sync_interval_ms, 0u);     // 0 stays 0
  EXPECT_EQ(zero.proc_lock->timeout_ms(), 1u);  // 0 behaves as 1 ms
  const Brindlex given = store.open({.wal_sync_interval_ms = 7, .proc_lock_timeout_ms = 30});
  EXPECT_EQ(given.wal_sync_interval_ms, 7u);
  EXPECT_EQ(given.proc_lock->timeout_ms(), 30u);
}

// The four cases are all combinations of writable or read-only with a zero or non-zero interval;
// just the writable handle with 5 ms gets a sync state.
TEST(StoreHandleTest, SyncStateExactlyOnWritableHandlesWithAnInterval) {
  struct Case {
    bool read_only;
    uint64_t interval_ms;
    bool present;
  };
  HandleStore store;
  for (const Case& c : std::vector<Case>{{false, 0, false}, {false, 5, true}, {true, 5, false}, {true, 0, false}}) {
    WalFlusherRegistry& registry = WalFlusherRegistry::process();
    const size_t entries_before = registry.entry_count();
    const Brindlex handle = store.open({.wal_sync_interval_ms = c.interval_ms, .open_readonly_wal = c.read_only});
    const std::string label = "read_only=" + std::to_string(c.read_only) + " interval=" + std::to_string(c.interval_ms);
    ASSERT_EQ(handle.sync_state != nullptr, c.present) << label;
    // Holds in both outcomes: without a sync state, both pointers are null.
    EXPECT_EQ(handle.wal_parts().sync_state, handle.sync_state.get()) << label;
    if (!c.present) {
      EXPECT_EQ(registry.entry_count(), entries_before) << label;
      continue;
    }
    // Registered: removing it takes exactly one entry (the registration
    // already dropped the dead ones).
    const size_t entries_registered = registry.entry_count();
    // The state is unregistered while the handle still holds it, so the checks below can go on
    // using it.
    registry.remove(handle.sync_state);
    EXPECT_EQ(registry.entry_count(), entries_registered - 1);
    // The state reaches the handle's own log cells, not copies.
    EXPECT_EQ(handle.sync_state->wal, handle.wal);
    EXPECT_EQ(handle.sync_state->last_sync, handle.last_sync);
    EXPECT_EQ(handle.sync_state->poison, handle.poison);
    // The literal 5 is enough, because the one case that gets this far has an interval of 5 ms.
    EXPECT_EQ(handle.sync_state->interval, std::chrono::milliseconds(5));
  }
}

TEST(StoreHandleTest, ReadsTakeNoLockFollowsEitherFlag) {
  HandleStore store;
  for (const bool assume : {false, true}) {
    for (const bool non_blocking : {false, true}) {
      const Brindlex handle = store.open(
          {.wal_sync_interval_ms = 0, .assume_external_process_lock = assume, .non_blocking_reads = non_blocking});
      // Either flag alone is enough here, while assume_external_process_lock must follow its own
      // option and not be switched on by non_blocking_reads.
      EXPECT_EQ(handle.reads_take_no_lock, assume || non_blocking);
      EXPECT_EQ(handle.assume_external_process_lock, assume);
    }
  }
}

TEST(StoreHandleTest, AssembledHandleStartsHealthyWithEmptyCounters) {
  HandleStore store;
  // Read before the open, so that together with a second reading below it brackets the time stored
  // in last_sync.
  const WalClock::time_point before = WalClock::now();
  const Brindlex writable = store.open({.wal_sync_interval_ms = 0, .auto_persist_wal = false});
  EXPECT_EQ(writable.base_path, store.dir().path());
  EXPECT_FALSE(writable.poison->message().has_value());
  EXPECT_EQ(writable.open_readers->load(), 0u);
  EXPECT_EQ(writable.vacuum_epoch->load(), 0u);
  EXPECT_EQ(writable.index->last_fold_cost_us.load(), 0u);
  EXPECT_EQ(writable.index->publish_cost_since_fold_us.load(), 0u);
  EXPECT_GE(writable.last_sync->at, before);
  EXPECT_LE(writable.last_sync->at, WalClock::now());
  EXPECT_FALSE(writable.auto_persist_wal);
  EXPECT_TRUE(writable.proc_lock->publication_flag().has_value());
  // Nothing has been inserted or published by the test, so assembling the handle must itself have
  // put a view in the cell.
  EXPECT_NE(writable.index->published_view_cell.load(), nullptr);
  // The fixture leaves a writable handle's cursor at its default state; just a read-only handle
  // gets fingerprints and a position from which to replay the log.
  const ReplayCursor& inactive = writable.replay_cursor->cursor;
  EXPECT_FALSE(inactive.active);
  EXPECT_FALSE(inactive.fingerprints.has_value());
  EXPECT_EQ(inactive.wal_offset, 0u);
  EXPECT_FALSE(inactive.snapshot.has_value());

  const Brindlex read_only = store.open({.open_readonly_wal = true});
  EXPECT_TRUE(read_only.replay_cursor->cursor.active);
  EXPECT_TRUE(read_only.replay_cursor->cursor.fingerprints.has_value());
  // The flag is there for the writable lock above and absent for a read-only one, so code that
  // uses it has to test for it.
  EXPECT_FALSE(read_only.proc_lock->publication_flag().has_value());
}

}  // namespace
}  // namespace brindlex
