#include "search/query_eval.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/query_parser.h"
#include "search_query_fixture.h"

namespace brindlex {
namespace {

using test::QueryStore;
using test::random_query;
using test::random_words;
using test::reference_rows;

QueryNode parse(std::string_view q, Occur default_occur = Occur::Should) { return parse_query(q, default_occur); }

// The view's answer: base ∪ delta − deleted_since_fold, or the base alone.
RowSet view_rows(const PublishedView& view, const CoreIndex& core, const QueryNode& node) {
  const DeltaSegment& delta = *view.delta;
  if (!query_has_phrase(node)) {
    RowSet rows = eval_bool_postings(*view.base, node);
    if (delta.valid.empty() && delta.deleted_since_fold.empty()) return rows;
    rows |= eval_bool_postings(delta, node);
    return rows - delta.deleted_since_fold;
  }
  RowSet rows = eval_query_node(*view.base, node, row_title_closure(core), row_content_closure(core));
  rows |= eval_query_node(delta, node, row_title_closure(core), row_content_closure(core));
  return rows - delta.deleted_since_fold;
}

// The deferred verification of a view: the unverified rows, each then
// tested alone. Checks on the way that the unverified rows hold the answer.
RowSet deferred_view_rows(const PublishedView& view, const CoreIndex& core, const QueryNode& node,
                          const RowSet& expected) {
  const DeltaSegment& delta = *view.delta;
  RowSet maybe = eval_query_unverified(*view.base, node) | eval_query_unverified(delta, node);
  maybe -= delta.deleted_since_fold;
  EXPECT_TRUE(expected.is_subset_of(maybe));
  std::vector<Row> rows;
  maybe.for_each([&](Row r) {
    if (query_matches_row(*view.base, node, r, row_title_closure(core), row_content_closure(core)) ||
        query_matches_row(delta, node, r, row_title_closure(core), row_content_closure(core))) {
      rows.push_back(r);
    }
  });
  return RowSet::from_sorted(rows.data(), rows.size());
}

std::vector<std::string> ids_of(const QueryStore& s, const RowSet& rows) {
  std::vector<std::string> ids;
  rows.for_each([&](Row r) { ids.push_back(s.docs[r].id); });
  return ids;
}

// Every evaluation strategy against the reference match of random trees, over
// the CoreIndex, a view with rows and deletions in its delta, and a folded base.
TEST(QueryEvalTest, EveryIndexMatchesTheReferenceOnRandomTrees) {
  std::mt19937 rng(7);
  QueryStore s;
  for (int i = 0; i < 120; ++i) {
    s.add("d" + std::to_string(i), random_words(rng, rng() % 9), random_words(rng, rng() % 4));
  }
  for (int i = 0; i < 120; i += 7) s.remove("d" + std::to_string(i));
  s.fold();
  for (int i = 120; i < 160; ++i) {
    s.add("d" + std::to_string(i), random_words(rng, rng() % 9), random_words(rng, rng() % 4));
  }
  for (int i = 3; i < 160; i += 11) s.remove("d" + std::to_string(i));
  ASSERT_FALSE(s.view()->delta->valid.empty());
  ASSERT_FALSE(s.view()->delta->deleted_since_fold.empty());
  const Shared<PublishedView> with_delta = s.view();

  QueryStore folded_twin;  // the same documents, folded after the last change
  for (const test::StoredDoc& d : s.docs) folded_twin.add(d.id, d.content, d.title);
  for (const test::StoredDoc& d : s.docs) {
    if (!d.live) folded_twin.remove(d.id);
  }
  folded_twin.fold();

  int phrases = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string q = random_query(rng, 0);
    for (Occur occur : {Occur::Should, Occur::Must}) {
      const QueryNode node = parse(q, occur);
      SCOPED_TRACE(q);
      const RowSet expected = reference_rows(node, s.docs);
      phrases += query_has_phrase(node) ? 1 : 0;
      EXPECT_EQ(eval_query_candidates(s.core(), node), expected);
      EXPECT_EQ(view_rows(*with_delta, s.core(), node), expected);
      EXPECT_EQ(view_rows(*folded_twin.view(), folded_twin.core(), node), expected);
      EXPECT_EQ(deferred_view_rows(*with_delta, s.core(), node, expected), expected);
      EXPECT_EQ(deferred_view_rows(*folded_twin.view(), folded_twin.core(), node, expected), expected);
      Result<RowSet, BudgetExceeded> budgeted = run_budgeted_query_a(s.core(), node, UINT64_MAX);
      ASSERT_TRUE(budgeted.ok());
      EXPECT_EQ(*budgeted, expected);
    }
  }
  EXPECT_GT(phrases, 100);
}

class QueryEvalTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.add("nyc", "the big apple is new york", "new york guide");  // 0
    s.add("york", "york is old and new", "travel");               // 1
    s.add("body-only", "visit new york soon");                    // 2
    s.add("title-only", "nothing here", "new york times");        // 3
    s.add("apple", "apple pie recipe", "baking");                 // 4
    s.add("gone", "new york apple", "new york");                  // 5
    s.fold();
    s.remove("gone");
    s.add("late", "late new york apple");  // 6, in the delta
  }
  QueryStore s;
};

