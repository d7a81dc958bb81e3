// The newest older snapshot layout, V3 (elements 0-12 of the current one,
// snapshot_writer.h), written back over a store's snapshot.bin so that tests
// can make a legacy store. The engine never calls it; the module exposes it
// to tests as _downgrade_snapshot_to_legacy_v3.
#pragma once

#include <string>

#include "common/io_error.h"
#include "index/snapshot_data.h"

namespace brindlex {

// Appends elements 0 to 12 of `snapshot` to `out` in the V3 layout,
// reserving their exact size once.
void encode_snapshot_v3(const SnapshotData& snapshot, std::string& out);

// Which step of the downgrade failed; the module raises a failure to take
// the store's write gate as a lock failure, a load failure as a plain
// OSError with its text and a write failure by its kind.
enum class DowngradeStep { Lock, Load, Write };

struct DowngradeFailure {
  DowngradeStep step;
  IoError error;
};

// Rewrites snapshot.bin of the store directory `base` in the V3 layout, so
// that the store is one that an older version wrote: inside the store's
// write gate (the gate lock and the exclusive process lock of .proc_lock,
// BRINDLEX_PROC_LOCK_TIMEOUT_MS), snapshot.bin is loaded (without checksum);
// integrity.bin, snapshot.witness and store.id are removed, since an older
// store has none of them and each would refuse the new file; the V3 bytes
// replace snapshot.bin through snapshot.bin.tmp, a sync and a rename. A
// missing snapshot fails the Load step with kind NotFound and the text "no
// snapshot"; a checkpoint.pending still to be recovered fails the Write step
// with AlreadyExists kPendingExistsText before anything changes. The log is
// left as it is.
Result<void, DowngradeFailure> downgrade_snapshot_to_legacy_v3(const std::string& base);

}  // namespace brindlex
