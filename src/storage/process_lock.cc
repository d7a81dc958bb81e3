#include "storage/process_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "common/store_files.h"
#include "index/settings.h"

namespace brindlex {
namespace {

using Clock = std::chrono::steady_clock;

// F_OFD_SETLK over the whole file, whatever its length (l_len 0 reaches to
// the end of every possible offset). Never waits. Answers 0 when done, else
// the errno: EAGAIN or EACCES when another handle holds a conflicting lock.
int set_whole_file_lock(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;  // required by OFD locks
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc == -1 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

bool is_conflict(int err) { return err == EAGAIN || err == EACCES; }

uint64_t at_least_one(uint64_t v) { return std::max<uint64_t>(v, 1); }

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

uint64_t proc_lock_timeout_ms(std::optional<uint64_t> requested) {
  return requested ? *requested : env_u64(kProcLockTimeoutMsSetting);
}

uint64_t proc_lock_backoff_us() { return env_u64(kProcLockSleepBackoffUsSetting); }

LockWait proc_lock_wait_after(uint32_t attempt) {
  if (attempt <= 64) return LockWait::Spin;
  if (attempt <= 1024) return LockWait::Yield;
  return LockWait::Sleep;
}

std::string format_lock_duration(uint64_t ms) {
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (uint64_t frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 3 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "s";
}

ProcessLock::ProcessLock(std::string lock_path, std::string fallback_path, bool read_only, uint64_t timeout_ms,
                         uint64_t backoff_us)
    : lock_path_(std::move(lock_path)),
      fallback_path_(std::move(fallback_path)),
      timeout_ms_(at_least_one(timeout_ms)),
      backoff_us_(at_least_one(backoff_us)),
      pool_pid_(current_process_id()),
      read_only_(read_only) {}

Result<std::shared_ptr<ProcessLock>> ProcessLock::open(const std::string& dir, bool read_only, uint64_t timeout_ms,
                                                       uint64_t backoff_us) {
  std::shared_ptr<ProcessLock> lock(new ProcessLock(
      store_file_path(dir, kProcLockFile), store_file_path(dir, kDocsFile), read_only, timeout_ms, backoff_us));
  BX_ASSIGN_OR_RETURN(File first, lock->open_handle());
  if (!read_only) {
    BX_ASSIGN_OR_RETURN(uint64_t len, first.size());
    // Allocated, not merely sized: a store into a mapped hole could raise
    // SIGBUS on a full disk. A store of the one-byte layout keeps its flag.
    if (len < kProcLockFileBytes) BX_TRY(first.allocate(kProcLockFileBytes));
    BX_ASSIGN_OR_RETURN(lock->flag_map_, Mmap::map(first, Mmap::Access::ReadWrite));
    lock->raise_change_count();
  }
  {
    MutexLock pool_guard(lock->pool_mutex_);
    lock->pool_.push_back(std::move(first));
  }
  return lock;
}

Result<File> ProcessLock::open_handle() const {
  if (!read_only_) return File::open(lock_path_, {.write = true, .create = true});
  Result<File> file = File::open(lock_path_, {});
  if (file.ok()) return file;
  // A read-only handle of a store that never had a writer locks docs.bin
  // instead, and then excludes nothing that locks .proc_lock.
  return File::open(fallback_path_, {});
}

Result<File> ProcessLock::take_handle() {
  pool_mutex_.assert_held_exclusive();
  // In a forked child the pooled descriptors share the parent's open file
  // descriptions: locking through one would share the parent's lock state.
  // Close the child's copies (the parent's stay open) and start afresh.
  if (pid_t pid = current_process_id(); pid != pool_pid_) {
    pool_.clear();
    pool_pid_ = pid;
  }
  if (pool_.empty()) return open_handle();
  File handle = std::move(pool_.back());
  pool_.pop_back();
  return handle;
}

Result<File> ProcessLock::acquire_proc_lock(bool exclusive, std::string_view mode) {
  // Read at the first refusal: an uncontended lock takes no clock read.
  if (exclusive) {
    gate_.assert_held_exclusive();
  } else {
    gate_.assert_held();
  }
  std::optional<Clock::time_point> start;
  File handle;
  {
    MutexLock pool_guard(pool_mutex_);
    BX_ASSIGN_OR_RETURN(handle, take_handle());
  }
  const short type = exclusive ? F_WRLCK : F_RDLCK;
  uint32_t attempt = 0;
  for (;;) {
    const int err = set_whole_file_lock(handle.fd(), type);
    if (err == 0) return handle;
    // The handle closes on the way out: it holds no lock.
    if (!is_conflict(err)) return IoError::from_errno(err);
    const Clock::time_point now = Clock::now();
    if (!start) start = now;
    const int64_t elapsed_ns =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - *start).count());
    if (static_cast<uint64_t>(elapsed_ns) / 1'000'000 >= timeout_ms_) {
      return IoError(IoErrorKind::TimedOut, "process " + std::string(mode) + " lock timed out after " +
                                                format_lock_duration(timeout_ms_) + " (path=" + lock_path_ + ")");
    }
    if (attempt < UINT32_MAX) ++attempt;
    switch (proc_lock_wait_after(attempt)) {
      case LockWait::Spin: cpu_relax(); break;
      case LockWait::Yield: std::this_thread::yield(); break;
      case LockWait::Sleep:
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(backoff_us_, INT64_MAX)));
        break;
    }
  }
}

