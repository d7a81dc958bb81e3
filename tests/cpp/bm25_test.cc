#include "search/bm25.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bm25_corpus.h"

namespace brindlex {
namespace {

using bm25_test::bits;
using bm25_test::Doc;

TEST(Bm25Test, IdfFollowsTheFormulaAndClampsDf) {
  struct Case {
    uint64_t n, df;
  };
  for (Case c : {Case{1, 1}, Case{10, 1}, Case{10, 9}, Case{10, 10}, Case{63712, 19000}, Case{uint64_t{1} << 40, 1},
                 Case{uint64_t{1} << 40, (uint64_t{1} << 40) - 3}}) {
    float got = bm25_idf(c.n, c.df);
    float rest = static_cast<float>(c.n - c.df) + 0.5f;
    float held = static_cast<float>(c.df) + 0.5f;
    EXPECT_EQ(bits(got), bits(logf(rest / held + 1.0f))) << c.n << " " << c.df;
    double exact = std::log((static_cast<double>(c.n - c.df) + 0.5) / (static_cast<double>(c.df) + 0.5) + 1.0);
    EXPECT_NEAR(got, exact, 1e-6 * exact + 1e-7) << c.n << " " << c.df;
  }
  EXPECT_EQ(bm25_idf(0, 5), 0.0f);
  EXPECT_EQ(bm25_idf(5, 0), 0.0f);
  EXPECT_EQ(bits(bm25_idf(10, 25)), bits(bm25_idf(10, 10)));  // df above n counts as n
  EXPECT_EQ(bits(bm25_idf(10, 10)), bits(logf(0.5f / 10.5f + 1.0f)));
}

TEST(Bm25Test, AverageLengthHasAFloorOfOne) {
  EXPECT_EQ(bm25_avgdl(17, 4), 4.25f);
  EXPECT_EQ(bm25_avgdl(10, 0), 10.0f);  // n 0 divides by 1
  EXPECT_EQ(bm25_avgdl(3, 5), 1.0f);    // total below n
  EXPECT_EQ(bm25_avgdl(0, 5), 1.0f);
  EXPECT_EQ(bm25_avgdl(0, 0), 1.0f);
  // A stored length of 0 is scored as 1.
  EXPECT_EQ(bits(bm25_length_factor(0, 3.0f)), bits(bm25_length_factor(1, 3.0f)));
}

TEST(Bm25Test, DocLengthReaders) {
  std::vector<uint32_t> column = {3, 0, 7};
  EXPECT_EQ(column_value_or_zero(column, 2), 7u);
  EXPECT_EQ(column_value_or_zero(column, 3), 0u);
  EXPECT_EQ(DocLengthFn::column(column)(0), 3u);
  EXPECT_EQ(DocLengthFn::column(column)(UINT32_MAX), 0u);

  BaseSegment base;
  base.doc_lengths = {5, 6, 7};  // rows 0..2
  DeltaSegment delta;
  delta.row_base = 4;
  delta.doc_lengths = {9, 11};  // rows 4, 5
  std::vector<std::pair<Row, uint32_t>> want = {{0, 5}, {2, 7}, {3, 0}, {4, 9}, {5, 11}, {6, 0}, {UINT32_MAX, 0}};
  for (auto [row, len] : want) EXPECT_EQ(segment_doc_length(base, delta, row), len) << row;
}

// A small table of documents: repeated words, a word in title and body, a
// title-only and an empty document, and one stored length of 0.
class Bm25TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = {
        {{"fast", "compiler"}, {"fast", "fast", "compiler", "tools"}},
        {{"editor"}, {"text", "editor", "fast"}},
        {{}, {"compiler", "compiler", "compiler", "compiler", "compiler", "compiler"}},
        {{"fast"}, {}},
        {{"library"}, {"compiler", "library", "runtime", "library"}},
        {{}, {}},
        {{"fast", "fast"}, {"fast"}},
        {{"compiler"}, {"compiler"}},
    };
    image_ = bm25_test::build_segment(docs_, 0, docs_.size());
    image_.lengths[7] = 0;
    live_.assign(docs_.size(), true);
  }

  RowSet live_rows() const {
    RowSet rows;
    for (size_t i = 0; i < live_.size(); ++i) {
      if (live_[i]) rows.add(static_cast<Row>(i));
    }
    return rows;
  }

