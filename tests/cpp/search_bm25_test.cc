#include "search/search_bm25.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "index/filter.h"
#include "index/insert_delete.h"
#include "index/republish.h"
#include "index_test_util.h"
#include "search/candidates.h"
#include "search/search_bm25_core.h"
#include "search/search_query.h"
#include "stored_store_util.h"

namespace brindlex {
namespace {

struct IdBits {
  std::string id;
  uint32_t bits = 0;
  friend bool operator==(const IdBits&, const IdBits&) = default;
  friend std::ostream& operator<<(std::ostream& os, const IdBits& v) {
    return os << v.id << ":" << std::bit_cast<float>(v.bits);
  }
};
using Ranking = std::vector<IdBits>;

Ranking ranking_of(const std::vector<SearchResultRow>& rows) {
  Ranking out;
  for (const SearchResultRow& r : rows) out.push_back({r.id, std::bit_cast<uint32_t>(r.score)});
  return out;
}

struct OracleQuery {
  std::string q;
  bool match_any = false;
  bool avgdl_over_candidates = false;
};

// An index store with the documents kept beside it for the oracle. Changes
// are published only by publish() and fold(), so each test decides what the
// view holds.
class Bm25Store : public test::IndexStore {
 public:
  // Without `tf_postings` the index records no term frequencies, as a store
  // loaded from a legacy snapshot.
  explicit Bm25Store(bool tf_postings = true) : IndexStore({.tf_postings = tf_postings}) {}

  Row add(const std::string& id, const std::string& title, const std::string& content,
          const std::string& metadata = "{}") {
    const Row row = insert({id, content, title, metadata, nullptr});
    docs_.push_back({id, title, content, true});
    return row;
  }
  void remove(const std::string& id) {
    delete_by_external_id(core(), id);
    for (Doc& d : docs_) d.live = d.live && d.id != id;
  }
  // Checkpoints and opens the store again: its base then answers from the
  // snapshot's bytes.
  void reopen() { test::reopen_from_snapshot(*this); }
  // A fold whose base carries no term-frequency postings while the CoreIndex
  // keeps them: the view takes the CoreIndex path, which scores from them.
  void fold_without_base_tf() {
    core().tf_postings_complete = false;
    fold();
    core().tf_postings_complete = true;
  }

  Result<std::vector<SearchResultRow>, BudgetExceeded> search(const SearchBm25Options& o, const Bm25Settings& s,
                                                              const PublishedView* pinned = nullptr) {
    Shared<PublishedView> current = view();
    auto r = execute_search_bm25(*parts, pinned != nullptr ? *pinned : *current, o, s);
    // Every way out releases the index lock.
    EXPECT_TRUE(parts->index_lock.try_lock());
    parts->index_lock.unlock();
    return r;
  }
  std::vector<SearchResultRow> rows(const SearchBm25Options& o, const Bm25Settings& s = {},
                                    const PublishedView* pinned = nullptr) {
    auto r = search(o, s, pinned);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : std::vector<SearchResultRow>{};
  }
  Ranking ranking(const SearchBm25Options& o, const Bm25Settings& s = {}) { return ranking_of(rows(o, s)); }
  // search_query's full ranking of the text over the current view.
  Ranking query_ranking(std::string_view query) {
    Shared<PublishedView> current = view();
    auto r = execute_search_query(*parts, *current, {.query = query, .result = {.limit = 10'000}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? ranking_of(*r) : Ranking{};
  }

  // The oracle's full ranking of each query over the live documents.
  std::vector<Ranking> oracle(const std::vector<OracleQuery>& queries) {
    const std::string input = dir.file("oracle.json");
    {
      std::ofstream out(input);
      out << R"({"docs": [)";
      for (size_t i = 0; i < docs_.size(); ++i) {
        out << (i ? "," : "") << R"({"id": ")" << docs_[i].id << R"(", "title": ")" << docs_[i].title
            << R"(", "content": ")" << docs_[i].content << R"(", "live": )" << (docs_[i].live ? "true" : "false")
            << "}";
      }
      out << R"(], "queries": [)";
      for (size_t i = 0; i < queries.size(); ++i) {
        out << (i ? "," : "") << R"({"q": ")" << queries[i].q << R"(", "match_any": )"
            << (queries[i].match_any ? "true" : "false") << R"(, "avgdl_over_candidates": )"
            << (queries[i].avgdl_over_candidates ? "true" : "false") << "}";
      }
      out << "]}";
    }
    const auto script = std::filesystem::path(__FILE__).parent_path().parent_path() / "search_bm25_oracle.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + input + "'";
    std::vector<Ranking> answers;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot run " << command;
      return answers;
    }
    std::string output;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      Ranking& r = answers.emplace_back();
      std::istringstream fields(line);
      for (std::string field; fields >> field;) {
        const size_t colon = field.rfind(':');
        r.push_back({field.substr(0, colon), static_cast<uint32_t>(std::stoul(field.substr(colon + 1), nullptr, 16))});
      }
    }
    EXPECT_EQ(answers.size(), queries.size());
    return answers;
  }

