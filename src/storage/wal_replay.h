// Log replay: reads wal.bin back into a CoreIndex, at open from the start and
// on a read-only handle's refresh from the offset it reached last time.
//
// The log is read sequentially, through an 8 KiB buffer, up to the length the
// file had when the replay opened it (bytes appended later are left for the
// next replay). At each record start four bytes "BWR2" begin a frame
// (storage/wal.h); anything else is read as a legacy entry, a bare payload
// that extends as far as its decoding consumes.
//
// Damage, at the first record that cannot be read or verified, is of two
// classes:
// - incomplete: a record cut short by the end of the log, the trace of an
//   interrupted append. A writable replay warns on standard error and cuts
//   wal.bin back to the last good record; a read-only replay stops there
//   silently.
// - complete: a whole frame failing its CRC-32 or its decoding, or an
//   incomplete record with an intact frame somewhere after it. Damage inside
//   the log means records after it cannot be trusted either: the replay fails
//   with InvalidData and leaves the log as it is, unless
//   BRINDLEX_ALLOW_WAL_SKIP is set, which handles it like a torn tail.
//
// A read-only replay never writes a file. Another process may checkpoint or
// vacuum the store while it reads, so it collects the entries first and
// applies them only after checking that wal.bin did not shrink and that the
// store files still have the status taken before the snapshot was loaded
// (check_replay_generation); a failed check is a replay race (kind
// Interrupted, is_replay_race), which callers turn into a retry hint.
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
#include "index/core_index.h"
#include "index/record_readers.h"
#include "storage/record_codec.h"

namespace brindlex {

inline constexpr const char* kMaxWalBytesSetting = "BRINDLEX_MAX_WAL_BYTES";
inline constexpr const char* kAllowWalSkipSetting = "BRINDLEX_ALLOW_WAL_SKIP";
// BRINDLEX_MAX_WAL_BYTES when unset: 16 GiB.
inline constexpr uint64_t kDefaultMaxWalBytes = 17'179'869'184;

// An entry a read-only replay read, with the byte offset of its record.
struct CollectedWalEntry {
  WalEntry entry;
  uint64_t offset = 0;
};

// The replay of an open, from offset 0. A read-only replay compares against
// the store-file status taken at its start; a writable one never consults it.
// Answers the offset just after the last record accepted.
Result<uint64_t> replay_wal(const std::string& dir, CoreIndex& index, bool writable);

// The replay proper, from `start`. `saved` is the store-file status taken
// before the index's snapshot was loaded (unused by a writable replay).
// Answers the offset just after the last record accepted, `start` when none
// was. Reads BRINDLEX_MAX_WAL_BYTES and BRINDLEX_ALLOW_WAL_SKIP once wal.bin
// is open. An error of a writable replay leaves the entries applied before it
// in the index; a read-only replay changes the index only once every check
// has passed (apply errors aside).
Result<uint64_t> replay_wal_from(const std::string& dir, CoreIndex& index, bool writable, uint64_t start,
                                 const StoreFileStatus& saved);

// Applies one entry: a Delete of an absent id and an Add of a present one
// change nothing. An insert that fails is InvalidData naming the record's
// offset, or, with allow_skip, a warning on standard error and success.
Status apply_wal_entry(CoreIndex& index, const WalEntry& entry, uint64_t offset, bool allow_skip);

// check_replay_generation, then apply_wal_entry for each entry in order; the
// first error stops it.
Status apply_wal_batch(const std::string& dir, CoreIndex& index, const std::vector<CollectedWalEntry>& entries,
                       const StoreFileStatus& saved, bool allow_skip);

// Whether a whole frame with a matching CRC-32 lies inside the bytes
// [from, to) of the file. The payload is not decoded. Any failure to read
// answers false.
bool intact_record_follows(const std::string& wal_path, uint64_t from, uint64_t to);

// Success when the store files still have the status `saved` and neither
// checkpoint.pending nor a vacuum journal exists; else the generation race,
// or the error of reading a journal that exists but cannot be read.
Status check_replay_generation(const std::string& dir, const StoreFileStatus& saved);

// Whether the error is one of the replay's races: kind Interrupted with
// "during replay" in its text.
bool is_replay_race(const IoError& error);

// Test seam: a read-only replay that reached the end of what it reads calls
// the hook once, with the store directory, after its last read and before it
// checks the log's length and the store's generation: the window in which a
// peer's checkpoint or vacuum must be noticed. One process-wide hook;
// tests set it and clear it again. Answers the hook it replaces.
using ReplayReadHook = void (*)(const std::string& dir);
ReplayReadHook set_replay_read_hook(ReplayReadHook hook);

}  // namespace brindlex