  // Every scorer against the reference, for candidates holding a token and
  // for every live row (rows without a token score 0.0 exhaustively).
  void check_query(const std::vector<std::string>& tokens) {
    SCOPED_TRACE(::testing::PrintToString(tokens));
    RowSet live = live_rows();
    std::vector<Bm25Term> terms = bm25_test::make_terms(image_, tokens, live);
    uint64_t n = live.cardinality();
    uint64_t total = bm25_test::sum_lengths(image_.lengths, live);
    DocLengthFn len = DocLengthFn::column(image_.lengths);
    Bm25Context context{terms, bm25_avgdl(total, n), len};
    auto want = [&](Row r) { return bits(bm25_test::reference_score(docs_, image_.lengths, live_, r, tokens)); };

    live.for_each([&](Row r) {
      EXPECT_EQ(bits(bm25_score_row(context, r)), want(r)) << "row " << r;
      std::vector<ScoredHit> one = top_k_bm25(RowSet{r}, terms, 10, n, total, len, false);
      ASSERT_EQ(one.size(), 1u);
      EXPECT_EQ(bits(one[0].score), want(r)) << "row " << r;
    });

    std::vector<ScoredHit> all = top_k_bm25(live, terms, 0, n, total, len, true);
    ASSERT_EQ(all.size(), live.cardinality());
    std::vector<Row> rows = live.to_vector();
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].row, rows[i]);
      EXPECT_EQ(bits(all[i].score), want(all[i].row)) << "row " << all[i].row;
    }

    RowSet candidates = bm25_test::candidates_of(image_, tokens, live, true);
    std::vector<ScoredHit> wand = top_k_bm25(candidates, terms, 1000, n, total, len, true);
    ASSERT_EQ(wand.size(), candidates.cardinality());
    for (size_t i = 0; i < wand.size(); ++i) {
      EXPECT_EQ(bits(wand[i].score), want(wand[i].row)) << "row " << wand[i].row;
      if (i > 0) {
        EXPECT_TRUE(ranks_before(wand[i - 1], wand[i]));
      }
    }
  }

  std::vector<Doc> docs_;
  bm25_test::SegmentImage image_;
  std::vector<bool> live_;
};

const std::vector<std::vector<std::string>> kTableQueries = {
    {"fast"}, {"compiler"}, {"fast", "compiler"}, {"compiler", "fast", "runtime"}, {"absent", "fast"}, {"library"}};

TEST_F(Bm25TableTest, ScoresMatchReference) {
  for (const auto& q : kTableQueries) check_query(q);
}

TEST_F(Bm25TableTest, ScoresMatchReferenceAfterDeletes) {
  // Deleted rows stay in the postings; they leave N, df and the total length.
  float before = bm25_test::reference_score(docs_, image_.lengths, live_, 3, {"fast"});
  live_[0] = live_[6] = false;
  EXPECT_NE(bits(before), bits(bm25_test::reference_score(docs_, image_.lengths, live_, 3, {"fast"})));
  for (const auto& q : kTableQueries) check_query(q);
  live_[3] = live_[1] = false;  // every live holder of "fast" in its title is gone
  for (const auto& q : kTableQueries) check_query(q);
}

TEST(Bm25Test, ZeroAndMissingCountsContributeNothing) {
  // Rows 1, 3, 5 and 100..199 hold the token; row 3's count is 0 and rows
  // from 5 on lie past the end of the list.
  RowSet postings{1, 3, 5};
  postings.add_range(100, 200);
  std::vector<uint16_t> tf = {2, 0};
  std::vector<uint32_t> lengths(200, 4);
  std::vector<Bm25Term> terms = {Bm25Term{Bm25Field{&postings, tf, 1.5f}, Bm25Field{}}};
  DocLengthFn len = DocLengthFn::column(lengths);
  float k = ((4.0f / 4.0f) * 0.75f + 0.25f) * 1.2f;
  float row1 = ((2.2f * 2.0f) * 1.5f) / (2.0f + k);

  // A few candidates among many postings, and every holder.
  for (const RowSet& candidates : {RowSet{1, 3, 5}, postings}) {
    std::vector<ScoredHit> hits = top_k_bm25(candidates, terms, 0, 200, 800, len, false);
    ASSERT_EQ(hits.size(), candidates.cardinality());
    EXPECT_EQ(bits(hits[0].score), bits(row1));
    for (size_t i = 1; i < hits.size(); ++i) EXPECT_EQ(hits[i].score, 0.0f) << hits[i].row;
  }
  // WAND answers zero-scored holders too.
  std::vector<ScoredHit> wand = top_k_bm25(RowSet{1, 3, 5}, terms, 5, 200, 800, len, true);
  ASSERT_EQ(wand.size(), 3u);
  EXPECT_EQ(wand[0].row, 1u);
  EXPECT_EQ(bits(wand[0].score), bits(row1));
  EXPECT_EQ(wand[1].row, 5u);  // equal scores: larger row first
  EXPECT_EQ(wand[2].row, 3u);

  // Without a count list the field adds nothing anywhere.
  terms[0].title.tf = {};
  for (const ScoredHit& h : top_k_bm25(postings, terms, 0, 200, 800, len, false)) EXPECT_EQ(h.score, 0.0f);
}

