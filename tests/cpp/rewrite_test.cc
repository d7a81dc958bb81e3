#include "vacuum/rewrite.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/file.h"
#include "index/external_id.h"
#include "index/insert_delete.h"
#include "index/record_readers.h"
#include "index_test_util.h"
#include "sidecar_test_util.h"
#include "snapshot_test_bytes.h"
#include "storage/snapshot_loader.h"
#include "storage/snapshot_writer.h"

namespace brindlex {
namespace {

using test::TempDir;

// ---------------------------------------------------------------------------
// Stores built through the real insert and delete.

struct Doc {
  std::string id;
  std::string content = "";
  std::optional<std::string> title = std::nullopt;
  std::string metadata = "{}";
  bool skip = false;  // "secret" left out of the metadata indexes
};

const StringSet& skip_set() {
  static const StringSet set{"secret"};
  return set;
}

// A store with the documents of its rows in row order, and which are live.
struct Store {
  TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  std::vector<Doc> rows;
  std::vector<bool> live;

  void add(const Doc& d) {
    std::optional<std::string_view> title;
    if (d.title) title = *d.title;
    const DocumentInput input{d.id, d.content, title, d.metadata, d.skip ? &skip_set() : nullptr};
    Status inserted = insert_document(core, input, false);
    ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();
    rows.push_back(d);
    live.push_back(true);
  }

  void remove(std::string_view id) {
    delete_by_external_id(core, id);
    for (size_t i = rows.size(); i-- > 0;) {
      if (live[i] && rows[i].id == id) {
        live[i] = false;
        return;
      }
    }
  }

  std::vector<Doc> live_docs() const {
    std::vector<Doc> out;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (live[i]) out.push_back(rows[i]);
    }
    return out;
  }
};

// Texts with markup, compounds, accents and repeated terms; metadata of every
// kind (texts, integers, fractions, -0, a huge integer, a non-finite number,
// booleans, null, arrays, objects, "id" and "_id", a skipped field); fields,
// value keys and terms that only deleted rows hold; a deleted id added again;
// and a third of 600 generated documents deleted.
void fill_rich(Store& s) {
  s.add({"a", "Red apple, red pear. <b>Bold</b> x86-64 v1.2", "Fruit Basket",
         R"({"color":"red","n":3,"f":-1.5,"ok":true,"tags":["x","y",2.5],"big":9007199254740993})"});
  s.add({"b", "green apple plum", std::nullopt,
         R"({"color":"green","n":7,"none":null,"obj":{"k":1},"gone_num":5,"gone_key":"only-b"})"});
  s.add({"c", "blue plum plum plum", "Plums", R"({"n":-0.0,"ok":false,"secret":"hidden","id":"x","_id":7})", true});
  s.add({"d", "Café naïve façade ÉCOLE", "Pear", R"({"color":"yellow","f":2.25e10,"huge":1e999})"});
  s.add({"e", "apple plum vanishing words", "Gone", R"({"color":"red","n":100,"f":-1000})"});
  s.add({"f", "arrays and strings", std::nullopt,
         R"({"arr":[true,"s",null,{"o":1}],"arr_empty":[],"emptystr":"","n":1e300})"});
  s.add({"g", "", "Title only", R"({"n":"7","nested":{"deep":[1,2]}})"});
  static const char* const kWords[] = {"alpha", "beta",   "gamma", "delta", "omega", "kappa", "sigma",
                                       "theta", "lambda", "zeta",  "iota",  "rho",   "tau",   "phi"};
  constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];
  for (int i = 0; i < 600; ++i) {
    std::string content;
    for (int w = 0; w < 3 + i % 5; ++w) content += std::string(kWords[(i * 7 + w * w) % kWordCount]) + " ";
    std::optional<std::string> title;
    if (i % 5 != 0) title = std::string("Title ") + kWords[i % kWordCount];
    std::string metadata = R"({"n":)" + std::to_string(i) + R"(,"grp":"g)" + std::to_string(i % 7) + R"(","frac":)" +
                           std::to_string(i / 8.0) +
                           (i % 10 == 0 ? R"(,"secret":"s)" + std::to_string(i) + R"(")" : std::string()) + "}";
    s.add({"gen" + std::to_string(i), content, title, metadata, i % 10 == 0});
  }
  s.remove("b");
  s.remove("e");
  for (int i = 0; i < 600; i += 3) s.remove("gen" + std::to_string(i));
  s.remove("g");
  s.add({"g", "returned with new words", "Back", R"({"n":8,"color":"blue"})"});
}

