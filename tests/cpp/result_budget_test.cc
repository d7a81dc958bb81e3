#include "search/result_budget.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "index/data_files.h"
#include "index_test_util.h"
#include "search/highlight.h"

namespace brindlex {
namespace {

using test::add_document;
using test::open_fresh;
using test::TempDir;

TEST(MetadataWeight, Cases) {
  struct Case {
    std::string bytes;
    uint64_t weight;
  };
  const Case cases[] = {
      {"", 0},
      {"{}", 128},                         // 4 * 2 = 8 is smaller
      {R"({"a":1})", 384},                 // 128 + 256 against 28
      {R"({"k":"x,y:z["})", 384},          // structure inside a literal counts nothing
      {R"({"a\",b":1})", 384},             // an escaped quote does not end the literal
      {R"({"a":"\\","b":[2]})", 1056},     // an escaped backslash does not hide the quote
      {R"([1,"2,3)", 416},                 // counting stops at an unterminated literal
      {R"("\)", 8},                        // a backslash at the end skips past the end
      {"]]}}", 16},                        // closing brackets count nothing
      {std::string(100, 'x') + ",", 404},  // 4 per byte wins
      {std::string("{\0:\xff,", 5), 672},  // any bytes are accepted
  };
  for (const Case& c : cases) EXPECT_EQ(metadata_weight(c.bytes), c.weight) << c.bytes;
}

// A byte-at-a-time model of the scan: an in-string flag and an escape flag.
uint64_t model_metadata_weight(const std::string& bytes) {
  uint64_t commas = 0, colons = 0, opens = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : bytes) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ',') ++commas;
    if (c == ':') ++colons;
    if (c == '[' || c == '{') ++opens;
  }
  return std::max<uint64_t>(4 * bytes.size(), 288 * commas + 128 * opens + 256 * colons);
}

TEST(MetadataWeight, AgreesWithByteModel) {
  std::mt19937 rng(7);
  const std::string alphabet = "\"\\,:[]{}a";
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string bytes(std::uniform_int_distribution<size_t>(0, 16)(rng), ' ');
    for (char& c : bytes) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    ASSERT_EQ(metadata_weight(bytes), model_metadata_weight(bytes)) << bytes;
  }
}

TEST(WeightArithmetic, Saturates) {
  EXPECT_EQ(text_weight(uint64_t{1} << 62), UINT64_MAX);
  EXPECT_EQ(text_weight((uint64_t{1} << 62) - 1), UINT64_MAX - 3);
  EXPECT_EQ(weight_add(UINT64_MAX - 1, 2), UINT64_MAX);
  EXPECT_EQ(weight_add(UINT64_MAX - 2, 2), UINT64_MAX);
  EXPECT_EQ(weight_mul(uint64_t{1} << 32, uint64_t{1} << 32), UINT64_MAX);
  EXPECT_EQ(weight_mul(0, UINT64_MAX), 0u);
}

TEST(ResultBudget, ChargesOnlyWhatFits) {
  ResultBudget budget{10};
  EXPECT_TRUE(budget.charge(4));
  EXPECT_TRUE(budget.fits(6));
  EXPECT_FALSE(budget.fits(7));
  EXPECT_FALSE(budget.charge(7));
  EXPECT_EQ(budget.used, 4u);
  EXPECT_TRUE(budget.charge(6));
  EXPECT_EQ(budget.remaining(), 0u);
  EXPECT_FALSE(budget.charge(1));
  EXPECT_TRUE(budget.charge(0));
  EXPECT_EQ((ResultBudget{5, 9}.remaining()), 0u);
}

class StoredRecords : public ::testing::Test {
 protected:
  // A row past every offset slot: no record of any kind can be located.
  static constexpr Row kUnslotted = 10'000'000;

  // The offset in its record file of a row's id or metadata record.
  static uint64_t slot(const DataFile& offsets, Row row) { return load_u64_le(offsets.map.data() + row * 8); }

  TempDir dir_;
  CoreIndex core_ = open_fresh(dir_);
};

TEST_F(StoredRecords, RecordSizesFromLengthPrefixes) {
  Row row = add_document(core_, "doc-1", "hello world", "Title", R"({"a":1})");
  RecordSizes sizes = record_sizes(core_, row, true);
  EXPECT_EQ(sizes.id, 5u);
  EXPECT_EQ(sizes.title, 5u);
  EXPECT_EQ(sizes.metadata, 7u);
  EXPECT_EQ(sizes.content, 11u);
  EXPECT_EQ(record_sizes(core_, row, false).content, 0u);

  // A row without records reads as the defaults: empty texts and "{}".
  RecordSizes absent = record_sizes(core_, kUnslotted, true);
  EXPECT_EQ(absent.id, 0u);
  EXPECT_EQ(absent.title, 0u);
  EXPECT_EQ(absent.metadata, 2u);
  EXPECT_EQ(absent.content, 0u);
}

