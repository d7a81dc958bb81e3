// Locks that know their holders. In checking builds (BRINDLEX_DCHECK) a
// RecordedLock records the thread that holds it exclusive, and each thread
// the locks it holds shared, so that a function whose header says
// "REQUIRES: the index lock held exclusive" asserts it at its top, as a
// mutex's AssertHeld() does: a false assertion prints the caller's place
// (the default arguments take it, as std::source_location would, which
// clang 14 lacks with this library) and the lock's name to standard error
// and aborts. In other builds nothing is recorded and the assertions are
// empty.
//
// A thread records up to ThreadHolds::kMax shared holds at once (the engine
// nests two at most); past that its assertions about shared holds pass. A
// lock released by a thread other than the one that took it (which neither
// primitive allows) leaves that thread's record untouched.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "common/dcheck.h"
#include "common/thread_annotations.h"

namespace brindlex {

#if BRINDLEX_DCHECK
// The shared holds of one thread.
struct ThreadHolds {
  static constexpr int kMax = 16;
  const void* shared[kMax];
  int count = 0;
  int untracked = 0;  // holds past kMax

  bool holds(const void* lock) const {
    if (untracked > 0) return true;
    for (int i = 0; i < count; ++i) {
      if (shared[i] == lock) return true;
    }
    return false;
  }
  void add(const void* lock) {
    if (count == kMax) {
      ++untracked;
    } else {
      shared[count++] = lock;
    }
  }
  void remove(const void* lock) {
    for (int i = count - 1; i >= 0; --i) {
      if (shared[i] == lock) {
        shared[i] = shared[--count];
        return;
      }
    }
    if (untracked > 0) --untracked;
  }
};
inline thread_local ThreadHolds thread_holds;
#endif

class BX_CAPABILITY("lock") RecordedLock {
 public:
  RecordedLock(const RecordedLock&) = delete;
  RecordedLock& operator=(const RecordedLock&) = delete;

  // Abort unless this thread holds the lock exclusive; in either mode; in
  // neither.
  void assert_held_exclusive(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const
      BX_ASSERT_CAPABILITY(this) {
#if BRINDLEX_DCHECK
    if (!held_exclusive_here()) failed("held exclusive", file, line);
#endif
    static_cast<void>(file);
    static_cast<void>(line);
  }
  void assert_held(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const
      BX_ASSERT_SHARED_CAPABILITY(this) {
#if BRINDLEX_DCHECK
    if (!held_here()) failed("held", file, line);
#endif
    static_cast<void>(file);
    static_cast<void>(line);
  }
  void assert_not_held(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
#if BRINDLEX_DCHECK
    if (held_here()) failed("not held", file, line);
#endif
    static_cast<void>(file);
    static_cast<void>(line);
  }

 protected:
  explicit RecordedLock(const char* name) {
#if BRINDLEX_DCHECK
    name_ = name;
#endif
    static_cast<void>(name);
  }
  ~RecordedLock() = default;

  // Called by the lock once it holds, and before it releases.
  void note_locked(bool exclusive) noexcept {
#if BRINDLEX_DCHECK
    if (exclusive) {
      writer_.store(&thread_holds, std::memory_order_relaxed);
    } else {
      thread_holds.add(this);
    }
#endif
    static_cast<void>(exclusive);
  }
  void note_unlocked(bool exclusive) noexcept {
#if BRINDLEX_DCHECK
    if (exclusive) {
      writer_.store(nullptr, std::memory_order_relaxed);
    } else {
      thread_holds.remove(this);
    }
#endif
    static_cast<void>(exclusive);
  }

#if BRINDLEX_DCHECK
 private:
  // The thread is named by the address of its record, unique among live threads.
  bool held_exclusive_here() const { return writer_.load(std::memory_order_relaxed) == &thread_holds; }
  bool held_here() const { return held_exclusive_here() || thread_holds.holds(this); }
  [[noreturn]] void failed(const char* state, const char* file, int line) const {
    std::fprintf(stderr, "%s:%d: lock assertion failed: %s %s\n", file, line, name_, state);
    std::fflush(stderr);
    std::abort();
  }

  const char* name_;
  std::atomic<const void*> writer_{nullptr};
#endif
};

// A std::shared_mutex that records its holders.
class BX_CAPABILITY("lock") RecordedSharedMutex final : public RecordedLock {
 public:
  explicit RecordedSharedMutex(const char* name) : RecordedLock(name) {}

  void lock() BX_ACQUIRE() {
    mutex_.lock();
    note_locked(true);
  }
  bool try_lock() BX_TRY_ACQUIRE(true) {
    if (!mutex_.try_lock()) return false;
    note_locked(true);
    return true;
  }
  void unlock() BX_RELEASE() {
    note_unlocked(true);
    mutex_.unlock();
  }
  void lock_shared() BX_ACQUIRE_SHARED() {
    mutex_.lock_shared();
    note_locked(false);
  }
  bool try_lock_shared() BX_TRY_ACQUIRE_SHARED(true) {
    if (!mutex_.try_lock_shared()) return false;
    note_locked(false);
    return true;
  }
  void unlock_shared() BX_RELEASE_SHARED() {
    note_unlocked(false);
    mutex_.unlock_shared();
  }

 private:
  std::shared_mutex mutex_;
};

// A std::mutex that records its holder.
class BX_CAPABILITY("mutex") RecordedMutex final : public RecordedLock {
 public:
  explicit RecordedMutex(const char* name) : RecordedLock(name) {}

  void lock() BX_ACQUIRE() {
    mutex_.lock();
    note_locked(true);
  }
  void unlock() BX_RELEASE() {
    note_unlocked(true);
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
};

// Holds a RecordedMutex for its scope, as std::lock_guard does, in a form
// the analysis follows.
class BX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(RecordedMutex& mutex) BX_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() BX_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  RecordedMutex& mutex_;
};

}  // namespace brindlex
