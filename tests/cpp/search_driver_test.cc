#include "search/search_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/filter.h"
#include "index/text.h"
#include "index_test_util.h"
#include "search/candidates.h"

namespace brindlex {
namespace {

struct Store : test::IndexStore {
  Result<std::vector<SearchResultRow>, BudgetExceeded> search(const SearchOptions& o,
                                                              const SearchSettings& settings = {}) {
    Shared<PublishedView> pinned = view();
    return execute_search(*parts, *pinned, o, settings);
  }
  // The rows of a search that must succeed.
  std::vector<SearchResultRow> rows(const SearchOptions& o, const SearchSettings& settings = {}) {
    auto r = search(o, settings);
    EXPECT_TRUE(r.ok());
    // Every way out releases the index lock.
    EXPECT_TRUE(parts->index_lock.try_lock());
    parts->index_lock.unlock();
    return r.ok() ? std::move(r).value() : std::vector<SearchResultRow>{};
  }
};

SearchOptions opts(std::string_view query) {
  SearchOptions o;
  o.query = query;
  return o;
}

struct IdScore {
  std::string id;
  uint32_t score_bits;
  friend bool operator==(const IdScore&, const IdScore&) = default;
  friend std::ostream& operator<<(std::ostream& os, const IdScore& v) {
    return os << v.id << ":" << std::bit_cast<float>(v.score_bits);
  }
};

IdScore is(std::string id, float score) { return {std::move(id), std::bit_cast<uint32_t>(score)}; }

std::vector<IdScore> id_scores(const std::vector<SearchResultRow>& rows) {
  std::vector<IdScore> out;
  for (const SearchResultRow& r : rows) out.push_back(is(r.id, r.score));
  return out;
}

// The table of documents behind the hand-computed scores.
class SearchTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.add("r0", "New York", "the new york times", R"({"k":1})");
    s.add("r1", "York", "new in town, york later", R"({"k":2})");
    s.add("r2", "", "york new", R"({"k":1})");
    s.add("r3", "new york new", "nothing here", R"({"k":2})");
    s.add("r4", "", "york york new", R"({"k":1})");
    s.add("r5", "Gamma", "alpha beta", R"({"k":2})");
    s.fold();
  }
  SearchOptions boosted(std::string_view query) {
    SearchOptions o = opts(query);
    o.title_boost = 0.7f;
    o.body_boost = 0.1f;
    return o;
  }
  Store s;
};

TEST_F(SearchTableTest, ScoresBonusesAndTies) {
  // new york: per token title then body. r0 0.7+0.1+0.7+0.1 = 0x1.99999ap+0,
  // plus 0.7*2 (title phrase) and 0.1*2 (content phrase) = 0x1.99999ap+1;
  // r3 0.7+0.7 = 0x1.666666p+0 plus 1.4 = 0x1.666666p+1; r1 0.1+0.7+0.1 =
  // 0x1.ccccce-1; r2 and r4 0.1+0.1 = 0x1.99999ap-3, tied: larger row first.
  const std::vector<IdScore> want = {is("r0", 0x1.99999ap+1f), is("r3", 0x1.666666p+1f), is("r1", 0x1.ccccce0p-1f),
                                     is("r4", 0x1.99999ap-3f), is("r2", 0x1.99999ap-3f)};
  EXPECT_EQ(id_scores(s.rows(boosted("new york"))), want);
  // The deferred form (texts read for the rows) and the budgeted forms agree.
  SearchOptions o = boosted("new york");
  o.result.return_content = true;
  std::vector<SearchResultRow> rows = s.rows(o);
  EXPECT_EQ(id_scores(rows), want);
  EXPECT_EQ(rows[0].content, "the new york times");
  EXPECT_EQ(rows[0].title, "New York");
  EXPECT_EQ(rows[0].metadata_json, R"({"k":1})");
  o.result.max_result_bytes = 1'000'000;
  EXPECT_EQ(id_scores(s.rows(o)), want);
  o.result.return_content = false;
  EXPECT_EQ(id_scores(s.rows(o)), want);

  // Three tokens, one repeated: the bonus is 3 x the boost and the phrase
  // tested is york york new. r4: 0.1 + 0.1 + 0.1*3 = 0.5.
  EXPECT_EQ(id_scores(s.rows(boosted("york york new"))),
            (std::vector<IdScore>{is("r0", 0x1.99999ap+0f), is("r3", 0x1.666666p+0f), is("r1", 0x1.ccccce0p-1f),
                                  is("r4", 0.5f), is("r2", 0x1.99999ap-3f)}));

  // 0.1 + 0.1 + 0.7 in token order; 0.7 first would give 0x1.ccccce.
  EXPECT_EQ(id_scores(s.rows(boosted("alpha beta gamma"))), (std::vector<IdScore>{is("r5", 0x1.ccccccp-1f)}));

  // match_any: rows holding any token; tokens a row lacks add nothing.
  SearchOptions any = boosted("gamma times");
  any.match_any = true;
  EXPECT_EQ(id_scores(s.rows(any)), (std::vector<IdScore>{is("r5", 0.7f), is("r0", 0.1f)}));
}

