/*
 * Checks how ids, contents, titles and metadata are read by row, and how offset tables and
 * snapshot lengths are repaired or refused. A record is a 4-byte length and its bytes, found
 * through an 8-byte offset slot or, for contents, through doc_offsets. Some tests fill a fresh
 * store with add_document; others write raw bytes into files, open them read-only and then set the
 * used lengths and doc_offsets by hand. In those tests the files are laid out before the store is
 * opened.
 */
#include "index/record_readers.h"

#include <gtest/gtest.h>

#include "index_test_util.h"

namespace brindlex {
namespace {

using test::make_file;
using test::TempDir;

// The file must already exist, as the open asks only for reading and writing. A failed ASSERT
// leaves just this helper, so the calling test continues and fails again later on.
void write_at(const TempDir& dir, std::string_view name, uint64_t offset, const void* data, size_t len) {
  Result<File> f = File::open(dir.file(name), {.read = true, .write = true});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write_all_at(data, len, offset).ok());
}

void write_u32(const TempDir& dir, std::string_view name, uint64_t offset, uint32_t v) {
  write_at(dir, name, offset, &v, 4);
}
// Used for offset slots: the slot of row n starts at byte 8n.
void write_u64(const TempDir& dir, std::string_view name, uint64_t offset, uint64_t v) {
  write_at(dir, name, offset, &v, 8);
}

// A read-only store over files laid out by hand.
CoreIndex open_read_only(const TempDir& dir) {
  Result<CoreIndex> core = open_core_index(dir.path(), true);
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(core.ok()) << core.error().to_string();
  return std::move(core).value();
}

void make_store_files(const TempDir& dir) {
  // Offset files get 800 bytes, room for 100 slots, and the others 4096. The bounds in the tests
  // below are computed from these sizes.
  for (DataFileId id : kDataFileIds) make_file(dir, data_file_name(id), is_offset_file(id) ? 800 : 4096);
}

TEST(RecordReadersTest, RecordsAndDefaults) {
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  Row a = test::add_document(core, "doc-a", "the content", "", "");
  Row b = test::add_document(core, "", "", "Title", "{\"k\":true}");
  EXPECT_EQ(read_external_id(core, a), "doc-a");
  EXPECT_EQ(read_content(core, a), "the content");
  EXPECT_EQ(read_title(core, a), "");
  EXPECT_EQ(read_metadata(core, a), "{}");  // a stored record of length 0
  EXPECT_EQ(read_title(core, b), "Title");
  EXPECT_EQ(read_metadata(core, b), "{\"k\":true}");
  // Length 0 is a record for ids and contents, the default for titles and metadata.
  EXPECT_EQ(borrow_record(core, RecordKind::Id, b), std::string_view());
  EXPECT_EQ(borrow_record(core, RecordKind::Content, b), std::string_view());
  EXPECT_EQ(borrow_record(core, RecordKind::Title, a), std::nullopt);
  EXPECT_EQ(borrow_record(core, RecordKind::Metadata, a), std::nullopt);
  // A row never written: its slot offset (0) is below the used length, but
  // the content has no doc_offsets entry.
  EXPECT_EQ(read_content(core, 2), "");
  EXPECT_EQ(read_metadata(core, 1'000'000), "{}");
  EXPECT_EQ(read_external_id(core, 1'000'000), "");
}

TEST(RecordReadersTest, InvalidUtf8IsReplaced) {
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  Row r = test::add_document(core, "id\xff", "c\xe2\x82", "t\xc0", "{\"a\":\"\xed\xa0\x80\"}");
  // ED may not be followed by A0, so the three bytes are no sequence at all and each becomes its
  // own replacement character. The cut E2 82 in the content is a valid start and becomes a single
  // one.
  EXPECT_EQ(read_metadata(core, r), "{\"a\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}");
  EXPECT_EQ(read_content(core, r), "c\xef\xbf\xbd");
  EXPECT_EQ(read_title(core, r), "t\xef\xbf\xbd");
  EXPECT_EQ(read_external_id(core, r), "id\xef\xbf\xbd");
  // Equality is with the decoded id.
  EXPECT_TRUE(external_id_equals(core, r, "id\xef\xbf\xbd"));
  EXPECT_FALSE(external_id_equals(core, r, "id\xff"));
  Row ok = test::add_document(core, "plain");
  EXPECT_TRUE(external_id_equals(core, ok, "plain"));
  EXPECT_FALSE(external_id_equals(core, ok, "plain2"));
  EXPECT_FALSE(external_id_equals(core, ok, "plai"));
}

TEST(RecordReadersTest, ContentCap) {
  TempDir dir;
  make_store_files(dir);
  const uint64_t cap = 100'000'000;
  // The second record starts at cap + 4 and ends at 2 * cap + 9, still inside the file, so only
  // the cap can be what refuses it.
  make_file(dir, "docs.bin", 2 * cap + 16);  // sparse: reads as zeros
  write_u32(dir, "docs.bin", 0, cap);
  write_u32(dir, "docs.bin", cap + 4, cap + 1);
  CoreIndex core = open_read_only(dir);
  core.doc_offsets = {0, cap + 4};
  EXPECT_EQ(read_content(core, 0).size(), cap);
  EXPECT_EQ(read_content(core, 1), "");
}

// Stored offsets and lengths near 2^64 must not wrap past the bounds checks.
TEST(RecordReadersTest, BoundsChecksDoNotOverflow) {
  TempDir dir;
  make_store_files(dir);
  // Adding the 4-byte prefix to this offset, 2^64 - 3, would wrap around to 1 and look like a
  // valid position.
  write_u64(dir, "ids_offsets.bin", 0, UINT64_MAX - 2);
  write_u64(dir, "ids_offsets.bin", 8, 4000);
  write_u32(dir, "ids.bin", 4000, UINT32_MAX);  // runs far past the end
  write_u64(dir, "titles_offsets.bin", 0, 4092);
  write_u32(dir, "titles.bin", 4092, 1);        // one byte past the end
  write_u64(dir, "meta_offsets.bin", 0, 4093);  // prefix past the end
  CoreIndex core = open_read_only(dir);
  // The largest used lengths let the stored offsets pass that check, which leaves the file bounds
  // as the only protection under test.
  core.ids_used_len = core.titles_used_len = core.metadata_used_len = UINT64_MAX;
  core.doc_offsets = {UINT64_MAX - 1, 4092};
  EXPECT_EQ(read_external_id(core, 0), "");
  EXPECT_EQ(read_external_id(core, 1), "");
  EXPECT_EQ(read_title(core, 0), "");
  EXPECT_EQ(read_metadata(core, 0), "{}");
  EXPECT_EQ(read_content(core, 0), "");
  EXPECT_EQ(read_content(core, 1), "");  // length 0 at 4092: fits exactly
  // read_content gives an empty text for a missing record as well; the borrowed view shows that
  // this one was really found.
  EXPECT_EQ(borrow_record(core, RecordKind::Content, 1), std::string_view());
}

TEST(RecordReadersTest, OffsetsAtOrPastTheUsedLengthAreNotRead) {
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  Row r = test::add_document(core, "abc", "", "t", "{\"x\":1}");
  uint64_t used = core.ids_used_len;
  // The offset 0 is no longer below the used length, so the record counts as absent although its
  // bytes are still in the file.
  core.ids_used_len = 0;
  EXPECT_EQ(read_external_id(core, r), "");
  core.ids_used_len = used;
  EXPECT_EQ(read_external_id(core, r), "abc");
}

TEST(RecordReadersTest, OverlayFirstOnAReadOnlyHandle) {
  TempDir dir;
  { CoreIndex writer = test::open_fresh(dir); }
  CoreIndex core = open_read_only(dir);
  // The handle cannot write to the files, so the records are kept in core.overlay, from which the
  // reads below are served.
  ASSERT_TRUE(append_document_records(core, 0, {"replayed", "T", "{\"a\":1}", "body"}).ok());
  core.doc_offsets.push_back(0);
  EXPECT_EQ(read_external_id(core, 0), "replayed");
  EXPECT_EQ(read_title(core, 0), "T");
  EXPECT_EQ(read_metadata(core, 0), "{\"a\":1}");
  EXPECT_EQ(read_content(core, 0), "body");
  EXPECT_TRUE(external_id_equals(core, 0, "replayed"));
  // Overlay texts come back as stored: no default replaces an empty one.
  core.overlay[0].metadata.clear();
  EXPECT_EQ(read_metadata(core, 0), "");
}

TEST(RecordReadersTest, ShortOffsetFileOnAReadOnlyHandle) {
  TempDir dir;
  make_store_files(dir);
  make_file(dir, "titles_offsets.bin", 8);  // only slot 0
  // The little-endian length 2 and the text "hi". Only 6 bytes are written, leaving out the
  // literal's final zero.
  const char rec[] = "\x02\x00\x00\x00hi";
  write_at(dir, "ids.bin", 0, rec, 6);
  write_at(dir, "titles.bin", 0, rec, 6);
  // Slot 1 of the ids points to the record at offset 0, so row 1 is readable there, while the
  // titles have no slot 1 at all.
  write_u64(dir, "ids_offsets.bin", 8, 0);
  write_u64(dir, "titles_offsets.bin", 0, 0);
  CoreIndex core = open_read_only(dir);
  core.ids_used_len = core.titles_used_len = 6;
  EXPECT_EQ(read_title(core, 0), "hi");
  EXPECT_EQ(read_external_id(core, 1), "hi");
  EXPECT_EQ(read_title(core, 1), "");
}

TEST(RecordReadersTest, RebuiltOffsetTablesEqualTheOriginals) {
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  for (int i = 0; i < 500; ++i) {
    std::string s = std::to_string(i);
    // Every third title is empty, yet such a row still needs a record of length 0, because the
    // rebuild expects exactly one record for each row.
    test::add_document(core, "id-" + s, "content " + s, i % 3 == 0 ? "" : "title " + s,
                       i % 4 == 0 ? "{}" : "{\"n\":" + s + "}");
  }
  const size_t bytes = 500 * 8;
  // Copies the slots out of the mapping, so the saved text does not change when the table is
  // overwritten.
  auto slots = [&](DataFileId id) {
    return std::string(reinterpret_cast<const char*>(core.files[id].map.data()), bytes);
  };
  DataFileArray<std::string> written;
  for (const SlottedFile& slotted : kSlottedFiles) {
    written[slotted.offsets] = slots(slotted.offsets);
    // Overwriting the tables first makes sure that a slot the rebuild skips cannot pass by still
    // holding its old value.
    std::memset(core.files[slotted.offsets].map.mutable_data(), 0xab, bytes);
  }
  ASSERT_TRUE(rebuild_offset_tables(core).ok());
  for (const SlottedFile& slotted : kSlottedFiles) {
    EXPECT_EQ(slots(slotted.offsets), written[slotted.offsets]) << data_file_name(slotted.offsets);
  }
  EXPECT_EQ(read_title(core, 499), "title 499");
}

TEST(RecordReadersTest, RebuildFailures) {
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  test::add_document(core, "aa");
  test::add_document(core, "bbb");
  // "aa" takes 4 + 2 bytes at offset 0 and "bbb" 4 + 3 bytes at offset 6, 13 in total; the
  // messages below follow from these numbers.
  const uint64_t used = core.ids_used_len;  // 6 + 7
  const Mmap& ids = core.files[DataFileId::Ids].map;
  DataFile& slots = core.files[DataFileId::IdsOffsets];
  auto message = [](Status s) { return s.ok() ? std::string("ok") : s.error().message(); };

  EXPECT_EQ(message(rebuild_offsets(ids, used, slots, 2, "ids")), "ok");
  EXPECT_EQ(message(rebuild_offsets(ids, used, slots, 3, "ids")),
            "ids_offsets rebuild: found 2 records (13 bytes), expected 3 records / 13 bytes");
  EXPECT_EQ(message(rebuild_offsets(ids, used, slots, 1, "ids")),
            "ids_offsets rebuild: more records than the 1 internal ids");
  // With a length of 12 the second record, which ends at 13, no longer fits.
  EXPECT_EQ(message(rebuild_offsets(ids, used - 1, slots, 2, "ids")),
            "ids_offsets rebuild: record at byte 6 runs past blob length 12");
  // With a length of 15 the walk passes both records and finds 2 bytes at offset 13, too few for a
  // prefix.
  EXPECT_EQ(message(rebuild_offsets(ids, used + 2, slots, 5, "ids")),
            "ids_offsets rebuild: truncated length prefix at byte 13");
  EXPECT_EQ(message(rebuild_offsets(ids, ids.size() + 1, slots, 2, "titles")),
            "titles_offsets rebuild: tracked blob length 16777217 exceeds mapping 16777216");
  EXPECT_EQ(message(rebuild_offsets(ids, 0, slots, 0, "metadata")), "ok");

  // An offsets mapping with room for one slot.
  TempDir small;
  // 8 bytes hold slot 0 only, so the second record has nowhere to go.
  make_file(small, "o.bin", 8);
  DataFile one;
  one.file = File::open(small.file("o.bin"), {.read = true, .write = true}).value();
  one.map = Mmap::map(one.file, Mmap::Access::ReadWrite).value();
  EXPECT_EQ(message(rebuild_offsets(ids, used, one, 2, "ids")),
            "ids_offsets rebuild: record 1 exceeds offset capacity 1");
  EXPECT_EQ(load_u64_le(one.map.data()), 0u);
}

// The rebuild of the three tables names the one that fails, which stops it:
// the tables after it keep their slots.
TEST(RecordReadersTest, RebuildOfTheTablesNamesTheOneThatFails) {
  const struct {
    // A pointer to member lets one loop damage a different used length in each case.
    uint64_t CoreIndex::*used;
    const char* message;
  } cases[] = {
      {&CoreIndex::ids_used_len, "ids_offsets rebuild: tracked blob length 16777217 exceeds mapping 16777216"},
      {&CoreIndex::titles_used_len, "titles_offsets rebuild: tracked blob length 16777217 exceeds mapping 16777216"},
      {&CoreIndex::metadata_used_len,
       "metadata_offsets rebuild: tracked blob length 16777217 exceeds mapping 16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    CoreIndex core = test::open_fresh(dir);
    test::add_document(core, "id", "content", "title", R"({"k":1})");
    const uint64_t meta_slot = load_u64_le(core.files[DataFileId::MetaOffsets].map.data());
    // Serves as a marker: a rebuild would restore the true offset, so finding the value still one
    // too high means that this table was not rewritten.
    store_u64_le(core.files[DataFileId::MetaOffsets].map.mutable_data(), meta_slot + 1);
    core.*c.used = (16u << 20) + 1;
    Status s = rebuild_offset_tables(core);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
    // meta_offsets.bin is rebuilt only when the tables before it were.
    EXPECT_EQ(load_u64_le(core.files[DataFileId::MetaOffsets].map.data()), meta_slot + 1);
  }
}

TEST(RecordReadersTest, ClampSideLengths) {
  TempDir dir;
  make_store_files(dir);
  SnapshotData snap;
  // Equal to the file length and therefore left alone; only the titles, at 5000, lie beyond the
  // 4096 bytes.
  snap.ids_used_len = 4096;
  snap.titles_used_len = 5000;
  snap.metadata_used_len = 10;
  Result<std::optional<std::string>> r = clamp_side_lengths(snap, dir.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or("none"), "titles.bin 5000->4096");
  EXPECT_EQ(snap.titles_used_len, 4096u);
  // The first call changed the snapshot in place, so a second one finds nothing to report.
  EXPECT_EQ(clamp_side_lengths(snap, dir.path())->value_or("none"), "none");
  snap.ids_used_len = 4097;
  snap.metadata_used_len = 1ULL << 40;
  snap.next_doc_offset = 1ULL << 40;  // never clamped
  EXPECT_EQ(clamp_side_lengths(snap, dir.path())->value_or("none"),
            "ids.bin 4097->4096, metadata.bin 1099511627776->4096");
  EXPECT_EQ(snap.next_doc_offset, 1ULL << 40);
}

TEST(RecordReadersTest, CheckSnapshotAgainstFiles) {
  TempDir dir;
  make_store_files(dir);
  // 100000 slots, which the last case needs; the other offset files keep their 100.
  make_file(dir, "ids_offsets.bin", 800'000);
  auto message = [&](const SnapshotData& s) {
    Status st = check_snapshot_against_files(s, dir.path());
    if (!st.ok()) {
      EXPECT_EQ(st.error().kind(), IoErrorKind::InvalidData);
    }
    return st.ok() ? std::string("ok") : st.error().message();
  };
  SnapshotData snap;
  snap.doc_offsets = {0, 10};
  snap.valid = {0, 1};
  snap.next_doc_offset = 4096;
  EXPECT_EQ(message(snap), "ok");

  snap.next_doc_offset = 4097;
  EXPECT_EQ(message(snap), "snapshot next_doc_offset 4097 exceeds docs.bin length 4096");
  // An offset is accepted if its 4-byte prefix still fits the file: 4092 + 4 is 4096, while 4093
  // in the next case would end at 4097.
  snap.next_doc_offset = 4092;
  snap.doc_offsets = {0, 4092};  // equal to next_doc_offset, 4 bytes still fit
  EXPECT_EQ(message(snap), "ok");
  snap.next_doc_offset = 4093;
  snap.doc_offsets = {0, 4093};
  EXPECT_EQ(message(snap), "snapshot doc_offsets contain values outside docs.bin");
  snap.doc_offsets = {0, 20};
  snap.next_doc_offset = 10;
  EXPECT_EQ(message(snap), "snapshot doc_offsets contain values outside docs.bin");
  snap.next_doc_offset = 4096;

  // valid is checked before ext_to_int and doc_offsets.
  snap.valid = {0, 2};
  snap.ext_to_int[7] = 9;
  snap.doc_offsets = {0, UINT64_MAX};
  EXPECT_EQ(message(snap), "snapshot references internal ids outside doc_offsets");
  snap.valid = {0};
  snap.deleted = {5};
  EXPECT_EQ(message(snap), "snapshot references internal ids outside doc_offsets");
  snap.deleted = {};
  EXPECT_EQ(message(snap), "snapshot ext_to_int references internal ids outside doc_offsets");
  snap.ext_to_int.clear();
  EXPECT_EQ(message(snap), "snapshot doc_offsets contain values outside docs.bin");
  // A load that dropped the map kept its highest row for the same check.
  snap.dropped_id_rows = 3;
  EXPECT_EQ(message(snap), "snapshot ext_to_int references internal ids outside doc_offsets");
  snap.dropped_id_rows = 2;
  EXPECT_EQ(message(snap), "snapshot doc_offsets contain values outside docs.bin");
  snap.dropped_id_rows = 0;

  SnapshotData wide;
  // Row 100000 needs 100001 slots. doc_offsets is empty, so the row is out of range there too, and
  // the message shows that the slot check comes first.
  wide.ext_to_int[1] = 100'000;
  EXPECT_EQ(message(wide), "snapshot requires 100001 offset slots but storage only has 100000");
}

}  // namespace
}  // namespace brindlex
