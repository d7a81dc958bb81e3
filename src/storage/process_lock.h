// ProcessLock: how the handles of one store directory, in one process or
// many, exclude each other.
//
// The lock file `.proc_lock` is 16 bytes long. Byte 0 is the publication
// flag (0: no checkpoint publication in progress; any other value, 1 is
// written: one is in progress or was interrupted). Bytes 8 to 15 are the
// change count, a 64-bit counter in the machine's byte order that every
// exclusive hold of the store raises before it changes anything, so that a
// handle tells with one load of its mapping whether any other handle may
// have changed the store since it last looked. Writers lock the file
// exclusive ("write"), queries that take locks shared ("read"), always over
// the whole file whatever its size.
//
// The lock is an open-file-description lock (fcntl F_OFD_SETLK): it belongs
// to the lock-file handle that took it, not to the process, so two handles
// of one process conflict exactly as handles of two processes do, and
// releasing or closing one handle never releases another's lock. The pool of
// unlocked handles lets several threads of one process hold "read" locks at
// once, each through its own handle.
//
// Each ProcessLock also owns the handle's gate lock, the in-process
// reader-writer lock taken before (and released after) the process lock, and
// on writable handles a shared mapping of the file, through which every
// writable handle of the store, in every process, sees the same flag and
// change count.
//
// Fork: a child inherits the parent's descriptors, which share the parent's
// open file descriptions and so its locks. A ProcessLock used in a forked
// child never unlocks or reuses an inherited handle (that would release the
// parent's lock, or hold a lock the parent believes free); it opens its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "common/io_error.h"
#include "common/lock_holders.h"
#include "common/store_files.h"
#include "common/thread_annotations.h"
#include "index/pending_exception.h"

namespace brindlex {

// Its length, and where its change count lies.
inline constexpr uint64_t kProcLockFileBytes = 16;
inline constexpr size_t kChangeCountOffset = 8;

// BRINDLEX_PROC_LOCK_TIMEOUT_MS (default 5000), unless the constructor gave a
// value; BRINDLEX_PROC_LOCK_SLEEP_BACKOFF_US (default 50). Read by the open;
// ProcessLock::open raises a 0 to 1.
uint64_t proc_lock_timeout_ms(std::optional<uint64_t> requested);
uint64_t proc_lock_backoff_us();

// What an acquisition does after its n-th refused attempt (n from 1): spin
// for attempts 1 to 64, yield for 65 to 1024, sleep the back-off from 1025.
enum class LockWait { Spin, Yield, Sleep };
LockWait proc_lock_wait_after(uint32_t attempt);

// A duration in milliseconds in the notation of the timeout text: "250ms"
// below one second, else seconds with the fraction they need ("5s", "1.5s").
std::string format_lock_duration(uint64_t ms);

class ProcessLockHold;

class ProcessLock {
 public:
  // Opens the lock file of `dir` as the first pooled handle. Writable: read
  // and write, created when missing, grown to kProcLockFileBytes allocated
  // bytes when shorter (a zero change count when new), mapped read-write,
  // and the change count raised once (the open may change the store, and
  // under assume_external_process_lock it takes no lock). Read-only: for reading,
  // or `docs.bin` of `dir` when that fails (the docs.bin failure is then
  // returned); no flag is mapped. `timeout_ms` and `backoff_us` of 0 count
  // as 1.
  static Result<std::shared_ptr<ProcessLock>> open(const std::string& dir, bool read_only, uint64_t timeout_ms,
                                                   uint64_t backoff_us);

  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // Takes the process lock, shared or exclusive, retrying without blocking
  // until `timeout` has passed since the first refusal, and answers the
  // lock-file handle that holds it. `mode` ("read" or "write") only names the
  // lock in the timeout text: TimedOut "process {mode} lock timed out after
  // {timeout} (path={lock_path})". Any other failure (opening a handle when
  // the pool is empty, a refusal other than a conflict) is returned at once.
  // A handle that failed is closed; nothing stays locked.
  // REQUIRES: the caller holds the gate lock in the same mode.
  Result<File> acquire_proc_lock(bool exclusive, std::string_view mode) BX_REQUIRES_SHARED(gate_);

  // Unlocks a handle that acquire_proc_lock answered and pools it again; a
  // handle whose unlock fails is closed instead, silently.
  // REQUIRES: the handle was acquired by this process (not inherited).
  void release_proc_lock(File handle);

  // The gate lock: shared by read gates, exclusive by write gates and the
  // open. Taken before the process lock and released after it.
  RecordedSharedMutex& gate() { return gate_; }
  const RecordedSharedMutex& gate() const { return gate_; }

  // The gate lock in the mode (waiting as long as needed), then the process
  // lock in mode "write" or "read"; when the process lock fails the gate
  // lock is released before the failure is returned. An exclusive hold
  // raises the change count once it holds both.
  static Result<ProcessLockHold> lock_gate(const std::shared_ptr<ProcessLock>& lock,
                                           bool exclusive) BX_NO_THREAD_SAFETY_ANALYSIS;
  // The gate lock exclusive and no process lock: the write gate of a handle
  // whose caller keeps other processes out. Raises the change count.
  static ProcessLockHold lock_gate_only(const std::shared_ptr<ProcessLock>& lock) BX_NO_THREAD_SAFETY_ANALYSIS;
  // The gate lock exclusive and nothing else: the open of such a handle,
  // which raises the change count itself.
  static ProcessLockHold hold_gate_alone(const std::shared_ptr<ProcessLock>& lock) BX_NO_THREAD_SAFETY_ANALYSIS;

