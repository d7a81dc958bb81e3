// The seven data files of a store, their byte format, and their opening,
// sizing and growth.
//
// Format (all integers little-endian; no header, magic, version or checksum):
//   docs.bin            content records, one per row in row order, located only
//                       through doc_offsets (no offsets file for contents)
//   ids.bin             external-id records, exactly one per row in row order
//   titles.bin          title records, one per row (length 0 without a title)
//   metadata.bin        metadata records (the JSON object text as admitted)
//   ids_offsets.bin     array of u64 slots; slot r holds the offset in ids.bin
//                       of row r's length prefix
//   titles_offsets.bin  the same for titles.bin
//   meta_offsets.bin    the same for metadata.bin
// A record is a u32 length n, then n bytes of UTF-8 text; the record of row r
// begins where the record of row r - 1 ends. Each record file holds records
// in [0, used length); the used lengths live in the CoreIndex and the
// snapshot, never in a data file. The three offset files share one length,
// slot_capacity * 8 bytes.
//
// A writable file keeps its length (the minimum, or what growth gave it) but
// holds blocks only where it was written and a bounded reserve ahead of the
// write point: the bytes a write stores through a mapping are allocated
// first (reserve_data_blocks), so that a full disk fails that allocation
// with ENOSPC before any byte is written instead of raising SIGBUS.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/dcheck.h"
#include "common/endian.h"
#include "common/file.h"
#include "common/io_error.h"
#include "common/row_set.h"
#include "common/store_files.h"
#include "index/snapshot_data.h"

