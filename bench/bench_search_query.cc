// search_query end to end over the package corpus (BENCH_CORPUS, JSON lines
// with id, title, content and metadata), top 10 on one thread. Goals on the
// segment path: a boolean of three clauses under 200 µs, a quoted phrase
// under 1 ms. Also measured: the same queries on a view with a delta of
// recent rows and deletes, the re-tokenising CoreIndex path of stores
// without term-frequency postings (the slow path), and the evaluation and
// scoring phases apart (EvalAndScore scores every candidate, as
// search_scored_base answers; the driver scores only the rows that can reach
// the window, and verifies a phrase only for rows that would enter it).
// Skips when the corpus is absent.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_store.h"
#include "search/query_eval.h"
#include "search/query_parser.h"
#include "search/search_query.h"
#include "search/weighted_bm25.h"

namespace brindlex {
namespace {

const bench::CorpusHandle& tf_store() {
  static const bench::CorpusHandle* store = new bench::CorpusHandle({.tf_postings = true});
  return *store;
}

const bench::CorpusHandle& plain_store() {
  static const bench::CorpusHandle* store = new bench::CorpusHandle({.tf_postings = false});
  return *store;
}

enum class Target { FoldedView, MixedView, Retokenizing };

void BM_SearchQuery(benchmark::State& state, Target target, std::string_view query,
                    std::optional<std::string_view> default_operator) {
  const bench::CorpusHandle& store = target == Target::Retokenizing ? plain_store() : tf_store();
  if (!store.loaded()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  // The CoreIndex path drops rows that the view does not hold: it runs on
  // the view that is current with the CoreIndex.
  const PublishedView& view = target == Target::FoldedView ? store.folded_view() : store.mixed_view();
  SearchQueryArgs args{.query = query, .result = {.limit = 10}, .default_operator = default_operator};
  size_t answered = 0;
  for (auto _ : state) {
    Result<std::vector<SearchResultRow>, BudgetExceeded> rows = execute_search_query(store.handle(), view, args);
    if (!rows.ok()) std::abort();
    answered = rows->size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(answered);
}

// The two phases of the segment path over the folded base, apart: the
// boolean evaluation alone, and the evaluation with weighted BM25 scoring.
void BM_EvalOnly(benchmark::State& state, std::string_view query) {
  const bench::CorpusHandle& store = tf_store();
  if (!store.loaded()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  const QueryNode tree = parse_query(query, Occur::Should);
  uint64_t candidates = 0;
  for (auto _ : state) {
    RowSet rows = eval_bool_postings(*store.folded_view().base, tree);
    candidates = rows.cardinality();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["candidates"] = static_cast<double>(candidates);
}

// `best`: only the best 10 hits, as the driver scores; otherwise every
// candidate.
void BM_EvalAndScore(benchmark::State& state, std::string_view query, bool best) {
  const bench::CorpusHandle& store = tf_store();
  if (!store.loaded()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  const QueryNode tree = parse_query(query, Occur::Should);
  const BaseSegment& base = *store.folded_view().base;
  for (auto _ : state) {
    RowSet candidates = eval_bool_postings(base, tree);
    std::vector<ScoredHit> hits = best ? best_scored_base(base, tree, std::move(candidates), nullptr, 1.0f, 1.0f, 10)
                                       : search_scored_base(base, tree, std::move(candidates), nullptr, 1.0f, 1.0f, 10);
    benchmark::DoNotOptimize(hits);
  }
}

BENCHMARK_CAPTURE(BM_EvalOnly, three_should, "python library documentation")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalOnly, must_should_not, "+python library -documentation")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalAndScore, three_should, "python library documentation", false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalAndScore, must_should_not, "+python library -documentation", false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalAndScore, three_should_best, "python library documentation", true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalAndScore, must_should_not_best, "+python library -documentation", true)
    ->Unit(benchmark::kMicrosecond);

#define BX_QUERY_BENCH(name, query, op)                                                                         \
  BENCHMARK_CAPTURE(BM_SearchQuery, base_##name, Target::FoldedView, query, op)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(BM_SearchQuery, view_##name, Target::MixedView, query, op)->Unit(benchmark::kMicrosecond);  \
  BENCHMARK_CAPTURE(BM_SearchQuery, retokenizing_##name, Target::Retokenizing, query, op)->Unit(benchmark::kMicrosecond)

BX_QUERY_BENCH(three_should, "python library documentation", std::nullopt);
BX_QUERY_BENCH(three_must, "python library documentation", "and");
BX_QUERY_BENCH(must_should_not, "+python library -documentation", std::nullopt);
BX_QUERY_BENCH(and_or_not, "server AND (web OR http) NOT proxy", std::nullopt);
BX_QUERY_BENCH(fields_boosts, "title:python^2 body:module library", std::nullopt);
BX_QUERY_BENCH(phrase_game_engine, "\"game engine\"", std::nullopt);
BX_QUERY_BENCH(phrase_window_manager, "\"window manager\"", std::nullopt);
BX_QUERY_BENCH(phrase_web_server, "\"web server\"", std::nullopt);
BX_QUERY_BENCH(phrase_command_line, "\"command line\"", std::nullopt);
BX_QUERY_BENCH(phrase_should_term_must, "\"command line\" +tool", std::nullopt);
BX_QUERY_BENCH(phrase_must_term_must, "+\"window manager\" +light", std::nullopt);
BX_QUERY_BENCH(not_only, "NOT python", std::nullopt);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
