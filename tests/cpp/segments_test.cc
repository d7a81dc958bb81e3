/*
 * Checks the sharing rules that let a published view stay fixed while the live index changes:
 * holders share data until one writes, and the writer then gets its own copy. It also checks what
 * an empty delta holds, how a view decides which rows are live, and the two cells that hand out
 * shared values.
 */
#include "index/segments.h"

#include <gtest/gtest.h>

#include <thread>

namespace brindlex {
namespace {

TEST(SegmentsTest, MakeMutCopiesOnlyWhenShared) {
  Shared<RowSet> rows = std::make_shared<RowSet>(RowSet{1});
  const RowSet* original = rows.get();
  make_mut(rows).add(2);
  EXPECT_EQ(rows.get(), original);  // sole holder: changed in place

  // Copying the handle makes the set shared, so the next change has to copy it first and leave
  // published alone.
  Shared<RowSet> published = rows;
  make_mut(rows).add(3);
  EXPECT_NE(rows.get(), original);
  EXPECT_EQ(published->to_vector(), (std::vector<Row>{1, 2}));
  EXPECT_EQ(rows->to_vector(), (std::vector<Row>{1, 2, 3}));
}

// Copying a posting map copies handles, not texts or row sets, so only an entry changed later gets
// its own row set.
TEST(SegmentsTest, MapCopiesShareTermsAndRowSets) {
  PostingMap live;
  live.emplace(make_shared_text("term"), std::make_shared<RowSet>(RowSet{4}));
  PostingMap published = live;
  auto it = live.find(std::string_view("term"));
  ASSERT_NE(it, live.end());
  EXPECT_EQ(it->first.get(), published.begin()->first.get());
  EXPECT_EQ(it->second.get(), published.begin()->second.get());
  make_mut(it->second).add(5);
  EXPECT_EQ(published.begin()->second->to_vector(), std::vector<Row>{4});
}

TEST(SegmentsTest, NewEmptyDelta) {
  DeltaSegment d = new_empty_delta_segment();
  EXPECT_TRUE(d.valid.empty() && d.deleted_since_fold.empty() && d.doc_offsets.empty());
  EXPECT_EQ(d.row_base, 0u);
  EXPECT_EQ(d.typed_value_keys, 0u);
  EXPECT_EQ(d.doc_length_sum, 0u);
  // Never null even when empty, so it can be dereferenced without a check.
  ASSERT_NE(d.field_names, nullptr);
  EXPECT_TRUE(d.field_names->empty());
  // Each delta gets its own names object, so filling one cannot show up in another.
  EXPECT_NE(new_empty_delta_segment().field_names, d.field_names);
}

TEST(SegmentsTest, LiveRowsOfAView) {
  auto base = std::make_shared<BaseSegment>();
  base->valid = {1, 2, 3};
  auto delta = std::make_shared<DeltaSegment>(new_empty_delta_segment());
  delta->row_base = 4;
  delta->valid = {4};
  // A deletion overrides the valid sets: row 2 is still valid in the base and yet not live.
  delta->deleted_since_fold = {2, 5};  // 2 deleted after the fold, 5 added and deleted
  PublishedView view{base, delta};
  EXPECT_TRUE(view.is_live(1));
  EXPECT_FALSE(view.is_live(2));
  EXPECT_TRUE(view.is_live(4));
  EXPECT_FALSE(view.is_live(5));
  EXPECT_FALSE(view.is_live(9));
}

TEST(SegmentsTest, ViewCellHandsBackThePreviousView) {
  auto first = std::make_shared<PublishedView>();
  PublishedViewCell cell(first);
  EXPECT_EQ(cell.load(), first);
  auto second = std::make_shared<PublishedView>();
  // The exchange returns the replaced view, so the caller still holds it after the swap.
  EXPECT_EQ(cell.exchange(second), first);
  EXPECT_EQ(cell.load(), second);
}

TEST(SegmentsTest, FuzzyCellBuildsOnce) {
  FuzzyLengthIndexCell cell;
  std::atomic<int> builds{0};
  auto build = [&] {
    // Building yields a null pointer on purpose: the cell has to remember that it has built, not
    // test whether its value is null.
    ++builds;
    return Shared<FuzzyLengthIndex>();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { cell.get_or_build(build); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
}

}  // namespace
}  // namespace brindlex