// The pruning bounds against the float arithmetic they bound, by brute
// force: per field, and for float sums of bounds, or of a row's own
// contributions and bounds of the others, in random orders, against the
// row's score summed in its fixed order.
TEST(Bm25Test, ContributionBoundsHoldInEveryFloatSum) {
  std::mt19937_64 rng(20261218);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  // Weights of every scale the scorers meet, down to subnormal products.
  auto weight = [&] {
    switch (rng() % 4) {
      case 0: return static_cast<float>(uniform(0.0, 1e-3));
      case 1: return static_cast<float>(std::ldexp(uniform(1.0, 2.0), -140 + static_cast<int>(rng() % 20)));
      case 2: return static_cast<float>(uniform(1.0, 1e4));
      default: return static_cast<float>(uniform(0.0, 20.0));
    }
  };
  for (int trial = 0; trial < 20000; ++trial) {
    const size_t n = 1 + rng() % (trial % 8 == 0 ? 64 : 8);
    const float k = bm25_length_factor(static_cast<uint32_t>(rng() % 5000), static_cast<float>(uniform(1.0, 500.0)));
    std::vector<float> contributions(n), bounds(n);
    float score = 0.0f;
    for (size_t f = 0; f < n; ++f) {
      const float w = weight();
      const uint32_t tf = 1 + static_cast<uint32_t>(rng() % (rng() % 2 == 0 ? 4 : 65535));
      contributions[f] = bm25_contribution(tf, w, k);
      bounds[f] = bm25_contribution_bound(w, n);
      ASSERT_GE(bounds[f], contributions[f]) << "w " << w << " tf " << tf << " k " << k;
      score += contributions[f];
    }
    std::vector<size_t> order(n);
    for (size_t f = 0; f < n; ++f) order[f] = f;
    std::shuffle(order.begin(), order.end(), rng);
    float bound_sum = 0.0f;
    float mixed = 0.0f;
    const size_t own = rng() % (n + 1);  // fields scored by their contributions
    for (size_t f : order) {
      bound_sum += bounds[f];
      mixed += f < own ? contributions[f] : bounds[f];
    }
    ASSERT_GE(bound_sum, score) << "trial " << trial;
    ASSERT_GE(bm25_raise_sum(mixed, bm25_raise_factor(n)), score) << "trial " << trial;
    if (n <= FieldSetBounds::kMaxFields) {
      FieldSetBounds sets;
      sets.assign(bounds);
      ASSERT_TRUE(sets.tracked());
      for (uint32_t m = 0; m < (1u << n); ++m) {
        float held = 0.0f;
        for (size_t f = 0; f < n; ++f) held += (m >> f & 1) != 0 ? contributions[f] : 0.0f;
        ASSERT_GE(sets[m], held) << "trial " << trial << " set " << m;
      }
    }
  }
  // No bound holds where a product may overflow, nor for NaN; weights of 0
  // and below add nothing.
  EXPECT_EQ(bm25_contribution_bound(1e35f, 2), std::numeric_limits<float>::infinity());
  EXPECT_EQ(bm25_contribution_bound(std::numeric_limits<float>::quiet_NaN(), 2),
            std::numeric_limits<float>::infinity());
  EXPECT_EQ(bm25_contribution_bound(0.0f, 2), 0.0f);
  EXPECT_EQ(bm25_contribution_bound(-1.0f, 2), 0.0f);
  FieldSetBounds too_many;
  too_many.assign(std::vector<float>(FieldSetBounds::kMaxFields + 1, 1.0f));
  EXPECT_FALSE(too_many.tracked());
}

