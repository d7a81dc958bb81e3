// Numeric queries from the index alone: the installed_size field of the apt
// corpus (about 64,000 rows; env BENCH_CORPUS, skipped when absent), 64,000
// and 1,000,000 uniformly spread doubles (every slice populated), with every
// row or one row in a hundred as candidates. The bound is the median value;
// the two-sided range runs from the first to the third quartile. Gte and Lte
// are composed as filter evaluation composes them from the strict queries,
// AtLeast and AtMost are the one-walk forms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "index/bsi.h"

namespace brindlex {
namespace {

struct Fixture {
  BitSlicedIndex index;
  RowSet all;
  RowSet sparse;
  double quartile1 = 0.0;
  double median = 0.0;
  double quartile3 = 0.0;
  bool ready = false;
};

void build(Fixture& f, const std::vector<double>& values) {
  std::mt19937_64 rng(1);
  for (Row row = 0; row < values.size(); ++row) {
    bsi_insert(f.index, row, values[row]);
    f.all.add(row);
    if (rng() % 100 == 0) f.sparse.add(row);
  }
  if (values.empty()) return;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  f.quartile1 = sorted[sorted.size() / 4];
  f.median = sorted[sorted.size() / 2];
  f.quartile3 = sorted[sorted.size() * 3 / 4];
  f.ready = true;
}

// The installed_size of every corpus record that has one. The records are
// written by the corpus tool with a fixed member layout, so a text scan is
// enough here.
std::vector<double> corpus_sizes() {
  const char* env = std::getenv("BENCH_CORPUS");
  std::ifstream in(env != nullptr ? env : "/tmp/bench-corpus/debian.jsonl");
  std::vector<double> values;
  const std::string tag = "\"installed_size\": ";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    double v;
    const char* p = line.data() + at + tag.size();
    if (std::from_chars(p, line.data() + line.size(), v).ec == std::errc()) values.push_back(v);
  }
  return values;
}

std::vector<double> uniform_doubles(size_t n) {
  std::mt19937_64 rng(2);
  std::vector<double> values(n);
  for (double& v : values) v = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
  return values;
}

const Fixture& fixture(int kind) {
  static Fixture fixtures[3];
  Fixture& f = fixtures[kind];
  if (!f.ready) build(f, kind == 0 ? corpus_sizes() : uniform_doubles(kind == 1 ? 64000 : 1000000));
  return f;
}

enum Op { kGt, kLt, kGte, kLte, kAtLeast, kAtMost, kEq, kRange };

template <Op op>
void BM_Bsi(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  if (!f.ready) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  const RowSet& candidates = state.range(1) == 0 ? f.all : f.sparse;
  const double x = f.median;
  const uint64_t k = bsi_key(x);
  uint64_t rows = 0;
  for (auto _ : state) {
    RowSet r;
    if constexpr (op == kGt) r = bsi_greater_than(f.index, x, candidates);
    if constexpr (op == kLt) r = bsi_less_than(f.index, k, candidates);
    if constexpr (op == kGte) r = (f.index.existence() & candidates) - bsi_less_than(f.index, k, candidates);
    if constexpr (op == kLte) r = bsi_less_than(f.index, k + 1, candidates);
    if constexpr (op == kAtLeast) r = bsi_at_least(f.index, k, candidates);
    if constexpr (op == kAtMost) r = bsi_at_most(f.index, k, candidates);
    if constexpr (op == kEq) r = bsi_equals(f.index, x, candidates);
    if constexpr (op == kRange) {
      r = bsi_at_least(f.index, bsi_key(f.quartile1), candidates) &
          bsi_less_than(f.index, bsi_key(f.quartile3), candidates);
    }
    rows = r.cardinality();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["of"] = static_cast<double>(f.index.existence().cardinality());
}

// Args: values (0 corpus installed_size, 1 64,000 uniform doubles, 2 a
// million uniform doubles), candidates (0 every row, 1 one in a hundred).
#define BSI_BENCH(op) BENCHMARK_TEMPLATE(BM_Bsi, op)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond)
BSI_BENCH(kGt);
BSI_BENCH(kLt);
BSI_BENCH(kGte);
BSI_BENCH(kLte);
BSI_BENCH(kAtLeast);
BSI_BENCH(kAtMost);
BSI_BENCH(kEq);
BSI_BENCH(kRange);

void BM_BsiInsert(benchmark::State& state) {
  const std::vector<double> values = uniform_doubles(64000);
  for (auto _ : state) {
    BitSlicedIndex index;
    for (Row row = 0; row < values.size(); ++row) bsi_insert(index, row, values[row]);
    benchmark::DoNotOptimize(index);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_BsiInsert)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
