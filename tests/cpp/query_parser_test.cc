/*
 * Tests the query parser by turning its trees into short strings that can be compared in tables.
 * Query text goes through parse_query, or through lex_query and parse_or where a test needs the
 * parser's position and depth, and the tree then goes to render, apply_field_scope,
 * collect_query_terms or query_has_phrase. The parser reports no errors, so bad input is checked
 * by what tree is left of it. Random and very deep inputs are checked against structural rules
 * instead of exact trees.
 */
#include "search/query_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace brindlex {
namespace {

// A boost of 1 is left out, so "cat^1" and "cat" would render alike. With %g, 2 prints as "^2" and
// 0.5 as "^0.5".
std::string render_boost(float boost) {
  if (boost == 1.0f) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "^%g", static_cast<double>(boost));
  return buf;
}

std::string render_field(QueryField field) {
  return field == QueryField::Title ? "T:" : field == QueryField::Body ? "B:" : "";
}

// Compact rendering of a tree: a Term as [T:|B:]text, a Phrase as
// [T:|B:]"w w", a Bool as (clauses) with each clause prefixed + Must,
// - MustNot, ? Should; any boost other than 1 as ^value; Empty as {}.
std::string render(const QueryNode& node) {
  // Tries each node kind in turn; a node that is none of the three falls through to the {} at the
  // end.
  if (const QueryTerm* t = node.term()) return render_field(t->field) + t->text + render_boost(t->boost);
  if (const QueryPhrase* ph = node.phrase()) {
    std::string words;
    for (const std::string& w : ph->words) words += (words.empty() ? "" : " ") + w;
    return render_field(ph->field) + "\"" + words + "\"" + render_boost(ph->boost);
  }
  if (const QueryBool* b = node.bool_node()) {
    std::string out = "(";
    for (const QueryClause& c : b->clauses) {
      // The string starts as "(", so a length above 1 means a clause has already been written and
      // a space is due.
      if (out.size() > 1) out += ' ';
      out += c.occur == Occur::Must ? '+' : c.occur == Occur::MustNot ? '-' : '?';
      out += render(c.node);
    }
    return out + ")" + render_boost(b->boost);
  }
  return "{}";
}

// The number of levels is exact, which lets the table test both sides of the depth limit.
std::string nest(int levels, const std::string& inner) {
  return std::string(levels, '(') + inner + std::string(levels, ')');
}

struct ParseCase {
  std::string query;
  std::string should_tree;  // default operator absent
  std::string must_tree;    // default operator "and"
};