TEST_F(StoredRecords, DamagedRecordsCountAsDefaults) {
  Row row = add_document(core_, "doc-1", "hello world", "Title", R"({"a":1})");
  // Longer than the 10,000,000-byte cap, though inside the mapping.
  DataFiles& files = core_.files;
  store_u32_le(files[DataFileId::Ids].map.mutable_data() + slot(files[DataFileId::IdsOffsets], row), 10'000'001);
  // Metadata of length 0 reads as "{}".
  store_u32_le(files[DataFileId::Metadata].map.mutable_data() + slot(files[DataFileId::MetaOffsets], row), 0);
  // Running past the end of docs.bin.
  store_u32_le(core_.files[DataFileId::Docs].map.mutable_data() + core_.doc_offsets[row], UINT32_MAX);
  RecordSizes sizes = record_sizes(core_, row, true);
  EXPECT_EQ(sizes.id, 0u);
  EXPECT_EQ(sizes.title, 5u);
  EXPECT_EQ(sizes.metadata, 2u);
  EXPECT_EQ(sizes.content, 0u);
  EXPECT_EQ(borrow_metadata(core_, row), "{}");
  EXPECT_EQ(borrow_content(core_, row).view(), "");
}

TEST_F(StoredRecords, BorrowsInPlaceAndRepairsInvalidUtf8) {
  Row valid = add_document(core_, "a", "héllo", "", R"({"x":"y"})");
  Row invalid = add_document(core_, "b",
                             "x\xff"
                             "y");
  const Mmap& docs = core_.files[DataFileId::Docs].map;
  const Mmap& meta = core_.files[DataFileId::Metadata].map;

  std::string_view metadata = borrow_metadata(core_, valid);
  EXPECT_EQ(metadata, R"({"x":"y"})");
  EXPECT_TRUE(reinterpret_cast<const uint8_t*>(metadata.data()) >= meta.data() &&
              reinterpret_cast<const uint8_t*>(metadata.data()) < meta.data() + meta.size());
  EXPECT_EQ(borrow_metadata(core_, kUnslotted), "{}");

  BorrowedText content = borrow_content(core_, valid);
  EXPECT_EQ(content.view(), "héllo");
  EXPECT_TRUE(reinterpret_cast<const uint8_t*>(content.view().data()) >= docs.data() &&
              reinterpret_cast<const uint8_t*>(content.view().data()) < docs.data() + docs.size());
  EXPECT_EQ(borrow_content(core_, invalid).view(), "x\uFFFDy");
  EXPECT_EQ(borrow_content(core_, kUnslotted).view(), "");
}

TEST(OverlayRecords, SizesAndBorrowsComeFromTheOverlay) {
  CoreIndex core;
  core.read_only = true;
  core.overlay[3] = OverlayRecord{"id-3", "", "", "some content"};
  RecordSizes sizes = record_sizes(core, 3, true);
  EXPECT_EQ(sizes.id, 4u);
  EXPECT_EQ(sizes.title, 0u);
  EXPECT_EQ(sizes.metadata, 0u);  // as stored: no default applies to the overlay
  EXPECT_EQ(sizes.content, 12u);
  EXPECT_EQ(record_sizes(core, 3, false).content, 0u);
  EXPECT_EQ(borrow_content(core, 3).view(), "some content");
  EXPECT_EQ(borrow_metadata(core, 3), "");
  EXPECT_EQ(borrow_metadata(core, 4), "{}");
}

class Materialize : public StoredRecords {
 protected:
  Result<std::vector<SearchResultRow>, BudgetExceeded> run(const std::vector<ScoredHit>& hits, uint64_t limit,
                                                           bool return_content = false, bool highlight = false,
                                                           const std::vector<std::string>& terms = {},
                                                           uint64_t window = 30) {
    return materialize_hits_within_budget(core_, hits, return_content, highlight, terms, 0, window, limit);
  }

  static void expect_refused(const Result<std::vector<SearchResultRow>, BudgetExceeded>& result) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "search result exceeds max_result_bytes");
  }

  // A content of 1,000 words.
  static std::string thousand_words() {
    std::string content = "ab";
    for (int i = 1; i < 1000; ++i) content += " ab";
    return content;
  }
};

TEST_F(Materialize, EmptyRowCostsExactly384) {
  Row row = add_document(core_, "", "", "", "{}");
  expect_refused(run({{row, 1.5f}}, 383));
  auto rows = run({{row, 1.5f}}, 384);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const SearchResultRow& r = (*rows)[0];
  EXPECT_EQ(r.id, "");
  EXPECT_EQ(r.score, 1.5f);
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.metadata_json, "{}");
  EXPECT_FALSE(r.content.has_value());
  EXPECT_FALSE(r.highlight.has_value());

  // An empty content returned adds nothing; a row never stored reads as the
  // same defaults.
  expect_refused(run({{row, 1.5f}}, 383, true));
  ASSERT_TRUE(run({{row, 1.5f}}, 384, true).ok());
  EXPECT_EQ(run({{row, 1.5f}}, 384, true)->at(0).content, "");
  expect_refused(run({{kUnslotted, 0.0f}}, 383));
  ASSERT_TRUE(run({{kUnslotted, 0.0f}}, 384).ok());
  EXPECT_TRUE(run({}, 0).ok());
}

