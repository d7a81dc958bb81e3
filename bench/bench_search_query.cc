// search_query end to end over the package corpus (BENCH_CORPUS, JSON lines
// with id, title, content and metadata), top 10 on one thread. Goals on the
// segment path: a boolean of three clauses under 200 µs, a quoted phrase
// under 1 ms. Also measured: the same queries on a view with a delta of
// recent rows and deletes, the re-tokenising CoreIndex path of stores
// without term-frequency postings (the slow path), and the evaluation and
// scoring phases apart. Every candidate is scored (no pruning), so a query
// of common words costs in proportion to its candidates; a phrase costs the
// tokenising of the stored texts of every row holding all its words. Skips
// when the corpus is absent.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_corpus.h"
#include "common/file.h"
#include "index/data_files.h"
#include "index/insert_delete.h"
#include "index/republish.h"
#include "search/query_eval.h"
#include "search/query_parser.h"
#include "search/search_query.h"
#include "search/weighted_bm25.h"

namespace brindlex {
namespace {

// The corpus in a store of its own, removed at exit. All but the last 200
// documents are folded into the base; those 200 and 200 deletes spread over
// the base sit in the delta of `mixed_view`.
class CorpusStore {
 public:
  explicit CorpusStore(bool tf_postings) {
    const std::vector<bench::CorpusDoc>& docs = bench::corpus_docs();
    if (docs.size() < 1000) return;
    char tmpl[] = "/tmp/brindlex-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (!open_data_files(dir_, nullptr).ok()) std::abort();
    Result<CoreIndex> core = open_core_index(dir_, false);
    if (!core.ok()) std::abort();
    core->tf_postings_complete = tf_postings;
    handle_ = open_index_handle_parts(std::move(core).value(), 1000.0, 1'000'000);
    auto insert = [&](const bench::CorpusDoc& d) {
      if (!insert_document(handle_->core, {d.id, d.content, d.title, d.metadata, nullptr}, false).ok()) {
        std::abort();
      }
    };
    const size_t folded = docs.size() - 200;
    for (size_t i = 0; i < folded; ++i) insert(docs[i]);
    fold_and_publish(*handle_);
    folded_view_ = handle_->published_view_cell.load();
    for (size_t i = folded; i < docs.size(); ++i) insert(docs[i]);
    for (size_t i = 0; i < 200; ++i) delete_by_external_id(handle_->core, docs[i * (folded / 200)].id);
    republish(*handle_);
    mixed_view_ = handle_->published_view_cell.load();
    if (mixed_view_->delta->valid.empty()) std::abort();  // the delta must not have been folded away
  }
  ~CorpusStore() {
    if (!dir_.empty()) (void)remove_dir_all(dir_);
  }

  bool loaded() const { return handle_ != nullptr; }
  IndexHandleParts& handle() const { return *handle_; }
  const PublishedView& folded_view() const { return *folded_view_; }
  const PublishedView& mixed_view() const { return *mixed_view_; }

 private:
  std::string dir_;
  std::shared_ptr<IndexHandleParts> handle_;
  Shared<PublishedView> folded_view_;
  Shared<PublishedView> mixed_view_;
};

const CorpusStore& tf_store() {
  static const CorpusStore* store = new CorpusStore(true);
  return *store;
}

const CorpusStore& plain_store() {
  static const CorpusStore* store = new CorpusStore(false);
  return *store;
}

enum class Target { FoldedView, MixedView, Retokenizing };

void BM_SearchQuery(benchmark::State& state, Target target, std::string_view query,
                    std::optional<std::string_view> default_operator) {
  const CorpusStore& store = target == Target::Retokenizing ? plain_store() : tf_store();
  if (!store.loaded()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  // The CoreIndex path drops rows that the view does not hold: it runs on
  // the view that is current with the CoreIndex.
  const PublishedView& view = target == Target::FoldedView ? store.folded_view() : store.mixed_view();
  SearchQueryArgs args{.query = query, .limit = 10, .default_operator = default_operator};
  size_t answered = 0;
  for (auto _ : state) {
    Result<std::vector<SearchResultRow>, BudgetExceeded> rows =
        execute_search_query(store.handle(), view, args);
    if (!rows.ok()) std::abort();
    answered = rows->size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(answered);
}

// The two phases of the segment path over the folded base, apart: the
// boolean evaluation alone, and the evaluation with weighted BM25 scoring.
void BM_EvalOnly(benchmark::State& state, std::string_view query) {
  const CorpusStore& store = tf_store();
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

void BM_EvalAndScore(benchmark::State& state, std::string_view query) {
  const CorpusStore& store = tf_store();
  if (!store.loaded()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  const QueryNode tree = parse_query(query, Occur::Should);
  const BaseSegment& base = *store.folded_view().base;
  for (auto _ : state) {
    std::vector<ScoredHit> hits =
        search_scored_base(base, tree, eval_bool_postings(base, tree), nullptr, 1.0f, 1.0f, 10);
    benchmark::DoNotOptimize(hits);
  }
}

BENCHMARK_CAPTURE(BM_EvalOnly, three_should, "python library documentation")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalOnly, must_should_not, "+python library -documentation")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalAndScore, three_should, "python library documentation")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvalAndScore, must_should_not, "+python library -documentation")
    ->Unit(benchmark::kMicrosecond);

#define BX_QUERY_BENCH(name, query, op)                                                 \
  BENCHMARK_CAPTURE(BM_SearchQuery, base_##name, Target::FoldedView, query, op)         \
      ->Unit(benchmark::kMicrosecond);                                                  \
  BENCHMARK_CAPTURE(BM_SearchQuery, view_##name, Target::MixedView, query, op)          \
      ->Unit(benchmark::kMicrosecond);                                                  \
  BENCHMARK_CAPTURE(BM_SearchQuery, retokenizing_##name, Target::Retokenizing, query, op) \
      ->Unit(benchmark::kMicrosecond)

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
