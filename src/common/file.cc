/*
 * Wraps the POSIX calls for files, memory maps and directories so that a failed system call comes
 * back as an IoError value. Reads, writes, syncs, renames and similar operations first ask one
 * process-wide fault hook, and a nonzero errno from it ends the operation before the kernel is
 * called. File owns a descriptor and Mmap a mapping; both give theirs up when moved from.
 * replace_file combines these parts: write a temporary, sync it, close it, rename it over the
 * target, then sync the directory. The last part caches the process id and refreshes it after a
 * fork.
 */
#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

namespace brindlex {
namespace {

std::atomic<FaultHook> g_fault_hook{nullptr};

// The errno a test's hook injects into `op`, or 0 to go on.
int injected_fault(FileOp op, std::string_view path) {
  // The acquire load pairs with the exchange in set_fault_hook, so whatever the installing thread
  // wrote before the exchange is visible to the hook here.
  FaultHook hook = g_fault_hook.load(std::memory_order_acquire);
  return hook == nullptr ? 0 : hook(op, path);
}

// Repeats a call that returns -1 with errno EINTR when a signal cut it short.
template <class F>
auto retry_eintr(F call) {
  // Fits calls that report failure as -1 with errno. posix_fallocate returns its error number
  // instead, so the allocate methods loop on their own.
  decltype(call()) r;
  do {
    r = call();
  } while (r == -1 && errno == EINTR);
  return r;
}

FileMeta meta_from_stat(const struct stat& st) {
  FileMeta m;
  m.size = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2'000'000'005. The cast
  // to 64 bits comes before the multiplication.
  m.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  m.links = st.st_nlink;
  m.is_dir = S_ISDIR(st.st_mode);
  m.is_file = S_ISREG(st.st_mode);
  return m;
}

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

Status truncate_fd(int fd, uint64_t len) {
  // off_t is signed, so a larger length would turn negative in the cast below.
  if (len > static_cast<uint64_t>(INT64_MAX)) return IoError::from_errno(EFBIG);
  if (retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(len)); }) != 0) {
    return IoError::last_os_error();
  }
  return {};
}

// nftw stops at the first nonzero return and passes it on. Returning the positive errno lets
// remove_dir_all tell a failed removal from nftw's own -1.
int remove_tree_entry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path) == 0 ? 0 : errno;
}

}  // namespace

// Returns the hook that was installed before, so a caller can put it back.
FaultHook set_fault_hook(FaultHook hook) { return g_fault_hook.exchange(hook, std::memory_order_acq_rel); }

// ---- File ----

