// One open of the corpus store in its phases, for bench_open_phases.py, which
// runs this program in a fresh process per open so that every open starts
// from an empty heap with the store in the page cache:
//
//   bench_open_phases --write DIR   writes the corpus (BENCH_CORPUS) as a store
//                                   in DIR; exits 2 when there is no corpus
//   bench_open_phases DIR QUERY     opens the store of DIR read-only, as a
//                                   searching process does, runs QUERY once
//                                   and prints the figures as one JSON line
//
// The phases are the open's own timers (OpenProfile); a phase the open does
// not have reads 0. The memory is RssAnon and RssFile of /proc/self/status,
// in MB (2^20 bytes), after the open and after the first query.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/open_store.h"
#include "api/query_methods.h"
#include "api/teardown.h"
#include "bench_store.h"
#include "index/open_profile.h"

namespace brindlex {
namespace {

struct Rss {
  double anon_mb = 0;
  double file_mb = 0;
};

Rss resident_memory() {
  Rss rss;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    const std::string_view text(line);
    double* field = text.starts_with("RssAnon:") ? &rss.anon_mb : text.starts_with("RssFile:") ? &rss.file_mb : nullptr;
    if (field != nullptr) *field = std::stod(line.substr(line.find(':') + 1)) / 1024;  // kB
  }
  return rss;
}

double ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

int write_store(const std::string& dir) {
  if (bench::corpus_docs().size() < 1000) {
    std::fprintf(stderr, "no corpus\n");
    return 2;
  }
  bench::write_corpus_store(dir);
  return 0;
}

int open_and_query(const std::string& dir, std::string_view query) {
  Result<Brindlex, PendingException> opened =
      open_store(dir, BrindlexOptions{.open_readonly_wal = true, .non_blocking_reads = true});
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  const OpenProfile profile = last_open_profile();
  const Rss after_open = resident_memory();
  Brindlex handle = std::move(opened).value();

  const auto start = std::chrono::steady_clock::now();
  const bool answered = store_search_query(handle, std::nullopt, {.query = query}, {}).ok();
  const auto query_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  const Rss after_query = resident_memory();
  if (!answered) {
    std::fprintf(stderr, "query failed\n");
    return 1;
  }
  std::printf("{\"pass_ms\": %.6f, \"term_directory_ms\": %.6f, \"derived_maps_ms\": %.6f, \"open_ms\": %.6f, "
              "\"first_query_ms\": %.6f, \"rss_anon_open_MB\": %.4f, \"rss_file_open_MB\": %.4f, "
              "\"rss_anon_query_MB\": %.4f, \"rss_file_query_MB\": %.4f}\n",
              ms(profile.phase_ns[static_cast<size_t>(OpenPhase::kPass)]),
              ms(profile.phase_ns[static_cast<size_t>(OpenPhase::kTermDirectory)]),
              ms(profile.phase_ns[static_cast<size_t>(OpenPhase::kDerivedMaps)]), ms(profile.open_ns),
              ms(static_cast<uint64_t>(query_ns.count())), after_open.anon_mb, after_open.file_mb, after_query.anon_mb,
              after_query.file_mb);
  close_handle(std::move(handle));
  return 0;
}

}  // namespace
}  // namespace brindlex

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 3 && first == "--write") return brindlex::write_store(argv[2]);
  if (argc == 3 && !first.starts_with("--")) return brindlex::open_and_query(argv[1], argv[2]);
  std::fprintf(stderr, "usage: %s --write DIR | %s DIR QUERY\n", argv[0], argv[0]);
  return 2;
}