TEST_F(QueryEvalTableTest, QueriesMatchTheirRowsOnEveryIndex) {
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"apple", {"nyc", "apple", "late"}},
      {"\"new york\"", {"nyc", "body-only", "title-only", "late"}},
      // Both words, never adjacent and in order.
      {"\"york new\"", {}},
      {"\"new york\" -apple", {"body-only", "title-only"}},
      {"title:\"new york\"", {"nyc", "title-only"}},
      {"body:\"new york\"", {"nyc", "body-only", "late"}},
      // A one-word phrase is the term.
      {"\"apple\"", {"nyc", "apple", "late"}},
      // Should next to Must: the Must clause alone decides.
      {"york +apple", {"nyc", "apple", "late"}},
      {"-apple", {"york", "body-only", "title-only"}},
      {"NOT york", {"apple"}},
      {"title:(york body:pie)", {"nyc", "title-only", "apple"}},
      {"(apple OR travel) AND NOT pie", {"nyc", "york", "late"}},
      {"apple AND (pie OR \"new york\")", {"nyc", "apple", "late"}},
      // A prefixed Empty clause is kept: Must on it matches nothing, MustNot
      // on it removes nothing.
      {"+\"!!\" apple", {}},
      {"-\"!!\" apple", {"nyc", "apple", "late"}},
      {"", {}},
      {"zebra", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const QueryNode node = parse(c.query);
    EXPECT_EQ(ids_of(s, view_rows(*s.view(), s.core(), node)), c.ids);
    EXPECT_EQ(ids_of(s, eval_query_candidates(s.core(), node)), c.ids);
    EXPECT_EQ(ids_of(s, reference_rows(node, s.docs)), c.ids);
  }
}

TEST_F(QueryEvalTableTest, BoolPostingsRefusesAPhraseNode) {
  const QueryNode node = parse("apple \"new york\"");
  EXPECT_THROW((void)eval_bool_postings(*s.view()->base, node), std::logic_error);
  EXPECT_THROW((void)eval_bool_postings(*s.view()->delta, node), std::logic_error);
}

// The budgeted readers refuse any text weighing more than the limit, and the
// order of evaluation decides which texts are read at all.
class QueryEvalBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.add("a", "one two three", "two three");  // the title holds the phrase
    s.add("b", "four five six");               // no title
    s.add("c", std::string(400, 'x') + " four five", "alpha beta gamma four");
    s.add("d", "seven eight", std::string(400, 'y') + " seven eight");
    s.add("e", std::string(400, 'q') + " nine ten", "ten zzz nine");
  }
  bool fails(std::string_view q, uint64_t limit) { return !run_budgeted_query_a(s.core(), parse(q), limit).ok(); }
  QueryStore s;
};

TEST_F(QueryEvalBudgetTest, RefusedReadsFailTheEvaluation) {
  // Limit 0: the first phrase verification that reads a non-empty text fails.
  EXPECT_TRUE(fails("\"two three\"", 0));
  // Row b has no title: at the weight of its content nothing is refused.
  EXPECT_FALSE(fails("\"five six\"", 4 * 13));
  EXPECT_TRUE(fails("\"five six\"", 4 * 13 - 1));
  // One word, or words that never meet in a row: no text is read.
  EXPECT_FALSE(fails("\"two\"", 0));
  EXPECT_FALSE(fails("\"one six\"", 0));
  // A phrase scoped to the body never reads the (large) title of row d.
  EXPECT_FALSE(fails("body:\"seven eight\"", 4 * 11));
  EXPECT_TRUE(fails("\"seven eight\"", 4 * 11));
  // One scoped to the title never reads the (large) content of row e.
  EXPECT_FALSE(fails("title:\"nine ten\"", 4 * 12));
  EXPECT_TRUE(fails("\"nine ten\"", 4 * 12));
  // Row b passes within the limit; row c's title misses, its content is refused.
  EXPECT_TRUE(fails("\"four five\"", 4 * 21));
  // Row a's title holds the phrase: its content is never read.
  EXPECT_FALSE(fails("\"two three\"", 4 * 9));
}

TEST_F(QueryEvalBudgetTest, ClausesSkippedByShortCutsReadNothing) {
  auto q = [](const std::string& pattern) {
    std::string out = pattern;
    out.replace(out.find('P'), 1, "\"two three\"");
    return out;
  };
  // Should clauses are not evaluated once a Must clause exists.
  EXPECT_FALSE(fails(q("P +one"), 0));
  EXPECT_TRUE(fails(q("P one"), 0));
  // Must clauses stop at the first empty intersection, in clause order.
  EXPECT_FALSE(fails(q("+zebra +P"), 0));
  EXPECT_FALSE(fails(q("+one +six +P"), 0));
  EXPECT_TRUE(fails(q("+P +zebra"), 0));
  // MustNot clauses are skipped once nothing is left.
  EXPECT_FALSE(fails(q("+zebra -P"), 0));
  EXPECT_FALSE(fails(q("+one -one -P"), 0));
  EXPECT_TRUE(fails(q("+one -P"), 0));
  // The segments' evaluations read through the CoreIndex in the same order.
  s.fold();
  EXPECT_TRUE(run_budgeted_query_b(*s.view()->base, s.core(), parse(q("+zebra +P")), 0).ok());
  EXPECT_FALSE(run_budgeted_query_b(*s.view()->base, s.core(), parse(q("+P +zebra")), 0).ok());
  s.add("f", "two three again");
  EXPECT_FALSE(run_budgeted_query_c(*s.view()->delta, s.core(), parse("\"three again\""), 0).ok());
  Result<RowSet, BudgetExceeded> rows =
      run_budgeted_query_c(*s.view()->delta, s.core(), parse("\"three again\""), 4 * 15);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, RowSet({5}));
  EXPECT_EQ(std::string(run_budgeted_query_a(s.core(), parse(q("P")), 0).error().message),
            "search result exceeds max_result_bytes");
}

}  // namespace
}  // namespace brindlex