// ---------------------------------------------------------------------------
// Structures compared through ordered dumps, so a failure shows the difference.

template <class Map>
std::map<std::string, std::vector<Row>> dump_postings(const Map& map) {
  std::map<std::string, std::vector<Row>> out;
  for (const auto& [key, rows] : map) out[*key] = rows->to_vector();
  return out;
}

std::map<std::string, TfList> dump_tf(const TfPostingMap& map) {
  std::map<std::string, TfList> out;
  for (const auto& [term, list] : map) out[*term] = *list;
  return out;
}

std::map<std::string, std::map<std::string, std::vector<Row>>> dump_values(const FieldValueMap& map) {
  std::map<std::string, std::map<std::string, std::vector<Row>>> out;
  for (const auto& [field, keys] : map) out[field] = dump_postings(keys);
  return out;
}

std::map<std::string, std::vector<Row>> dump_sets(const FieldRowSetMap& map) {
  std::map<std::string, std::vector<Row>> out;
  for (const auto& [field, rows] : map) out[field] = rows.to_vector();
  return out;
}

std::map<uint64_t, Row> dump_ids(const ExtToIntMap& map) { return {map.begin(), map.end()}; }

void expect_same_image(const SnapshotData& got, const SnapshotData& want) {
  EXPECT_EQ(dump_postings(got.text[TextField::Body].postings), dump_postings(want.text[TextField::Body].postings));
  EXPECT_EQ(dump_postings(got.text[TextField::Title].postings), dump_postings(want.text[TextField::Title].postings));
  EXPECT_EQ(dump_values(got.field_values), dump_values(want.field_values));
  std::map<std::string, const BitSlicedIndex*> got_bsi, want_bsi;
  for (const auto& [field, index] : got.field_bsi) got_bsi[field] = &index;
  for (const auto& [field, index] : want.field_bsi) want_bsi[field] = &index;
  ASSERT_EQ(got_bsi.size(), want_bsi.size());
  for (const auto& [field, index] : want_bsi) {
    ASSERT_TRUE(got_bsi.contains(field)) << field;
    EXPECT_TRUE(*got_bsi[field] == *index) << "numeric index " << field;
  }
  EXPECT_EQ(got.valid.to_vector(), want.valid.to_vector());
  EXPECT_EQ(got.deleted.to_vector(), want.deleted.to_vector());
  EXPECT_EQ(dump_ids(got.ext_to_int), dump_ids(want.ext_to_int));
  EXPECT_EQ(got.doc_offsets, want.doc_offsets);
  EXPECT_EQ(got.next_doc_offset, want.next_doc_offset);
  EXPECT_EQ(got.ids_used_len, want.ids_used_len);
  EXPECT_EQ(got.titles_used_len, want.titles_used_len);
  EXPECT_EQ(got.metadata_used_len, want.metadata_used_len);
  EXPECT_EQ(got.doc_lengths, want.doc_lengths);
  EXPECT_EQ(dump_tf(got.text[TextField::Body].tf_postings), dump_tf(want.text[TextField::Body].tf_postings));
  EXPECT_EQ(dump_tf(got.text[TextField::Title].tf_postings), dump_tf(want.text[TextField::Title].tf_postings));
  EXPECT_EQ(dump_sets(got.other_values), dump_sets(want.other_values));
  EXPECT_EQ(got.typed_value_keys, want.typed_value_keys);
}

// The 17 elements of a CoreIndex, through its snapshot (written into `dir`).
SnapshotData image_of(const CoreIndex& core, const TempDir& dir) {
  const std::string path = dir.file("image.snapshot");
  Status written = write_snapshot_file(path, snapshot_view_of(core));
  EXPECT_TRUE(written.ok()) << written.error().to_string();
  return test::load_ok(path).data;
}

// ---------------------------------------------------------------------------
// The twins, read byte by byte.

uint64_t le_at(std::string_view bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return v;
}

struct Records {
  std::vector<std::string> texts;
  std::vector<uint64_t> starts;
};

