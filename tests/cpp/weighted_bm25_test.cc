#include "search/weighted_bm25.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "search/bm25.h"
#include "search/query_eval.h"
#include "search/query_parser.h"
#include "search_query_fixture.h"

namespace brindlex {
namespace {

using test::bits;
using test::QueryStore;

QueryNode parse(std::string_view q) { return parse_query(q, Occur::Should); }

void expect_same_hits(const std::vector<ScoredHit>& got, const std::vector<ScoredHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].row, want[i].row) << i;
    EXPECT_EQ(bits(got[i].score), bits(want[i].score))
        << "row " << want[i].row << ": " << got[i].score << " vs " << want[i].score;
  }
}

std::vector<ScoredHit> reference_hits(const QueryStore& s, const QueryNode& node, const RowSet& candidates,
                                      float title_boost, float body_boost) {
  const std::vector<test::ReferenceEntry> entries = test::reference_entries(node);
  std::vector<ScoredHit> hits;
  candidates.for_each([&](Row r) {
    hits.push_back({r, test::reference_score(s.docs, r, entries, title_boost, body_boost)});
  });
  return hits;
}

TEST(MergeWeightedTermsTest, SumsWeightsPerFieldAndTextInFirstOccurrenceOrder) {
  struct Case {
    const char* query;
    std::vector<std::tuple<QueryField, std::string, float>> merged;
  };
  const QueryField any = QueryField::Any;
  const Case cases[] = {
      {"bb aa bb", {{any, "bb", 2.0f}, {any, "aa", 1.0f}}},
      {"aa^2 aa", {{any, "aa", 3.0f}}},
      {"title:aa aa", {{QueryField::Title, "aa", 1.0f}, {any, "aa", 1.0f}}},
      {"body:aa title:aa", {{QueryField::Body, "aa", 1.0f}, {QueryField::Title, "aa", 1.0f}}},
      {"aa -bb", {{any, "aa", 1.0f}}},
      {"NOT bb", {}},
      {"-bb -cc", {}},
      {"aa -(bb -cc)", {{any, "aa", 1.0f}, {any, "cc", 1.0f}}},
      {"(xx yy)^3 zz^0.5", {{any, "xx", 3.0f}, {any, "yy", 3.0f}, {any, "zz", 0.5f}}},
      {"\"new york\"^2 new", {{any, "new", 3.0f}, {any, "york", 2.0f}}},
      {"title:(\"aa bb\" aa)^2", {{QueryField::Title, "aa", 4.0f}, {QueryField::Title, "bb", 2.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const MergedTermMap merged = merge_weighted_terms(parse(c.query));
    ASSERT_EQ(merged.size(), c.merged.size());
    for (size_t i = 0; i < merged.size(); ++i) {
      EXPECT_EQ(merged[i].field, std::get<0>(c.merged[i]));
      EXPECT_EQ(merged[i].text, std::get<1>(c.merged[i]));
      EXPECT_EQ(merged[i].weight, std::get<2>(c.merged[i]));
    }
  }
}

// The same documents, with the same deletions, in three stores: one whose
// view has rows and deletions in its delta, one folded after the last change
// and one without term frequencies.
struct ThreeStores {
  ThreeStores() {
    std::mt19937 rng(11);
    auto add = [&](const std::string& id) {
      const std::string content = test::random_words(rng, rng() % 9);
      const std::string title = test::random_words(rng, rng() % 4);
      for (QueryStore* s : {&delta, &folded, &no_tf}) s->add(id, content, title);
    };
    auto remove = [&](const std::string& id) {
      for (QueryStore* s : {&delta, &folded, &no_tf}) s->remove(id);
    };
    for (int i = 0; i < 150; ++i) add("d" + std::to_string(i));
    for (int i = 0; i < 150; i += 9) remove("d" + std::to_string(i));
    delta.fold();
    for (int i = 150; i < 190; ++i) add("d" + std::to_string(i));
    for (int i = 4; i < 190; i += 13) remove("d" + std::to_string(i));
    folded.fold();
  }
  QueryStore delta;
  QueryStore folded;
  QueryStore no_tf{false};
};

TEST(WeightedBm25Test, EverySourceAndScorerMatchesTheReferenceBits) {
  ThreeStores st;
  const Shared<PublishedView> view = st.delta.view();
  const Shared<PublishedView> folded = st.folded.view();
  ASSERT_FALSE(view->delta->valid.empty());
  ASSERT_FALSE(view->delta->deleted_since_fold.empty());
  ASSERT_TRUE(folded->delta->valid.empty());
  ASSERT_FALSE(st.no_tf.core().tf_postings_complete);
  std::mt19937 rng(5);
  int scored = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string q = test::random_query(rng, 0);
    SCOPED_TRACE(q);
    const QueryNode node = parse(q);
    const MergedTermMap merged = merge_weighted_terms(node);
    const RowSet candidates = test::reference_rows(node, st.delta.docs);
    if (merged.empty() || candidates.empty()) continue;
    ++scored;
    const float tb = i % 2 == 0 ? 1.0f : 0.7f;
    const float bb = i % 2 == 0 ? 1.0f : 1.3f;
    const std::vector<ScoredHit> want = reference_hits(st.delta, node, candidates, tb, bb);

    expect_same_hits(search_scored_segments(*view->base, *view->delta, node, candidates, nullptr, tb, bb, 0), want);
    expect_same_hits(search_scored_segments(*folded->base, *folded->delta, node, candidates, nullptr, tb, bb, 0), want);

    const ScoringSource core = ScoringSource::core(st.delta.core());
    const std::vector<WeightedPostings> entries = build_weighted_postings(core, merged, tb, bb);
    expect_same_hits(score_bm25(candidates, entries, core.avgdl(), core.doc_length()), want);

    const ScoringSource plain = ScoringSource::core(st.no_tf.core());
    const std::vector<WeightedPostings> plain_entries = build_weighted_postings(plain, merged, tb, bb);
    Result<std::vector<ScoredHit>, BudgetExceeded> retok =
        score_by_retokenizing(st.no_tf.core(), candidates, plain_entries, plain.avgdl(), std::nullopt);
    ASSERT_TRUE(retok.ok());
    expect_same_hits(*retok, want);
  }
  EXPECT_GT(scored, 150);
}

// search_query of distinct plain words scores as BM25 over the same tokens,
// with the idf in place of each weight, both over a base alone and a view.
TEST(WeightedBm25Test, PlainWordsScoreAsBm25OfTheirTokens) {
  ThreeStores st;
  const std::vector<std::string> tokens = {"fox", "ant", "dog"};
  const QueryNode node = parse("fox ant dog");
  for (const Shared<PublishedView>& view : {st.delta.view(), st.folded.view()}) {
    const BaseSegment& base = *view->base;
    const DeltaSegment& delta = *view->delta;
    const bool single = delta.valid.empty() && delta.deleted_since_fold.empty();
    const RowSet universe = single ? base.valid : view_live_rows(*view);
    const bool deletions = !base.deleted.empty() || !delta.deleted_since_fold.empty();
    std::vector<TermPostings> owned;
    std::vector<Bm25Term> terms;
    RowSet candidates;
    for (const std::string& t : tokens) {
      auto field = [&](const PostingMap& p, const PostingMap& dp, const TfPostingMap& tf, const TfPostingMap& dtf) {
        std::optional<TermPostings> joined =
            term_postings_bitmap(p, single ? PostingMap() : dp, tf, single ? TfPostingMap() : dtf, t);
        if (!joined) return Bm25Field{};
        owned.push_back(*joined);
        const uint64_t df = deletions ? joined->rows->and_cardinality(universe) : joined->rows->cardinality();
        candidates |= *joined->rows;
        const std::span<const uint16_t> tf_list =
            joined->tf ? std::span<const uint16_t>(*joined->tf) : std::span<const uint16_t>();
        return Bm25Field{joined->rows.get(), tf_list, bm25_idf(universe.cardinality(), df)};
      };
      Bm25Term term;
      term.title = field(base.text[TextField::Title].postings, delta.text[TextField::Title].postings,
                         base.text[TextField::Title].tf_postings, delta.text[TextField::Title].tf_postings);
      term.body = field(base.text[TextField::Body].postings, delta.text[TextField::Body].postings,
                        base.text[TextField::Body].tf_postings, delta.text[TextField::Body].tf_postings);
      terms.push_back(term);
    }
    candidates &= universe;
    const uint64_t total = single ? base.doc_length_sum : view_total_length(base, delta);
    const DocLengthFn length = single ? DocLengthFn::column(base.doc_lengths) : DocLengthFn::segments(base, delta);
    const std::vector<ScoredHit> want = top_k_bm25(candidates, terms, 10, universe.cardinality(), total, length, false);
    const RowSet matched =
        single ? eval_bool_postings(base, node)
               : (eval_bool_postings(base, node) | eval_bool_postings(delta, node)) - delta.deleted_since_fold;
    EXPECT_EQ(matched, candidates);
    expect_same_hits(search_scored_segments(base, delta, node, matched, nullptr, 1.0f, 1.0f, 10), want);
  }
}

TEST(WeightedBm25Test, RepeatsAndBoostsWeighAlike) {
  ThreeStores st;
  const BaseSegment& base = *st.folded.view()->base;
  const DeltaSegment& delta = *st.folded.view()->delta;
  // The scores of q over the rows that `rows_of` matches (q by default).
  auto scores = [&](const char* q, const char* rows_of = nullptr) {
    const RowSet rows = eval_bool_postings(base, parse(rows_of != nullptr ? rows_of : q));
    return search_scored_segments(base, delta, parse(q), rows, nullptr, 1.0f, 1.0f, 0);
  };
  expect_same_hits(scores("ant ant"), scores("ant^2"));
  expect_same_hits(scores("ant^2 ant"), scores("ant^3"));
  // A phrase scores as its words.
  expect_same_hits(scores("\"ant bee\"", "+ant +bee"), scores("+ant +bee"));
  // A must-not word adds nothing to the rows it leaves.
  expect_same_hits(scores("+ant -bee"), scores("ant", "+ant -bee"));
}

TEST(WeightedBm25Test, TermLessAnswersListTheLargestRowsWithScoreZero) {
  ThreeStores st;
  const Shared<PublishedView> view = st.delta.view();
  for (const char* q : {"-ant", "NOT ant", "-(ant bee)"}) {
    SCOPED_TRACE(q);
    const QueryNode node = parse(q);
    const RowSet candidates = (eval_bool_postings(*view->base, node) | eval_bool_postings(*view->delta, node)) -
                              view->delta->deleted_since_fold;
    ASSERT_GT(candidates.cardinality(), 3u);
    const std::vector<ScoredHit> hits =
        search_scored_segments(*view->base, *view->delta, node, candidates, nullptr, 1.0f, 1.0f, 3);
    std::vector<Row> rows = candidates.to_vector();
    ASSERT_EQ(hits.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(hits[i].row, rows[rows.size() - 1 - i]);
      EXPECT_EQ(bits(hits[i].score), bits(0.0f));
    }
  }
  EXPECT_TRUE(term_less_answer(RowSet({1, 2}), 0).empty());
}

TEST(WeightedBm25Test, SourceStatisticsCountLiveRowsOnly) {
  QueryStore s;
  s.add("a", "ant ant bee", "cat");  // 4 terms
  s.add("b", "bee");                 // 1
  s.add("c", "ant dog elk", "fox");  // 4
  s.fold();
  s.add("d", "ant", "ant");  // 2
  s.add("e", "bee bee");     // 2
  s.remove("a");
  s.remove("e");
  const Shared<PublishedView> view = s.view();
  const ScoringSource source = ScoringSource::view(*view->base, *view->delta);
  EXPECT_EQ(source.n(), 3u);
  EXPECT_EQ(source.total_length(), 7u);
  EXPECT_TRUE(source.has_deletions());
  EXPECT_EQ(source.live(), RowSet({1, 2, 3}));
  const ScoringSource core = ScoringSource::core(s.core());
  EXPECT_EQ(core.n(), 3u);
  EXPECT_EQ(core.total_length(), 7u);
  // df within the live rows: "ant" in bodies of c and d (a is gone); a text
  // no row holds gives an entry with no side.
  const MergedTermMap merged = merge_weighted_terms(parse("ant zebra"));
  for (const ScoringSource* src : {&source, &core}) {
    const std::vector<WeightedPostings> entries = build_weighted_postings(*src, merged, 2.0f, 0.5f);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(bits(entries[0].w_body), bits((1.0f * 0.5f) * bm25_idf(3, 2)));
    EXPECT_EQ(bits(entries[0].w_title), bits((1.0f * 2.0f) * bm25_idf(3, 1)));
    EXPECT_EQ(entries[1].title_rows, nullptr);
    EXPECT_EQ(entries[1].body_rows, nullptr);
    EXPECT_EQ(entries[1].w_title, 0.0f);
    EXPECT_EQ(entries[1].w_body, 0.0f);
  }
}

TEST(WeightedBm25Test, AverageLengthHasAFloorOfOne) {
  QueryStore s;
  s.add("a", "");
  s.add("b", "!!");
  s.add("c", "ant");
  s.fold();
  const ScoringSource source = ScoringSource::base(*s.view()->base);
  EXPECT_EQ(source.total_length(), 1u);
  EXPECT_EQ(source.avgdl(), 1.0f);
  const QueryNode node = parse("ant");
  expect_same_hits(search_scored_base(*s.view()->base, node, RowSet({2}), nullptr, 1.0f, 1.0f, 10),
                   reference_hits(s, node, RowSet({2}), 1.0f, 1.0f));
}

TEST(WeightedBm25Test, RetokenizingRefusesACandidateTooLargeForTheLimit) {
  QueryStore s(false);
  s.add("small", "ant bee", "ant");                        // 7 + 3 bytes
  s.add("large", std::string(1000, 'z') + " ant", "bee");  // 1004 + 3 bytes
  const QueryNode node = parse("ant");
  const ScoringSource source = ScoringSource::core(s.core());
  const std::vector<WeightedPostings> entries = build_weighted_postings(source, merge_weighted_terms(node), 1.0f, 1.0f);
  auto run = [&](std::optional<uint64_t> limit) {
    return score_by_retokenizing(s.core(), RowSet({0, 1}), entries, source.avgdl(), limit);
  };
  EXPECT_TRUE(run(4 * 1007).ok());
  Result<std::vector<ScoredHit>, BudgetExceeded> refused = run(4 * 1007 - 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(std::string(refused.error().message), "search result exceeds max_result_bytes");
  expect_same_hits(*run(std::nullopt), reference_hits(s, node, RowSet({0, 1}), 1.0f, 1.0f));
}

// The pruned best window against the full ranking, over random postings
// spread across three chunks of rows: dense and sparse sides, count lists
// that are short, missing or hold zeros, weights of 0, equal scores (rows
// of equal lengths and counts, everywhere in the rounds where every count
// is 1 and every length 7) and windows from 1 to past the candidates.
// A negative weight takes the unpruned way, with the same answer, and so
// does a weight so large that a count's contribution overflows to infinity
// (its bound by the weight would not hold). The same with a row test, whose
// refused rows drop out of the ranking.
// The pruned best window against the full ranking, over random postings
// spread across three chunks of rows: dense and sparse sides, count lists
// that are short, missing or hold zeros, weights of 0, equal scores (rows
// of equal lengths and counts, everywhere in the rounds where every count
// is 1 and every length 7) and windows from 1 to past the candidates.
// A negative weight takes the unpruned way, with the same answer, and so
// does a weight so large that a count's contribution overflows to infinity
// (its bound by the weight would not hold). The same with a row test, whose
// refused rows drop out of the ranking.
// A weight so large that (2.2 x tf) x w overflows: row 5000's one count of
// 20000 scores infinite, above row 1's two finite contributions, though
// 2.2 x w bounds its side below row 1's score. The best window still finds
// it.
TEST(WeightedBm25Test, BestWindowKeepsARowWhoseScoreOverflows) {
  WeightedPostings e;
  e.title_rows = std::make_shared<RowSet>(RowSet{1});
  e.title_tf = std::make_shared<TfList>(TfList{5});
  e.w_title = 1e34f;
  e.body_rows = std::make_shared<RowSet>(RowSet{1, 5000});
  e.body_tf = std::make_shared<TfList>(TfList{5, 20000});
  e.w_body = 1e34f;
  const std::vector<uint32_t> lengths(5001, 7);
  const DocLengthFn length = DocLengthFn::column(lengths);
  const std::vector<WeightedPostings> entries = {e};
  const RowSet candidates{1, 5000};
  const std::vector<ScoredHit> best = rank_and_page(score_bm25(candidates, entries, 7.0f, length), PageWindow{0, 1, 1});
  ASSERT_EQ(best.front().row, 5000u);
  EXPECT_EQ(best.front().score, std::numeric_limits<float>::infinity());
  expect_same_hits(score_bm25_best(candidates, entries, 7.0f, length, 1), best);
}

TEST(WeightedBm25Test, BestWindowMatchesTheFullRankingOnRandomPostings) {
  std::mt19937 rng(23);
  constexpr Row kRows = 3 * 65536 + 1000;
  std::vector<uint32_t> lengths(kRows);
  for (uint32_t& length : lengths) length = rng() % 4 == 0 ? 7 : rng() % 200;
  const std::vector<uint32_t> flat_lengths(kRows, 7);
  int pruned = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const bool flat = round % 3 == 0;
    RowSet candidates;
    const uint32_t candidate_share = 1 + rng() % 16;  // in 16ths
    for (Row r = 0; r < kRows; r += 1 + rng() % 8) {
      if (rng() % 16 < candidate_share) candidates.add(r);
    }
    std::vector<WeightedPostings> entries(1 + rng() % 4);
    bool negative = false;
    for (WeightedPostings& e : entries) {
      for (bool title : {true, false}) {
        if (rng() % 6 == 0) continue;  // no postings on this side
        RowSet rows;
        const uint32_t step = 1 + rng() % (rng() % 2 == 0 ? 4 : 200);
        for (Row r = rng() % step; r < kRows; r += 1 + rng() % (2 * step)) rows.add(r);
        auto counts = std::make_shared<TfList>(rows.cardinality());
        for (uint16_t& c : *counts) c = flat ? 1 : rng() % 5 == 0 ? 0 : (rng() % 3 == 0 ? 1 : 1 + rng() % 40);
        if (rng() % 5 == 0) counts->resize(counts->size() / 2);
        float weight = static_cast<float>(rng() % 1000) / 200.0f;
        if (rng() % 40 == 0) {
          weight = -weight - 0.5f;
          negative = true;
        } else if (rng() % 30 == 0) {
          weight = 1e34f;
          for (size_t i = 0; i < counts->size(); i += 1 + rng() % 50) (*counts)[i] = 20000;
          negative = true;
        }
        (title ? e.title_rows : e.body_rows) = std::make_shared<RowSet>(std::move(rows));
        if (rng() % 8 != 0) (title ? e.title_tf : e.body_tf) = counts;
        (title ? e.w_title : e.w_body) = weight;
      }
    }
    const float avgdl = 1.0f + static_cast<float>(rng() % 150);
    const DocLengthFn length = DocLengthFn::column(flat ? flat_lengths : lengths);
    const std::vector<ScoredHit> all = score_bm25(candidates, entries, avgdl, length);
    for (uint64_t window : {uint64_t{1}, uint64_t{3}, uint64_t{10}, uint64_t{64}, candidates.cardinality() - 1,
                            candidates.cardinality() + 5}) {
      SCOPED_TRACE(window);
      expect_same_hits(score_bm25_best(candidates, entries, avgdl, length, window),
                       rank_and_page(all, PageWindow{0, window, window}));
      // Kept rows only: the rows that the test refuses drop out of the ranking.
      auto odd_or_tenth = [](Row r) { return r % 2 == 1 || r % 10 == 0; };
      const RowPredicate keep(odd_or_tenth);
      std::vector<ScoredHit> kept;
      std::copy_if(all.begin(), all.end(), std::back_inserter(kept), [&](ScoredHit h) { return odd_or_tenth(h.row); });
      expect_same_hits(score_bm25_best(candidates, entries, avgdl, length, window, &keep),
                       rank_and_page(kept, PageWindow{0, window, window}));
    }
    pruned += negative ? 0 : 1;
  }
  EXPECT_GT(pruned, 40);
  EXPECT_TRUE(score_bm25_best(RowSet({1, 2}), {}, 1.0f, DocLengthFn::column(lengths), 0).empty());
}

}  // namespace
}  // namespace brindlex
