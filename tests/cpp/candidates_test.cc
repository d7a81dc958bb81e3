/*
 * Checks candidate selection and scoring: which rows match the query tokens exactly or within an
 * edit distance, and which float score each row gets. Most tests add documents to a store, call
 * fold() to move them into the base segment, then query that base; rows are numbered from 0 in
 * insertion order, so expectations name them directly. The randomised tests skip the store, build
 * row sets or postings by hand, and compare the optimised paths with a plain recomputation. Scores
 * are compared by bit pattern where the order of additions matters. The random generators have
 * fixed seeds, so a failing round repeats.
 */
#include "search/candidates.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/filter.h"
#include "index/text.h"
#include "index_test_util.h"

namespace brindlex {
namespace {

using Store = test::IndexStore;

FilterValue filter(std::string_view text) {
  Result<FilterValue, std::string> f = parse_filter(text);
  EXPECT_TRUE(f.ok()) << text;
  return std::move(f).value();
}

// Drops the order of the hits and keeps the last score if a row occurs twice, so order and
// duplicates have to be checked through rows_of. Indexing the result with a row that was not hit
// yields 0.0.
std::map<Row, float> by_row(const std::vector<ScoredHit>& hits) {
  std::map<Row, float> out;
  for (const ScoredHit& h : hits) out[h.row] = h.score;
  return out;
}

std::vector<Row> rows_of(const std::vector<ScoredHit>& hits) {
  std::vector<Row> out;
  for (const ScoredHit& h : hits) out.push_back(h.row);
  return out;
}

// With both boosts at 1.0, a score is simply the number of token and field matches: a row holding
// one token in title and body scores 2.0.
CandidateQuery query(std::string_view text, uint64_t fuzzy = 0, bool match_any = false) {
  return {text, nullptr, fuzzy, 1.0f, 1.0f, 10, match_any};
}

TEST(CandidatesTest, UniqueTokensAndOrderedBoostSums) {
  Store s;
  const Row both = s.add("a", "apple", "apple banana");
  const Row apple_only = s.add("b", "", "apple pie");
  s.add("c", "banana", "");
  s.fold();
  EXPECT_EQ(unique_tokens("Apple apple BANANA apple"), (std::vector<std::string>{"apple", "banana"}));

  // 0.7f, then 0.1f twice: the order of the additions shows in the last bit
  // ((0.1f + 0.1f) + 0.7f would be 0x1.cccccc).
  CandidateQuery q{"apple apple banana", nullptr, 0, 0.7f, 0.1f, 10, false};
  // By default a row must hold every distinct token, in either field. Row 0 scores 0.7 (apple in
  // title), then 0.1 (apple in body), then 0.1 (banana in body); the repeated apple in the query
  // adds nothing.
  std::vector<ScoredHit> hits = collect_term_candidates(*s.view()->base, q);
  ASSERT_EQ(rows_of(hits), (std::vector<Row>{both}));
  EXPECT_EQ(hits[0].score, 0x1.cccccep-1f);

  // OR: every row holding either token, with the boosts of what it holds.
  q.match_any = true;
  hits = collect_term_candidates(*s.view()->base, q);
  EXPECT_EQ(rows_of(hits), (std::vector<Row>{0, 1, 2}));
  EXPECT_EQ(by_row(hits)[apple_only], 0.1f);
  EXPECT_EQ(by_row(hits)[2], 0.7f);
}

TEST(CandidatesTest, ExactLookupBorrowsAndMissingTermsAreEmpty) {
  Store s;
  s.add("a", "", "apple");
  s.fold();
  const BaseSegment& base = *s.view()->base;
  // Distance 0 needs no length index, hence the nullptr. The address comparisons below prove that
  // the result refers to the row set inside the postings instead of a copy, and that moving the
  // result keeps that reference.
  TermRows exact = fuzzy_term_docs("apple", 0, base.text[TextField::Body].postings, nullptr);
  EXPECT_TRUE(exact.is_borrowed());
  EXPECT_EQ(&exact.get(), base.text[TextField::Body].postings.find("apple")->second.get());
  TermRows moved = std::move(exact);
  EXPECT_EQ(&moved.get(), base.text[TextField::Body].postings.find("apple")->second.get());
  EXPECT_TRUE(fuzzy_term_docs("pear", 0, base.text[TextField::Body].postings, nullptr).get().empty());
  EXPECT_TRUE(collect_term_candidates(base, query("pear")).empty());
  // One unknown token empties the whole result when all tokens are required, although apple alone
  // would match.
  EXPECT_TRUE(collect_term_candidates(base, query("apple pear")).empty());
}

TEST(CandidatesTest, FuzzyTermsWithinTheDistance) {
  Store s;
  const Row apple = s.add("a", "", "apple");
  const Row able = s.add("b", "able", "");
  s.add("c", "", "apples");
  const Row aple = s.add("d", "aple", "aple");
  s.add("e", "", "maple syrup");  // maple: one insertion from aple
  s.fold();
  const BaseSegment& base = *s.view()->base;
  std::vector<ScoredHit> hits = collect_term_candidates(base, query("aple", 1));
  // From aple, apple is one insertion, able one substitution and maple one insertion. Row 2 is
  // left out because apples needs two edits.
  EXPECT_EQ(rows_of(hits), (std::vector<Row>{apple, able, aple, 4}));
  // A row with the token itself in both fields gets both boosts, once each.
  EXPECT_EQ(by_row(hits)[aple], 2.0f);
  EXPECT_EQ(by_row(hits)[apple], 1.0f);
  // The owned union for a term that is itself not indexed.
  TermRows rows = fuzzy_term_docs("applf", 1, base.text[TextField::Body].postings,
                                  &base.fuzzy_length_index.get_or_build([] { return nullptr; })->body_terms_by_length);
  EXPECT_FALSE(rows.is_borrowed());
  EXPECT_EQ(rows.get(), (RowSet{apple}));
}

TEST(CandidatesTest, LengthWindowIsInCharactersAndSaturates) {
  Store s;
  // Terms of 1 to 4 characters, multi-byte: the window must count characters.
  s.add("a", "", "日本");      // 2 characters, 6 bytes
  s.add("b", "", "日本語");    // 3
  s.add("c", "", "日本語版");  // 4
  s.add("d", "", "本日");      // 2, two edits from 日
  s.fold();
  const BaseSegment& base = *s.view()->base;
  EXPECT_EQ(term_char_count("日本語"), 3u);
  EXPECT_EQ(term_char_count("ab"), 2u);
  // Built straight from the postings, so the grouping can be inspected without running a search
  // first.
  Shared<FuzzyLengthIndex> index =
      build_fuzzy_length_index(base.text[TextField::Title].postings, base.text[TextField::Body].postings);
  const TermsByLength& body = index->body_terms_by_length;
  ASSERT_EQ(body.groups.size(), 3u);
  EXPECT_EQ(body.groups[0].length, 2u);
  EXPECT_EQ(body.groups[0].size(), 2u);
  // Both ends of the range are inclusive and the result counts groups, not terms: 0 to 3 covers
  // the groups of length 2 and 3, and 3 upwards covers those of length 3 and 4.
  EXPECT_EQ(body.lengths_between(0, 3).size(), 2u);
  EXPECT_EQ(body.lengths_between(3, UINT64_MAX).size(), 2u);
  EXPECT_TRUE(body.lengths_between(5, 9).empty());
  EXPECT_EQ(body.groups[1].term(0), "日本語");

  // A one-character token (3 bytes, so a term) with distance 2: lengths 0 to
  // 3 are examined, and every term within two edits is found.
  EXPECT_EQ(rows_of(collect_term_candidates(base, query("語", 2))), (std::vector<Row>{0, 1, 3}));
}

TEST(CandidatesTest, HugeFuzzyDistancesNeitherWrapNorLoop) {
  Store s;
  // The k terms have 2, 9, 16, 23 and 30 characters, so the rows spread over distinct length
  // groups.
  for (int i = 0; i < 5; ++i) s.add("d" + std::to_string(i), "", std::string(2 + i * 7, 'k') + " unique");
  s.fold();
  const BaseSegment& base = *s.view()->base;
  // n + d would wrap for the first three; each distance covers every term.
  for (uint64_t d : {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 2, uint64_t{1} << 63}) {
    std::vector<ScoredHit> hits = collect_term_candidates(base, query("abc", d));
    EXPECT_EQ(rows_of(hits), (std::vector<Row>{0, 1, 2, 3, 4})) << d;
  }
  // A distance below every length difference selects nothing else.
  EXPECT_TRUE(collect_term_candidates(base, query("abc", 1)).empty());
}

TEST(CandidatesTest, LiveRowsFiltersAndTheFilterOnlyAnswer) {
  Store s;
  s.add("a", "", "fox", R"({"c":"x"})");
  s.add("b", "", "fox", R"({"c":"y"})");
  s.add("gone", "", "fox", R"({"c":"x"})");
  s.add("d", "", "fox", R"({"c":"x"})");
  // Removed before the fold, yet row 2 keeps its number, so the document added after it is still
  // row 3.
  s.remove("gone");
  s.fold();
  const BaseSegment& base = *s.view()->base;
  // The deleted row stays in the postings but is never a candidate.
  ASSERT_TRUE(base.text[TextField::Body].postings.find("fox")->second->contains(2));
  EXPECT_EQ(rows_of(collect_term_candidates(base, query("fox"))), (std::vector<Row>{0, 1, 3}));

  // The query holds only a pointer to the filter, so these values must outlive the searches that
  // use them.
  const FilterValue x = filter(R"({"c":"x"})");
  const FilterValue none = filter(R"({"c":"z"})");
  CandidateQuery q = query("fox");
  q.filter = &x;
  EXPECT_EQ(rows_of(collect_term_candidates(base, q)), (std::vector<Row>{0, 3}));
  q.filter = &none;
  EXPECT_TRUE(collect_term_candidates(base, q).empty());

  // No tokens: the filter's rows, highest first, at most `window`, score 1.0.
  for (std::string_view empty : {"", " ,.; ", "a"}) {
    // Starts from a fresh query so that the filter and the window of 0 from the previous pass do
    // not carry over. The text "a" gives no token, because a term needs at least two bytes.
    q = query(empty);
    EXPECT_TRUE(collect_term_candidates(base, q).empty());
    q.filter = &x;
    std::vector<ScoredHit> hits = collect_term_candidates(base, q);
    EXPECT_EQ(rows_of(hits), (std::vector<Row>{3, 0}));
    EXPECT_EQ(hits[0].score, 1.0f);
    q.window = 1;
    EXPECT_EQ(rows_of(collect_term_candidates(base, q)), (std::vector<Row>{3}));
    q.window = 0;
    EXPECT_TRUE(collect_term_candidates(base, q).empty());
  }
  // Exact searches never fill the fuzzy length index.
  bool built = false;
  // The factory runs only if nothing is stored yet, so built turning true proves that the exact
  // searches above left the index empty. It must return a real index, because the fuzzy search
  // below uses what is stored here.
  base.fuzzy_length_index.get_or_build([&] {
    built = true;
    return build_fuzzy_length_index(base.text[TextField::Title].postings, base.text[TextField::Body].postings);
  });
  EXPECT_TRUE(built);
  EXPECT_EQ(rows_of(collect_term_candidates(base, query("fix", 1))), (std::vector<Row>{0, 1, 3}));
}

TEST(CandidatesTest, DeltaCandidatesBuildTheirOwnLengthIndex) {
  Store s;
  s.add("a", "", "apple");
  s.fold();
  s.add("b", "apple", "able");
  Shared<PublishedView> view = s.view();
  // The delta continues the row numbering of the base, so its single document is row 1 and not row
  // 0.
  ASSERT_EQ(view->delta->valid, (RowSet{1}));
  EXPECT_EQ(rows_of(collect_term_candidates(*view->delta, query("aple", 1))), (std::vector<Row>{1}));
  // The title apple and the body able are different terms, each one edit from aple, and each field
  // adds its boost of 1.0.
  EXPECT_EQ(by_row(collect_term_candidates(*view->delta, query("aple", 1)))[1], 2.0f);
  EXPECT_EQ(rows_of(collect_term_candidates(*view->base, query("aple", 1))), (std::vector<Row>{0}));
}

TEST(CandidatesTest, TermDocsOverTheCoreIndex) {
  Store s;
  s.add("a", "fox", "");
  s.add("b", "", "fox");
  s.add("c", "fox", "fox");
  // Nothing is folded here: term_docs reads the core index directly, and the removed row 2 must be
  // absent from the result for each field. The lookup of "fo" further down shows that a prefix is
  // not a match.
  s.remove("c");
  EXPECT_EQ(term_docs(s.core(), QueryField::Any, "fox"), (RowSet{0, 1}));
  EXPECT_EQ(term_docs(s.core(), QueryField::Title, "fox"), (RowSet{0}));
  EXPECT_EQ(term_docs(s.core(), QueryField::Body, "fox"), (RowSet{1}));
  EXPECT_TRUE(term_docs(s.core(), QueryField::Any, "fo").empty());
}

// Bit patterns, so that -0.0 and +0.0 or two NaNs are told apart.
std::vector<std::pair<Row, uint32_t>> bits(const std::vector<ScoredHit>& hits) {
  std::vector<std::pair<Row, uint32_t>> out;
  for (const ScoredHit& h : hits) out.emplace_back(h.row, std::bit_cast<uint32_t>(h.score));
  return out;
}

// The two strategies must add the boosts in the same order, token by token with title before body,
// because float addition is not associative. With title 16777216 and body 0.7, adding the title
// first leaves 16777216 after two body additions, while summing the bodies first gives 16777218.
TEST(CandidatesTest, BothScoringStrategiesAgreeBitForBit) {
  std::mt19937 rng(7);
  const float boosts[] = {0.1f, 0.7f, 1e-7f, 3.3f, -0.35f, 16777216.0f, 0.0f, -0.0f};
  for (int round = 0; round < 40; ++round) {
    const size_t tokens = 1 + rng() % 4;
    std::vector<TermRowSets> sets;
    RowSet candidates;
    // Spans from 300 to about 200,000 with 400 draws per field give row sets from dense and
    // heavily overlapping to sparse.
    const Row span = 300 + rng() % 200000;
    for (size_t t = 0; t < tokens; ++t) {
      RowSet title, body;
      for (int i = 0; i < 400; ++i) {
        title.add(rng() % span);
        body.add(rng() % span);
      }
      // The union has to be taken before the sets are moved into sets below, since a moved-from
      // set can no longer be relied on for its rows.
      candidates |= title;
      candidates |= body;
      sets.push_back({TermRows(std::move(title)), TermRows(std::move(body))});
    }
    const float tb = boosts[rng() % 8], bb = boosts[rng() % 8];
    const std::vector<ScoredHit> membership = score_by_membership(candidates, sets, tb, bb);
    const std::vector<ScoredHit> merge = score_by_merge(candidates, sets, tb, bb);
    ASSERT_EQ(bits(membership), bits(merge)) << round;
    // The oracle: the additions spelled out per row.
    for (const ScoredHit& h : membership) {
      // Starting from +0.0 matters: adding a boost of -0.0 to it gives +0.0, whereas a sum that
      // began with the first boost would keep -0.0 and differ in the sign bit.
      float want = 0.0f;
      for (const TermRowSets& t : sets) {
        if (t.title_rows.get().contains(h.row)) want = want + tb;
        if (t.body_rows.get().contains(h.row)) want = want + bb;
      }
      ASSERT_EQ(std::bit_cast<uint32_t>(h.score), std::bit_cast<uint32_t>(want));
    }
  }
}

TEST(CandidatesTest, BestCandidatesEqualTheRankedFullScoring) {
  std::mt19937 rng(3);
  // +0 and -0 tie by row but keep their own bits; huge boosts overflow to
  // infinity.
  const float boosts[] = {0.1f, 0.7f, 1e-7f, -0.35f, 0.0f, -0.0f, 3e38f, 1.0f};
  for (int round = 0; round < 60; ++round) {
    // Up to kMaxPatternTokens + 1 tokens: both the membership patterns and
    // the per-row fallback are exercised.
    const size_t tokens = 1 + rng() % (kMaxPatternTokens + 1);
    std::vector<TermRowSets> sets;
    RowSet candidates;
    for (size_t t = 0; t < tokens; ++t) {
      RowSet title, body;
      for (int i = 0; i < 300; ++i) {
        title.add(rng() % 3000);
        body.add(rng() % 3000);
      }
      candidates |= title;
      candidates |= body;
      sets.push_back({TermRows(std::move(title)), TermRows(std::move(body))});
    }
    const float tb = boosts[rng() % 8], bb = boosts[rng() % 8];
    const std::vector<ScoredHit> all = score_candidates(candidates, sets, tb, bb);
    // The edge cases are no results, exactly as many as there are candidates, and far more than
    // exist. Only 3000 rows are possible, so many scores tie and the order among ties is compared
    // too.
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{10}, uint64_t{257}, candidates.cardinality(), UINT64_MAX}) {
      ASSERT_EQ(bits(best_scored_candidates(candidates, sets, tb, bb, k)), bits(rank_and_page(all, {0, k, k})))
          << "round " << round << " k " << k;
    }
  }
}

