// Log replay: the policy that brings a CoreIndex up to date with wal.bin, at
// open from the start and on a read-only handle's refresh from the offset it
// reached last time. Reading and classifying records is storage/wal_reader.h.
//
// At the first damaged record:
// - a torn tail (incomplete damage): a writable replay warns on standard
//   error and cuts wal.bin back to the last good record; a read-only replay
//   stops there silently;
// - damage inside the log (complete): the replay fails with InvalidData and
//   leaves the log as it is, unless BRINDLEX_ALLOW_WAL_SKIP is set, which
//   handles it like a torn tail.
// A read that fails (other than at the end of the file) fails the replay
// with its error and changes no file. A batch (storage/wal_format.h) is
// applied whole or, torn, not at all.
//
// A read-only replay never writes a file. Another process may checkpoint or
// vacuum the store while it reads, so it collects the entries first and
// applies them only after checking that wal.bin did not shrink and that the
// store files still have the status taken before the snapshot was loaded
// (check_replay_generation); a failed check is a replay race (kind
// Interrupted, reason ReplayRace), which callers turn into a retry hint. The
// replay of a read-only open is the exception: its index is the open's own,
// which a failed open drops with whatever was applied to it, so it applies
// each entry as it reads it and makes the same checks at its end, or before
// it reports damage or an entry that could not be applied.
//
// Replay takes no lock of its own. REQUIRES (every function that takes a
// CoreIndex): the index is not shared yet (the open), or the caller holds its
// index lock exclusive (refresh of a read-only handle). Publishing what was
// applied (republish) is the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/io_error.h"
#include "common/store_files.h"
#include "index/core_index.h"
#include "storage/record_codec.h"
#include "storage/wal_reader.h"

namespace brindlex {

// Whether a vacuum journal exists in the store directory; an error when one
// exists but cannot be read. The vacuum layer answers it
// (vacuum_journal_present); a read-only replay asks it, a writable one never.
using VacuumJournalProbe = Result<bool> (*)(const std::string& dir);

// The replay of an open, from offset 0. A read-only replay compares against
// the store-file status taken at its start, and after a failure the index
// may hold entries it read; a writable one never consults the status.
// Answers the offset just after the last record accepted.
Result<uint64_t> replay_wal(const std::string& dir, CoreIndex& index, bool writable,
                            VacuumJournalProbe journal_present = nullptr);

// The replay proper, from `start`. `saved` is the store-file status taken
// before the index's snapshot was loaded (unused by a writable replay).
// Answers the offset just after the last record accepted, `start` when none
// was. Reads BRINDLEX_MAX_WAL_BYTES and BRINDLEX_ALLOW_WAL_SKIP once wal.bin
// is open. An error of a writable replay leaves the entries applied before it
// in the index; a read-only replay changes the index only once every check
// has passed (apply errors aside).
// REQUIRES: `journal_present` given when the replay is read-only.
Result<uint64_t> replay_wal_from(const std::string& dir, CoreIndex& index, bool writable, uint64_t start,
                                 const StoreFileStatus& saved, VacuumJournalProbe journal_present = nullptr);

// Applies one entry: a Delete of an absent id and an Add of a present one
// change nothing. An insert that fails is InvalidData naming the record's
// offset, or, with allow_skip, a warning on standard error and success.
Status apply_wal_entry(CoreIndex& index, const WalEntry& entry, uint64_t offset, bool allow_skip);

// check_replay_generation, then apply_wal_entry for each entry in order; the
// first error stops it.
Status apply_wal_batch(const std::string& dir, CoreIndex& index, const std::vector<CollectedWalEntry>& entries,
                       const StoreFileStatus& saved, VacuumJournalProbe journal_present, bool allow_skip);

// Success when the store files still have the status `saved` and neither
// checkpoint.pending nor a vacuum journal exists; else the generation race,
// or the error of reading a journal that exists but cannot be read.
Status check_replay_generation(const std::string& dir, const StoreFileStatus& saved,
                               VacuumJournalProbe journal_present);

// Test seam: a read-only replay that reached the end of what it reads calls
// the hook once, with the store directory, after its last read and before it
// checks the log's length and the store's generation: the window in which a
// peer's checkpoint or vacuum must be noticed. One process-wide hook;
// tests set it and clear it again. Answers the hook it replaces.
using ReplayReadHook = void (*)(const std::string& dir);
ReplayReadHook set_replay_read_hook(ReplayReadHook hook);

}  // namespace brindlex
