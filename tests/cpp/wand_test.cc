#include "search/wand.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bm25_corpus.h"
#include "search/bm25.h"
#include "search/ranking.h"

namespace brindlex {
namespace {

using bm25_test::bits;

// Zeroes some counts, cuts some lists short and drops others, so that rows
// in the postings carry no count.
void damage_counts(TfPostingMap& tf, std::mt19937& rng) {
  for (auto it = tf.begin(); it != tf.end();) {
    switch (rng() % 6) {
      case 0: tf.erase(it++); continue;
      case 1: {
        TfList list = *it->second;
        for (uint16_t& c : list) c = rng() % 4 == 0 ? 0 : c;
        list.resize(list.size() - list.size() / 3);
        it->second = std::make_shared<TfList>(std::move(list));
        break;
      }
      default: break;
    }
    ++it;
  }
}

// WAND answers the best k of the exhaustive scores, rows and score bits, on
// random corpora with small vocabularies (many rows share counts) and, half
// of the time, equal lengths (many rows share scores), across k.
TEST(WandTest, MatchesExhaustiveOnRandomCorpora) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int vocab = 2 + static_cast<int>(rng() % 5);
    std::vector<bm25_test::Doc> docs = bm25_test::random_docs(rng, 1 + rng() % 300, vocab, rng() % 2 == 0);
    bm25_test::SegmentImage image = bm25_test::build_segment(docs, 0, docs.size());
    if (rng() % 4 == 0) {
      damage_counts(image.title_tf, rng);
      damage_counts(image.body_tf, rng);
    }
    RowSet live;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (rng() % 5 != 0) live.add(static_cast<Row>(i));
    }
    // 1 to 4 distinct tokens, now and then one that no document holds.
    std::vector<std::string> tokens;
    size_t want_tokens = 1 + rng() % 4;
    for (int w = static_cast<int>(rng() % vocab); tokens.size() < want_tokens && w <= vocab; ++w) {
      tokens.push_back("w" + std::to_string(w));
    }
    bool match_any = rng() % 3 != 0;
    RowSet candidates = bm25_test::candidates_of(image, tokens, live, match_any);
    if (rng() % 2 == 0) {  // a filter: candidates well below the postings
      RowSet filter;
      for (size_t i = 0; i < docs.size(); ++i) {
        if (rng() % 4 == 0) filter.add(static_cast<Row>(i));
      }
      candidates &= filter;
    }
    std::vector<Bm25Term> terms = bm25_test::make_terms(image, tokens, live);
    uint64_t n = live.cardinality();
    uint64_t total = bm25_test::sum_lengths(image.lengths, live);
    DocLengthFn len = DocLengthFn::column(image.lengths);
    std::vector<ScoredHit> all = top_k_bm25(candidates, terms, 0, n, total, len, false);

    uint64_t c = candidates.cardinality();
    for (uint64_t k :
         {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{5}, uint64_t{8}, uint64_t{10}, uint64_t{33}, c, c + 1}) {
      if (k == 0) continue;
      std::vector<ScoredHit> want = rank_and_page(all, PageWindow{0, k, k});
      std::vector<ScoredHit> got = top_k_bm25(candidates, terms, k, n, total, len, true);
      ASSERT_EQ(got.size(), want.size()) << "k " << k;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].row, want[i].row) << "k " << k << " position " << i;
        ASSERT_EQ(bits(got[i].score), bits(want[i].score)) << "k " << k << " position " << i;
      }
    }
  }
}

// Terms whose rows barely overlap let WAND skip: the answer still equals the
// exhaustive best k.
TEST(WandTest, SkipsRowsThatCannotEnter) {
  // A rare term with a high idf and a common one with a low idf, OR-ed.
  std::vector<bm25_test::Doc> docs(2000);
  for (size_t i = 0; i < docs.size(); ++i) {
    docs[i].body = {"common", "x" + std::to_string(i % 50)};
    if (i % 97 == 0) docs[i].body.push_back("rare");
  }
  bm25_test::SegmentImage image = bm25_test::build_segment(docs, 0, docs.size());
  RowSet live = RowSet::range(0, docs.size());
  std::vector<std::string> tokens = {"common", "rare", "x7"};
  std::vector<Bm25Term> terms = bm25_test::make_terms(image, tokens, live);
  RowSet candidates = bm25_test::candidates_of(image, tokens, live, true);
  DocLengthFn len = DocLengthFn::column(image.lengths);
  uint64_t total = bm25_test::sum_lengths(image.lengths, live);
  std::vector<ScoredHit> all = top_k_bm25(candidates, terms, 0, live.cardinality(), total, len, false);
  for (uint64_t k : {1, 10, 25, 100}) {
    std::vector<ScoredHit> want = rank_and_page(all, PageWindow{0, k, k});
    std::vector<ScoredHit> got = top_k_bm25(candidates, terms, k, live.cardinality(), total, len, true);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].row, want[i].row);
      EXPECT_EQ(bits(got[i].score), bits(want[i].score));
    }
  }
}

