#include "storage/snapshot_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "common/file.h"
#include "index/bsi.h"
#include "index/stored_terms.h"
#include "index_test_util.h"
#include "snapshot_test_bytes.h"
#include "storage/process_lock.h"
#include "storage/snapshot_legacy.h"
#include "storage/snapshot_writer.h"

namespace brindlex {
namespace {

using test::Bytes;
using test::shared_rows;
using test::shared_tf;

constexpr const char* kNoLayout = "snapshot.bin does not contain one complete known layout";

uint32_t zlib_crc(const std::string& bytes) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

void write_bytes(const std::string& path, const std::string& bytes) {
  Result<File> f = File::open(path, {.write = true, .create = true, .truncate = true});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write_all(bytes.data(), bytes.size()).ok());
}

std::string current_bytes(const SnapshotData& s) {
  std::string out;
  StringSink sink(out);
  EXPECT_TRUE(write_snapshot_data(sink, snapshot_view_of(s)).ok());
  return out;
}

// Every file operation the file layer performs, with its path, in order.
struct OpRecorder {
  static inline std::vector<std::pair<FileOp, std::string>> ops;
  static int hook(FileOp op, std::string_view path) {
    ops.emplace_back(op, std::string(path));
    return 0;
  }
  static void start() {
    ops.clear();
    set_fault_hook(hook);
  }
  // The first operation at or after `from` that matches; -1 when none.
  static int find(FileOp op, std::string_view suffix, int from = 0) {
    for (int i = from; i < static_cast<int>(ops.size()); ++i) {
      if (ops[i].first == op && ops[i].second.ends_with(suffix)) return i;
    }
    return -1;
  }
};

class SnapshotLoaderTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("snapshot.bin"); }

  // Loads `bytes` from snapshot.bin.
  Result<std::optional<LoadedSnapshot>> load(const std::string& bytes, bool want_crc = false) {
    write_bytes(path(), bytes);
    return load_snapshot(path(), want_crc);
  }
  LoadedSnapshot load_ok(const std::string& bytes, bool want_crc = false) {
    write_bytes(path(), bytes);
    return test::load_ok(path(), want_crc);
  }
  void expect_refused(const std::string& bytes) {
    Result<std::optional<LoadedSnapshot>> loaded = load(bytes);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(loaded.error().to_string(), kNoLayout);
  }

  test::TempDir dir_;
};

// --- Hand-assembled layouts -------------------------------------------------
//
// One small store in every layout: rows 0, 1 and 3 live, row 2 deleted;
// terms "apple" (rows 0, 3) and "pear" (title, row 1); a value key; one
// numeric field holding 1.5 for row 0.

// The 32-bit order-preserving key of the oldest numeric indexes.
uint32_t v1_key(float f) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

void append_current_index(Bytes& b, const std::vector<std::pair<Row, double>>& values) {
  BitSlicedIndex index;
  for (const auto& [row, v] : values) bsi_insert(index, row, v);
  b.u64(64);
  BitSlicedIndex::Slices scratch;
  for (const RowSet& slice : index.slices(scratch)) b.row_set(slice.to_vector());
  b.row_set(index.existence().to_vector()).u64(index.min_key()).u64(index.max_key()).u8(index.top_bit());
}

void append_v1_index(Bytes& b, const std::vector<std::pair<Row, float>>& values) {
  std::vector<uint32_t> slices[32];
  std::vector<uint32_t> existence;
  for (const auto& [row, f] : values) {
    existence.push_back(row);
    for (int bit = 0; bit < 32; ++bit) {
      if (v1_key(f) >> bit & 1) slices[bit].push_back(row);
    }
  }
  for (const auto& slice : slices) b.row_set(slice);   // a fixed array: no count
  b.row_set(existence).u32(0).u32(UINT32_MAX).u8(31);  // bounds are read, never used
}

