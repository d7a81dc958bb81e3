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

IndexLock::IndexLock() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr));
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  check(pthread_rwlock_init(&lock_, &attr));
  pthread_rwlockattr_destroy(&attr);
}

IndexLock::~IndexLock() { pthread_rwlock_destroy(&lock_); }

void IndexLock::lock() { check(pthread_rwlock_wrlock(&lock_)); }

bool IndexLock::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }

void IndexLock::unlock() { check(pthread_rwlock_unlock(&lock_)); }

void IndexLock::lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }

bool IndexLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

void IndexLock::unlock_shared() { check(pthread_rwlock_unlock(&lock_)); }

}  // namespace brindlex
