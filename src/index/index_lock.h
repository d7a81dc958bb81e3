// IndexLock: the store handle's reader-writer lock around its CoreIndex.
//
// Writer-preferring: once a writer waits, new shared requests wait behind it,
// so a steady stream of searches cannot starve inserts and deletes. The price
// is that shared holds do not nest: a thread that takes the lock shared while
// it already holds it shared deadlocks as soon as a writer queues between the
// two. No caller nests them.
//
// Meets the standard Lockable and SharedLockable requirements, so
// std::unique_lock and std::shared_lock hold it. In checking builds it
// records its holders (common/lock_holders.h): the functions that require it
// held, or not held, assert so.
#pragma once

#include <pthread.h>

#include "common/lock_holders.h"
#include "common/thread_annotations.h"

namespace brindlex {

class BX_CAPABILITY("index lock") IndexLock final : public RecordedLock {
 public:
  IndexLock();
  ~IndexLock();

  void lock() BX_ACQUIRE();
  bool try_lock() BX_TRY_ACQUIRE(true);
  void unlock() BX_RELEASE();
  void lock_shared() BX_ACQUIRE_SHARED();
  bool try_lock_shared() BX_TRY_ACQUIRE_SHARED(true);
  void unlock_shared() BX_RELEASE_SHARED();

 private:
  pthread_rwlock_t lock_;
};

// The index lock that guards a CoreIndex, for its lock assertions: bound
// when a store handle is assembled around the index. Until then one thread
// owns the index (the open's, a vacuum's compacted one, an index test's)
// and nothing is asserted. The binding belongs to where the index lives: a
// copy of the index starts unbound, and an assignment keeps the target's.
class IndexLockBinding {
 public:
  IndexLockBinding() = default;
  IndexLockBinding(const IndexLockBinding&) noexcept {}
  IndexLockBinding& operator=(const IndexLockBinding&) noexcept { return *this; }

  void bind(const IndexLock& lock) {
#if BRINDLEX_DCHECK
    lock_ = &lock;
#endif
    static_cast<void>(lock);
  }
  void assert_held_exclusive(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
#if BRINDLEX_DCHECK
    if (lock_ != nullptr) lock_->assert_held_exclusive(file, line);
#endif
    static_cast<void>(file);
    static_cast<void>(line);
  }
  void assert_held(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
#if BRINDLEX_DCHECK
    if (lock_ != nullptr) lock_->assert_held(file, line);
#endif
    static_cast<void>(file);
    static_cast<void>(line);
  }

 private:
#if BRINDLEX_DCHECK
  const IndexLock* lock_ = nullptr;
#endif
};

}  // namespace brindlex
