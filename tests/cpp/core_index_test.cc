/*
 * Checks how a core index gets its derived state from snapshot data. Hand-built posting and
 * frequency lists go through the match check on their own and through a snapshot install, where
 * the outcome decides which flags, sums and lists the index ends up with. A separate path converts
 * the oldest layout to current snapshot data without installing it. Each test builds its own data,
 * so they can run in any order.
 */
#include "index/core_index.h"

#include <gtest/gtest.h>

#include <bit>

#include "index_test_util.h"

namespace brindlex {
namespace {

Shared<RowSet> rows(std::initializer_list<Row> r) { return std::make_shared<RowSet>(r); }
Shared<TfList> tf(std::initializer_list<uint16_t> f) { return std::make_shared<TfList>(f); }

TEST(CoreIndexTest, SumDocLengths) {
  test::TempDir dir;
  CoreIndex core = test::open_fresh(dir);
  EXPECT_EQ(sum_doc_lengths(core, RowSet{}), 0u);
  core.doc_lengths = {5, UINT32_MAX, 7};
  // The 5ULL keeps the expected sum in 64 bits: it is 4294967307, while 32-bit arithmetic would
  // wrap to 11.
  EXPECT_EQ(sum_doc_lengths(core, RowSet{0, 1, 2}), 5ULL + UINT32_MAX + 7);
  // Rows beyond the list add nothing.
  EXPECT_EQ(sum_doc_lengths(core, RowSet{0, 2, 3, 100}), 12u);
  EXPECT_EQ(sum_doc_lengths(core, RowSet{3}), 0u);
}

TEST(CoreIndexTest, InstallSnapshotDerivesTheFlags) {
  struct Case {
    std::vector<uint32_t> doc_lengths;
    bool tf_complete;
    bool want_lengths;
  };
  // The snapshot has three rows, so two lengths are too few even though one row is deleted, and an
  // empty list also counts as incomplete.
  for (const Case& c : {Case{{3, 4, 5}, true, true}, Case{{3, 4}, false, false}, Case{{}, true, false}}) {
    test::TempDir dir;
    CoreIndex core = test::open_fresh(dir);
    SnapshotData snap;
    snap.valid = {0, 2};
    snap.deleted = {1};
    snap.doc_offsets = {0, 10, 20};
    snap.next_doc_offset = 30;
    snap.ids_used_len = 11;
    snap.doc_lengths = c.doc_lengths;
    snap.text[TextField::Body].postings.emplace(make_shared_text("apple"), rows({0, 2}));
    snap.text[TextField::Title].postings.emplace(make_shared_text("pear"), rows({1}));
    // "apple" is posted in rows 0 and 2 and so needs two frequencies; the one-element list creates
    // the mismatch.
    snap.text[TextField::Body].tf_postings.emplace(
        make_shared_text("apple"),
        tf(c.tf_complete ? std::initializer_list<uint16_t>{1, 2} : std::initializer_list<uint16_t>{1}));
    snap.text[TextField::Title].tf_postings.emplace(make_shared_text("pear"), tf({4}));
    snap.typed_value_keys = 0;
    install_snapshot(core, std::move(snap));
    EXPECT_EQ(core.doc_lengths_complete, c.want_lengths);
    // Lengths 3 and 5 are summed; row 1 is deleted, so its 4 is left out.
    EXPECT_EQ(core.doc_length_sum, c.want_lengths ? 8u : 0u);  // rows 0 and 2
    EXPECT_EQ(core.tf_postings_complete, c.tf_complete);
    EXPECT_EQ(core.text[TextField::Body].tf_postings.empty(), !c.tf_complete);
    // The title's list for "pear" matches its postings, yet a mismatch in the body empties both
    // fields.
    EXPECT_EQ(core.text[TextField::Title].tf_postings.empty(), !c.tf_complete);
    EXPECT_EQ(core.typed_value_keys, 0u);
    EXPECT_EQ(core.next_doc_offset, 30u);
    EXPECT_EQ(core.ids_used_len, 11u);
    EXPECT_EQ(core.doc_offsets.size(), 3u);
    // Row 1 is not reused: the next row follows the three stored offsets.
    EXPECT_EQ(next_row(core).value(), 3u);
  }
}

TEST(CoreIndexTest, TfPostingsMatch) {
  PostingMap postings;
  TfPostingMap freqs;
  EXPECT_TRUE(tf_postings_match(postings, freqs));
  postings.emplace(make_shared_text("a"), rows({1, 5}));
  EXPECT_FALSE(tf_postings_match(postings, freqs));
  freqs.emplace(make_shared_text("a"), tf({1, 1}));
  EXPECT_TRUE(tf_postings_match(postings, freqs));
  freqs.emplace(make_shared_text("unused"), tf({9}));  // extra lists do not matter
  EXPECT_TRUE(tf_postings_match(postings, freqs));
}

// A legacy snapshot holding the 32-bit float 1.5 for row 7 installs as a
// 64-slice index with that value.
TEST(CoreIndexTest, OldestSnapshotLayoutConverts) {
  SnapshotDataV1 v1;
  BitSlicedIndexV1 legacy;
  // 1.5f is 0x3FC00000, and setting the top bit gives the key 0xBFC00000, whose bits are spread
  // below over one slice each.
  uint32_t key = std::bit_cast<uint32_t>(1.5f) | 0x80000000u;
  for (size_t i = 0; i < 32; ++i) {
    if ((key >> i) & 1) legacy.slices[i].add(7);
  }
  legacy.existence.add(7);
  v1.field_bsi.emplace("price", std::move(legacy));
  v1.valid = {7};
  // Row 7 needs eight offsets, since rows count from 0.
  v1.doc_offsets.resize(8);
  v1.next_doc_offset = 99;
  SnapshotData snap = rebuild_bsi_from_snapshot(std::move(v1), 3);
  ASSERT_TRUE(snap.field_bsi.contains("price"));
  EXPECT_EQ(bsi_value(snap.field_bsi.at("price"), 7), 1.5);
  EXPECT_EQ(snap.field_bsi.at("price").top_bit(), 63);
  EXPECT_EQ(snap.valid, RowSet{7});
  EXPECT_EQ(snap.next_doc_offset, 99u);
  EXPECT_EQ(snap.typed_value_keys, 0u);
  EXPECT_TRUE(snap.doc_lengths.empty() && snap.other_values.empty() && snap.text[TextField::Body].tf_postings.empty());
  EXPECT_EQ(snap.format_version, 3u);
}

}  // namespace
}  // namespace brindlex
