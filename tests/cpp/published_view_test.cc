#include "index/published_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "index/insert_delete.h"
#include "index/republish.h"
#include "index_test_util.h"
#include "view_image.h"

namespace brindlex {
namespace {

using namespace std::chrono_literals;

Shared<PublishedView> view_of(RowSet base_valid, RowSet delta_valid, RowSet deleted_since_fold, Row row_base) {
  auto base = std::make_shared<BaseSegment>();
  base->valid = std::move(base_valid);
  auto delta = std::make_shared<DeltaSegment>(new_empty_delta_segment());
  delta->valid = std::move(delta_valid);
  delta->deleted_since_fold = std::move(deleted_since_fold);
  delta->row_base = row_base;
  auto view = std::make_shared<PublishedView>();
  view->base = std::move(base);
  view->delta = std::move(delta);
  return view;
}

TEST(PublishedViewTest, LiveRowsFollowBaseDeltaAndDeletions) {
  // Row 1 of the base was deleted after the fold; row 5 was added and deleted
  // again since (so it is in no valid set); row 4 was added since.
  Shared<PublishedView> view = view_of({0, 1, 2}, {4}, {1, 5}, 3);
  EXPECT_EQ(view_live_rows(*view), (RowSet{0, 2, 4}));
  EXPECT_TRUE(view->is_live(0));
  EXPECT_FALSE(view->is_live(1));
  EXPECT_TRUE(view->is_live(4));
  EXPECT_FALSE(view->is_live(5));
  EXPECT_FALSE(view->is_live(3));
}

TEST(PublishedViewTest, NewEmptyDeltaHoldsNothing) {
  DeltaSegment delta = new_empty_delta_segment();
  EXPECT_EQ(delta.row_base, 0u);
  EXPECT_EQ(delta.typed_value_keys, 0u);
  EXPECT_EQ(delta.doc_length_sum, 0u);
  EXPECT_TRUE(delta.valid.empty() && delta.deleted_since_fold.empty() && delta.doc_offsets.empty());
  ASSERT_NE(delta.field_names, nullptr);
  EXPECT_TRUE(delta.field_names->empty());
  EXPECT_NE(new_empty_delta_segment().field_names.get(), delta.field_names.get());
}

TEST(PinTest, CountsOnlyLockFreeReadersUntilUnpinned) {
  Shared<PublishedView> first = view_of({0}, {}, {}, 1);
  PublishedViewCell cell(first);
  std::mutex reader_mutex;
  auto open_readers = std::make_shared<OpenReaderCounter>(0);
  {
    ViewPin plain = pin_published_view(cell);
    EXPECT_EQ(plain.shared_view().get(), first.get());
    EXPECT_EQ(open_readers->load(), 0u);
    ViewPin counted = pin_published_view(cell, reader_mutex, open_readers);
    EXPECT_EQ(open_readers->load(), kRunningReaderUnit);
    ViewPin moved = std::move(counted);
    EXPECT_EQ(open_readers->load(), kRunningReaderUnit);
    // A pin keeps its view after the cell moves on.
    Shared<PublishedView> second = view_of({0, 1}, {}, {}, 2);
    cell.exchange(second);
    EXPECT_EQ(moved->base->valid, (RowSet{0}));
    EXPECT_EQ(pin_published_view(cell)->base->valid, (RowSet{0, 1}));
    moved = pin_published_view(cell, reader_mutex, open_readers);  // the old count is given back first
    EXPECT_EQ(open_readers->load(), kRunningReaderUnit);
  }
  EXPECT_EQ(open_readers->load(), 0u);
  EXPECT_EQ(first.use_count(), 1);
}

TEST(IndexLockTest, SharedAndExclusiveExclude) {
  IndexLock lock;
  {
    std::shared_lock<IndexLock> a(lock);
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
    EXPECT_FALSE(lock.try_lock());
  }
  {
    std::unique_lock<IndexLock> w(lock);
    EXPECT_FALSE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
  }
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Once a writer waits, new shared requests queue behind it, so a stream of
// readers cannot starve the writer.
TEST(IndexLockTest, AWaitingWriterHoldsOffNewReaders) {
  IndexLock lock;
  lock.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock<IndexLock> w(lock);
    wrote = true;
  });
  bool held_off = false;
  for (int i = 0; i < 400 && !held_off; ++i) {
    if (lock.try_lock_shared()) {
      lock.unlock_shared();
      std::this_thread::sleep_for(5ms);
    } else {
      held_off = true;
    }
  }
  EXPECT_TRUE(held_off);
  EXPECT_FALSE(wrote);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);
}

// Readers pin views and read them without any lock while a writer inserts,
// deletes, republishes and folds. Each view must be self-consistent: every
// live row holds the term "common" and the id map names exactly the live
// rows. Run under ThreadSanitizer to check the sharing for data races.
TEST(ConcurrentPinTest, ReadersSeeWholeViewsWhileTheWriterChangesTheIndex) {
  test::IndexStore store({.fold_balance = 4.0, .fold_min_delta = 16});
  std::shared_ptr<IndexHandleParts>& parts = store.parts;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> checked{0};
  std::atomic<bool> consistent{true};
  auto reader = [&] {
    while (!done.load()) {
      ViewPin pin = pin_published_view(parts->published_view_cell);
      const PublishedView& view = pin.view();
      RowSet live = view_live_rows(view);
      RowSet with_common;
      for (const PostingMap* map :
           {&view.base->text[TextField::Body].postings.get(), &view.delta->text[TextField::Body].postings}) {
        auto it = map->find("common");
        if (it != map->end()) with_common |= *it->second;
      }
      test::IndexImage image = test::view_image(view);
      if (!live.is_subset_of(with_common) || image.ids.size() != live.cardinality()) consistent = false;
      checked.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  for (int i = 0; i < 1500; ++i) {
    std::unique_lock<IndexLock> hold(parts->index_lock);
    std::string id = "doc-" + std::to_string(i);
    Status s =
        insert_document(parts->core, {id, "common word" + std::to_string(i % 7), "t", R"({"n":1})", nullptr}, true);
    ASSERT_TRUE(s.ok());
    if (i % 3 == 0) delete_by_external_id(parts->core, "doc-" + std::to_string(i / 2));
    republish(*parts);
  }
  while (checked.load() < 100) std::this_thread::yield();
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(consistent);
  EXPECT_EQ(test::view_image(*parts->published_view_cell.load()), test::core_image(parts->core));
}

}  // namespace
}  // namespace brindlex
