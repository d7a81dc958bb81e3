#include "index/data_files.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "common/saturating.h"
#include "index/core_index.h"
#include "index/settings.h"

namespace brindlex {
namespace {

IoError invalid_data(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }

// Sets a writable file to exactly `len` bytes; grown bytes are a hole until
// a write reserves them.
Status set_data_file_len(File& file, uint64_t len) {
  BX_ASSIGN_OR_RETURN(uint64_t current, file.size());
  return current == len ? Status() : file.set_len(len);
}

// Flushes a writable mapping and its file before the file changes length.
Status flush_data_file(DataFile& f) {
  BX_TRY(f.map.flush());
  return f.file.sync();
}

// Grows a writable data file to `len` bytes and maps it anew.
Status grow_and_remap(DataFile& f, uint64_t len) {
  BX_TRY(flush_data_file(f));
  BX_TRY(extend_data_file(f.file, len));
  BX_TRY(f.map.remap(f.file));
  f.prefaulted_to = 0;
  return {};
}

// Appends fault their pages in windows of an eighth of the bytes before
// them, between 16 KiB and 1 MiB: a small file's writer holds few pages it
// has not written yet, a large file's makes one call per MiB.
constexpr uint64_t kMinPrefaultBytes = uint64_t{16} << 10;
constexpr uint64_t kMaxPrefaultBytes = uint64_t{1} << 20;

// The blocks reserved ahead of a write point: a 64th of the bytes before it,
// between 64 KiB and 4 MiB, so that a file holds little more than its used
// bytes and still allocates only every few hundred records.
constexpr uint64_t kMinReserveBytes = uint64_t{64} << 10;
constexpr uint64_t kMaxReserveBytes = uint64_t{4} << 20;

// The written pages of a file's first bytes that a writer lets go.
constexpr uint64_t kReleasedBytes = uint64_t{1} << 20;

// Unmaps the process's pages of a writable mapping below the one holding
// `at` (that one kept) and above those unmapped before, within the first
// kReleasedBytes, once they are at least as many as those (and 64 KiB) or
// reach its end: a file's first MiB goes in five or six calls, near 64 KiB,
// 128 KiB, 256 KiB, 512 KiB and at 1 MiB, where one per reservation made
// sixteen, each with a flush of the process's TLB. Appends never return
// below their write point, and the page cache holds those bytes anyway (the
// dirty ones still reach the file); a later read maps them again. For a
// small store these pages are a large part of the writer's memory; past
// that, unmapping a dirty page costs about as much as writing it, and the
// index's own structures outweigh the pages.
void release_written_pages(DataFile& f, uint64_t at) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t limit = std::min<uint64_t>(f.map.size(), kReleasedBytes) / page * page;
  const uint64_t stop = std::min(at / page * page, limit);
  if (stop <= f.released_to) return;
  if (stop < limit && stop - f.released_to < std::max(f.released_to, kMinReserveBytes)) return;
  (void)::madvise(f.map.mutable_data() + f.released_to, stop - f.released_to, MADV_DONTNEED);
  f.released_to = stop;
}

// Faults in the pages of [at, end) and of a window beyond, unless done; the
// window ends where the reserved blocks do, so it never touches a hole.
// REQUIRES: [at, end) reserved (reserve_data_blocks).
void prefault(DataFile& f, uint64_t at, uint64_t end) {
  if (end <= f.prefaulted_to) return;
  const uint64_t from = std::max(at, f.prefaulted_to);
  const uint64_t window = std::clamp(at / 8, kMinPrefaultBytes, kMaxPrefaultBytes);
  const uint64_t to = std::max(end, std::min(end + window, f.reserved_to));
  f.map.prefault_for_write(from, to - from);
  f.prefaulted_to = to;
}

void write_record(DataFile& f, uint64_t at, std::string_view bytes) {
  prefault(f, at, at + kRecordPrefixBytes + bytes.size());
  uint8_t* p = f.map.mutable_data() + at;
  store_u32_le(p, static_cast<uint32_t>(bytes.size()));
  // An empty text may have no data pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(p + kRecordPrefixBytes, bytes.data(), bytes.size());
}

void write_slot(DataFile& f, Row row, uint64_t offset) {
  prefault(f, uint64_t{row} * 8, uint64_t{row} * 8 + 8);
  store_u64_le(f.map.mutable_data() + uint64_t{row} * 8, offset);
}

// Appends a record at *used, points the row's slot at it and advances *used.
void append_slotted_record(DataFile& blob, DataFile& slots, Row row, uint64_t& used, std::string_view bytes) {
  write_record(blob, used, bytes);
  write_slot(slots, row, used);
  used += kRecordPrefixBytes + bytes.size();
}

// Makes room for `need` more bytes after the used length of a record file,
// growing it by at least its minimum length.
Status ensure_record_capacity(CoreIndex& core, DataFileId records, uint64_t need) {
  return ensure_blob_capacity(core, core.files[records], used_length(core, records), need,
                              record_file_min_bytes(records));
}

}  // namespace

