#include "search/ranking.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/saturating.h"

namespace brindlex {
namespace {

constexpr uint64_t kHeapReserveCap = 4096;
// select_top_hits keeps a heap of the best n when n is at most this many and
// at most 1 in kHeapSelectRatio of the hits; above, where many hits would
// pass through the heap, it partitions instead.
constexpr size_t kHeapSelectMax = 4096;
constexpr size_t kHeapSelectRatio = 16;

// A closure type rather than a function pointer, so the algorithms inline it.
constexpr auto kRanksBefore = [](ScoredHit a, ScoredHit b) { return ranks_before(a, b); };

// Heap order: a parent never ranks before its children, so the root is the
// hit that every other hit ranks before.
void sift_up(std::vector<ScoredHit>& h, size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!ranks_before(h[parent], h[i])) break;
    std::swap(h[parent], h[i]);
    i = parent;
  }
}

void sift_down(std::vector<ScoredHit>& h, size_t i) {
  size_t n = h.size();
  for (;;) {
    size_t worst = i;
    size_t left = 2 * i + 1;
    size_t right = left + 1;
    if (left < n && ranks_before(h[worst], h[left])) worst = left;
    if (right < n && ranks_before(h[worst], h[right])) worst = right;
    if (worst == i) return;
    std::swap(h[i], h[worst]);
    i = worst;
  }
}

}  // namespace

HitHeap::HitHeap(uint64_t k) { entries_.reserve(static_cast<size_t>(std::min(saturating_add(k, 1), kHeapReserveCap))); }

void hit_heap_push(HitHeap& heap, ScoredHit hit) {
  heap.entries_.push_back(hit);
  sift_up(heap.entries_, heap.entries_.size() - 1);
}

std::optional<ScoredHit> hit_heap_pop(HitHeap& heap) {
  std::vector<ScoredHit>& h = heap.entries_;
  if (h.empty()) return std::nullopt;
  ScoredHit root = h.front();
  h.front() = h.back();
  h.pop_back();
  if (!h.empty()) sift_down(h, 0);
  return root;
}

void offer_hit(HitHeap& heap, uint64_t k, ScoredHit hit) {
  if (k == 0) return;
  if (heap.size() < k) {
    hit_heap_push(heap, hit);
  } else if (ranks_before(hit, heap.root())) {
    hit_heap_pop(heap);
    hit_heap_push(heap, hit);
  }
}

void select_top_hits(std::span<ScoredHit> hits, size_t n) {
  auto kept_end = hits.begin() + static_cast<ptrdiff_t>(n);
  if (n > kHeapSelectMax || n > hits.size() / kHeapSelectRatio) {
    std::nth_element(hits.begin(), kept_end, hits.end(), kRanksBefore);
    return;
  }
  if (n == 0) return;
  // The first n positions become a heap whose root is the worst hit kept; a
  // later hit swaps in only when it ranks before that root, which for a few
  // best among many is rare, so the pass is mostly one float comparison
  // per hit: a score below the root's ranks after it (a NaN root compares
  // false and leaves every hit to the key).
  auto worse_key = [](ScoredHit a, ScoredHit b) { return ranking_key(a) > ranking_key(b); };
  std::make_heap(hits.begin(), kept_end, worse_key);
  uint64_t root = ranking_key(hits[0]);
  float root_score = hits[0].score;
  for (size_t i = n; i < hits.size(); ++i) {
    if (hits[i].score < root_score || ranking_key(hits[i]) <= root) continue;
    std::pop_heap(hits.begin(), kept_end, worse_key);
    std::swap(hits[n - 1], hits[i]);
    std::push_heap(hits.begin(), kept_end, worse_key);
    root = ranking_key(hits[0]);
    root_score = hits[0].score;
  }
}

void sort_hits(std::span<ScoredHit> hits) { std::sort(hits.begin(), hits.end(), kRanksBefore); }

std::optional<PageWindow> page_window(uint64_t limit, std::optional<uint64_t> page, std::optional<uint64_t> page_size) {
  if (!page_size) return PageWindow{0, limit, limit};
  if (*page_size == 0) return std::nullopt;
  uint64_t p = page.value_or(0);
  return PageWindow{saturating_mul(*page_size, p), saturating_mul(*page_size, saturating_add(p, 1)), *page_size};
}

std::vector<ScoredHit> rank_and_page(std::vector<ScoredHit> hits, const PageWindow& w) {
  if (w.window == 0) {
    hits.clear();
    return hits;
  }
  if (w.window < hits.size()) {
    select_top_hits(hits, static_cast<size_t>(w.window));
    hits.resize(static_cast<size_t>(w.window));
  }
  sort_hits(hits);
  uint64_t m = hits.size();
  if (w.offset >= m) {
    hits.clear();
    return hits;
  }
  uint64_t end = std::min(saturating_add(w.offset, w.count), m);
  hits.resize(static_cast<size_t>(end));
  hits.erase(hits.begin(), hits.begin() + static_cast<ptrdiff_t>(w.offset));
  return hits;
}

std::vector<ScoredHit> rows_from_largest(const RowSet& rows, uint64_t window, float score) {
  std::vector<ScoredHit> hits;
  hits.reserve(static_cast<size_t>(std::min(window, rows.cardinality())));
  rows.for_each_desc([&](Row row) {
    if (hits.size() >= window) return false;
    hits.push_back(ScoredHit{row, score});
    return true;
  });
  return hits;
}

}  // namespace brindlex
