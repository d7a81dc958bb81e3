/*
 * Checks which documents the index refuses and the exact text of each refusal. The first tests
 * call the size check alone, with lengths and no index. The fixture tests pass ids, titles and
 * metadata through the whole admission against a fresh store, then edit the id map and the live
 * rows by hand to bring about hash collisions and a deletion. The last test looks ids up in a
 * store that was closed and opened again. A refusal is an optional string, so an empty optional
 * means the document may go in.
 */
#include "index/admission.h"

#include <gtest/gtest.h>

#include "index/external_id.h"
#include "index_test_util.h"

namespace brindlex {
namespace {

using test::ScopedEnv;

std::string limit_message(std::optional<std::string> m) { return m.value_or("admitted"); }

TEST(AdmissionTest, SizeLimits) {
  // The arguments are the lengths of id, content, optional title and metadata. A limit is
  // inclusive: 100000000 content bytes pass and one more is refused.
  EXPECT_EQ(limit_message(check_document_size_limits(10, 100'000'000, std::nullopt, 2)), "admitted");
  EXPECT_EQ(limit_message(check_document_size_limits(10, 100'000'001, std::nullopt, 2)),
            "document content is 100000001 bytes, exceeds the 100000000-byte limit");
  // Only the first failing size is reported.
  EXPECT_EQ(limit_message(check_document_size_limits(10'000'001, 100'000'001, 10'000'001, 10'000'001)),
            "document content is 100000001 bytes, exceeds the 100000000-byte limit");
  // With the content within bounds the id is reported, then the title, then the metadata, which
  // fixes the order of the checks.
  EXPECT_EQ(limit_message(check_document_size_limits(10'000'001, 0, 10'000'001, 10'000'001)),
            "document id is 10000001 bytes, exceeds the 10000000-byte limit");
  EXPECT_EQ(limit_message(check_document_size_limits(1, 0, 10'000'001, 10'000'001)),
            "document title is 10000001 bytes, exceeds the 10000000-byte limit");
  EXPECT_EQ(limit_message(check_document_size_limits(1, 0, 10'000'000, 10'000'001)),
            "document metadata is 10000001 bytes, exceeds the 10000000-byte limit");
  EXPECT_EQ(limit_message(check_document_size_limits(10'000'000, 0, 10'000'000, 10'000'000)), "admitted");
}

TEST(AdmissionTest, SettingsLowerTheLimitsButNeverRaiseThem) {
  {
    // The lower of setting and built-in limit counts: 500000000 leaves 100000000 in force, while
    // 1000 below replaces it.
    ScopedEnv content("BRINDLEX_MAX_CONTENT_BYTES", "500000000");
    EXPECT_EQ(limit_message(check_document_size_limits(1, 100'000'001, std::nullopt, 2)),
              "document content is 100000001 bytes, exceeds the 100000000-byte limit");
  }
  {
    ScopedEnv content("BRINDLEX_MAX_CONTENT_BYTES", "1000");
    EXPECT_EQ(limit_message(check_document_size_limits(1, 1001, std::nullopt, 2)),
              "document content is 1001 bytes, exceeds the 1000-byte limit");
  }
  {
    // Zero is a real limit, not "unset": a one-byte id fails and empty fields still pass.
    ScopedEnv field("BRINDLEX_MAX_FIELD_BYTES", "0");
    EXPECT_EQ(limit_message(check_document_size_limits(1, 0, std::nullopt, 0)),
              "document id is 1 bytes, exceeds the 0-byte limit");
    EXPECT_EQ(limit_message(check_document_size_limits(0, 0, std::nullopt, 0)), "admitted");
  }
}

class AdmissionIndexTest : public ::testing::Test {
 protected:
  // Declared before core_, whose initializer opens the store in this directory, and so destroyed
  // after it.
  test::TempDir dir_;
  CoreIndex core_ = test::open_fresh(dir_);

