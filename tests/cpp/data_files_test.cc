#include "index/data_files.h"

#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <vector>

#include "index/core_index.h"
#include "index/record_readers.h"
#include "index_test_util.h"

namespace brindlex {
namespace {

using test::make_file;
using test::ScopedEnv;
using test::TempDir;

uint64_t file_len(const TempDir& dir, std::string_view name) {
  Result<FileMeta> m = metadata(dir.file(name));
  EXPECT_TRUE(m.ok()) << name;
  return m.ok() ? m->size : 0;
}

// Bytes of the file that have blocks behind them.
uint64_t allocated_bytes(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Whether the byte at `offset` of the file has a block behind it, written or
// only allocated (FIEMAP lists both); nullopt where the file system cannot
// tell.
std::optional<bool> has_block(const std::string& path, uint64_t offset) {
  Result<File> f = File::open(path, {});
  EXPECT_TRUE(f.ok());
  alignas(struct fiemap) unsigned char request[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(request);
  map->fm_start = offset;
  map->fm_length = 1;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  if (::ioctl(f->fd(), FS_IOC_FIEMAP, map) != 0) return std::nullopt;
  return map->fm_mapped_extents > 0;
}

bool in_hole(const std::string& path, uint64_t offset) {
  const std::optional<bool> block = has_block(path, offset);
  if (!block) ADD_FAILURE() << "no FIEMAP for " << path;
  return block.has_value() && !*block;
}

// The names of the three offset files.
std::vector<std::string_view> offset_file_names() {
  std::vector<std::string_view> names;
  for (const SlottedFile& slotted : kSlottedFiles) names.push_back(data_file_name(slotted.offsets));
  return names;
}

TEST(DataFilesTest, FreshWritableOpen) {
  TempDir dir;
  ASSERT_TRUE(open_data_files(dir.path(), nullptr).ok());
  EXPECT_EQ(file_len(dir, "wal.bin"), 0u);
  Result<CoreIndex> core = open_core_index(dir.path(), false);
  ASSERT_TRUE(core.ok()) << core.error().to_string();
  EXPECT_EQ(file_len(dir, "docs.bin"), 67'108'864u);
  for (const char* name : {"ids.bin", "titles.bin", "metadata.bin"}) EXPECT_EQ(file_len(dir, name), 16'777'216u);
  for (std::string_view name : offset_file_names()) {
    EXPECT_EQ(file_len(dir, name), 800'000u);
  }
  EXPECT_EQ(core->slot_capacity, 100'000u);
  // The lengths are holes: an empty store holds no blocks.
  for (std::string_view name : kDataFileNames) EXPECT_EQ(allocated_bytes(dir.file(name)), 0u) << name;
  EXPECT_EQ(core->capacity_growth, 1.5);
  EXPECT_EQ(core->reverse_reuse_max_capacity, 1'000'000u);
  EXPECT_EQ(core->max_offset_slots, 100'000'000u);
  EXPECT_EQ(core->typed_value_keys, 1u);
  EXPECT_TRUE(core->doc_lengths_complete && core->tf_postings_complete);
  EXPECT_FALSE(core->bsi_may_hold_deleted);
  EXPECT_EQ(core->delta.row_base, 0u);
  EXPECT_EQ(core->delta.typed_value_keys, 1u);
  EXPECT_NE(core->delta.field_names, nullptr);
  EXPECT_NE(core->field_names, nullptr);
  EXPECT_NE(core->delta.field_names, core->field_names);
}

std::atomic<int> g_dir_syncs{0};
int count_dir_syncs(FileOp op, std::string_view) {
  if (op == FileOp::SyncDir) g_dir_syncs.fetch_add(1);
  return 0;
}

// The names of the files the first writable open creates, wal.bin among
// them, are made durable by one sync of the directory; a later open, which
// creates nothing, syncs none.
TEST(DataFilesTest, CreatedFilesAreSyncedIntoTheDirectoryOnce) {
  TempDir dir;
  g_dir_syncs = 0;
  set_fault_hook(count_dir_syncs);
  ASSERT_TRUE(open_data_files(dir.path(), nullptr).ok());
  EXPECT_EQ(g_dir_syncs.load(), 1);
  EXPECT_TRUE(exists(dir.file("wal.bin")).value());
  g_dir_syncs = 0;
  ASSERT_TRUE(open_data_files(dir.path(), nullptr).ok());
  EXPECT_EQ(g_dir_syncs.load(), 0);
  set_fault_hook(nullptr);
}

// A file keeps its length, holes included; a write allocates its own bytes
// and a bounded reserve ahead of them before it stores anything.
TEST(DataFilesTest, WritesReserveBlocksAheadOfTheWritePoint) {
  TempDir dir;
  make_file(dir, "probe", 4096);
  if (!has_block(dir.file("probe"), 0)) GTEST_SKIP() << "the file system does not map its blocks (FIEMAP)";
  for (DataFileId id : kDataFileIds) make_file(dir, data_file_name(id), is_offset_file(id) ? 800'000 : 0);
  make_file(dir, "docs.bin", 80 << 20);  // sparse, longer than the minimum
  Result<CoreIndex> opened = open_core_index(dir.path(), false);
  ASSERT_TRUE(opened.ok());
  CoreIndex& core = *opened;
  EXPECT_EQ(file_len(dir, "docs.bin"), 80u << 20);
  EXPECT_EQ(allocated_bytes(dir.file("docs.bin")), 0u);

  const std::string content(100'000, 'c');
  ASSERT_TRUE(append_document_records(core, 0, {"a", "T", "{}", content}).ok());
  // [0, 100,004) and 64 KiB beyond: the least reserve.
  EXPECT_FALSE(in_hole(dir.file("docs.bin"), 0));
  EXPECT_FALSE(in_hole(dir.file("docs.bin"), 100'003 + (64 << 10)));
  EXPECT_TRUE(in_hole(dir.file("docs.bin"), 100'004 + (64 << 10) + 8192));
  EXPECT_LE(allocated_bytes(dir.file("docs.bin")), 100'004u + (64 << 10) + 8192);
  for (const char* name : {"ids.bin", "ids_offsets.bin", "titles.bin", "metadata.bin"}) {
    EXPECT_FALSE(in_hole(dir.file(name), 0)) << name;
    EXPECT_LE(allocated_bytes(dir.file(name)), (64u << 10) + 8192) << name;
  }
  // Far into the file the reserve is a 64th of the offset.
  struct Far {
    uint64_t at, reserve;
  };
  Row row = 1;
  for (const Far far : {Far{32u << 20, 512u << 10}, Far{70u << 20, (70u << 20) / 64}}) {
    core.next_doc_offset = far.at;
    ASSERT_TRUE(append_document_records(core, row++, {"b", "", "{}", "x"}).ok());
    EXPECT_FALSE(in_hole(dir.file("docs.bin"), far.at + 5 + far.reserve - 1)) << far.at;
    EXPECT_TRUE(in_hole(dir.file("docs.bin"), far.at + 5 + far.reserve + 8192)) << far.at;
  }
  EXPECT_EQ(file_len(dir, "docs.bin"), 80u << 20);
}

// Pages of [p, p + bytes) (p page-aligned) that the process maps, as
// /proc/self/pagemap tells: a file page let go stays in the page cache, so
// mincore would still count it.
size_t mapped_pages(const uint8_t* p, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  Result<File> pagemap = File::open("/proc/self/pagemap", {.read = true});
  EXPECT_TRUE(pagemap.ok());
  if (!pagemap.ok()) return SIZE_MAX;
  std::vector<uint64_t> entries(bytes / page);
  const uint64_t at = reinterpret_cast<uintptr_t>(p) / page * sizeof(uint64_t);
  EXPECT_EQ(::pread(pagemap->fd(), entries.data(), entries.size() * sizeof(uint64_t), static_cast<off_t>(at)),
            static_cast<ssize_t>(entries.size() * sizeof(uint64_t)));
  size_t n = 0;
  for (uint64_t e : entries) n += e >> 63;  // bit 63: present
  return n;
}

// A writer lets go of the pages it wrote in a data file's first MiB, the
// most recent ones in runs at least as long as all let go before: it maps
// no more written pages there than it has let go, or 64 KiB, plus the last
// reserve ahead and a record, and none once it writes past the MiB.
TEST(DataFilesTest, WrittenPagesOfTheFirstMiBAreLetGo) {
  TempDir dir;
  ASSERT_TRUE(open_data_files(dir.path(), nullptr).ok());
  Result<CoreIndex> opened = open_core_index(dir.path(), false);
  ASSERT_TRUE(opened.ok());
  CoreIndex& core = *opened;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  constexpr uint64_t kMiB = uint64_t{1} << 20, kLeast = uint64_t{64} << 10;
  const std::string content(3'000, 'c');
  const uint8_t* docs = core.files[DataFileId::Docs].map.data();
  uint64_t most_held = 0;
  for (Row row = 0; core.next_doc_offset < kMiB + 2 * kLeast; ++row) {
    ASSERT_TRUE(append_document_records(core, row, {"id", "", "{}", content}).ok());
    const uint64_t written = std::min(core.next_doc_offset, kMiB) / page * page;
    const uint64_t held = mapped_pages(docs, written) * page;
    most_held = std::max(most_held, held);
    EXPECT_LE(held, std::max(written - held, kLeast) + kLeast + content.size() + page) << written;
  }
  EXPECT_GT(most_held, 0u);
  EXPECT_EQ(mapped_pages(docs, kMiB), 0u);
}

TEST(DataFilesTest, UnequalOffsetFiles) {
  {
    TempDir dir;
    make_file(dir, "ids_offsets.bin", 800'000);
    make_file(dir, "titles_offsets.bin", 800'004);
    make_file(dir, "meta_offsets.bin", 1'600'000);
    ASSERT_TRUE(open_data_files(dir.path(), nullptr).ok());
    for (std::string_view name : offset_file_names()) {
      EXPECT_EQ(file_len(dir, name), 1'600'000u);
    }
    Result<CoreIndex> core = open_core_index(dir.path(), false);
    ASSERT_TRUE(core.ok());
    EXPECT_EQ(core->slot_capacity, 200'000u);
  }
  {
    // Read-only: nothing changes, the capacity follows ids_offsets.bin.
    TempDir dir;
    for (std::string_view name : kDataFileNames) make_file(dir, name, 0);
    make_file(dir, "ids_offsets.bin", 800'000);
    make_file(dir, "titles_offsets.bin", 800'004);
    make_file(dir, "meta_offsets.bin", 1'600'000);
    Result<CoreIndex> core = open_core_index(dir.path(), true);
    ASSERT_TRUE(core.ok());
    EXPECT_EQ(core->slot_capacity, 100'000u);
    EXPECT_EQ(file_len(dir, "titles_offsets.bin"), 800'004u);
    EXPECT_EQ(file_len(dir, "meta_offsets.bin"), 1'600'000u);
    EXPECT_EQ(file_len(dir, "docs.bin"), 0u);
    EXPECT_EQ(core->max_offset_slots, 0u);
  }
  {
    // Writable open without open_data_files: aligned to the largest.
    TempDir dir;
    make_file(dir, "ids_offsets.bin", 800'000);
    make_file(dir, "titles_offsets.bin", 800'004);
    make_file(dir, "meta_offsets.bin", 1'600'003);
    Result<CoreIndex> core = open_core_index(dir.path(), false);
    ASSERT_TRUE(core.ok());
    EXPECT_EQ(core->slot_capacity, 200'000u);
    for (std::string_view name : offset_file_names()) {
      EXPECT_EQ(file_len(dir, name), 1'600'000u);
    }
  }
}

TEST(DataFilesTest, ReadOnlyOpenOfAMissingFileFails) {
  TempDir dir;
  Result<CoreIndex> core = open_core_index(dir.path(), true);
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.error().kind(), IoErrorKind::NotFound);
}

TEST(DataFilesTest, SlotGrowth) {
  struct Case {
    const char* growth;
    uint64_t grown;
  };
  for (const Case& c : {Case{nullptr, 150'000}, Case{"1.05", 110'000}, Case{"3", 300'000}}) {
    ScopedEnv env("BRINDLEX_CAPACITY_GROWTH", c.growth);
    TempDir dir;
    CoreIndex core = test::open_fresh(dir);
    ASSERT_TRUE(ensure_slot_capacity(core, 99'999).ok());  // row 99,998
    EXPECT_EQ(core.slot_capacity, 100'000u);
    ASSERT_TRUE(ensure_slot_capacity(core, 100'000).ok());  // row 99,999
    EXPECT_EQ(core.slot_capacity, c.grown);
    for (std::string_view name : offset_file_names()) {
      EXPECT_EQ(file_len(dir, name), c.grown * 8) << name;
      EXPECT_EQ(allocated_bytes(dir.file(name)), 0u);  // grown as a hole
    }
    EXPECT_EQ(core.files[DataFileId::MetaOffsets].map.size(), c.grown * 8);
  }
}

// Growth stops at BRINDLEX_MAX_OFFSET_SLOTS, so the next open under the same
// setting still accepts the files; past it the insert fails cleanly.
TEST(DataFilesTest, SlotGrowthIsClampedToTheLimit) {
  ScopedEnv env("BRINDLEX_MAX_OFFSET_SLOTS", "120000");
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  ASSERT_TRUE(ensure_slot_capacity(core, 100'000).ok());
  EXPECT_EQ(core.slot_capacity, 120'000u);
  EXPECT_EQ(file_len(dir, "ids_offsets.bin"), 960'000u);
  ASSERT_TRUE(ensure_slot_capacity(core, 119'999).ok());
  Status full = ensure_slot_capacity(core, 120'000);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(full.error().message(), "required offset capacity 120001 exceeds sane limit 120000");
  EXPECT_EQ(core.slot_capacity, 120'000u);
  EXPECT_TRUE(open_data_files(dir.path(), nullptr).ok());
}

TEST(DataFilesTest, SizeLimits) {
  TempDir dir;
  ASSERT_TRUE(open_data_files(dir.path(), nullptr).ok());
  make_file(dir, "docs.bin", 68'719'476'736);  // sparse
  EXPECT_TRUE(open_data_files(dir.path(), nullptr).ok());
  make_file(dir, "docs.bin", 68'719'476'737);
  Status s = open_data_files(dir.path(), nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(s.error().message(), "docs.bin exceeds sane limit: 68719476737 bytes > 68719476736 bytes");
  make_file(dir, "docs.bin", 0);

  ScopedEnv side("BRINDLEX_MAX_SIDE_FILE_BYTES", "10");
  make_file(dir, "wal.bin", 11);
  s = open_data_files(dir.path(), nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "wal.bin exceeds sane limit: 11 bytes > 10 bytes");
  make_file(dir, "metadata.bin", 11);
  EXPECT_EQ(open_data_files(dir.path(), nullptr).error().message(),
            "metadata.bin exceeds sane limit: 11 bytes > 10 bytes");
}

TEST(DataFilesTest, OffsetSlotLimits) {
  const uint64_t over = 100'000'001ULL * 8;
  {
    TempDir dir;
    for (std::string_view name : offset_file_names()) make_file(dir, name, over);
    EXPECT_EQ(open_data_files(dir.path(), nullptr).error().message(),
              "offset files imply 100000001 slots without a usable snapshot, exceeding sane limit 100000000");
  }
  {
    TempDir dir;
    make_file(dir, "meta_offsets.bin", over);
    EXPECT_EQ(open_data_files(dir.path(), nullptr).error().message(),
              "required offset capacity 100000001 exceeds sane limit 100000000");
  }
  {
    ScopedEnv env("BRINDLEX_MAX_OFFSET_SLOTS", "99999");
    TempDir dir;
    EXPECT_EQ(open_data_files(dir.path(), nullptr).error().message(),
              "required offset capacity 100000 exceeds sane limit 99999");
  }
}

TEST(DataFilesTest, SlotCountOverflow) {
  ScopedEnv env("BRINDLEX_MAX_OFFSET_SLOTS", "18446744073709551615");
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  core.slot_capacity = 1ULL << 60;
  core.capacity_growth = 3;
  Status s = ensure_slot_capacity(core, 1ULL << 60);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "offset slot count overflow");
  EXPECT_EQ(s.error().message().size(), 26u);
  EXPECT_EQ(core.slot_capacity, 1ULL << 60);
  EXPECT_EQ(file_len(dir, "ids_offsets.bin"), 800'000u);
}

TEST(DataFilesTest, SnapshotDecidesTheSlotCount) {
  TempDir dir;
  SnapshotData snap;
  EXPECT_EQ(required_offset_slots(snap), 0u);
  snap.ext_to_int[42] = 250'000;
  snap.valid = {3, 9};
  snap.deleted = {12};
  snap.doc_offsets.resize(20);
  EXPECT_EQ(required_offset_slots(snap), 250'001u);
  ASSERT_TRUE(open_data_files(dir.path(), &snap).ok());
  for (std::string_view name : offset_file_names()) {
    EXPECT_EQ(file_len(dir, name), 2'000'008u);
  }
  snap.ext_to_int.clear();
  EXPECT_EQ(required_offset_slots(snap), 20u);
  snap.dropped_id_rows = 250'001;  // the same map, dropped by the load
  EXPECT_EQ(required_offset_slots(snap), 250'001u);
  snap.dropped_id_rows = 0;
  snap.deleted = {400};
  EXPECT_EQ(required_offset_slots(snap), 401u);
}

TEST(DataFilesTest, BlobGrowthWhenARecordWouldEndAtTheMappedEnd) {
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  const uint64_t size = core.files[DataFileId::Titles].map.size();
  core.titles_used_len = size - 101;
  ASSERT_TRUE(ensure_titles_capacity(core, 100).ok());  // ends one byte before the end
  EXPECT_EQ(core.files[DataFileId::Titles].map.size(), size);
  ASSERT_TRUE(ensure_titles_capacity(core, 101).ok());  // would end exactly at the end
  EXPECT_EQ(core.files[DataFileId::Titles].map.size(), size + (16u << 20));
  EXPECT_EQ(file_len(dir, "titles.bin"), size + (16u << 20));
  EXPECT_EQ(allocated_bytes(dir.file("titles.bin")), 0u);  // grown as a hole

  // A record larger than the step grows the file by twice its size.
  const uint64_t meta_size = core.files[DataFileId::Metadata].map.size();
  ASSERT_TRUE(ensure_metadata_capacity(core, 20u << 20).ok());
  EXPECT_EQ(core.files[DataFileId::Metadata].map.size(), meta_size + (40u << 20));

  // A damaged used length far past the mapping is refused, not written to.
  core.ids_used_len = 1ULL << 40;
  Status s = ensure_blob_capacity(core, core.files[DataFileId::Ids], core.ids_used_len, 10, 16u << 20);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), IoErrorKind::InvalidData);
}

int fail_metadata_growth(FileOp op, std::string_view path) {
  return op == FileOp::Resize && path.ends_with("/metadata.bin") ? ENOSPC : 0;
}

// A growth that fails part-way through an insert leaves no record of the row
// behind: every capacity is reserved before the first record is written.
TEST(DataFilesTest, FailedGrowthWritesNoRecordOfTheRow) {
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  test::add_document(core, "a", "alpha", "A", "{\"k\":1}");
  core.metadata_used_len = core.files[DataFileId::Metadata].map.size() - 8;  // the next record needs growth
  const uint64_t ids_before = core.ids_used_len, titles_before = core.titles_used_len;
  const uint64_t meta_before = core.metadata_used_len, docs_before = core.next_doc_offset;

  set_fault_hook(fail_metadata_growth);
  Result<uint64_t> r = append_document_records(core, 1, {"b", "B", "{\"k\":2}", "beta"});
  set_fault_hook(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), ENOSPC);
  EXPECT_EQ(core.ids_used_len, ids_before);
  EXPECT_EQ(core.titles_used_len, titles_before);
  EXPECT_EQ(core.metadata_used_len, meta_before);
  EXPECT_EQ(core.next_doc_offset, docs_before);
  // Nothing was written behind the used lengths, which did not change.
  for (DataFileId id : kRecordFiles) {
    const uint64_t used = used_length(core, id);
    EXPECT_EQ(load_u32_le(core.files[id].map.data() + used), 0u) << data_file_name(id);
    EXPECT_EQ(core.files[id].map.data()[used + 4], 0) << data_file_name(id);
  }
  EXPECT_EQ(load_u64_le(core.files[DataFileId::IdsOffsets].map.data() + 8), 0u);
}

const char* g_full_file = nullptr;
int fail_one_file(FileOp op, std::string_view path) {
  return op == FileOp::Allocate && path.ends_with(g_full_file) ? ENOSPC : 0;
}

// Blocks for every record and slot of a row are reserved before the first
// is written: a disk that cannot give one file its blocks fails the append
// with ENOSPC, and nothing of the row is written anywhere.
TEST(DataFilesTest, AFullDiskFailsTheReservationBeforeAnyByteIsWritten) {
  for (std::string_view name : kDataFileNames) {
    TempDir dir;
    CoreIndex core = test::open_fresh(dir);
    test::add_document(core, "a", "alpha", "A", "{\"k\":1}");
    // Far past the first reservations, so each file must reserve again.
    core.next_doc_offset = core.ids_used_len = core.titles_used_len = core.metadata_used_len = 8u << 20;
    const Row row = 200'000 / 8 * 3;  // its slots lie past the first reservations too
    ASSERT_TRUE(ensure_slot_capacity(core, row + 1).ok());
    const std::string full = "/" + std::string(name);
    g_full_file = full.c_str();
    set_fault_hook(fail_one_file);
    Result<uint64_t> r = append_document_records(core, row, {"b", "B", "{\"k\":2}", "beta"});
    set_fault_hook(nullptr);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().os_code(), ENOSPC) << name;
    EXPECT_EQ(core.next_doc_offset, 8u << 20);
    EXPECT_EQ(core.ids_used_len, 8u << 20);
    EXPECT_EQ(core.titles_used_len, 8u << 20);
    EXPECT_EQ(core.metadata_used_len, 8u << 20);
    for (DataFileId id : kRecordFiles) {
      EXPECT_EQ(load_u32_le(core.files[id].map.data() + (8u << 20)), 0u) << name << " wrote " << data_file_name(id);
    }
    for (const SlottedFile& slotted : kSlottedFiles) {
      const DataFile& f = core.files[slotted.offsets];
      EXPECT_EQ(load_u64_le(f.map.data() + uint64_t{row} * 8), 0u) << name << " wrote " << f.file.path();
    }
    // With room again the same row goes where it would have.
    Result<uint64_t> again = append_document_records(core, row, {"b", "B", "{\"k\":2}", "beta"});
    ASSERT_TRUE(again.ok()) << name;
    EXPECT_EQ(*again, 8u << 20);
    EXPECT_EQ(load_u64_le(core.files[DataFileId::IdsOffsets].map.data() + uint64_t{row} * 8), 8u << 20);
  }
}

TEST(DataFilesTest, RecordsAndSlotsAreWrittenInFormat) {
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  Result<uint64_t> at0 = append_document_records(core, 0, {"id0", "", "{}", "hello"});
  Result<uint64_t> at1 = append_document_records(core, 1, {"id-1", "T", "{\"a\":1}", ""});
  ASSERT_TRUE(at0.ok() && at1.ok());
  EXPECT_EQ(*at0, 0u);
  EXPECT_EQ(*at1, 9u);
  EXPECT_EQ(core.next_doc_offset, 13u);
  EXPECT_EQ(core.ids_used_len, 7u + 8u);
  EXPECT_EQ(core.titles_used_len, 4u + 5u);
  EXPECT_EQ(core.metadata_used_len, 6u + 11u);
  const uint8_t* ids = core.files[DataFileId::Ids].map.data();
  EXPECT_EQ(load_u32_le(ids), 3u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ids + 4), 3), "id0");
  EXPECT_EQ(load_u32_le(ids + 7), 4u);
  EXPECT_EQ(load_u64_le(core.files[DataFileId::IdsOffsets].map.data() + 8), 7u);
  EXPECT_EQ(load_u64_le(core.files[DataFileId::TitlesOffsets].map.data() + 8), 4u);
  EXPECT_EQ(load_u64_le(core.files[DataFileId::MetaOffsets].map.data() + 8), 6u);
  EXPECT_EQ(load_u32_le(core.files[DataFileId::Docs].map.data()), 5u);
}

TEST(DataFilesTest, RecordsLongerThanTheLengthPrefixAreRefused) {
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  const size_t len = (size_t{1} << 32) + 1;
  // Address space only: the bytes are never touched.
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::string_view huge(static_cast<const char*>(p), len);
  Result<uint64_t> r = append_document_records(core, 0, {"id", "", "{}", huge});
  ::munmap(p, len);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "record of 4294967297 bytes exceeds the 4294967295-byte record limit");
  EXPECT_EQ(core.next_doc_offset, 0u);
  EXPECT_EQ(core.ids_used_len, 0u);
}

TEST(DataFilesTest, ReadOnlyHandleWritesNothing) {
  TempDir dir;
  { CoreIndex writer = test::open_fresh(dir); }
  Result<CoreIndex> core = open_core_index(dir.path(), true);
  ASSERT_TRUE(core.ok());
  const uint64_t size = core->files[DataFileId::Ids].map.size();
  core->ids_used_len = size;  // would need growth on a writable handle
  ASSERT_TRUE(ensure_slot_capacity(*core, 1'000'000).ok());
  EXPECT_EQ(core->slot_capacity, 100'000u);
  Result<uint64_t> at = append_document_records(*core, 0, {"ro", "t", "{}", "text"});
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, 0u);
  EXPECT_EQ(core->next_doc_offset, 8u);
  EXPECT_EQ(core->ids_used_len, size + 6);
  EXPECT_EQ(core->titles_used_len, 5u);
  EXPECT_EQ(core->metadata_used_len, 6u);
  EXPECT_EQ(core->overlay.at(0).content, "text");
  EXPECT_EQ(core->files[DataFileId::Ids].map.size(), size);
  EXPECT_EQ(file_len(dir, "ids.bin"), size);
}

TEST(DataFilesTest, RowNumbersNeverWrap) {
  EXPECT_EQ(row_after(0).value(), 0u);
  EXPECT_EQ(row_after(4'294'967'294ULL).value(), 4'294'967'294u);
  Result<Row> full = row_after(4'294'967'295ULL);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), IoErrorKind::InvalidData);
  EXPECT_FALSE(row_after(1ULL << 40).ok());
}

}  // namespace
}  // namespace brindlex