 private:
  struct Doc {
    std::string id, title, content;
    bool live;
  };
  std::vector<Doc> docs_;
};

SearchBm25Options opts(std::string_view query, uint64_t limit = 10'000, bool match_any = false) {
  SearchBm25Options o;
  o.query = query;
  o.result.limit = limit;
  o.match_any = match_any;
  return o;
}

// WAND off and on, each over the view and forced onto the CoreIndex.
constexpr Bm25Settings kEverySetting[] = {{false, false}, {true, false}, {false, true}, {true, true}};

std::string setting_name(const Bm25Settings& s) {
  return std::string(s.enable_wand ? "wand" : "exhaustive") + (s.disable_tf_postings ? "+no-tf" : "");
}

// Every query's full ranking, and its first three under every setting
// (WAND cuts to the window), against the oracle.
void expect_oracle_rankings(Bm25Store& s, const std::vector<OracleQuery>& queries, const std::string& where) {
  if (!test::have_python()) GTEST_SKIP() << "no /usr/bin/python3";
  const std::vector<Ranking> want = s.oracle(queries);
  ASSERT_EQ(want.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    for (const Bm25Settings& setting : kEverySetting) {
      SCOPED_TRACE(where + ", " + setting_name(setting) + ", query '" + queries[i].q + "'" +
                   (queries[i].match_any ? " any" : ""));
      EXPECT_EQ(s.ranking(opts(queries[i].q, 10'000, queries[i].match_any), setting), want[i]);
      Ranking top(want[i].begin(), want[i].begin() + std::min<size_t>(3, want[i].size()));
      EXPECT_EQ(s.ranking(opts(queries[i].q, 3, queries[i].match_any), setting), top);
    }
  }
}

// The table behind the oracle comparisons: varied lengths and counts, a
// document without terms (it counts in N and the average length), words in
// title and body alike.
void add_table(Bm25Store& s) {
  s.add("d0", "alpha report", "alpha beta gamma alpha");
  s.add("d1", "", "beta beta beta delta");
  s.add("d2", "Gamma Alpha", "a long text about alpha and many other words to stretch its length well past the rest");
  s.add("d3", "delta", "alpha");
  s.add("d4", "", "");
  s.add("d5", "beta gamma", "gamma gamma epsilon alpha beta");
  s.add("d6", "zeta", "zeta zeta zeta zeta alpha");
  s.add("d7", "alpha alpha alpha", "beta");
}

const std::vector<OracleQuery> kTableQueries = {
    {"alpha"},   {"Alpha BETA"},    {"beta alpha alpha"},    {"alpha gamma", true},        {"delta"},
    {"missing"}, {"alpha missing"}, {"alpha missing", true}, {"zeta epsilon delta", true}, {"gamma beta alpha"},
};

TEST(SearchBm25Oracle, TableScoresAcrossFoldsDeletesAndPaths) {
  Bm25Store s;
  add_table(s);
  s.fold();
  expect_oracle_rankings(s, kTableQueries, "folded");

  // Deletes of base rows and of a row added since the fold; the view then
  // has a delta.
  s.remove("d0");
  s.remove("d5");
  s.add("d8", "alpha", "beta alpha beta");
  s.add("d9", "omega", "alpha delta zeta");
  s.add("d10", "gamma", "gamma alpha gamma");
  s.remove("d9");
  s.publish();
  ASSERT_FALSE(s.view()->delta->valid.empty());
  expect_oracle_rankings(s, kTableQueries, "delta");

  s.fold();
  expect_oracle_rankings(s, kTableQueries, "refolded");

  s.fold_without_base_tf();
  expect_oracle_rankings(s, kTableQueries, "CoreIndex term frequencies");
}

TEST(SearchBm25Oracle, StoreWithoutTermFrequenciesRetokenizes) {
  Bm25Store s(false);
  add_table(s);
  s.remove("d3");
  s.fold();
  ASSERT_FALSE(s.view()->base->tf_postings_complete);
  expect_oracle_rankings(s, kTableQueries, "no term frequencies");
}

TEST(SearchBm25Oracle, WithoutCompleteLengthsTheAverageIsOverTheScoredRows) {
  if (!test::have_python()) GTEST_SKIP() << "no /usr/bin/python3";
  Bm25Store s;
  add_table(s);
  s.core().doc_lengths_complete = false;
  std::vector<OracleQuery> queries = kTableQueries;
  for (OracleQuery& q : queries) q.avgdl_over_candidates = true;
  const std::vector<Ranking> want = s.oracle(queries);
  ASSERT_EQ(want.size(), queries.size());
  std::shared_lock<IndexLock> guard(s.parts->index_lock);
  for (size_t i = 0; i < queries.size(); ++i) {
    auto hits = search_bm25_core_index(s.core(), queries[i].q, nullptr, 10, queries[i].match_any, std::nullopt, {});
    ASSERT_TRUE(hits.ok());
    std::vector<ScoredHit> ranked = rank_and_page(std::move(hits).value(), {0, 1000, 1000});
    Ranking got;
    for (const ScoredHit& h : ranked) got.push_back({"d" + std::to_string(h.row), std::bit_cast<uint32_t>(h.score)});
    EXPECT_EQ(got, want[i]) << queries[i].q;
  }
}

// Random documents over a small vocabulary, so that rows tie and share terms.
std::string random_words(std::mt19937& rng, size_t max_words, int vocab) {
  std::string text;
  for (size_t n = rng() % (max_words + 1); n > 0; --n)
    text += (text.empty() ? "w" : " w") + std::to_string(rng() % vocab);
  return text;
}

// The query's distinct tokens as a search_query text: bare words are
// optional there and weigh 1.0 each, so it matches and scores as search_bm25
// with match_any does.
std::string distinct_words(std::string_view query) {
  std::string text;
  for (const std::string& token : unique_tokens(query)) text += (text.empty() ? "" : " ") + token;
  return text;
}

TEST(SearchBm25Random, EveryPathAgreesWithTheOracleAndEachOther) {
  for (uint32_t seed : {7u, 91u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    constexpr int kVocab = 14;
    Bm25Store s;
    int next_id = 0;
    auto add_random = [&] {
      s.add("r" + std::to_string(next_id++), random_words(rng, 3, kVocab), random_words(rng, 14, kVocab));
    };
    for (int i = 0; i < 150; ++i) add_random();
    s.fold();
    for (int i = 0; i < 20; ++i) s.remove("r" + std::to_string(rng() % 150));
    for (int i = 0; i < 60; ++i) add_random();
    for (int i = 0; i < 10; ++i) s.remove("r" + std::to_string(rng() % next_id));
    s.publish();

    std::vector<OracleQuery> queries;
    for (int i = 0; i < 30; ++i) {
      std::string q = random_words(rng, 3, kVocab + 2);  // w14 and w15 are in no document
      if (q.empty()) q = "w1";
      if (rng() % 5 == 0) q += " " + q;  // repeated tokens
      queries.push_back({q, rng() % 2 == 0});
    }
    const std::vector<Ranking> want = test::have_python() ? s.oracle(queries) : std::vector<Ranking>{};

    std::vector<Ranking> before_fold;
    for (size_t i = 0; i < queries.size(); ++i) {
      SCOPED_TRACE("query '" + queries[i].q + "'" + (queries[i].match_any ? " any" : ""));
      const Ranking full = s.ranking(opts(queries[i].q, 10'000, queries[i].match_any));
      if (!want.empty()) {
        EXPECT_EQ(full, want[i]);
      }
      before_fold.push_back(full);
      // search_query's scorer over the view's two segments, bit for bit.
      if (queries[i].match_any) {
        EXPECT_EQ(s.query_ranking(distinct_words(queries[i].q)), full);
      }
      // WAND keeps the window's best, bit for bit; and the CoreIndex path's
      // re-tokenised counts score as the term-frequency lists do.
      EXPECT_EQ(s.ranking(opts(queries[i].q, 10'000, queries[i].match_any), {true, false}), full);
      EXPECT_EQ(s.ranking(opts(queries[i].q, 10'000, queries[i].match_any), {false, true}), full);
      SearchBm25Options paged = opts(queries[i].q, 10, queries[i].match_any);
      paged.result.page = 2;
      paged.result.page_size = 4;
      Ranking page;
      for (size_t p = 8; p < 12 && p < full.size(); ++p) page.push_back(full[p]);
      for (const Bm25Settings& setting : kEverySetting) EXPECT_EQ(s.ranking(paged, setting), page);
    }

    s.fold();
    for (size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(s.ranking(opts(queries[i].q, 10'000, queries[i].match_any)), before_fold[i]) << queries[i].q;
      // Over the base alone.
      if (queries[i].match_any) {
        EXPECT_EQ(s.query_ranking(distinct_words(queries[i].q)), before_fold[i]);
      }
      EXPECT_EQ(s.ranking(opts(queries[i].q, 5, queries[i].match_any), {true, false}),
                Ranking(before_fold[i].begin(), before_fold[i].begin() + std::min<size_t>(5, before_fold[i].size())));
    }
    s.fold_without_base_tf();
    for (size_t i = 0; i < queries.size(); ++i) {
      for (const Bm25Settings& setting : kEverySetting) {
        EXPECT_EQ(s.ranking(opts(queries[i].q, 10'000, queries[i].match_any), setting), before_fold[i])
            << queries[i].q << " " << setting_name(setting);
      }
      // Over the CoreIndex.
      if (queries[i].match_any) {
        EXPECT_EQ(s.query_ranking(distinct_words(queries[i].q)), before_fold[i]);
      }
    }
  }
}

// The same comparisons on a store opened from its snapshot, in every state
// that follows: opened, searched, partly written, folded, checkpointed and
// opened again.
TEST(SearchBm25Random, EveryPathAgreesOnAStoreOpenedFromItsSnapshot) {
  std::mt19937 rng(31);
  constexpr int kVocab = 14;
  Bm25Store s;
  int next_id = 0;
  auto add_random = [&](int n) {
    for (int i = 0; i < n; ++i) {
      s.add("r" + std::to_string(next_id++), random_words(rng, 3, kVocab), random_words(rng, 14, kVocab));
    }
  };
  std::vector<OracleQuery> queries;
  for (int i = 0; i < 20; ++i) {
    std::string q = random_words(rng, 3, kVocab + 2);
    queries.push_back({q.empty() ? "w1" : q, rng() % 2 == 0});
  }
  auto expect_paths_agree = [&](const std::string& state) {
    SCOPED_TRACE(state);
    const std::vector<Ranking> want = test::have_python() ? s.oracle(queries) : std::vector<Ranking>{};
    for (size_t i = 0; i < queries.size(); ++i) {
      SCOPED_TRACE("query '" + queries[i].q + "'" + (queries[i].match_any ? " any" : ""));
      const Ranking full = s.ranking(opts(queries[i].q, 10'000, queries[i].match_any));
      if (!want.empty()) {
        EXPECT_EQ(full, want[i]);
      }
      for (const Bm25Settings& setting : kEverySetting) {
        EXPECT_EQ(s.ranking(opts(queries[i].q, 10'000, queries[i].match_any), setting), full) << setting_name(setting);
      }
      if (queries[i].match_any) {
        EXPECT_EQ(s.query_ranking(distinct_words(queries[i].q)), full);
      }
    }
  };
  add_random(120);
  s.remove("r3");
  s.fold();
  s.reopen();
  ASSERT_NE(s.view()->base->text[TextField::Body].postings.stored(), nullptr);
  expect_paths_agree("opened");
  expect_paths_agree("opened and searched");
  add_random(30);
  s.remove("r7");
  s.remove("r" + std::to_string(next_id - 1));
  s.publish();
  expect_paths_agree("partly written");
  s.fold();
  expect_paths_agree("folded");
  s.reopen();
  add_random(5);
  s.publish();
  expect_paths_agree("checkpointed and opened again");
}

TEST(SearchBm25, MatchAnyAndRepeatedTokens) {
  Bm25Store s;
  s.add("both", "", "red blue");
  s.add("red", "red", "");
  s.add("blue", "", "blue blue");
  s.add("none", "", "green");
  s.fold();
  auto ids = [&](std::string_view q, bool any) {
    std::set<std::string> out;
    for (const SearchResultRow& r : s.rows(opts(q, 100, any))) out.insert(r.id);
    return out;
  };
  EXPECT_EQ(ids("red blue", false), (std::set<std::string>{"both"}));
  EXPECT_EQ(ids("red blue", true), (std::set<std::string>{"both", "red", "blue"}));
  EXPECT_EQ(ids("red purple", false), std::set<std::string>{});
  EXPECT_EQ(ids("red purple", true), (std::set<std::string>{"both", "red"}));
  EXPECT_EQ(s.ranking(opts("blue red blue red")), s.ranking(opts("blue red")));
  EXPECT_EQ(s.ranking(opts("blue red blue", 100, true)), s.ranking(opts("blue red", 100, true)));
}

TEST(SearchBm25, FilterAndTermlessAnswers) {
  for (bool no_tf : {false, true}) {
    SCOPED_TRACE(no_tf ? "CoreIndex path" : "view path");
    const Bm25Settings setting{false, no_tf};
    Bm25Store s;
    for (int i = 0; i < 8; ++i) {
      s.add("f" + std::to_string(i), "", i % 3 == 0 ? "apple pie" : "apple", i % 2 == 0 ? R"({"k":1})" : R"({"k":2})");
    }
    s.fold();
    s.remove("f4");
    s.publish();
    auto filter = parse_filter(R"({"k":1})");
    ASSERT_TRUE(filter.ok());

    // Without tokens: the filter's live rows from the largest down, score 0.0, paged.
    SearchBm25Options o = opts("", 10);
    EXPECT_TRUE(s.rows(o, setting).empty());
    o.result.filter = &*filter;
    EXPECT_EQ(s.ranking(o, setting), (Ranking{{"f6", 0}, {"f2", 0}, {"f0", 0}}));
    o.query = "?! ,";
    o.result.page = 1;
    o.result.page_size = 2;
    EXPECT_EQ(s.ranking(o, setting), (Ranking{{"f0", 0}}));

    // With tokens the filter narrows the rows; the scores stay those of the
    // unfiltered search (N and df count every live row).
    Ranking unfiltered = s.ranking(opts("apple pie", 100, true), setting);
    std::erase_if(unfiltered, [](const IdBits& h) { return (h.id.back() - '0') % 2 != 0; });
    SearchBm25Options filtered = opts("apple pie", 100, true);
    filtered.result.filter = &*filter;
    EXPECT_EQ(s.ranking(filtered, setting), unfiltered);
    EXPECT_EQ(unfiltered.size(), 3u);

    // page_size 0 answers nothing, even for a match.
    SearchBm25Options none = opts("apple");
    none.result.page_size = 0;
    EXPECT_TRUE(s.rows(none, setting).empty());
  }
}

TEST(SearchBm25, RowsCarryTextsAndHighlights) {
  Bm25Store s;
  s.add("h1", "Fruit", "an apple a day", R"({"kind":"fruit"})");
  s.fold();
  SearchBm25Options o = opts("apple");
  o.result.highlight = true;
  std::vector<SearchResultRow> rows = s.rows(o);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "Fruit");
  EXPECT_EQ(rows[0].metadata_json, R"({"kind":"fruit"})");
  EXPECT_FALSE(rows[0].content.has_value());
  EXPECT_EQ(rows[0].highlight, "an <em>apple</em> a day");
  o.result.return_content = true;
  o.result.highlight = false;
  rows = s.rows(o);
  EXPECT_EQ(rows[0].content, "an apple a day");
  EXPECT_FALSE(rows[0].highlight.has_value());
  // The budgeted rows are the same rows.
  o.result.highlight = true;
  o.result.max_result_bytes = 1'000'000;
  std::vector<SearchResultRow> budgeted = s.rows(o);
  ASSERT_EQ(budgeted.size(), 1u);
  EXPECT_EQ(budgeted[0].content, rows[0].content);
  EXPECT_EQ(budgeted[0].highlight, "an <em>apple</em> a day");
  EXPECT_EQ(std::bit_cast<uint32_t>(budgeted[0].score), std::bit_cast<uint32_t>(rows[0].score));
}

TEST(SearchBm25, WandChecksPhrasesOnlyWithinTheWindow) {
  Bm25Store s;
  // The best scorers hold both words, never adjacent in query order.
  s.add("p0", "york york new new", "york york new new");
  s.add("p1", "york york york new", "york new");
  s.add("p2", "", "a trip to new york with a long description of many other things");
  s.add("p3", "", "visit new york and more words");
  s.fold();
  SearchBm25Options o = opts(R"("new york")", 2);
  EXPECT_EQ(s.rows(o, {true, false}).size(), 0u);
  std::vector<SearchResultRow> full = s.rows(o, {false, false});
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].id, "p3");
  EXPECT_EQ(full[1].id, "p2");
  // Unquoted, the words are only terms.
  EXPECT_EQ(s.rows(opts("new york", 2), {true, false}).size(), 2u);
}

TEST(SearchBm25, CoreIndexPathDropsRowsAddedAfterThePin) {
  Bm25Store s;
  s.add("old0", "", "kiwi");
  s.add("old1", "", "kiwi banana");
  s.add("old2", "", "kiwi banana cherry");
  s.fold_without_base_tf();
  const Shared<PublishedView> pinned = s.view();
  s.add("new0", "kiwi", "kiwi kiwi");
  s.add("new1", "kiwi kiwi", "kiwi");
  s.remove("old0");
  s.publish();

  // Scored on the CoreIndex: old0 is gone there, the new rows are not live
  // in the pinned view. Under WAND the window of two was filled by the new
  // rows, so the page comes out empty.
  const std::vector<SearchResultRow> exhaustive = s.rows(opts("kiwi", 2), {false, false}, pinned.get());
  ASSERT_EQ(exhaustive.size(), 2u);
  EXPECT_EQ(exhaustive[0].id.substr(0, 3), "old");
  EXPECT_TRUE(s.rows(opts("kiwi", 2), {true, false}, pinned.get()).empty());
  // Re-tokenised: every candidate scored, then cut.
  EXPECT_EQ(ranking_of(s.rows(opts("kiwi", 2), {true, true}, pinned.get())), ranking_of(exhaustive));
  // The current view sees the new rows.
  EXPECT_EQ(s.rows(opts("kiwi", 2), {true, false})[0].id.substr(0, 3), "new");
}

TEST(SearchBm25, BudgetFailures) {
  Bm25Store s;
  s.add("small", "plum", "plum plum");
  // Long and a weak match: it never reaches a page of one.
  s.add("large", "", "plum " + std::string(10'000, 'x'));
  s.fold();
  SearchBm25Options o = opts("plum", 1);
  o.result.max_result_bytes = 1;
  EXPECT_FALSE(s.search(o, {}).ok());

  // The view path charges the page's row only; the re-tokenising path checks
  // every row it scores against the whole limit.
  o.result.max_result_bytes = 20'000;
  for (bool wand : {false, true}) {
    EXPECT_EQ(ranking_of(s.rows(o, {wand, false})), s.ranking(opts("plum", 1)));
    auto r = s.search(o, {wand, true});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kSearchBudgetExceeded);
  }
  o.result.max_result_bytes = 41'000;
  EXPECT_EQ(ranking_of(s.rows(o, {false, true})), s.ranking(opts("plum", 1)));
  o.result.max_result_bytes.reset();
  EXPECT_EQ(ranking_of(s.rows(o, {false, true})), s.ranking(opts("plum", 1)));

  // A phrase is checked against the stored texts under the budget.
  SearchBm25Options phrase = opts(R"(plum "plum plum")", 10);
  phrase.result.max_result_bytes = 20'000;
  EXPECT_FALSE(s.search(phrase, {}).ok());
  phrase.result.max_result_bytes.reset();
  const std::vector<SearchResultRow> rows = s.rows(phrase);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "small");
}

TEST(SearchBm25Core, LargeCandidateSetsAreCutByPrescore) {
  Bm25Store s;
  constexpr Row kRows = 2049;
  std::set<Row> title_rows;
  for (Row r = 0; r < kRows; ++r) {
    const bool in_title = r % 37 == 0;
    if (in_title) title_rows.insert(r);
    s.add("c" + std::to_string(r), in_title ? "fig" : "",
          "fig " + std::string(r % 5 == 0 ? "fig " : "") + "x" + std::to_string(r % 7));
  }
  std::shared_lock<IndexLock> guard(s.parts->index_lock);
  auto run = [&](uint64_t k, bool disable_tf) {
    auto hits = search_bm25_core_index(s.core(), "fig", nullptr, k, false, std::nullopt, {false, disable_tf});
    EXPECT_TRUE(hits.ok());
    return hits.ok() ? std::move(hits).value() : std::vector<ScoredHit>{};
  };
  std::vector<ScoredHit> exhaustive = run(10, false);
  ASSERT_EQ(exhaustive.size(), kRows);

  // k = 10 keeps 100 rows: every row with the word in its title (the higher
  // prescore), then the largest of the others.
  std::vector<ScoredHit> kept = run(10, true);
  ASSERT_EQ(kept.size(), 100u);
  std::set<Row> want = title_rows;
  for (Row r = kRows - 1; want.size() < 100; --r) want.insert(r);
  std::set<Row> got;
  for (const ScoredHit& h : kept) {
    got.insert(h.row);
    EXPECT_EQ(std::bit_cast<uint32_t>(h.score), std::bit_cast<uint32_t>(exhaustive[h.row].score)) << h.row;
  }
  EXPECT_EQ(got, want);
  // k = 300 keeps min(2049, 3000): all of them.
  EXPECT_EQ(run(300, true).size(), kRows);
  guard.unlock();

  // 2048 candidates are all scored.
  s.remove("c5");
  guard.lock();
  EXPECT_EQ(run(10, true).size(), kRows - 1);
}

TEST(SearchBm25Settings, ReadFromTheEnvironment) {
  {
    test::ScopedEnv wand("BRINDLEX_ENABLE_WAND", " Yes ");
    test::ScopedEnv tf("BRINDLEX_DISABLE_TF_POSTINGS", nullptr);
    const Bm25Settings s = read_bm25_settings();
    EXPECT_TRUE(s.enable_wand);
    EXPECT_FALSE(s.disable_tf_postings);
  }
  test::ScopedEnv wand("BRINDLEX_ENABLE_WAND", "enabled");
  test::ScopedEnv tf("BRINDLEX_DISABLE_TF_POSTINGS", "1");
  const Bm25Settings s = read_bm25_settings();
  EXPECT_FALSE(s.enable_wand);
  EXPECT_TRUE(s.disable_tf_postings);
}

}  // namespace
}  // namespace brindlex