Records parse_records(std::string_view bytes) {
  Records out;
  size_t p = 0;
  while (p < bytes.size()) {
    if (bytes.size() - p < 4) {
      ADD_FAILURE() << "truncated prefix at " << p;
      break;
    }
    const uint64_t n = le_at(bytes, p, 4);
    if (bytes.size() - p - 4 < n) {
      ADD_FAILURE() << "record at " << p << " runs past the end";
      break;
    }
    out.starts.push_back(p);
    out.texts.emplace_back(bytes.substr(p + 4, n));
    p += 4 + n;
  }
  return out;
}

std::vector<uint64_t> parse_slots(std::string_view bytes) {
  EXPECT_EQ(bytes.size() % 8, 0u);
  std::vector<uint64_t> out;
  for (size_t p = 0; p + 8 <= bytes.size(); p += 8) out.push_back(le_at(bytes, p, 8));
  return out;
}

std::string twin_bytes(const TempDir& dir, std::string_view data_file) {
  return test::read_bytes(dir.file(vacuum_twin_name(data_file)));
}

// The twins hold exactly the records of `docs`, in order, with no slack; the
// offset twins and doc_offsets point at them, and the used lengths are the
// record twins' sizes.
void expect_twins_hold(const TempDir& dir, const std::vector<Doc>& docs, const CompactedIndex& c) {
  std::vector<std::string> ids, contents, titles, metadata;
  for (const Doc& d : docs) {
    ids.push_back(d.id);
    contents.push_back(d.content);
    titles.push_back(d.title.value_or(""));
    metadata.push_back(d.metadata);
  }
  const std::string docs_twin = twin_bytes(dir, kDocsFile);
  const std::string ids_twin = twin_bytes(dir, kIdsFile);
  const std::string titles_twin = twin_bytes(dir, kTitlesFile);
  const std::string metadata_twin = twin_bytes(dir, kMetadataFile);
  const Records content_records = parse_records(docs_twin);
  const Records id_records = parse_records(ids_twin);
  const Records title_records = parse_records(titles_twin);
  const Records metadata_records = parse_records(metadata_twin);
  EXPECT_EQ(content_records.texts, contents);
  EXPECT_EQ(id_records.texts, ids);
  EXPECT_EQ(title_records.texts, titles);
  EXPECT_EQ(metadata_records.texts, metadata);
  EXPECT_EQ(content_records.starts, c.doc_offsets);
  EXPECT_EQ(parse_slots(twin_bytes(dir, kIdsOffsetsFile)), id_records.starts);
  EXPECT_EQ(parse_slots(twin_bytes(dir, kTitlesOffsetsFile)), title_records.starts);
  EXPECT_EQ(parse_slots(twin_bytes(dir, kMetaOffsetsFile)), metadata_records.starts);
  EXPECT_EQ(c.next_doc_offset, docs_twin.size());
  EXPECT_EQ(c.ids_used_len, ids_twin.size());
  EXPECT_EQ(c.titles_used_len, titles_twin.size());
  EXPECT_EQ(c.metadata_used_len, metadata_twin.size());
}

std::string_view mapped(const DataFile& f, uint64_t len) {
  return {reinterpret_cast<const char*>(f.map.data()), static_cast<size_t>(len)};
}

// The twins equal the used bytes of the data files of a store into which
// only the live documents were inserted.
void expect_twins_equal_files_of(const TempDir& dir, const CoreIndex& oracle) {
  const uint64_t slots = oracle.doc_offsets.size() * 8;
  for (DataFileId id : kDataFileIds) {
    const uint64_t len = is_offset_file(id) ? slots : used_length(oracle, id);
    EXPECT_EQ(twin_bytes(dir, data_file_name(id)), mapped(oracle.files[id], len)) << data_file_name(id);
  }
}

CompactedIndex rewrite_ok(const Store& s) {
  Result<CompactedIndex> c = vacuum_rewrite(s.core, s.dir.path());
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  return c.ok() ? std::move(c).value() : CompactedIndex();
}

// ---------------------------------------------------------------------------

