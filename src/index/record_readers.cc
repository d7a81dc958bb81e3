/*
 * Finds length-prefixed records in the mapped data files and returns them as borrowed bytes or
 * decoded strings. Ids, titles and metadata are located through 8-byte slots in an offsets file,
 * contents through the in-memory doc_offsets, and a read-only core looks in its overlay first. The
 * rest serves consistency between files and tracked state: offset tables can be rebuilt by walking
 * the records, tracked lengths lowered to the file sizes, and a snapshot checked against the files
 * it refers to.
 */
#include "index/record_readers.h"

#include "common/endian.h"
#include "common/utf8.h"
#include "index/settings.h"

namespace brindlex {
namespace {

IoError invalid_data(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }

// The record at offset p of a mapping, when its prefix and bytes lie inside
// the mapping and its length is in [min_len, max_len].
std::optional<std::string_view> record_at(const Mmap& map, uint64_t p, uint64_t min_len, uint64_t max_len) {
  uint64_t size = map.size();
  // Testing the size first keeps the subtraction from wrapping, and comparing p with the
  // difference avoids a sum that a huge p could overflow.
  if (size < kRecordPrefixBytes || p > size - kRecordPrefixBytes) return std::nullopt;
  uint64_t n = load_u32_le(map.data() + p);
  if (n < min_len || n > max_len || n > size - kRecordPrefixBytes - p) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(map.data() + p + kRecordPrefixBytes), n);
}

// A record of `kRecords` located through slot `row` of its offsets file; the
// offset must lie below the record file's used length. The file is a template
// argument, so that each reader finds its two files and its length without
// a lookup.
template <DataFileId kRecords>
std::optional<std::string_view> slotted_record(const CoreIndex& core, Row row, uint64_t min_len) {
  const DataFile& blob = core.files[kRecords];
  const DataFile& slots = core.files[*offsets_file_of(kRecords)];
  const uint64_t used = used_length(core, kRecords);
  // Row 2 has slot_end 24 and its offset in bytes 16 to 23; the whole slot must lie inside the
  // mapping.
  uint64_t slot_end = (uint64_t{row} + 1) * 8;
  if (slot_end > slots.map.size()) return std::nullopt;
  uint64_t p = load_u64_le(slots.map.data() + slot_end - 8);
  // Bytes past the used length hold no record, even where the mapping reaches further.
  if (p >= used) return std::nullopt;
  return record_at(blob.map, p, min_len, kMaxFieldBytes);
}

const std::string& overlay_text(const OverlayRecord& rec, RecordKind kind) {
  switch (kind) {
    case RecordKind::Id: return rec.id;
    case RecordKind::Title: return rec.title;
    case RecordKind::Metadata: return rec.metadata;
    case RecordKind::Content: break;
  }
  return rec.content;
}

std::string read_or(const CoreIndex& core, RecordKind kind, Row row, std::string_view fallback) {
  std::optional<std::string_view> rec = borrow_record(core, kind, row);
  return rec ? decode_utf8_lossy(*rec) : std::string(fallback);
}

}  // namespace

// Nothing is copied: the view points into the overlay or a mapping, so use it only while the lock
// is held. An overlay hit is returned whatever its length, so an empty title there is present,
// while a zero-length title in the file counts as absent.
std::optional<std::string_view> borrow_record(const CoreIndex& core, RecordKind kind, Row row) {
  core.lock.assert_held();
  if (core.read_only && !core.overlay.empty()) {
    auto it = core.overlay.find(row);
    if (it != core.overlay.end()) return std::string_view(overlay_text(it->second, kind));
  }
  switch (kind) {
    // An empty id is a valid record, hence the minimum of 0; titles and metadata need at least one
    // byte.
    case RecordKind::Id: return slotted_record<DataFileId::Ids>(core, row, 0);
    case RecordKind::Title: return slotted_record<DataFileId::Titles>(core, row, 1);
    case RecordKind::Metadata: return slotted_record<DataFileId::Metadata>(core, row, 1);
    case RecordKind::Content: break;
  }
  if (row >= core.doc_offsets.size()) return std::nullopt;
  return record_at(core.files[DataFileId::Docs].map, core.doc_offsets[row], 0, kMaxContentBytes);
}

std::string read_external_id(const CoreIndex& core, Row row) { return read_or(core, RecordKind::Id, row, ""); }
std::string read_title(const CoreIndex& core, Row row) { return read_or(core, RecordKind::Title, row, ""); }
std::string read_metadata(const CoreIndex& core, Row row) { return read_or(core, RecordKind::Metadata, row, "{}"); }
std::string read_content(const CoreIndex& core, Row row) { return read_or(core, RecordKind::Content, row, ""); }

// Agrees with comparing read_external_id() to id, but decodes only when the stored bytes are
// invalid UTF-8. A missing record reads as "", so it equals the empty id.
bool external_id_equals(const CoreIndex& core, Row row, std::string_view id) {
  std::optional<std::string_view> stored = borrow_record(core, RecordKind::Id, row);
  if (!stored) return id.empty();
  // Lossy decoding changes only invalid bytes, and always yields valid UTF-8.
  if (*stored == id) return is_valid_utf8(id);
  return !is_valid_utf8(*stored) && decode_utf8_lossy(*stored) == id;
}

