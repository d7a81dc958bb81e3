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

// Which step of the downgrade failed; the module raises a load failure as a
// plain OSError with its text and a write failure by its kind.
enum class DowngradeStep { Load, Write };

struct DowngradeFailure {
  DowngradeStep step;
  IoError error;
};

// Loads snapshot.bin of the store directory `base` (load_snapshot, without
// checksum), rewrites it in place in the V3 layout (created or truncated,
// neither through a temporary file nor forced to disk), then deletes
// integrity.bin, ignoring any failure. A missing snapshot fails the Load step
// with kind NotFound and the text "no snapshot". snapshot.witness, store.id
// and the log are left as they are, so a witness still describes the old
// file. Takes no lock of any handle.
Result<void, DowngradeFailure> downgrade_snapshot_to_legacy_v3(const std::string& base);

}  // namespace brindlex
