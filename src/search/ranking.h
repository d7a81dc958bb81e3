// The one ranking order of every search, the bounded heap that keeps the
// best k hits while scoring, and the paging arithmetic of the drivers.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/row_set.h"

namespace brindlex {

struct ScoredHit {
  Row row = 0;
  float score = 0.0f;
};

// Score descending, equal scores by larger row first, every NaN after every
// number and NaNs among themselves by larger row first; +0 equals -0. A
// strict total order over hits with distinct rows, so the retained set and
// its order never depend on the selection or sort algorithm.
inline bool ranks_before(ScoredHit a, ScoredHit b) {
  bool a_nan = std::isnan(a.score);
  bool b_nan = std::isnan(b.score);
  if (a_nan || b_nan) return a_nan == b_nan ? a.row > b.row : b_nan;
  return a.score > b.score || (a.score == b.score && a.row > b.row);
}

// An array-backed heap whose root is its worst hit under ranks_before.
class HitHeap {
 public:
  // Reserves room for min(k + 1, 4096) hits, so a huge k reserves little.
  explicit HitHeap(uint64_t k);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The worst hit. REQUIRES: not empty.
  ScoredHit root() const { return entries_.front(); }
  // The hits in storage order (not ranked); rank them with sort_hits or
  // rank_and_page.
  std::vector<ScoredHit> take_hits() && { return std::move(entries_); }

 private:
  friend void hit_heap_push(HitHeap& heap, ScoredHit hit);
  friend std::optional<ScoredHit> hit_heap_pop(HitHeap& heap);
  std::vector<ScoredHit> entries_;
};

void hit_heap_push(HitHeap& heap, ScoredHit hit);
// Removes and returns the worst hit; nothing when the heap is empty.
std::optional<ScoredHit> hit_heap_pop(HitHeap& heap);

// Keeps the best k hits offered: below k entries the hit is pushed;
// otherwise it replaces the root only when it ranks before it.
void offer_hit(HitHeap& heap, uint64_t k, ScoredHit hit);

// The best k hits offered (k > 0), for scorers that offer every candidate:
// the threshold, the worst kept hit's score once k hits are held and minus
// infinity before, drops most hits with one comparison, since a hit scoring
// below it cannot rank before the worst kept one. It only rises.
class TopHits {
 public:
  explicit TopHits(uint64_t k) : heap_(k), k_(k) {}

  float threshold() const { return threshold_; }
  void offer(ScoredHit hit) {
    if (hit.score < threshold_) return;
    offer_hit(heap_, k_, hit);
    if (heap_.size() == k_) threshold_ = heap_.root().score;
  }
  // The hits kept, in no order.
  std::vector<ScoredHit> take_hits() && { return std::move(heap_).take_hits(); }

 private:
  HitHeap heap_;
  uint64_t k_;
  float threshold_ = -std::numeric_limits<float>::infinity();
};

// A hit's rank as one integer: ranks_before(a, b) exactly when
// ranking_key(a) > ranking_key(b). The high half is the score's bits mapped
// to an unsigned order (-0 folded into +0, every NaN below -infinity), the
// low half the row.
inline uint64_t ranking_key(ScoredHit h) {
  uint32_t bits = std::bit_cast<uint32_t>(h.score + 0.0f);  // -0 + +0 is +0
  uint32_t ordered = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  uint64_t high = std::isnan(h.score) ? 0 : ordered;  // -infinity maps to 0x007FFFFF
  return high << 32 | h.row;
}

// Unstable partial selection: afterwards the n best hits stand, in some
// order, in positions 0 to n - 1, and the rest after them. REQUIRES:
// n < hits.size().
void select_top_hits(std::span<ScoredHit> hits, size_t n);

// Unstable in-place sort into ranking order.
void sort_hits(std::span<ScoredHit> hits);

// The paging values of one search call.
struct PageWindow {
  uint64_t offset = 0;  // position of the first hit returned
  uint64_t window = 0;  // how many of the best hits are retained and ordered
  uint64_t count = 0;   // how many hits one page returns at most
};

// With `page_size`: page `page` (0 when absent) of that size, products
// saturating at 2^64 - 1; `page_size` 0 answers nothing (the search answers
// an empty list before any other work). Without: the first `limit` hits.
std::optional<PageWindow> page_window(uint64_t limit, std::optional<uint64_t> page, std::optional<uint64_t> page_size);

// Retains the best `w.window` hits, orders them and cuts out the page, in
// place: the answer is `hits` reduced to the page in ranking order.
std::vector<ScoredHit> rank_and_page(std::vector<ScoredHit> hits, const PageWindow& w);

// The first `window` rows of `rows` from the largest down, each with
// `score`: the answer of a query without scorable terms, whose score each
// search fixes.
std::vector<ScoredHit> rows_from_largest(const RowSet& rows, uint64_t window, float score);

}  // namespace brindlex
