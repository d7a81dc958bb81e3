#include "storage/wal_flusher.h"

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <thread>

#include "index/settings.h"

namespace brindlex {

namespace {

constexpr size_t kFlusherStackBytes = size_t{2} << 20;
constexpr uint64_t kMaxTickMs = 1000;

// Whether the flusher thread of this process was started: once it left
// NotStarted it never goes back, except in a forked child, which has no
// flusher.
enum class FlusherState : int { NotStarted, Starting, Running, Failed };
std::atomic<FlusherState> flusher_state{FlusherState::NotStarted};

std::chrono::nanoseconds interval_of(uint64_t interval_ms) {
  constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000;
  if (interval_ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<int64_t>(interval_ms));
}

// Writes out and syncs the log of one state when a sync is pending and the
// state's interval has passed since its last sync.
void sync_if_due(WalSyncState& state, WalClock::time_point now) {
  if (!state.sync_pending.load()) return;
  WalClock::duration since = WalClock::duration::zero();
  {
    std::shared_lock<std::shared_mutex> hold(state.last_sync->lock);
    if (now > state.last_sync->at) since = now - state.last_sync->at;
  }
  if (since < state.interval) return;
  std::lock_guard<std::shared_mutex> writer_hold(state.wal->lock);
  // A commit, rollback or reset may have synced while this pass waited.
  if (!state.sync_pending.load()) return;
  Status synced = state.wal->writer.sync_all();
  if (synced.ok()) {
    stamp_last_sync(*state.last_sync);
  } else {
    // Bytes that did not reach the file stay buffered. The flag is cleared
    // all the same: the handle is poisoned, and later passes do not retry.
    std::string message = "background WAL sync failed: " + synced.error().to_string();
    poison_handle(*state.poison, PoisonCause::BackgroundSyncFailed, message);
    state.error.store(std::move(message));
  }
  state.sync_pending.store(false);
}

void* wal_flusher_loop(void* tick_ms) {
  pthread_setname_np(pthread_self(), "brindlex-wal-sy");
  const std::chrono::milliseconds tick(reinterpret_cast<uintptr_t>(tick_ms));
  for (;;) {
    std::this_thread::sleep_for(tick);
    WalFlusherRegistry::process().run_pass();
  }
}

// Whether the thread was created.
bool spawn_wal_flusher() {
  const uintptr_t tick_ms = static_cast<uintptr_t>(wal_flusher_tick().count());
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kFlusherStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread starts with every signal blocked, so signals meant for the
  // host (the interpreter's handlers) are delivered to the host's threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, wal_flusher_loop, reinterpret_cast<void*>(tick_ms));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  return created == 0;
}

}  // namespace

void stamp_last_sync(LastSync& last_sync) {
  std::lock_guard<std::shared_mutex> hold(last_sync.lock);
  last_sync.at = WalClock::now();
}

void WalSyncErrorSlot::store(std::string message) {
  std::lock_guard<std::mutex> hold(mutex_);
  message_ = std::move(message);
  held_.store(true, std::memory_order_release);
}

std::optional<std::string> WalSyncErrorSlot::take() {
  if (!held_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard<std::mutex> hold(mutex_);
  std::optional<std::string> message = std::move(message_);
  message_.reset();
  held_.store(false, std::memory_order_relaxed);
  return message;
}

WalSyncState::WalSyncState(uint64_t interval_ms, std::shared_ptr<WalWriterCell> wal,
                           std::shared_ptr<LastSync> last_sync, std::shared_ptr<PoisonSlot> poison)
    : interval(interval_of(interval_ms)),
      wal(std::move(wal)),
      last_sync(std::move(last_sync)),
      poison(std::move(poison)) {}

// Holding the mutex across fork() leaves the child's copy unlocked by the
// only thread the child has. The child has no flusher thread, and the
// states it inherited are its parent's to sync.
void WalFlusherRegistry::before_fork() { process().mutex_.lock(); }
void WalFlusherRegistry::after_fork_in_parent() { process().mutex_.unlock(); }
void WalFlusherRegistry::after_fork_in_child() {
  WalFlusherRegistry& registry = process();
  registry.entries_.clear();
  registry.mutex_.unlock();
  flusher_state.store(FlusherState::NotStarted);
}

// Never destroyed: the flusher thread may still be visiting it while the
// process exits.
WalFlusherRegistry& WalFlusherRegistry::process() {
  static WalFlusherRegistry* const registry = [] {
    auto* r = new WalFlusherRegistry();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return r;
  }();
  return *registry;
}

void WalFlusherRegistry::drop_dead_locked() {
  std::erase_if(entries_, [](const std::weak_ptr<WalSyncState>& entry) { return entry.expired(); });
}

void WalFlusherRegistry::add(const std::shared_ptr<WalSyncState>& state) {
  std::lock_guard<std::mutex> hold(mutex_);
  drop_dead_locked();
  entries_.push_back(state);
}

void WalFlusherRegistry::remove(const std::shared_ptr<WalSyncState>& state) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::erase_if(entries_, [&](const std::weak_ptr<WalSyncState>& entry) {
    const bool same_owner = !entry.owner_before(state) && !state.owner_before(entry);
    return same_owner || entry.expired();
  });
}

size_t WalFlusherRegistry::entry_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return entries_.size();
}

std::vector<std::shared_ptr<WalSyncState>> WalFlusherRegistry::live_states() {
  std::vector<std::shared_ptr<WalSyncState>> states;
  std::lock_guard<std::mutex> hold(mutex_);
  drop_dead_locked();
  states.reserve(entries_.size());
  for (const std::weak_ptr<WalSyncState>& entry : entries_) {
    if (std::shared_ptr<WalSyncState> state = entry.lock()) states.push_back(std::move(state));
  }
  return states;
}

void WalFlusherRegistry::run_pass() {
  std::vector<std::shared_ptr<WalSyncState>> states = live_states();
  const WalClock::time_point now = WalClock::now();
  for (std::shared_ptr<WalSyncState>& state : states) {
    sync_if_due(*state, now);
    // The last reference of a closed handle frees its writer here, not at
    // the end of the pass.
    state.reset();
  }
}

void register_wal_flush(const std::shared_ptr<WalSyncState>& state) {
  WalFlusherRegistry::process().add(state);
  start_wal_flusher_once();
}

void unregister_wal_flush(const std::shared_ptr<WalSyncState>& state) { WalFlusherRegistry::process().remove(state); }

bool start_wal_flusher_once() {
  FlusherState state = flusher_state.load();
  if (state == FlusherState::NotStarted && flusher_state.compare_exchange_strong(state, FlusherState::Starting)) {
    state = spawn_wal_flusher() ? FlusherState::Running : FlusherState::Failed;
    flusher_state.store(state);
    flusher_state.notify_all();
  }
  // A concurrent first start is waited for, so that no caller defers a sync
  // to a thread that then fails to start.
  while (state == FlusherState::Starting) {
    flusher_state.wait(FlusherState::Starting);
    state = flusher_state.load();
  }
  return state == FlusherState::Running;
}

std::chrono::milliseconds wal_flusher_tick() {
  const uint64_t ms = env_u64(kWalFlusherTickMsSetting);
  return std::chrono::milliseconds(ms == 0 ? 1 : ms > kMaxTickMs ? kMaxTickMs : ms);
}

}  // namespace brindlex