// Live rows 2, 5 and 9 of 10 become rows 0, 1 and 2 in that order; twins left
// by an earlier run are truncated first.
TEST(VacuumRewriteTest, LiveRowsBecomeDenseRowsInOrder) {
  Store s;
  for (int i = 0; i < 10; ++i) {
    s.add({"id" + std::to_string(i), "common word" + std::string(i % 2 ? " odd" : " even"), "T" + std::to_string(i),
           R"({"i":)" + std::to_string(i) + "}"});
  }
  for (int i = 0; i < 10; ++i) {
    if (i != 2 && i != 5 && i != 9) s.remove("id" + std::to_string(i));
  }
  for (std::string_view name : kDataFileNames) {
    test::write_bytes(s.dir.file(vacuum_twin_name(name)), std::string(5000, 'x'));
  }
  test::write_bytes(s.dir.file(kVacuumSnapshotFile), std::string(5000, 'x'));

  const CompactedIndex c = rewrite_ok(s);
  EXPECT_EQ(c.row_count, 3u);
  EXPECT_EQ(c.valid.to_vector(), (std::vector<Row>{0, 1, 2}));
  EXPECT_EQ(twin_bytes(s.dir, kIdsOffsetsFile).size(), 24u);
  expect_twins_hold(s.dir, s.live_docs(), c);
  EXPECT_EQ(dump_ids(c.ext_to_int),
            (std::map<uint64_t, Row>{
                {external_id_hash("id2"), 0}, {external_id_hash("id5"), 1}, {external_id_hash("id9"), 2}}));
  EXPECT_EQ(dump_postings(c.text[TextField::Body].postings)["odd"], (std::vector<Row>{1, 2}));
  EXPECT_EQ(dump_tf(c.text[TextField::Body].tf_postings)["common"], (TfList{1, 1, 1}));
  EXPECT_EQ(c.doc_lengths, (std::vector<uint32_t>{4, 4, 4}));
  EXPECT_TRUE(c.deleted.empty());
  EXPECT_EQ(c.typed_value_keys, 1u);
}