  std::string admit(std::string_view id, std::string_view metadata = "{}",
                    std::optional<std::string_view> title = std::nullopt, uint64_t content_len = 5) {
    return admit_document(core_, id, content_len, title, metadata).value_or("admitted");
  }
};

TEST_F(AdmissionIndexTest, Metadata) {
  // Empty text and repeated keys are accepted; a single space or text after the closing brace is
  // not.
  for (const char* ok :
       {"", "{}", " { } ", R"({"a": [1, {"b": null}], "c": {"d": [[]]}, "e": null})", R"({"a": 1, "a": 2})"}) {
    EXPECT_EQ(admit("x", ok), "admitted") << ok;
  }
  for (const char* bad : {"[]", "null", "42", "\"s\"", "{", "{} x", " "}) {
    std::string m = admit("x", bad);
    EXPECT_TRUE(m.starts_with("document metadata is not a JSON object this index can read (")) << bad << m;
    EXPECT_TRUE(m.ends_with("); it would be stored but silently excluded from every metadata filter")) << m;
  }
  EXPECT_EQ(admit("x", "[]"),
            "document metadata is not a JSON object this index can read (expected a JSON object, found an "
            "array); it would be stored but silently excluded from every metadata filter");
  // Sizes come first: an oversized text is refused before it is parsed.
  std::string big(10'000'001, '[');
  EXPECT_EQ(admit("x", big), "document metadata is 10000001 bytes, exceeds the 10000000-byte limit");
  // A title of None is never checked; an empty one passes.
  ScopedEnv field("BRINDLEX_MAX_FIELD_BYTES", "3");
  // The limit of 3 holds for the other fields too, so the 1-byte id and 2-byte metadata leave the
  // title as the one field that can fail.
  EXPECT_EQ(admit("x", "{}", ""), "admitted");
  EXPECT_EQ(admit("x", "{}", "long"), "document title is 4 bytes, exceeds the 3-byte limit");
}

TEST_F(AdmissionIndexTest, PresentIdsAndHashCollisions) {
  const std::string first = "id-6666ae66cda61770", second = "id-d8e63d6df60d9015";
  // The ids were picked for their equal hash; if it ever differed, the collision checks below
  // would prove nothing, hence the ASSERT.
  ASSERT_EQ(external_id_hash(first), external_id_hash(second));
  EXPECT_FALSE(find_row_by_external_id(core_, first));
  EXPECT_EQ(admit(first), "admitted");

  Row row = test::add_document(core_, first);
  EXPECT_EQ(admit(first), "admitted");  // present: the caller's presence test answers
  EXPECT_TRUE(find_row_by_external_id(core_, first));
  EXPECT_EQ(lookup_external_id(core_, first).match, IdMatch::Present);
  EXPECT_EQ(lookup_external_id(core_, first).row, row);

  EXPECT_EQ(admit(second),
            "hash_id collision: external id \"id-d8e63d6df60d9015\" hashes to the same 64-bit value as an "
            "already-indexed id");
  EXPECT_FALSE(find_row_by_external_id(core_, second));
  EXPECT_EQ(lookup_external_id(core_, second).match, IdMatch::Collision);

  // Once the first is deleted the second is admitted.
  core_.ext_to_int.mut().erase(external_id_hash(first));
  // Deleting by hand takes both steps, the hash entry and the row's live mark.
  core_.valid.remove(row);
  EXPECT_EQ(admit(second), "admitted");
  EXPECT_FALSE(find_row_by_external_id(core_, first));

  // Added anew, under a new row.
  Row again = test::add_document(core_, first);
  EXPECT_NE(again, row);
  EXPECT_TRUE(find_row_by_external_id(core_, first));
}

TEST_F(AdmissionIndexTest, CollisionMessageQuotesTheId) {
  test::add_document(core_, "a");
  // Pretend a different id has the same hash.
  std::string other = "b\"\t\xcc\x81";
  // The hash now leads to row 0, whose stored id is "a", so comparing the full ids reveals a
  // collision. The quote, the tab and the combining mark U+0301 (bytes CC 81) must each appear
  // escaped in the message.
  core_.ext_to_int.mut()[external_id_hash(other)] = 0;
  EXPECT_EQ(admit(other), "hash_id collision: external id \"b\\\"\\t\\u{301}\" hashes to the same 64-bit value as an "
                          "already-indexed id");
}

TEST(AdmissionReadOnlyTest, IdsAddedByReplayAreFoundThroughTheOverlay) {
  test::TempDir dir;
  { CoreIndex writer = test::open_fresh(dir); }
  // The writer above is destroyed at the end of its block, before the store is opened a second
  // time.
  Result<CoreIndex> core = open_core_index(dir.path(), true);
  ASSERT_TRUE(core.ok());
  test::add_document(*core, "replayed");
  EXPECT_TRUE(find_row_by_external_id(*core, "replayed"));
  EXPECT_FALSE(find_row_by_external_id(*core, "other"));
}

}  // namespace
}  // namespace brindlex