TEST(CandidatesTest, FuzzyTermRowsMatchABruteForceOverTheDictionary) {
  std::mt19937 rng(5);
  const std::vector<std::string> alphabet = {"a", "b", "c", "é", "日", "ß"};
  PostingMap postings;
  std::vector<std::pair<std::string, Row>> dictionary;
  for (Row row = 0; row < 400; ++row) {
    std::string term;
    for (int n = 1 + rng() % 6; n > 0; --n) term += alphabet[rng() % alphabet.size()];
    // A random term may come up again; try_emplace then keeps the existing row set and the new row
    // joins it. The sets are created as non-const objects, so writing through the const_cast below
    // is well defined.
    auto [it, inserted] = postings.try_emplace(make_shared_text(term), std::make_shared<RowSet>());
    const_cast<RowSet&>(*it->second).add(row);
    dictionary.emplace_back(term, row);
  }
  const Shared<FuzzyLengthIndex> index = build_fuzzy_length_index(PostingMap{}, postings);
  for (int q = 0; q < 200; ++q) {
    std::string token;
    for (int n = 1 + rng() % 6; n > 0; --n) token += alphabet[rng() % alphabet.size()];
    for (uint64_t d : {uint64_t{1}, uint64_t{2}, uint64_t{3}, UINT64_MAX}) {
      RowSet want;
      for (const auto& [term, row] : dictionary) {
        // The expected rows come from comparing the token with each dictionary entry, without the
        // length grouping. Terms have at most six characters, so the largest distance has to
        // return all 400 rows.
        if (term == token || bounded_levenshtein(token, term, d)) want.add(row);
      }
      ASSERT_EQ(fuzzy_term_docs(token, d, postings, &index->body_terms_by_length).get(), want)
          << token << " within " << d;
    }
  }
}

