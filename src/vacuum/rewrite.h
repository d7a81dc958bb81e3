// Vacuum rewrite: the first phase of a vacuum. From the CoreIndex and the data
// files behind it, builds a compacted copy of the store in which the live rows
// are renumbered densely from 0 in ascending order of their old rows:
// - on disk, the seven ".vac" twins of the data files and "snapshot.bin.vac",
//   each complete and forced to disk;
// - in memory, the CompactedIndex, every index structure rebuilt for the new
//   numbering, which the vacuum run installs once the twins are in place.
// It only reads the CoreIndex and the existing files; it changes neither.
//
// Twin files (the layouts of the data files, data_files.h; no header):
//   docs.bin.vac, ids.bin.vac, titles.bin.vac, metadata.bin.vac
//       one record per new row in new-row order, packed from offset 0: a u32
//       little-endian byte length, then that many bytes
//   ids_offsets.bin.vac, titles_offsets.bin.vac, meta_offsets.bin.vac
//       one u64 little-endian per new row: the offset of the row's length
//       prefix in the matching record file
// Content offsets go to CompactedIndex::doc_offsets only. A twin holds exactly
// the bytes written (n records, or n * 8 bytes), with no slack.
//
// A record holds the text the record reader answers (record_readers.h): an
// unreadable record comes out as the reader's default (empty id, title or
// content, metadata "{}"), invalid UTF-8 as its replacement text.
//
// "snapshot.bin.vac" is the CompactedIndex as a SnapshotData in the current
// layout (snapshot_writer.h), every element written as it stands: element 5
// (deleted) empty, element 16 (typed_keys) 1.
//
// How the index is rebuilt, chosen by two flags of the CoreIndex:
// - tf_postings_complete set: postings and term frequencies are carried over
//   through the row map (remap_postings); the texts are tokenised only to
//   count document lengths. Clear: both are built afresh from every live
//   row's content and title.
// - typed_value_keys 1: numeric values are carried over row by row, value
//   postings and other-values sets through the row map; a numeric field keeps
//   its (possibly empty) index and an other-values field its (possibly
//   empty) set. Legacy keys (0): every live row's metadata is parsed and
//   indexed again with typed keys, as far as the old index had indexed it.
// Either way the result has term frequencies, document lengths and typed keys.
//
// On failure the twins and snapshot.bin.vac written so far stay on disk,
// partly written; the next writable open removes them, the next vacuum
// truncates them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/file.h"
#include "common/io_error.h"
#include "common/row_set.h"
#include "index/core_index.h"
#include "index/data_files.h"
#include "index/segments.h"
#include "index/snapshot_data.h"

namespace brindlex {

// The buffer in front of every twin.
inline constexpr size_t kTwinWriteBufferBytes = size_t{1} << 20;
// The row_map entry of an old row that is not live.
inline constexpr Row kNoNewRow = UINT32_MAX;

// The twin of a data file: its name with ".vac" appended.
std::string vacuum_twin_name(std::string_view data_file);

// The renumbered index handed to the vacuum run, under the names of the
// snapshot elements its parts become (snapshot_data.h). Invariants:
// valid = rows 0 .. row_count - 1; doc_offsets and doc_lengths have row_count
// entries; deleted is empty; typed_value_keys is 1; every TfList is parallel
// to its term's row set; next_doc_offset, ids_used_len, titles_used_len and
// metadata_used_len are the bytes written to the docs, ids, titles and
// metadata twins.
struct CompactedIndex : SnapshotData {
  Row row_count = 0;
};

// Rewrites the live rows into the twins and snapshot.bin.vac of `dir` and
// answers the renumbered index; last, syncs `dir`, so that the names of the
// twins and the snapshot are durable before the vacuum records its commit
// point. Every failure is a file error (from creating, writing, syncing or
// closing a twin or the snapshot, see finish_synced_writer and
// write_vacuum_snapshot, or from syncing the directory); the first one ends
// the rewrite and nothing is retried or cleaned up.
// REQUIRES: the index lock held shared (inside the write gate, so no writer
// changes the index meanwhile; queries go on).
Result<CompactedIndex> vacuum_rewrite(const CoreIndex& core, const std::string& dir);

// One term's postings in the new numbering.
struct RemappedPostings {
  RowSet rows;
  TfList frequencies;
};

// The old rows mapped through row_map (rows at or beyond its end and rows
// mapped to kNoNewRow dropped), and for each kept row the frequency at its
// position among the old rows, 0 where `frequencies` is shorter. Because
// row_map keeps the order of the live rows, the new list stays parallel to
// the new set.
RemappedPostings remap_postings(const RowSet& rows, std::span<const uint16_t> frequencies,
                                std::span<const Row> row_map);

// A file written through a 1 MiB buffer: small writes gather in the buffer,
// which goes out whole; a write at least as large as the buffer bypasses it.
// Dropping a writer writes out what its buffer holds, ignoring failures, and
// closes the file.
class BufferedFileWriter {
 public:
  // Opens `path` for writing, created when missing, truncated when present.
  static Result<BufferedFileWriter> create(const std::string& path);

  BufferedFileWriter(BufferedFileWriter&& other) noexcept;
  BufferedFileWriter& operator=(BufferedFileWriter&&) = delete;
  ~BufferedFileWriter();

  Status write(const void* data, size_t n);
  // A u32 little-endian length, then the bytes.
  // REQUIRES: bytes.size() <= UINT32_MAX.
  Status write_record(std::string_view bytes);
  Status write_u64(uint64_t v);

 private:
  friend Status finish_synced_writer(BufferedFileWriter writer);

  explicit BufferedFileWriter(File file);
  // Writes out what the buffer holds.
  Status flush_buffer();

  File file_;
  std::unique_ptr<char[]> buffer_;
  size_t held_ = 0;
};

// Writes out the writer's buffer, forces the file to disk and closes it.
// Errors: a failure to write the buffer as kind Other with that failure's
// text (the writer is dropped); the sync's OS error (the file still closed);
// the close's error.
Status finish_synced_writer(BufferedFileWriter writer);

// Writes snapshot.bin.vac in `dir` from the compacted index and forces it to
// disk (write_snapshot_file, snapshot_writer.h, gives the errors).
Status write_vacuum_snapshot(const std::string& dir, const CompactedIndex& compacted);

}  // namespace brindlex
