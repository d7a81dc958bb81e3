// Portable encode and validating decode of 1-million-member row sets, in
// bytes of serialisation per second; CRoaring's own (non-validating)
// serialiser and deserialiser run on the same sets for comparison.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/row_set.h"

namespace brindlex {
namespace {

constexpr int kMembers = 1'000'000;

// Arg: log2 of the value span the members are drawn from; 0 = ranges (run
// containers in memory).
RowSet make_set(int64_t span_bits) {
  std::mt19937_64 rng(42);
  RowSet set;
  if (span_bits == 0) {
    for (uint64_t lo = 0; set.cardinality() < kMembers; lo += 100000) set.add_range(lo, lo + 1 + rng() % 50000);
    return set;
  }
  const uint64_t span = uint64_t{1} << span_bits;
  for (uint64_t missing = kMembers; missing > 0; missing = kMembers - set.cardinality()) {
    for (uint64_t i = 0; i < missing; ++i) set.add(static_cast<Row>(rng() % span));
  }
  return set;
}

void set_counters(benchmark::State& state, const RowSet& set, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["containers"] = set.raw()->high_low_container.size;
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
}

void BM_EncodePortable(benchmark::State& state) {
  const RowSet set = make_set(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    set.encode_portable(out);
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, set, out.size());
}

// Decoded sets are kept and freed in batches outside the timing, as a loaded
// snapshot keeps them: freeing 65,536 containers right before the next decode
// would measure the allocator's consolidation of them instead.
template <class Decode>
void decode_loop(benchmark::State& state, const Decode& decode) {
  const RowSet set = make_set(state.range(0));
  std::string bytes;
  set.encode_portable(bytes);
  std::vector<decltype(decode(bytes))> kept;
  for (auto _ : state) {
    kept.push_back(decode(bytes));
    if (kept.size() == 16) {
      state.PauseTiming();
      kept.clear();
      state.ResumeTiming();
    }
  }
  set_counters(state, set, bytes.size());
}

void BM_DecodePortable(benchmark::State& state) {
  decode_loop(state, [&](const std::string& bytes) {
    Result<RowSet, std::string> decoded = RowSet::decode_portable(bytes);
    if (!decoded.ok()) state.SkipWithError(decoded.error().c_str());
    return decoded.ok() ? std::move(decoded).value() : RowSet();
  });
}

void BM_CRoaringSerialize(benchmark::State& state) {
  const RowSet set = make_set(state.range(0));
  // Built value by value: 0.2.66's roaring_bitmap_remove_run_compression
  // crashes on sets with a full block among others.
  const std::vector<Row> rows = set.to_vector();
  roaring_bitmap_t* copy = roaring_bitmap_of_ptr(rows.size(), rows.data());
  std::string out(roaring_bitmap_portable_size_in_bytes(copy), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(roaring_bitmap_portable_serialize(copy, out.data()));
  }
  roaring_bitmap_free(copy);
  set_counters(state, set, out.size());
}

struct BitmapFree {
  void operator()(roaring_bitmap_t* bm) const { roaring_bitmap_free(bm); }
};

void BM_CRoaringDeserializeSafe(benchmark::State& state) {
  decode_loop(state, [](const std::string& bytes) {
    return std::unique_ptr<roaring_bitmap_t, BitmapFree>(
        roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size()));
  });
}

// 32: ~65,000 list containers of ~15 values; 26: 1,024 lists of ~980;
// 21: 32 bitsets; 0: ranges stored as bitsets and lists.
#define ROW_SET_ARGS ->Arg(32)->Arg(26)->Arg(21)->Arg(0)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_EncodePortable) ROW_SET_ARGS;
BENCHMARK(BM_DecodePortable) ROW_SET_ARGS;
BENCHMARK(BM_CRoaringSerialize) ROW_SET_ARGS;
BENCHMARK(BM_CRoaringDeserializeSafe) ROW_SET_ARGS;

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
