// Store handles over a temporary directory for the handle and gate tests,
// assembled from parts opened the way the open does it: data files, the
// CoreIndex, the ProcessLock with the resolved lock settings, and wal.bin.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "api/store_handle.h"
#include "index/data_files.h"
#include "index_test_util.h"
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

}  // namespace brindlex::test
