// Snapshot loader: a snapshot file (snapshot.bin, or checkpoint.pending
// during the open's recovery) back into a SnapshotData, in the current layout
// or one of the four older ones (layouts: snapshot_writer.h), optionally with
// the CRC-32 of the file's bytes that the open compares with
// snapshot.witness.
//
// The normal load streams the file once through a 256 KiB buffer and never
// holds its bytes in memory; the checksum is computed while reading. Only a
// file that is not exactly one current-layout record is read whole and tried
// against the older layouts, newest first; each is accepted only when it
// fills the file exactly. Every decode reads at most the file's size plus
// 1024 bytes and reserves, on the strength of a stored count, at most about
// 1 MiB per container (record_codec.h), or for a term map room for no more
// entries than the bytes left to read could hold, so a damaged length fails
// the load instead of exhausting memory.
//
// Validation beyond the record encoding: every numeric index must have
// exactly 64 slices and pass BitSlicedIndex::from_parts; an index the system
// did not write that way is damage, not a layout.
//
// What the open derives from a loaded snapshot (install_snapshot,
// core_index.h): the typed-keys flag as stored, 0 for every older layout;
// document lengths usable only when there is one per row; term-frequency
// maps usable only when they match the postings, else discarded.
//
// Takes no lock and touches no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "index/snapshot_data.h"

namespace brindlex {

// A decoded snapshot, older layouts completed: the elements they lack are
// empty and their typed-keys flag is 0.
struct LoadedSnapshot {
  SnapshotData data;
  // Set when the caller asked for the checksum.
  bool crc_present = false;
  // CRC-32 of every byte of the file when crc_present; 0 otherwise.
  uint32_t crc = 0;
};

// The streaming read's buffer.
inline constexpr size_t kSnapshotReadBufferBytes = size_t{256} << 10;

// Loads the snapshot file at `path`. Answers nothing when the file does not
// exist. Errors: any other failure to examine it, to open it or to read its
// size or, for a file read whole, its bytes; InvalidData
// "snapshot.bin exceeds sane limit: {size} bytes > {limit} bytes" when it is
// larger than BRINDLEX_MAX_SNAPSHOT_BYTES (read on every call; the text names
// snapshot.bin whichever file is loaded); InvalidData "snapshot.bin does not
// contain one complete known layout" when no layout fits it exactly. The
// decoders' own errors are not reported: they only rule a layout out.
// `want_crc` gives the same checksum whichever layout the file holds.
// With IdMapLoad::kRowBoundOnly the stored ext_to_int is read and checked
// for its length but not kept: the data's map is empty and dropped_id_rows
// holds its highest row, for a caller that rebuilds the map anyway.
// With TermLoad::kStored a file of the current layout is mapped and read
// in one pass that records its term maps in term directories over the
// mapping (stored_terms.h) instead of decoding them: the data's term maps
// are empty and stored_terms holds the directories, which keep the mapping.
// The pass checks everything the decode checks, every row set included,
// and decides whether the frequency lists match the postings as
// install_snapshot does. Every other layout, and a term too large for a
// directory, is decoded as with kDecode.
enum class IdMapLoad { kKeep, kRowBoundOnly };
enum class TermLoad { kDecode, kStored };
Result<std::optional<LoadedSnapshot>> load_snapshot(const std::string& path, bool want_crc,
                                                    IdMapLoad id_map = IdMapLoad::kKeep,
                                                    TermLoad terms = TermLoad::kDecode);

// The older layouts, each decoded from a whole file's bytes with the budget
// of their length plus 1024; success only when the decode ends exactly at
// the end of `bytes`, so a failure only means the bytes are not that layout.
// V4: elements 0-14 (other_values empty, typed_value_keys 0). V3: elements
// 0-12 (term-frequency maps empty as well). V2: elements 0-11 (doc_lengths
// empty as well).
Result<SnapshotData> read_snapshot_v4(std::string_view bytes);
Result<SnapshotData> read_snapshot_v3(std::string_view bytes);
Result<SnapshotData> read_snapshot_v2(std::string_view bytes);
// V1: the V2 elements with numeric indexes of the oldest form, as stored
// (rebuild_bsi_from_snapshot, snapshot_data.h, converts them).
Result<SnapshotDataV1> read_snapshot_v1(std::string_view bytes);

// The length of the file at `path`; 0 when it does not exist. Any other
// failure to examine it is returned.
Result<uint64_t> file_len_or_zero(const std::string& path);

}  // namespace brindlex