// Fields of very different sizes, some spread thinly over a wide range of
// rows, some only in the last rows: the answer still equals the exhaustive
// best k.
TEST(WandTest, SparseAndDenseFieldsMatchExhaustive) {
  std::mt19937 rng(99);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    size_t count = 500 + rng() % 4000;
    std::vector<bm25_test::Doc> docs(count);
    for (size_t i = 0; i < count; ++i) {
      bm25_test::Doc& d = docs[i];
      d.body = {"filler" + std::to_string(rng() % 7)};
      if (rng() % 100 < 70) d.body.push_back("common");
      if (rng() % 100 < 70 && rng() % 2 == 0) d.body.push_back("common");
      if (rng() % 100 < 3) d.title.push_back("rare");
      if (rng() % 100 < 20) d.title.push_back("common");
      // A thin field spread over the whole corpus, and one in its last rows.
      if (rng() % 400 == 0) d.body.push_back("thin");
      if (i + 30 > count && rng() % 3 == 0) d.title.push_back("late");
    }
    bm25_test::SegmentImage image = bm25_test::build_segment(docs, 0, docs.size());
    RowSet live = RowSet::range(0, count);
    if (rng() % 2 == 0) {
      for (int d = 0; d < 50; ++d) live.remove(static_cast<Row>(rng() % count));
    }
    static const std::vector<std::vector<std::string>> kQueries = {
        {"rare", "common"}, {"common", "thin"}, {"late", "common", "rare"}, {"thin", "late"}, {"common"}};
    const std::vector<std::string>& tokens = kQueries[rng() % kQueries.size()];
    bool match_any = rng() % 2 == 0;
    RowSet candidates = bm25_test::candidates_of(image, tokens, live, match_any);
    std::vector<Bm25Term> terms = bm25_test::make_terms(image, tokens, live);
    uint64_t total = bm25_test::sum_lengths(image.lengths, live);
    DocLengthFn len = DocLengthFn::column(image.lengths);
    std::vector<ScoredHit> all = top_k_bm25(candidates, terms, 0, live.cardinality(), total, len, false);
    for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{100}}) {
      std::vector<ScoredHit> want = rank_and_page(all, PageWindow{0, k, k});
      std::vector<ScoredHit> got = top_k_bm25(candidates, terms, k, live.cardinality(), total, len, true);
      ASSERT_EQ(got.size(), want.size()) << "k " << k;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].row, want[i].row) << "k " << k << " position " << i;
        ASSERT_EQ(bits(got[i].score), bits(want[i].score)) << "k " << k << " position " << i;
      }
    }
  }
}

// Rows in the last chunk of the row range, where row numbers and their
// chunk's key are at their largest.
TEST(WandTest, RowsNearTheTopOfTheRange) {
  RowSet title{UINT32_MAX - 5, UINT32_MAX - 3, UINT32_MAX - 1};
  RowSet body{7, UINT32_MAX - 3, UINT32_MAX - 2};
  TfList title_tf = {1, 2, 3};
  TfList body_tf = {4, 1, 2};
  std::vector<Bm25Term> terms = {Bm25Term{Bm25Field{&title, title_tf, 1.25f}, Bm25Field{&body, body_tf, 0.5f}}};
  std::vector<uint32_t> lengths(8, 5);
  DocLengthFn len = DocLengthFn::column(lengths);
  RowSet candidates = title | body;
  std::vector<ScoredHit> all = top_k_bm25(candidates, terms, 0, 10, 50, len, false);
  for (uint64_t k : {uint64_t{1}, uint64_t{3}, uint64_t{5}}) {
    std::vector<ScoredHit> want = rank_and_page(all, PageWindow{0, k, k});
    std::vector<ScoredHit> got = top_k_bm25(candidates, terms, k, 10, 50, len, true);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].row, want[i].row);
      EXPECT_EQ(bits(got[i].score), bits(want[i].score));
    }
  }
}