// Elements 0 to 11; element 3 in the current form or in the V1 form.
Bytes v2_prefix(bool v1_numeric) {
  Bytes b;
  b.u64(1).text("apple").row_set({0, 3});
  b.u64(1).text("pear").row_set({1});
  b.u64(1).text("color").u64(1).text("red").row_set({0, 1});
  b.u64(1).text("price");
  if (v1_numeric) {
    append_v1_index(b, {{0, 1.5f}});
  } else {
    append_current_index(b, {{0, 1.5}});
  }
  b.row_set({0, 1, 3}).row_set({2});
  b.u64(1).u64(external_id_hash("a")).u32(0);
  b.u64(4).u64(0).u64(10).u64(20).u64(30);
  b.u64(40).u64(4).u64(5).u64(6);
  return b;
}
Bytes v3_bytes() { return v2_prefix(false).u64(4).u32(2).u32(1).u32(1).u32(3); }
Bytes v4_bytes() { return v3_bytes().u64(1).text("apple").u64(2).u16(1).u16(2).u64(1).text("pear").u64(1).u16(1); }
Bytes current_layout() { return v4_bytes().u64(1).text("tags").row_set({3}).u32(1); }

void expect_v2_elements(const SnapshotData& s) {
  SnapshotData want;
  want.text[TextField::Body].postings.emplace(make_shared_text("apple"), shared_rows({0, 3}));
  want.text[TextField::Title].postings.emplace(make_shared_text("pear"), shared_rows({1}));
  ValueKeyMap keys;
  keys.emplace(make_shared_text("red"), shared_rows({0, 1}));
  want.field_values.emplace("color", std::move(keys));
  BitSlicedIndex price;
  bsi_insert(price, 0, 1.5);
  want.field_bsi.emplace("price", price);
  want.valid = {0, 1, 3};
  want.deleted = {2};
  want.ext_to_int.emplace(external_id_hash("a"), 0);
  want.doc_offsets = {0, 10, 20, 30};
  want.next_doc_offset = 40;
  want.ids_used_len = 4;
  want.titles_used_len = 5;
  want.metadata_used_len = 6;
  test::expect_same_v2_elements(s, want);
}

// The current layout with the given term maps (body and title postings and
// frequencies, in file order) around the other elements of v2_prefix.
struct TermMapBytes {
  std::vector<std::pair<std::string, std::vector<uint32_t>>> body, title;
  std::vector<std::pair<std::string, std::vector<uint16_t>>> body_tf, title_tf;
};
Bytes layout_with_terms(const TermMapBytes& terms) {
  auto postings = [](Bytes& b, const auto& map) {
    b.u64(map.size());
    for (const auto& [text, rows] : map) b.text(text).row_set(rows);
  };
  auto frequencies = [](Bytes& b, const auto& map) {
    b.u64(map.size());
    for (const auto& [text, values] : map) {
      b.text(text).u64(values.size());
      for (uint16_t v : values) b.u16(v);
    }
  };
  Bytes b;
  postings(b, terms.body);
  postings(b, terms.title);
  b.u64(1).text("color").u64(2).text("red").row_set({0, 1}).text("blue").row_set({2});
  b.u64(0);  // no numeric indexes
  b.row_set({0, 1, 2, 3}).row_set({});
  b.u64(0);
  b.u64(4).u64(0).u64(10).u64(20).u64(30);
  b.u64(40).u64(4).u64(5).u64(6);
  b.u64(4).u32(2).u32(1).u32(1).u32(3);
  frequencies(b, terms.body_tf);
  frequencies(b, terms.title_tf);
  return b.u64(0).u32(1);
}

