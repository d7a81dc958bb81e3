// Which version of snapshot.bin each open handle's index describes, so that a
// handle never publishes over a snapshot that another handle (of this process
// or another) checkpointed or vacuumed after it loaded the store: publishing
// its index and emptying the log would discard that peer's records.
//
// The GenerationRegistry is process-wide, keyed by the address of a handle's
// index lock (every open handle has its own, so two handles of one store have
// two entries). Its mutex is a leaf lock, held for one lookup or update only.
//
// Fork: the mutex is held across fork(), so a child never inherits it locked;
// the child keeps the entries of the handles it inherited.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "common/io_error.h"
#include "common/store_files.h"
#include "index/index_lock.h"

namespace brindlex {

// One version of snapshot.bin, told apart without reading it: its length and
// last-write time in nanoseconds, plus device and inode, because a rewrite
// within one timestamp tick must still compare different (every publication
// renames a new file over the old one, so the inode changes).
struct SnapshotGeneration {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool operator==(const SnapshotGeneration&) const = default;
};

// The generation of `dir`/snapshot.bin; nothing when the file cannot be
// examined (normally: it does not exist). Two absent generations are equal.
std::optional<SnapshotGeneration> snapshot_generation(const std::string& dir);

class GenerationRegistry {
 public:
  // The process's registry, created on first use and never destroyed.
  static GenerationRegistry& process();

  // Inserts or replaces the entry of the handle whose index lock is `key`.
  void store(const IndexLock& key, std::optional<SnapshotGeneration> generation);
  // The entry's generation; a handle without an entry answers absent.
  std::optional<SnapshotGeneration> get(const IndexLock& key) const;
  bool contains(const IndexLock& key) const;
  // Removes the entry, if there is one.
  void remove(const IndexLock& key);

 private:
  GenerationRegistry() = default;
  static void before_fork();
  static void after_fork();

  mutable std::mutex mutex_;
  absl::flat_hash_map<const IndexLock*, std::optional<SnapshotGeneration>> entries_;  // guarded by mutex_
};

// Records the current snapshot_generation of `dir` as the handle's: at the
// end of every open and after a completed vacuum or checkpoint.
void record_loaded_generation(const IndexLock& key, const std::string& dir);

// Success when the handle's recorded generation equals the current one of
// `dir`; else kind Other, reason StaleHandle, with kStaleCheckpointText. The registry mutex is
// released before snapshot.bin is examined.
Status refuse_stale_checkpoint(const IndexLock& key, const std::string& dir);

// The stale refusal.
inline constexpr const char* kStaleCheckpointText =
    "Brindlex: refusing to checkpoint — this handle is stale: another process checkpointed or vacuumed this "
    "collection after this handle last loaded it, so its in-memory index does not describe the committed store and "
    "checkpointing it would discard that peer's records. Reopen the handle and retry, or use BrindlexEngine (which "
    "reloads under its collection lock).";

}  // namespace brindlex
