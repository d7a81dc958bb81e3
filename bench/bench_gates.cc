// One pass of a store handle's gates as every method makes it, uncontended:
// the read gate with the view pin of a search (on a handle whose reads take
// the gate lock and the process lock, and on one whose reads take no lock
// and count in the open-reader counter instead), and the write gate with its
// publication-flag test, and the catch-up check both gates of a writable
// handle begin with.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/catch_up.h"
#include "api/gates.h"
#include "api/store_handle.h"
#include "bench_store.h"
#include "storage/process_lock.h"
#include "storage/wal.h"

namespace brindlex {
namespace {

class BenchHandle {
 public:
  explicit BenchHandle(bool non_blocking_reads) {
    Result<std::shared_ptr<ProcessLock>> lock = ProcessLock::open(path(), false, 5000, 50);
    Result<File> wal = open_wal_file(path() + "/wal.bin");
    if (!lock.ok() || !wal.ok()) std::abort();
    handle_.emplace(assemble_store_handle({.base_path = path(),
                                           .proc_lock = std::move(lock).value(),
                                           .core = dir_.open_core(),
                                           .replay_cursor = {},
                                           .wal_file = std::move(wal).value()},
                                          {.wal_sync_interval_ms = 0, .non_blocking_reads = non_blocking_reads}));
  }
  const Brindlex& handle() const { return *handle_; }

 private:
  const std::string& path() const { return dir_.path(); }

  bench::TempStoreDir dir_;
  std::optional<Brindlex> handle_;
};

void BM_ReadGateAndPin(benchmark::State& state) {
  BenchHandle store(state.range(0) != 0);
  for (auto _ : state) {
    Result<GateHold, PendingException> gate = acquire_read_gate(store.handle());
    ViewPin pin = pin_published_view(store.handle());
    benchmark::DoNotOptimize(pin.view());
  }
}
BENCHMARK(BM_ReadGateAndPin)->ArgName("reads_take_no_lock")->Arg(0)->Arg(1);

void BM_WriteGate(benchmark::State& state) {
  BenchHandle store(false);
  for (auto _ : state) {
    Result<GateHold, PendingException> gate = acquire_write_gate(store.handle());
    benchmark::DoNotOptimize(gate.ok());
  }
}
BENCHMARK(BM_WriteGate);

// The check a read gate of a writable handle adds: whether the store may
// have changed since the handle last saw it. Arg 0: no other handle raised
// the change count (one load of the mapped count); arg 1: the count is
// raised before every check, as another handle's exclusive hold raises it,
// which sends the check to wal.bin's length (one fstat).
void BM_CatchUpCheck(benchmark::State& state) {
  BenchHandle store(false);
  const bool raised_elsewhere = state.range(0) != 0;
  (void)store_moved(store.handle());  // the handle sees the store current
  for (auto _ : state) {
    if (raised_elsewhere) (void)store.handle().proc_lock->raise_change_count();
    benchmark::DoNotOptimize(store_moved(store.handle()));
  }
}
BENCHMARK(BM_CatchUpCheck)->ArgName("raised_elsewhere")->Arg(0)->Arg(1);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
