// Benchmarks of the store handle's write methods over the whole write road
// (gate, admission, log append and commit, insert, publication): the corpus
// added with add_batch in batches of 1,000 and one document at a time with
// add, and tiny documents added one at a time, which shows the fixed cost of
// a write. The handle is assembled as the open would, with the default sync
// interval and checkpoint threshold. The corpus (BENCH_CORPUS, default
// /tmp/bench-corpus/debian.jsonl) is required by the first two, which skip
// when it is absent.
//
// Counter: "docs/s", documents added per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/store_handle.h"
#include "api/teardown.h"
#include "api/write_methods.h"
#include "bench_store.h"
#include "storage/process_lock.h"
#include "storage/wal.h"

namespace brindlex {
namespace {

using Doc = bench::CorpusDoc;

// A writable handle over a new store, taken apart (and the store removed)
// at the end of its scope. Any failure aborts.
class BenchHandle {
 public:
  explicit BenchHandle(BrindlexOptions options = {}) {
    Result<std::shared_ptr<ProcessLock>> lock =
        ProcessLock::open(dir_.path(), false, proc_lock_timeout_ms(std::nullopt), proc_lock_backoff_us());
    Result<File> wal = open_wal_file(dir_.path() + "/" + std::string(kWalFile));
    if (!lock.ok() || !wal.ok()) std::abort();
    handle_.emplace(assemble_store_handle({.base_path = dir_.path(),
                                           .proc_lock = std::move(lock).value(),
                                           .core = dir_.open_core(),
                                           .replay_cursor = {},
                                           .wal_file = std::move(wal).value()},
                                          options));
  }
  BenchHandle(const BenchHandle&) = delete;
  BenchHandle& operator=(const BenchHandle&) = delete;
  ~BenchHandle() { close_handle(std::move(*handle_)); }

  const Brindlex& handle() const { return *handle_; }

 private:
  // Declared first so that the directory goes after the handle.
  bench::TempStoreDir dir_;
  std::optional<Brindlex> handle_;
};

// The corpus as add_batch takes it, in batches of `size` documents.
struct Batch {
  std::vector<std::string_view> ids, contents;
  std::optional<std::vector<std::optional<std::string_view>>> titles{std::in_place};
  std::optional<std::vector<std::string_view>> metadatas{std::in_place};
};

std::vector<Batch> corpus_batches(const std::vector<Doc>& docs, size_t size) {
  std::vector<Batch> batches((docs.size() + size - 1) / size);
  for (size_t i = 0; i < docs.size(); ++i) {
    Batch& b = batches[i / size];
    b.ids.push_back(docs[i].id);
    b.contents.push_back(docs[i].content);
    b.titles->emplace_back(docs[i].title);
    b.metadatas->push_back(docs[i].metadata);
  }
  return batches;
}

// Adds the corpus to a new store in every iteration with `add_all`; the
// store's creation and teardown are not timed.
template <class AddAll>
void add_corpus(benchmark::State& state, const std::vector<Doc>& docs, AddAll add_all) {
  if (docs.empty()) {
    state.SkipWithError("corpus missing");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<BenchHandle>();
    state.ResumeTiming();
    add_all(store->handle());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["docs/s"] =
      benchmark::Counter(double(state.iterations()) * double(docs.size()), benchmark::Counter::kIsRate);
}

void BM_AddBatchCorpus(benchmark::State& state) {
  const std::vector<Doc>& docs = bench::corpus_docs();
  const std::vector<Batch> batches = corpus_batches(docs, 1000);
  add_corpus(state, docs, [&](const Brindlex& handle) {
    for (const Batch& b : batches) {
      if (!add_batch_core(handle, b.ids, b.contents, b.titles, b.metadatas, std::nullopt).ok()) std::abort();
    }
  });
}
BENCHMARK(BM_AddBatchCorpus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AddCorpusOneByOne(benchmark::State& state) {
  const std::vector<Doc>& docs = bench::corpus_docs();
  add_corpus(state, docs, [&](const Brindlex& handle) {
    for (const Doc& d : docs) {
      if (!add_document(handle, d.id, d.content, d.title, d.metadata, std::nullopt).ok()) std::abort();
    }
  });
}
BENCHMARK(BM_AddCorpusOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The fixed cost of one add: 20,000 one-word documents without title or
// metadata, one call each, so the gate, the log phase and the publication
// of a tiny change outweigh the index work; durable: 300, each commit
// synced (a sync interval of 0). Needs no corpus.
void BM_AddTinyOneByOne(benchmark::State& state) {
  const bool durable = state.range(0) != 0;
  const size_t kDocs = durable ? 300 : 20'000;
  BrindlexOptions options;
  if (durable) options.wal_sync_interval_ms = 0;
  std::vector<std::string> ids;
  ids.reserve(kDocs);
  for (size_t i = 0; i < kDocs; ++i) ids.push_back("tiny-" + std::to_string(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<BenchHandle>(options);
    state.ResumeTiming();
    for (const std::string& id : ids) {
      if (!add_document(store->handle(), id, "word", std::nullopt, std::nullopt, std::nullopt).ok()) std::abort();
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["docs/s"] =
      benchmark::Counter(double(state.iterations()) * double(kDocs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddTinyOneByOne)
    ->ArgName("durable")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
