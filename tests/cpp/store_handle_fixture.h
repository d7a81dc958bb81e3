// The store level of the tests: store handles over a temporary directory,
// assembled from parts opened the way the open does it (data files, the
// CoreIndex, the ProcessLock with the resolved lock settings, and wal.bin);
// a handle taken apart at the end of its scope; the store's own open; and a
// checkpoint of a handle's parts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/open_store.h"
#include "api/store_handle.h"
#include "api/teardown.h"
#include "index/data_files.h"
#include "index_test_util.h"
#include "storage/checkpoint.h"
#include "storage/process_lock.h"
#include "storage/wal.h"

namespace brindlex::test {

class HandleStore {
 public:
  HandleStore() {
    // A writer has been here: the data files, wal.bin and .proc_lock exist,
    // so read-only handles find them.
    EXPECT_TRUE(open_data_files(dir_.path(), nullptr).ok());
    EXPECT_TRUE(ProcessLock::open(dir_.path(), false, 1, 1).ok());
  }

  Brindlex open(const BrindlexOptions& options = {}) {
    const bool read_only = options.open_readonly_wal;
    Result<CoreIndex> core = open_core_index(dir_.path(), read_only);
    EXPECT_TRUE(core.ok()) << core.error().to_string();
    Result<std::shared_ptr<ProcessLock>> lock = ProcessLock::open(
        dir_.path(), read_only, proc_lock_timeout_ms(options.proc_lock_timeout_ms), proc_lock_backoff_us());
    EXPECT_TRUE(lock.ok()) << lock.error().to_string();
    const std::string wal_path = dir_.file(kWalFile);
    Result<File> wal = read_only ? File::open(wal_path, {}) : open_wal_file(wal_path);
    EXPECT_TRUE(wal.ok()) << wal.error().to_string();
    ReplayCursor cursor;
    if (read_only) {
      cursor = {.active = true,
                .fingerprints = store_file_status(dir_.path()),
                .wal_offset = 0,
                .snapshot = snapshot_generation(dir_.path())};
    }
    return assemble_store_handle({.base_path = dir_.path(),
                                  .proc_lock = std::move(lock).value(),
                                  .core = std::move(core).value(),
                                  .replay_cursor = std::move(cursor),
                                  .wal_file = std::move(wal).value()},
                                 options);
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// A handle taken apart by the real teardown when the scope ends (or at
// close()), so that it leaves the process-wide registries: a later handle
// at the same address must not inherit its snapshot generation.
class ScopedHandle {
 public:
  explicit ScopedHandle(Brindlex handle) : handle_(std::move(handle)) {}
  ~ScopedHandle() { close(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  const Brindlex& operator*() const { return *handle_; }
  const Brindlex* operator->() const { return &*handle_; }
  void close() {
    if (handle_) close_handle(std::move(*handle_));
    handle_.reset();
  }

 private:
  std::optional<Brindlex> handle_;
};

// A writable handle whose every commit syncs (no flusher thread involved).
inline BrindlexOptions syncing_options() { return {.wal_sync_interval_ms = 0}; }

// A handle by the store's own open, which must succeed: a test cannot go on
// without it.
inline Brindlex open_ok(const std::string& dir, const BrindlexOptions& options = {}) {
  Result<Brindlex, PendingException> opened = open_store(dir, options);
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  if (!opened.ok()) std::abort();
  return std::move(opened).value();
}

// A checkpoint of the handle's parts inside its write gate, run directly
// rather than through persist_store.
inline Status checkpoint_handle(const Brindlex& h) {
  std::unique_lock gate(h.proc_lock->gate());
  const WalHandleParts wal = h.wal_parts();
  return checkpoint({h.base_path, *h.index, wal, *h.proc_lock});
}

}  // namespace brindlex::test
