/*
 * Checks query execution mainly against a second answer worked out straight from the stored
 * documents. run() executes a query on a view and reference_answer() builds the same page from the
 * store's documents; both end as ordered lists of id and score bits, so a difference in
 * membership, order or rounding fails. Fixed id lists and hand-computed scores stand beside this,
 * so that a mistake shared by both sides still shows. The later tests arrange folds, flags and
 * pinned views so that the same data is answered by different routes through the index.
 */
#include "search/search_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/filter_eval.h"
#include "search/query_parser.h"
#include "search_query_fixture.h"

namespace brindlex {
namespace {

using test::bits;
using test::QueryStore;

using Rows = std::vector<SearchResultRow>;

// A failed query is recorded as a test failure and answered as no rows, so the caller goes on to
// its own checks instead of reading an error result. Passing a pinned view lets a test query an
// older state while the index parts have moved on.
Rows run(QueryStore& s, const SearchQueryArgs& args, const Shared<PublishedView>& pinned = nullptr) {
  const Shared<PublishedView> view = pinned ? pinned : s.view();
  Result<Rows, BudgetExceeded> rows = execute_search_query(*s.parts, *view, args);
  EXPECT_TRUE(rows.ok()) << args.query;
  return rows.ok() ? std::move(rows).value() : Rows();
}

// Success answers false without a test failure, so callers can assert either outcome. On an error
// the message is compared too, so that the caller's check does not pass with some other text.
bool budget_fails(QueryStore& s, const SearchQueryArgs& args) {
  Result<Rows, BudgetExceeded> rows = execute_search_query(*s.parts, *s.view(), args);
  if (rows.ok()) return false;
  EXPECT_EQ(std::string(rows.error().message), "search result exceeds max_result_bytes");
  return true;
}

struct Hit {
  std::string id;
  // Kept as bits so that == means the identical float: a difference in the last place counts as a
  // mismatch, which a tolerance would hide.
  uint32_t score_bits;
  friend bool operator==(const Hit&, const Hit&) = default;
};

// Keeps the order of the rows, so comparing two results also compares their ranking.
std::vector<Hit> hits_of(const Rows& rows) {
  std::vector<Hit> out;
  for (const SearchResultRow& r : rows) out.push_back({r.id, bits(r.score)});
  return out;
}

std::vector<std::string> ids_of(const Rows& rows) {
  std::vector<std::string> ids;
  for (const SearchResultRow& r : rows) ids.push_back(r.id);
  return ids;
}

// The answer computed from the stored documents: the reference match, the
// filter's rows, the reference score, and the ranking order.
std::vector<Hit> reference_answer(QueryStore& s, const SearchQueryArgs& args) {
  // No window means that the paging arguments select nothing, and the answer is empty whatever the
  // query matches.
  const std::optional<PageWindow> w = page_window(args.result.limit, args.result.page, args.result.page_size);
  if (!w) return {};
  const QueryNode node = parse_query(args.query, default_occur_for(args.default_operator));
  // An absent filter and a filter that matches no rows must stay apart: the first leaves the
  // query's rows alone, the second empties them. Hence the optional around the row set.
  const std::optional<RowSet> filter_rows =
      args.result.filter ? std::optional<RowSet>(eval_filter_bitmap(s.core(), *args.result.filter)) : std::nullopt;
  if (node.is_empty() && !filter_rows) return {};
  // An empty query with a filter answers the filter's rows. The early return above has handled the
  // empty query without one, so filter_rows holds a value when it is dereferenced here.
  RowSet rows = node.is_empty() ? *filter_rows : test::reference_rows(node, s.docs);
  if (filter_rows) rows &= *filter_rows;
  // A query made of exclusions alone yields no scoring entries. Its rows then score 0 and their
  // order comes from the row number.
  const std::vector<test::ReferenceEntry> entries = test::reference_entries(node);
  std::vector<ScoredHit> scored;
  rows.for_each([&](Row r) {
    scored.push_back(
        {r, entries.empty() ? 0.0f : test::reference_score(s.docs, r, entries, args.title_boost, args.body_boost)});
  });
  // Higher scores come first and equal scores put the larger row first. Rows are unique, so this
  // is a total order and std::sort gives one possible result even though it is not stable.
  std::sort(scored.begin(), scored.end(), [](const ScoredHit& a, const ScoredHit& b) {
    return a.score != b.score ? a.score > b.score : a.row > b.row;
  });
  std::vector<Hit> out;
  // window is an exclusive end position, not a length. Page 1 of size 2 over three scored rows
  // starts at index 2 and yields one hit; an offset past the end yields none.
  for (uint64_t i = w->offset; i < std::min<uint64_t>(w->window, scored.size()); ++i) {
    // docs is indexed by row number, so the position of a document in it has to match its row in
    // the index.
    out.push_back({s.docs[scored[i].row].id, bits(scored[i].score)});
  }
  return out;
}

// These constants come from outside the reference scorer and so guard it as well. For "apple" in
// r0 (length 2), ln 2 * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / 2.5)) = 0.693147 * 2.2 / 2.02 =
// 0.754913. Boosts multiply: "banana cherry^2" in r1 is 0.168533 + 2 * 0.902322 = 1.973176.
TEST(SearchQueryTest, ScoresMatchHandComputedValues) {
  QueryStore s;
  s.add("r0", "apple banana");
  s.add("r1", "banana cherry cherry");
  // N = 2, average length 2.5; idf(df 1) = ln 2, idf(df 2) = ln 1.2.
  struct Case {
    const char* query;
    float body_boost;
    std::vector<std::pair<std::string, double>> hits;
  };
  const Case cases[] = {
      {"apple", 1.0f, {{"r0", 0.75491277}}},
      {"apple", 2.0f, {{"r0", 1.50982554}}},
      {"cherry", 1.0f, {{"r1", 0.90232177}}},
      {"banana", 1.0f, {{"r0", 0.19856803}, {"r1", 0.16853253}}},
      {"banana cherry^2", 1.0f, {{"r1", 1.97317608}, {"r0", 0.19856803}}},
      {"title:banana", 1.0f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    SearchQueryArgs args{.query = c.query, .body_boost = c.body_boost};
    const Rows rows = run(s, args);
    // ASSERT rather than EXPECT, since the loop below indexes both lists with the same counter.
    ASSERT_EQ(rows.size(), c.hits.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].id, c.hits[i].first);
      EXPECT_NEAR(rows[i].score, c.hits[i].second, 1e-6);
    }
    // The tolerance above allows for the rounded decimals in the table; this comparison then
    // demands the exact bits.
    EXPECT_EQ(hits_of(rows), reference_answer(s, args));
  }
}

class SearchQueryTableTest : public ::testing::Test {
 protected:
  // The fold puts rows 0 to 6 into the base. "gone" is removed only afterwards, so the base was
  // built with it and queries have to mask it, while "late" is added after the fold and tests that
  // base and delta are answered together.
  void SetUp() override {
    s.add("fruit", "Fresh apple and banana from New York.", "Apple Banana");  // 0
    s.add("city", "The city of New York never sleeps.", "New York");          // 1
    s.add("pie", "Bake the apple pie with cinnamon.", "Apple pie");           // 2
    s.add("old", "York is older than New York City.", "Old York");            // 3
    s.add("zoo", "The zoo has no apple.");                                    // 4
    s.add("cars", "New cars in York.", "Cars");                               // 5
    s.add("gone", "deleted apple york", "apple");                             // 6
    s.fold();
    s.remove("gone");
    s.add("late", "apple news from new york", "Late news");  // 7, in the delta
  }
  QueryStore s;
};

TEST_F(SearchQueryTableTest, QueriesAnswerTheirRowsWithReferenceScores) {
  struct Case {
    const char* query;
    std::optional<std::string_view> default_operator;
    float title_boost;
    float body_boost;
    // A set, because the table states membership only; the ranking is checked against the
    // reference.
    std::set<std::string> ids;
  };
  const std::nullopt_t none = std::nullopt;
  // Some rows turn on one detail. "cars" holds both words of "new york" but not side by side, so
  // the phrase skips it. In "apple -(banana -pie)" the inner group matches "fruit", which has
  // banana and no pie, so just that row is taken from the apple rows.
  const Case cases[] = {
      {"apple", none, 1.0f, 1.0f, {"fruit", "pie", "zoo", "late"}},
      {"apple banana", none, 1.0f, 1.0f, {"fruit", "pie", "zoo", "late"}},
      {"apple banana", "and", 1.0f, 1.0f, {"fruit"}},
      {"\"new york\"", none, 1.0f, 1.0f, {"fruit", "city", "old", "late"}},
      {"\"new york\"", none, 3.0f, 0.5f, {"fruit", "city", "old", "late"}},
      {"title:york", none, 1.0f, 1.0f, {"city", "old"}},
      {"body:york -title:york", none, 1.0f, 1.0f, {"fruit", "cars", "late"}},
      {"york^3 apple", none, 1.0f, 1.0f, {"fruit", "city", "pie", "old", "zoo", "cars", "late"}},
      {"york^3 apple", none, 0.25f, 2.0f, {"fruit", "city", "pie", "old", "zoo", "cars", "late"}},
      {"-apple", none, 1.0f, 1.0f, {"city", "old", "cars"}},
      {"NOT york", none, 1.0f, 1.0f, {"pie", "zoo"}},
      {"(apple OR pie) AND NOT \"new york\"", none, 1.0f, 1.0f, {"pie", "zoo"}},
      {"+apple +(pie OR banana)", none, 1.0f, 1.0f, {"fruit", "pie"}},
      {"title:(apple body:cinnamon)", none, 1.0f, 1.0f, {"fruit", "pie"}},
      {"apple -(banana -pie)", none, 1.0f, 1.0f, {"pie", "zoo", "late"}},
      {"(apple (york OR city)^2)^0.5 new", "AND", 1.0f, 1.0f, {"fruit", "late"}},
      {"", none, 1.0f, 1.0f, {}},
      {"   ", none, 1.0f, 1.0f, {}},
      {"zebra", none, 1.0f, 1.0f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    SearchQueryArgs args{.query = c.query,
                         .title_boost = c.title_boost,
                         .body_boost = c.body_boost,
                         .default_operator = c.default_operator};
    const Rows rows = run(s, args);
    const std::vector<std::string> ids = ids_of(rows);
    // Turning the ids into a set would hide a row answered twice; the ordered comparison below
    // would catch it.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.ids);
    EXPECT_EQ(hits_of(rows), reference_answer(s, args));
  }
}

// The word is matched without regard to case but is not trimmed: "aNd" requires both terms, while
// "and " and " and" behave like an unset operator.
TEST_F(SearchQueryTableTest, DefaultOperatorIsAndOnlyForTheWordAnd) {
  for (const char* op : {"and", "AND", "aNd"}) {
    EXPECT_EQ(ids_of(run(s, {.query = "apple banana", .default_operator = op})), std::vector<std::string>{"fruit"});
  }
  const std::vector<std::string> optional = ids_of(run(s, {.query = "apple banana"}));
  // Guards the loop below: four rows against one under "and" shows that the two operators really
  // differ on this data.
  EXPECT_EQ(optional.size(), 4u);
  for (const char* op : {"or", "", "and ", " and", "xor", "andd"}) {
    EXPECT_EQ(ids_of(run(s, {.query = "apple banana", .default_operator = op})), optional) << op;
  }
}

TEST_F(SearchQueryTableTest, TermLessAnswersListLargestRowsFirstWithScoreZero) {
  const Rows rows = run(s, {.query = "-apple"});
  // The rows without apple are city (1), old (3) and cars (5), listed from the largest row down.
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"cars", "old", "city"}));
  for (const SearchResultRow& r : rows) EXPECT_EQ(bits(r.score), bits(0.0f));
  EXPECT_EQ(ids_of(run(s, {.query = "NOT apple", .result = {.limit = 2}})), (std::vector<std::string>{"cars", "old"}));
  // Pages count from 0, so page 1 of size 2 holds the third row alone.
  EXPECT_EQ(ids_of(run(s, {.query = "-apple", .result = {.page = 1, .page_size = 2}})),
            std::vector<std::string>{"city"});
  // A page size of 0 is answered with no rows, not with an error: run() would report one.
  EXPECT_TRUE(run(s, {.query = "apple", .result = {.page_size = 0}}).empty());
  EXPECT_TRUE(run(s, {.query = " "}).empty());
}

