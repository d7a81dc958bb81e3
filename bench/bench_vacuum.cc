// Benchmarks of the vacuum rewrite over the corpus (BENCH_CORPUS, default
// /tmp/bench-corpus/debian.jsonl; skipped when absent) with every third
// document deleted: the live rows written to the seven twins and
// snapshot.bin.vac, each forced to disk. "carried" keeps the postings and term
// frequencies through the row map (tokenising only to count document
// lengths); "rebuilt" starts from a store without term frequencies, so every
// live text is indexed afresh.
//
// Counters: "rows_per_second" counts live rows rewritten, "written_MB" the
// bytes of the twins and the snapshot.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_store.h"
#include "common/file.h"
#include "index/data_files.h"
#include "index/insert_delete.h"
#include "vacuum/rewrite.h"

namespace brindlex {
namespace {

struct RewriteFixture {
  bench::CorpusHandle store;
  std::string out_dir;

  explicit RewriteFixture(bool tf_postings)
      : store({.fields = bench::CorpusFields::All, .tf_postings = tf_postings, .delta_docs = 0}) {
    if (!store.loaded()) return;
    const std::vector<bench::CorpusDoc>& docs = bench::corpus_docs();
    for (size_t i = 0; i < docs.size(); i += 3) delete_by_external_id(store.handle().core, docs[i].id);
    char tmpl[] = "/tmp/brindlex-bench-vac-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    out_dir = tmpl;
  }
  ~RewriteFixture() {
    if (!out_dir.empty()) (void)remove_dir_all(out_dir);
  }
};

// Built on first use; destroyed at exit, which removes both directories.
RewriteFixture* fixture(bool tf_postings) {
  if (tf_postings) {
    static RewriteFixture carried(true);
    return carried.store.loaded() ? &carried : nullptr;
  }
  static RewriteFixture rebuilt(false);
  return rebuilt.store.loaded() ? &rebuilt : nullptr;
}

uint64_t written_bytes(const std::string& dir) {
  uint64_t total = metadata(store_file_path(dir, kVacuumSnapshotFile)).value().size;
  for (std::string_view name : kDataFileNames) {
    total += metadata(store_file_path(dir, vacuum_twin_name(name))).value().size;
  }
  return total;
}

void run_rewrite(benchmark::State& state, bool tf_postings) {
  RewriteFixture* f = fixture(tf_postings);
  if (f == nullptr) return state.SkipWithError("no corpus");
  uint64_t rows = 0;
  for (auto _ : state) {
    Result<CompactedIndex> compacted = vacuum_rewrite(f->store.core(), f->out_dir);
    if (!compacted.ok()) return state.SkipWithError(compacted.error().to_string().c_str());
    rows = compacted->row_count;
    // Freeing the result is not the rewrite's cost.
    state.PauseTiming();
    compacted = IoError(IoErrorKind::Other, "");
    state.ResumeTiming();
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["written_MB"] = static_cast<double>(written_bytes(f->out_dir)) / 1e6;
}

void BM_VacuumRewriteCarried(benchmark::State& state) { run_rewrite(state, true); }
void BM_VacuumRewriteRebuilt(benchmark::State& state) { run_rewrite(state, false); }

BENCHMARK(BM_VacuumRewriteCarried)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VacuumRewriteRebuilt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
