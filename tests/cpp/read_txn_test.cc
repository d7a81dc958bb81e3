/*
 * Follows read transactions through their life: begin_read pins the published view and raises the
 * handle's reader count, the txn_ queries answer from that view, and closing or dropping gives the
 * count back once. Expected answers come from the drivers run directly on the pinned view, from a
 * row-by-row count, or from a model the test keeps. Inside a query the checks have a fixed order:
 * boosts first, then closed or stale, then the filter. Most tests also read the reader count
 * around their steps, to catch a count that is leaked or returned twice.
 */
#include "api/read_txn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/teardown.h"
#include "query_methods_fixture.h"

namespace brindlex {
namespace {

using test::bm25_opts;
using test::eventually;
using test::expect_error;
using test::ids_of;
using test::QueryHandle;
using test::search_opts;

// For tests where beginning must succeed. The returned transaction holds one reader count until it
// is closed or destroyed.
ReadTxn begin(const Brindlex& handle) {
  Result<ReadTxn, PendingException> txn = begin_read(handle);
  EXPECT_TRUE(txn.ok());
  return std::move(txn).value();
}

// Every query of the transaction fails with `message` (ValueError), and the
// open-reader counter is as it was.
void expect_every_query_refused(const ReadTxn& txn, const std::atomic<uint64_t>& readers, std::string_view message) {
  // Taken as a baseline because the caller may have other transactions open; a refused query must
  // not shift it.
  const uint64_t before = readers.load();
  expect_error(txn_count(txn).error(), ExceptionType::ValueError, message);
  // Ahead of a malformed filter.
  expect_error(txn_search(txn, "{", search_opts("alpha"), {}).error(), ExceptionType::ValueError, message);
  expect_error(txn_search_bm25(txn, "{", bm25_opts("alpha")).error(), ExceptionType::ValueError, message);
  expect_error(txn_search_query(txn, "{", {.query = "alpha"}, {}).error(), ExceptionType::ValueError, message);
  // Behind a bad boost.
  expect_error(
      txn_search(txn, std::nullopt, search_opts("alpha"), {1.0, std::numeric_limits<double>::infinity()}).error(),
      ExceptionType::ValueError, kSearchBoostNotFinite);
  // 1e39 is finite as a double but beyond the float range of about 3.4e38, so it is refused like
  // infinity.
  expect_error(txn_search_query(txn, std::nullopt, {.query = "alpha"}, {1e39, 1.0}).error(), ExceptionType::ValueError,
               kSearchBoostNotFinite);
  EXPECT_EQ(readers.load(), before);
}

TEST(ReadTxnTest, BeginReadOnAPoisonedHandleTakesNothingButEarlierTransactionsAnswer) {
  QueryHandle q;
  q.add("a", "alpha beta");
  q.add("b", "alpha");
  const ReadTxn earlier = begin(q.handle);
  ASSERT_EQ(q.readers(), 1u);
  // The stored text becomes the message of the RecoveryRequiredError. Only begin_read is stopped
  // by it; queries on a transaction that is already open still answer.
  q.handle.poison->store("WAL sync failed: disk");
  const Result<ReadTxn, PendingException> refused = begin_read(q.handle);
  ASSERT_FALSE(refused.ok());
  expect_error(refused.error(), ExceptionType::RecoveryRequiredError, "WAL sync failed: disk");
  EXPECT_EQ(q.readers(), 1u);
  EXPECT_EQ(txn_count(earlier).value(), 2u);
  EXPECT_EQ(txn_search(earlier, std::nullopt, search_opts("alpha"), {})->size(), 2u);
  EXPECT_EQ(txn_search_bm25(earlier, R"({"id":"a"})", bm25_opts("alpha"))->size(), 1u);
  EXPECT_EQ(txn_search_query(earlier, std::nullopt, {.query = "beta"}, {})->size(), 1u);
  EXPECT_EQ(q.readers(), 1u);
}

TEST(ReadTxnTest, AnswersFromItsViewWhateverWritersDoLater) {
  QueryHandle q;
  q.add("a", "shared word one", "first");
  q.add("b", "shared word two", "second");
  q.add("c", "shared three");
  const ReadTxn txn = begin(q.handle);
  // No write happens between begin and this load, so this is the view the transaction pinned. It
  // serves below as the input for the reference answers.
  const Shared<PublishedView> pinned = q.handle.index->published_view_cell.load();
  // The writes cover an insert, the removal of a row the pinned view still shows, a fold, and an
  // insert after the fold.
  q.add("d", "shared word four");
  q.remove("b");
  q.fold();
  q.add("e", "shared word five");

  EXPECT_EQ(txn_count(txn).value(), 3u);
  // Three documents plus d and e, minus b, leaves four in the current store.
  EXPECT_EQ(store_count(q.handle).value(), 4u);
  const std::set<std::string> txn_ids = [&] {
    const std::vector<std::string> ids = ids_of(*txn_search(txn, std::nullopt, search_opts("shared"), {}));
    return std::set<std::string>(ids.begin(), ids.end());
  }();
  EXPECT_EQ(txn_ids, (std::set<std::string>{"a", "b", "c"}));
  const std::vector<std::string> now = ids_of(*store_search(q.handle, std::nullopt, search_opts("shared"), {}));
  EXPECT_EQ(std::set<std::string>(now.begin(), now.end()), (std::set<std::string>{"a", "c", "d", "e"}));

  // The answers are the drivers' on the pinned view, not on the current one.
  SearchOptions plain = search_opts("shared word");
  plain.result.return_content = true;
  test::expect_same_answer(txn_search(txn, std::nullopt, plain, {}),
                           execute_search(*q.handle.index, *pinned, plain, read_search_settings()));
  const Result<FilterValue, std::string> filter = parse_filter(R"({"id":{"$in":["b","c"]}})");
  SearchBm25Options bm25 = bm25_opts("shared");
  bm25.result.highlight = true;
  const Result<std::vector<SearchResultRow>, PendingException> got =
      txn_search_bm25(txn, R"({"id":{"$in":["b","c"]}})", bm25);
  // The driver takes a parsed filter by pointer, while the transaction parsed the JSON itself. The
  // filter result owns the value and must outlive the next call.
  bm25.result.filter = &filter.value();
  test::expect_same_answer(got, execute_search_bm25(*q.handle.index, *pinned, bm25, read_bm25_settings()));
  // Document b has been removed from the store but is still live in the pinned view, so both b and
  // c match.
  EXPECT_EQ(got->size(), 2u);
  SearchQueryArgs query{.query = "word -one"};
  const Result<std::vector<SearchResultRow>, PendingException> queried =
      txn_search_query(txn, std::nullopt, query, {2.0, 1.0});
  // The transaction received its boosts as a separate argument, whereas the driver reads them from
  // the query, so the title boost is set only for the reference run.
  query.title_boost = 2.0f;
  test::expect_same_answer(queried, execute_search_query(*q.handle.index, *pinned, query));
  // Document a is excluded by "one", c lacks "word", and d was added after the view was pinned.
  EXPECT_EQ(ids_of(*queried), std::vector<std::string>{"b"});
}

TEST(ReadTxnTest, CloseOnceDropOnceAndClosedBeforeEverythingButTheBoosts) {
  QueryHandle q;
  q.add("a", "alpha");
  // Held in an optional so that reset() runs the destructor at a chosen point.
  std::optional<ReadTxn> first(begin(q.handle));
  std::optional<ReadTxn> second(begin(q.handle));
  EXPECT_EQ(q.readers(), 2u);
  close_read_txn(*first);
  EXPECT_EQ(q.readers(), 1u);
  // The second close must change nothing; the count still standing belongs to the other
  // transaction.
  close_read_txn(*first);
  EXPECT_EQ(q.readers(), 1u);
  expect_every_query_refused(*first, *q.handle.open_readers, kReadTxnClosed);
  first.reset();  // dropping a closed transaction gives nothing back
  EXPECT_EQ(q.readers(), 1u);

  // A move hands the count over; the moved-from record owns none.
  std::optional<ReadTxn> moved(std::move(*second));
  second.reset();
  EXPECT_EQ(q.readers(), 1u);
  EXPECT_EQ(txn_count(*moved).value(), 1u);
  moved.reset();  // dropping an open transaction gives its count back
  EXPECT_EQ(q.readers(), 0u);
}

TEST(ReadTxnTest, CloseDropsTheSharesARunningQueryKeepsItsOwn) {
  QueryHandle q;
  q.add("a", "alpha");
  // The fixture may hold several shares itself, so later counts are compared with this baseline
  // and not with fixed numbers.
  const long alone = q.handle.index.use_count();
  ReadTxn txn = begin(q.handle);
  EXPECT_EQ(q.handle.index.use_count(), alone + 1);
  {
    // A query in progress on another thread when the transaction closes.
    Result<ReadTxnGuard, PendingException> guard = check_txn_live(txn);
    ASSERT_TRUE(guard.ok());
    close_read_txn(txn);
    // The total matches the one before the guard was taken: the transaction's share is gone and
    // the guard's has taken its place. The view and index must stay usable through the guard until
    // the scope ends.
    EXPECT_EQ(q.handle.index.use_count(), alone + 1);  // the guard's share
    EXPECT_EQ(view_live_rows(guard->view()).cardinality(), 1u);
    EXPECT_EQ(&guard->index(), q.handle.index.get());
  }
  EXPECT_EQ(q.handle.index.use_count(), alone);
  EXPECT_EQ(q.readers(), 0u);
}

TEST(ReadTxnTest, StaleOnceTheVacuumEpochMovesAndClosedWinsOverStale) {
  QueryHandle q;
  q.add("a", "alpha");
  ReadTxn txn = begin(q.handle);
  EXPECT_EQ(txn_count(txn).value(), 1u);
  // Stands in for a vacuum. An open transaction is refused once the epoch differs from the one it
  // began under, even though its view is still pinned.
  q.handle.vacuum_epoch->fetch_add(1);
  expect_every_query_refused(txn, *q.handle.open_readers, kReadTxnStale);
  EXPECT_EQ(q.readers(), 1u);  // a stale transaction is still open
  // A transaction begun after the move answers.
  const ReadTxn fresh = begin(q.handle);
  EXPECT_EQ(txn_count(fresh).value(), 1u);
  // Closing a stale transaction still returns its count, taking the readers from two to one, and
  // from then on the closed message replaces the stale one.
  close_read_txn(txn);
  expect_every_query_refused(txn, *q.handle.open_readers, kReadTxnClosed);
  EXPECT_EQ(q.readers(), 1u);
}

// Live rows of the view, one row at a time.
uint64_t live_rows_one_by_one(const PublishedView& view, uint64_t rows) {
  uint64_t live = 0;
  // The bound is the number of rows that existed when the view was pinned. A row counts if either
  // segment holds it and it has not been deleted since the fold.
  for (Row row = 0; row < rows; ++row) {
    const bool in_view = view.base->valid.contains(row) || view.delta->valid.contains(row);
    if (in_view && !view.delta->deleted_since_fold.contains(row)) ++live;
  }
  return live;
}

TEST(ReadTxnTest, CountIsTheLiveRowsOfThePinnedViewOverRandomWrites) {
  for (const bool folds : {false, true}) {
    SCOPED_TRACE(folds ? "with folds" : "without explicit folds");
    QueryHandle q;
    // The temporary transaction ends with this statement, so it does not appear in the reader
    // total checked at the end.
    EXPECT_EQ(txn_count(begin(q.handle)).value(), 0u);
    std::mt19937 rng(folds ? 7 : 11);
    std::set<std::string> live;
    struct Pinned {
      ReadTxn txn;
      uint64_t live;
      uint64_t rows;
    };
    std::vector<Pinned> pinned;
    for (int step = 0; step < 400; ++step) {
      const uint32_t dice = rng() % 100;
      const std::string id = "id" + std::to_string(rng() % 60);
      if (dice < 55) {
        // An id is added only if the model does not hold it, so the set and the store stay in
        // step.
        if (live.insert(id).second) q.add(id, "body of " + id);
      } else if (dice < 90) {
        // The id may not be live, in which case the removal has to leave the count unchanged, as
        // the erase does.
        q.remove(id);
        live.erase(id);
      } else if (dice < 95 && folds) {
        q.fold();
      } else {
        // Without folds, dice of 90 to 94 land here too, so about 40 of the 400 steps pin a view
        // instead of about 20. The model size and row count are recorded at the same moment as the
        // view.
        pinned.push_back({begin(q.handle), live.size(), q.handle.index->core.doc_offsets.size()});
      }
    }
    ASSERT_GT(pinned.size(), 5u);
    // Checked only after all steps, so that every later write and fold has had its chance to
    // disturb the older views.
    for (const Pinned& p : pinned) {
      EXPECT_EQ(txn_count(p.txn).value(), p.live);
      EXPECT_EQ(live_rows_one_by_one(p.txn.view(), p.rows), p.live);
    }
    EXPECT_EQ(q.readers(), pinned.size());
  }
}

TEST(ReadTxnTest, AnswersAfterTheHandleIsTornDown) {
  QueryHandle q;
  q.add("a", "alpha beta", "alpha");
  q.add("b", "beta gamma");
  ReadTxn txn = begin(q.handle);
  const std::vector<SearchResultRow> before = *txn_search(txn, std::nullopt, search_opts("beta"), {});
  ASSERT_EQ(before.size(), 2u);
  // Copied before the handle is moved away, because the counter can no longer be reached through
  // the handle afterwards.
  const std::shared_ptr<OpenReaderCounter> readers = q.handle.open_readers;
  close_handle(std::move(q.handle));
  EXPECT_EQ(txn_count(txn).value(), 2u);
  const Result<std::vector<SearchResultRow>, PendingException> after =
      txn_search(txn, std::nullopt, search_opts("beta"), {});
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) test::expect_same_row((*after)[i], before[i]);
  EXPECT_EQ(txn_search_query(txn, R"({"id":"b"})", {.query = "gamma"}, {})->size(), 1u);
  // Tearing down the handle leaves the transaction's own count in place; only the close below
  // returns it.
  EXPECT_EQ(readers->load(), 1u);
  close_read_txn(txn);
  EXPECT_EQ(readers->load(), 0u);
}

TEST(ReadTxnTest, QueriesCountThemselvesAndPassNoGate) {
  // The short lock timeout of 50 ms lets the expected TimeoutError arrive quickly.
  QueryHandle q({.wal_sync_interval_ms = 0, .proc_lock_timeout_ms = 50});
  q.add("a", "alpha beta");
  const ReadTxn txn = begin(q.handle);
  ASSERT_EQ(q.readers(), 1u);

  // Another handle of the store holds the process lock: the handle's own
  // search times out at its gate, the transaction's does not meet it.
  Result<std::shared_ptr<ProcessLock>> other_lock = ProcessLock::open(q.store.dir().path(), false, 1, 1);
  ASSERT_TRUE(other_lock.ok());
  Result<ProcessLockHold> other = ProcessLock::lock_gate(*other_lock, true);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(store_search(q.handle, std::nullopt, search_opts("alpha"), {}).error().type, ExceptionType::TimeoutError);
  EXPECT_EQ(txn_search(txn, std::nullopt, search_opts("alpha"), {})->size(), 1u);
  EXPECT_EQ(txn_count(txn).value(), 1u);
  // Released here so that the gate plays no part in the remaining checks.
  other->release_gate();

  // A failing query gives its count back.
  SearchOptions tight = search_opts("alpha");
  // Ten bytes are too few for the one matching row, so the query fails after it has started.
  tight.result.max_result_bytes = 10;
  expect_error(txn_search(txn, std::nullopt, tight, {}).error(), ExceptionType::ValueError, kSearchBudgetExceeded);
  const Result<std::vector<SearchResultRow>, PendingException> malformed =
      txn_search(txn, "[", search_opts("alpha"), {});
  ASSERT_FALSE(malformed.ok());
  EXPECT_TRUE(malformed.error().message.starts_with("Invalid Filter JSON: ")) << malformed.error().message;
  EXPECT_EQ(q.readers(), 1u);

  // While a query waits for the index lock it counts as a running read.
  std::unique_lock<IndexLock> writer(q.handle.index->index_lock);
  std::atomic<size_t> found{0};
  std::thread search([&] { found = txn_search(txn, std::nullopt, search_opts("alpha"), {})->size(); });
  // One is the open transaction. A running query adds kRunningReaderUnit to the same counter,
  // which keeps the two kinds apart.
  EXPECT_TRUE(eventually([&] { return q.readers() == 1u + kRunningReaderUnit; }));
  // The lock must be released before the join, or the search thread would never finish.
  writer.unlock();
  search.join();
  EXPECT_EQ(found.load(), 1u);
  EXPECT_EQ(q.readers(), 1u);
}

}  // namespace
}  // namespace brindlex