namespace brindlex {

struct CoreIndex;

inline constexpr uint64_t kDocsFileMinBytes = 64ULL << 20;
inline constexpr uint64_t kSideFileMinBytes = 16ULL << 20;
inline constexpr uint64_t kMinOffsetSlots = 100'000;
inline constexpr uint64_t kSlotGrowthFloor = 10'000;
// Slot counts from here on would overflow the byte length of an offset file.
inline constexpr uint64_t kSlotCountOverflow = 1ULL << 61;
inline constexpr uint64_t kRecordPrefixBytes = 4;
inline constexpr uint64_t kMaxRecordBytes = UINT32_MAX;

// One open data file and its mapping of the whole file (read-write for a
// writable handle).
struct DataFile {
  File file;
  Mmap map;
  // Writes below this offset of the current mapping take no page fault.
  uint64_t prefaulted_to = 0;
  // [reserved_from, reserved_to) of the file is known to hold blocks: the
  // last reservation made through this handle.
  uint64_t reserved_from = 0;
  uint64_t reserved_to = 0;
  // The process's pages of the mapping below this were let go once written.
  uint64_t released_to = 0;
};

// The seven files, by DataFileId.
using DataFiles = DataFileArray<DataFile>;

// Byte lengths of the store's files.
struct DataFileSizes {
  DataFileArray<uint64_t> files{};
  uint64_t wal = 0;
};

// The length a writable open gives a record file at least; an offsets file's
// follows the slot capacity instead.
constexpr uint64_t record_file_min_bytes(DataFileId records) {
  return records == DataFileId::Docs ? kDocsFileMinBytes : kSideFileMinBytes;
}

// The one of four values that belongs to a record file.
// REQUIRES: `records` is not an offsets file.
template <typename T>
constexpr T& of_record_file(DataFileId records, T& docs, T& ids, T& titles, T& metadata) {
  switch (records) {
    case DataFileId::Ids: return ids;
    case DataFileId::Titles: return titles;
    case DataFileId::Metadata: return metadata;
    default: break;
  }
  BX_DCHECK(records == DataFileId::Docs);
  return docs;
}

// The used length of a record file: a CoreIndex, a SnapshotData and a
// CompactedIndex keep the four under the same names.
template <typename Lengths>
constexpr auto& used_length(Lengths& lengths, DataFileId records) {
  return of_record_file(records, lengths.next_doc_offset, lengths.ids_used_len, lengths.titles_used_len,
                        lengths.metadata_used_len);
}

// Opens one data file with read access; writable: also write access, created
// when missing. Never truncates.
Result<File> open_data_file(const std::string& path, bool read_only);
// Maps the whole file; a file of length 0 maps as an empty mapping.
Result<Mmap> map_data_file(const File& file, bool read_only);

// Makes a writable file at least `len` bytes long, the new bytes a hole;
// never shrinks.
Status extend_data_file(File& file, uint64_t len);

// Backs [at, end) of a writable data file with blocks, and a reserve beyond
// end of a 64th of `at` (64 KiB to 4 MiB, within the mapping), unless the
// last reservation already covers the range; where the reserve does not fit,
// [at, end) alone. Fails with the allocation's error (ENOSPC on a full disk),
// or InvalidData past the mapping.
Status reserve_data_blocks(DataFile& f, uint64_t at, uint64_t end);

// The length of the named file in the store directory; 0 when its metadata
// cannot be read (a missing file).
Result<uint64_t> probe_store_file(const std::string& dir, std::string_view name);
Result<DataFileSizes> data_file_sizes(const std::string& dir);

// The slots a snapshot needs: the largest of (highest row of valid and
// deleted) + 1, (highest row of ext_to_int) + 1, and the length of
// doc_offsets.
uint64_t required_offset_slots(const SnapshotData& snapshot);

// At a writable open: creates the data files and wal.bin when missing, checks
// their size limits and gives the three offset files one common length that
// covers every slot the snapshot (if given) refers to.
Status open_data_files(const std::string& dir, const SnapshotData* snapshot);

// Opens and maps the seven files and builds an empty CoreIndex. Writable:
// aligns the offset files and enforces the minimum lengths (as holes).
// Read-only: never changes a file.
Result<CoreIndex> open_core_index(const std::string& dir, bool read_only);

// Makes room in the offset files for `need` slots (the insert passes row + 1);
// the capacity grows by the growth factor with a floor of 10,000 slots and is
// clamped to max_offset_slots. No-op on a read-only handle.
Status ensure_slot_capacity(CoreIndex& core, uint64_t need);

// Makes room for `need` more bytes after `used` in a record file: grows the
// file by max(2 * need, step) from its mapped length when the bytes would not
// end strictly before the mapping's end, and remaps it. No-op on a read-only
// handle.
Status ensure_blob_capacity(const CoreIndex& core, DataFile& blob, uint64_t used, uint64_t need, uint64_t step);
Status ensure_titles_capacity(CoreIndex& core, uint64_t need);
Status ensure_metadata_capacity(CoreIndex& core, uint64_t need);

// The four records of one document.
struct DocumentRecords {
  std::string_view id;
  std::string_view title;  // empty when no title was given
  std::string_view metadata;
  std::string_view content;
};

// The record of a document that goes to the record file `records`.
constexpr std::string_view record_text(const DocumentRecords& document, DataFileId records) {
  return of_record_file(records, document.content, document.id, document.title, document.metadata);
}

// Makes room for every record of `row` and for its slots, and reserves their
// blocks, before any record is written, so that a failed growth or a full
// disk leaves no record of the row behind and every record file keeps
// exactly one record per row. Fails with InvalidData
// for a record longer than 2^32 - 1 bytes. No-op apart from that check on a
// read-only handle.
Status reserve_document_records(CoreIndex& core, Row row, const DocumentRecords& records);

// Appends the records of `row`, which must be the next row: reserves first
// (reserve_document_records), then writes the id, title and metadata records
// and their slots and the content record, advancing ids_used_len,
// titles_used_len, metadata_used_len and next_doc_offset. On a read-only
// handle writes nothing and fills overlay[row] instead, advancing the same
// lengths. Answers the content record's offset, the row's doc_offsets entry.
// On failure nothing has changed.
// REQUIRES: the index lock held exclusive.
Result<uint64_t> append_document_records(CoreIndex& core, Row row, const DocumentRecords& records);

}  // namespace brindlex
