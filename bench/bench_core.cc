// Benchmarks of the CoreIndex's per-document paths: lookup by external id,
// admission of a document, and reading content back by row. Synthetic stores
// run everywhere; the corpus variants read BENCH_CORPUS (JSON lines with id,
// title, content and metadata) and skip when it is absent.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_store.h"
#include "index/admission.h"
#include "index/core_index.h"
#include "index/data_files.h"
#include "index/external_id.h"
#include "index/record_readers.h"

namespace brindlex {
namespace {

using bench::CorpusDoc;

// A writable store in a temporary directory, removed at exit, holding the
// documents' records, written as admission writes them.
class BenchStore {
 public:
  // Opening core_ needs dir_ to exist already. Only the records, the offsets, the id map and the
  // valid set are filled in, which is what lookup, admission and content reads are measured on
  // here.
  explicit BenchStore(const std::vector<CorpusDoc>& docs) : core_(dir_.open_core()) {
    for (const CorpusDoc& d : docs) {
      Row row = next_row(core_).value();
      Result<uint64_t> at = append_document_records(core_, row, {d.id, d.title, d.metadata, d.content});
      if (!at.ok()) std::abort();
      // The offset is known only once the records are written, so it is appended after them, one
      // per document in insertion order.
      core_.doc_offsets.push_back(*at);
      core_.ext_to_int.mut()[external_id_hash(d.id)] = row;
      core_.valid.add(row);
    }
  }
  const CoreIndex& core() const { return core_; }

 private:
  // Declared before core_, so it is constructed first and destroyed last, and the store is gone
  // before its directory is removed.
  bench::TempStoreDir dir_;
  CoreIndex core_;
};

// The seed is fixed, so every run and every caller with the same arguments gets identical
// documents.
std::vector<CorpusDoc> synthetic_docs(size_t n, size_t content_bytes) {
  std::mt19937 rng(3);
  std::vector<CorpusDoc> docs(n);
  for (size_t i = 0; i < n; ++i) {
    char id[32];
    // Zero padding keeps the ids equally long: i = 42 gives "doc-00000042".
    std::snprintf(id, sizeof id, "doc-%08zu", i);
    docs[i].id = id;
    docs[i].title = "title of " + docs[i].id;
    docs[i].metadata =
        R"({"section":"utils","priority":"optional","installed_size":)" + std::to_string(rng() % 9999) + "}";
    docs[i].content.resize(content_bytes);
    for (char& c : docs[i].content) c = static_cast<char>('a' + rng() % 26);
  }
  return docs;
}

void BM_FindRowByExternalId(benchmark::State& state) {
  static const std::vector<CorpusDoc> docs = synthetic_docs(100'000, 16);
  static BenchStore store(docs);
  std::mt19937 rng(1);
  std::vector<const std::string*> ids;
  // The pointers stay valid because docs is static and never changed. Drawing ids at random avoids
  // probing in insertion order.
  for (int i = 0; i < 4096; ++i) ids.push_back(&docs[rng() % docs.size()].id);
  size_t i = 0;
  for (auto _ : state) {
    // The mask works as a modulo because 4096 is a power of two, so i = 4096 starts again at 0.
    // Every probe is a stored id, so only hits are timed.
    benchmark::DoNotOptimize(find_row_by_external_id(store.core(), *ids[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindRowByExternalId);

void BM_AdmitDocument(benchmark::State& state) {
  static const std::vector<CorpusDoc> docs = synthetic_docs(100'000, 16);
  static BenchStore store(docs);
  const std::string metadata = R"({"arch":"amd64","installed_size":1234,"priority":"optional","section":"utils"})";
  const std::string title = "a title";
  size_t i = 0;
  for (auto _ : state) {
    // Half present, half new ids.
    const std::string& id = docs[(i * 7919) % docs.size()].id;
    // Odd i probes the stored id, even i the same id without its first letter, such as
    // "oc-00000000", which matches no stored id since they all begin with "doc-". The view avoids
    // a string copy in the timed loop. The stride 7919 shares no factor with 100,000, so the picks
    // jump around (0, 7919, 15838) and repeat only after 100,000 steps.
    std::string_view probe = (i++ & 1) ? std::string_view(id) : std::string_view(id).substr(1);
    benchmark::DoNotOptimize(admit_document(store.core(), probe, 4096, title, metadata));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmitDocument);

void BM_ReadContent4K(benchmark::State& state) {
  static const std::vector<CorpusDoc> docs = synthetic_docs(20'000, 4096);
  static BenchStore store(docs);
  Row row = 0;
  for (auto _ : state) {
    std::string content = read_content(store.core(), row);
    benchmark::DoNotOptimize(content.data());
    // Wraps to row 0 after the last document, so reads cycle through the whole store in row order.
    row = row + 1 == docs.size() ? 0 : row + 1;
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_ReadContent4K);

void BM_AdmitCorpusDocument(benchmark::State& state) {
  const std::vector<CorpusDoc>& docs = bench::corpus_docs();
  if (docs.empty()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  // Reached only when the corpus is present, and built once even if the benchmark function is
  // called again.
  static BenchStore store(docs);
  size_t i = 0;
  for (auto _ : state) {
    const CorpusDoc& d = docs[i++ % docs.size()];
    benchmark::DoNotOptimize(admit_document(store.core(), d.id, d.content.size(), d.title, d.metadata));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmitCorpusDocument);

void BM_ReadCorpusContent(benchmark::State& state) {
  const std::vector<CorpusDoc>& docs = bench::corpus_docs();
  if (docs.empty()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  static BenchStore store(docs);
  uint64_t bytes = 0;
  Row row = 0;
  for (auto _ : state) {
    std::string content = read_content(store.core(), row);
    // Corpus texts differ in length, so the bytes are summed as they are read instead of being
    // derived from the iteration count.
    bytes += content.size();
    benchmark::DoNotOptimize(content.data());
    row = row + 1 == docs.size() ? 0 : row + 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadCorpusContent);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