// The terms recorded where they lie, and the field values left in the file,
// answer what the decode of the same file holds, whatever order the frequencies list the terms in, when a term is
// met twice (the later entry holds), and when a list has no term or the
// wrong count (every list is then dropped, as the decode's install drops
// them).
TEST_F(SnapshotLoaderTest, StoredTermsAnswerAsTheDecode) {
  using P = std::vector<std::pair<std::string, std::vector<uint32_t>>>;
  using F = std::vector<std::pair<std::string, std::vector<uint16_t>>>;
  const P body = {{"apple", {0, 3}}, {"kiwi", {1}}, {"fig", {1, 2}}, {"plum", {2}}, {"lime", {0}}};
  const F body_tf = {{"apple", {1, 2}}, {"kiwi", {3}}, {"fig", {4, 5}}, {"plum", {6}}, {"lime", {7}}};
  auto reversed = [](auto v) {
    std::reverse(v.begin(), v.end());
    return v;
  };
  struct Case {
    const char* name;
    TermMapBytes terms;
  };
  const Case cases[] = {
      {"same order", {body, {{"pear", {1}}}, body_tf, {{"pear", {9}}}}},
      {"reversed lists", {body, {{"pear", {1}}}, reversed(body_tf), {{"pear", {9}}}}},
      {"runs out of order", {body, {}, {body_tf[3], body_tf[4], body_tf[0], body_tf[1], body_tf[2]}, {}}},
      {"a term met twice",
       {{{"apple", {0}}, {"kiwi", {1}}, {"apple", {2, 3}}}, {}, {{"apple", {5, 6}}, {"kiwi", {3}}}, {}}},
      {"a list without a term",
       {body, {}, {body_tf[0], {"melon", {1}}, body_tf[1], body_tf[2], body_tf[3], body_tf[4]}, {}}},
      {"a list of the wrong count", {body, {}, {body_tf[0], {"kiwi", {1, 2}}, body_tf[2], body_tf[3], body_tf[4]}, {}}},
      {"a term without a list", {body, {}, {body_tf[0], body_tf[1]}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path(), layout_with_terms(c.terms).str());
    Result<std::optional<LoadedSnapshot>> decoded = load_snapshot(path(), true, IdMapLoad::kKeep, TermLoad::kDecode);
    Result<std::optional<LoadedSnapshot>> stored = load_snapshot(path(), true, IdMapLoad::kKeep, TermLoad::kStored);
    ASSERT_TRUE(decoded.ok() && decoded->has_value()) << (decoded.ok() ? "" : decoded.error().to_string());
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ((*stored)->crc, (*decoded)->crc);
    // The field values stay in the file until the index needs them.
    EXPECT_TRUE((*stored)->data.field_values.empty());
    ASSERT_TRUE((*stored)->data.stored_field_values);
    EXPECT_TRUE(test::same_field_values((*stored)->data.stored_field_values(), (*decoded)->data.field_values));
    EXPECT_EQ((*decoded)->data.field_values.size(), 1u);
    // The lists are kept only when they match in every field.
    const bool lists_match = std::ranges::all_of(kTextFields, [&](TextField f) {
      return tf_postings_match((*decoded)->data.text[f].postings, (*decoded)->data.text[f].tf_postings);
    });
    for (TextField f : kTextFields) {
      const TextFieldIndex<Owned>& want = (*decoded)->data.text[f];
      const StoredTerms* terms = (*stored)->data.stored_terms[f].get();
      ASSERT_NE(terms, nullptr);
      EXPECT_EQ(terms->frequencies_match(), lists_match);
      EXPECT_EQ(terms->count<RowSet>(), want.postings.size());
      for (const auto& [text, rows] : want.postings) {
        std::optional<uint32_t> e = terms->find(*text, SharedTextHash{}(*text));
        ASSERT_TRUE(e && terms->has<RowSet>(*e)) << *text;
        EXPECT_EQ(terms->text(*e), *text);
        EXPECT_EQ(*terms->value<RowSet>(*e), *rows) << *text;
        if (!terms->frequencies_match()) continue;
        auto tf = want.tf_postings.find(text);
        ASSERT_NE(tf, want.tf_postings.end());
        ASSERT_TRUE(terms->has<TfList>(*e));
        EXPECT_EQ(*terms->value<TfList>(*e), *tf->second) << *text;
      }
      if (terms->frequencies_match()) {
        EXPECT_EQ(terms->count<TfList>(), want.tf_postings.size());
      }
    }
  }
}

// Each layout loads with the elements it holds and supplies the rest empty;
// only an older layout gives the typed-keys flag 0. The checksum is the
// file's, whichever way it was read.
TEST_F(SnapshotLoaderTest, LoadsEveryLayout) {
  struct Case {
    const char* name;
    std::string bytes;
    bool lengths, tf, others;
  };
  const Case cases[] = {
      {"current", current_layout().str(), true, true, true}, {"V4", v4_bytes().str(), true, true, false},
      {"V3", v3_bytes().str(), true, false, false},          {"V2", v2_prefix(false).str(), false, false, false},
      {"V1", v2_prefix(true).str(), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedSnapshot loaded = load_ok(c.bytes, true);
    const SnapshotData& s = loaded.data;
    expect_v2_elements(s);
    EXPECT_EQ(s.doc_lengths, c.lengths ? std::vector<uint32_t>({2, 1, 1, 3}) : std::vector<uint32_t>());
    EXPECT_EQ(s.text[TextField::Body].tf_postings.size(), c.tf ? 1u : 0u);
    EXPECT_EQ(s.text[TextField::Title].tf_postings.size(), c.tf ? 1u : 0u);
    if (c.tf) {
      EXPECT_EQ(*s.text[TextField::Body].tf_postings.find("apple")->second, TfList({1, 2}));
    }
    EXPECT_EQ(s.other_values.size(), c.others ? 1u : 0u);
    EXPECT_EQ(s.typed_value_keys, c.others ? 1u : 0u);
    EXPECT_TRUE(loaded.crc_present);
    EXPECT_EQ(loaded.crc, zlib_crc(c.bytes));
    EXPECT_FALSE(load_ok(c.bytes, false).crc_present);
  }
}

// Every empty row set and frequency list of a snapshot loads as the one
// shared empty object: empty values cost no memory of their own.
TEST_F(SnapshotLoaderTest, EmptyValuesShareOneObject) {
  SnapshotData s;
  for (const char* term : {"gone", "left"}) {
    s.text[TextField::Body].postings.emplace(make_shared_text(term), make_pooled<RowSet>());
    s.text[TextField::Body].tf_postings.emplace(make_shared_text(term), make_pooled<TfList>());
  }
  s.text[TextField::Body].postings.emplace(make_shared_text("kept"), make_pooled<RowSet>(RowSet{1}));
  s.text[TextField::Body].tf_postings.emplace(make_shared_text("kept"), make_pooled<TfList>(1, uint16_t{4}));
  s.field_values["kind"].emplace(make_shared_text("none"), make_pooled<RowSet>());
  const LoadedSnapshot loaded = load_ok(current_bytes(s));
  const SnapshotData& d = loaded.data;
  for (const char* term : {"gone", "left"}) {
    EXPECT_EQ(d.text[TextField::Body].postings.find(term)->second, shared_empty<RowSet>()) << term;
    EXPECT_EQ(d.text[TextField::Body].tf_postings.find(term)->second, shared_empty<TfList>()) << term;
  }
  EXPECT_EQ(d.field_values.at("kind").find("none")->second, shared_empty<RowSet>());
  EXPECT_EQ(*d.text[TextField::Body].postings.find("kept")->second, RowSet{1});
  EXPECT_EQ(*d.text[TextField::Body].tf_postings.find("kept")->second, TfList({4}));
  EXPECT_TRUE(shared_empty<RowSet>()->empty() && shared_empty<TfList>()->empty());
}

// A load for an open, which rebuilds the id map, reads the stored map
// through and keeps only its highest row; every other element is as a full
// load gives it, in the current layout and in an older one read whole.
TEST_F(SnapshotLoaderTest, DropsTheIdMapKeepingItsHighestRow) {
  SnapshotData many = load_ok(current_layout().str()).data;
  for (Row row : {3u, 1u, 2u}) many.ext_to_int.emplace(external_id_hash("id" + std::to_string(row)), row);
  SnapshotData none = many;
  none.ext_to_int.clear();
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t bound;
  };
  const Case cases[] = {
      {"current", current_layout().str(), 1},
      {"V3", v3_bytes().str(), 1},
      {"four ids", current_bytes(many), 4},
      {"no ids", current_bytes(none), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path(), c.bytes);
    Result<std::optional<LoadedSnapshot>> dropped = load_snapshot(path(), true, IdMapLoad::kRowBoundOnly);
    ASSERT_TRUE(dropped.ok() && dropped->has_value());
    LoadedSnapshot full = load_ok(c.bytes, true);
    const SnapshotData& s = (*dropped)->data;
    EXPECT_TRUE(s.ext_to_int.empty());
    EXPECT_EQ(s.dropped_id_rows, c.bound);
    EXPECT_EQ(id_map_row_bound(s), id_map_row_bound(full.data));
    EXPECT_EQ(full.data.dropped_id_rows, 0u);
    SnapshotData want = std::move(full.data);
    want.ext_to_int.clear();
    test::expect_same_snapshot(s, want);
    EXPECT_EQ((*dropped)->crc, full.crc);
  }
}

// Each older layout must fill the bytes exactly: a prefix layout never
// accepts a longer or a shorter one.
TEST(SnapshotLegacyReadersTest, AcceptOnlyAnExactFit) {
  const std::string v2 = v2_prefix(false).str(), v3 = v3_bytes().str(), v4 = v4_bytes().str();
  EXPECT_TRUE(read_snapshot_v2(v2).ok());
  EXPECT_TRUE(read_snapshot_v3(v3).ok());
  EXPECT_TRUE(read_snapshot_v4(v4).ok());
  EXPECT_FALSE(read_snapshot_v2(v3).ok());
  EXPECT_FALSE(read_snapshot_v3(v2).ok());
  EXPECT_FALSE(read_snapshot_v3(v4).ok());
  EXPECT_FALSE(read_snapshot_v4(v3).ok());
  EXPECT_FALSE(read_snapshot_v4(current_layout().str()).ok());
  // The two forms of element 3 are not interchangeable.
  EXPECT_TRUE(read_snapshot_v1(v2_prefix(true).str()).ok());
  EXPECT_FALSE(read_snapshot_v1(v2).ok());
  EXPECT_FALSE(read_snapshot_v2(v2_prefix(true).str()).ok());
}

// The oldest numeric indexes convert value by value: -0.0 reads as +0.0,
// a NaN row is dropped, and the stored bounds are ignored.
TEST_F(SnapshotLoaderTest, ConvertsTheOldestNumericIndexes) {
  Bytes b;
  b.empty().empty().empty().u64(1).text("v");
  append_v1_index(b, {{7, 1.5f}, {8, -0.0f}, {9, std::nanf("")}, {10, -2.0f}, {70000, 3.0e38f}});
  b.row_set({7, 8, 9, 10, 70000}).row_set({}).empty().empty().u64(0).u64(0).u64(0).u64(0);
  LoadedSnapshot loaded = load_ok(b.str());
  const BitSlicedIndex& v = loaded.data.field_bsi.at("v");
  EXPECT_EQ(bsi_value(v, 7), 1.5);
  ASSERT_TRUE(bsi_value(v, 8).has_value());
  EXPECT_EQ(std::bit_cast<uint64_t>(*bsi_value(v, 8)), 0u);  // +0.0
  EXPECT_FALSE(bsi_value(v, 9).has_value());
  EXPECT_EQ(bsi_value(v, 10), -2.0);
  EXPECT_EQ(bsi_value(v, 70000), static_cast<double>(3.0e38f));
  EXPECT_EQ(v.existence(), RowSet({7, 8, 10, 70000}));
  EXPECT_EQ(v.top_bit(), 63);
  EXPECT_EQ(loaded.data.typed_value_keys, 0u);
}

// --- Refusals ----------------------------------------------------------------

// Anything but one complete layout is refused with one text: an empty file,
// a layout with a byte appended or cut off anywhere, invalid row sets and
// texts, numeric indexes that break their invariants, and counts or lengths
// no file can hold (refused before they cost memory).
TEST_F(SnapshotLoaderTest, RefusesWhatIsNotOneCompleteLayout) {
  const std::string current = current_layout().str();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"byte appended", current + '\0'},
      {"V3 with a byte appended", v3_bytes().str() + '\0'},
  };
  for (size_t cut : {size_t{1}, size_t{8}, size_t{100}, current.size() / 2, current.size() - 1}) {
    cases.emplace_back("cut at " + std::to_string(cut), current.substr(0, cut));
  }
  // The first row set's cookie, and the first term's first byte.
  const size_t first_term = 8 + 8, first_cookie = first_term + 5 + 8;
  std::string bad_cookie = current;
  bad_cookie[first_cookie] = 0x39;
  cases.emplace_back("unknown cookie", bad_cookie);
  std::string bad_utf8 = current;
  bad_utf8[first_term] = '\xff';
  cases.emplace_back("invalid UTF-8 term", bad_utf8);
  // A numeric index of 63 slices, and one with a slice row it has no value
  // for, in otherwise complete files.
  for (int variant = 0; variant < 2; ++variant) {
    Bytes b;
    b.empty().empty().empty().u64(1).text("v").u64(variant == 0 ? 63 : 64);
    for (int i = 0; i < (variant == 0 ? 63 : 64); ++i)
      b.row_set(i == 63 ? std::vector<uint32_t>{5} : std::vector<uint32_t>{});
    b.row_set({}).u64(UINT64_MAX).u64(0).u8(63);
    b.row_set({}).row_set({}).empty().empty().u64(0).u64(0).u64(0).u64(0).empty().empty().empty().empty().u32(1);
    cases.emplace_back(variant == 0 ? "63 slices" : "slice outside existence", b.str());
  }
  Bytes huge_count;
  huge_count.u64(uint64_t{1} << 60).text("a").row_set({});
  cases.emplace_back("2^60 entries", huge_count.str());
  Bytes huge_text;
  huge_text.u64(1).u64(uint64_t{1} << 63).raw("apple");
  cases.emplace_back("2^63-byte text", huge_text.str());

  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    expect_refused(bytes);
  }
}