TEST_F(SearchQueryTableTest, FilterRestrictsRowsAndAnswersEmptyQueries) {
  // Uses its own store, as the fixture's documents carry no metadata to filter on.
  QueryStore m;
  m.add("a", "red apple", "", R"({"kind":"fruit"})");
  m.add("b", "green apple", "", R"({"kind":"tree"})");
  m.add("c", "apple pie", "", R"({"kind":"fruit"})");
  m.add("d", "pear", "", R"({"kind":"fruit"})");
  m.fold();
  // Added after the fold, so the filter has to work across the base and the delta.
  m.add("e", "apple juice", "", R"({"kind":"fruit"})");
  const Result<FilterValue, std::string> fruit = parse_filter(R"({"kind":"fruit"})");
  ASSERT_TRUE(fruit.ok());
  for (const char* q : {"apple", "\"apple pie\"", "", "-apple", "pear OR juice"}) {
    SCOPED_TRACE(q);
    // The args hold a pointer to the filter value, so fruit must outlive them.
    const SearchQueryArgs args{.query = q, .result = {.filter = &*fruit}};
    EXPECT_EQ(hits_of(run(m, args)), reference_answer(m, args));
  }
  // The filter alone answers rows 4, 3, 2 and 0, largest first; "b" has another kind.
  EXPECT_EQ(ids_of(run(m, {.query = "", .result = {.filter = &*fruit}})),
            (std::vector<std::string>{"e", "d", "c", "a"}));
  // Moves "e" into the base: a blank query with a filter must give the same leading rows as
  // before.
  m.fold();
  EXPECT_EQ(ids_of(run(m, {.query = "  ", .result = {.filter = &*fruit, .limit = 2}})),
            (std::vector<std::string>{"e", "d"}));
}