// The prefix walk over sorted groups against a bounded_levenshtein to every
// term: a small alphabet (1- to 4-byte characters) and common stems make
// long shared prefixes and long runs to skip, also under prefixes of
// hundreds of bytes; long terms and tokens take the term-by-term comparison
// and the every-term-matches shortcut.
TEST(CandidatesTest, FuzzyExpansionOverSharedPrefixesMatchesABruteForce) {
  std::mt19937 rng(24);
  const std::vector<std::string> alphabet = {"a", "b", "c", "é", "日", "🙂", "z"};
  auto random_text = [&](int max_chars) {
    std::string text;
    for (int n = 1 + static_cast<int>(rng() % max_chars); n > 0; --n) text += alphabet[rng() % alphabet.size()];
    return text;
  };
  std::vector<std::string> stems;
  for (int i = 0; i < 40; ++i) stems.push_back(random_text(5));
  auto random_term = [&] {
    // Cases 3 and 4 both fall to the default, so about two fifths of the draws start with one of
    // the 40 shared stems.
    switch (rng() % 5) {
      case 0: return random_text(9);
      case 1: return std::string(1100 + rng() % 3, 'a') + random_text(2);  // beyond the walk's table
      case 2: return std::string(300 + rng() % 3, 'a') + random_text(3);   // long prefixes
      default: return stems[rng() % stems.size()] + random_text(5);
    }
  };
  PostingMap postings;
  std::vector<std::string> dictionary;
  while (dictionary.size() < 3000) {
    std::string term = random_term();
    // Skips one-byte terms and duplicates, so each term owns exactly one row, and that row equals
    // its position in dictionary. The row is therefore taken from the size before the push_back.
    if (term.size() < 2 || !postings.try_emplace(make_shared_text(term), std::make_shared<RowSet>()).second) continue;
    const_cast<RowSet&>(*postings.find(term)->second).add(static_cast<Row>(dictionary.size()));
    dictionary.push_back(std::move(term));
  }
  const Shared<FuzzyLengthIndex> index = build_fuzzy_length_index(PostingMap{}, postings);
  for (const TermsByLength::Group& group : index->body_terms_by_length.groups) {
    // Strict order within a group also rules out duplicates, and it puts terms with a common
    // prefix next to each other, which the prefix walk relies on.
    for (size_t i = 1; i < group.size(); ++i) ASSERT_LT(group.term(i - 1), group.term(i));
  }
  for (int q = 0; q < 150; ++q) {
    // Every third token is unrelated text. The others start from an indexed term and get zero to
    // two edits, so that small distances have real matches to find.
    std::string token = q % 3 == 0 ? random_text(9) : dictionary[rng() % dictionary.size()];
    // One or two random character edits of a dictionary term.
    for (int e = static_cast<int>(rng() % 3); e > 0 && q % 3 != 0; --e) {
      std::vector<std::string> chars;
      for (size_t p = 0; p < token.size();) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the token is split into whole
        // characters and an edit never cuts one apart: 日 is one element of three bytes.
        size_t n = 1;
        while (p + n < token.size() && (static_cast<unsigned char>(token[p + n]) & 0xC0) == 0x80) ++n;
        chars.push_back(token.substr(p, n));
        p += n;
      }
      const size_t at = rng() % (chars.size() + 1);
      const std::string c = alphabet[rng() % alphabet.size()];
      // At the end position there is no character to replace, so the edit has to be an insertion.
      if (rng() % 2 == 0 || at == chars.size()) {
        chars.insert(chars.begin() + static_cast<ptrdiff_t>(at), c);
      } else {
        chars[at] = c;
      }
      token.clear();
      for (const std::string& ch : chars) token += ch;
    }
    // An edit distance is never larger than the longer text, and no term or token here reaches
    // 1200 characters, so the last distance must match every term.
    for (uint64_t d : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{5}, uint64_t{1200}}) {
      RowSet want;
      for (size_t row = 0; row < dictionary.size(); ++row) {
        if (dictionary[row] == token || bounded_levenshtein(token, dictionary[row], d)) want.add(static_cast<Row>(row));
      }
      ASSERT_EQ(fuzzy_term_docs(token, d, postings, &index->body_terms_by_length).get(), want)
          << token.substr(0, 40) << " within " << d;
    }
  }
}