// A missing file is no snapshot, not an error. A file that cannot be
// examined for another reason may hold the store's base: its failure is
// returned, never taken for an absent snapshot.
TEST_F(SnapshotLoaderTest, MissingFileIsAbsent) {
  Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(path(), true);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());

  ASSERT_EQ(::symlink("snapshot.bin", path().c_str()), 0);  // a link to itself
  Result<std::optional<LoadedSnapshot>> looping = load_snapshot(path(), false);
  ASSERT_FALSE(looping.ok());
  EXPECT_EQ(looping.error().os_code(), std::optional<int>(ELOOP));
  ASSERT_TRUE(remove_file(path()).ok());

  write_bytes(path(), current_layout().str());
  Result<std::optional<LoadedSnapshot>> below_a_file = load_snapshot(path() + "/snapshot.bin", false);
  ASSERT_FALSE(below_a_file.ok());
  EXPECT_EQ(below_a_file.error().os_code(), std::optional<int>(ENOTDIR));
}

// The size limit applies before anything is read, and names snapshot.bin
// whichever file is loaded.
TEST_F(SnapshotLoaderTest, SizeLimit) {
  SnapshotData fresh;
  fresh.typed_value_keys = 1;
  const std::string empty_store = current_bytes(fresh);
  ASSERT_EQ(empty_store.size(), 148u);
  for (const char* name : {"snapshot.bin", "checkpoint.pending"}) {
    SCOPED_TRACE(name);
    write_bytes(dir_.file(name), empty_store);
    {
      test::ScopedEnv limit("BRINDLEX_MAX_SNAPSHOT_BYTES", "100");
      Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(dir_.file(name), false);
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(loaded.error().to_string(), "snapshot.bin exceeds sane limit: 148 bytes > 100 bytes");
    }
    test::ScopedEnv limit("BRINDLEX_MAX_SNAPSHOT_BYTES", "148");
    Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(dir_.file(name), false);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->has_value());
  }
}