Result<File> open_data_file(const std::string& path, bool read_only) {
  if (read_only) return File::open(path, {.read = true});
  return File::open(path, {.read = true, .write = true, .create = true});
}

Result<Mmap> map_data_file(const File& file, bool read_only) {
  return Mmap::map(file, read_only ? Mmap::Access::ReadOnly : Mmap::Access::ReadWrite);
}

Result<uint64_t> probe_store_file(const std::string& dir, std::string_view name) {
  std::string path = store_file_path(dir, name);
  if (!metadata(path).ok()) return uint64_t{0};
  BX_ASSIGN_OR_RETURN(FileMeta meta, metadata(path));
  return meta.size;
}

Result<DataFileSizes> data_file_sizes(const std::string& dir) {
  DataFileSizes s;
  for (DataFileId id : kDataFileIds) {
    BX_ASSIGN_OR_RETURN(s.files[id], probe_store_file(dir, data_file_name(id)));
  }
  BX_ASSIGN_OR_RETURN(s.wal, probe_store_file(dir, kWalFile));
  return s;
}

uint64_t required_offset_slots(const SnapshotData& snapshot) {
  uint64_t need = snapshot.doc_offsets.size();
  for (const RowSet* set : {&snapshot.valid, &snapshot.deleted}) {
    if (auto top = set->max()) need = std::max(need, uint64_t{*top} + 1);
  }
  return std::max(need, id_map_row_bound(snapshot));
}

Status open_data_files(const std::string& dir, const SnapshotData* snapshot) {
  bool created = false;
  auto create_if_missing = [&](std::string_view name) -> Status {
    const std::string path = store_file_path(dir, name);
    BX_ASSIGN_OR_RETURN(const bool present, exists(path));
    created = created || !present;
    BX_ASSIGN_OR_RETURN(File f, File::open(path, {.read = true, .write = true, .create = true}));
    return f.close();
  };
  for (std::string_view name : kDataFileNames) BX_TRY(create_if_missing(name));
  BX_TRY(create_if_missing(kWalFile));
  // The names of new files (wal.bin among them, which acknowledged records
  // go to) are durable only once the directory is synced.
  if (created) BX_TRY(sync_dir(dir));
  BX_ASSIGN_OR_RETURN(DataFileSizes sizes, data_file_sizes(dir));

  uint64_t docs_limit = max_docs_file_bytes();
  uint64_t side_limit = max_side_file_bytes();
  for (DataFileId id : kRecordFiles) {
    BX_TRY(check_size_limit(data_file_name(id), sizes.files[id], id == DataFileId::Docs ? docs_limit : side_limit));
  }
  BX_TRY(check_size_limit(kWalFile, sizes.wal, side_limit));

  uint64_t limit = max_offset_slots();
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  for (const SlottedFile& slotted : kSlottedFiles) {
    lo = std::min(lo, sizes.files[slotted.offsets] / 8);
    hi = std::max(hi, sizes.files[slotted.offsets] / 8);
  }
  const bool equal_lengths = lo == hi;
  if (snapshot != nullptr) {
    hi = std::max(hi, required_offset_slots(*snapshot));
  } else if (lo > limit) {
    return invalid_data("offset files imply " + std::to_string(lo) +
                        " slots without a usable snapshot, exceeding sane limit " + std::to_string(limit));
  }
  uint64_t slots = std::max(hi, kMinOffsetSlots);
  if (slots > limit) {
    return invalid_data("required offset capacity " + std::to_string(slots) + " exceeds sane limit " +
                        std::to_string(limit));
  }
  if (hi >= kSlotCountOverflow) return invalid_data("offset slot count overflow");

  if (equal_lengths && lo == slots) return {};
  for (const SlottedFile& slotted : kSlottedFiles) {
    BX_ASSIGN_OR_RETURN(
        File f, File::open(store_file_path(dir, data_file_name(slotted.offsets)), {.read = true, .write = true}));
    BX_TRY(set_data_file_len(f, slots * 8));
    BX_TRY(f.sync());
    BX_TRY(f.close());
  }
  return {};
}

