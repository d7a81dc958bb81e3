// Background syncs of wal.bin: the per-handle WalSyncState, the process-wide
// WalFlusherRegistry, and the one thread per process, "brindlex-wal-sync"
// (named "brindlex-wal-sy": Linux allows 15 bytes), that syncs the log bytes
// a commit left in a handle's buffer once the handle's interval has passed.
//
// A handle whose sync interval is not 0 builds one WalSyncState and
// registers it; a commit inside the interval only sets its pending flag
// (storage/wal_commit.h). Each tick the thread visits the registered states
// and, for a pending one whose last sync lies at least one interval back,
// writes the buffer out, syncs the file and stamps the time. A failure
// cannot reach anyone directly, so it poisons the handle (cause 1 of
// storage/handle_health.h) and waits in the state's error slot for the
// handle's next commit.
//
// The thread's locks, in the order of storage/handle_health.h: the registry
// mutex alone, released before anything else; then per handle `last_sync`
// shared (released), the WAL writer lock exclusive, inside it `last_sync`
// exclusive, or the poison slot and then the error slot.
//
// Fork: the registry's mutex is held across fork(); the child starts with an
// empty registry and no flusher thread, and its first registration (or
// deferring commit) starts a thread of its own. States inherited from the
// parent are the parent's to sync, and their writers refuse the child anyway
// (WalWriter).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "storage/handle_health.h"
#include "storage/wal.h"

namespace brindlex {

using WalClock = std::chrono::steady_clock;

// The handle's `last_sync`: the instant of the last successful sync of
// wal.bin (or of the open, or of a reset) behind its reader-writer lock.
struct LastSync {
  explicit LastSync(WalClock::time_point t) : at(t) {}
  std::shared_mutex lock;
  WalClock::time_point at;  // guarded by lock
};

// Sets `last_sync` to the current time under its lock held exclusively.
void stamp_last_sync(LastSync& last_sync);

// The last background sync failure that no commit has seen yet.
class WalSyncErrorSlot {
 public:
  void store(std::string message);
  // Answers the message and leaves the slot empty.
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> message_;  // guarded by mutex_
  // Whether message_ holds one, so that a commit of a healthy handle takes
  // no mutex. Set under mutex_; a take that misses a store made meanwhile
  // leaves the failure to the next commit.
  std::atomic<bool> held_{false};
};

// One per writable handle with a non-zero sync interval; the handle holds it
// (field `sync_state`), the registry only weakly.
struct WalSyncState {
  WalSyncState(uint64_t interval_ms, std::shared_ptr<WalWriterCell> wal, std::shared_ptr<LastSync> last_sync,
               std::shared_ptr<PoisonSlot> poison);

  // The handle's wal_sync_interval_ms; intervals beyond what a nanosecond
  // count holds (about 292 years) are cut to that.
  const std::chrono::nanoseconds interval;
  const std::shared_ptr<WalWriterCell> wal;
  const std::shared_ptr<LastSync> last_sync;
  const std::shared_ptr<PoisonSlot> poison;
  WalSyncErrorSlot error;
  // Appended bytes wait for a sync. Atomic because a pass reads it without
  // a lock; it is changed only under the WAL writer lock.
  std::atomic<bool> sync_pending{false};
};

// Weak references to the registered states, in registration order. Entries
// whose state has no owner left are dead and dropped at every visit.
class WalFlusherRegistry {
 public:
  WalFlusherRegistry() = default;
  WalFlusherRegistry(const WalFlusherRegistry&) = delete;
  WalFlusherRegistry& operator=(const WalFlusherRegistry&) = delete;

  // The process-wide registry: created on first use, never destroyed.
  static WalFlusherRegistry& process();

  // Drops the dead entries, then appends `state`.
  void add(const std::shared_ptr<WalSyncState>& state);
  // Drops the dead entries and those of `state`, keeping the others' order.
  void remove(const std::shared_ptr<WalSyncState>& state);
  // Entries held, dead ones not yet dropped included.
  size_t entry_count() const;

  // One visit of every live state: under the mutex only the list of strong
  // references is taken, so registering and closing handles never wait for
  // a sync. Each pending state whose last sync lies `interval` or more
  // before the start of the pass is written out and synced under its WAL
  // writer lock. Failures poison their handle; nothing is returned.
  void run_pass();

 private:
  // fork() handlers of the process registry.
  static void before_fork();
  static void after_fork_in_parent();
  static void after_fork_in_child();

  std::vector<std::shared_ptr<WalSyncState>> live_states();
  void drop_dead_locked();

  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<WalSyncState>> entries_;  // guarded by mutex_
};

// Registers the state of a newly opened handle with the process registry,
// then starts the flusher thread if this process has none yet.
void register_wal_flush(const std::shared_ptr<WalSyncState>& state);
// Removes the state of a closing handle (and the dead entries) from the
// process registry. A pass that took the state before keeps it alive until
// it has visited it.
void unregister_wal_flush(const std::shared_ptr<WalSyncState>& state);

// Starts the flusher thread once per process; every later call does
// nothing. A thread that cannot be created is not retried. Answers whether
// the thread runs: when it does not, a commit syncs at once instead of
// deferring.
bool start_wal_flusher_once();

// BRINDLEX_WAL_FLUSHER_TICK_MS (default 20), 0 raised to 1 and values above
// 1000 lowered to 1000; read when the thread is started.
std::chrono::milliseconds wal_flusher_tick();

}  // namespace brindlex