TEST_F(SearchQueryTableTest, RowsCarryContentAndHighlightsOfTheCollectedTerms) {
  const Rows rows = run(s, {.query = "apple -banana \"new york\"", .result = {.highlight = true}});
  ASSERT_FALSE(rows.empty());
  for (const SearchResultRow& r : rows) {
    const auto doc = std::find_if(s.docs.begin(), s.docs.end(), [&](const test::StoredDoc& d) { return d.id == r.id; });
    EXPECT_EQ(r.title, doc->title);
    EXPECT_EQ(r.metadata_json, "{}");
    // Asking for highlights does not bring the content along; that needs return_content.
    EXPECT_FALSE(r.content.has_value());
  }
  // The id must be among the rows, as the found iterator is dereferenced without a check.
  auto row_of = [&](const Rows& rs, const std::string& id) {
    return *std::find_if(rs.begin(), rs.end(), [&](const SearchResultRow& r) { return r.id == id; });
  };
  const SearchResultRow late = row_of(rows, "late");
  ASSERT_TRUE(late.highlight.has_value());
  // Whole words are marked: "news" stays plain although it begins with "new".
  EXPECT_EQ(*late.highlight, "<em>apple</em> news from <em>new</em> <em>york</em>");
  // banana lies under a MustNot clause: it is not marked.
  const Rows with_banana =
      run(s, {.query = "\"new york\" -banana", .result = {.return_content = true, .highlight = true}});
  const SearchResultRow city = row_of(with_banana, "city");
  EXPECT_EQ(city.content, "The city of New York never sleeps.");
  // The marks go around the stored text, so its capitals survive a lower-case query.
  EXPECT_EQ(city.highlight, "The city of <em>New</em> <em>York</em> never sleeps.");
  const Rows plain = run(s, {.query = "zoo", .result = {.return_content = true}});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].content, "The zoo has no apple.");
  EXPECT_FALSE(plain[0].highlight.has_value());
}

