// Benchmark of a whole vacuum through the handle's vacuum method over the
// corpus (BENCH_CORPUS, default /tmp/bench-corpus/debian.jsonl; skipped when
// absent) with every third document deleted: the rewrite into the twins and
// snapshot.bin.vac, the swap of the seven data files, the install and fold,
// and the commit (snapshot.bin, wal.bin reset, manifest, witness, cleanup),
// every durability step synced. A vacuum consumes its deletions, so each
// iteration builds a new store first, outside the timed region.
//
// Counters: "live_rows_per_second" counts the rows the vacuum keeps.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/maintenance.h"
#include "api/store_handle.h"
#include "api/teardown.h"
#include "bench_store.h"
#include "index/insert_delete.h"
#include "index/republish.h"
#include "storage/process_lock.h"
#include "storage/wal.h"

namespace brindlex {
namespace {

// A writable handle over a new store holding the corpus, folded into one
// base, with every third document deleted afterwards.
Brindlex corpus_handle_with_deletions(const std::string& dir) {
  Result<CoreIndex> core = open_core_index(dir, false);
  Result<std::shared_ptr<ProcessLock>> lock = ProcessLock::open(dir, false, 5000, 50);
  Result<File> wal = open_wal_file(store_file_path(dir, kWalFile));
  if (!core.ok() || !lock.ok() || !wal.ok()) std::abort();
  Brindlex handle = assemble_store_handle({.base_path = dir,
                                           .proc_lock = std::move(lock).value(),
                                           .core = std::move(core).value(),
                                           .replay_cursor = {},
                                           .wal_file = std::move(wal).value()},
                                          {.wal_sync_interval_ms = 0});
  const std::vector<bench::CorpusDoc>& docs = bench::corpus_docs();
  IndexHandleParts& index = *handle.index;
  for (const bench::CorpusDoc& d : docs) bench::insert_corpus_doc(index.core, d, bench::CorpusFields::All);
  fold_and_publish(index);
  for (size_t i = 0; i < docs.size(); i += 3) delete_by_external_id(index.core, docs[i].id);
  republish(index);
  return handle;
}

void BM_VacuumRun(benchmark::State& state) {
  if (bench::corpus_docs().size() < 1000) return state.SkipWithError("no corpus");
  uint64_t live = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<bench::TempStoreDir> dir;
    dir.emplace();
    Brindlex handle = corpus_handle_with_deletions(dir->path());
    live = handle.index->core.valid.cardinality();
    state.ResumeTiming();

    Result<bool, PendingException> vacuumed = vacuum_store(handle);

    state.PauseTiming();
    if (!vacuumed.ok() || !*vacuumed) {
      return state.SkipWithError(vacuumed.ok() ? "vacuum deferred" : vacuumed.error().message.c_str());
    }
    close_handle(std::move(handle));
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["live_rows_per_second"] =
      benchmark::Counter(static_cast<double>(live), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_VacuumRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