// Fields over several chunks of 2^16 rows, dense enough to be held as
// bitsets in some chunks and absent from others: every candidate's
// exhaustive score equals bm25_score_row's, the best-k answer holds the best
// k of them, and WAND answers the same hits in ranking order.
TEST(WandTest, FieldsOverSeveralChunksMatchRowScores) {
  std::mt19937 rng(41);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    constexpr Row kRows = 4 * 65536 + 1000;
    std::vector<uint32_t> lengths(kRows);
    for (uint32_t& dl : lengths) dl = rng() % 3 == 0 ? 0 : 1 + rng() % (round % 2 == 0 ? 4 : 1500);
    // Per field, a density per chunk (per thousand; 0 leaves the chunk out).
    auto field = [&](std::vector<uint32_t> density, RowSet& rows, TfList& tf) {
      for (Row r = 0; r < kRows; ++r) {
        if (rng() % 1000 < density[r >> 16]) rows.add(r);
      }
      tf.resize(rows.cardinality());
      for (uint16_t& c : tf) c = static_cast<uint16_t>(rng() % 9 == 0 ? 0 : 1 + rng() % (rng() % 5 == 0 ? 40 : 3));
      if (rng() % 4 == 0) tf.resize(tf.size() * 2 / 3);
    };
    RowSet sets[4];
    TfList tfs[4];
    field({300, 0, 600, 80, 500}, sets[0], tfs[0]);
    field({90, 700, 0, 5, 0}, sets[1], tfs[1]);
    field({2, 1, 0, 200, 900}, sets[2], tfs[2]);
    field({0, 400, 400, 0, 1}, sets[3], tfs[3]);
    const float w[4] = {1.5f + (rng() % 3) * 0.25f, 0.75f, 2.0f, 0.5f + (rng() % 2) * 1.5f};
    std::vector<Bm25Term> terms = {Bm25Term{{&sets[0], tfs[0], w[0]}, {&sets[1], tfs[1], w[1]}},
                                   Bm25Term{{&sets[2], tfs[2], w[2]}, {&sets[3], tfs[3], w[3]}}};
    if (round % 3 == 2) terms.resize(1);
    RowSet live = RowSet::range(0, kRows);
    for (int d = 0; d < 20000; ++d) live.remove(static_cast<Row>(rng() % kRows));
    RowSet candidates;
    for (const Bm25Term& t : terms) candidates |= *t.title.postings | *t.body.postings;
    if (terms.size() == 2 && round % 2 == 1) {
      candidates &= (*terms[1].title.postings | *terms[1].body.postings);
    }
    candidates &= live;
    const uint64_t n = live.cardinality();
    const uint64_t total = 37 * n;
    const DocLengthFn len = DocLengthFn::column(lengths);
    const Bm25Context context{terms, bm25_avgdl(total, n), len};

    std::vector<ScoredHit> all = top_k_bm25(candidates, terms, 0, n, total, len, false);
    ASSERT_EQ(all.size(), candidates.cardinality());
    size_t i = 0;
    candidates.for_each([&](Row r) {
      ASSERT_EQ(all[i].row, r);
      ASSERT_EQ(bits(all[i].score), bits(bm25_score_row(context, r))) << "row " << r;
      ++i;
    });
    for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{300}}) {
      const std::vector<ScoredHit> want = rank_and_page(all, PageWindow{0, k, k});
      std::vector<ScoredHit> best = top_k_bm25(candidates, terms, k, n, total, len, false, ExhaustiveKeep::kBestK);
      sort_hits(best);
      const std::vector<ScoredHit> wand = top_k_bm25(candidates, terms, k, n, total, len, true);
      ASSERT_EQ(best.size(), want.size()) << "k " << k;
      ASSERT_EQ(wand.size(), want.size()) << "k " << k;
      for (size_t p = 0; p < want.size(); ++p) {
        ASSERT_EQ(best[p].row, want[p].row) << "k " << k << " position " << p;
        ASSERT_EQ(bits(best[p].score), bits(want[p].score)) << "k " << k << " position " << p;
        ASSERT_EQ(wand[p].row, want[p].row) << "k " << k << " position " << p;
        ASSERT_EQ(bits(wand[p].score), bits(want[p].score)) << "k " << k << " position " << p;
      }
    }
  }
}

}  // namespace
}  // namespace brindlex
