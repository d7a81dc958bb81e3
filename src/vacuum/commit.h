// The second half of every vacuum that got past the swap of the data files,
// and the removal of the scratch files a vacuum leaves in the store.
//
// commit_vacuum publishes the handle's (compacted) index as snapshot.bin,
// empties the log, writes a fresh integrity manifest and snapshot witness and
// deletes the journal, the intent and every scratch file. Each step is
// recorded in the journal before the next one starts:
//
//   1 snapshot.bin.tmp written and synced   -> SnapshotTempWritten (6)
//   2 snapshot.bin.tmp renamed over snapshot.bin -> SnapshotReplaced (7)
//   3 wal.bin emptied                        -> WalReset (8)
//   4 integrity.bin, snapshot.witness, then intent, journal, leftovers removed
//
// A failure at any step is returned at once with nothing undone; the journal
// on disk shows the last stage reached, and the next writable open finishes
// the work (recovery.h).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "index/published_view.h"
#include "storage/snapshot_writer.h"
#include "storage/wal_commit.h"
#include "vacuum/journal.h"

namespace brindlex {

// The scratch files a vacuum may leave besides the data files' twins.
inline constexpr std::array<std::string_view, 4> kVacuumScratchFiles = {kSnapshotTmpFile, kVacuumDummyFile,
                                                                        kVacuumJournalTmpFile, kVacuumIntentTmpFile};

// Every scratch file a vacuum may leave, in the order they are removed: the
// twin of each data file in file order, then kVacuumScratchFiles.
// snapshot.bin.vac is not listed: the directory scan removes it with every
// other ".vac" file.
std::vector<std::string> vacuum_leftover_files();

// The parts of the store handle a vacuum commit works on, borrowed for one
// call: the store directory, the index written as the new snapshot (and
// described by the new manifest), and the log that is emptied.
struct VacuumCommitParts {
  const std::string& base_path;
  IndexHandleParts& index;
  const WalHandleParts& wal;
};

// Finishes a vacuum as described above. `journal` is the caller's record: its
// stage is changed in place to 6, 7 and 8 as the commit proceeds, every other
// field written back unchanged. Every failure, the removal of the intent's
// included, is returned.
// REQUIRES: inside the write gate and the process lock (or the open); no
// engine lock held. Takes the index lock shared and the WAL writer lock
// itself, never both at once.
Status commit_vacuum(const VacuumCommitParts& handle, VacuumJournal& journal);

// Deletes every file of vacuum_leftover_files() that exists, then every
// regular file of `dir` whose UTF-8 name ends with ".vac" (exact case;
// directories, other names and names that are not UTF-8 stay). A failed
// deletion is ignored; only a failure to list `dir` is returned.
Status remove_vacuum_leftovers(const std::string& dir);

}  // namespace brindlex
