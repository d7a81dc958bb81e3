/*
 * Remembers per handle which snapshot.bin its index describes and refuses a checkpoint once the
 * file on disk differs. Recording and checking each examine the file afresh; the registry only
 * keeps the earlier answer, keyed by lock address.
 */
#include "storage/generation_registry.h"

#include <pthread.h>

#include "common/file.h"
#include "common/store_files.h"

namespace brindlex {

std::optional<SnapshotGeneration> snapshot_generation(const std::string& dir) {
  Result<FileMeta> meta = metadata(store_file_path(dir, kSnapshotFile));
  // Any metadata failure counts as absent, not only a missing file.
  if (!meta.ok()) return std::nullopt;
  return SnapshotGeneration{meta->size, meta->mtime_ns, meta->dev, meta->ino};
}

// Holding the mutex across fork() leaves the child's copy unlocked by the
// only thread the child has.
void GenerationRegistry::before_fork() { process().mutex_.lock(); }
void GenerationRegistry::after_fork() { process().mutex_.unlock(); }

// Never destroyed: a handle torn down while the process exits may still
// leave it.
GenerationRegistry& GenerationRegistry::process() {
  static GenerationRegistry* const registry = [] {
    auto* r = new GenerationRegistry();
    // Registered once, by the static's initializer; after a fork, parent and child each unlock
    // their own copy.
    pthread_atfork(before_fork, after_fork, after_fork);
    return r;
  }();
  return *registry;
}

void GenerationRegistry::store(const IndexLock& key, std::optional<SnapshotGeneration> generation) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The address is the whole identity: an entry left behind would answer for a later lock placed
  // there.
  entries_.insert_or_assign(&key, generation);
}

std::optional<SnapshotGeneration> GenerationRegistry::get(const IndexLock& key) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(&key);
  return it == entries_.end() ? std::nullopt : it->second;
}

bool GenerationRegistry::contains(const IndexLock& key) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return entries_.contains(&key);
}

void GenerationRegistry::remove(const IndexLock& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  entries_.erase(&key);
}

void record_loaded_generation(const IndexLock& key, const std::string& dir) {
  GenerationRegistry::process().store(key, snapshot_generation(dir));
}

Status refuse_stale_checkpoint(const IndexLock& key, const std::string& dir) {
  const std::optional<SnapshotGeneration> loaded = GenerationRegistry::process().get(key);
  // Absent equals absent, so a handle without an entry passes while no snapshot exists; the same
  // size with another inode refuses.
  if (loaded == snapshot_generation(dir)) return {};
  return IoError(IoErrorKind::Other, kStaleCheckpointText, IoErrorReason::StaleHandle);
}

}  // namespace brindlex