TEST_F(SearchTableTest, NoBonusWithPagingFuzzyOrTheSetting) {
  const std::vector<IdScore> plain = {is("r0", 0x1.99999ap+0f), is("r3", 0x1.666666p+0f), is("r1", 0x1.ccccce0p-1f),
                                      is("r4", 0x1.99999ap-3f), is("r2", 0x1.99999ap-3f)};
  SearchOptions paged = boosted("new york");
  paged.result.page_size = 10;
  EXPECT_EQ(id_scores(s.rows(paged)), plain);
  EXPECT_EQ(id_scores(s.rows(boosted("new york"), {.disable_phrase_rerank = true})), plain);
  test::ScopedEnv off("BRINDLEX_DISABLE_PHRASE_RERANK", "1");
  EXPECT_EQ(id_scores(s.rows(boosted("new york"), read_search_settings())), plain);
  // Fuzzy: no bonus; york also matches york-like terms (none here).
  SearchOptions fuzzy = boosted("new york");
  fuzzy.fuzzy_dist = 1;
  EXPECT_EQ(id_scores(s.rows(fuzzy)), plain);
}

TEST_F(SearchTableTest, QuotedPhrasesFilterEveryCandidate) {
  // Only r0 and r3 hold the words adjacent (title or content).
  EXPECT_EQ(id_scores(s.rows(boosted("\"new york\""))),
            (std::vector<IdScore>{is("r0", 0x1.99999ap+1f), is("r3", 0x1.666666p+1f)}));
  // A quoted single word adds no condition.
  EXPECT_EQ(s.rows(opts("\"york\" new")).size(), 5u);
  // One phrase in the title, another in the content.
  EXPECT_EQ(id_scores(s.rows(opts("\"new york\" \"york times\""))).size(), 1u);
  EXPECT_EQ(s.rows(opts("\"new york\" \"york times\""))[0].id, "r0");
  EXPECT_EQ(s.rows(opts("\"york new\" \"alpha beta\"")).size(), 0u);
  // Phrases of fewer than two tokens are dropped; one-byte words are no
  // tokens; an unclosed phrase runs to the end.
  EXPECT_EQ(extract_phrases("aa \"bb cc\" \"dd\" \"x dd\" \"ee, ff-gg\" \"unclosed hh"),
            (std::vector<Phrase>{{"bb", "cc"}, {"ee", "ff", "gg"}, {"unclosed", "hh"}}));
  EXPECT_TRUE(extract_phrases("no quotes here").empty());
}

