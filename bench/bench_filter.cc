// The filter language: parse_filter over typical texts (goal: a three-condition
// filter under 5 µs), and evaluation over the corpus's metadata (goal:
// equality, "$in" and numeric ranges over 64,000 rows under 50 µs each) on the
// CoreIndex, on a folded view's base, and on a view with a delta of recent
// rows and deletes. The corpus (BENCH_CORPUS, JSON lines with id, title,
// content and metadata) is inserted once through the real insert; evaluation
// reads only the value postings and numeric indexes, so the documents' texts
// are left out. The corpus benchmarks skip when the file is absent.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "common/json.h"
#include "index/data_files.h"
#include "index/filter.h"
#include "index/filter_eval.h"
#include "index/insert_delete.h"
#include "index/republish.h"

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

struct CorpusDoc {
  std::string id;
  std::string metadata;
};

std::vector<CorpusDoc> read_corpus() {
  std::vector<CorpusDoc> docs;
  const char* path = std::getenv("BENCH_CORPUS");
  std::ifstream in(path != nullptr ? path : "/tmp/bench-corpus/debian.jsonl");
  std::string line;
  JsonReader reader;
  while (std::getline(in, line)) {
    Result<JsonValue, JsonError> v = reader.parse(line);
    if (!v.ok() || !v->is_object()) continue;
    const JsonValue* id = v->find("id");
    const JsonValue* metadata = v->find("metadata");
    if (id == nullptr || !id->is_string()) continue;
    docs.push_back({id->as_string(), metadata != nullptr ? to_json(*metadata) : "{}"});
  }
  return docs;
}

// The corpus in a store of its own, removed at exit. All but the last 200
// documents are folded into the base; those 200 and 200 deletes spread over
// the base sit in the delta of `mixed_view`.
class CorpusStore {
 public:
  CorpusStore() {
    std::vector<CorpusDoc> docs = read_corpus();
    if (docs.size() < 1000) return;
    char tmpl[] = "/tmp/brindlex-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (!open_data_files(dir_, nullptr).ok()) std::abort();
    Result<CoreIndex> core = open_core_index(dir_, false);
    if (!core.ok()) std::abort();
    handle_ = open_index_handle_parts(std::move(core).value(), 1000.0, 1'000'000);
    auto insert = [&](const CorpusDoc& d) {
      if (!insert_document(handle_->core, {d.id, "", std::nullopt, d.metadata, nullptr}, false).ok()) std::abort();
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
  const CoreIndex& core() const { return handle_->core; }
  const PublishedView& folded_view() const { return *folded_view_; }
  const PublishedView& mixed_view() const { return *mixed_view_; }

 private:
  std::string dir_;
  std::shared_ptr<IndexHandleParts> handle_;
  Shared<PublishedView> folded_view_;
  Shared<PublishedView> mixed_view_;
};

const CorpusStore& corpus_store() {
  static const CorpusStore* store = new CorpusStore();
  return *store;
}

enum class Target { Core, FoldedView, MixedView };

void BM_EvalFilter(benchmark::State& state, Target target, std::string_view text) {
  const CorpusStore& store = corpus_store();
  if (!store.loaded()) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  Result<FilterValue, std::string> filter = parse_filter(text);
  if (!filter.ok()) {
    state.SkipWithError(filter.error().c_str());
    return;
  }
  const PublishedView& view = target == Target::FoldedView ? store.folded_view() : store.mixed_view();
  uint64_t selected = 0;
  for (auto _ : state) {
    RowSet rows = target == Target::Core ? eval_filter_bitmap(store.core(), *filter)
                                         : eval_filter_segments(*view.base, *view.delta, *filter);
    selected = rows.cardinality();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(selected);
  state.counters["live"] = static_cast<double>(store.core().valid.cardinality());
}

#define BX_FILTER_BENCH(name, text)                                        \
  BENCHMARK_CAPTURE(BM_EvalFilter, core_##name, Target::Core, text);       \
  BENCHMARK_CAPTURE(BM_EvalFilter, base_##name, Target::FoldedView, text); \
  BENCHMARK_CAPTURE(BM_EvalFilter, view_##name, Target::MixedView, text)

BX_FILTER_BENCH(eq_section, R"({"section": "games"})");
BX_FILTER_BENCH(eq_common_arch, R"({"arch": "all"})");
BX_FILTER_BENCH(in_section, R"({"section": {"$in": ["games", "utils", "devel", "libs"]}})");
BX_FILTER_BENCH(range_size, R"({"installed_size": {"$gte": 1000, "$lt": 50000}})");
BX_FILTER_BENCH(gt_size, R"({"installed_size": {"$gt": 10000}})");
BX_FILTER_BENCH(eq_size, R"({"installed_size": 3218736})");
BX_FILTER_BENCH(ne_priority, R"({"priority": {"$ne": "optional"}})");
BX_FILTER_BENCH(id, R"({"id": "0ad-data"})");
BX_FILTER_BENCH(three_conditions, R"({"section": "games", "installed_size": {"$gte": 1000, "$lt": 50000}, )"
                                  R"("arch": {"$in": ["amd64", "all"]}})");
BX_FILTER_BENCH(or_not, R"({"$or": [{"section": "games"}, {"priority": {"$ne": "optional"}}], )"
                        R"("$not": {"maintainer": {"$exists": false}}, "installed_size": {"$gt": 1e3}})");

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
