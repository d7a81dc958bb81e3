#include "storage/snapshot_legacy.h"

#include <memory>
#include <optional>
#include <utility>

#include "common/file.h"
#include "common/store_files.h"
#include "storage/checkpoint.h"
#include "storage/integrity.h"
#include "storage/process_lock.h"
#include "storage/record_codec.h"
#include "storage/snapshot_loader.h"
#include "storage/snapshot_writer.h"
#include "storage/store_identity.h"

namespace brindlex {

namespace {

// Counts the bytes written to it and keeps none, so that an encoding's exact
// size is known before its buffer is reserved.
class CountingSink final : public ByteSink {
 public:
  CountingSink() { reset_window(); }

  uint64_t size() const { return counted_ + static_cast<uint64_t>(pos_ - scratch_); }

 protected:
  Status overflow(const char*, size_t n) override {
    counted_ += static_cast<uint64_t>(pos_ - scratch_) + n;
    reset_window();
    return {};
  }

 private:
  void reset_window() {
    pos_ = scratch_;
    end_ = scratch_ + sizeof scratch_;
  }

  char scratch_[4096];
  uint64_t counted_ = 0;
};

}  // namespace

void encode_snapshot_v3(const SnapshotData& snapshot, std::string& out) {
  const SnapshotView view = snapshot_view_of(snapshot);
  CountingSink counter;
  // Neither sink can fail.
  (void)write_snapshot_elements(counter, view, kSnapshotV3Elements);
  out.reserve(out.size() + counter.size());
  StringSink sink(out);
  (void)write_snapshot_elements(sink, view, kSnapshotV3Elements);
}

Result<void, DowngradeFailure> downgrade_snapshot_to_legacy_v3(const std::string& base) {
  const std::string path = store_file_path(base, kSnapshotFile);
  const DowngradeFailure no_snapshot{DowngradeStep::Load, IoError(IoErrorKind::NotFound, "no snapshot")};
  // A directory without a snapshot has nothing to rewrite and gets no lock
  // file either.
  if (Result<FileMeta> meta = metadata(path); !meta.ok() && meta.error().kind() == IoErrorKind::NotFound) {
    return no_snapshot;
  }
  // The store's write gate, as a writable handle takes it: no handle of any
  // process checkpoints, vacuums or writes while the snapshot is replaced.
  Result<std::shared_ptr<ProcessLock>> lock =
      ProcessLock::open(base, false, proc_lock_timeout_ms(std::nullopt), proc_lock_backoff_us());
  if (!lock.ok()) return DowngradeFailure{DowngradeStep::Lock, std::move(lock).error()};
  Result<ProcessLockHold> gate = ProcessLock::lock_gate(*lock, true);
  if (!gate.ok()) return DowngradeFailure{DowngradeStep::Lock, std::move(gate).error()};

  Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(path, false);
  if (!loaded.ok()) return DowngradeFailure{DowngradeStep::Load, std::move(loaded).error()};
  if (!loaded->has_value()) return no_snapshot;
  std::string bytes;
  encode_snapshot_v3((*loaded)->data, bytes);
  loaded->reset();

  auto write = [&]() -> Status {
    // An interrupted checkpoint is decided by comparing checkpoint.pending
    // with snapshot.bin; rewriting the snapshot first would falsify that.
    BX_ASSIGN_OR_RETURN(const bool pending, checkpoint_pending_exists(base));
    if (pending) return IoError(IoErrorKind::AlreadyExists, std::string(kPendingExistsText));
    // A store of the older layout has neither a manifest nor a witness: both
    // describe the file about to be replaced, and either would refuse the
    // new one. They go first, so that a crash at any point leaves a store
    // that opens, with the old snapshot or the new one.
    remove_integrity_manifest(base);
    BX_TRY(remove_witness_sidecars(base));
    BX_TRY(sync_dir(base));
    return write_file_atomically(base, kSnapshotFile, bytes);
  };
  if (Status written = write(); !written.ok()) {
    return DowngradeFailure{DowngradeStep::Write, std::move(written).error()};
  }
  return {};
}

}  // namespace brindlex