TEST(Bm25Test, TopKPathChoice) {
  std::vector<Doc> docs = {{{"a"}, {"b"}}, {{}, {"a", "a"}}, {{"c"}, {}}, {{"a"}, {}}};
  bm25_test::SegmentImage image = bm25_test::build_segment(docs, 0, docs.size());
  RowSet live = RowSet::range(0, 4);
  std::vector<Bm25Term> terms = bm25_test::make_terms(image, {"a"}, live);
  DocLengthFn len = DocLengthFn::column(image.lengths);

  // Exhaustive (WAND off, or k = 0 whatever the setting): every candidate in
  // ascending row order, row 2 without the token at 0.0.
  for (auto [k, wand] : {std::pair<uint64_t, bool>{2, false}, {0, true}}) {
    std::vector<ScoredHit> hits = top_k_bm25(live, terms, k, 4, 6, len, wand);
    ASSERT_EQ(hits.size(), 4u);
    for (Row r = 0; r < 4; ++r) EXPECT_EQ(hits[r].row, r);
    EXPECT_EQ(hits[2].score, 0.0f);
  }
  // WAND: at most k hits in ranking order, never a row without a token.
  std::vector<ScoredHit> all = top_k_bm25(live, terms, 0, 4, 6, len, false);
  std::vector<ScoredHit> top2 = top_k_bm25(live, terms, 2, 4, 6, len, true);
  std::vector<ScoredHit> want = rank_and_page(all, PageWindow{0, 2, 2});
  ASSERT_EQ(top2.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(top2[i].row, want[i].row);
    EXPECT_EQ(bits(top2[i].score), bits(want[i].score));
  }
  std::vector<ScoredHit> wide = top_k_bm25(live, terms, 10, 4, 6, len, true);
  ASSERT_EQ(wide.size(), 3u);
  for (const ScoredHit& h : wide) EXPECT_NE(h.row, 2u);
}

// The maps of one field of a base and a delta, for term_postings_bitmap.
struct FieldMaps {
  PostingMap base_rows, delta_rows;
  TfPostingMap base_tf, delta_tf;

  void put(PostingMap& rows, TfPostingMap* tf, const std::string& term, RowSet set, TfList counts) {
    rows.emplace(make_shared_text(term), std::make_shared<RowSet>(std::move(set)));
    if (tf != nullptr) tf->emplace(make_shared_text(term), std::make_shared<TfList>(std::move(counts)));
  }
  std::optional<TermPostings> get(const std::string& term) const {
    return term_postings_bitmap(base_rows, delta_rows, base_tf, delta_tf, term);
  }
};

TEST(Bm25Test, TermPostingsJoinBaseAndDelta) {
  FieldMaps m;
  m.put(m.base_rows, &m.base_tf, "both", RowSet{1, 4}, {3, 5});
  m.put(m.delta_rows, &m.delta_tf, "both", RowSet{10, 12}, {7, 9});
  m.put(m.base_rows, &m.base_tf, "base", RowSet{2}, {6});
  m.put(m.delta_rows, nullptr, "delta_no_tf", RowSet{11}, {});
  m.put(m.base_rows, nullptr, "base_no_tf", RowSet{0, 3}, {});
  m.put(m.delta_rows, &m.delta_tf, "base_no_tf", RowSet{10}, {4});
  m.put(m.base_rows, &m.base_tf, "short", RowSet{0, 1, 2}, {8});
  m.put(m.delta_rows, &m.delta_tf, "short", RowSet{13}, {2});
  m.put(m.base_rows, &m.base_tf, "delta_short", RowSet{5}, {1});
  m.put(m.delta_rows, nullptr, "delta_short", RowSet{14}, {});

  EXPECT_FALSE(m.get("nowhere"));

  std::optional<TermPostings> both = m.get("both");
  ASSERT_TRUE(both && both->tf);
  EXPECT_EQ(both->rows->to_vector(), (std::vector<Row>{1, 4, 10, 12}));
  EXPECT_EQ(*both->tf, (TfList{3, 5, 7, 9}));

  // One segment only: its own set and list, shared.
  std::optional<TermPostings> base = m.get("base");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->rows.get(), m.base_rows.find(std::string_view("base"))->second.get());
  EXPECT_EQ(base->tf.get(), m.base_tf.find(std::string_view("base"))->second.get());
  std::optional<TermPostings> delta = m.get("delta_no_tf");
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->rows->to_vector(), std::vector<Row>{11});
  EXPECT_EQ(delta->tf, nullptr);

  // A base list that is missing or short is padded with zero counts, so the
  // delta's counts stay with the delta's rows.
  std::optional<TermPostings> padded = m.get("base_no_tf");
  ASSERT_TRUE(padded && padded->tf);
  EXPECT_EQ(*padded->tf, (TfList{0, 0, 4}));
  std::optional<TermPostings> shorter = m.get("short");
  ASSERT_TRUE(shorter && shorter->tf);
  EXPECT_EQ(*shorter->tf, (TfList{8, 0, 0, 2}));
  // A delta without a list adds no counts: its rows lie past the list's end.
  std::optional<TermPostings> delta_short = m.get("delta_short");
  ASSERT_TRUE(delta_short && delta_short->tf);
  EXPECT_EQ(*delta_short->tf, TfList{1});
}

