// The vacuum run: compacts a store from which documents were deleted. The
// live documents end up in the dense rows 0 .. n - 1 in their old order, the
// seven data files hold only their records, every structure of the CoreIndex
// uses the new numbering, and a new snapshot.bin beside an empty wal.bin
// describes the result.
//
// Phases and locks (the caller holds the write gate throughout):
//   start    journal at Preparing (mode, start time, capacities)
//   rewrite  index lock shared: the live rows into the .vac twins and
//            snapshot.bin.vac (rewrite.h); queries on pinned views go on
//   drain    reader mutex: wait up to BRINDLEX_VACUUM_DRAIN_MS for the
//            open readers to finish, or defer: remove the vacuum's files,
//            write integrity.bin again and answer false
//   swap     reader mutex + index lock exclusive: journal at ReplacingFiles
//            (the commit point), data files released onto placeholders,
//            deleted, replaced by their twins and reopened, the compacted
//            index installed and folded into a new view; then the vacuum
//            epoch is bumped and the reader mutex released
//   commit   journal SlotsCompacted, intent, CommitIntentWritten,
//            FilesReplaced, CommitReady, then commit_vacuum (commit.h)
//
// integrity.bin stays in place until the swap is about to begin: it is
// removed (durably) just before the commit point, so that a refused,
// failed or deferred vacuum keeps the store verifiable, and a rolled-forward
// one never meets a manifest of the old files. A deferral rewrites it for
// the unchanged files, after the data files and the log are synced.
//
// The publication flag of .proc_lock is set just before the journal records
// the commit point and cleared once the commit is done, so that a vacuum
// that stops in between keeps every writable handle of the store, in every
// process, from writing until a writable open has rolled it forward.
//
// From the commit point on the vacuum can only go forward, at the latest at
// the next writable open (recovery.h). A failure is returned with nothing
// undone and nothing repaired in memory. A failure during the swap poisons
// the handle (vacuum_commit_point_text) before the index lock and the
// reader mutex are released, so that no query or write that waited for them
// runs over half-swapped files; whether a later failure poisons the handle
// is the caller's decision, taken from the journal it reads afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "index/published_view.h"
#include "storage/process_lock.h"
#include "storage/wal_commit.h"

namespace brindlex {

// A store handle's vacuum epoch: bumped by each vacuum that renumbers rows,
// so that read transactions can tell that their rows are stale.
using VacuumEpoch = std::atomic<uint64_t>;

// Row slots the new offset files hold beyond the live rows.
inline constexpr uint64_t kVacuumSlotHeadroom = 1000;

// The parts of the store handle a vacuum run works on, borrowed for one
// call: the store directory, the index (its lock, the CoreIndex, the view
// cell and fold counters; the GenerationRegistry key is its lock), the
// reader mutex and open-reader counter of the drain, the epoch, the log
// that the commit empties (its poison slot is the handle's), and the process
// lock that maps the publication flag.
struct VacuumRunParts {
  const std::string& base_path;
  IndexHandleParts& index;
  std::mutex& reader_mutex;
  const OpenReaderCounter& open_readers;
  VacuumEpoch& vacuum_epoch;
  const WalHandleParts& wal;
  ProcessLock& proc_lock;
};

// The poison text of a vacuum that failed past its commit point with
// `error`, as the module renders the failure ("OSError: {text}").
std::string vacuum_commit_point_text(const IoError& error);

// Runs a vacuum as described above: true once compacted and committed,
// false when readers did not drain in time (the store unchanged and
// integrity.bin written again). Refused at once, nothing changed, with
// kStaleCheckpointText when another handle published a snapshot since this
// one loaded the store. Failures are the called steps'
// own errors, plus kind Other "Failed to remove old DB file {path} after
// retries" and "Failed to rename {twin} to {path}" when a data file cannot
// be replaced within 22 attempts 50 ms apart.
// REQUIRES: inside the write gate and the process lock; no engine lock held,
// and the reader mutex not held by this thread.
Result<bool> run_vacuum(const VacuumRunParts& handle);

}  // namespace brindlex