TEST(QueryParserTest, TreeTable) {
  // Some results are easy to misread. Two NOTs do not cancel out. A single-letter word yields
  // nothing by itself, yet "+x" keeps its clause around an empty node. With 129 opening
  // parentheses and no closing ones there is no match to skip to, so the rest of the query is
  // lost, "dog" included.
  const std::vector<ParseCase> cases = {
      {"", "{}", "{}"},
      {"  \t ", "{}", "{}"},
      {"cat dog", "(?cat ?dog)", "(+cat +dog)"},
      {"cat OR dog", "(?cat ?dog)", "(?cat ?dog)"},
      {"cat AND dog", "(+cat +dog)", "(+cat +dog)"},
      {"cat AND NOT dog", "(+cat -dog)", "(+cat -dog)"},
      {"cat NOT dog", "(+cat -dog)", "(+cat -dog)"},
      {"cat AND NOT dog NOT fox", "(+cat -dog -fox)", "(+cat -dog -fox)"},
      {"-cat", "(-cat)", "(-cat)"},
      {"NOT cat", "(-cat)", "(-cat)"},
      {"NOT NOT cat", "(-cat)", "(-cat)"},
      {"+cat", "cat", "cat"},
      {"+-cat -+cat", "(-cat -cat)", "(-cat -cat)"},
      {"cat -dog +fox", "(?cat -dog +fox)", "(+cat -dog +fox)"},
      // Precedence: adjacent clauses, then AND / NOT, then OR.
      {"cat OR dog fox", "(?cat ?(?dog ?fox))", "(?cat ?(+dog +fox))"},
      {"cat dog AND fox", "(+(?cat ?dog) +fox)", "(+(+cat +dog) +fox)"},
      {"cat AND dog OR fox", "(?(+cat +dog) ?fox)", "(?(+cat +dog) ?fox)"},
      {"(cat OR dog) fox", "(?(?cat ?dog) ?fox)", "(+(?cat ?dog) +fox)"},
      // Stray operators and unbalanced parentheses.
      {")cat", "{}", "{}"},
      {"cat)", "cat", "cat"},
      {"cat) dog", "cat", "cat"},
      {"(cat", "cat", "cat"},
      {"(((cat)))", "cat", "cat"},
      {"() cat", "cat", "cat"},
      {"cat ((", "cat", "cat"},
      {"cat OR", "cat", "cat"},
      {"OR cat", "cat", "cat"},
      {"cat AND", "cat", "cat"},
      {"NOT", "{}", "{}"},
      {"AND OR NOT", "{}", "{}"},
      {"+AND cat", "(+(+{}) +cat)", "(+(+{}) +cat)"},
      // Fields.
      {"title:(cat body:dog)", "(?T:cat ?B:dog)", "(+T:cat +B:dog)"},
      {"title:(cat OR body:(dog fox))", "(?T:cat ?(?B:dog ?B:fox))", "(?T:cat ?(+B:dog +B:fox))"},
      {"body:(-cat)", "(-B:cat)", "(-B:cat)"},
      {"title:\"new york\"", "T:\"new york\"", "T:\"new york\""},
      {"title: body:cat", "B:cat", "B:cat"},
      {"title:", "{}", "{}"},
      {"title:title:cat", "(?T:title ?T:cat)", "(+T:title +T:cat)"},
      // Boosts replace, never multiply; a boost after nothing is lost.
      {"title:foo^2", "T:foo^2", "T:foo^2"},
      {"+title:foo^2", "T:foo^2", "T:foo^2"},
      {"(cat dog)^3", "(?cat ?dog)^3", "(+cat +dog)^3"},
      {"cat^0", "cat^0", "cat^0"},
      {"(cat^2)^3", "cat^3", "cat^3"},
      {"cat^2^3", "cat^2", "cat^2"},
      {"^2 cat", "cat", "cat"},
      {"\"new york\"^0.5", "\"new york\"^0.5", "\"new york\"^0.5"},
      // Words split by the tokeniser; words and phrases that yield nothing.
      {"foo.bar", "(?foo ?bar)", "(+foo +bar)"},
      {"foo.bar^2", "(?foo ?bar)^2", "(+foo +bar)^2"},
      {"title:foo.bar", "(?T:foo ?T:bar)", "(+T:foo +T:bar)"},
      {"COVID-19", "covid19", "covid19"},
      {"-", "{}", "{}"},
      {"cat - dog", "(?cat ?dog)", "(+cat +dog)"},
      {"x", "{}", "{}"},
      {"+x", "(+{})", "(+{})"},
      {"-x", "(-{})", "(-{})"},
      {"-()", "(-{})", "(-{})"},
      {"cat +x", "(?cat +{})", "(+cat +{})"},
      {"\"cat\"", "\"cat\"", "\"cat\""},
      {"\"\" cat", "cat", "cat"},
      {"\"!! ?\"", "{}", "{}"},
      {"\"new york\" -cat", "(?\"new york\" -cat)", "(+\"new york\" -cat)"},
      // Nesting up to the depth limit parses; one level more is skipped
      // to its matching parenthesis.
      {nest(128, "cat"), "cat", "cat"},
      {nest(129, "cat"), "{}", "{}"},
      {nest(129, "cat") + " dog", "dog", "dog"},
      {"(" + nest(129, "cat") + " dog)", "dog", "dog"},
      {std::string(129, '(') + "cat dog", "{}", "{}"},
  };
  for (const ParseCase& c : cases) {
    // Each query is parsed under both defaults. The trees differ only where clauses stand side by
    // side without an operator: "cat dog" changes, "cat OR dog" does not.
    EXPECT_EQ(render(parse_query(c.query, Occur::Should)), c.should_tree) << "query: " << c.query;
    EXPECT_EQ(render(parse_query(c.query, Occur::Must)), c.must_tree) << "query: " << c.query;
  }
}