// A view of a base and a delta scores every row exactly as one segment
// holding the same documents, with deletes in both parts.
TEST(Bm25Test, TwoSegmentViewScoresAsOneSegment) {
  std::mt19937 rng(7);
  std::vector<Doc> docs = bm25_test::random_docs(rng, 60, 5, false);
  bm25_test::SegmentImage whole = bm25_test::build_segment(docs, 0, 60);
  bm25_test::SegmentImage low = bm25_test::build_segment(docs, 0, 40);
  bm25_test::SegmentImage high = bm25_test::build_segment(docs, 40, 60);
  BaseSegment base;
  base.doc_lengths = low.lengths;
  DeltaSegment delta;
  delta.row_base = 40;
  delta.doc_lengths = high.lengths;

  RowSet live = RowSet::range(0, 60);
  for (Row r : {3u, 17u, 39u, 41u, 55u}) live.remove(r);
  uint64_t n = live.cardinality();
  uint64_t total = bm25_test::sum_lengths(whole.lengths, live);
  for (const std::vector<std::string>& tokens :
       std::vector<std::vector<std::string>>{{"w0"}, {"w1", "w3"}, {"w4", "w2", "w0"}}) {
    std::vector<TermPostings> owned;  // keeps the joined postings alive
    owned.reserve(2 * tokens.size());
    std::vector<Bm25Term> joined;
    for (const std::string& t : tokens) {
      Bm25Term term;
      for (bool title : {true, false}) {
        std::optional<TermPostings> tp =
            title ? term_postings_bitmap(low.title_postings, high.title_postings, low.title_tf, high.title_tf, t)
                  : term_postings_bitmap(low.body_postings, high.body_postings, low.body_tf, high.body_tf, t);
        if (!tp) continue;
        owned.push_back(std::move(*tp));
        Bm25Field f = bm25_field(owned.back());
        f.weight = bm25_idf(n, f.postings->and_cardinality(live));
        (title ? term.title : term.body) = f;
      }
      joined.push_back(term);
    }
    std::vector<Bm25Term> single = bm25_test::make_terms(whole, tokens, live);
    RowSet candidates = bm25_test::candidates_of(whole, tokens, live, true);
    std::vector<ScoredHit> got = top_k_bm25(candidates, joined, 0, n, total, DocLengthFn::segments(base, delta), false);
    std::vector<ScoredHit> want =
        top_k_bm25(candidates, single, 0, n, total, DocLengthFn::column(whole.lengths), false);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].row, want[i].row);
      EXPECT_EQ(bits(got[i].score), bits(want[i].score)) << "row " << got[i].row;
      EXPECT_GT(got[i].score, 0.0f);
    }
  }
}

