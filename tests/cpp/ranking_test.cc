/*
 * Checks hit ordering, top-k selection, the bounded heap and page slicing against a slow oracle
 * that stable-sorts hits by a tuple key. Random and hand-picked hits go through both sides, and
 * expect_same compares the results position by position. The order is total over distinct rows, so
 * an input has exactly one right ranking and no allowance for ties is needed. The generators have
 * fixed seeds, so a failing draw can be repeated.
 */
#include "search/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace brindlex {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Independent statement of the order as a lexicographic key: numbers before
// NaN, then score descending (+0 and -0 equal), then row descending.
auto oracle_key(ScoredHit h) {
  // NaN of either sign becomes the same first two elements, so two NaNs tie and the row decides. A
  // NaN left inside the tuple would compare false both ways. Widening the row before negating
  // turns 0xFFFFFFFF into -4294967295 instead of wrapping.
  bool nan = std::isnan(h.score);
  return std::make_tuple(nan ? 1 : 0, nan ? 0.0 : -static_cast<double>(h.score), -static_cast<int64_t>(h.row));
}

bool oracle_before(ScoredHit a, ScoredHit b) { return oracle_key(a) < oracle_key(b); }

std::vector<ScoredHit> oracle_sorted(std::vector<ScoredHit> hits) {
  std::stable_sort(hits.begin(), hits.end(), oracle_before);
  return hits;
}

void expect_same(const std::vector<ScoredHit>& got, const std::vector<ScoredHit>& want) {
  // The assertion returns from this helper alone, which keeps the loop within both vectors; the
  // calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].row, want[i].row) << "position " << i;
    // Scores are compared only for being NaN, because two NaNs are never equal to each other. With
    // distinct rows, the row already identifies the hit.
    EXPECT_EQ(std::isnan(got[i].score), std::isnan(want[i].score)) << "position " << i;
  }
}

// 1e-45f rounds to the smallest positive float, so it must rank above both zeros.
const std::vector<float> kEdgeScores = {kNaN, -kNaN, -kInf, -1.0f, -0.0f, 0.0f, 1e-45f, 1.0f, 2.5f, kInf};

// Random hits with distinct rows whose scores come mostly from a small set,
// so ties, signed zeros and NaNs are frequent.
std::vector<ScoredHit> random_hits(std::mt19937& rng, size_t n) {
  // Three times as many candidates as needed, so the shuffle also varies which rows appear. The
  // multiplier is odd, which keeps the products distinct even if the cast to Row drops high bits.
  std::vector<Row> rows(n * 3);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<Row>(i * 2654435761u);
  std::shuffle(rows.begin(), rows.end(), rng);
  std::vector<ScoredHit> hits(n);
  for (size_t i = 0; i < n; ++i) {
    // About one draw in three is a multiple of 1/7 below 143; the others pick one of ten edge
    // scores. With n = 5000 that leaves some 330 hits on each edge score.
    float score = rng() % 3 == 0 ? static_cast<float>(rng() % 1000) / 7.0f : kEdgeScores[rng() % kEdgeScores.size()];
    hits[i] = ScoredHit{rows[i], score};
  }
  return hits;
}

TEST(RankingTest, OrderIsStrictAndTotal) {
  std::vector<ScoredHit> hits;
  for (float s : kEdgeScores) {
    // The largest row catches a comparison done in signed arithmetic, which would put it below row
    // 0.
    for (Row r : {0u, 1u, 7u, 0xFFFFFFFFu}) hits.push_back({r, s});
  }
  for (ScoredHit a : hits) {
    EXPECT_FALSE(ranks_before(a, a));
    for (ScoredHit b : hits) {
      EXPECT_EQ(ranks_before(a, b), oracle_before(a, b))
          << a.row << "/" << a.score << " vs " << b.row << "/" << b.score;
      // Hits on one row are left out: -0 and +0, or two NaNs, tie there, and neither ranks before
      // the other.
      if (a.row != b.row) {
        EXPECT_NE(ranks_before(a, b), ranks_before(b, a));
      }
    }
  }
  // These literal cases hold without the oracle. Here a larger row does not lift a NaN above even
  // negative infinity.
  EXPECT_TRUE(ranks_before({1, -kInf}, {9, kNaN}));
  EXPECT_TRUE(ranks_before({9, kNaN}, {1, -kNaN}));
  EXPECT_TRUE(ranks_before({2, -0.0f}, {1, 0.0f}));
  EXPECT_TRUE(ranks_before({2, 0.0f}, {1, -0.0f}));
  EXPECT_TRUE(ranks_before({1, 1e-45f}, {2, 0.0f}));
}