TEST(CandidatesTest, ScoresAgreeAcrossTheStrategyThreshold) {
  // 257 documents; the filter-free query sees all of them, a filter on one
  // row less sees 256. Each document holds a varying mix of three tokens.
  Store s;
  // Every body contains gamma, so with match_any each document is a hit, while the remainders of i
  // vary which other tokens and fields add to its score.
  for (int i = 0; i < 257; ++i) {
    std::string title = (i % 2 ? "alpha " : "") + std::string(i % 3 ? "beta " : "");
    std::string body = std::string("gamma ") + (i % 5 ? "alpha " : "") + (i % 7 ? "beta" : "");
    s.add("d" + std::to_string(i), title, body, i == 0 ? R"({"skip":true})" : "{}");
  }
  s.fold();
  const BaseSegment& base = *s.view()->base;
  // Documents without a skip field pass the $ne condition, so only row 0 is filtered out.
  const FilterValue keep = filter(R"({"skip":{"$ne":true}})");
  CandidateQuery q{"gamma alpha beta", nullptr, 0, 0.1f, 0.7f, 10, true};
  const std::vector<ScoredHit> all = collect_term_candidates(base, q);
  q.filter = &keep;
  const std::vector<ScoredHit> fewer = collect_term_candidates(base, q);
  // The query's window of 10 does not cap a search that has tokens: all 257 rows come back.
  ASSERT_EQ(all.size(), 257u);
  ASSERT_EQ(fewer.size(), 256u);
  for (size_t i = 0; i < fewer.size(); ++i) {
    // Hits come in ascending row order, so without row 0 each filtered hit lines up with the
    // unfiltered hit one place later.
    ASSERT_EQ(fewer[i].row, all[i + 1].row);
    EXPECT_EQ(std::bit_cast<uint32_t>(fewer[i].score), std::bit_cast<uint32_t>(all[i + 1].score)) << fewer[i].row;
  }
}

