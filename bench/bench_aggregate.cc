// aggregate_unique over the corpus of BENCH_CORPUS (JSON lines with id and
// metadata; the texts are not needed and stored empty): grouping every row by
// its section (about 60 values), goal under 20 ms. The value-map paths read
// one row per group; the row scan, forced by sorting on a text field, parses
// every row's metadata. Skips when the corpus is absent.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "bench_store.h"
#include "index/index_lock.h"
#include "index/read_gate.h"
#include "search/aggregate.h"

namespace brindlex {
namespace {

// A handle whose reads take no lock.
class OpenGate : public ReadGate {
 public:
  Result<GateHold, PendingException> acquire_read_gate() override { return GateHold(); }
  Result<void, PendingException> recheck_after_index_lock() override { return {}; }
};

// The corpus in a writable store in a temporary directory, removed at exit;
// nothing when the corpus is absent.
class CorpusStore {
 public:
  CorpusStore() {
    const std::vector<bench::CorpusDoc>& docs = bench::corpus_docs();
    if (docs.empty()) return;
    dir_.emplace();
    core_ = dir_->open_core();
    for (const bench::CorpusDoc& d : docs) insert_corpus_doc(core_, d, bench::CorpusFields::MetadataOnly);
  }

  bool loaded() const { return dir_.has_value(); }
  AggregateStore store() { return {gate_, index_lock_, core_}; }
  uint64_t rows() const { return core_.valid.cardinality(); }

 private:
  // Declared first so that the directory goes after the store.
  std::optional<bench::TempStoreDir> dir_;
  CoreIndex core_;
  IndexLock index_lock_;
  OpenGate gate_;
};

CorpusStore& corpus() {
  static CorpusStore* store = new CorpusStore();
  return *store;
}

void BM_AggregateBySection(benchmark::State& state, const char* filter, const char* sort,
                           std::optional<uint64_t> limit) {
  CorpusStore& c = corpus();
  if (!c.loaded()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  const AggregateRequest request{filter, "section", sort, {"priority", "version"}, true, limit};
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string, PendingException> text = aggregate_unique_core(c.store(), request);
    if (!text.ok()) {
      state.SkipWithError(text.error().message.c_str());
      return;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["rows"] = static_cast<double>(c.rows());
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.rows()));
}

BENCHMARK_CAPTURE(BM_AggregateBySection, value_map_by_row, "{}", "id", std::nullopt)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AggregateBySection, value_map_by_size, "{}", "installed_size", std::nullopt)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AggregateBySection, value_map_by_size_budget, "{}", "installed_size", uint64_t{1} << 40)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AggregateBySection, value_map_filtered, R"({"priority":"optional"})", "installed_size",
                  std::nullopt)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AggregateBySection, row_scan_by_version, "{}", "version", std::nullopt)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AggregateBySection, row_scan_by_version_budget, "{}", "version", uint64_t{1} << 40)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
