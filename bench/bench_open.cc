// Benchmarks of the store open over the corpus store (every document added
// with add_batch, then persisted): the whole open of a read-only and of a
// writable handle (the page cache warm), and its three in-memory steps on
// their own: the snapshot decode, the derived maps (field names, field
// presence, id hashes) and the first published view. The corpus
// (BENCH_CORPUS, default /tmp/bench-corpus/debian.jsonl) is required; they
// skip when it is absent.
//
// Counters: "bytes_per_second" counts snapshot bytes, "snapshot_MB" is the
// file's size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/open_store.h"
#include "api/teardown.h"
#include "api/write_methods.h"
#include "bench_store.h"
#include "index/core_index.h"
#include "index/insert_delete.h"
#include "index/republish.h"
#include "storage/snapshot_loader.h"

namespace brindlex {
namespace {

// The corpus store on disk, built once through the store handle.
struct OpenFixture {
  std::string dir;
  std::string snapshot_path;
  uint64_t snapshot_bytes = 0;

  OpenFixture() {
    dir = bench::build_corpus_store();
    if (dir.empty()) return;
    snapshot_path = store_file_path(dir, "snapshot.bin");
    snapshot_bytes = metadata(snapshot_path).value().size;
  }
};

OpenFixture* fixture() {
  static OpenFixture* f = new OpenFixture();
  return f->dir.empty() ? nullptr : f;
}

void report(benchmark::State& state, const OpenFixture& f) {
  state.SetBytesProcessed(static_cast<int64_t>(f.snapshot_bytes * state.iterations()));
  state.counters["snapshot_MB"] = static_cast<double>(f.snapshot_bytes) / 1e6;
}

// The whole open; closing the handle is not timed.
void BM_OpenStore(benchmark::State& state) {
  OpenFixture* f = fixture();
  if (f == nullptr) return state.SkipWithError("no corpus");
  const BrindlexOptions options{.open_readonly_wal = state.range(0) != 0, .non_blocking_reads = true};
  for (auto _ : state) {
    Result<Brindlex, PendingException> opened = open_store(f->dir, options);
    if (!opened.ok()) return state.SkipWithError("open failed");
    state.PauseTiming();
    close_handle(std::move(opened).value());
    state.ResumeTiming();
  }
  report(state, *f);
}
BENCHMARK(BM_OpenStore)->ArgName("readonly")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The snapshot decode of the open: with the checksum the witness needs,
// without the id map that the open rebuilds.
void BM_OpenDecodeSnapshot(benchmark::State& state) {
  OpenFixture* f = fixture();
  if (f == nullptr) return state.SkipWithError("no corpus");
  for (auto _ : state) {
    Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(f->snapshot_path, true, IdMapLoad::kRowBoundOnly);
    if (!loaded.ok() || !loaded->has_value()) return state.SkipWithError("load failed");
    state.PauseTiming();
    loaded->reset();
    state.ResumeTiming();
  }
  report(state, *f);
}
BENCHMARK(BM_OpenDecodeSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// A read-only CoreIndex of the store with its snapshot installed as the open
// installs it, derived maps included.
CoreIndex installed_core(const OpenFixture& f) {
  Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(f.snapshot_path, false);
  Result<CoreIndex> core = open_core_index(f.dir, true);
  if (!loaded.ok() || !loaded->has_value() || !core.ok()) std::abort();
  install_snapshot(*core, std::move((*loaded)->data));
  return std::move(core).value();
}

// The derived maps the open rebuilds after installing the snapshot.
void BM_OpenDerivedMaps(benchmark::State& state) {
  OpenFixture* f = fixture();
  if (f == nullptr) return state.SkipWithError("no corpus");
  CoreIndex core = installed_core(*f);
  for (auto _ : state) {
    rebuild_field_name_set(core);
    rebuild_field_presence_map(core);
    rebuild_id_hash_map(core);
  }
  report(state, *f);
}
BENCHMARK(BM_OpenDerivedMaps)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first published view and the handle's index parts around it; giving
// the parts up again is not timed.
void BM_OpenFirstView(benchmark::State& state) {
  OpenFixture* f = fixture();
  if (f == nullptr) return state.SkipWithError("no corpus");
  for (auto _ : state) {
    state.PauseTiming();
    CoreIndex core = installed_core(*f);
    rebuild_field_name_set(core);
    rebuild_field_presence_map(core);
    rebuild_id_hash_map(core);
    state.ResumeTiming();
    std::shared_ptr<IndexHandleParts> parts = open_index_handle_parts(std::move(core), 4.0, 256);
    benchmark::DoNotOptimize(parts.get());
    state.PauseTiming();
    parts.reset();
    state.ResumeTiming();
  }
  report(state, *f);
}
// The set-up of an iteration (a whole load) far outweighs what it measures:
// a fixed count keeps the run short.
BENCHMARK(BM_OpenFirstView)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