TEST(CandidatesTest, ConcurrentFirstFuzzySearchesShareOneIndex) {
  Store s;
  for (int i = 0; i < 200; ++i) s.add("d" + std::to_string(i), "", "term" + std::to_string(i));
  s.fold();
  const BaseSegment& base = *s.view()->base;
  std::vector<std::vector<ScoredHit>> results(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and results is neither resized nor read until all
  // threads are joined, so the vector needs no lock.
  for (auto& r : results) {
    threads.emplace_back([&base, &r] { r = collect_term_candidates(base, query("term5", 1)); });
  }
  for (std::thread& t : threads) t.join();
  std::vector<Row> want;
  for (Row i = 0; i < 200; ++i) {
    if (bounded_levenshtein("term5", "term" + std::to_string(i), 1)) want.push_back(i);
  }
  // There are 28 matches: term0 to term9, term50 to term59, and term15 to term95 ending in 5, with
  // term55 counted once. Three-digit numbers need at least two insertions.
  ASSERT_GT(want.size(), 20u);
  for (const auto& r : results) EXPECT_EQ(rows_of(r), want);
  bool rebuilt = false;
  // If nothing were stored, this factory would run and return null, so a non-null result together
  // with rebuilt still false shows that the threads left a finished index behind.
  EXPECT_NE(base.fuzzy_length_index.get_or_build([&] {
    rebuilt = true;
    return Shared<FuzzyLengthIndex>();
  }),
            nullptr);
  EXPECT_FALSE(rebuilt);
}

}  // namespace
}  // namespace brindlex
