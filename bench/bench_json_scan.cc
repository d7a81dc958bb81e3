// The JSON structure scan (scan_json_counts): metadata-like text dense in
// structure, and text whose bytes lie mostly inside long string values, where
// the scan jumps from quote to quote. metadata_weight, which walks literals a
// byte at a time, is measured on the same inputs for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/json_scan.h"
#include "search/result_budget.h"

namespace brindlex {
namespace {

std::string dense_text() {
  std::string s = "[";
  for (int i = 0; i < 4000; ++i) {
    s += R"({"section": "games", "priority": "optional", "installed_size": 28591, "tags": [1, 2, 3]},)";
  }
  s += "{}]";
  return s;
}

std::string long_literals() {
  std::string s = "{";
  for (int i = 0; i < 64; ++i) {
    s += "\"k" + std::to_string(i) + "\": \"" + std::string(4000, 'x') + "\\\"" + std::string(2000, 'y') + "\",";
  }
  s += "\"end\": 1}";
  return s;
}

// The whole corpus file as one text, when it is there.
const std::string& corpus_text() {
  static const std::string text = [] {
    const char* env = std::getenv("BENCH_CORPUS");
    std::ifstream in(env != nullptr ? env : "/tmp/bench-corpus/debian.jsonl", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return text;
}

void run_scan(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    JsonScanCounts c = scan_json_counts(text, 0);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void run_weight(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    uint64_t w = metadata_weight(text);
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ScanDense(benchmark::State& state) { run_scan(state, dense_text()); }
void BM_ScanLongLiterals(benchmark::State& state) { run_scan(state, long_literals()); }
void BM_MetadataWeightDense(benchmark::State& state) { run_weight(state, dense_text()); }
void BM_MetadataWeightLongLiterals(benchmark::State& state) { run_weight(state, long_literals()); }

void BM_ScanCorpus(benchmark::State& state) {
  if (corpus_text().empty()) {
    state.SkipWithError("no corpus (set BENCH_CORPUS or build /tmp/bench-corpus/debian.jsonl)");
    return;
  }
  run_scan(state, corpus_text());
}

BENCHMARK(BM_ScanDense);
BENCHMARK(BM_ScanLongLiterals);
BENCHMARK(BM_MetadataWeightDense);
BENCHMARK(BM_MetadataWeightLongLiterals);
BENCHMARK(BM_ScanCorpus);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
