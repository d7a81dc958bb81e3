/*
 * Tests the writer side of the index: what insert_document, insert_documents and
 * delete_by_external_id leave in the data files, in the in-memory maps of CoreIndex and in its
 * live delta. An insert appends records, allocates the next row and indexes its terms and
 * metadata; a delete retires the row but leaves its records and most of its map entries behind.
 * Text terms wait in a journal before they reach the delta, so tests that read the delta's text
 * postings first call post_unposted_terms or insert enough to force the posting. Other tests cover
 * refused and failed inserts, copying of shared parts, read-only handles and the maps that can be
 * rebuilt from the stored records.
 */
#include "index/insert_delete.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/file.h"
#include "index/bsi.h"
#include "index/external_id.h"
#include "index/record_readers.h"
#include "index_test_util.h"
#include "view_image.h"

namespace brindlex {
namespace {

using namespace std::string_literals;
using test::TempDir;

// Reads in binary so that no byte is translated. A file that cannot be opened yields an empty
// string, which the size checks then catch.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A record: u32 little-endian length, then the bytes.
std::string record(std::string_view text) {
  // For "hi" this gives the bytes 2, 0, 0, 0 and then the two letters; an empty text still takes
  // four bytes.
  std::string out(4, '\0');
  uint32_t n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  out.append(text);
  return out;
}

// Decodes the little-endian u64 at byte row * 8, starting with its highest byte. The string must
// hold at least (row + 1) * 8 bytes, as the index is not checked.
uint64_t slot(const std::string& offsets_file, Row row) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(offsets_file[row * 8 + i]);
  return v;
}

// Puts the arguments in the order DocumentInput wants and supplies defaults, so a test names just
// the parts it is about. Leaving out the title passes nullopt, which is not the same input as an
// empty title.
Status insert(CoreIndex& core, std::string_view id, std::string_view content,
              std::optional<std::string_view> title = std::nullopt, std::string_view metadata = "{}",
              const StringSet* skip = nullptr, bool check_limits = true) {
  return insert_document(core, {id, content, title, metadata, skip}, check_limits);
}

// The error is read only when the check fails, so a status that is ok is never asked for one.
void expect_ok(const Status& s) { EXPECT_TRUE(s.ok()) << s.error().to_string(); }

// A nullptr means that the term has no entry at all, which tests tell apart from an empty row set.
// The pointer is borrowed from the map, and one test compares it by address to see whether a set
// was copied.
const RowSet* postings(const PostingMap& map, std::string_view term) {
  auto it = map.find(term);
  return it == map.end() ? nullptr : it->second.get();
}

// The frequencies follow the order of the term's row set: entry i belongs to the i-th row in it,
// not to row i.
const TfList* tf(const TfPostingMap& map, std::string_view term) {
  auto it = map.find(term);
  return it == map.end() ? nullptr : it->second.get();
}

class InsertDeleteTest : public ::testing::Test {
 protected:
  // Must stay before the index, whose initializer opens the store in this directory; it also has
  // to outlive the mapped files.
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
};

// The documents mix a missing title, an empty title, empty content and a delete between inserts,
// so that a skipped or misplaced record would shift the offsets behind it.
TEST_F(InsertDeleteTest, DataFilesHoldExactlyTheRecordsOfEachRow) {
  expect_ok(insert(core, "a", "hello world", "T1", R"({"k":1})"));
  expect_ok(insert(core, "bb", "x y"));
  expect_ok(insert(core, "ccc", "", "", R"({"z":"q"})"));
  delete_by_external_id(core, "bb");
  expect_ok(insert(core, "dd", "last one", "Title"));
  core.files = DataFiles();  // unmaps and closes, so the files are read as stored

  const std::string docs = file_bytes(dir.file("docs.bin"));
  const std::string ids = file_bytes(dir.file("ids.bin"));
  const std::string titles = file_bytes(dir.file("titles.bin"));
  const std::string metadata = file_bytes(dir.file("metadata.bin"));
  const std::string ids_off = file_bytes(dir.file("ids_offsets.bin"));
  const std::string titles_off = file_bytes(dir.file("titles_offsets.bin"));
  const std::string meta_off = file_bytes(dir.file("meta_offsets.bin"));
  // The files are grown ahead of need, so their sizes say nothing about how much is used. An
  // offsets file of 800,000 bytes has room for 100,000 slots of eight bytes.
  EXPECT_EQ(docs.size(), 67'108'864u);
  EXPECT_EQ(ids.size(), 16'777'216u);
  EXPECT_EQ(titles.size(), 16'777'216u);
  EXPECT_EQ(metadata.size(), 16'777'216u);
  EXPECT_EQ(ids_off.size(), 800'000u);
  EXPECT_EQ(titles_off.size(), 800'000u);
  EXPECT_EQ(meta_off.size(), 800'000u);

  // The delete touched no file: every row keeps its records, in row order.
  const std::string want_docs = record("hello world") + record("x y") + record("") + record("last one");
  const std::string want_ids = record("a") + record("bb") + record("ccc") + record("dd");
  // Row 1 was given no title and row 2 an empty one; both are stored as a record of length 0, so
  // the file does not keep the difference.
  const std::string want_titles = record("T1") + record("") + record("") + record("Title");
  const std::string want_meta = record(R"({"k":1})") + record("{}") + record(R"({"z":"q"})") + record("{}");
  EXPECT_EQ(docs.substr(0, want_docs.size()), want_docs);
  EXPECT_EQ(ids.substr(0, want_ids.size()), want_ids);
  EXPECT_EQ(titles.substr(0, want_titles.size()), want_titles);
  EXPECT_EQ(metadata.substr(0, want_meta.size()), want_meta);
  // Freshly grown space behind the records is zero.
  EXPECT_EQ(docs.find_first_not_of('\0', want_docs.size()), std::string::npos);
  EXPECT_EQ(ids.find_first_not_of('\0', want_ids.size()), std::string::npos);

  EXPECT_EQ(core.next_doc_offset, want_docs.size());
  EXPECT_EQ(core.ids_used_len, want_ids.size());
  EXPECT_EQ(core.titles_used_len, want_titles.size());
  EXPECT_EQ(core.metadata_used_len, want_meta.size());
  // Each offset is the sum of the records before it: 4 + 11 = 15 for "hello world", 7 more for "x
  // y" makes 22, and 4 for the empty content makes 26.
  EXPECT_EQ(core.doc_offsets, (std::vector<uint64_t>{0, 15, 22, 26}));
  const std::vector<uint64_t> id_at = {0, 5, 11, 18}, title_at = {0, 6, 10, 14}, meta_at = {0, 11, 17, 30};
  for (Row r = 0; r < 4; ++r) {
    EXPECT_EQ(slot(ids_off, r), id_at[r]);
    EXPECT_EQ(slot(titles_off, r), title_at[r]);
    EXPECT_EQ(slot(meta_off, r), meta_at[r]);
  }
  // Four rows fill 32 bytes of slots; the slots behind them must be untouched.
  EXPECT_EQ(ids_off.find_first_not_of('\0', 4 * 8), std::string::npos);
}

// "red fox red" with title "Red" gives distinct values for the body count, the title count and the
// document length, so a mix-up between the two fields would show.
TEST_F(InsertDeleteTest, RowBookkeepingPostingsAndLengths) {
  expect_ok(insert(core, "a", "red fox red", "Red"));
  expect_ok(insert(core, "b", "blue fox"));
  EXPECT_EQ(core.valid, (RowSet{0, 1}));
  EXPECT_EQ(core.ext_to_int.at(external_id_hash("a")), 0u);
  EXPECT_EQ(core.ext_to_int.at(external_id_hash("b")), 1u);
  EXPECT_EQ(*postings(core.text[TextField::Body].postings, "fox"), (RowSet{0, 1}));
  EXPECT_EQ(*tf(core.text[TextField::Body].tf_postings, "red"), (TfList{2}));
  EXPECT_EQ(*tf(core.text[TextField::Body].tf_postings, "fox"), (TfList{1, 1}));
  EXPECT_EQ(*postings(core.text[TextField::Title].postings, "red"), (RowSet{0}));
  // A length covers body and title together: three words plus one for row 0, two words and no
  // title for row 1.
  EXPECT_EQ(core.doc_lengths, (std::vector<uint32_t>{4, 2}));
  EXPECT_EQ(core.doc_length_sum, 6u);
  // Every change is mirrored in the live delta, which shares the term texts;
  // the text postings once the waiting terms are posted.
  EXPECT_TRUE(core.delta.text[TextField::Body].postings.empty());
  // Needed before the delta's text postings are read: until then the terms of both documents are
  // still waiting, as the empty map above shows.
  post_unposted_terms(core);
  EXPECT_EQ(core.delta.valid, (RowSet{0, 1}));
  EXPECT_EQ(core.delta.doc_offsets, core.doc_offsets);
  EXPECT_EQ(core.delta.doc_lengths, core.doc_lengths);
  EXPECT_EQ(core.delta.doc_length_sum, 6u);
  EXPECT_EQ(*postings(core.delta.text[TextField::Body].postings, "fox"), (RowSet{0, 1}));
  EXPECT_EQ(*tf(core.delta.text[TextField::Body].tf_postings, "red"), (TfList{2}));
  EXPECT_EQ(core.delta.ext_to_int.size(), 2u);
  // Compares addresses, not texts: the index, its delta and the frequency map must all hold the
  // same string object for a term.
  EXPECT_EQ(core.text[TextField::Body].postings.find("fox")->first.get(),
            core.delta.text[TextField::Body].postings.find("fox")->first.get());
  EXPECT_EQ(core.text[TextField::Body].postings.find("fox")->first.get(),
            core.text[TextField::Body].tf_postings.find("fox")->first.get());
}

TEST_F(InsertDeleteTest, PresentIdChangesNothingAndCollisionFails) {
  expect_ok(insert(core, "a", "one"));
  uint64_t used = core.ids_used_len;
  // Inserting an id that is already live succeeds without effect: the old content stays, and no
  // row or record is added.
  expect_ok(insert(core, "a", "two words"));
  EXPECT_EQ(core.doc_offsets.size(), 1u);
  EXPECT_EQ(core.ids_used_len, used);
  EXPECT_EQ(postings(core.text[TextField::Body].postings, "words"), nullptr);

  // A different id whose hash is taken: simulated by pointing its hash at the
  // live row of "a".
  core.ext_to_int.mut()[external_id_hash("zz")] = 0;
  // Row 0 stores "a", not "zz", so the matching hash cannot be taken as the same document and the
  // insert is refused.
  Status s = insert(core, "zz", "three");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(s.error().message(),
            "hash_id collision: external id \"zz\" hashes to the same 64-bit value as an already-indexed id");
  EXPECT_EQ(core.doc_offsets.size(), 1u);
  // The refusal comes before any record is appended, so the used length has not moved.
  EXPECT_EQ(core.ids_used_len, used);
  EXPECT_EQ(postings(core.text[TextField::Body].postings, "three"), nullptr);
}

TEST_F(InsertDeleteTest, SizeLimitsAreCheckedOnlyWhenAsked) {
  test::ScopedEnv limit("BRINDLEX_MAX_CONTENT_BYTES", "3");
  Status s = insert(core, "a", "four");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(s.error().message(), "document content is 4 bytes, exceeds the 3-byte limit");
  EXPECT_TRUE(core.doc_offsets.empty());
  // The limit of three bytes is still set; turning the checks off is what lets the same four bytes
  // in.
  expect_ok(insert(core, "a", "four", std::nullopt, "{}", nullptr, /*check_limits=*/false));
  EXPECT_EQ(core.doc_offsets.size(), 1u);
}

TEST_F(InsertDeleteTest, TitlesTermlessDocumentsAndSaturatedCounts) {
  expect_ok(insert(core, "none", "a", std::nullopt));  // a one-byte word emits no term
  expect_ok(insert(core, "empty", "", ""));
  std::string many;
  for (int i = 0; i < 70'000; ++i) many += "zz ";
  expect_ok(insert(core, "many", many, "zz"));
  // The length counts all 70,000 body words plus the title word, though the frequency stored for
  // "zz" stops at 65,535, the largest 16-bit value.
  EXPECT_EQ(core.doc_lengths, (std::vector<uint32_t>{0, 0, 70'001}));
  EXPECT_TRUE(core.text[TextField::Title].postings.size() == 1 &&
              postings(core.text[TextField::Title].postings, "zz") != nullptr);
  EXPECT_EQ(*tf(core.text[TextField::Body].tf_postings, "zz"), (TfList{65'535}));
  EXPECT_EQ(*tf(core.text[TextField::Title].tf_postings, "zz"), (TfList{1}));
  EXPECT_EQ(core.text[TextField::Body].postings.size(), 1u);
  // A missing title and an empty one read back alike.
  EXPECT_EQ(read_title(core, 0), "");
  EXPECT_EQ(read_title(core, 1), "");
}

// With the flag off, inserts keep row sets and lengths but write no frequencies, in the index or
// in the delta. Starting lists now would leave them shorter than the row sets of terms that older
// rows already use.
TEST_F(InsertDeleteTest, IncompleteTfPostingsStayEmpty) {
  core.tf_postings_complete = false;
  expect_ok(insert(core, "a", "alpha beta", "gamma", R"({"n":3})"));
  EXPECT_TRUE(core.text[TextField::Body].tf_postings.empty());
  EXPECT_TRUE(core.text[TextField::Title].tf_postings.empty());
  post_unposted_terms(core);
  EXPECT_NE(postings(core.delta.text[TextField::Body].postings, "alpha"), nullptr);
  EXPECT_TRUE(core.delta.text[TextField::Body].tf_postings.empty());
  EXPECT_NE(postings(core.text[TextField::Body].postings, "alpha"), nullptr);
  // Two body words and one title word: lengths do not depend on the frequency lists.
  EXPECT_EQ(core.doc_lengths, (std::vector<uint32_t>{3}));
  EXPECT_TRUE(core.field_bsi.contains("n"));
}

// One object covers the different treatments: "id" and "_id" are left out of the field indexes, a
// string goes to the value map, a number to the numeric index, and a null makes its name known
// without marking the row as having the field.
TEST_F(InsertDeleteTest, MetadataFieldsAndNames) {
  const char* meta = R"({"id":"x","_id":"y","color":"red","n":5,"gone":null})";
  expect_ok(insert(core, "a", "", std::nullopt, meta));
  EXPECT_EQ(read_metadata(core, 0), meta);
  EXPECT_EQ(*core.field_names, (FieldNameSet{"color", "n", "gone"}));
  // Starts at 0 and goes up by one for each new name: color, n and gone.
  EXPECT_EQ(core.field_name_generation, 3u);
  EXPECT_FALSE(core.field_values.contains("id"));
  EXPECT_FALSE(core.field_values.contains("_id"));
  EXPECT_EQ(*core.field_values.at("color").find("red")->second, (RowSet{0}));
  EXPECT_EQ(bsi_value(core.field_bsi.at("n"), 0), 5.0);
  EXPECT_EQ(core.field_presence.at("color"), (RowSet{0}));
  EXPECT_FALSE(core.field_presence.contains("gone"));
  // A null leaves an empty row set here, while the presence map has no entry for the field.
  EXPECT_TRUE(core.other_values.at("gone").empty());
  // The delta mirrors the maps but keeps the name set it was started with.
  EXPECT_EQ(*core.delta.field_values.at("color").find("red")->second, (RowSet{0}));
  EXPECT_EQ(bsi_value(core.delta.field_bsi.at("n"), 0), 5.0);
  EXPECT_EQ(core.delta.field_presence.at("n"), (RowSet{0}));
  EXPECT_TRUE(core.delta.field_names->empty());

  // A known name changes neither the set nor the generation.
  const FieldNameSet* names = core.field_names.get();
  expect_ok(insert(core, "b", "", std::nullopt, R"({"color":"blue"})"));
  // The same address shows that the set was neither copied nor replaced when it brought no new
  // name.
  EXPECT_EQ(core.field_names.get(), names);
  EXPECT_EQ(core.field_name_generation, 3u);
}

// While a second owner holds the name set, as a reader would, an insert that brings a new name
// must build its own copy. The held set stays empty, and the index points to a different one.
TEST_F(InsertDeleteTest, SharedNameSetIsCopiedBeforeANameIsAdded) {
  Shared<FieldNameSet> held = core.field_names;
  expect_ok(insert(core, "a", "", std::nullopt, R"({"f":1})"));
  EXPECT_TRUE(held->empty());
  EXPECT_NE(core.field_names.get(), held.get());
  EXPECT_TRUE(core.field_names->contains("f"));
}

// For a skipped field the row is recorded as having some value, but the value itself is not
// indexed: "s" holds a number and still gets no numeric index. A skipped null adds just its name,
// and "u", which is not skipped, is indexed as usual.
TEST_F(InsertDeleteTest, SkippedFieldsMarkPresenceOnly) {
  StringSet skip = {"s", "t"};
  expect_ok(insert(core, "a", "", std::nullopt, R"({"s":5,"t":null,"u":"v"})", &skip));
  EXPECT_FALSE(core.field_bsi.contains("s"));
  EXPECT_EQ(core.other_values.at("s"), (RowSet{0}));
  EXPECT_EQ(core.delta.other_values.at("s"), (RowSet{0}));
  EXPECT_EQ(core.field_presence.at("s"), (RowSet{0}));
  EXPECT_EQ(core.delta.field_presence.at("s"), (RowSet{0}));
  EXPECT_FALSE(core.field_presence.contains("t"));
  EXPECT_FALSE(core.field_values.contains("t"));
  EXPECT_TRUE(core.field_names->contains("t"));
  EXPECT_TRUE(core.field_values.contains("u"));
}

// Neither an array nor broken JSON stops the insert. The bytes are stored and read back as given
// and both rows are live, but no field name or value comes out of them.
TEST_F(InsertDeleteTest, MetadataThatIsNotAnObjectIsStoredUnindexed) {
  expect_ok(insert(core, "a", "", std::nullopt, "[1,2]", nullptr, /*check_limits=*/false));
  expect_ok(insert(core, "b", "", std::nullopt, "{bad", nullptr, /*check_limits=*/false));
  EXPECT_EQ(read_metadata(core, 0), "[1,2]");
  EXPECT_EQ(read_metadata(core, 1), "{bad");
  EXPECT_TRUE(core.field_names->empty());
  EXPECT_TRUE(core.other_values.empty());
  EXPECT_EQ(core.valid, (RowSet{0, 1}));
}

// A delete cleans some structures and leaves the row in others as a tombstone, so the tombstoned
// ones must be read together with the live rows. The numeric index of the core loses row 0, while
// the delta's own copy keeps it.
TEST_F(InsertDeleteTest, DeleteRetiresTheRowAndKeepsTombstones) {
  expect_ok(insert(core, "a", "one two", std::nullopt, R"({"n":1,"c":"x"})"));
  expect_ok(insert(core, "b", "two", std::nullopt, R"({"n":2})"));
  delete_by_external_id(core, "a");
  EXPECT_EQ(core.valid, (RowSet{1}));
  EXPECT_EQ(core.deleted, (RowSet{0}));
  EXPECT_FALSE(core.ext_to_int.contains(external_id_hash("a")));
  // The lengths were 2 and 1; taking away the deleted row's 2 leaves 1, although its entry in the
  // length list stays.
  EXPECT_EQ(core.doc_length_sum, 1u);
  EXPECT_FALSE(core.bsi_may_hold_deleted);
  EXPECT_EQ(core.field_bsi.at("n").existence(), (RowSet{1}));
  // Tombstones: postings, lengths, value maps and the delta's maps keep row 0.
  EXPECT_EQ(*postings(core.text[TextField::Body].postings, "one"), (RowSet{0}));
  EXPECT_EQ(core.doc_lengths, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(*core.field_values.at("c").find("x")->second, (RowSet{0}));
  EXPECT_EQ(core.field_presence.at("n"), (RowSet{0, 1}));
  EXPECT_EQ(core.delta.field_bsi.at("n").existence(), (RowSet{0, 1}));
  EXPECT_TRUE(core.delta.ext_to_int.contains(external_id_hash("a")));
  // Added since the fold: the delta drops it from its live rows and its sum.
  EXPECT_EQ(core.delta.valid, (RowSet{1}));
  EXPECT_EQ(core.delta.deleted_since_fold, (RowSet{0}));
  EXPECT_EQ(core.delta.doc_length_sum, 1u);

  // Unknown ids and a second delete change nothing.
  std::vector<uint32_t> lengths = core.doc_lengths;
  // The id hash is gone after the first delete, so a repeat finds no row and must not subtract the
  // length a second time.
  delete_by_external_id(core, "a");
  delete_by_external_id(core, "nope");
  EXPECT_EQ(core.valid, (RowSet{1}));
  EXPECT_EQ(core.deleted, (RowSet{0}));
  EXPECT_EQ(core.doc_length_sum, 1u);
  EXPECT_EQ(core.delta.doc_length_sum, 1u);
  EXPECT_EQ(core.doc_lengths, lengths);
}

TEST_F(InsertDeleteTest, DeleteBeforeTheDeltaKeepsDeltaValid) {
  expect_ok(insert(core, "a", "one"));
  core.delta = new_empty_delta_segment();  // as after a fold at row 1
  // Rows from 1 on now belong to the delta, and its lists are indexed by row minus this base, so
  // "b" is entry 0.
  core.delta.row_base = 1;
  expect_ok(insert(core, "b", "two"));
  delete_by_external_id(core, "a");
  // Row 0 lies before the delta's base, so the delta only notes the delete. Its live rows and its
  // length sum never counted the row and stay as they are.
  EXPECT_EQ(core.delta.deleted_since_fold, (RowSet{0}));
  EXPECT_EQ(core.delta.valid, (RowSet{1}));
  EXPECT_EQ(core.delta.doc_length_sum, 1u);
  // A delete of a row inside the delta after a tampered length list does not
  // read past it, and sums never wrap.
  core.delta.doc_lengths.clear();
  // Subtracting the length 1 of "b" from this 0 would wrap to a huge value; the sum must stay at
  // 0.
  core.doc_length_sum = 0;
  delete_by_external_id(core, "b");
  EXPECT_EQ(core.doc_length_sum, 0u);
  // The delta's length list has no entry left for "b", so nothing is subtracted from its sum, but
  // the row still leaves the delta's live rows.
  EXPECT_EQ(core.delta.doc_length_sum, 1u);
  EXPECT_TRUE(core.delta.valid.empty());
}

TEST_F(InsertDeleteTest, NumericCleanupIsSkippedAboveTheReuseCapacity) {
  // Puts the limit one below the current slot capacity, so the delete leaves the numeric index
  // alone. The flag then has to record that this index may still contain deleted rows.
  core.reverse_reuse_max_capacity = core.slot_capacity - 1;
  expect_ok(insert(core, "a", "", std::nullopt, R"({"n":1})"));
  delete_by_external_id(core, "a");
  EXPECT_TRUE(core.bsi_may_hold_deleted);
  EXPECT_EQ(core.field_bsi.at("n").existence(), (RowSet{0}));
}

// An insert needs room in several files. This test lets the last growth fail and checks that no
// used length, row or posting has moved, so that the next insert takes the same row and the same
// offsets.
TEST_F(InsertDeleteTest, FailedGrowthChangesNothingAndFreesTheRow) {
  expect_ok(insert(core, "a", "first", "T", R"({"k":1})"));
  const uint64_t ids_used = core.ids_used_len, titles_used = core.titles_used_len;
  const uint64_t meta_used = core.metadata_used_len, next_doc = core.next_doc_offset;
  // Static because the hook lambda captures nothing and could not reach a local variable.
  static std::string metadata_path;
  metadata_path = dir.file("metadata.bin");
  set_fault_hook(
      [](FileOp op, std::string_view path) { return op == FileOp::Resize && path == metadata_path ? 28 : 0; });
  // A metadata record that cannot fit the file's 16 MiB: its growth fails
  // after every other file had room, and before any record was written.
  std::string big(16 << 20, 'x');
  Status s = insert(core, "b", "second", "U", big, nullptr, /*check_limits=*/false);
  // Removed before the first assertion, so that a failing one cannot leave the hook in place for
  // later tests.
  set_fault_hook(nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_code(), 28);
  EXPECT_EQ(core.ids_used_len, ids_used);
  EXPECT_EQ(core.titles_used_len, titles_used);
  EXPECT_EQ(core.metadata_used_len, meta_used);
  EXPECT_EQ(core.next_doc_offset, next_doc);
  EXPECT_EQ(core.doc_offsets.size(), 1u);
  EXPECT_EQ(core.valid, (RowSet{0}));
  EXPECT_EQ(postings(core.text[TextField::Body].postings, "second"), nullptr);
  // The delta must stay in step too: it still has just the row of "a".
  EXPECT_EQ(core.delta.doc_offsets.size(), 1u);

  expect_ok(insert(core, "c", "third", "V"));
  // Row 1, which the failed insert would have used, goes to the next document; a gap here would
  // put rows and records out of step.
  EXPECT_EQ(core.ext_to_int.at(external_id_hash("c")), 1u);
  EXPECT_EQ(read_external_id(core, 1), "c");
  EXPECT_EQ(read_title(core, 1), "V");
  EXPECT_EQ(read_content(core, 1), "third");
  // One byte of id plus its four-byte length, so the failed insert left no hole.
  EXPECT_EQ(core.ids_used_len, ids_used + 5);
}

// On a read-only handle the records of a new document are kept in an overlay in memory, while the
// offsets and used lengths advance as if they had been written.
TEST_F(InsertDeleteTest, ReadOnlyHandleFillsTheOverlay) {
  expect_ok(insert(core, "a", "on disk"));
  // Closes the writable files before their bytes are taken for the comparison and the store is
  // opened again.
  core.files = DataFiles();
  std::string before = file_bytes(dir.file("ids.bin"));
  Result<CoreIndex> ro = open_core_index(dir.path(), /*read_only=*/true);
  ASSERT_TRUE(ro.ok()) << ro.error().to_string();
  CoreIndex& r = *ro;
  expect_ok(insert(r, "x", "overlay text", "Ti", R"({"k":"v"})"));
  // The reopened handle starts without rows, since nothing restored them, so "x" becomes row 0
  // even though the file holds a record of "a" there.
  EXPECT_EQ(r.doc_offsets, (std::vector<uint64_t>{0}));
  // Twelve bytes of content and a four-byte length; the id, title and metadata below come to 1 +
  // 4, 2 + 4 and 9 + 4.
  EXPECT_EQ(r.next_doc_offset, 16u);
  EXPECT_EQ(r.ids_used_len, 5u);
  EXPECT_EQ(r.titles_used_len, 6u);
  EXPECT_EQ(r.metadata_used_len, 13u);
  EXPECT_EQ(r.overlay.at(0).content, "overlay text");
  // Both the file and the overlay have an id for row 0, and the overlay's wins.
  EXPECT_EQ(read_external_id(r, 0), "x");
  EXPECT_NE(postings(r.text[TextField::Body].postings, "overlay"), nullptr);
  r.files = DataFiles();
  EXPECT_EQ(file_bytes(dir.file("ids.bin")), before);

  // The id map is rebuilt from the overlay where it holds the row.
  r.ext_to_int.clear();
  // Has to look in the overlay as well: reading the file would bring back "a" instead of "x".
  rebuild_id_hash_map(r);
  EXPECT_EQ(r.ext_to_int.size(), 1u);
  EXPECT_EQ(r.ext_to_int.at(external_id_hash("x")), 0u);
}

// Each derived map is emptied and rebuilt from the stored records. A rebuild can differ from what
// the inserts produced, as the invalid id byte and the field that is only ever null show.
TEST_F(InsertDeleteTest, RebuildsOfTheDerivedMaps) {
  expect_ok(insert(core, "a", "", std::nullopt, R"({"c":"x","n":1,"o":{"p":1},"z":null})"));
  expect_ok(insert(core, "b\xff", "", std::nullopt, R"({"c":"y"})"));
  expect_ok(insert(core, "c", ""));
  delete_by_external_id(core, "c");

  ExtToIntMap ids = core.ext_to_int;
  core.ext_to_int.clear();
  // Takes in live rows only, so the deleted "c" does not come back and two entries remain.
  rebuild_id_hash_map(core);
  // Stored ids are read back lossily: the invalid byte becomes U+FFFD.
  EXPECT_EQ(core.ext_to_int.size(), 2u);
  EXPECT_EQ(core.ext_to_int.at(external_id_hash("a")), 0u);
  EXPECT_EQ(core.ext_to_int.at(external_id_hash("b\xef\xbf\xbd")), 1u);

  FieldRowSetMap presence = core.field_presence;
  core.field_presence.clear();
  rebuild_field_presence_map(core);
  EXPECT_EQ(core.field_presence.at("c"), (RowSet{0, 1}));
  EXPECT_EQ(core.field_presence.at("n"), (RowSet{0}));
  // A nested object counts as a value for presence, under the name of the outer field.
  EXPECT_EQ(core.field_presence.at("o"), (RowSet{0}));
  EXPECT_TRUE(core.field_presence.at("z").empty());  // only ever null: present, empty

  Shared<FieldNameSet> old = core.field_names;
  uint64_t generation = core.field_name_generation;
  rebuild_field_name_set(core);
  // The rebuild installs a new set instead of changing the old one, and raises the generation by
  // one even though the names are equal.
  EXPECT_NE(core.field_names.get(), old.get());
  EXPECT_EQ(*core.field_names, *old);
  EXPECT_EQ(core.field_name_generation, generation + 1);
}

// The held pointers stand for a reader's view. An insert into a shared row set or frequency list
// must copy it first, or the reader would see rows appear in the middle of its work.
TEST_F(InsertDeleteTest, SharedPartsAreCopiedBeforeAChange) {
  expect_ok(insert(core, "a", "term"));
  Shared<RowSet> rows = core.text[TextField::Body].postings.find("term")->second;
  Shared<TfList> freqs = core.text[TextField::Body].tf_postings.find("term")->second;
  post_unposted_terms(core);
  Shared<RowSet> delta_rows = core.delta.text[TextField::Body].postings.find("term")->second;
  // With "term" held from the outside in the index and the delta, this insert and the posting
  // after it have to copy three parts: the rows, the frequencies and the delta's rows.
  expect_ok(insert(core, "b", "term term"));
  post_unposted_terms(core);
  EXPECT_EQ(*rows, (RowSet{0}));
  EXPECT_EQ(*freqs, (TfList{1}));
  EXPECT_EQ(*delta_rows, (RowSet{0}));
  EXPECT_EQ(*postings(core.text[TextField::Body].postings, "term"), (RowSet{0, 1}));
  EXPECT_EQ(*tf(core.text[TextField::Body].tf_postings, "term"), (TfList{1, 2}));
  // Unshared parts change in place.
  const RowSet* in_place = postings(core.text[TextField::Body].postings, "term");
  rows.reset();
  expect_ok(insert(core, "c", "term"));
  // The set made for "b" has no other owner, so row 2 is added to it in place and its address
  // stays the same.
  EXPECT_EQ(postings(core.text[TextField::Body].postings, "term"), in_place);
}

// Past kMaxUnpostedTerms waiting terms, the live delta gets them all at once.
TEST_F(InsertDeleteTest, TooManyWaitingTermsArePostedAtOnce) {
  // Just over half the limit, so one document stays within it and two go past it: a limit of 100
  // would give 51 words each and 102 together.
  const size_t n = DeltaJournal::kMaxUnpostedTerms / 2 + 1;
  // The letter in front keeps the words of the two documents apart (a0, a1, ... and b0, b1, ...),
  // so that each word is a new waiting term.
  auto distinct_words = [&](char letter) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += letter + std::to_string(i) + " ";
    return text;
  };
  expect_ok(insert(core, "a", distinct_words('a')));
  EXPECT_TRUE(core.delta.text[TextField::Body].postings.empty());
  expect_ok(insert(core, "b", distinct_words('b')));
  EXPECT_TRUE(core.delta_journal.unposted.empty());
  // Terms of both documents are there, not just those of the insert that went past the limit.
  EXPECT_EQ(core.delta.text[TextField::Body].postings.size(), 2 * n);
  EXPECT_EQ(*postings(core.delta.text[TextField::Body].postings, "a7"), (RowSet{0}));
  EXPECT_EQ(*tf(core.delta.text[TextField::Body].tf_postings, "b7"), (TfList{1}));
}

// Everything the index and its live delta hold once the waiting terms are
// posted.
test::RawViewImage index_and_delta(CoreIndex& core) {
  // Changes the index it is given: without posting first, two equal indexes could differ merely in
  // how many terms were still waiting.
  post_unposted_terms(core);
  test::RawViewImage image = test::raw_core_image(core);
  // The prefix keeps the delta's entries apart from the index's entries of the same name.
  test::add_raw_delta(image, "delta ", core.delta);
  return image;
}

// Inserting documents together leaves the index and its delta as inserting
// them one by one does: terms shared across the batch, repeated ids within it
// and ids already present, titles and metadata, and a batch large enough to
// be posted part-way.
TEST(InsertDocumentsTest, TogetherEqualsOneByOne) {
  std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "a-much-longer-term-than-sso"};
  auto many_words = [](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "w" + std::to_string(i) + " ";
    return text;
  };
  struct Case {
    size_t docs;
    size_t more_words;  // w0, w1, ... in every document
  };
  // The single-document batch holds just "doc0", which is already present, so it covers a batch
  // that adds nothing.
  for (Case c : {Case{1, 0}, Case{30, 3}, Case{40, 9'000}}) {
    SCOPED_TRACE(c.docs);
    std::vector<std::string> ids, contents, titles, metadata;
    for (size_t i = 0; i < c.docs; ++i) {
      // Every seventh document takes the id of the one before it: at i = 6 the id is "doc5" again,
      // at i = 13 "doc12".
      ids.push_back("doc" + std::to_string(i % 7 == 6 ? i - 1 : i));  // some repeats
      contents.push_back(words[i % words.size()] + " " + words[(i * 3) % words.size()] + " alpha " +
                         many_words(c.more_words));
      titles.push_back(i % 2 ? words[i % words.size()] : "");
      metadata.push_back(R"({"n":)" + std::to_string(i % 4) + R"(,"s":")" + words[i % 3] + "\"}");
    }
    TempDir one_dir, all_dir;
    CoreIndex one = test::open_fresh(one_dir), all = test::open_fresh(all_dir);
    expect_ok(insert(one, "doc0", "present already"));
    expect_ok(insert(all, "doc0", "present already"));
    std::vector<DocumentInput> docs;
    // The documents hold views into the four vectors filled above, so those must be complete
    // before this loop and unchanged until the batch insert is over.
    for (size_t i = 0; i < c.docs; ++i) {
      std::optional<std::string_view> title;
      // Every third document has no title, and among the others those with an even i have an empty
      // one, so both forms occur in a batch.
      if (i % 3) title = titles[i];
      docs.push_back({ids[i], contents[i], title, metadata[i], nullptr});
      expect_ok(insert_document(one, docs.back(), true));
    }
    BatchInsert done = insert_documents(all, docs, true);
    expect_ok(done.status);
    // Documents whose id was already present count as done too, so the count is the number
    // handled, not the number of rows added.
    EXPECT_EQ(done.done, c.docs);
    EXPECT_EQ(index_and_delta(all), index_and_delta(one));
  }
}

// A failing document stops the batch: those before it are in, terms and all,
// and it and those after change nothing.
TEST(InsertDocumentsTest, FailureKeepsTheDocumentsBeforeIt) {
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  expect_ok(insert(core, "a", "first"));
  core.ext_to_int.mut()[external_id_hash("zz")] = 0;  // "zz" now collides with "a"
  std::vector<DocumentInput> docs = {{"b", "second shared", std::nullopt, "{}", nullptr},
                                     {"zz", "third shared", std::nullopt, "{}", nullptr},
                                     {"c", "fourth shared", std::nullopt, "{}", nullptr}};
  BatchInsert done = insert_documents(core, docs, true);
  ASSERT_FALSE(done.status.ok());
  EXPECT_EQ(done.status.error().kind(), IoErrorKind::AlreadyExists);
  // The count is also the index of the document that failed, which tells a caller where the batch
  // stopped.
  EXPECT_EQ(done.done, 1u);
  EXPECT_EQ(core.doc_offsets.size(), 2u);
  // "shared" occurs in all three documents, so a term indexed ahead of its document's check would
  // show up here as an extra row.
  EXPECT_EQ(*postings(core.text[TextField::Body].postings, "shared"), (RowSet{1}));
  EXPECT_EQ(*tf(core.text[TextField::Body].tf_postings, "second"), (TfList{1}));
  EXPECT_EQ(postings(core.text[TextField::Body].postings, "third"), nullptr);
  EXPECT_EQ(postings(core.text[TextField::Body].postings, "fourth"), nullptr);
  EXPECT_EQ(core.delta_journal.unposted_terms, 3u);  // "first", "second", "shared"
}

// The two helpers each add one entry per call, so a caller has to call both for the same row to
// keep the row set and the frequency list equally long.
TEST(InsertDeleteHelpersTest, KeyBitmapAndFrequencyEntries) {
  PostingMap map;
  add_doc_to_key_bitmap(map, "t", 3);
  add_doc_to_key_bitmap(map, "t", 7);
  EXPECT_EQ(*map.find("t")->second, (RowSet{3, 7}));
  TfPostingMap tfs;
  append_term_frequency(tfs, "t", 2);
  // The largest 16-bit value is stored as it is.
  append_term_frequency(tfs, "t", 65'535);
  EXPECT_EQ(*tfs.find("t")->second, (TfList{2, 65'535}));
}

}  // namespace
}  // namespace brindlex