// The exhaustive scorer agrees with the reference on random corpora, for
// candidate sets from one row (counts sought) to every live row (walked).
TEST(Bm25Test, ExhaustiveScoresMatchReferenceOnRandomCorpora) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::vector<Doc> docs = bm25_test::random_docs(rng, 20 + rng() % 200, 3 + rng() % 5, round % 2 == 0);
    bm25_test::SegmentImage image = bm25_test::build_segment(docs, 0, docs.size());
    std::vector<bool> live(docs.size(), true);
    RowSet live_rows;
    for (size_t i = 0; i < docs.size(); ++i) {
      live[i] = rng() % 5 != 0;
      if (live[i]) live_rows.add(static_cast<Row>(i));
    }
    std::vector<std::string> tokens = {"w" + std::to_string(rng() % 4), "w" + std::to_string(4 + rng() % 3)};
    tokens.resize(1 + rng() % 2);
    std::vector<Bm25Term> terms = bm25_test::make_terms(image, tokens, live_rows);
    uint64_t total = bm25_test::sum_lengths(image.lengths, live_rows);
    std::vector<Row> rows = live_rows.to_vector();
    for (size_t take : {size_t{1}, size_t{3}, rows.size() / 10, rows.size()}) {
      std::shuffle(rows.begin(), rows.end(), rng);
      RowSet candidates;
      for (size_t i = 0; i < take && i < rows.size(); ++i) candidates.add(rows[i]);
      for (const ScoredHit& h : top_k_bm25(candidates, terms, 0, live_rows.cardinality(), total,
                                           DocLengthFn::column(image.lengths), false)) {
        ASSERT_EQ(bits(h.score), bits(bm25_test::reference_score(docs, image.lengths, live, h.row, tokens)))
            << "round " << round << " row " << h.row;
      }
    }
  }
}

// The best k kept while scoring are the first k of every score ranked, same
// rows and bits, where rows are passed over by the fields holding them:
// contributions near their bound (counts of 65535 at length 0), ties on the
// heap's floor, weights whose products overflow to infinity, subnormal, zero
// and NaN weights, and more fields than the cut tracks.
TEST(Bm25Test, BestKMatchesEveryScoreRanked) {
  std::mt19937 rng(5);
  constexpr Row kRows = 70000;  // two chunks
  const float kWeights[] = {0.0f, 1.0e-45f, 0.37f, 2.5f, 9.0f, 1.0e33f, 1.0e38f, std::nanf("")};
  for (int round = 0; round < 24; ++round) {
    const size_t terms_count = 1 + rng() % 4;  // up to 8 fields
    std::vector<RowSet> sets(2 * terms_count);
    std::vector<TfList> tfs(2 * terms_count);
    for (size_t f = 0; f < sets.size(); ++f) {
      const uint32_t density = 10 + rng() % 700;
      for (Row r = 0; r < kRows; ++r) {
        if (rng() % 1000 < density) sets[f].add(r);
      }
      tfs[f].resize(sets[f].cardinality());
      for (uint16_t& c : tfs[f]) c = static_cast<uint16_t>(rng() % 6 == 0 ? 65535 : rng() % 7 == 0 ? 0 : 1 + rng() % 2);
    }
    std::vector<uint32_t> lengths(kRows);
    for (uint32_t& dl : lengths) dl = round % 2 == 0 ? 0 : rng() % 4 == 0 ? 0 : 1 + rng() % 40;
    std::vector<Bm25Term> terms(terms_count);
    for (size_t i = 0; i < terms_count; ++i) {
      // Mostly ordinary idf values; now and then an extreme one.
      auto weight = [&] { return rng() % 4 == 0 ? kWeights[rng() % std::size(kWeights)] : kWeights[2 + rng() % 3]; };
      terms[i].title = {&sets[2 * i], tfs[2 * i], weight()};
      terms[i].body = {&sets[2 * i + 1], tfs[2 * i + 1], weight()};
    }
    RowSet candidates;
    for (const RowSet& set : sets) candidates |= set;
    const uint64_t total = 11 * uint64_t{kRows};
    const DocLengthFn len = DocLengthFn::column(lengths);
    const std::vector<ScoredHit> all = top_k_bm25(candidates, terms, 0, kRows, total, len, false);
    for (uint64_t k : {uint64_t{1}, uint64_t{20}, uint64_t{400}}) {
      const std::vector<ScoredHit> want = rank_and_page(all, PageWindow{0, k, k});
      std::vector<ScoredHit> best = top_k_bm25(candidates, terms, k, kRows, total, len, false, ExhaustiveKeep::kBestK);
      sort_hits(best);
      ASSERT_EQ(best.size(), want.size()) << "round " << round << " k " << k;
      for (size_t p = 0; p < want.size(); ++p) {
        ASSERT_EQ(best[p].row, want[p].row) << "round " << round << " k " << k << " position " << p;
        ASSERT_EQ(bits(best[p].score), bits(want[p].score)) << "round " << round << " k " << k << " position " << p;
      }
    }
  }
}

}  // namespace
}  // namespace brindlex