// A snapshot much larger than the read buffer, with row sets that cross its
// end and one row set larger than the buffer (read straight into place),
// streams back equal, with the file's checksum.
TEST_F(SnapshotLoaderTest, StreamsALargeSnapshot) {
  SnapshotData s;
  for (Row t = 0; t < 20000; ++t) {
    auto rows = std::make_shared<RowSet>(RowSet{t, t + 7, t * 3 + 100000});
    s.text[TextField::Body].postings.emplace(make_shared_text("term" + std::to_string(t)), rows);
    s.text[TextField::Body].tf_postings.emplace(make_shared_text("term" + std::to_string(t)), shared_tf({1, 2, 3}));
  }
  s.valid = RowSet::range(0, uint64_t{1} << 22);  // 64 full blocks: 512 KiB
  s.doc_offsets.assign(300000, 5);
  s.doc_lengths.assign(300000, 9);
  s.typed_value_keys = 1;
  const std::string bytes = current_bytes(s);
  ASSERT_GT(bytes.size(), 4 * kSnapshotReadBufferBytes);
  LoadedSnapshot loaded = load_ok(bytes, true);
  test::expect_same_snapshot(loaded.data, s);
  EXPECT_EQ(loaded.crc, zlib_crc(bytes));
}

TEST_F(SnapshotLoaderTest, FileLenOrZero) {
  EXPECT_EQ(file_len_or_zero(path()).value(), 0u);
  write_bytes(path(), "12345");
  EXPECT_EQ(file_len_or_zero(path()).value(), 5u);
  Result<uint64_t> below_a_file = file_len_or_zero(path() + "/x");
  ASSERT_FALSE(below_a_file.ok());
  EXPECT_EQ(below_a_file.error().os_code(), ENOTDIR);
}

