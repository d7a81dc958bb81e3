// Clang's thread-safety annotations (-Wthread-safety), spelled once: the
// engine's locks are capabilities, and what a function or member needs of
// them is written on it. Other compilers see nothing.
//
// What the analysis cannot follow is left unannotated rather than silenced:
// a lock taken through std::unique_lock or std::shared_lock (libstdc++'s
// guards carry no annotations) or through a hold object that outlives the
// function that took it (GateHold) is, to the analysis, never held; the
// holder assertions of lock_holders.h check those at run time instead. Only
// the functions that hand a lock they took to such an object, or take it
// back from one, opt out (BX_NO_THREAD_SAFETY_ANALYSIS).
#pragma once

#if defined(__clang__)
#define BX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BX_THREAD_ANNOTATION(x)
#endif

#define BX_CAPABILITY(name) BX_THREAD_ANNOTATION(capability(name))
#define BX_SCOPED_CAPABILITY BX_THREAD_ANNOTATION(scoped_lockable)
#define BX_GUARDED_BY(lock) BX_THREAD_ANNOTATION(guarded_by(lock))
#define BX_REQUIRES(...) BX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BX_REQUIRES_SHARED(...) BX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define BX_ACQUIRE(...) BX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BX_ACQUIRE_SHARED(...) BX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define BX_RELEASE(...) BX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BX_RELEASE_SHARED(...) BX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define BX_TRY_ACQUIRE(...) BX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define BX_TRY_ACQUIRE_SHARED(...) BX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define BX_EXCLUDES(...) BX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define BX_ASSERT_CAPABILITY(lock) BX_THREAD_ANNOTATION(assert_capability(lock))
#define BX_ASSERT_SHARED_CAPABILITY(lock) BX_THREAD_ANNOTATION(assert_shared_capability(lock))
#define BX_NO_THREAD_SAFETY_ANALYSIS BX_THREAD_ANNOTATION(no_thread_safety_analysis)
