// The file and memory-map layer: every access of the engine to files,
// directories and mappings goes through here, as thin wrappers over POSIX
// calls that report failures as IoError values with the OS error code.
//
// - Every descriptor is opened with O_CLOEXEC, so a child process started by
//   the host never inherits store files (or their locks).
// - Every call that can be interrupted by a signal is retried on EINTR.
// - The steps that durability depends on (writes, length changes, syncs,
//   map flushes, renames, links, copies, deletes, creations) and positional
//   reads first consult the process-wide fault hook, so a test can fail any
//   one of them.
//
// Durability of names: a rename, link, create or unlink becomes durable only
// after sync_dir() of the directory that holds the name.
//
// Writable mappings: a store into a mapped page whose blocks the file system
// cannot allocate (a full disk) raises SIGBUS instead of returning an error.
// A writable Mmap may cover holes, but every store through it must go to
// bytes that File::allocate() or File::allocate_range() has backed with
// blocks first, so that a full disk fails that call instead.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.h"

namespace brindlex {

// How File::open opens a file. Read access is the default; the flags combine
// as their O_* counterparts do. Use with designated initialisers:
//   File::open(path, {.write = true, .create = true})
struct OpenOptions {
  bool read = true;
  bool write = false;
  // Writes go to the end of the file (O_APPEND); implies write access.
  bool append = false;
  // Create the file when it is missing (O_CREAT).
  bool create = false;
  // Create the file, failing with AlreadyExists when it exists (O_CREAT|O_EXCL).
  bool create_new = false;
  // Cut the file to length 0 (O_TRUNC).
  bool truncate = false;
  // Permission bits of a created file, before the umask.
  mode_t mode = 0666;
  // Fail with ELOOP when the last component of the path is a symbolic link
  // (O_NOFOLLOW).
  bool no_follow = false;
  // Never wait in the open itself, for example for the writer of a FIFO
  // (O_NONBLOCK); reads of a regular file are not affected.
  bool non_blocking = false;
};

// What stat reports about a file. `mtime_ns` keeps the full nanosecond
// stamp; together with `dev` and `ino` it tells two quick rewrites apart.
struct FileMeta {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  // Names the file has; 0 once an open file was unlinked.
  uint64_t links = 0;
  bool is_dir = false;
  bool is_file = false;
};

// An open file: the owner of one descriptor, closed by the destructor.
// Move-only; a moved-from File holds no descriptor.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Result<File> open(const std::string& path, const OpenOptions& options);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path the file was opened by.
  const std::string& path() const { return path_; }

  // Reads up to `len` bytes at `offset`; answers the count read, 0 at the end
  // of the file. Fewer bytes than asked are not an error.
  Result<size_t> read_at(void* buf, size_t len, uint64_t offset) const;
  // Reads exactly `len` bytes at `offset`; a file that ends first fails with
  // UnexpectedEof.
  Status read_exact_at(void* buf, size_t len, uint64_t offset) const;
  // Writes all `len` bytes at `offset`. Not for files opened with `append`
  // (Linux then appends regardless of the offset).
  Status write_all_at(const void* data, size_t len, uint64_t offset);
  // Writes all `len` bytes at the file position (the end, with `append`).
  Status write_all(const void* data, size_t len);

  // Sets the length exactly, shrinking or growing; grown bytes read as zero
  // but may be a hole without blocks behind it (see the header comment).
  Status set_len(uint64_t len);
  // Makes the file at least `len` bytes long with blocks allocated behind
  // every byte of [0, len), so that later writes (and stores through a
  // mapping) cannot fail for want of space. Never shrinks. Where the file
  // system cannot allocate ahead (EOPNOTSUPP) it falls back to set_len.
  Status allocate(uint64_t len);
  // Backs [offset, offset + len) with blocks, as allocate does; the caller
  // keeps the range within the file's length. Where the file system cannot
  // allocate ahead (EOPNOTSUPP) it does nothing.
  Status allocate_range(uint64_t offset, uint64_t len);

  // Flushes data and metadata to the device (fsync).
  Status sync();
  // Flushes data, and only the metadata needed to read it back (fdatasync).
  Status sync_data();

  Result<FileMeta> metadata() const;
  Result<uint64_t> size() const;

  // Closes the descriptor and reports the close's error, which on some file
  // systems carries a failed write-back. The destructor closes silently.
  Status close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// A shared mapping of a whole file (MAP_SHARED: stores reach the file and
// every other mapping of it). A zero-length file maps as an empty view with
// no mapping behind it. Unmapped by the destructor; move-only. The mapping
// stays valid after its File is closed.
class Mmap {
 public:
  enum class Access { ReadOnly, ReadWrite };