TEST_F(Materialize, BudgetExhaustedAtTheThirdRowFailsTheCall) {
  Row a = add_document(core_, "", "", "", "{}");
  Row b = add_document(core_, "", "", "", "{}");
  Row c = add_document(core_, "", "", "", "{}");
  std::vector<ScoredHit> hits = {{c, 3.0f}, {a, 2.0f}, {b, 1.0f}};
  expect_refused(run(hits, 3 * 384 - 1));
  auto rows = run(hits, 3 * 384);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].score, 3.0f);
  EXPECT_EQ((*rows)[2].score, 1.0f);
}

TEST_F(Materialize, ChargesTextsAndMetadataWeight) {
  Row meta = add_document(core_, "", "", "", R"({"a":1,"b":[2]})");
  Row texts = add_document(core_, "a", "hello world", "T", "{}");
  // 288 + 2 * 256 + 2 * 128 for the metadata, 256 for the row.
  expect_refused(run({{meta, 0.0f}}, 1311));
  ASSERT_TRUE(run({{meta, 0.0f}}, 1312).ok());

  // Without return_content: 4 * (1 + 1) + 128 + 256; then the empty-metadata
  // row above is refused or admitted at its exact boundary.
  expect_refused(run({{texts, 0.0f}, {meta, 0.0f}}, 392 + 1312 - 1));
  ASSERT_TRUE(run({{texts, 0.0f}, {meta, 0.0f}}, 392 + 1312).ok());

  // With it, the content counts in the pre-check and in the charge.
  expect_refused(run({{texts, 0.0f}, {meta, 0.0f}}, 436 + 1312 - 1, true));
  auto rows = run({{texts, 0.0f}, {meta, 0.0f}}, 436 + 1312, true);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows)[0].id, "a");
  EXPECT_EQ((*rows)[0].title, "T");
  EXPECT_EQ((*rows)[0].content, "hello world");
  EXPECT_EQ((*rows)[1].metadata_json, R"({"a":1,"b":[2]})");
}

TEST_F(Materialize, ChargeCountsTheDecodedContent) {
  // 2 stored bytes pass the pre-check at 4 * (1 + 2) + 384; the decoded text
  // "x\uFFFD" has 4 bytes and is charged 4 * (1 + 4) + 384.
  Row row = add_document(core_, "a", "x\xff");
  expect_refused(run({{row, 0.0f}}, 403, true));
  auto rows = run({{row, 0.0f}}, 404, true);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ((*rows)[0].content, "x\uFFFD");
}

TEST_F(Materialize, HighlightIsChargedPerWordBeforeTheSnippet) {
  Row empty = add_document(core_, "", "", "", "{}");
  Row big = add_document(core_, "a", thousand_words());
  const std::vector<ScoredHit> hits = {{empty, 0.0f}, {big, 0.0f}};
  const std::vector<std::string> absent = {"zz"};
  // Without highlight the content is not probed: 4 * 1 + 384.
  expect_refused(run(hits, 384 + 388 - 1));
  ASSERT_TRUE(run(hits, 384 + 388).ok());
  // Returning it probes 2,999 bytes: 4 * 3,000 + 384.
  expect_refused(run(hits, 384 + 12384 - 1, true));
  ASSERT_TRUE(run(hits, 384 + 12384, true).ok());
  // A highlight needs 48 * 1,000 more, though no snippet comes of it.
  expect_refused(run(hits, 384 + 60384 - 1, false, true, absent));
  auto rows = run(hits, 384 + 60384, false, true, absent);
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE((*rows)[1].highlight.has_value());
  EXPECT_FALSE((*rows)[1].content.has_value());
}

TEST_F(Materialize, HighlightChargesTheSnippetAndTheReturnedContentOnly) {
  const std::string content = thousand_words();
  Row first = add_document(core_, "a", content);
  Row second = add_document(core_, "a", content);
  const std::vector<ScoredHit> hits = {{first, 0.0f}, {second, 0.0f}};
  const std::vector<std::string> terms = {"ab"};
  const std::optional<std::string> snippet = make_highlight(content, terms, 0, 3);
  ASSERT_TRUE(snippet.has_value());
  // The second row's pre-check needs 4 * 3,000 + 384 + 48 * 1,000 after the
  // first row's charge.
  for (bool return_content : {false, true}) {
    SCOPED_TRACE(return_content);
    const uint64_t first_charge = 4 * (1 + snippet->size() + (return_content ? content.size() : 0)) + 384;
    expect_refused(run(hits, first_charge + 60384 - 1, return_content, true, terms, 3));
    auto rows = run(hits, first_charge + 60384, return_content, true, terms, 3);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ((*rows)[0].highlight, snippet);
    EXPECT_EQ((*rows)[0].content.has_value(), return_content);
  }
}

}  // namespace
}  // namespace brindlex