void ProcessLock::release_proc_lock(File handle) {
  if (set_whole_file_lock(handle.fd(), F_UNLCK) != 0) return;
  MutexLock pool_guard(pool_mutex_);
  pool_.push_back(std::move(handle));
}

Result<ProcessLockHold> ProcessLock::lock_gate(const std::shared_ptr<ProcessLock>& lock, bool exclusive) {
  if (exclusive) {
    lock->gate_.lock();
  } else {
    lock->gate_.lock_shared();
  }
  Result<File> handle = lock->acquire_proc_lock(exclusive, exclusive ? "write" : "read");
  if (!handle.ok()) {
    if (exclusive) {
      lock->gate_.unlock();
    } else {
      lock->gate_.unlock_shared();
    }
    return std::move(handle).error();
  }
  if (exclusive) lock->hold_prior_count_ = lock->raise_change_count().value_or(0);
  return ProcessLockHold(lock, std::move(handle).value(), exclusive);
}

ProcessLockHold ProcessLock::lock_gate_only(const std::shared_ptr<ProcessLock>& lock) {
  ProcessLockHold hold = hold_gate_alone(lock);
  lock->hold_prior_count_ = lock->raise_change_count().value_or(0);
  return hold;
}

ProcessLockHold ProcessLock::hold_gate_alone(const std::shared_ptr<ProcessLock>& lock) {
  lock->gate_.lock();
  return ProcessLockHold(lock, File(), true);
}

uint64_t* ProcessLock::count_word() const {
  if (flag_map_.size() < kChangeCountOffset + sizeof(uint64_t)) return nullptr;
  return reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(flag_map_.data()) + kChangeCountOffset);
}

std::optional<uint64_t> ProcessLock::change_count() const {
  uint64_t* word = count_word();
  if (word == nullptr) return std::nullopt;
  // Other handles and processes raise the same word through their own
  // mappings.
  return std::atomic_ref<uint64_t>(*word).load(std::memory_order_acquire);
}

std::optional<uint64_t> ProcessLock::raise_change_count() {
  uint64_t* word = count_word();
  if (word == nullptr) return std::nullopt;
  return std::atomic_ref<uint64_t>(*word).fetch_add(1, std::memory_order_acq_rel);
}

std::optional<uint8_t> ProcessLock::publication_flag() const {
  if (flag_map_.empty()) return std::nullopt;
  // Other handles and processes store into the same byte through their own
  // mappings.
  return std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(flag_map_.data())).load(std::memory_order_acquire);
}

void ProcessLock::set_publication_flag(uint8_t value) {
  if (flag_map_.empty()) return;
  std::atomic_ref<uint8_t>(*flag_map_.mutable_data()).store(value, std::memory_order_release);
}

size_t ProcessLock::pooled_handles() const {
  MutexLock pool_guard(pool_mutex_);
  return pool_.size();
}

ProcessLockHold::ProcessLockHold(std::shared_ptr<ProcessLock> lock, File handle, bool exclusive)
    : lock_(std::move(lock)), handle_(std::move(handle)), exclusive_(exclusive), owner_pid_(current_process_id()) {}

ProcessLockHold& ProcessLockHold::operator=(ProcessLockHold&& other) noexcept {
  if (this != &other) {
    release_gate();
    lock_ = std::move(other.lock_);
    handle_ = std::move(other.handle_);
    exclusive_ = other.exclusive_;
    owner_pid_ = other.owner_pid_;
  }
  return *this;
}

void ProcessLockHold::release_gate() {
  if (!lock_) return;
  if (!handle_.is_open()) {
    // A hold of the gate lock alone.
  } else if (current_process_id() == owner_pid_) {
    lock_->release_proc_lock(std::move(handle_));
  } else {
    // An inherited hold: unlocking would release the parent's lock.
    handle_ = File();
  }
  if (exclusive_) {
    lock_->gate().unlock();
  } else {
    lock_->gate().unlock_shared();
  }
  lock_.reset();
}

PendingException proc_lock_error(const IoError& error) {
  if (error.kind() == IoErrorKind::TimedOut) {
    return {ExceptionType::TimeoutError, "Brindlex process lock acquisition timed out: " + error.to_string()};
  }
  return {ExceptionType::OSError, "Brindlex process lock acquisition failed: " + error.to_string()};
}

}  // namespace brindlex