Result<CoreIndex> open_core_index(const std::string& dir, bool read_only) {
  CoreIndex core;
  core.read_only = read_only;
  DataFiles& fs = core.files;
  for (DataFileId id : kMappingOrder) {
    BX_ASSIGN_OR_RETURN(fs[id].file, open_data_file(store_file_path(dir, data_file_name(id)), read_only));
  }

  // The raw lengths of the offset files, ids_offsets.bin's first.
  std::array<uint64_t, kSlottedFiles.size()> raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    BX_ASSIGN_OR_RETURN(raw[i], fs[kSlottedFiles[i].offsets].file.size());
  }
  uint64_t ids_offsets_len = raw[0];
  bool aligned = raw[0] == raw[1] && raw[1] == raw[2] && raw[0] % 8 == 0;
  if (!aligned && !read_only) {
    uint64_t common = std::max({raw[0] & ~uint64_t{7}, raw[1] & ~uint64_t{7}, raw[2] & ~uint64_t{7}});
    for (const SlottedFile& slotted : kSlottedFiles) BX_TRY(set_data_file_len(fs[slotted.offsets].file, common));
    ids_offsets_len = common;
  }
  core.slot_capacity = std::max(ids_offsets_len / 8, kMinOffsetSlots);

  if (!read_only) {
    for (DataFileId id : kDataFileIds) {
      // The minimum length as a hole: blocks come with the writes.
      BX_TRY(extend_data_file(fs[id].file, is_offset_file(id) ? core.slot_capacity * 8 : record_file_min_bytes(id)));
    }
  }
  for (DataFileId id : kMappingOrder) {
    BX_ASSIGN_OR_RETURN(fs[id].map, map_data_file(fs[id].file, read_only));
  }

  core.capacity_growth = capacity_growth();
  core.reverse_reuse_max_capacity = reverse_reuse_max_capacity();
  if (!read_only) core.max_offset_slots = max_offset_slots();

  core.field_names = std::make_shared<FieldNameSet>();
  core.delta = new_empty_delta_segment();
  core.delta.typed_value_keys = core.typed_value_keys;
  core.doc_offsets.reserve(core.slot_capacity);
  core.doc_lengths.reserve(core.slot_capacity);
  return core;
}

Status extend_data_file(File& file, uint64_t len) {
  BX_ASSIGN_OR_RETURN(uint64_t current, file.size());
  return current >= len ? Status() : file.set_len(len);
}

Status reserve_data_blocks(DataFile& f, uint64_t at, uint64_t end) {
  if (at >= f.reserved_from && end <= f.reserved_to) return {};
  if (end > f.map.size() || at > end) {
    return invalid_data(f.file.path() + ": write of [" + std::to_string(at) + ", " + std::to_string(end) +
                        ") exceeds its mapping of " + std::to_string(f.map.size()) + " bytes");
  }
  const uint64_t reserve = std::clamp(at / 64, kMinReserveBytes, kMaxReserveBytes);
  uint64_t to = std::min<uint64_t>(f.map.size(), saturating_add(end, reserve));
  Status allocated = f.file.allocate_range(at, to - at);
  if (!allocated.ok() && to > end) {
    // A nearly full disk may still hold the write itself.
    to = end;
    allocated = f.file.allocate_range(at, to - at);
  }
  BX_TRY(allocated);
  release_written_pages(f, at);
  f.reserved_from = at;
  f.reserved_to = to;
  return {};
}

Status ensure_slot_capacity(CoreIndex& core, uint64_t need) {
  if (core.read_only || need < core.slot_capacity) return {};
  if (need >= core.max_offset_slots) {
    // The capacity must stay above the row count, which needs need + 1 slots.
    return invalid_data("required offset capacity " + std::to_string(saturating_add(need, 1)) + " exceeds sane limit " +
                        std::to_string(core.max_offset_slots));
  }
  double grown = std::ceil(static_cast<double>(core.slot_capacity) * core.capacity_growth);
  uint64_t by_factor = grown >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(grown);
  uint64_t next = std::max(
      {by_factor, saturating_add(core.slot_capacity, kSlotGrowthFloor), saturating_add(need, kSlotGrowthFloor)});
  next = std::min(next, core.max_offset_slots);
  if (next >= kSlotCountOverflow) return invalid_data("offset slot count overflow");
  for (const SlottedFile& slotted : kSlottedFiles) BX_TRY(grow_and_remap(core.files[slotted.offsets], next * 8));
  core.slot_capacity = next;
  return {};
}

