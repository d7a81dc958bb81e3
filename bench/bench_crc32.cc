// Throughput of every CRC-32 kernel on 1 MiB buffers; the "GB" rate counter
// is in 10^9 bytes per second.
// Kernels this processor cannot run are skipped.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "storage/crc32.h"

namespace brindlex {
namespace {

constexpr size_t kBufferBytes = 1 << 20;

// Filled once from a fixed seed, so every kernel reads the same bytes.
const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> buf = [] {
    std::mt19937 rng(1);
    std::vector<uint8_t> v(kBufferBytes);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return buf;
}

using Kernel = uint32_t (*)(uint32_t, std::span<const uint8_t>);

void run_kernel(benchmark::State& state, Kernel kernel, Crc32Tier needs) {
  // Relies on the tiers being declared in ascending order: if Clmul256 is chosen, the Clmul512
  // kernel is skipped and the lower ones still run. The check must come before the first call,
  // since unsupported instructions would crash the process.
  if (needs > crc32_choose_tier(crc32_cpu_features())) {
    state.SkipWithError("this processor lacks the kernel's features");
    return;
  }
  const std::span<const uint8_t> in(buffer());
  uint32_t crc = 0;
  for (auto _ : state) {
    // Each pass continues from the previous checksum, so the passes depend on one another.
    crc = kernel(crc, in);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  // kIsRate divides by the elapsed time: 1000 passes are about 1.049 GB, so 0.1 s gives about
  // 10.5.
  state.counters["GB"] =
      benchmark::Counter(double(state.iterations()) * double(in.size()) / 1e9, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(run_kernel, plain, static_cast<Kernel>(crc32_update_plain), Crc32Tier::Table);
BENCHMARK_CAPTURE(run_kernel, table, crc32_update_table, Crc32Tier::Table);
BENCHMARK_CAPTURE(run_kernel, clmul128, crc32_update_clmul128, Crc32Tier::Clmul128);
BENCHMARK_CAPTURE(run_kernel, clmul256, crc32_update_clmul256, Crc32Tier::Clmul256);
BENCHMARK_CAPTURE(run_kernel, clmul512, crc32_update_clmul512, Crc32Tier::Clmul512);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