// std::sort and std::nth_element with a non-strict comparator read out of
// bounds on long runs of equivalent keys; many NaNs and zeros provoke that.
TEST(RankingTest, SortAndSelectMatchOracle) {
  std::mt19937 rng(17);
  for (size_t n : {0u, 1u, 2u, 17u, 100u, 5000u}) {
    std::vector<ScoredHit> hits = random_hits(rng, n);
    std::vector<ScoredHit> want = oracle_sorted(hits);
    std::vector<ScoredHit> sorted = hits;
    sort_hits(sorted);
    expect_same(sorted, want);
    // Small k against many hits selects through a heap, larger k by
    // partitioning; inputs already in ranking order or reversed are the
    // heap's best and worst cases.
    std::vector<ScoredHit> reversed(want.rbegin(), want.rend());
    for (const std::vector<ScoredHit>* input : {&hits, &want, &reversed}) {
      for (size_t k : {size_t{0}, size_t{1}, size_t{10}, n / 20, n / 3, n / 2 + 1}) {
        // Selection is tested only for k below n. For n = 5000 the values are 0, 1, 10, 250, 1666
        // and 2501; for n = 1 only 0 is left, and for n = 0 nothing runs.
        if (k >= n) continue;
        std::vector<ScoredHit> selected = *input;
        select_top_hits(selected, k);
        // Still a permutation of the input.
        auto by_row = [](ScoredHit a, ScoredHit b) { return a.row < b.row; };
        std::vector<ScoredHit> all = selected;
        std::vector<ScoredHit> given = *input;
        std::sort(all.begin(), all.end(), by_row);
        std::sort(given.begin(), given.end(), by_row);
        expect_same(all, given);
        // The best k hits must be in front but may be in any order there, so the prefix is cut off
        // and sorted before the comparison.
        selected.resize(k);
        sort_hits(selected);
        expect_same(selected, std::vector<ScoredHit>(want.begin(), want.begin() + k));
      }
    }
  }
}

TEST(RankingTest, KeyOrderMatchesRanking) {
  std::mt19937 rng(5);
  std::vector<ScoredHit> hits = random_hits(rng, 300);
  // These hits share one row, so their keys can differ only through the score.
  for (float s : kEdgeScores) hits.push_back({0xFFFFFFFFu, s});
  for (ScoredHit a : hits) {
    for (ScoredHit b : hits) {
      // A larger key means an earlier rank. Both orders of a pair are visited, so for a tie such
      // as -0 and +0 on one row neither key may be greater.
      EXPECT_EQ(ranking_key(a) > ranking_key(b), oracle_before(a, b))
          << a.row << "/" << a.score << " vs " << b.row << "/" << b.score;
    }
  }
}

TEST(RankingTest, HeapKeepsBestK) {
  std::mt19937 rng(23);
  // A k of 0 keeps nothing, while 5000 and kMax exceed the 2000 offers and keep everything.
  // Constructing the heap with kMax must work, so k is a bound and not an amount to allocate.
  for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{5}, uint64_t{100}, uint64_t{5000}, kMax}) {
    std::vector<ScoredHit> hits = random_hits(rng, 2000);
    HitHeap heap(k);
    for (ScoredHit h : hits) offer_hit(heap, k, h);
    std::vector<ScoredHit> want = oracle_sorted(hits);
    want.resize(std::min<uint64_t>(k, want.size()));
    std::vector<ScoredHit> kept = std::move(heap).take_hits();
    sort_hits(kept);
    expect_same(kept, want);
  }
}

