// BM25 top-10 over the corpus of BENCH_CORPUS (JSON lines with id, title,
// content and metadata), inserted into a store and published as views:
// - "base": one view whose base holds every document, scored from the base's
//   own maps (the single-segment variant of search_bm25);
// - "view": a base of the first 90% of the documents and a delta of the rest,
//   scored from postings joined per query with term_postings_bitmap (the
//   two-segment variant; the join is timed with the scoring).
// Each query runs with WAND, exhaustively (including the cut of its full hit
// list to the best 10 with rank_and_page, as a driver with a phrase check
// does), exhaustively keeping only the best 10 while scoring (as the driver
// does without one) and exhaustively without any cut; the candidates of the
// base are collected once, outside the timing. Skips when the corpus is
// absent.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_store.h"
#include "common/row_set.h"
#include "index/segments.h"
#include "index/text.h"
#include "search/bm25.h"
#include "search/ranking.h"

namespace brindlex {
namespace {

constexpr uint64_t kTopK = 10;

// The corpus in a temporary store, with the two views.
class CorpusStore {
 public:
  CorpusStore() {
    const std::vector<bench::CorpusDoc>& docs = bench::corpus_docs();
    parts_ = open_index_handle_parts(dir_.open_core(), 4.0, 256);
    size_t split = docs.size() - docs.size() / 10;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (i == split) fold_and_publish(*parts_);
      insert_corpus_doc(parts_->core, docs[i], bench::CorpusFields::All, true);
    }
    base_ = build_full_view(parts_->core);
    view_ = std::make_shared<PublishedView>(
        PublishedView{parts_->published_view_cell.load()->base, std::make_shared<DeltaSegment>(parts_->core.delta)});
  }

  const PublishedView& base() const { return *base_; }
  const PublishedView& view() const { return *view_; }

 private:
  // Declared first so that the directory goes after the handle.
  bench::TempStoreDir dir_;
  std::shared_ptr<IndexHandleParts> parts_;
  Shared<PublishedView> base_;
  Shared<PublishedView> view_;
};

const CorpusStore* corpus_store() {
  static const CorpusStore* store = bench::corpus_docs().empty() ? nullptr : new CorpusStore();
  return store;
}

// The scorer inputs of one query, built as the segment driver builds them.
struct PreparedQuery {
  std::vector<TermPostings> joined;  // the two-segment variant's postings
  std::vector<Bm25Term> terms;
  RowSet candidates;
  uint64_t n = 0;
  uint64_t total_length = 0;
  std::optional<DocLengthFn> doc_length;
};

Bm25Field base_field(const PostingMap& postings, const TfPostingMap& tf, std::string_view token, uint64_t n) {
  Bm25Field f = bm25_field(postings, tf, token);
  if (f.postings != nullptr) f.weight = bm25_idf(n, f.postings->cardinality());
  return f;
}

Bm25Field joined_field(std::vector<TermPostings>& joined, std::optional<TermPostings> tp, uint64_t n) {
  if (!tp) return {};
  joined.push_back(std::move(*tp));
  Bm25Field f = bm25_field(joined.back());
  f.weight = bm25_idf(n, f.postings->cardinality());
  return f;
}

// Nothing is deleted in these views, so document frequencies are the plain
// sizes of the postings.
PreparedQuery prepare(const PublishedView& v, const std::string& query, bool match_any) {
  const BaseSegment& base = *v.base;
  const DeltaSegment& delta = *v.delta;
  bool two_segments = !delta.valid.empty();
  std::vector<std::string> tokens = tokenize(query);
  PreparedQuery q;
  RowSet universe = two_segments ? base.valid | delta.valid : base.valid;
  q.n = universe.cardinality();
  q.joined.reserve(2 * tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    // One field of the term, from both segments or from the base alone.
    auto field = [&](TextField f) {
      const TextFieldIndex<SharedMap>& in_base = base.text[f];
      if (!two_segments) return base_field(in_base.postings, in_base.tf_postings, tokens[i], q.n);
      const TextFieldIndex<Owned>& in_delta = delta.text[f];
      return joined_field(q.joined,
                          term_postings_bitmap(in_base.postings, in_delta.postings, in_base.tf_postings,
                                               in_delta.tf_postings, tokens[i]),
                          q.n);
    };
    Bm25Term term;
    term.title = field(TextField::Title);
    term.body = field(TextField::Body);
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
  q.candidates &= universe;
  q.total_length = base.doc_length_sum + (two_segments ? delta.doc_length_sum : 0);
  q.doc_length = two_segments ? DocLengthFn::segments(base, delta) : DocLengthFn::column(base.doc_lengths);
  return q;
}

enum class Mode { kWand, kExhaustive, kExhaustiveBest, kScoringOnly };

void BM_Bm25(benchmark::State& state, bool two_segments, std::string query, bool match_any, Mode mode) {
  const CorpusStore* store = corpus_store();
  if (store == nullptr) {
    state.SkipWithError("corpus not found (BENCH_CORPUS)");
    return;
  }
  const PublishedView& v = two_segments ? store->view() : store->base();
  PageWindow window{0, kTopK, kTopK};
  PreparedQuery q = prepare(v, query, match_any);
  for (auto _ : state) {
    // The two-segment variant joins the postings on every query.
    if (two_segments) q = prepare(v, query, match_any);
    const ExhaustiveKeep keep = mode == Mode::kExhaustiveBest ? ExhaustiveKeep::kBestK : ExhaustiveKeep::kAll;
    std::vector<ScoredHit> hits =
        top_k_bm25(q.candidates, q.terms, kTopK, q.n, q.total_length, *q.doc_length, mode == Mode::kWand, keep);
    if (mode == Mode::kExhaustive || mode == Mode::kExhaustiveBest) hits = rank_and_page(std::move(hits), window);
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["candidates"] = static_cast<double>(q.candidates.cardinality());
}

// Rows holding the words in the debian corpus: library 37%, provides 32%,
// package 60%, the 85%, python 8%.
#define BM25_QUERY(name, query, match_any)                                                                      \
  BENCHMARK_CAPTURE(BM_Bm25, wand_##name, false, query, match_any, Mode::kWand)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(BM_Bm25, exhaustive_##name, false, query, match_any, Mode::kExhaustive)                     \
      ->Unit(benchmark::kMicrosecond);                                                                          \
  BENCHMARK_CAPTURE(BM_Bm25, exhaustive_best_##name, false, query, match_any, Mode::kExhaustiveBest)            \
      ->Unit(benchmark::kMicrosecond);                                                                          \
  BENCHMARK_CAPTURE(BM_Bm25, exhaustive_no_cut_##name, false, query, match_any, Mode::kScoringOnly)             \
      ->Unit(benchmark::kMicrosecond)

BM25_QUERY(library, "library", false);
BM25_QUERY(package, "package", false);
BM25_QUERY(the, "the", false);
BM25_QUERY(library_provides, "library provides", false);
BM25_QUERY(package_library, "package library", false);
BM25_QUERY(python_library, "python library", false);
BM25_QUERY(any_python_library, "python library", true);
BM25_QUERY(any_library_provides, "library provides", true);

BENCHMARK_CAPTURE(BM_Bm25, view_wand_library, true, "library", false, Mode::kWand)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Bm25, view_exhaustive_library, true, "library", false, Mode::kExhaustive)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Bm25, view_wand_library_provides, true, "library provides", false, Mode::kWand)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