// The empty-page cases separate the two costs: with no result row to build, what remains is the
// text read to verify a phrase. That is why "apple" passes there with a budget of 0 and a phrase
// does not.
TEST_F(SearchQueryTableTest, BudgetFailsWhereTheTextsOrRowsExceedIt) {
  // Unbounded, the budget changes nothing.
  for (const char* q : {"apple", "\"new york\"", "-apple"}) {
    EXPECT_EQ(hits_of(run(s, {.query = q, .result = {.max_result_bytes = UINT64_MAX}})), hits_of(run(s, {.query = q})));
  }
  // Too small for the first result row.
  EXPECT_TRUE(budget_fails(s, {.query = "apple", .result = {.max_result_bytes = 255}}));
  // An empty page builds no row...
  EXPECT_FALSE(budget_fails(s, {.query = "apple", .result = {.page = 50, .page_size = 10, .max_result_bytes = 0}}));
  // ...but phrase verification reads texts of every candidate, base and delta.
  EXPECT_TRUE(
      budget_fails(s, {.query = "\"new york\"", .result = {.page = 50, .page_size = 10, .max_result_bytes = 0}}));
  // Only the delta's row "late" holds both words: its title (9 bytes) misses
  // the phrase and its content (24 bytes) is read.
  EXPECT_TRUE(budget_fails(
      s, {.query = "\"news from\"", .result = {.page = 50, .page_size = 10, .max_result_bytes = 4 * 24 - 1}}));
  // 4 * 24 = 96 passes and 95 fails, so the cost is exactly four times the content's bytes. The
  // 9-byte title read before it adds nothing on top.
  EXPECT_FALSE(
      budget_fails(s, {.query = "\"news from\"", .result = {.page = 50, .page_size = 10, .max_result_bytes = 4 * 24}}));
}