Status ensure_blob_capacity(const CoreIndex& core, DataFile& blob, uint64_t used, uint64_t need, uint64_t step) {
  if (core.read_only || saturating_add(used, need) < blob.map.size()) return {};
  uint64_t grow_by = std::max(need > UINT64_MAX / 2 ? UINT64_MAX : 2 * need, step);
  BX_TRY(grow_and_remap(blob, saturating_add(blob.map.size(), grow_by)));
  // A used length far past the mapped end (a damaged snapshot) is not covered
  // by one step; writing there would leave the mapping.
  if (saturating_add(used, need) >= blob.map.size()) {
    return invalid_data(blob.file.path() + ": used length " + std::to_string(used) + " exceeds its mapping of " +
                        std::to_string(blob.map.size()) + " bytes");
  }
  return {};
}

Status ensure_titles_capacity(CoreIndex& core, uint64_t need) {
  return ensure_record_capacity(core, DataFileId::Titles, need);
}

Status ensure_metadata_capacity(CoreIndex& core, uint64_t need) {
  return ensure_record_capacity(core, DataFileId::Metadata, need);
}

Status reserve_document_records(CoreIndex& core, Row row, const DocumentRecords& records) {
  for (std::string_view r : {records.id, records.title, records.metadata, records.content}) {
    if (r.size() > kMaxRecordBytes) {
      return invalid_data("record of " + std::to_string(r.size()) + " bytes exceeds the " +
                          std::to_string(kMaxRecordBytes) + "-byte record limit");
    }
  }
  BX_TRY(ensure_slot_capacity(core, uint64_t{row} + 1));
  if (core.read_only) return {};
  DataFiles& fs = core.files;
  BX_TRY(try_each_file<kRecordFiles>([&]<DataFileId kId>() {
    return ensure_record_capacity(core, kId, record_text(records, kId).size() + kRecordPrefixBytes);
  }));
  uint64_t slot_end = (uint64_t{row} + 1) * 8;
  for (const SlottedFile& slotted : kSlottedFiles) {
    const Mmap& map = fs[slotted.offsets].map;
    if (map.size() < slot_end) {
      return invalid_data("offset file mapping of " + std::to_string(map.size()) + " bytes has no slot for row " +
                          std::to_string(row));
    }
  }
  // Blocks behind every byte the row writes, so that a full disk fails here
  // and not as a fault of a store through a mapping.
  BX_TRY(try_each_file<kRecordFiles>([&]<DataFileId kId>() {
    const uint64_t used = used_length(core, kId);
    return reserve_data_blocks(fs[kId], used, used + kRecordPrefixBytes + record_text(records, kId).size());
  }));
  for (const SlottedFile& slotted : kSlottedFiles) {
    BX_TRY(reserve_data_blocks(fs[slotted.offsets], slot_end - 8, slot_end));
  }
  return {};
}

Result<uint64_t> append_document_records(CoreIndex& core, Row row, const DocumentRecords& records) {
  core.lock.assert_held_exclusive();
  BX_TRY(reserve_document_records(core, row, records));
  uint64_t content_at = core.next_doc_offset;
  if (core.read_only) {
    for_each_file<kSlottedFiles>([&]<SlottedFile kSlotted>() {
      used_length(core, kSlotted.records) += kRecordPrefixBytes + record_text(records, kSlotted.records).size();
    });
    core.overlay.insert_or_assign(row, OverlayRecord{std::string(records.id), std::string(records.title),
                                                     std::string(records.metadata), std::string(records.content)});
  } else {
    DataFiles& fs = core.files;
    for_each_file<kSlottedFiles>([&]<SlottedFile kSlotted>() {
      append_slotted_record(fs[kSlotted.records], fs[kSlotted.offsets], row, used_length(core, kSlotted.records),
                            record_text(records, kSlotted.records));
    });
    write_record(fs[DataFileId::Docs], content_at, records.content);
  }
  core.next_doc_offset += kRecordPrefixBytes + records.content.size();
  return content_at;
}

}  // namespace brindlex