// Drives parse_or directly, because the parser's position cannot be seen through parse_query.
// Token 0 is "cat" and token 1 the stray parenthesis, which is left unread; that is why "cat) dog"
// gives just "cat" in the table.
TEST(QueryParserTest, ParserStopsAtUnmatchedParenthesis) {
  QueryParser parser{lex_query("cat) dog"), 0, 0, Occur::Should};
  EXPECT_EQ(render(parse_or(parser)), "cat");
  EXPECT_EQ(parser.pos, 1u);
  EXPECT_EQ(parser.depth, 0u);
}

TEST(QueryParserTest, DefaultOccur) {
  for (const char* text : {"and", "AND", "AnD"}) {
    EXPECT_EQ(default_occur_for(std::string_view(text)), Occur::Must) << text;
  }
  // Only the whole word "and" counts, in any case and without trimming. The last literal is split
  // in two because a hex escape takes every hex digit that follows, and "d" would be read as part
  // of it.
  for (const char* text : {"or", "", "and ", " and", "an", "andx",
                           "a\xff"
                           "d"}) {
    EXPECT_EQ(default_occur_for(std::string_view(text)), Occur::Should) << text;
  }
  EXPECT_EQ(default_occur_for(std::nullopt), Occur::Should);
}

TEST(QueryParserTest, FieldScopeKeepsInnerFieldAndBoosts) {
  QueryNode tree = parse_query("(cat body:dog \"red fox\"^2 -(owl title:emu))^3", Occur::Should);
  EXPECT_EQ(render(apply_field_scope(tree, QueryField::Any)), "(?cat ?B:dog ?\"red fox\"^2 -(?owl ?T:emu))^3");
  // The outer scope fills in only the clauses that have no field of their own: body:dog and
  // title:emu keep theirs, inside the negated group too. Boosts and clause kinds stay as they
  // were.
  EXPECT_EQ(render(apply_field_scope(tree, QueryField::Title)), "(?T:cat ?B:dog ?T:\"red fox\"^2 -(?T:owl ?T:emu))^3");
  EXPECT_EQ(render(apply_field_scope(QueryNode(), QueryField::Body)), "{}");
}

// Lists the collected terms in the order they were added, duplicates included, each with its
// weight. Collection starts outside any negation and at weight 1.
std::string render_terms(const QueryNode& tree) {
  std::vector<WeightedTerm> terms;
  collect_query_terms(tree, false, 1.0f, terms);
  std::string out;
  for (const WeightedTerm& t : terms) {
    if (!out.empty()) out += ' ';
    char buf[32];
    std::snprintf(buf, sizeof buf, "*%g", static_cast<double>(t.weight));
    out += render_field(t.field) + t.text + buf;
  }
  return out;
}

TEST(QueryParserTest, CollectedTermsAndPhraseFlag) {
  struct TermCase {
    std::string query;
    std::string terms;
    bool has_phrase;
  };
  // Weights multiply down the tree: dog^2 inside a group with ^3 gives 6. A negated term is
  // dropped, but a second negation brings it back, so fox^2 in a group with ^4 counts with 8. The
  // phrase flag ignores negation: -"red fox" adds no terms and still sets it, while an empty
  // phrase does not.
  const std::vector<TermCase> cases = {
      {"cat -(dog -fox)", "cat*1 fox*1", false},
      {"cat -(dog -(fox^2))^4", "cat*1 fox*8", false},
      {"(cat dog^2)^3 title:\"red fox\"^0.5", "cat*3 dog*6 T:red*0.5 T:fox*0.5", true},
      {"\"cat dog cat\"", "cat*1 dog*1 cat*1", true},
      {"cat cat^2 title:cat", "cat*1 cat*2 T:cat*1", false},
      {"NOT cat", "", false},
      {"cat -\"red fox\"", "cat*1", true},
      {"\"cat\"", "cat*1", true},
      {"\"\" cat", "cat*1", false},
      {"", "", false},
  };
  for (const TermCase& c : cases) {
    QueryNode tree = parse_query(c.query, Occur::Should);
    EXPECT_EQ(render_terms(tree), c.terms) << "query: " << c.query;
    EXPECT_EQ(query_has_phrase(tree), c.has_phrase) << "query: " << c.query;
  }
}

