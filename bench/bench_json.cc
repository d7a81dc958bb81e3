// JSON reader and writer: metadata objects (goal about 1 µs for six fields),
// whole corpus records, and compact writing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"

namespace brindlex {
namespace {

// A metadata object as callers write it: six fields, unsorted, with spaces.
constexpr std::string_view kMetadata =
    R"({"section": "games", "priority": "optional", "installed_size": 28591, )"
    R"("maintainer": "Debian Games Team <pkg-games-devel@lists.alioth.debian.org>", )"
    R"("version": "0.0.26-3", "arch": "amd64"})";

struct Corpus {
  std::vector<std::string> lines;
  // The "metadata" object of each record, as written in the record.
  std::vector<std::string> metadata;
  size_t line_bytes = 0;
  size_t metadata_bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    const char* env = std::getenv("BENCH_CORPUS");
    std::ifstream in(env != nullptr ? env : "/tmp/bench-corpus/debian.jsonl");
    const std::string marker = "\"metadata\": ";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(marker);
      if (at != std::string::npos && line.size() > at + marker.size() + 1) {
        // The metadata object is the record's last member.
        c.metadata.push_back(line.substr(at + marker.size(), line.size() - 1 - at - marker.size()));
        c.metadata_bytes += c.metadata.back().size();
      }
      c.line_bytes += line.size();
      c.lines.push_back(std::move(line));
    }
    return c;
  }();
  return c;
}

void BM_ParseMetadata(benchmark::State& state) {
  JsonReader reader;
  for (auto _ : state) {
    auto v = reader.parse(kMetadata);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMetadata.size()));
}
BENCHMARK(BM_ParseMetadata);

// The same with a fresh reader per text, as a one-off caller does.
void BM_ParseMetadataFreshReader(benchmark::State& state) {
  for (auto _ : state) {
    auto v = parse_json(kMetadata);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseMetadataFreshReader);

// Parses the texts round-robin with one reader.
void parse_round_robin(benchmark::State& state, const std::vector<std::string>& texts, size_t bytes) {
  if (texts.empty()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  JsonReader reader;
  size_t i = 0;
  for (auto _ : state) {
    auto v = reader.parse(texts[i]);
    benchmark::DoNotOptimize(v);
    if (++i == texts.size()) i = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (bytes / texts.size())));
}

void BM_ParseCorpusMetadata(benchmark::State& state) {
  parse_round_robin(state, corpus().metadata, corpus().metadata_bytes);
}
BENCHMARK(BM_ParseCorpusMetadata);

void BM_ParseCorpusRecords(benchmark::State& state) { parse_round_robin(state, corpus().lines, corpus().line_bytes); }
BENCHMARK(BM_ParseCorpusRecords);

void BM_WriteMetadata(benchmark::State& state) {
  const JsonValue value = *parse_json(kMetadata);
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_json(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteMetadata);

void BM_NumberToDouble(benchmark::State& state) {
  const std::string_view texts[] = {"28591", "-12.5e-3", "0.1", "1e999"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(json_number_to_double(texts[i++ & 3]));
  }
}
BENCHMARK(BM_NumberToDouble);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
