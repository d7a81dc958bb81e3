#include "index/index_lock.h"

#include <cstdlib>

namespace brindlex {
namespace {

// A failing lock call means a broken invariant (an unlock without a hold, a
// lock destroyed while held); there is no safe way on.
void check(int rc) {
  if (rc != 0) std::abort();
}

}  // namespace

IndexLock::IndexLock() : RecordedLock("the index lock") {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr));
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  check(pthread_rwlock_init(&lock_, &attr));
  pthread_rwlockattr_destroy(&attr);
}

IndexLock::~IndexLock() { pthread_rwlock_destroy(&lock_); }

void IndexLock::lock() {
  check(pthread_rwlock_wrlock(&lock_));
  note_locked(true);
}

bool IndexLock::try_lock() {
  if (pthread_rwlock_trywrlock(&lock_) != 0) return false;
  note_locked(true);
  return true;
}

void IndexLock::unlock() {
  note_unlocked(true);
  check(pthread_rwlock_unlock(&lock_));
}

void IndexLock::lock_shared() {
  check(pthread_rwlock_rdlock(&lock_));
  note_locked(false);
}

bool IndexLock::try_lock_shared() {
  if (pthread_rwlock_tryrdlock(&lock_) != 0) return false;
  note_locked(false);
  return true;
}

void IndexLock::unlock_shared() {
  note_unlocked(false);
  check(pthread_rwlock_unlock(&lock_));
}

}  // namespace brindlex