// Every path answers the same rows with the same score bits: a view with a
// delta and the same store after a fold, BRINDLEX_DISABLE_TF_POSTINGS set,
// the CoreIndex path with term frequencies and the re-tokenising one.
TEST(SearchQueryPathsTest, EveryPathAnswersTheReferenceBitForBit) {
  // The fixed seed gives the same documents and queries on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  QueryStore view_store, core_tf, core_plain(false);
  const std::vector<QueryStore*> stores = {&view_store, &core_tf, &core_plain};
  // Draws each document once and adds it to the three stores, which keeps their row numbers and
  // texts equal. Drawing per store would give them different data.
  auto add = [&](int i) {
    const std::string content = test::random_words(rng, rng() % 9);
    const std::string title = test::random_words(rng, rng() % 4);
    const std::string meta = "{\"g\":" + std::to_string(i % 3) + "}";
    for (QueryStore* s : stores) s->add("d" + std::to_string(i), content, title, meta);
  };
  for (int i = 0; i < 120; ++i) add(i);
  for (int i = 0; i < 120; i += 8) {
    for (QueryStore* s : stores) s->remove("d" + std::to_string(i));
  }
  // The base of this fold lacks the lengths flag: its views take the
  // CoreIndex path, which still holds term frequencies.
  core_tf.core().doc_lengths_complete = false;
  for (QueryStore* s : stores) s->fold();
  // Restored after the fold, so the flag is false in the base built above but true again in the
  // core.
  core_tf.core().doc_lengths_complete = true;
  for (int i = 120; i < 150; ++i) add(i);
  // These ids are odd and the earlier removals even, so nothing is removed twice. Ids 125, 137 and
  // 149 were added after the fold, the others before it, so deletions fall on both sides.
  for (int i = 5; i < 150; i += 12) {
    for (QueryStore* s : stores) s->remove("d" + std::to_string(i));
  }
  // The assertions confirm that the three stores really differ in the flags that choose a path;
  // otherwise the comparisons below could run one path three times.
  ASSERT_TRUE(view_store.view()->base->tf_postings_complete);
  ASSERT_FALSE(core_tf.view()->base->doc_lengths_complete);
  ASSERT_FALSE(core_plain.view()->base->tf_postings_complete);
  const Result<FilterValue, std::string> filter = parse_filter(R"({"g":{"$ne":1}})");
  ASSERT_TRUE(filter.ok());

  std::vector<SearchQueryArgs> queries;
  std::vector<std::string> texts;
  // Filled before any args are made from it, so the vector no longer reallocates while they are in
  // use.
  for (int i = 0; i < 150; ++i) texts.push_back(test::random_query(rng, 0));
  for (int i = 0; i < 150; ++i) {
    // The options repeat with different periods so that they combine. At i = 17 the filter, the
    // "and" operator and page 1 of size 4 apply together, with a limit of 45.
    SearchQueryArgs a{.query = texts[i], .result = {.limit = 5 + static_cast<uint64_t>(i % 3) * 20}};
    if (i % 4 == 1) a.result.filter = &*filter;
    if (i % 5 == 2) a.default_operator = "and";
    if (i % 3 == 0) {
      a.title_boost = 1.5f;
      a.body_boost = 0.75f;
    }
    if (i % 7 == 3) {
      a.result.page = 1;
      a.result.page_size = 4;
    }
    if (i % 6 == 4) a.result.max_result_bytes = UINT64_MAX;
    queries.push_back(a);
  }
  std::vector<std::vector<Hit>> before_fold;
  int answered = 0;
  for (const SearchQueryArgs& a : queries) {
    SCOPED_TRACE(a.query);
    const std::vector<Hit> want = reference_answer(view_store, a);
    answered += want.empty() ? 0 : 1;
    before_fold.push_back(hits_of(run(view_store, a)));
    EXPECT_EQ(before_fold.back(), want);
    EXPECT_EQ(hits_of(run(core_tf, a)), want);
    EXPECT_EQ(hits_of(run(core_plain, a)), want);
    // Lives until the end of this iteration, so the three runs above see the variable as it was
    // and only the last one sees it set.
    test::ScopedEnv disable("BRINDLEX_DISABLE_TF_POSTINGS", "1");
    EXPECT_EQ(hits_of(run(view_store, a)), want);
  }
  // Guards against a run in which most answers are empty and agree for that reason.
  EXPECT_GT(answered, 100);
  view_store.fold();
  for (size_t i = 0; i < queries.size(); ++i) {
    // Folding moves rows from the delta into the base but must not change a single score bit.
    EXPECT_EQ(hits_of(run(view_store, queries[i])), before_fold[i]) << queries[i].query;
  }
}