TEST_F(SearchTableTest, PagingLimitsAndTheFilterOnlyAnswer) {
  EXPECT_TRUE(s.rows([&] {
                 SearchOptions o = opts("new york");
                 o.result.page_size = 0;
                 return o;
               }())
                  .empty());
  SearchOptions o = opts("new york");
  o.result.limit = 0;
  EXPECT_TRUE(s.rows(o).empty());
  o.result.limit = 2;
  o.result.page = 7;  // ignored without page_size
  EXPECT_EQ(s.rows(o).size(), 2u);
  o.result.page_size = 2;
  o.result.page = 1;
  // Scores without a bonus: r0 4, r1 3, then r4, r3, r2 at 2.
  EXPECT_EQ(id_scores(s.rows(o)), (std::vector<IdScore>{is("r4", 2.0f), is("r3", 2.0f)}));
  o.result.page = 2;
  EXPECT_EQ(s.rows(o).size(), 1u);
  o.result.page = 3;
  EXPECT_TRUE(s.rows(o).empty());
  // Products that overflow saturate: everything retained, the page empty.
  o.result.page_size = uint64_t{1} << 63;
  o.result.page = 5;
  EXPECT_TRUE(s.rows(o).empty());
  o.result.page = 0;
  EXPECT_EQ(s.rows(o).size(), 5u);
  // A limit of 2^64 - 1: the re-rank pool saturates, every hit comes back.
  SearchOptions all = opts("new york");
  all.result.limit = UINT64_MAX;
  EXPECT_EQ(s.rows(all).size(), 5u);
  all.result.return_content = true;
  EXPECT_EQ(s.rows(all).size(), 5u);
  all.query = "\"new york\"";
  EXPECT_EQ(s.rows(all).size(), 2u);

  // No tokens: the filter's live rows, highest row first, score 1.0.
  Result<FilterValue, std::string> f = parse_filter(R"({"k":1})");
  ASSERT_TRUE(f.ok());
  SearchOptions filtered = opts(" ... ");
  EXPECT_TRUE(s.rows(filtered).empty());
  filtered.result.filter = &*f;
  filtered.result.limit = 2;
  EXPECT_EQ(id_scores(s.rows(filtered)), (std::vector<IdScore>{is("r4", 1.0f), is("r2", 1.0f)}));
  filtered.result.page_size = 2;
  filtered.result.page = 1;
  EXPECT_EQ(id_scores(s.rows(filtered)), (std::vector<IdScore>{is("r0", 1.0f)}));
  // The same over a view with a delta (a deletion and an addition).
  s.remove("r4");
  s.add("r6", "", "", R"({"k":1})");
  filtered.result.page_size.reset();
  filtered.result.limit = 10;
  EXPECT_EQ(id_scores(s.rows(filtered)), (std::vector<IdScore>{is("r6", 1.0f), is("r2", 1.0f), is("r0", 1.0f)}));
}

TEST_F(SearchTableTest, RerankPoolAndDeferredPool) {
  // Body boost only: r0, r1, r2 and r4 all score 2 and rank r4, r2, r1, r0;
  // only r0 holds "new york" in its content (bonus 2). With limit 1 the pool
  // is 1 x mult hits: r0 is lifted into the window only when the pool
  // reaches it; with multiplier 0 the pool is the window.
  SearchOptions body = opts("new york");
  body.title_boost = 0.0f;
  body.body_boost = 1.0f;
  body.result.limit = 1;
  EXPECT_EQ(id_scores(s.rows(body, {.phrase_rerank_mult = 0})), (std::vector<IdScore>{is("r4", 2.0f)}));
  EXPECT_EQ(id_scores(s.rows(body, {.phrase_rerank_mult = 2})), (std::vector<IdScore>{is("r4", 2.0f)}));
  EXPECT_EQ(id_scores(s.rows(body, {.phrase_rerank_mult = 4})), (std::vector<IdScore>{is("r0", 4.0f)}));
  test::ScopedEnv mult("BRINDLEX_PHRASE_RERANK_MULT", "4");
  EXPECT_EQ(id_scores(s.rows(body, read_search_settings())), (std::vector<IdScore>{is("r0", 4.0f)}));

  // Deferred pool 1 with return_content: only the best hit of the pool (r4,
  // which holds no phrase) can gain the bonus, so r0 stays below it.
  body.result.return_content = true;
  EXPECT_EQ(id_scores(s.rows(body, {.phrase_rerank_mult = 4})), (std::vector<IdScore>{is("r0", 4.0f)}));
  EXPECT_EQ(id_scores(s.rows(body, {.phrase_rerank_mult = 4, .deferred_phrase_pool = 1})),
            (std::vector<IdScore>{is("r4", 2.0f)}));
  test::ScopedEnv pool("BRINDLEX_DEFERRED_PHRASE_POOL", "1");
  EXPECT_EQ(id_scores(s.rows(body, read_search_settings())), (std::vector<IdScore>{is("r4", 2.0f)}));
  body.result.max_result_bytes = 1'000'000;
  EXPECT_EQ(id_scores(s.rows(body, read_search_settings())), (std::vector<IdScore>{is("r4", 2.0f)}));
}

