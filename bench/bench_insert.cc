// Benchmarks of the write path: inserting the corpus with a republication per
// 1,000 documents (bulk, inserted together) and after every document, the
// growth of the cost of one add with the size of the index, the incremental
// publication alone, and pinning a view. The corpus (BENCH_CORPUS, JSON
// lines with id, title, content and metadata; default
// /tmp/bench-corpus/debian.jsonl) is required by all but the pin benchmark,
// which skip when it is absent.
//
// Counters: "docs/s" is the insert rate; "first10k_us" and "last10k_us" the
// mean microseconds of one add (with its share of republication) over the
// first and the last 10,000 documents, "growth" their ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "bench_store.h"
#include "common/file.h"
#include "index/core_index.h"
#include "index/data_files.h"
#include "index/insert_delete.h"
#include "index/published_view.h"
#include "index/republish.h"

// Counts heap allocations, so that the pin benchmark can show it makes none.
// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> g_allocations{0};
}
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace brindlex {
namespace {

using Clock = std::chrono::steady_clock;

using Doc = bench::CorpusDoc;

const std::vector<Doc>& corpus() { return bench::corpus_docs(); }

// A new writable store in a temporary directory, removed with it.
class BenchStore {
 public:
  BenchStore() : dir_(bench::make_bench_dir()) {
    if (!open_data_files(dir_, nullptr).ok()) std::abort();
    Result<CoreIndex> core = open_core_index(dir_, false);
    if (!core.ok()) std::abort();
    parts_ = open_index_handle_parts(std::move(core).value(), 4.0, 256);
  }
  ~BenchStore() {
    parts_.reset();
    bench::remove_bench_dir(dir_);
  }
  IndexHandleParts& parts() { return *parts_; }

  void add(const Doc& d) {
    Status s = insert_document(parts_->core, {d.id, d.content, d.title, d.metadata, nullptr}, true);
    if (!s.ok()) std::abort();
  }
  void add_batch(std::span<const DocumentInput> docs) {
    if (!insert_documents(parts_->core, docs, true).status.ok()) std::abort();
  }

 private:
  std::string dir_;
  std::shared_ptr<IndexHandleParts> parts_;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Inserts the whole corpus into a new store, `per_publish` documents at a
// time (one insert_documents call, or insert_document when 1) followed by a
// republication, and reports the rate and the cost growth.
void insert_corpus(benchmark::State& state, size_t per_publish) {
  const std::vector<Doc>& docs = corpus();
  if (docs.size() < 20'000) {
    state.SkipWithError("corpus missing or smaller than 20,000 documents");
    return;
  }
  std::vector<DocumentInput> inputs;
  inputs.reserve(docs.size());
  for (const Doc& d : docs) inputs.push_back({d.id, d.content, d.title, d.metadata, nullptr});
  double first = 0, last = 0;
  uint64_t folds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<BenchStore>();
    // stamps[k]: when the first `done[k]` documents were in.
    std::vector<Clock::time_point> stamps;
    std::vector<size_t> done;
    stamps.reserve(docs.size() + 1);
    done.reserve(docs.size() + 1);
    state.ResumeTiming();
    stamps.push_back(Clock::now());
    done.push_back(0);
    for (size_t i = 0; i < docs.size(); i += per_publish) {
      const size_t n = std::min(per_publish, docs.size() - i);
      if (n == 1) {
        store->add(docs[i]);
      } else {
        store->add_batch(std::span<const DocumentInput>(inputs).subspan(i, n));
      }
      {
        std::unique_lock<IndexLock> hold(store->parts().index_lock);
        republish(store->parts());
      }
      stamps.push_back(Clock::now());
      done.push_back(i + n);
    }
    state.PauseTiming();
    // The mean per document over the first stamps covering 10,000 documents,
    // and over the last.
    size_t head = 0;
    while (done[head] < 10'000) ++head;
    size_t tail = done.size() - 1;
    while (done.back() - done[tail] < 10'000) --tail;
    first = micros(stamps[head] - stamps[0]) / double(done[head]);
    last = micros(stamps.back() - stamps[tail]) / double(done.back() - done[tail]);
    folds = store->parts().core.delta.row_base;
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(docs.size()));
  state.counters["docs/s"] =
      benchmark::Counter(double(state.iterations()) * double(docs.size()), benchmark::Counter::kIsRate);
  state.counters["first10k_us"] = first;
  state.counters["last10k_us"] = last;
  state.counters["growth"] = last / first;
  state.counters["last_fold_row"] = double(folds);
}

void BM_BulkInsertRepublishPer1000(benchmark::State& state) { insert_corpus(state, 1000); }
BENCHMARK(BM_BulkInsertRepublishPer1000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AddThenRepublish(benchmark::State& state) { insert_corpus(state, 1); }
BENCHMARK(BM_AddThenRepublish)->Unit(benchmark::kMillisecond)->Iterations(1);

// One incremental publication of a live delta holding `range(0)` documents of
// the corpus, in a store that already holds 40,000.
void BM_IncrementalPublish(benchmark::State& state) {
  const std::vector<Doc>& docs = corpus();
  const size_t held = 40'000, delta_docs = static_cast<size_t>(state.range(0));
  if (docs.size() < held + delta_docs) {
    state.SkipWithError("corpus missing or too small");
    return;
  }
  BenchStore store;
  IndexHandleParts& parts = store.parts();
  for (size_t i = 0; i < held; ++i) store.add(docs[i]);
  fold_and_publish(parts);
  for (size_t i = held; i < held + delta_docs; ++i) store.add(docs[i]);
  // A delta below every fold threshold, so each republish publishes it.
  parts.last_fold_cost_us.store(UINT64_MAX / 8);
  for (auto _ : state) republish(parts);
  state.counters["delta_docs"] = double(delta_docs);
}
BENCHMARK(BM_IncrementalPublish)->Arg(1)->Arg(64)->Arg(255)->Unit(benchmark::kMicrosecond);

void BM_PinView(benchmark::State& state) {
  BenchStore store;
  const PublishedViewCell& cell = store.parts().published_view_cell;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    ViewPin pin = pin_published_view(cell);
    benchmark::DoNotOptimize(pin.view().base.get());
  }
  state.counters["allocs/pin"] = double(g_allocations.load() - before) / double(state.iterations());
}
BENCHMARK(BM_PinView);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