// --- The downgrade to V3 ------------------------------------------------------

// A store written in the current layout, downgraded: snapshot.bin becomes
// its first 13 elements (a prefix of the old bytes), loads as V3, and makes
// the open discard term frequencies. Like a store that an older version
// wrote, it has no integrity.bin, snapshot.witness or store.id (removed, and
// made durable, before the snapshot is replaced); the new bytes reach
// snapshot.bin through a synced temporary and a rename; the log is
// untouched.
TEST_F(SnapshotLoaderTest, DowngradeWritesV3ThroughATemporary) {
  const std::string current = current_layout().str();
  write_bytes(path(), current);
  for (const char* name : {"integrity.bin", "snapshot.witness", "store.id"}) write_bytes(dir_.file(name), name);
  write_bytes(dir_.file("wal.bin"), "log");
  OpRecorder::start();
  ASSERT_TRUE(downgrade_snapshot_to_legacy_v3(dir_.path()).ok());
  set_fault_hook(nullptr);

  const std::string downgraded = read_file(path()).value();
  EXPECT_EQ(downgraded, v3_bytes().str());
  EXPECT_EQ(current.compare(0, downgraded.size(), downgraded), 0);
  for (const char* name : {"integrity.bin", "snapshot.witness", "store.id", "snapshot.bin.tmp"}) {
    EXPECT_FALSE(exists(dir_.file(name)).value()) << name;
  }
  EXPECT_EQ(read_file(dir_.file("wal.bin")).value(), "log");
  const int removed = OpRecorder::find(FileOp::Remove, "/store.id");
  const int synced = OpRecorder::find(FileOp::Sync, "/snapshot.bin.tmp");
  const int renamed = OpRecorder::find(FileOp::Rename, "/snapshot.bin.tmp");
  ASSERT_TRUE(removed >= 0 && synced > removed && renamed > synced);
  const int removal_durable = OpRecorder::find(FileOp::SyncDir, dir_.path(), removed);
  EXPECT_TRUE(removal_durable > removed && removal_durable < renamed);
  EXPECT_GT(OpRecorder::find(FileOp::SyncDir, dir_.path(), renamed), renamed);

  LoadedSnapshot loaded = load_ok(downgraded);
  EXPECT_EQ(loaded.data.typed_value_keys, 0u);
  EXPECT_TRUE(loaded.data.text[TextField::Body].tf_postings.empty());
  EXPECT_TRUE(loaded.data.other_values.empty());
  CoreIndex core = test::open_fresh(dir_);
  install_snapshot(core, std::move(loaded.data));
  EXPECT_FALSE(core.tf_postings_complete);
  EXPECT_TRUE(core.doc_lengths_complete);
}

