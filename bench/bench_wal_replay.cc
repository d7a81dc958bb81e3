// Log replay of the corpus: a wal.bin holding one Add per corpus document
// (63,712 for the default corpus), replayed into a fresh CoreIndex by a
// writable replay (applied as read) and by a read-only one (collected, then
// applied after the generation check). A log of as many Deletes of absent
// ids measures the reading path alone: buffered reads, CRC-32 and decoding.
// The corpus (BENCH_CORPUS, default /tmp/bench-corpus/debian.jsonl) is
// required; the benchmarks skip without it. The store lives in a temporary
// directory (TMPDIR, default /tmp); building the log and opening each fresh
// index are outside the timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>

#include <optional>
#include <string>

#include "bench_corpus.h"
#include "common/file.h"
#include "index/core_index.h"
#include "index/data_files.h"
#include "index/record_readers.h"
#include "index/settings.h"
#include "storage/wal.h"
#include "storage/wal_replay.h"
#include "vacuum/journal.h"

namespace brindlex {
namespace {

class BenchStore {
 public:
  // `adds`: one Add per document, else one Delete of an absent id per document.
  explicit BenchStore(bool adds) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/brindlex-bench-replay-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    if (!open_data_files(dir_, nullptr).ok()) return;
    Result<File> file = open_wal_file(dir_ + "/wal.bin");
    if (!file.ok()) return;
    WalWriter writer(std::move(file).value(), kWalBufferBytesSetting.default_value);
    for (const bench::CorpusDoc& d : bench::corpus_docs()) {
      Result<uint64_t> n = adds ? encode_wal_add_record(writer, {d.id, d.content, d.title, d.metadata, std::nullopt})
                                : encode_wal_record(writer, {WalEntry::Delete{"absent:" + d.id}});
      if (!n.ok()) return;
      log_bytes_ += *n;
    }
    ok_ = writer.flush_buffer().ok();
  }
  ~BenchStore() {
    if (!dir_.empty()) (void)remove_dir_all(dir_);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }
  uint64_t log_bytes() const { return log_bytes_; }

 private:
  std::string dir_;
  uint64_t log_bytes_ = 0;
  bool ok_ = false;
};

// Built on first use and removed at exit.
BenchStore& store_of(bool adds) {
  if (adds) {
    static BenchStore add_store(true);
    return add_store;
  }
  static BenchStore delete_store(false);
  return delete_store;
}

// Arg 0: 1 for the Add log, 0 for the Delete log. Arg 1: 1 writable, 0 read-only.
void BM_ReplayCorpusLog(benchmark::State& state) {
  if (bench::corpus_docs().empty()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  const bool writable = state.range(1) == 1;
  BenchStore* store = &store_of(state.range(0) == 1);
  if (!store->ok()) {
    state.SkipWithError("could not build the log");
    return;
  }
  // The previous iteration's index is dropped while the timing is paused.
  std::optional<CoreIndex> core;
  for (auto _ : state) {
    state.PauseTiming();
    core.reset();
    Result<CoreIndex> opened = open_core_index(store->dir(), !writable);
    if (!opened.ok()) {
      state.SkipWithError(opened.error().to_string().c_str());
      return;
    }
    core.emplace(std::move(opened).value());
    const StoreFileStatus saved = store_file_status(store->dir());
    state.ResumeTiming();
    Result<uint64_t> end = replay_wal_from(store->dir(), *core, writable, 0, saved, vacuum_journal_present);
    if (!end.ok() || *end != store->log_bytes()) {
      state.SkipWithError(end.ok() ? "replay stopped early" : end.error().to_string().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bench::corpus_docs().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * store->log_bytes()));
}
BENCHMARK(BM_ReplayCorpusLog)
    ->ArgNames({"adds", "writable"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A log of 1 GiB (BENCH_LARGE_LOG_MIB) of 1 MiB Adds of one id: the first is
// inserted, every later one is found present, so the replay's own reading,
// checksumming and decoding set the pace. Arg: 1 writable, 0 read-only.
void BM_ReplayLargeLog(benchmark::State& state) {
  const char* mib_setting = std::getenv("BENCH_LARGE_LOG_MIB");
  const uint64_t records = mib_setting != nullptr ? std::strtoull(mib_setting, nullptr, 10) : 1024;
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/brindlex-bench-large-XXXXXX";
    return ::mkdtemp(tmpl.data()) == nullptr ? std::string() : tmpl;
  }();
  static uint64_t log_bytes = 0;
  if (log_bytes == 0) {
    if (dir.empty() || !open_data_files(dir, nullptr).ok()) {
      state.SkipWithError("could not create the store");
      return;
    }
    Result<File> file = open_wal_file(dir + "/wal.bin");
    if (!file.ok()) {
      state.SkipWithError(file.error().to_string().c_str());
      return;
    }
    WalWriter writer(std::move(file).value(), kWalBufferBytesSetting.default_value);
    const std::string content(size_t{1} << 20, 'w');
    for (uint64_t i = 0; i < records; ++i) {
      Result<uint64_t> n = encode_wal_add_record(writer, {"one", content, std::nullopt, "{}", std::nullopt});
      if (!n.ok()) {
        state.SkipWithError(n.error().to_string().c_str());
        return;
      }
      log_bytes += *n;
    }
    if (!writer.flush_buffer().ok()) {
      state.SkipWithError("could not write the log");
      return;
    }
    std::atexit([] { (void)remove_dir_all(dir); });
  }
  const bool writable = state.range(0) == 1;
  std::optional<CoreIndex> core;
  for (auto _ : state) {
    state.PauseTiming();
    core.reset();
    Result<CoreIndex> opened = open_core_index(dir, !writable);
    if (!opened.ok()) {
      state.SkipWithError(opened.error().to_string().c_str());
      return;
    }
    core.emplace(std::move(opened).value());
    state.ResumeTiming();
    // As an open replays it.
    Result<uint64_t> end = replay_wal(dir, *core, writable, vacuum_journal_present);
    if (!end.ok() || *end != log_bytes) {
      state.SkipWithError(end.ok() ? "replay stopped early" : end.error().to_string().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log_bytes));
}
BENCHMARK(BM_ReplayLargeLog)->ArgNames({"writable"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
