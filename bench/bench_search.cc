// The plain search end to end over the corpus (BENCH_CORPUS, JSON lines with
// id, title, content and metadata), top 10 on one core, median latency per
// call (the p50_us counter). Goals: a rare term under 20 µs; a common term
// under 120 µs; two common terms with OR under 180 µs; a common term with a
// metadata filter under 120 µs; a quoted phrase of two common words under
// 1 ms; a fuzzy term at distance 1 under 2 ms. The corpus is inserted through
// the real insert and folded into the base; the benchmarks skip when the
// file is absent.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_store.h"
#include "index/filter.h"
#include "search/search_driver.h"

namespace brindlex {
namespace {

// The corpus folded into one base.
const bench::CorpusHandle& corpus_store() {
  static const bench::CorpusHandle* store = new bench::CorpusHandle({.delta_docs = 0});
  return *store;
}

struct BenchQuery {
  const char* query;
  const char* filter = nullptr;
  uint64_t fuzzy_dist = 0;
  bool match_any = false;
  bool return_content = false;
  bool highlight = false;
};

void BM_Search(benchmark::State& state, BenchQuery q) {
  const bench::CorpusHandle& store = corpus_store();
  if (!store.loaded()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  std::optional<FilterValue> filter;
  if (q.filter != nullptr) {
    Result<FilterValue, std::string> parsed = parse_filter(q.filter);
    if (!parsed.ok()) std::abort();
    filter = std::move(parsed).value();
  }
  SearchOptions options;
  options.query = q.query;
  options.result.filter = filter ? &*filter : nullptr;
  options.fuzzy_dist = q.fuzzy_dist;
  options.match_any = q.match_any;
  options.result.return_content = q.return_content;
  options.result.highlight = q.highlight;
  const SearchSettings settings = read_search_settings();
  std::vector<double> micros;
  size_t rows = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Shared<PublishedView> view = store.handle().published_view_cell.load();
    auto result = execute_search(store.handle(), *view, options, settings);
    benchmark::DoNotOptimize(result);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    rows = result.ok() ? result->size() : 0;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros.empty() ? 0.0 : micros[micros.size() / 2];
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK_CAPTURE(BM_Search, rare_term, BenchQuery{"zstd"});
BENCHMARK_CAPTURE(BM_Search, common_term, BenchQuery{"library"});
BENCHMARK_CAPTURE(BM_Search, two_common_terms_or, BenchQuery{"library development", nullptr, 0, true});
BENCHMARK_CAPTURE(BM_Search, two_common_terms_and, BenchQuery{"library development"});
BENCHMARK_CAPTURE(BM_Search, common_term_filter, BenchQuery{"library", R"({"section": "libs"})"});
BENCHMARK_CAPTURE(BM_Search, quoted_phrase, BenchQuery{"\"shared library\""});
BENCHMARK_CAPTURE(BM_Search, quoted_phrase_command_line, BenchQuery{"\"command line\""});
// 13 of 6,335 candidates hold the words in this order: every candidate is
// tested.
BENCHMARK_CAPTURE(BM_Search, quoted_phrase_rarely_held, BenchQuery{"\"files library\""});
BENCHMARK_CAPTURE(BM_Search, fuzzy_term, BenchQuery{"libary", nullptr, 1});
BENCHMARK_CAPTURE(BM_Search, common_term_content_highlight, BenchQuery{"library", nullptr, 0, false, true, true});

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