TEST(SearchQueryPathsTest, CoreIndexPathAnswersOnlyRowsLiveInThePinnedView) {
  QueryStore s(false);
  s.add("a", "apple one");
  s.add("b", "apple two");
  s.add("c", "apple three");
  const Shared<PublishedView> pinned = s.view();
  // Later changes reach the core while the published view stays behind, which is the gap this test
  // needs.
  s.auto_publish = false;
  s.add("d", "apple four");
  s.add("e", "apple five");
  s.remove("b");
  // Added after the pin: dropped; deleted after it: not answered at all.
  const std::vector<std::string> apple = ids_of(run(s, {.query = "apple"}, pinned));
  // Of the five documents, d and e are newer than the pin and b is gone from the core, which
  // leaves a and c.
  EXPECT_EQ(std::set<std::string>(apple.begin(), apple.end()), (std::set<std::string>{"a", "c"}));
  // Term-less answers are cut to the window before that: the two largest
  // rows are the new ones, so the page is empty.
  EXPECT_TRUE(run(s, {.query = "-zebra", .result = {.limit = 2}}, pinned).empty());
  // With a limit of 4 the cut keeps e, d, c and a; the pinned view then drops e and d.
  EXPECT_EQ(ids_of(run(s, {.query = "-zebra", .result = {.limit = 4}}, pinned)), (std::vector<std::string>{"c", "a"}));
}

TEST(SearchQueryPathsTest, RetokenizingBudgetCoversEveryCandidate) {
  QueryStore s(false);
  s.add("small", "apple apple apple", "apple");
  // The content is 2000 + 6 = 2006 bytes, so reading it costs 4 * 2006 = 8024: over the budget of
  // 4000 in the first call and exactly the budget in the second.
  s.add("large", std::string(2000, 'z') + " apple", "");
  // The large row falls below a one-hit page, and still fails the call.
  EXPECT_TRUE(budget_fails(s, {.query = "apple", .result = {.limit = 1, .max_result_bytes = 4000}}));
  const Rows rows = run(s, {.query = "apple", .result = {.limit = 1, .max_result_bytes = 4 * 2006}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "small");
}

}  // namespace
}  // namespace brindlex
