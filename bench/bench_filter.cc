// parse_filter: reading and validating filter texts (goal: a typical
// three-condition filter under 5 µs).
#include <benchmark/benchmark.h>

#include <string_view>

#include "index/filter.h"

namespace brindlex {
namespace {

void BM_ParseFilter(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto filter = parse_filter(text);
    benchmark::DoNotOptimize(filter);
  }
}

BENCHMARK_CAPTURE(BM_ParseFilter, one_equality, R"({"section": "games"})");
BENCHMARK_CAPTURE(BM_ParseFilter, three_conditions,
                  R"({"section": "games", "installed_size": {"$gte": 1000, "$lt": 50000}, )"
                  R"("arch": {"$in": ["amd64", "all"]}})");
BENCHMARK_CAPTURE(BM_ParseFilter, nested_or_not,
                  R"({"$or": [{"section": "games"}, {"priority": {"$ne": "optional"}}], )"
                  R"("$not": {"maintainer": {"$exists": false}}, "installed_size": {"$gt": 1e3}})");

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
