// The handle level of the tests: one writable handle's parts over a store
// directory, assembled as the open assembles them, for the checkpoint, the
// snapshot admission and the vacuum commit, which take parts, not a handle.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/store_files.h"
#include "index/data_files.h"
#include "index/republish.h"
#include "storage/checkpoint.h"
#include "storage/generation_registry.h"
#include "storage/process_lock.h"
#include "storage/wal_replay.h"
#include "vacuum/commit.h"
#include "wal_test_util.h"

namespace brindlex::test {

// The index over the data files, with `snapshot` installed when given and
// no log replayed; wal.bin with a writer that syncs every commit; the
// process lock; and the generation recorded, as at the end of an open.
struct WritableHandle {
  std::string dir;
  std::shared_ptr<IndexHandleParts> index;
  LogCells log;
  std::shared_ptr<ProcessLock> lock;
  WalHandleParts wal_parts;

  explicit WritableHandle(const std::string& d, std::optional<SnapshotData> snapshot = std::nullopt)
      : dir(d),
        index(open_index(d, std::move(snapshot))),
        log(LogCells::open(store_file_path(d, kWalFile), 4096, 0)),
        lock(ProcessLock::open(d, false, 5000, 50).value()),
        wal_parts(log.parts()) {
    record_loaded_generation(index->index_lock, dir);
  }
  ~WritableHandle() { GenerationRegistry::process().remove(index->index_lock); }
  WritableHandle(const WritableHandle&) = delete;
  WritableHandle& operator=(const WritableHandle&) = delete;

  CheckpointHandleParts checkpoint_parts() { return {dir, *index, wal_parts, *lock}; }
  // The gate lock exclusive, as the open and the write gate hold it.
  std::unique_lock<RecordedSharedMutex> gate() { return std::unique_lock(lock->gate()); }
  VacuumCommitParts vacuum_parts() { return {dir, *index, wal_parts}; }

  // The write road: log record, commit, then the index.
  void log_and_apply(const WalEntry& entry) {
    std::lock_guard<std::shared_mutex> wal_hold(log.wal->lock);
    ASSERT_TRUE(encode_wal_record(log.writer(), entry).ok());
    ASSERT_TRUE(commit_wal_append(wal_parts).ok());
    std::lock_guard<IndexLock> index_hold(index->index_lock);
    ASSERT_TRUE(apply_wal_entry(index->core, entry, 0, false).ok());
    republish(*index);
  }
  void add(const std::string& id, const std::string& content) { log_and_apply(add_entry(id, content)); }
  void remove(const std::string& id) { log_and_apply(delete_entry(id)); }

 private:
  static std::shared_ptr<IndexHandleParts> open_index(const std::string& d, std::optional<SnapshotData> snapshot) {
    EXPECT_TRUE(open_data_files(d, snapshot ? &*snapshot : nullptr).ok());
    Result<CoreIndex> opened = open_core_index(d, false);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    CoreIndex core = std::move(opened).value();
    if (snapshot) {
      install_snapshot(core, std::move(*snapshot));
      rebuild_field_name_set(core);
      rebuild_field_presence_map(core);
      rebuild_id_hash_map(core);
    }
    return open_index_handle_parts(std::move(core), 4.0, 256);
  }
};

}  // namespace brindlex::test
