// search_bm25 end to end, top 10, over the corpus of BENCH_CORPUS (JSON lines
// with id, title, content and metadata) inserted through the real insert:
// tokenising, candidates, scoring (WAND or exhaustive), ranking and the
// result rows with their texts. Goals, one core, median: one common term
// under 100 µs and two common terms under 150 µs with WAND; exhaustive at
// most 3x slower than WAND.
//
// Views: `folded` (the whole corpus in the base, the normal case) and
// `delta` (the last 200 documents and 200 deletes since the fold). The
// CoreIndex paths: `core_tf` scores the CoreIndex's own term-frequency
// postings (a view whose base lacks them); `retokenize`
// (BRINDLEX_DISABLE_TF_POSTINGS) re-reads and re-tokenises the stored texts
// of up to max(100, 10 x k) rows chosen by prescore: the slow path.
// Skips when the corpus is absent. Run with --benchmark_repetitions=5
// --benchmark_report_aggregates_only=true for medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_store.h"
#include "search/search_bm25.h"

namespace brindlex {
namespace {

enum class Path { Folded, Delta, CoreTf, Retokenize };

// The corpus with the views of the four paths: the folded and mixed views of
// the corpus handle, and a refold whose base lacks term-frequency postings.
class CorpusStore {
 public:
  CorpusStore() {
    if (!corpus_.loaded()) return;
    CoreIndex& c = corpus_.handle().core;
    // A base without term-frequency postings sends search_bm25 to the
    // CoreIndex, which still has them.
    c.tf_postings_complete = false;
    fold_and_publish(corpus_.handle());
    c.tf_postings_complete = true;
    core_tf_view_ = corpus_.handle().published_view_cell.load();
  }

  bool loaded() const { return corpus_.loaded(); }
  IndexHandleParts& handle() const { return corpus_.handle(); }
  const PublishedView& view(Path path) const {
    switch (path) {
      case Path::Folded: return corpus_.folded_view();
      case Path::Delta: return corpus_.mixed_view();
      default: return *core_tf_view_;
    }
  }

 private:
  bench::CorpusHandle corpus_{{}};
  Shared<PublishedView> core_tf_view_;
};

CorpusStore& corpus_store() {
  static CorpusStore* store = new CorpusStore();
  return *store;
}

void BM_SearchBm25(benchmark::State& state, Path path, bool wand, bool match_any, std::string_view query) {
  CorpusStore& store = corpus_store();
  if (!store.loaded()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  SearchBm25Options o;
  o.query = query;
  o.result.limit = 10;
  o.match_any = match_any;
  const Bm25Settings settings{wand, path == Path::Retokenize};
  size_t hits = 0;
  for (auto _ : state) {
    auto rows = execute_search_bm25(store.handle(), store.view(path), o, settings);
    if (!rows.ok()) std::abort();
    hits = rows->size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

#define BX_BM25_BENCH(name, match_any, query)                                                                         \
  BENCHMARK_CAPTURE(BM_SearchBm25, wand_##name, Path::Folded, true, match_any, query)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(BM_SearchBm25, exhaustive_##name, Path::Folded, false, match_any, query)                          \
      ->Unit(benchmark::kMicrosecond);                                                                                \
  BENCHMARK_CAPTURE(BM_SearchBm25, delta_wand_##name, Path::Delta, true, match_any, query)                            \
      ->Unit(benchmark::kMicrosecond);                                                                                \
  BENCHMARK_CAPTURE(BM_SearchBm25, core_tf_wand_##name, Path::CoreTf, true, match_any, query)                         \
      ->Unit(benchmark::kMicrosecond);                                                                                \
  BENCHMARK_CAPTURE(BM_SearchBm25, retokenize_##name, Path::Retokenize, false, match_any, query)                      \
      ->Unit(benchmark::kMicrosecond)

// Rows holding the words in the debian corpus: package 60%, library 37%,
// provides 32%, python 8%.
BX_BM25_BENCH(package, false, "package");
BX_BM25_BENCH(library, false, "library");
BX_BM25_BENCH(package_library, false, "package library");
BX_BM25_BENCH(library_provides, false, "library provides");
BX_BM25_BENCH(any_python_library, true, "python library");
BX_BM25_BENCH(rare, false, "xmonad");
BX_BM25_BENCH(phrase, false, "\"python library\"");

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