// Walks the records from byte 0 and writes each start into its slot. Exactly `rows` records must
// fill exactly `used` bytes. An error found midway leaves the slots written so far in place.
Status rebuild_offsets(const Mmap& records, uint64_t used, DataFile& offsets, uint64_t rows, std::string_view name) {
  std::string prefix = std::string(name) + "_offsets rebuild: ";
  if (used > records.size()) {
    return invalid_data(prefix + "tracked blob length " + std::to_string(used) + " exceeds mapping " +
                        std::to_string(records.size()));
  }
  uint64_t slots = offsets.map.size() / 8;
  // Runs before the first store through the mapping, capped at the slots the table has.
  BX_TRY(reserve_data_blocks(offsets, 0, std::min(rows, slots) * 8));
  uint64_t d = 0;
  uint64_t p = 0;
  while (p < used) {
    if (d >= rows) return invalid_data(prefix + "more records than the " + std::to_string(rows) + " internal ids");
    if (d >= slots) {
      return invalid_data(prefix + "record " + std::to_string(d) + " exceeds offset capacity " + std::to_string(slots));
    }
    if (used - p < kRecordPrefixBytes) {
      return invalid_data(prefix + "truncated length prefix at byte " + std::to_string(p));
    }
    uint64_t n = load_u32_le(records.data() + p);
    // Without this test a wrapped end could pass the next check and send p backwards.
    if (n > UINT64_MAX - kRecordPrefixBytes - p) return invalid_data(prefix + "record length overflow");
    uint64_t end = p + kRecordPrefixBytes + n;
    if (end > used) {
      return invalid_data(prefix + "record at byte " + std::to_string(p) + " runs past blob length " +
                          std::to_string(used));
    }
    // With a 4-byte prefix, records of 5 and 3 bytes get offsets 0 and 9, and the walk ends at 16.
    store_u64_le(offsets.map.mutable_data() + d * 8, p);
    ++d;
    p = end;
  }
  // Only too few records can get here; an extra one has already failed inside the loop.
  if (d != rows) {
    return invalid_data(prefix + "found " + std::to_string(d) + " records (" + std::to_string(p) +
                        " bytes), expected " + std::to_string(rows) + " records / " + std::to_string(used) + " bytes");
  }
  BX_TRY(offsets.map.flush());
  return offsets.file.sync();
}

// Needs the lock exclusive because it overwrites the slots that borrow_record() reads. The row
// count comes from doc_offsets, so each table must have one record per row. The first failure
// stops the loop, with earlier tables already rebuilt.
Status rebuild_offset_tables(CoreIndex& core) {
  core.lock.assert_held_exclusive();
  uint64_t rows = core.doc_offsets.size();
  for (const SlottedFile& slotted : kSlottedFiles) {
    // A table is named by its record file without ".bin" ("metadata_offsets
    // rebuild: ...").
    std::string_view table = data_file_name(slotted.records);
    table.remove_suffix(std::string_view(".bin").size());
    BX_TRY(rebuild_offsets(core.files[slotted.records].map, used_length(core, slotted.records),
                           core.files[slotted.offsets], rows, table));
  }
  return {};
}

// Changes only the tracked lengths in the snapshot, not the files. The result lists each lowered
// length, as in "metadata.bin 120->100", or is empty when all of them fit. next_doc_offset is left
// alone; check_snapshot_against_files() rejects one that is too large.
Result<std::optional<std::string>> clamp_side_lengths(SnapshotData& snapshot, const std::string& dir) {
  BX_ASSIGN_OR_RETURN(DataFileSizes sizes, data_file_sizes(dir));
  std::string report;
  auto clamp = [&](std::string_view name, uint64_t& tracked, uint64_t file_len) {
    if (tracked <= file_len) return;
    if (!report.empty()) report += ", ";
    report += std::string(name) + " " + std::to_string(tracked) + "->" + std::to_string(file_len);
    tracked = file_len;
  };
  for (const SlottedFile& slotted : kSlottedFiles) {
    clamp(data_file_name(slotted.records), used_length(snapshot, slotted.records), sizes.files[slotted.records]);
  }
  if (report.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(report));
}

Status check_snapshot_against_files(const SnapshotData& snapshot, const std::string& dir) {
  BX_ASSIGN_OR_RETURN(DataFileSizes sizes, data_file_sizes(dir));
  uint64_t needed = required_offset_slots(snapshot);
  // The division drops a partial slot: 20 bytes count as 2 slots.
  uint64_t have = sizes.files[DataFileId::IdsOffsets] / 8;
  if (have < needed) {
    return invalid_data("snapshot requires " + std::to_string(needed) + " offset slots but storage only has " +
                        std::to_string(have));
  }
  const uint64_t docs_len = sizes.files[DataFileId::Docs];
  if (snapshot.next_doc_offset > docs_len) {
    return invalid_data("snapshot next_doc_offset " + std::to_string(snapshot.next_doc_offset) +
                        " exceeds docs.bin length " + std::to_string(docs_len));
  }
  uint64_t rows = snapshot.doc_offsets.size();
  for (const RowSet* set : {&snapshot.valid, &snapshot.deleted}) {
    // Checking the highest row covers the whole set; an empty set has none and passes.
    std::optional<Row> top = set->max();
    if (top && *top >= rows) return invalid_data("snapshot references internal ids outside doc_offsets");
  }
  if (id_map_row_bound(snapshot) > rows) {
    return invalid_data("snapshot ext_to_int references internal ids outside doc_offsets");
  }
  for (uint64_t p : snapshot.doc_offsets) {
    // The order matters: docs_len - p is computed only once p is known not to exceed docs_len.
    // Only the prefix must fit here; record_at() checks the record's length when it is read.
    if (p > snapshot.next_doc_offset || p > docs_len || docs_len - p < kRecordPrefixBytes) {
      return invalid_data("snapshot doc_offsets contain values outside docs.bin");
    }
  }
  return {};
}

}  // namespace brindlex
