// Log append and commit of the corpus's documents as Add records, one
// record and one commit per document as `add` makes them: inside a sync
// interval (the commit only marks the sync pending, the bytes wait in the
// 4 MiB buffer) and with interval 0 (every commit writes out and syncs).
// The corpus (BENCH_CORPUS, default /tmp/bench-corpus/debian.jsonl) is
// required; the benchmarks skip without it. The log lives in a temporary
// directory (TMPDIR, default /tmp), so the synced figure is that file
// system's sync.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "bench_corpus.h"
#include "common/file.h"
#include "index/settings.h"
#include "storage/wal.h"
#include "storage/wal_commit.h"
#include "storage/wal_flusher.h"

namespace brindlex {
namespace {

// The log is emptied (outside the timing) once it grows past this.
constexpr uint64_t kMaxLogBytes = uint64_t{256} << 20;

class BenchLog {
 public:
  explicit BenchLog(uint64_t interval_ms) : interval_ms_(interval_ms) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/brindlex-bench-wal-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    Result<File> file = open_wal_file(dir_ + "/wal.bin");
    if (!file.ok()) return;
    wal_ = std::make_shared<WalWriterCell>(WalWriter(std::move(file).value(), kWalBufferBytesSetting.default_value));
    last_sync_ = std::make_shared<LastSync>(WalClock::now());
    poison_ = std::make_shared<PoisonSlot>();
    if (interval_ms != 0) sync_state_ = std::make_shared<WalSyncState>(interval_ms, wal_, last_sync_, poison_);
  }
  ~BenchLog() {
    if (!dir_.empty()) (void)remove_dir_all(dir_);
  }

  bool ok() const { return wal_ != nullptr; }
  WalHandleParts parts() const { return {*wal_, *last_sync_, *poison_, sync_state_.get(), interval_ms_}; }
  WalWriterCell& wal() const { return *wal_; }

 private:
  uint64_t interval_ms_;
  std::string dir_;
  std::shared_ptr<WalWriterCell> wal_;
  std::shared_ptr<LastSync> last_sync_;
  std::shared_ptr<PoisonSlot> poison_;
  std::shared_ptr<WalSyncState> sync_state_;
};

// Arg: the sync interval in milliseconds (0: every commit syncs).
void BM_AppendCommit(benchmark::State& state) {
  const std::vector<bench::CorpusDoc>& docs = bench::corpus_docs();
  if (docs.empty()) {
    state.SkipWithError("no corpus (set BENCH_CORPUS)");
    return;
  }
  BenchLog log(static_cast<uint64_t>(state.range(0)));
  if (!log.ok()) {
    state.SkipWithError("cannot open the log");
    return;
  }
  const WalHandleParts parts = log.parts();
  size_t next = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const bench::CorpusDoc& doc = docs[next];
    next = next + 1 == docs.size() ? 0 : next + 1;
    std::lock_guard<std::shared_mutex> hold(parts.wal.lock);
    const WalAddView add{doc.id, doc.content, doc.title, doc.metadata, std::nullopt};
    Result<uint64_t> n = encode_wal_add_record(parts.wal.writer, add);
    Status committed = n.ok() ? commit_wal_append(parts) : Status(n.error());
    if (!committed.ok()) {
      state.SkipWithError(committed.error().to_string().c_str());
      break;
    }
    bytes += *n;
    if (Result<uint64_t> len = parts.wal.writer.file_len(); len.ok() && *len > kMaxLogBytes) {
      state.PauseTiming();
      (void)parts.wal.writer.sync_all();
      (void)parts.wal.writer.truncate_file(0);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_AppendCommit)->ArgName("interval_ms")->Arg(3'600'000)->Arg(0);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
