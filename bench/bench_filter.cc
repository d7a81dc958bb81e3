// The filter language: parse_filter over typical texts (goal: a three-condition
// filter under 5 µs), and evaluation over the corpus's metadata (goal:
// equality, "$in" and numeric ranges over 64,000 rows under 50 µs each) on the
// CoreIndex, on a folded view's base, and on a view with a delta of recent
// rows and deletes. The corpus (BENCH_CORPUS, JSON lines with id, title,
// content and metadata) is inserted once through the real insert; evaluation
// reads only the value postings and numeric indexes, so the documents' texts
// are left out. The corpus benchmarks skip when the file is absent.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench_store.h"
#include "index/filter.h"
#include "index/filter_eval.h"

namespace brindlex {
namespace {

void BM_ParseFilter(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto filter = parse_filter(text);
    benchmark::DoNotOptimize(filter);
  }
}

BENCHMARK_CAPTURE(BM_ParseFilter, one_equality, R"({"section": "games"})");
BENCHMARK_CAPTURE(BM_ParseFilter, three_conditions,
                  R"({"section": "games", "installed_size": {"$gte": 1000, "$lt": 50000}, )"
                  R"("arch": {"$in": ["amd64", "all"]}})");
BENCHMARK_CAPTURE(BM_ParseFilter, nested_or_not,
                  R"({"$or": [{"section": "games"}, {"priority": {"$ne": "optional"}}], )"
                  R"("$not": {"maintainer": {"$exists": false}}, "installed_size": {"$gt": 1e3}})");

const bench::CorpusHandle& corpus_store() {
  static const bench::CorpusHandle* store = new bench::CorpusHandle({.fields = bench::CorpusFields::MetadataOnly});
  return *store;
}

enum class Target { Core, FoldedView, MixedView };

void BM_EvalFilter(benchmark::State& state, Target target, std::string_view text) {
  const bench::CorpusHandle& store = corpus_store();
  if (!store.loaded()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  Result<FilterValue, std::string> filter = parse_filter(text);
  if (!filter.ok()) {
    state.SkipWithError(filter.error().c_str());
    return;
  }
  const PublishedView& view = target == Target::FoldedView ? store.folded_view() : store.mixed_view();
  uint64_t selected = 0;
  for (auto _ : state) {
    RowSet rows = target == Target::Core ? eval_filter_bitmap(store.core(), *filter)
                                         : eval_filter_segments(*view.base, *view.delta, *filter);
    selected = rows.cardinality();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(selected);
  state.counters["live"] = static_cast<double>(store.core().valid.cardinality());
}

#define BX_FILTER_BENCH(name, text)                                        \
  BENCHMARK_CAPTURE(BM_EvalFilter, core_##name, Target::Core, text);       \
  BENCHMARK_CAPTURE(BM_EvalFilter, base_##name, Target::FoldedView, text); \
  BENCHMARK_CAPTURE(BM_EvalFilter, view_##name, Target::MixedView, text)

BX_FILTER_BENCH(eq_section, R"({"section": "games"})");
BX_FILTER_BENCH(eq_common_arch, R"({"arch": "all"})");
BX_FILTER_BENCH(in_section, R"({"section": {"$in": ["games", "utils", "devel", "libs"]}})");
BX_FILTER_BENCH(range_size, R"({"installed_size": {"$gte": 1000, "$lt": 50000}})");
BX_FILTER_BENCH(gt_size, R"({"installed_size": {"$gt": 10000}})");
BX_FILTER_BENCH(eq_size, R"({"installed_size": 3218736})");
BX_FILTER_BENCH(ne_priority, R"({"priority": {"$ne": "optional"}})");
BX_FILTER_BENCH(id, R"({"id": "0ad-data"})");
BX_FILTER_BENCH(three_conditions, R"({"section": "games", "installed_size": {"$gte": 1000, "$lt": 50000}, )"
                                  R"("arch": {"$in": ["amd64", "all"]}})");
BX_FILTER_BENCH(or_not, R"({"$or": [{"section": "games"}, {"priority": {"$ne": "optional"}}], )"
                        R"("$not": {"maintainer": {"$exists": false}}, "installed_size": {"$gt": 1e3}})");

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