int fail_snapshot_tmp(FileOp op, std::string_view path) {
  return op == FileOp::Create && path.ends_with("/snapshot.bin.tmp") ? EROFS : 0;
}

TEST_F(SnapshotLoaderTest, DowngradeFailures) {
  Result<void, DowngradeFailure> missing = downgrade_snapshot_to_legacy_v3(dir_.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().step, DowngradeStep::Load);
  EXPECT_EQ(missing.error().error.to_string(), "no snapshot");
  EXPECT_FALSE(exists(dir_.file(".proc_lock")).value());

  write_bytes(path(), "not a snapshot");
  Result<void, DowngradeFailure> damaged = downgrade_snapshot_to_legacy_v3(dir_.path());
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().step, DowngradeStep::Load);
  EXPECT_EQ(damaged.error().error.to_string(), kNoLayout);

  write_bytes(path(), current_layout().str());
  set_fault_hook(fail_snapshot_tmp);
  Result<void, DowngradeFailure> unwritable = downgrade_snapshot_to_legacy_v3(dir_.path());
  set_fault_hook(nullptr);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().step, DowngradeStep::Write);
  EXPECT_EQ(unwritable.error().error.os_code(), EROFS);
  EXPECT_EQ(read_file(path()).value(), current_layout().str());

  // A checkpoint still to be recovered: nothing changes.
  write_bytes(dir_.file("checkpoint.pending"), current_layout().str());
  write_bytes(dir_.file("integrity.bin"), "manifest");
  Result<void, DowngradeFailure> pending = downgrade_snapshot_to_legacy_v3(dir_.path());
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().step, DowngradeStep::Write);
  EXPECT_EQ(pending.error().error.kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(path()).value(), current_layout().str());
  EXPECT_TRUE(exists(dir_.file("integrity.bin")).value());
  ASSERT_TRUE(remove_file(dir_.file("checkpoint.pending")).ok());

  // The write gate of a handle is held: the downgrade waits for it, then
  // gives up with the lock's timeout and changes nothing.
  std::shared_ptr<ProcessLock> writer = ProcessLock::open(dir_.path(), false, 5000, 50).value();
  {
    Result<ProcessLockHold> held = ProcessLock::lock_gate(writer, true);
    ASSERT_TRUE(held.ok());
    test::ScopedEnv timeout("BRINDLEX_PROC_LOCK_TIMEOUT_MS", "50");
    Result<void, DowngradeFailure> locked = downgrade_snapshot_to_legacy_v3(dir_.path());
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().step, DowngradeStep::Lock);
    EXPECT_EQ(locked.error().error.kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(read_file(path()).value(), current_layout().str());
  }
  EXPECT_TRUE(downgrade_snapshot_to_legacy_v3(dir_.path()).ok());
}

}  // namespace
}  // namespace brindlex