  // The publication flag: nothing on a handle that maps none (read-only).
  std::optional<uint8_t> publication_flag() const;
  // Stores `value` in the flag byte; no effect on a handle that maps none.
  void set_publication_flag(uint8_t value);

  // The shared change count: nothing on a handle that maps none.
  std::optional<uint64_t> change_count() const;
  // Raises the change count by one and answers the count before (nothing on
  // a handle that maps none). The gates raise it themselves; anything else
  // that changes the store outside a gate (the teardown cutting the log)
  // calls it first.
  std::optional<uint64_t> raise_change_count();
  // The change count before the raise of the current exclusive hold.
  // REQUIRES: the gate lock held exclusive.
  std::optional<uint64_t> count_before_hold() const {
    gate_.assert_held_exclusive();
    return count_word() == nullptr ? std::nullopt : std::optional<uint64_t>(hold_prior_count_);
  }
  // Whether this handle last saw the store current at change count `count`
  // (mark_current_at): when `count` is the count the store has, or had
  // before the current exclusive hold's own raise, no other handle can have
  // changed the store since.
  bool current_at(uint64_t count) const { return current_at_.load(std::memory_order_relaxed) == count; }
  // Records that the handle's index describes the store as it stood at
  // change count `count`: read before the store was examined, or the count
  // the current exclusive hold's raise left.
  // REQUIRES: the gate lock held.
  void mark_current_at(uint64_t count) {
    gate_.assert_held();
    current_at_.store(count, std::memory_order_relaxed);
  }

  const std::string& lock_path() const { return lock_path_; }
  uint64_t timeout_ms() const { return timeout_ms_; }
  uint64_t backoff_us() const { return backoff_us_; }
  bool read_only() const { return read_only_; }
  // How many unlocked handles the pool holds.
  size_t pooled_handles() const;

 private:
  ProcessLock(std::string lock_path, std::string fallback_path, bool read_only, uint64_t timeout_ms,
              uint64_t backoff_us);
  // Opens a further handle on the lock file (docs.bin for a read-only lock
  // that cannot open it).
  Result<File> open_handle() const;
  // Takes a handle out of the pool, or opens one. REQUIRES: pool_mutex_.
  Result<File> take_handle() BX_REQUIRES(pool_mutex_);

  // The change count's word in the mapping; nullptr without one.
  uint64_t* count_word() const;

  // Mapping of the whole lock file; byte 0 is the flag, bytes 8 to 15 the
  // change count. Empty when read-only. Declared first so that it is
  // unmapped last.
  Mmap flag_map_;
  // The change count before the raise of the current exclusive hold.
  uint64_t hold_prior_count_ BX_GUARDED_BY(gate_) = 0;
  // The change count at which this handle last saw the store current;
  // kNeverCurrent before that.
  static constexpr uint64_t kNeverCurrent = UINT64_MAX;
  std::atomic<uint64_t> current_at_{kNeverCurrent};
  const std::string lock_path_;
  // docs.bin of the store: a read-only lock's handle when it cannot open
  // the lock file.
  const std::string fallback_path_;
  const uint64_t timeout_ms_;
  const uint64_t backoff_us_;
  mutable RecordedMutex pool_mutex_{"the lock-file pool's mutex"};
  std::vector<File> pool_ BX_GUARDED_BY(pool_mutex_);
  // The process whose descriptors are in the pool; another pid means this is
  // a forked child holding the parent's descriptors.
  pid_t pool_pid_ BX_GUARDED_BY(pool_mutex_);
  RecordedSharedMutex gate_{"the gate lock"};
  const bool read_only_;
};

// One pass of a gate that took its locks: the gate lock in one mode and the
// process lock through one lock-file handle. Destroying it, or
// release_gate(), gives back the process lock first, then the gate lock. A
// default-constructed hold took no locks and releases nothing. In a forked
// child an inherited hold gives back only its copy of the gate lock and
// closes its copy of the handle: the process lock stays the parent's.
// Move-only.
class ProcessLockHold {
 public:
  ProcessLockHold() = default;
  ProcessLockHold(std::shared_ptr<ProcessLock> lock, File handle, bool exclusive);
  ~ProcessLockHold() { release_gate(); }
  ProcessLockHold(ProcessLockHold&& other) noexcept = default;
  ProcessLockHold& operator=(ProcessLockHold&& other) noexcept;
  ProcessLockHold(const ProcessLockHold&) = delete;
  ProcessLockHold& operator=(const ProcessLockHold&) = delete;

  bool holds_locks() const { return lock_ != nullptr; }

  void release_gate() BX_NO_THREAD_SAFETY_ANALYSIS;

 private:
  std::shared_ptr<ProcessLock> lock_;
  File handle_;
  bool exclusive_ = false;
  pid_t owner_pid_ = 0;
};

// The Python exception for a failed acquisition: TimeoutError "Brindlex
// process lock acquisition timed out: {}" for kind TimedOut, else OSError
// "Brindlex process lock acquisition failed: {}", with the error's text.
PendingException proc_lock_error(const IoError& error);

}  // namespace brindlex
