// BM25 top-10 over the corpus of BENCH_CORPUS (JSON lines with title and
// content), indexed here as one base segment: title and body postings with
// their term counts and the per-row lengths, from `tokenize`. Each query is
// scored with WAND and exhaustively; the exhaustive figure includes cutting
// its full hit list to the best 10 with rank_and_page, as the driver does.
// Skips when the corpus is absent.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/row_set.h"
#include "index/segments.h"
#include "index/text.h"
#include "search/bm25.h"
#include "search/ranking.h"

namespace brindlex {
namespace {

struct CorpusIndex {
  PostingMap title_postings, body_postings;
  TfPostingMap title_tf, body_tf;
  std::vector<uint32_t> lengths;
  RowSet valid;
  uint64_t total_length = 0;
};

// Accumulates one field's postings in row order.
class FieldBuilder {
 public:
  // Adds the row's words; answers how many there were.
  size_t add(Row row, const std::string& text) {
    std::vector<std::string> words = tokenize(text);
    StringMap<uint32_t> counts;
    for (const std::string& w : words) ++counts[w];
    for (const auto& [w, c] : counts) {
      auto& [rows, tf] = terms_[w];
      rows.push_back(row);
      tf.push_back(static_cast<uint16_t>(std::min<uint32_t>(c, 65535)));
    }
    return words.size();
  }

  void finish(PostingMap& postings, TfPostingMap& tf) {
    for (auto& [w, entry] : terms_) {
      postings.emplace(make_shared_text(w), std::make_shared<RowSet>(RowSet::from_sorted(entry.first.data(), entry.first.size())));
      tf.emplace(make_shared_text(w), std::make_shared<TfList>(std::move(entry.second)));
    }
  }

 private:
  StringMap<std::pair<std::vector<Row>, TfList>> terms_;
};

const CorpusIndex* corpus_index() {
  static const CorpusIndex* index = []() -> const CorpusIndex* {
    const char* path = std::getenv("BENCH_CORPUS");
    std::ifstream in(path != nullptr ? path : "/tmp/bench-corpus/debian.jsonl");
    if (!in) return nullptr;
    auto* out = new CorpusIndex();
    FieldBuilder titles, bodies;
    JsonReader reader;
    std::string line;
    auto text = [](const JsonValue& doc, const char* key) {
      const JsonValue* v = doc.find(key);
      return v != nullptr && v->is_string() ? v->as_string() : std::string();
    };
    while (std::getline(in, line)) {
      Result<JsonValue, JsonError> doc = reader.parse(line);
      if (!doc.ok() || !doc->is_object()) continue;
      Row row = static_cast<Row>(out->lengths.size());
      size_t len = titles.add(row, text(*doc, "title")) + bodies.add(row, text(*doc, "content"));
      out->lengths.push_back(static_cast<uint32_t>(len));
      out->total_length += len;
      out->valid.add(row);
    }
    titles.finish(out->title_postings, out->title_tf);
    bodies.finish(out->body_postings, out->body_tf);
    return out->lengths.empty() ? nullptr : out;
  }();
  return index;
}

// The scorer inputs of one query, built as the segment driver builds them.
struct PreparedQuery {
  std::vector<Bm25Term> terms;
  RowSet candidates;
};

PreparedQuery prepare(const CorpusIndex& index, const std::vector<std::string>& tokens, bool match_any) {
  PreparedQuery q;
  uint64_t n = index.valid.cardinality();
  auto field = [&](const PostingMap& postings, const TfPostingMap& tf, const std::string& t) {
    Bm25Field f;
    if (auto it = postings.find(std::string_view(t)); it != postings.end()) {
      f.postings = it->second.get();
      f.weight = bm25_idf(n, it->second->cardinality());
    }
    if (auto it = tf.find(std::string_view(t)); it != tf.end()) f.tf = *it->second;
    return f;
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    Bm25Term term{field(index.title_postings, index.title_tf, tokens[i]),
                  field(index.body_postings, index.body_tf, tokens[i])};
    RowSet rows;
    if (term.title.postings != nullptr) rows |= *term.title.postings;
    if (term.body.postings != nullptr) rows |= *term.body.postings;
    if (i == 0) {
      q.candidates = std::move(rows);
    } else if (match_any) {
      q.candidates |= rows;
    } else {
      q.candidates &= rows;
    }
    q.terms.push_back(term);
  }
  q.candidates &= index.valid;
  return q;
}

constexpr uint64_t kTopK = 10;

void run_query(benchmark::State& state, std::vector<std::string> tokens, bool match_any, bool wand) {
  const CorpusIndex* index = corpus_index();
  if (index == nullptr) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  PreparedQuery q = prepare(*index, tokens, match_any);
  uint64_t n = index->valid.cardinality();
  DocLengthFn len = DocLengthFn::column(index->lengths);
  PageWindow window{0, kTopK, kTopK};
  for (auto _ : state) {
    std::vector<ScoredHit> hits = top_k_bm25(q.candidates, q.terms, kTopK, n, index->total_length, len, wand);
    if (!wand) hits = rank_and_page(std::move(hits), window);
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["candidates"] = static_cast<double>(q.candidates.cardinality());
}

// The candidate collection that precedes scoring in the driver, for scale.
void BM_Candidates(benchmark::State& state, std::vector<std::string> tokens, bool match_any) {
  const CorpusIndex* index = corpus_index();
  if (index == nullptr) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(prepare(*index, tokens, match_any));
}

void BM_Wand(benchmark::State& state, std::vector<std::string> tokens, bool match_any) {
  run_query(state, std::move(tokens), match_any, true);
}
void BM_Exhaustive(benchmark::State& state, std::vector<std::string> tokens, bool match_any) {
  run_query(state, std::move(tokens), match_any, false);
}

void BM_ExhaustiveScoringOnly(benchmark::State& state, std::vector<std::string> tokens, bool match_any) {
  const CorpusIndex* index = corpus_index();
  if (index == nullptr) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  PreparedQuery q = prepare(*index, tokens, match_any);
  DocLengthFn len = DocLengthFn::column(index->lengths);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        top_k_bm25(q.candidates, q.terms, kTopK, index->valid.cardinality(), index->total_length, len, false));
  }
}

#define BM25_QUERY(name, match_any, ...)                                                           \
  BENCHMARK_CAPTURE(BM_Wand, name, std::vector<std::string>{__VA_ARGS__}, match_any)               \
      ->Unit(benchmark::kMicrosecond);                                                            \
  BENCHMARK_CAPTURE(BM_Exhaustive, name, std::vector<std::string>{__VA_ARGS__}, match_any)         \
      ->Unit(benchmark::kMicrosecond);                                                            \
  BENCHMARK_CAPTURE(BM_ExhaustiveScoringOnly, name, std::vector<std::string>{__VA_ARGS__}, match_any) \
      ->Unit(benchmark::kMicrosecond);                                                            \
  BENCHMARK_CAPTURE(BM_Candidates, name, std::vector<std::string>{__VA_ARGS__}, match_any)         \
      ->Unit(benchmark::kMicrosecond)

// Rows holding the words in the debian corpus: library 37%, provides 32%,
// package 60%, the 85%, python 8%.
BM25_QUERY(library, false, "library");
BM25_QUERY(package, false, "package");
BM25_QUERY(the, false, "the");
BM25_QUERY(library_provides, false, "library", "provides");
BM25_QUERY(package_library, false, "package", "library");
BM25_QUERY(python_library, false, "python", "library");
BM25_QUERY(any_python_library, true, "python", "library");
BM25_QUERY(any_library_provides, true, "library", "provides");

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