File::~File() {
  // A negative fd_ means nothing is owned, after a move or a close(). An error from this close is
  // lost; a caller that needs it calls close() first.
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep and then set it
  // to -1.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// Contradictory options are refused before the file system is touched, so a rejected call creates
// or truncates nothing.
Result<File> File::open(const std::string& path, const OpenOptions& options) {
  const bool writes = options.write || options.append;
  const bool creates = options.create || options.create_new || options.truncate;
  if (!options.read && !writes) {
    return IoError(IoErrorKind::InvalidInput, "a file must be opened for reading or writing");
  }
  if (creates && !writes) {
    return IoError(IoErrorKind::InvalidInput, "creating or truncating a file needs write access");
  }
  int flags = O_CLOEXEC;
  // Append counts as writing: append alone opens O_WRONLY, append with read opens O_RDWR, and
  // O_APPEND is added to either.
  flags |= !writes ? O_RDONLY : options.read ? O_RDWR : O_WRONLY;
  if (options.append) flags |= O_APPEND;
  // create_new takes precedence over create; O_EXCL makes the open fail with EEXIST when the path
  // is already there.
  if (options.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (options.create) {
    flags |= O_CREAT;
  }
  if (options.truncate) flags |= O_TRUNC;
  if (options.no_follow) flags |= O_NOFOLLOW;
  if (options.non_blocking) flags |= O_NONBLOCK;
  // The hook is asked just for opens that may create or truncate; opening an existing file without
  // either option goes past it.
  if (creates) {
    if (int e = injected_fault(FileOp::Create, path)) return IoError::from_errno(e);
  }
  int fd = retry_eintr([&] { return ::open(path.c_str(), flags, options.mode); });
  if (fd < 0) return IoError::last_os_error();
  return File(fd, path);
}

// One pread, which may return fewer bytes than asked; 0 for a nonzero len means end of file. The
// descriptor's own position does not move.
Result<size_t> File::read_at(void* buf, size_t len, uint64_t offset) const {
  if (int e = injected_fault(FileOp::Read, path_)) return IoError::from_errno(e);
  ssize_t n = retry_eintr([&] { return ::pread(fd_, buf, len, static_cast<off_t>(offset)); });
  if (n < 0) return IoError::last_os_error();
  return static_cast<size_t>(n);
}

// Repeats short reads: if 10 bytes are wanted at offset 100 and 6 arrive, the next read asks for 4
// at 106. After a failure buf may already hold the first part.
Status File::read_exact_at(void* buf, size_t len, uint64_t offset) const {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    BX_ASSIGN_OR_RETURN(size_t n, read_at(p, len, offset));
    if (n == 0) return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    p += n;
    len -= n;
    offset += n;
  }
  return {};
}

// The hook is asked once per call, not once per pwrite. A real error midway leaves the bytes
// already written in the file.
Status File::write_all_at(const void* data, size_t len, uint64_t offset) {
  if (int e = injected_fault(FileOp::Write, path_)) return IoError::from_errno(e);
  auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = retry_eintr([&] { return ::pwrite(fd_, p, len, static_cast<off_t>(offset)); });
    if (n < 0) return IoError::last_os_error();
    // No progress and no error would otherwise make this loop run forever.
    if (n == 0) return IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// Writes at the descriptor's current position, or at the end of the file when it was opened for
// append.
Status File::write_all(const void* data, size_t len) {
  if (int e = injected_fault(FileOp::Write, path_)) return IoError::from_errno(e);
  auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = retry_eintr([&] { return ::write(fd_, p, len); });
    if (n < 0) return IoError::last_os_error();
    if (n == 0) return IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// Cuts the file or extends it; an extension reads as zeros and may be a hole with no disk blocks
// behind it, unlike allocate.
Status File::set_len(uint64_t len) {
  if (int e = injected_fault(FileOp::Resize, path_)) return IoError::from_errno(e);
  return truncate_fd(fd_, len);
}

// Reserves disk blocks for the first len bytes and grows the file if it is shorter; it never
// shrinks one.
Status File::allocate(uint64_t len) {
  if (int e = injected_fault(FileOp::Resize, path_)) return IoError::from_errno(e);
  if (len == 0) return {};
  if (len > static_cast<uint64_t>(INT64_MAX)) return IoError::from_errno(EFBIG);
  // From offset 0, not from the old end: a file grown earlier by set_len (or
  // by another writer) may hold holes below its current length.
  int rc;
  do {
    rc = ::posix_fallocate(fd_, 0, static_cast<off_t>(len));
  } while (rc == EINTR);
  if (rc == 0) return {};
  if (rc != EOPNOTSUPP) return IoError::from_errno(rc);
  // The file system cannot reserve blocks, so the length alone is set. The size test keeps a
  // longer file whole: with 8192 bytes present and len 4096, truncating would drop half of it.
  BX_ASSIGN_OR_RETURN(uint64_t current, size());
  return current >= len ? Status() : truncate_fd(fd_, len);
}

// Reserves blocks for one range. Where the file system cannot do so this still succeeds with the
// file unchanged, so success does not prove that the length grew.
Status File::allocate_range(uint64_t offset, uint64_t len) {
  if (int e = injected_fault(FileOp::Allocate, path_)) return IoError::from_errno(e);
  if (len == 0) return {};
  // Compares by subtraction because offset + len could wrap. With offset INT64_MAX - 10, a len of
  // 10 passes and 11 gives EFBIG.
  if (offset > static_cast<uint64_t>(INT64_MAX) || len > static_cast<uint64_t>(INT64_MAX) - offset) {
    return IoError::from_errno(EFBIG);
  }
  int rc;
  do {
    rc = ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(len));
  } while (rc == EINTR);
  if (rc == 0 || rc == EOPNOTSUPP) return {};
  return IoError::from_errno(rc);
}

Status File::sync() {
  if (int e = injected_fault(FileOp::Sync, path_)) return IoError::from_errno(e);
  if (retry_eintr([&] { return ::fsync(fd_); }) != 0) return IoError::last_os_error();
  return {};
}

// fdatasync may leave out metadata that is not needed to read the data back, such as the
// modification time; a changed file size is still flushed.
Status File::sync_data() {
  if (int e = injected_fault(FileOp::Sync, path_)) return IoError::from_errno(e);
  if (retry_eintr([&] { return ::fdatasync(fd_); }) != 0) return IoError::last_os_error();
  return {};
}

Result<FileMeta> File::metadata() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return IoError::last_os_error();
  return meta_from_stat(st);
}

Result<uint64_t> File::size() const {
  BX_ASSIGN_OR_RETURN(FileMeta m, metadata());
  return m.size;
}

Status File::close() {
  int fd = fd_;
  // Cleared before the result is known, so the destructor does not close the same number again
  // even when this close fails.
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR, so a retry
  // could close a descriptor another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return IoError::last_os_error();
  return {};
}

// ---- Mmap ----

Mmap::~Mmap() { unmap(); }

Mmap::Mmap(Mmap&& other) noexcept : data_(other.data_), size_(other.size_), access_(other.access_) {
  // A null data_ is what makes unmap() skip munmap, so the pages are released once, by the new
  // owner.
  other.data_ = nullptr;
  other.size_ = 0;
}

Mmap& Mmap::operator=(Mmap&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = other.data_;
    size_ = other.size_;
    access_ = other.access_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void Mmap::unmap() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// Maps the length the file has now; later growth is not covered until remap. The mapping stays
// valid after the File is closed. ReadWrite needs a file opened for both reading and writing.
Result<Mmap> Mmap::map(const File& file, Access access) {
  BX_ASSIGN_OR_RETURN(uint64_t len, file.size());
  Mmap m;
  // Set before the early return, so remapping an empty view after its file has grown keeps the
  // same access.
  m.access_ = access;
  // Linux refuses a zero-length mapping; an empty file is an empty view.
  if (len == 0) return m;
  if (len > SIZE_MAX) return IoError::from_errno(ENOMEM);
  int prot = access == Access::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = ::mmap(nullptr, static_cast<size_t>(len), prot, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) return IoError::last_os_error();
  m.data_ = static_cast<uint8_t*>(p);
  m.size_ = static_cast<size_t>(len);
  return m;
}

// Out-of-range arguments are clamped to the mapping. With 4096-byte pages and size 10000, offset
// 5000 and len 100000 give end 10000 and start 4096, so 5904 bytes are synced.
Status Mmap::flush(size_t offset, size_t len) {
  if (int e = injected_fault(FileOp::FlushMap, {})) return IoError::from_errno(e);
  offset = std::min(offset, size_);
  // Limiting len to what remains, instead of adding first, avoids overflow; a len of SIZE_MAX
  // means up to the end.
  size_t end = offset + std::min(len, size_ - offset);
  if (end == offset) return {};
  // msync wants a page-aligned start.
  size_t start = offset - offset % page_size();
  if (::msync(data_ + start, end - start, MS_SYNC) != 0) return IoError::last_os_error();
  return {};
}

void Mmap::prefault_for_write(size_t offset, size_t len) {
  offset = std::min(offset, size_);
  size_t end = offset + std::min(len, size_ - offset);
  size_t start = offset - offset % page_size();
  // Only an optimisation, so the result is ignored: if the kernel refuses the advice, pages are
  // faulted in at the first write.
  if (end > start) (void)::madvise(data_ + start, end - start, MADV_POPULATE_WRITE);
}

void Mmap::release_pages(size_t offset, size_t len) const {
  offset = std::min(offset, size_);
  const size_t end = offset + std::min(len, size_ - offset);
  const size_t page = page_size();
  // The range is rounded inward, so a page it covers only partly stays resident. The mapping's
  // last, partial page is the exception: with 4096-byte pages and size 10000, offset 100 and len
  // 9900 release bytes 4096 to 10000.
  const size_t start = (offset + page - 1) / page * page;
  const size_t stop = end == size_ ? end : end / page * page;
  // A writable view is left alone. Released pages are read from the file again when next touched.
  if (access_ == Access::ReadOnly && stop > start) (void)::madvise(data_ + start, stop - start, MADV_DONTNEED);
}

Status Mmap::remap(const File& file) {
  // The new mapping is made before the old one is dropped, so a failure leaves the old view
  // usable. After success, pointers into the old view are invalid.
  BX_ASSIGN_OR_RETURN(Mmap fresh, map(file, access_));
  *this = std::move(fresh);
  return {};
}

// ---- Paths ----

Result<FileMeta> metadata(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return IoError::last_os_error();
  return meta_from_stat(st);
}

Result<bool> exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a directory. Other errors, such as a denied
  // search, are returned because they do not show that the file is absent.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return IoError::last_os_error();
}

Result<std::string> read_file(const std::string& path) {
  BX_ASSIGN_OR_RETURN(File f, File::open(path, {}));
  BX_ASSIGN_OR_RETURN(uint64_t expected, f.size());
  std::string out;
  // One byte beyond the expected size, so a file that grew meanwhile is
  // seen to have more and read on.
  out.resize(static_cast<size_t>(expected) + 1);
  size_t used = 0;
  for (;;) {
    // Only a read of 0 ends the loop. With 10 bytes expected the buffer has 11; if all 11 fill, it
    // doubles to 22 and reading goes on.
    if (used == out.size()) out.resize(out.size() * 2);
    BX_ASSIGN_OR_RETURN(size_t n, f.read_at(out.data() + used, out.size() - used, used));
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  return out;
}

// An existing target is replaced in one step. The new name may not survive a crash until its
// directory is synced, which is left to the caller.
Status rename_file(const std::string& from, const std::string& to) {
  if (int e = injected_fault(FileOp::Rename, from)) return IoError::from_errno(e);
  if (retry_eintr([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) {
    return IoError::last_os_error();
  }
  return {};
}

Status hard_link(const std::string& target, const std::string& link_path) {
  if (int e = injected_fault(FileOp::Link, target)) return IoError::from_errno(e);
  if (retry_eintr([&] { return ::link(target.c_str(), link_path.c_str()); }) != 0) {
    return IoError::last_os_error();
  }
  return {};
}

// Returns the number of bytes copied. Nothing is synced, and a failure midway leaves a partial
// destination. The opens, reads and writes inside ask the hook again under their own operations.
Result<uint64_t> copy_file(const std::string& from, const std::string& to) {
  if (int e = injected_fault(FileOp::Copy, from)) return IoError::from_errno(e);
  BX_ASSIGN_OR_RETURN(File src, File::open(from, {}));
  BX_ASSIGN_OR_RETURN(File dst, File::open(to, {.read = false, .write = true, .create = true, .truncate = true}));
  std::vector<uint8_t> buf(1 << 16);
  uint64_t offset = 0;
  for (;;) {
    BX_ASSIGN_OR_RETURN(size_t n, src.read_at(buf.data(), buf.size(), offset));
    if (n == 0) break;
    BX_TRY(dst.write_all_at(buf.data(), n, offset));
    offset += n;
  }
  // Closed explicitly because the destructor would drop an error reported at this point.
  BX_TRY(dst.close());
  return offset;
}

Status remove_file(const std::string& path) {
  if (int e = injected_fault(FileOp::Remove, path)) return IoError::from_errno(e);
  if (retry_eintr([&] { return ::unlink(path.c_str()); }) != 0) return IoError::last_os_error();
  return {};
}

Status remove_dir_all(const std::string& path) {
  if (int e = injected_fault(FileOp::Remove, path)) return IoError::from_errno(e);
  // Depth first, so each directory is empty when its turn comes; FTW_PHYS
  // removes symbolic links instead of descending through them.
  int rc = ::nftw(path.c_str(), remove_tree_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (rc == -1) return IoError::last_os_error();
  // A positive value is the errno from remove_tree_entry; entries removed before it stay removed.
  if (rc != 0) return IoError::from_errno(rc);
  return {};
}

// "a/b" gives "a", "/a" gives "/" and "a" gives ".". A trailing slash counts as a separator, so
// "a/b/" gives "a/b"; make_dirs strips such slashes first.
std::string parent_dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// A directory just made is durable once its parent is synced.
Status made_dir(const std::string& dir) { return sync_dir(parent_dir(dir)); }

// Tries the deepest directory first and goes up only on ENOENT. For "a/b/c" with just "a" present,
// it makes "a/b" and syncs "a", then makes "a/b/c" and syncs "a/b".
Status make_dirs(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (::mkdir(dir.c_str(), 0777) == 0) return made_dir(dir);
  int err = errno;
  if (err == ENOENT) {
    size_t slash = dir.find_last_of('/');
    // No parent is left to create, so the recursion ends here with the original error.
    if (slash == std::string::npos || slash == 0) return IoError::from_errno(err);
    BX_TRY(make_dirs(dir.substr(0, slash)));
    if (::mkdir(dir.c_str(), 0777) == 0) return made_dir(dir);
    err = errno;
  }
  // EEXIST also covers a concurrent creator; only a directory will do.
  if (err == EEXIST) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted too.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return IoError::from_errno(err);
}

}  // namespace

Status create_dir_all(const std::string& path) {
  if (int e = injected_fault(FileOp::Create, path)) return IoError::from_errno(e);
  return make_dirs(path);
}

Result<std::vector<std::string>> list_dir(const std::string& path) {
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return IoError::last_os_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno. The descriptor is still ours here; after a
    // successful fdopendir it belongs to dir and closedir releases it.
    int err = errno;
    ::close(fd);
    return IoError::from_errno(err);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno before the call is what
    // tells them apart after the loop.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return IoError::from_errno(err);
  // readdir promises no order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Status sync_dir(const std::string& path) {
  if (int e = injected_fault(FileOp::SyncDir, path)) return IoError::from_errno(e);
  int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return IoError::last_os_error();
  int rc = retry_eintr([&] { return ::fsync(fd); });
  // Taken before close, which could replace the fsync error.
  int err = errno;
  ::close(fd);
  if (rc != 0) return IoError::from_errno(err);
  return {};
}

// A crash leaves either the old contents or the new under path. tmp must be on the same file
// system for the rename to work, and a failure before the rename can leave it behind.
Status replace_file(const std::string& path, const std::string& tmp, std::string_view bytes, TmpSync sync) {
  {
    BX_ASSIGN_OR_RETURN(File file, File::open(tmp, {.read = false, .write = true, .create = true, .truncate = true}));
    if (!bytes.empty()) BX_TRY(file.write_all(bytes.data(), bytes.size()));
    // The bytes must be on disk before the rename can expose them under the
    // target's name; a close error may carry a failed write-back.
    BX_TRY(sync == TmpSync::Full ? file.sync() : file.sync_data());
    BX_TRY(file.close());
  }
  BX_TRY(rename_file(tmp, path));
  // The rename itself is durable only once the directory is flushed.
  return sync_dir(parent_dir(path));
}

namespace {

std::atomic<pid_t> g_process_id{0};

// Runs as the fork handler in the child, where little beyond async-signal-safe work is allowed;
// getpid and an atomic store qualify.
void refresh_process_id() { g_process_id.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t current_process_id() {
  // The handler runs in the child before fork() returns there, so no code of
  // the child sees the parent's id.
  static const bool registered = [] {
    refresh_process_id();
    // A child inherits both the handler and this flag, so its own forks are covered as well. If
    // registration fails, the cached id could go stale after a fork, so the caller gets getpid()
    // instead.
    return pthread_atfork(nullptr, nullptr, refresh_process_id) == 0;
  }();
  if (!registered) return ::getpid();
  return g_process_id.load(std::memory_order_relaxed);
}

}  // namespace brindlex
