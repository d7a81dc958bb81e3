// Record encoding: log entries with a large content text (UTF-8 validation
// dominates their decode) and a term-to-row-set map shaped like a snapshot's
// postings, in bytes per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "common/hash.h"
#include "storage/record_codec.h"

namespace brindlex {
namespace {

// Arg: 0 = ASCII content; 1 = one character in eight, at random, of two to
// four bytes (the branchy worst case); 2 = every character of three bytes.
WalEntry make_entry(int64_t kind) {
  // The fixed seed gives the same text on every run, so the encode and decode benchmarks of one
  // Arg work on identical entries.
  std::mt19937 rng(1);
  const char* wide[] = {"é", "€", "😀"};
  std::string content;
  // The size is tested before each append, so a wide last character can overshoot 1 MiB: with kind
  // 2, 349,526 characters of three bytes make 1,048,578 bytes, two over.
  while (content.size() < (1 << 20)) {
    if (kind == 2) {
      content += "語";
    } else if (kind == 1 && rng() % 8 == 0) {
      content += wide[rng() % 3];
    } else {
      content.push_back(static_cast<char>('a' + rng() % 26));
    }
  }
  return {WalEntry::Add{"doc-1", std::move(content), "a title", "{\"section\":\"utils\"}", std::nullopt}};
}

void BM_EncodeWalEntry(benchmark::State& state) {
  const WalEntry entry = make_entry(state.range(0));
  std::string out;
  for (auto _ : state) {
    // Emptied on each pass so that `out` ends up holding exactly one encoding, whose size the byte
    // count below multiplies by the iterations.
    out.clear();
    encode_wal_entry(entry, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_DecodeWalEntry(benchmark::State& state) {
  std::string bytes;
  // Encoded once, before the loop, so only decoding is timed.
  encode_wal_entry(make_entry(state.range(0)), bytes);
  for (auto _ : state) {
    Result<WalEntry> entry = decode_wal_entry(bytes);
    if (!entry.ok()) state.SkipWithError(entry.error().to_string().c_str());
    benchmark::DoNotOptimize(entry);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

StringMap<RowSet> make_postings() {
  std::mt19937 rng(2);
  StringMap<RowSet> postings;
  for (int t = 0; t < 50000; ++t) {
    RowSet rows;
    const int n = 1 + static_cast<int>(rng() % 64);
    // Rows may repeat and the set keeps one of each, so a term can hold fewer than `n` rows. All
    // stay below 65,536, the span of a single Roaring container.
    for (int i = 0; i < n; ++i) rows.add(rng() % 64000);
    postings["term" + std::to_string(t)] = std::move(rows);
  }
  return postings;
}

void BM_EncodePostings(benchmark::State& state) {
  const StringMap<RowSet> postings = make_postings();
  std::string out;
  for (auto _ : state) {
    out.clear();
    StringSink sink(out);
    RecordEncoder enc(sink);
    enc.put(postings);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_DecodePostings(benchmark::State& state) {
  std::string bytes;
  StringSink sink(bytes);
  RecordEncoder enc(sink);
  enc.put(make_postings());
  for (auto _ : state) {
    // A new reader on each pass starts again at the first byte.
    MemoryReader reader(bytes);
    RecordDecoder dec(reader, bytes.size() + 1024);
    // Declared inside the loop, so freeing the 50,000 decoded sets counts in the time.
    StringMap<RowSet> postings;
    Status st = dec.get(postings);
    if (!st.ok()) state.SkipWithError(st.error().to_string().c_str());
    benchmark::DoNotOptimize(postings);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The Arg reaches make_entry as `kind` through state.range(0).
BENCHMARK(BM_EncodeWalEntry)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeWalEntry)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodePostings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePostings)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
