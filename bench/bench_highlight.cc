// Highlight snippets and metadata weighing over the real corpus: every
// document's content highlighted for a two-word query (exact and fuzzy), and
// every document's metadata JSON, in compact form, weighed. Reads the
// JSON-lines corpus named by BENCH_CORPUS (default
// /tmp/bench-corpus/debian.jsonl) and skips without it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "search/highlight.h"
#include "search/result_budget.h"

namespace brindlex {
namespace {

// Times make_highlight and metadata_weight over one shared corpus held in memory. The first call
// to corpus() reads and filters the file, and later calls return the same pointer, so both
// benchmarks see identical documents. Each fetches it before its timing loop, which keeps file
// reading and JSON parsing out of the figures. The byte totals gathered while loading become the
// throughput figures.
struct Corpus {
  std::vector<std::string> contents;
  std::vector<std::string> metadata;
  size_t content_bytes = 0;
  size_t metadata_bytes = 0;
};

// Null means the file could not be opened. A file that opens but has no usable line gives an empty
// Corpus instead, and the benchmarks then run over nothing. The object is never freed, so the
// pointer stays valid until exit.
const Corpus* corpus() {
  static const Corpus* loaded = []() -> const Corpus* {
    const char* env = std::getenv("BENCH_CORPUS");
    std::ifstream in(env != nullptr ? env : "/tmp/bench-corpus/debian.jsonl");
    if (!in) return nullptr;
    auto* c = new Corpus;
    std::string line;
    while (std::getline(in, line)) {
      Result<JsonValue, JsonError> doc = parse_json(line);
      if (!doc.ok() || !doc->is_object()) continue;
      const JsonValue* content = doc->as_object().find("content");
      const JsonValue* metadata = doc->as_object().find("metadata");
      // A record is kept whole or dropped whole, so contents[i] and metadata[i] come from the same
      // document.
      if (content == nullptr || !content->is_string() || metadata == nullptr) continue;
      c->contents.push_back(content->as_string());
      c->content_bytes += c->contents.back().size();
      c->metadata.push_back(to_json(*metadata));
      c->metadata_bytes += c->metadata.back().size();
    }
    return c;
  }();
  return loaded;
}

void highlight_corpus(benchmark::State& state, uint64_t fuzzy_dist) {
  const Corpus* c = corpus();
  if (c == nullptr) {
    state.SkipWithError("no corpus (set BENCH_CORPUS)");
    return;
  }
  const std::vector<std::string> tokens = {"game", "engine"};
  size_t snippets = 0;
  for (auto _ : state) {
    for (const std::string& content : c->contents) {
      std::optional<std::string> snippet = make_highlight(content, tokens, fuzzy_dist, 30);
      // Adds 1 for each document that yields a snippet, summed over every pass; dividing by the
      // iterations below gives the count per pass, so 1500 over 3 passes reports 500.
      snippets += snippet.has_value();
      benchmark::DoNotOptimize(snippet);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c->content_bytes));
  state.counters["docs/s"] =
      benchmark::Counter(double(state.iterations()) * double(c->contents.size()), benchmark::Counter::kIsRate);
  state.counters["snippets"] = double(snippets) / double(state.iterations());
}

BENCHMARK_CAPTURE(highlight_corpus, exact, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(highlight_corpus, fuzzy1, 1)->Unit(benchmark::kMillisecond);

void weigh_metadata(benchmark::State& state) {
  const Corpus* c = corpus();
  if (c == nullptr) {
    state.SkipWithError("no corpus (set BENCH_CORPUS)");
    return;
  }
  for (auto _ : state) {
    uint64_t total = 0;
    for (const std::string& m : c->metadata) total += metadata_weight(m);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c->metadata_bytes));
}

BENCHMARK(weigh_metadata)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