TEST_F(SearchTableTest, HighlightAndContent) {
  SearchOptions o = opts("times");
  o.result.highlight = true;
  std::vector<SearchResultRow> rows = s.rows(o);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content, std::nullopt);
  EXPECT_EQ(rows[0].highlight, "the new york <em>times</em>");
  // A title-only match has no snippet.
  o.query = "gamma";
  rows = s.rows(o);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].highlight, std::nullopt);
  o.result.return_content = true;
  o.result.max_result_bytes = 1'000'000;
  rows = s.rows(o);
  EXPECT_EQ(rows[0].content, "alpha beta");
  EXPECT_EQ(rows[0].highlight, std::nullopt);
}

TEST_F(SearchTableTest, BudgetRefusals) {
  // The phrase filter refuses before any row is built: r1's title passes
  // (4 x 4 bytes), its content (23 bytes) is needed and does not.
  SearchOptions o = opts("\"new york\"");
  o.result.max_result_bytes = 47;
  auto r = s.search(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "search result exceeds max_result_bytes");
  EXPECT_TRUE(s.parts->index_lock.try_lock());
  s.parts->index_lock.unlock();
  // The eager rerank refuses on 4 x (title + content) of a pool row: r1 has
  // 4 + 23 bytes, every other row fewer.
  o.query = "new york";
  o.result.max_result_bytes = 4 * (4 + 23) - 1;
  EXPECT_FALSE(s.search(o).ok());
  // A budget that admits the checks but not the rows.
  o.result.max_result_bytes = 200;
  EXPECT_FALSE(s.search(o).ok());
  // Enough for every row.
  o.result.max_result_bytes = 100'000;
  EXPECT_EQ(s.rows(o).size(), 5u);
}

TEST(SearchDriverTest, DeletedAndAddedSinceTheFold) {
  Store s;
  s.add("a", "", "shared word");
  s.add("b", "", "shared word");
  s.fold();
  s.remove("a");
  s.add("c", "", "shared word");
  Shared<PublishedView> view = s.view();
  ASSERT_TRUE(view->base->valid.contains(0));
  ASSERT_TRUE(view->delta->deleted_since_fold.contains(0));
  std::vector<std::string> ids;
  for (const SearchResultRow& r : s.rows(opts("shared"))) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b"}));
  SearchOptions fuzzy = opts("sharer");
  fuzzy.fuzzy_dist = 1;
  EXPECT_EQ(s.rows(fuzzy).size(), 2u);
}

// An independent model of `search` without a budget: every live document's
// terms, the score summed per unique token (title, then body), the phrase
// bonus over the pool of the best window x mult, ranking and paging.
struct Doc {
  Row row;
  std::string id, title, content;
  bool live = true;
};

bool field_holds(const std::vector<std::string>& terms, const std::string& token, uint64_t fuzzy) {
  for (const std::string& t : terms) {
    if (t == token || (fuzzy > 0 && bounded_levenshtein(token, t, fuzzy))) return true;
  }
  return false;
}

std::vector<IdScore> model(const std::vector<Doc>& docs, const SearchOptions& o, uint64_t mult,
                           const std::vector<Phrase>& phrases) {
  const std::vector<std::string> tokens = unique_tokens(o.query);
  const std::vector<std::string> all_tokens = tokenize(o.query);
  std::vector<ScoredHit> hits;
  for (const Doc& d : docs) {
    if (!d.live || tokens.empty()) continue;
    const std::vector<std::string> title = tokenize(d.title), body = tokenize(d.content);
    float score = 0.0f;
    bool all = true, any = false;
    for (const std::string& t : tokens) {
      const bool in_title = field_holds(title, t, o.fuzzy_dist), in_body = field_holds(body, t, o.fuzzy_dist);
      if (in_title) score = score + o.title_boost;
      if (in_body) score = score + o.body_boost;
      all = all && (in_title || in_body);
      any = any || in_title || in_body;
    }
    bool phrases_held = true;
    for (const Phrase& p : phrases) {
      phrases_held = phrases_held && (contains_phrase(d.title, p) || contains_phrase(d.content, p));
    }
    if ((o.match_any ? any : all) && phrases_held) hits.push_back({d.row, score});
  }
  std::sort(hits.begin(), hits.end(), ranks_before);
  const uint64_t window = o.result.page_size ? *o.result.page_size * (o.result.page.value_or(0) + 1) : o.result.limit;
  const uint64_t offset = o.result.page_size ? *o.result.page_size * o.result.page.value_or(0) : 0;
  if (!o.result.page_size && o.fuzzy_dist == 0 && all_tokens.size() >= 2 && !hits.empty()) {
    hits.resize(std::min<size_t>(hits.size(), std::max(window * mult, window)));
    const float n = static_cast<float>(all_tokens.size());
    for (ScoredHit& h : hits) {
      const Doc& d = docs[h.row];
      if (contains_phrase(d.title, all_tokens)) h.score = h.score + o.title_boost * n;
      if (contains_phrase(d.content, all_tokens)) h.score = h.score + o.body_boost * n;
    }
    std::sort(hits.begin(), hits.end(), ranks_before);
  }
  std::vector<IdScore> out;
  for (uint64_t i = offset; i < std::min<uint64_t>(window, hits.size()); ++i) {
    out.push_back(is(docs[hits[i].row].id, hits[i].score));
  }
  return out;
}

