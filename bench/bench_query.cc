// Lexing and parsing of typical search_query strings.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "search/query_parser.h"

namespace brindlex {
namespace {

// Times lex_query and parse_query over one shared list of five query strings, then parse_query
// alone over a generated string whose length follows the benchmark argument. An iteration of the
// first two takes the whole list, so their times cover five queries.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = {
      "python library",
      "+linux -windows kernel module",
      "title:(network OR wireless) driver^2",
      "\"command line\" AND (tool OR utility) NOT gui",
      "body:\"shared library\"^1.5 title:dev +lib64 -dbg",
  };
  return q;
}

void BM_LexQuery(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& q : queries()) benchmark::DoNotOptimize(lex_query(q));
  }
  // Items are queries, not passes: 1000 iterations report 5000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(queries().size()));
}
BENCHMARK(BM_LexQuery);

void BM_ParseQuery(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& q : queries()) benchmark::DoNotOptimize(parse_query(q, Occur::Should));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(queries().size()));
}
BENCHMARK(BM_ParseQuery);

// A long query with nested groups: the parse stays linear in its length.
void BM_ParseLongQuery(benchmark::State& state) {
  std::string q;
  for (int i = 0; i < state.range(0); ++i) {
    // The number keeps the first term of each group distinct: alpha0, alpha1 and so on.
    q += "title:(alpha" + std::to_string(i) + " OR \"beta gamma\"^2) -delta AND ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(parse_query(q, Occur::Should));
  // Counting bytes makes the two lengths comparable: a linear parse shows about the same bytes per
  // second at 10 and at 1000 groups.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(q.size()));
}
BENCHMARK(BM_ParseLongQuery)->Arg(10)->Arg(1000);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