// Structural invariants of every tree; returns the tree's depth.
size_t check_tree(const QueryNode& node, const std::string& q) {
  if (const QueryTerm* t = node.term()) {
    // Single-character words must have been dropped before a term is built.
    EXPECT_GE(t->text.size(), 2u) << q;
    return 1;
  }
  if (const QueryPhrase* ph = node.phrase()) {
    EXPECT_FALSE(ph->words.empty()) << q;
    return 1;
  }
  if (const QueryBool* b = node.bool_node()) {
    // A Bool with no clauses is not allowed; a query that yields nothing has to be an empty node
    // instead.
    EXPECT_FALSE(b->clauses.empty()) << q;
    size_t depth = 0;
    for (const QueryClause& c : b->clauses) depth = std::max(depth, check_tree(c.node, q));
    return depth + 1;
  }
  return 1;
}

// Random token soup, including deep and unbalanced nesting: parsing always
// ends, consumes tokens only forward, and yields well-formed trees whose
// depth is bounded by the nesting limit.
TEST(QueryParserTest, AbsorbsRandomInput) {
  // Mixes whole operators and fields with loose quotes, backslashes and carets, a wide space and a
  // byte that is not valid UTF-8.
  const std::vector<std::string> atoms = {"(",   "(",      "(",     ")",      " ",    " ",       "\"", "\\",  "^2",
                                          "^",   "+",      "-",     "cat",    "dog",  "foo.bar", "x",  "AND", "OR",
                                          "NOT", "title:", "body:", "\u3000", "\xff", "!",       "1.5"};
  // The seed is fixed and mt19937 is defined by the standard, so a failing round comes back on
  // every run.
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    std::string q;
    // Every tenth round may have up to 599 atoms, enough to nest past the depth limit; the others
    // stop at 29. Zero gives an empty query.
    int n = static_cast<int>(rng() % (round % 10 == 0 ? 600 : 30));
    for (int i = 0; i < n; ++i) q += atoms[rng() % atoms.size()];
    for (Occur occur : {Occur::Should, Occur::Must}) {
      QueryParser parser{lex_query(q), 0, 0, occur};
      QueryNode tree = parse_or(parser);
      EXPECT_LE(parser.pos, parser.tokens.size()) << q;
      // Every level entered must have been left again, even when the closing parenthesis never
      // came.
      EXPECT_EQ(parser.depth, 0u) << q;
      // Allows four tree levels for each parenthesis level, plus the top one. With the limit of
      // 128 seen in the table, that makes 516.
      EXPECT_LE(check_tree(tree, q), 4 * (kMaxQueryDepth + 1)) << q;
      std::vector<WeightedTerm> terms;
      collect_query_terms(tree, false, 1.0f, terms);
      (void)query_has_phrase(tree);
    }
  }
}

// Nesting this deep would exhaust the stack if the parser recursed on every parenthesis, so the
// excess must be skipped without recursion.
TEST(QueryParserTest, HugeNestingIsAbsorbed) {
  for (const std::string& q : {std::string(200000, '('), std::string(200000, ')'), nest(100000, "cat"),
                               std::string(100000, '(') + "cat" + std::string(100000, ')') + " dog"}) {
    QueryNode tree = parse_query(q, Occur::Should);
    // Only the first 20 characters go into the failure message, since the full query can be 200000
    // long.
    EXPECT_LE(check_tree(tree, q.substr(0, 20)), 2u);
  }
  // The group is skipped as far as its matching parenthesis and no further, so the word after it
  // survives.
  EXPECT_EQ(render(parse_query(std::string(100000, '(') + "cat" + std::string(100000, ')') + " dog", Occur::Should)),
            "dog");
}

}  // namespace
}  // namespace brindlex