TEST(SearchDriverTest, MatchesTheModelBeforeAndAfterFoldsAndDeletes) {
  // Besides plain words: capitals, a compound with a digit, joined words,
  // markup and characters that fold, so phrases are decided both by the
  // ASCII test and by the tokeniser.
  const std::vector<std::string> words = {"alpha", "alpah",  "beta",     "bet",    "gamma",      "gamm", "new",
                                          "york",  "red",    "fox",      "quick",  "brown",      "New",  "YORK",
                                          "x-1",   "e-mail", "new-york", "york.2", "<i>new</i>", "Café", "naïve"};
  std::mt19937 rng(11);
  auto text = [&](int max_words) {
    std::string t;
    for (int i = rng() % (max_words + 1); i > 0; --i) t += words[rng() % words.size()] + " ";
    return t;
  };
  Store s;
  std::vector<Doc> docs;
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Doc d{static_cast<Row>(docs.size()), "d" + std::to_string(docs.size()), text(3), text(8)};
      s.add(d.id, d.title, d.content);
      docs.push_back(d);
    }
  };
  auto remove = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Doc& d = docs[rng() % docs.size()];
      s.remove(d.id);
      d.live = false;
    }
  };
  std::vector<SearchOptions> queries;
  const std::vector<std::pair<std::string, std::vector<Phrase>>> texts = {
      {"alpha", {}},
      {"new york", {}},
      {"york new york", {}},
      {"alpha beta", {}},
      {"gamma fox red", {}},
      {"quick brown fox", {}},
      {"zzz", {}},
      {"bet gamm", {}},
      {"\"new york\"", {{"new", "york"}}},
      {"\"york new\" alpha", {{"york", "new"}}},
      {"\"quick brown\" \"fox red\"", {{"quick", "brown"}, {"fox", "red"}}},
      {"\"mail new\"", {{"mail", "new"}}},
      {"\"cafe naive\"", {{"cafe", "naive"}}},
  };
  std::vector<const std::vector<Phrase>*> query_phrases;
  for (const auto& [q, phrases] : texts) {
    for (int variant = 0; variant < 6; ++variant) {
      SearchOptions o = opts(q);
      o.title_boost = variant % 2 ? 0.7f : 1.0f;
      o.body_boost = variant % 2 ? 0.1f : 0.35f;
      o.match_any = variant >= 2;
      if (variant == 3) o.fuzzy_dist = 1;
      if (variant == 4) {
        o.result.page_size = 3;
        o.result.page = 1;
      }
      o.result.limit = variant == 5 ? 2 : 7;
      queries.push_back(o);
      query_phrases.push_back(&phrases);
    }
  }
  auto check = [&](const char* stage) {
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      const SearchOptions& base_options = queries[qi];
      // Eager and deferred re-rank, each without and with a budget.
      for (int form = 0; form < 4; ++form) {
        SearchOptions o = base_options;
        o.result.return_content = form % 2 == 1;
        if (form >= 2) o.result.max_result_bytes = UINT64_MAX;
        ASSERT_EQ(id_scores(s.rows(o)), model(docs, o, 2, *query_phrases[qi]))
            << stage << " query " << o.query << " form " << form;
      }
    }
  };
  add(150);
  check("only a delta");
  s.fold();
  check("folded");
  add(100);
  remove(40);
  ASSERT_FALSE(s.view()->delta->deleted_since_fold.empty());
  check("deletes and adds since the fold");
  s.fold();
  check("folded again");
}

}  // namespace
}  // namespace brindlex