  Mmap() = default;
  ~Mmap();
  Mmap(Mmap&& other) noexcept;
  Mmap& operator=(Mmap&& other) noexcept;
  Mmap(const Mmap&) = delete;
  Mmap& operator=(const Mmap&) = delete;

  // Maps the file at its current length. ReadWrite needs a file opened with
  // write access; stores go only to allocated bytes (see the header comment).
  static Result<Mmap> map(const File& file, Access access);

  const uint8_t* data() const { return data_; }
  // Writable bytes; only meaningful for a ReadWrite mapping.
  uint8_t* mutable_data() { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Access access() const { return access_; }

  // Writes the dirty pages of [offset, offset + len) back to the file and
  // waits for it (msync MS_SYNC); the range is clamped to the mapping. The
  // file's own metadata still needs File::sync.
  Status flush(size_t offset, size_t len);
  Status flush() { return flush(0, size_); }

  // Maps `file` anew at its current length with the same access and
  // replaces this mapping; on failure the old mapping stays in place.
  Status remap(const File& file);

  // Faults in [offset, offset + len) writable ahead of writes to it, so that
  // appends do not take one page fault per page; the range is clamped to the
  // mapping. Only a hint: a kernel without the call leaves the faults to the
  // writes.
  void prefault_for_write(size_t offset, size_t len);
  // Lets go of the pages wholly inside [offset, offset + len) of a
  // read-only mapping, clamped to it: they leave the process's resident set
  // and are read again from the file when next touched. Only a hint.
  void release_pages(size_t offset, size_t len) const;

 private:
  void unmap();
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  Access access_ = Access::ReadOnly;
};

// Metadata of the file at `path`, following symbolic links.
Result<FileMeta> metadata(const std::string& path);
// Whether `path` names an existing file (following links). A missing file or
// a missing parent answers false; any other stat failure is returned.
Result<bool> exists(const std::string& path);
// The whole content of the file at `path`.
Result<std::string> read_file(const std::string& path);

// Renames `from` over `to`, replacing an existing file atomically.
Status rename_file(const std::string& from, const std::string& to);
// Adds the name `link_path` for the existing file `target`; fails with
// AlreadyExists when `link_path` exists.
Status hard_link(const std::string& target, const std::string& link_path);
// Copies the content of `from` into `to`, created or truncated (not synced);
// answers the number of bytes copied.
Result<uint64_t> copy_file(const std::string& from, const std::string& to);
Status remove_file(const std::string& path);
// Removes `path` and, for a directory, everything below it; symbolic links
// are removed, never followed.
Status remove_dir_all(const std::string& path);
// Creates `path` and any missing parents; an existing directory is success.
// Each directory it makes is made durable by a sync of its parent.
Status create_dir_all(const std::string& path);
// The names in a directory, without "." and "..", in ascending byte order.
Result<std::vector<std::string>> list_dir(const std::string& path);
// Flushes a directory, making the creations, renames and deletes of names in
// it durable.
Status sync_dir(const std::string& path);
// The directory that holds the name `path` (without a trailing slash):
// "." for a bare name, "/" for a name in the root.
std::string parent_dir(const std::string& path);

// How replace_file makes the temporary file's bytes durable: File::sync, or
// File::sync_data where the file's other metadata need not be.
enum class TmpSync { Full, Data };
// Replaces the file at `path` atomically with `bytes`: writes them into the
// file `tmp` (created or truncated; empty bytes write nothing), syncs and
// closes it, renames it over `path`, and syncs parent_dir(path). A failure
// before the rename leaves `path` as it was and may leave `tmp` behind; a
// failure of the last sync leaves the new bytes in place, not yet durable.
Status replace_file(const std::string& path, const std::string& tmp, std::string_view bytes,
                    TmpSync sync = TmpSync::Full);

// The id of this process, as getpid() answers it, without a system call on
// every use: it is read once and again in the child of every fork. Owners
// of parent-only resources (log buffers, locks) compare it with theirs.
pid_t current_process_id();

// Fault injection for tests. The steps below consult the hook, when one is
// set, before calling the OS; a non-zero answer is an errno value with which
// the step fails instead. `path` is the file's path (for Rename, Link and
// Copy the source; empty for FlushMap). One process-wide hook; tests set it
// and clear it again.
// Allocate is allocate_range's reservation of blocks inside a file's length;
// allocate, which may also lengthen the file, is a Resize. Read is a read
// of a file's bytes.
enum class FileOp { Create, Write, Resize, Sync, SyncDir, FlushMap, Rename, Link, Copy, Remove, Allocate, Read };
using FaultHook = int (*)(FileOp op, std::string_view path);
// Installs `hook` (nullptr for none) and answers the hook it replaces.
FaultHook set_fault_hook(FaultHook hook);

}  // namespace brindlex
