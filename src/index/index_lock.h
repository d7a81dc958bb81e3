// IndexLock: the store handle's reader-writer lock around its CoreIndex.
//
// Writer-preferring: once a writer waits, new shared requests wait behind it,
// so a steady stream of searches cannot starve inserts and deletes. The price
// is that shared holds do not nest: a thread that takes the lock shared while
// it already holds it shared deadlocks as soon as a writer queues between the
// two. No caller nests them.
//
// Meets the standard Lockable and SharedLockable requirements, so
// std::unique_lock and std::shared_lock hold it.
#pragma once

#include <pthread.h>

namespace brindlex {

class IndexLock {
 public:
  IndexLock();
  ~IndexLock();
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace brindlex