TEST(RankingTest, HeapPopsWorstFirst) {
  std::mt19937 rng(29);
  std::vector<ScoredHit> hits = random_hits(rng, 500);
  HitHeap heap(hits.size());
  for (ScoredHit h : hits) hit_heap_push(heap, h);
  std::vector<ScoredHit> popped;
  while (std::optional<ScoredHit> h = hit_heap_pop(heap)) popped.push_back(*h);
  // Popping an empty heap stays harmless after the loop has already seen the first empty result.
  EXPECT_FALSE(hit_heap_pop(heap).has_value());
  std::vector<ScoredHit> want = oracle_sorted(hits);
  std::reverse(want.begin(), want.end());
  expect_same(popped, want);
}

TEST(RankingTest, HeapCutOffTies) {
  auto kept_rows = [](std::vector<ScoredHit> offers) {
    // Two offers fill this heap, and from then on a new hit has to beat the worst one kept, which
    // is the root.
    HitHeap heap(2);
    for (ScoredHit h : offers) offer_hit(heap, 2, h);
    std::vector<ScoredHit> kept = std::move(heap).take_hits();
    sort_hits(kept);
    std::vector<Row> rows;
    for (ScoredHit h : kept) rows.push_back(h.row);
    return rows;
  };
  // Same score as the root: a larger row replaces it, a smaller one does not.
  EXPECT_EQ(kept_rows({{5, 2.0f}, {3, 1.0f}, {4, 1.0f}}), (std::vector<Row>{5, 4}));
  EXPECT_EQ(kept_rows({{5, 2.0f}, {3, 1.0f}, {2, 1.0f}}), (std::vector<Row>{5, 3}));
  // The zeros compare equal despite their signs, so row 4 replaces row 3.
  EXPECT_EQ(kept_rows({{5, 2.0f}, {3, 0.0f}, {4, -0.0f}}), (std::vector<Row>{5, 4}));
  // NaN never displaces a number; any number displaces a NaN.
  EXPECT_EQ(kept_rows({{1, -kInf}, {2, -kInf}, {9, kNaN}}), (std::vector<Row>{2, 1}));
  // Of the two NaNs, row 1 ranks last and is the root, so negative infinity on row 0 displaces it
  // and row 2 stays.
  EXPECT_EQ(kept_rows({{1, kNaN}, {2, kNaN}, {0, -kInf}}), (std::vector<Row>{0, 2}));
}

TEST(RankingTest, PageWindowArithmetic) {
  struct Case {
    uint64_t limit;
    std::optional<uint64_t> page, page_size;
    uint64_t offset, window, count;
  };
  // Pages count from zero: page 2 of size 5 starts at 2 * 5 = 10 and its window ends at 15.
  // Without a page size the page is ignored and the limit is used. Products and sums stop at kMax;
  // 2^63 * 4 would otherwise wrap to 0 and look like the first page.
  const std::vector<Case> cases = {
      {10, std::nullopt, std::nullopt, 0, 10, 10},
      {10, 3, std::nullopt, 0, 10, 10},
      {0, std::nullopt, std::nullopt, 0, 0, 0},
      {kMax, std::nullopt, std::nullopt, 0, kMax, kMax},
      {10, std::nullopt, 5, 0, 5, 5},
      {10, 2, 5, 10, 15, 5},
      {10, uint64_t{1} << 63, 4, kMax, kMax, 4},
      {10, kMax, 1, kMax, kMax, 1},
      {10, kMax - 1, 1, kMax - 1, kMax, 1},
      {10, 1, kMax, kMax, kMax, kMax},
      {10, 0, kMax, 0, kMax, kMax},
  };
  for (const Case& c : cases) {
    std::optional<PageWindow> w = page_window(c.limit, c.page, c.page_size);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->offset, c.offset);
    EXPECT_EQ(w->window, c.window);
    EXPECT_EQ(w->count, c.count);
  }
  // A page size of 0 yields no window, with or without a page, whereas a limit of 0 is valid and
  // yields an empty one.
  EXPECT_FALSE(page_window(10, std::nullopt, 0).has_value());
  EXPECT_FALSE(page_window(10, 7, 0).has_value());
}