struct Variant {
  const char* name;
  bool tf_postings;
  uint32_t typed_value_keys;
  bool bsi_keeps_deleted;  // deletes leave the numeric indexes untouched
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class VacuumRewriteVariantTest : public ::testing::TestWithParam<Variant> {};

// Against an independent oracle: a store into which only the live documents
// were inserted, in order. A typed store also keeps its numeric fields and
// other-values fields that only deleted rows used, emptied.
TEST_P(VacuumRewriteVariantTest, AnswersLikeAStoreOfTheLiveDocuments) {
  const Variant v = GetParam();
  Store s;
  s.core.tf_postings_complete = v.tf_postings;
  s.core.typed_value_keys = v.typed_value_keys;
  if (v.bsi_keeps_deleted) s.core.reverse_reuse_max_capacity = 0;
  fill_rich(s);
  ASSERT_EQ(s.core.bsi_may_hold_deleted, v.bsi_keeps_deleted);

  const CompactedIndex c = rewrite_ok(s);
  const std::vector<Doc> live = s.live_docs();
  EXPECT_EQ(c.row_count, live.size());

  Store oracle;
  for (const Doc& d : live) oracle.add(d);
  SnapshotData want = image_of(oracle.core, oracle.dir);
  if (v.typed_value_keys == 1) {
    size_t kept = 0;
    for (const auto& [field, index] : s.core.field_bsi) kept += want.field_bsi.try_emplace(field).second;
    for (const auto& [field, rows] : s.core.other_values) kept += want.other_values.try_emplace(field).second;
    EXPECT_EQ(kept, 4u);  // gone_num; obj, none and nested
  }
  expect_same_image(c, want);
  expect_twins_hold(s.dir, live, c);
  expect_twins_equal_files_of(s.dir, oracle.core);

  const LoadedSnapshot loaded = test::load_ok(s.dir.file(kVacuumSnapshotFile));
  expect_same_image(loaded.data, c);
}

INSTANTIATE_TEST_SUITE_P(Flags, VacuumRewriteVariantTest,
                         ::testing::Values(Variant{"typed_tf", true, 1, false},
                                           Variant{"typed_tf_bsi_keeps_deleted", true, 1, true},
                                           Variant{"typed_without_tf", false, 1, false},
                                           Variant{"legacy_tf", true, 0, false},
                                           Variant{"legacy_without_tf", false, 0, true}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// The twins and snapshot.bin.vac, put in place of a store's files, open as
// that store: the snapshot fits the files and every row reads back.
TEST(VacuumRewriteTest, TwinsAndSnapshotOpenAsAStore) {
  Store s;
  fill_rich(s);
  const CompactedIndex c = rewrite_ok(s);

  TempDir moved;
  for (std::string_view name : kDataFileNames) test::write_bytes(moved.file(name), twin_bytes(s.dir, name));
  LoadedSnapshot loaded = test::load_ok(s.dir.file(kVacuumSnapshotFile));
  ASSERT_TRUE(open_data_files(moved.path(), &loaded.data).ok());
  Status fits = check_snapshot_against_files(loaded.data, moved.path());
  ASSERT_TRUE(fits.ok()) << fits.error().to_string();
  Result<CoreIndex> opened = open_core_index(moved.path(), false);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  CoreIndex& core = *opened;
  install_snapshot(core, std::move(loaded.data));
  EXPECT_TRUE(core.doc_lengths_complete);
  EXPECT_TRUE(core.tf_postings_complete);
  rebuild_id_hash_map(core);
  EXPECT_EQ(dump_ids(core.ext_to_int), dump_ids(c.ext_to_int));

  const std::vector<Doc> live = s.live_docs();
  ASSERT_EQ(core.doc_offsets.size(), live.size());
  for (Row r = 0; r < live.size(); ++r) {
    EXPECT_EQ(read_external_id(core, r), live[r].id);
    EXPECT_EQ(read_content(core, r), live[r].content);
    EXPECT_EQ(read_title(core, r), live[r].title.value_or(""));
    EXPECT_EQ(read_metadata(core, r), live[r].metadata);
  }
}

// No live row: empty twins, empty structures, a typed store's numeric and
// other-values fields kept empty, and all 17 elements in snapshot.bin.vac.
TEST(VacuumRewriteTest, NoLiveRow) {
  Store s;
  s.add({"a", "some words", "T", R"({"n":1,"obj":{"k":1},"color":"red"})"});
  s.add({"b", "more words", std::nullopt, R"({"n":2.5})"});
  s.remove("a");
  s.remove("b");
  const CompactedIndex c = rewrite_ok(s);

  EXPECT_EQ(c.row_count, 0u);
  for (std::string_view name : kDataFileNames) EXPECT_EQ(twin_bytes(s.dir, name), "") << name;
  EXPECT_TRUE(c.text[TextField::Body].postings.empty() && c.text[TextField::Title].postings.empty() &&
              c.field_values.empty());
  EXPECT_TRUE(c.text[TextField::Body].tf_postings.empty() && c.text[TextField::Title].tf_postings.empty() &&
              c.ext_to_int.empty());

  test::Bytes want;
  want.empty().empty().empty();
  want.u64(1).text("n").u64(64);
  for (int bit = 0; bit < 64; ++bit) want.row_set({});
  want.row_set({}).u64(UINT64_MAX).u64(0).u8(0);
  want.row_set({}).row_set({}).empty().empty();
  want.u64(0).u64(0).u64(0).u64(0);
  want.empty().empty().empty();
  want.u64(1).text("obj").row_set({});
  want.u32(1);
  EXPECT_EQ(test::read_bytes(s.dir.file(kVacuumSnapshotFile)), want.str());
}

// Records the readers cannot read come out as their defaults, invalid UTF-8
// as the replacement text the content reader answers.
TEST(VacuumRewriteTest, UnreadableRecordsAreWrittenAsTheReadersAnswer) {
  Store s;
  s.add({"empty-meta", "plain", "T0", ""});
  s.add({"lost-title", "plain", "T1", R"({"k":1})"});
  s.add({"bad-utf8", "caf\xC3\xA9 bar", "T2", R"({"k":2})"});
  s.add({"lost-id", "plain", "T3", R"({"k":3})"});
  CoreIndex& core = s.core;
  // Title slot of row 1 and id slot of row 3 pointing past the used bytes; the
  // second byte of "é" in row 2's content replaced by an invalid byte.
  store_u64_le(core.files[DataFileId::TitlesOffsets].map.mutable_data() + 8, core.titles_used_len + 100);
  store_u64_le(core.files[DataFileId::IdsOffsets].map.mutable_data() + 24, core.ids_used_len);
  core.files[DataFileId::Docs].map.mutable_data()[core.doc_offsets[2] + 4 + 4] = '\xFF';

  const CompactedIndex c = rewrite_ok(s);
  const Records ids = parse_records(twin_bytes(s.dir, kIdsFile));
  const Records contents = parse_records(twin_bytes(s.dir, kDocsFile));
  const Records titles = parse_records(twin_bytes(s.dir, kTitlesFile));
  const Records metadata = parse_records(twin_bytes(s.dir, kMetadataFile));
  EXPECT_EQ(ids.texts, (std::vector<std::string>{"empty-meta", "lost-title", "bad-utf8", ""}));
  EXPECT_EQ(titles.texts, (std::vector<std::string>{"T0", "", "T2", "T3"}));
  EXPECT_EQ(metadata.texts, (std::vector<std::string>{"{}", R"({"k":1})", R"({"k":2})", R"({"k":3})"}));
  ASSERT_EQ(contents.texts.size(), 4u);
  EXPECT_EQ(contents.texts[2], "caf\xEF\xBF\xBD\xEF\xBF\xBD bar");
  for (Row r = 0; r < 4; ++r) {
    EXPECT_EQ(contents.texts[r], read_content(core, r));
    EXPECT_EQ(ids.texts[r], read_external_id(core, r));
    EXPECT_EQ(titles.texts[r], read_title(core, r));
    EXPECT_EQ(metadata.texts[r], read_metadata(core, r));
  }
  EXPECT_EQ(c.ext_to_int.at(external_id_hash("")), 3u);
}

// Of two live rows whose ids hash alike, the later one keeps the entry.
TEST(VacuumRewriteTest, LaterRowWinsAHashShared) {
  Store s;
  s.add({"first", "x"});
  test::add_document(s.core, "twin");
  s.add({"middle", "y"});
  test::add_document(s.core, "twin");
  s.remove("first");
  const CompactedIndex c = rewrite_ok(s);
  EXPECT_EQ(c.row_count, 3u);
  EXPECT_EQ(dump_ids(c.ext_to_int),
            (std::map<uint64_t, Row>{{external_id_hash("twin"), 2}, {external_id_hash("middle"), 1}}));
}

TEST(VacuumRewriteTest, RemapPostingsKeepsTheFrequenciesOfLiveRows) {
  // Old rows 1, 4 and 9 are live (new rows 0, 1, 2); row 12 lies beyond the map.
  std::vector<Row> row_map(10, kNoNewRow);
  row_map[1] = 0;
  row_map[4] = 1;
  row_map[9] = 2;
  const RowSet rows{1, 3, 4, 7, 9, 12};
  struct Case {
    TfList frequencies;
    TfList want;
  };
  const Case cases[] = {
      {{10, 30, 40, 70, 90, 120}, {10, 40, 90}},
      {{10, 30}, {10, 0, 0}},  // a list shorter than its set
      {{}, {0, 0, 0}},         // no list
  };
  for (const Case& t : cases) {
    const RemappedPostings r = remap_postings(rows, t.frequencies, row_map);
    EXPECT_EQ(r.rows.to_vector(), (std::vector<Row>{0, 1, 2}));
    EXPECT_EQ(r.frequencies, t.want);
  }
  const RemappedPostings gone = remap_postings(RowSet{3, 7, 12}, TfList{1, 2, 3}, row_map);
  EXPECT_TRUE(gone.rows.empty());
  EXPECT_TRUE(gone.frequencies.empty());
}

// With the term-frequency flag set, postings come only from the old maps: a
// list shorter than its set gives 0 for the rows beyond its end.
TEST(VacuumRewriteTest, ShortTermFrequencyListGivesZero) {
  Store s;
  s.add({"a", "word"});
  s.add({"b", "word word"});
  s.add({"c", "word word word"});
  s.remove("a");
  auto it = s.core.text[TextField::Body].tf_postings.mut().find("word");
  ASSERT_NE(it, s.core.text[TextField::Body].tf_postings.end());
  it->second = std::make_shared<TfList>(TfList{1, 2});
  const CompactedIndex c = rewrite_ok(s);
  EXPECT_EQ(dump_tf(c.text[TextField::Body].tf_postings)["word"], (TfList{2, 0}));
  EXPECT_EQ(c.doc_lengths, (std::vector<uint32_t>{2, 3}));
}

// ---------------------------------------------------------------------------
// Injected file failures.

struct Fault {
  FileOp op;
  std::string_view suffix;  // of the path; SyncDir matches any
  int code;
};
Fault g_fault;

int fault_hook(FileOp op, std::string_view path) {
  return op == g_fault.op && path.ends_with(g_fault.suffix) ? g_fault.code : 0;
}

class ScopedFault {
 public:
  explicit ScopedFault(Fault fault) {
    g_fault = std::move(fault);
    previous_ = set_fault_hook(fault_hook);
  }
  ~ScopedFault() { set_fault_hook(previous_); }

 private:
  FaultHook previous_;
};

std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Each file of the directory: its identity, size and modification time,
// which any write or replacement changes.
std::map<std::string, std::tuple<uint64_t, uint64_t, int64_t>> store_files(const TempDir& dir) {
  std::map<std::string, std::tuple<uint64_t, uint64_t, int64_t>> files;
  const std::vector<std::string> names = list_dir(dir.path()).value();
  for (const std::string& name : names) {
    const FileMeta meta = metadata(dir.file(name)).value();
    files[name] = {meta.ino, meta.size, meta.mtime_ns};
  }
  return files;
}

// Every failure is the file layer's error, or for a twin's last buffer write
// kind Other with its text; the rewrite stops there. The data files,
// snapshot.bin and wal.bin stay as they were; only the files of the rewrite
// change.
TEST(VacuumRewriteTest, FileFailuresLeaveTheStoreUntouched) {
  Store s;
  fill_rich(s);
  // One content record larger than a twin's buffer is written through at once.
  s.add({"big", std::string(3 << 20, 'z'), "Big"});
  ASSERT_TRUE(write_snapshot_file(s.dir.file("snapshot.bin"), snapshot_view_of(s.core)).ok());
  const auto before = store_files(s.dir);

  struct Case {
    Fault fault;
    IoErrorKind kind;
    bool finishing;  // the failure comes when the twins are finished, after every row was walked
  };
  const Case cases[] = {
      {{FileOp::Create, "docs.bin.vac", EACCES}, IoErrorKind::PermissionDenied, false},
      {{FileOp::Create, "meta_offsets.bin.vac", EACCES}, IoErrorKind::PermissionDenied, false},
      {{FileOp::Write, "docs.bin.vac", EACCES}, IoErrorKind::PermissionDenied, false},
      {{FileOp::Write, "titles.bin.vac", EACCES}, IoErrorKind::Other, true},
      {{FileOp::Sync, "titles.bin.vac", EIO}, IoError::from_errno(EIO).kind(), true},
      {{FileOp::Create, "snapshot.bin.vac", EACCES}, IoErrorKind::PermissionDenied, true},
      {{FileOp::Sync, "snapshot.bin.vac", EIO}, IoError::from_errno(EIO).kind(), true},
      {{FileOp::SyncDir, "", EIO}, IoError::from_errno(EIO).kind(), true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.fault.suffix) + " op " + std::to_string(static_cast<int>(t.fault.op)));
    const std::vector<std::string> names = list_dir(s.dir.path()).value();
    for (const std::string& name : names) {
      if (!before.contains(name)) {
        ASSERT_TRUE(remove_file(s.dir.file(name)).ok());
      }
    }
    Result<CompactedIndex> c = [&] {
      ScopedFault fault(t.fault);
      return vacuum_rewrite(s.core, s.dir.path());
    }();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), t.kind);
    EXPECT_EQ(c.error().to_string(), os_text(t.fault.code));

    const auto after = store_files(s.dir);
    for (const auto& [name, bytes] : before) EXPECT_TRUE(after.at(name) == bytes) << name;
    for (const auto& [name, bytes] : after) {
      if (!before.contains(name)) {
        EXPECT_TRUE(name.ends_with(kVacuumTwinSuffix)) << name;
      }
    }
    if (t.finishing && t.fault.suffix == "titles.bin.vac") {
      // The writers after the failed one were dropped, having written out
      // their buffers; no snapshot was written.
      EXPECT_FALSE(after.contains(std::string(kVacuumSnapshotFile)));
      EXPECT_EQ(parse_records(twin_bytes(s.dir, kMetadataFile)).texts.size(), s.live_docs().size());
    }
  }
}

// The write of a large snapshot fails during its encoding with the
// operating system's error as it is, as every other write does.
TEST(VacuumRewriteTest, SnapshotWriteFailureDuringEncoding) {
  Store s;
  // About 30,000 distinct terms: several MiB of postings.
  for (int i = 0; i < 3000; ++i) {
    std::string content;
    for (int j = 0; j < 10; ++j) content += "u" + std::to_string(i) + "x" + std::to_string(j) + " ";
    s.add({"d" + std::to_string(i), content});
  }
  ScopedFault fault({FileOp::Write, "snapshot.bin.vac", ENOSPC});
  Result<CompactedIndex> c = vacuum_rewrite(s.core, s.dir.path());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().os_code(), ENOSPC);
  EXPECT_EQ(c.error().to_string(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace brindlex
