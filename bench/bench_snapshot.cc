// Benchmarks of the snapshot: writing the corpus index as snapshot.bin.tmp
// (encoded through the 1 MiB buffer and forced to disk), loading it back
// by streaming, with and without the checksum (freeing the loaded snapshot
// is not timed), and the whole checkpoint of the corpus store opened from
// disk after 1,000 more adds. The corpus (BENCH_CORPUS,
// default /tmp/bench-corpus/debian.jsonl) is required; they skip when it is
// absent.
//
// Counters: "bytes_per_second" counts snapshot bytes, "snapshot_MB" is the
// file's size and "terms" the number of body and title terms.
#include <benchmark/benchmark.h>

#include <string>

#include "api/open_store.h"
#include "api/teardown.h"
#include "api/write_methods.h"
#include "bench_store.h"
#include "common/file.h"
#include "index/data_files.h"
#include "storage/snapshot_loader.h"
#include "storage/snapshot_writer.h"

namespace brindlex {
namespace {

// The corpus index with term frequencies, everything folded, written once as
// the file the load benchmarks read.
struct SnapshotFixture {
  bench::CorpusHandle store{{.fields = bench::CorpusFields::All, .tf_postings = true, .delta_docs = 0}};
  std::string dir;
  std::string path;
  uint64_t bytes = 0;

  SnapshotFixture() {
    if (!store.loaded()) return;
    dir = bench::make_bench_dir();
    path = store_file_path(dir, kSnapshotTmpFile);
    if (!write_snapshot_tmp(store.handle(), path).ok()) std::abort();
    bytes = metadata(path).value().size;
  }
};

SnapshotFixture* fixture() {
  static SnapshotFixture* f = new SnapshotFixture();
  return f->store.loaded() ? f : nullptr;
}

void report(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["snapshot_MB"] = static_cast<double>(bytes) / 1e6;
  const CoreIndex& core = fixture()->store.core();
  state.counters["terms"] =
      static_cast<double>(core.text[TextField::Body].postings.size() + core.text[TextField::Title].postings.size());
}

void BM_WriteSnapshot(benchmark::State& state) {
  SnapshotFixture* f = fixture();
  if (f == nullptr) return state.SkipWithError("no corpus");
  for (auto _ : state) {
    if (!write_snapshot_tmp(f->store.handle(), f->path).ok()) return state.SkipWithError("write failed");
  }
  report(state, f->bytes);
}
BENCHMARK(BM_WriteSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadSnapshot(benchmark::State& state) {
  SnapshotFixture* f = fixture();
  if (f == nullptr) return state.SkipWithError("no corpus");
  const bool want_crc = state.range(0) != 0;
  const TermLoad terms = state.range(1) != 0 ? TermLoad::kStored : TermLoad::kDecode;
  for (auto _ : state) {
    Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(f->path, want_crc, IdMapLoad::kKeep, terms);
    if (!loaded.ok() || !loaded->has_value()) return state.SkipWithError("load failed");
    // The open keeps what it loads: freeing it is not part of a load.
    state.PauseTiming();
    loaded->reset();
    state.ResumeTiming();
  }
  report(state, f->bytes);
}
// stored:1 is the open's load: the terms recorded where they lie, not decoded.
BENCHMARK(BM_LoadSnapshot)
    ->ArgNames({"crc", "stored"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A copy of the corpus store in a new directory, forced to disk so that the
// checkpoint syncs only what the adds changed. Any failure aborts.
std::string synced_copy_of(const std::string& from) {
  const std::string dir = bench::make_bench_dir();
  Result<std::vector<std::string>> names = list_dir(from);
  if (!names.ok()) std::abort();
  for (const std::string& name : *names) {
    const std::string to = store_file_path(dir, name);
    if (!copy_file(store_file_path(from, name), to).ok()) std::abort();
    Result<File> copy = File::open(to, {});
    if (!copy.ok() || !copy->sync().ok()) std::abort();
  }
  if (!sync_dir(dir).ok()) std::abort();
  return dir;
}

// The checkpoint of the corpus store after 1,000 more adds (the first
// documents again, under new ids): the store is opened writable from a
// synced copy and the adds are logged, neither timed.
void BM_CheckpointAfterAdds(benchmark::State& state) {
  static const std::string* store = new std::string(bench::build_corpus_store());
  if (store->empty()) return state.SkipWithError("no corpus");
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = synced_copy_of(*store);
    Result<Brindlex, PendingException> opened = open_store(dir, BrindlexOptions{.auto_persist_wal = false});
    if (!opened.ok()) std::abort();
    Brindlex handle = std::move(opened).value();
    bench::add_corpus_docs(handle, bench::corpus_docs(), 0, 1000, "#more");
    state.ResumeTiming();
    if (!persist_store(handle).ok()) return state.SkipWithError("checkpoint failed");
    state.PauseTiming();
    close_handle(std::move(handle));
    bench::remove_bench_dir(dir);
    state.ResumeTiming();
  }
}
// Each iteration copies and opens the whole store: a fixed count keeps the
// run short.
BENCHMARK(BM_CheckpointAfterAdds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