std::vector<ScoredHit> oracle_page(const std::vector<ScoredHit>& hits, const PageWindow& w) {
  std::vector<ScoredHit> sorted = oracle_sorted(hits);
  uint64_t m = std::min<uint64_t>(w.window, sorted.size());
  // Returning here keeps m - w.offset from wrapping below. The count is then compared with that
  // difference because offset + count could overflow.
  if (w.offset >= m) return {};
  uint64_t end = w.count > m - w.offset ? m : w.offset + w.count;
  return std::vector<ScoredHit>(sorted.begin() + w.offset, sorted.begin() + end);
}

TEST(RankingTest, RankAndPageMatchesFullSort) {
  std::mt19937 rng(31);
  std::vector<ScoredHit> hits = random_hits(rng, 40);
  std::vector<PageWindow> windows;
  for (auto [limit, page, page_size] :
       std::vector<std::tuple<uint64_t, std::optional<uint64_t>, std::optional<uint64_t>>>{
           {10, std::nullopt, 5},
           {10, 2, 5},
           {10, 8, 5},
           {10, 3, std::nullopt},
           {0, std::nullopt, std::nullopt},
           {1000, std::nullopt, std::nullopt},
           {10, uint64_t{1} << 62, 8},
           {10, kMax, kMax}}) {
    windows.push_back(*page_window(limit, page, page_size));
  }
  for (int i = 0; i < 300; ++i) {
    // The three numbers are drawn independently, so windows that page_window would not produce,
    // such as an offset past the window, are covered too. The values 39, 40 and 41 straddle the 40
    // hits.
    const uint64_t picks[] = {0, 1, 3, 39, 40, 41, kMax - 1, kMax};
    windows.push_back({picks[rng() % 8], picks[rng() % 8], picks[rng() % 8]});
    windows.push_back({rng() % 45, rng() % 45, rng() % 45});
  }
  for (const PageWindow& w : windows) {
    SCOPED_TRACE(testing::Message() << w.offset << " " << w.window << " " << w.count);
    expect_same(rank_and_page(hits, w), oracle_page(hits, w));
  }
  // Spot checks of the oracle itself on the plain cases.
  std::vector<ScoredHit> sorted = oracle_sorted(hits);
  std::vector<ScoredHit> page2 = rank_and_page(hits, *page_window(10, 2, 5));
  ASSERT_EQ(page2.size(), 5u);
  EXPECT_EQ(page2[0].row, sorted[10].row);
  EXPECT_EQ(page2[4].row, sorted[14].row);
  EXPECT_TRUE(rank_and_page(hits, *page_window(10, 8, 5)).empty());
  EXPECT_TRUE(rank_and_page(hits, *page_window(10, uint64_t{1} << 62, 8)).empty());
  EXPECT_EQ(rank_and_page(hits, *page_window(1000, std::nullopt, std::nullopt)).size(), 40u);
}

TEST(RankingTest, EqualScoresListLargestRowFirst) {
  std::vector<ScoredHit> hits;
  for (Row r : {4u, 9u, 1u, 7u, 3u}) hits.push_back({r, 0.0f});
  // The ranking is 9, 7, 4, 3, 1. A window of 3 keeps 9, 7, 4, the offset skips 9, and the count
  // of 10 is cut to the two that remain.
  std::vector<ScoredHit> page = rank_and_page(hits, {1, 3, 10});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].row, 7u);
  EXPECT_EQ(page[1].row, 4u);
}

}  // namespace
}  // namespace brindlex
