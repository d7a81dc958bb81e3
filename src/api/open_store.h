// Opening a store directory: the sequence that turns the directory into a
// ready store handle. It takes the store's locks, rolls an interrupted
// checkpoint or vacuum forward or back, admits the snapshot, maps the data
// files, loads the index, replays the log, sets up the log writer and its
// background sync, and checks the integrity manifest. A read-only open
// repairs nothing and refuses with TransientStateError whenever it sees a
// writer publish while it loads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/store_handle.h"
#include "common/io_error.h"
#include "index/core_index.h"
#include "index/pending_exception.h"
#include "index/record_readers.h"
#include "storage/generation_registry.h"
#include "storage/store_identity.h"

namespace brindlex {

// What load_store_index built: the index with the snapshot installed and
// the log replayed, and what the open needs of the way there.
struct LoadedIndex {
  CoreIndex core;
  // The offset in wal.bin after the last record replayed.
  uint64_t wal_end = 0;
  // snapshot.bin as it was just before it was admitted.
  std::optional<SnapshotGeneration> generation;
  // Read-only: the store-file status taken before the snapshot was loaded.
  std::optional<StoreFileStatus> fingerprints;
  bool vacuum_in_flight = false;
  bool salvaged = false;
  // The digest the admitted snapshot.bin was held to, when it was.
  std::optional<SnapshotDigest> digest;
  // wal.bin held records before the replay.
  bool wal_nonempty = false;
};

// The loading part of the open, after its recovery and with its locks held:
// the vacuum journal check, the snapshot admission, the data files and the
// index, the log replay. A writable handle that must reload the store
// (another handle checkpointed or vacuumed it) runs the same inside its
// write gate, after the same vacuum recovery, and never salvages: a writable
// open passes `salvage_allowed` as BRINDLEX_ALLOW_SNAPSHOT_SALVAGE sets it.
Result<LoadedIndex, PendingException> load_store_index(const std::string& dir, bool writable, bool salvage_allowed);

// The finished handle, or the exception to raise; never a half-built handle:
// everything taken is released before an error returns, the lock guard last.
// Runs with the caller's interpreter lock held throughout.
Result<Brindlex, PendingException> open_store(std::string_view path, const BrindlexOptions& options);

}  // namespace brindlex
