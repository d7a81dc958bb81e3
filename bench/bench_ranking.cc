// Top-k retention and paging over scored candidate lists.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "search/ranking.h"

namespace brindlex {
namespace {

std::vector<ScoredHit> make_hits(size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> score(0.0f, 20.0f);
  std::vector<ScoredHit> hits(n);
  for (size_t i = 0; i < n; ++i) hits[i] = ScoredHit{static_cast<Row>(i), score(rng)};
  return hits;
}

// The scorers' bounded insert, k = range(1), over range(0) candidates.
void BM_OfferHit(benchmark::State& state) {
  std::vector<ScoredHit> hits = make_hits(static_cast<size_t>(state.range(0)));
  uint64_t k = static_cast<uint64_t>(state.range(1));
  for (auto _ : state) {
    HitHeap heap(k);
    for (ScoredHit h : hits) offer_hit(heap, k, h);
    benchmark::DoNotOptimize(std::move(heap).take_hits());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OfferHit)->Args({1000000, 10})->Args({1000000, 1000});

// Selection, sort and page cut of a finished list with window range(1).
void BM_RankAndPage(benchmark::State& state) {
  std::vector<ScoredHit> hits = make_hits(static_cast<size_t>(state.range(0)));
  PageWindow w{0, static_cast<uint64_t>(state.range(1)), static_cast<uint64_t>(state.range(1))};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ScoredHit> copy = hits;
    state.ResumeTiming();
    benchmark::DoNotOptimize(rank_and_page(std::move(copy), w));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RankAndPage)->Args({1000000, 10})->Args({1000000, 1000});

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
