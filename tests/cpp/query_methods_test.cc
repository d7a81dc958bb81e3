/*
 * Exercises the store_* query functions through a QueryHandle: a test adds, folds and removes
 * documents, then calls the functions on q.handle and compares rows or errors. Search answers are
 * compared with the execute_* functions run directly on a pinned view of the same index. The error
 * tests together fix one order of checks: boosts, then the poison message, then the filter text,
 * then the page_size 0 shortcut. The budget tests sit on exact byte boundaries, one unit apart.
 * The last test watches the reader count, which must return to its starting value after each
 * search, whether it succeeds or fails.
 */
#include "api/query_methods.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/gates.h"
#include "api/read_txn.h"
#include "query_methods_fixture.h"

namespace brindlex {
namespace {

using test::bm25_opts;
using test::eventually;
using test::expect_error;
using test::QueryHandle;
using test::search_opts;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// fill_corpus picks from this list with indexes modulo 6, so the list must keep six entries unless
// that arithmetic changes too.
const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};

// 40 documents over a small vocabulary, folded half way so the view has a
// base and a delta, with deletes on both sides of the fold.
void fill_corpus(QueryHandle& q) {
  // Since 7 is 1 modulo 6, the second content word is the one after the first in kWords. Document
  // 1 reads "beta gamma alpha filler1" with the title "zeta delta", which gives the phrase query
  // "beta gamma" below something to match.
  for (int i = 0; i < 40; ++i) {
    const std::string content = std::string(kWords[i % 6]) + " " + kWords[(i * 7 + 1) % 6] + " " + kWords[(i / 3) % 6] +
                                " filler" + std::to_string(i);
    const std::string title = std::string(kWords[(i * 5) % 6]) + " " + kWords[(i + 2) % 6];
    const std::string metadata =
        std::string(R"({"cat":")") + (i % 2 == 0 ? "a" : "b") + R"(","n":)" + std::to_string(i) + "}";
    q.add("doc" + std::to_string(i), content, title, metadata);
    // Documents 0 to 20 are added before the fold and 21 to 39 after it.
    if (i == 20) q.fold();
  }
  // Removes 3, 10 and 17 from before the fold and 24, 31 and 38 from after it, leaving 34 live
  // documents.
  for (int i = 3; i < 40; i += 7) q.remove("doc" + std::to_string(i));
}

// Turns the filter text of a case into the value the direct execute_* calls need; no text stays no
// filter. The text must be a valid filter. Callers point the options at the returned value, so
// they have to keep it in a local that outlives the call.
std::optional<FilterValue> parsed(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  Result<FilterValue, std::string> filter = parse_filter(*text);
  EXPECT_TRUE(filter.ok());
  return std::move(filter).value();
}

// Each case runs twice: once through the store_* function with the filter as text and the boosts
// as doubles, and once through the matching execute_* function with those inputs converted by
// hand. A difference means the wrapper changed an option, a filter or a boost on the way.
TEST(QueryMethodsTest, SearchesAnswerAsTheDriversOnThePinnedView) {
  QueryHandle q;
  fill_corpus(q);
  // The filter and boosts stay apart from the options because store_search takes them as separate
  // arguments; the loop merges them into a copy for the direct call.
  struct Case {
    std::optional<std::string_view> filter;
    SearchOptions options;
    SearchBoosts boosts;
  };
  // The cases vary one concern or two at a time: filter, limit, phrase with highlighting, fuzzy
  // match with paging, match_any with a zero and a negative boost, and a small byte budget.
  const Case cases[] = {
      {std::nullopt, search_opts("alpha"), {}},
      {R"({"cat":"a"})", search_opts("alpha beta", [](SearchOptions& o) { o.result.limit = 5; }), {2.0, 0.5}},
      {std::nullopt,
       search_opts("\"beta gamma\"",
                   [](SearchOptions& o) {
                     o.result.return_content = true;
                     o.result.highlight = true;
                   }),
       {}},
      {std::nullopt,
       search_opts("gamm",
                   [](SearchOptions& o) {
                     // "gamm" is one inserted letter away from "gamma", so a distance of 1 is
                     // enough to reach it.
                     o.fuzzy_dist = 1;
                     o.result.page = 1;
                     o.result.page_size = 3;
                   }),
       {}},
      {R"({"n":{"$gte":10}})", search_opts("delta zeta", [](SearchOptions& o) { o.match_any = true; }), {0.0, -2.5}},
      {std::nullopt, search_opts("alpha", [](SearchOptions& o) { o.result.max_result_bytes = 300; }), {}},
  };
  // Counts rows over all the cases, so that two sides agreeing on nothing but empty answers cannot
  // pass the test.
  size_t hits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.query);
    const Result<std::vector<SearchResultRow>, PendingException> got =
        store_search(q.handle, c.filter, c.options, c.boosts);
    const std::optional<FilterValue> filter = parsed(c.filter);
    SearchOptions direct = c.options;
    // The options hold a plain pointer into the local filter above, which therefore has to stay
    // alive until execute_search returns. A null pointer stands for no filter.
    direct.result.filter = filter ? &*filter : nullptr;
    // The direct options hold floats, so the doubles are narrowed here with the same rounding that
    // the boost test expects of search_boost.
    direct.title_boost = static_cast<float>(c.boosts.title_boost);
    direct.body_boost = static_cast<float>(c.boosts.body_boost);
    // The pin is held across the direct call because pin.view() is used inside it. The test writes
    // nothing between the two searches, so both can be compared on the same documents.
    const ViewPin pin = pin_published_view(q.handle.index->published_view_cell);
    const Result<std::vector<SearchResultRow>, BudgetExceeded> want =
        execute_search(*q.handle.index, pin.view(), direct, read_search_settings());
    test::expect_same_answer(got, want);
    // The direct search may end in BudgetExceeded, which has no size to add.
    if (want.ok()) hits += want->size();
  }
  EXPECT_GT(hits, 10u);

  // The BM25 wrapper takes no boosts, so only the filter has to be converted for the direct call.
  const std::pair<std::optional<std::string_view>, SearchBm25Options> bm25_cases[] = {
      {std::nullopt, bm25_opts("alpha gamma")},
      {R"({"cat":"b"})", bm25_opts("beta",
                                   [](SearchBm25Options& o) {
                                     o.result.return_content = true;
                                     o.result.highlight = true;
                                     o.result.page = 0;
                                     o.result.page_size = 4;
                                   })},
      {std::nullopt, bm25_opts("zeta epsilon",
                               [](SearchBm25Options& o) {
                                 o.match_any = true;
                                 o.result.max_result_bytes = 300;
                               })},
  };
  for (const auto& [filter_text, options] : bm25_cases) {
    SCOPED_TRACE(options.query);
    const std::optional<FilterValue> filter = parsed(filter_text);
    SearchBm25Options direct = options;
    direct.result.filter = filter ? &*filter : nullptr;
    const ViewPin pin = pin_published_view(q.handle.index->published_view_cell);
    test::expect_same_answer(store_search_bm25(q.handle, filter_text, options),
                             execute_search_bm25(*q.handle.index, pin.view(), direct, read_bm25_settings()));
  }

  // Designated initialisers leave the unnamed fields at their defaults. The last case passes the
  // operator "AND" as text, in upper case.
  const std::pair<std::optional<std::string_view>, SearchQueryArgs> query_cases[] = {
      {std::nullopt, {.query = "alpha OR delta"}},
      {R"({"cat":"a"})", {.query = "+beta -gamma", .result = {.return_content = true}}},
      {std::nullopt, {.query = "title:delta body:alpha", .result = {.highlight = true}, .default_operator = "AND"}},
  };
  for (const auto& [filter_text, args] : query_cases) {
    SCOPED_TRACE(args.query);
    const std::optional<FilterValue> filter = parsed(filter_text);
    SearchQueryArgs direct = args;
    direct.result.filter = filter ? &*filter : nullptr;
    // Mirrors the 3.0 in the boosts given to store_search_query below. Change both together, or
    // the two sides will run with different title weights.
    direct.title_boost = 3.0f;
    const ViewPin pin = pin_published_view(q.handle.index->published_view_cell);
    test::expect_same_answer(store_search_query(q.handle, filter_text, args, {3.0, 1.0}),
                             execute_search_query(*q.handle.index, pin.view(), direct));
  }
}

// A boost arrives as a double and is used as a float, so a finite double can still be rejected if
// it overflows when rounded. The second half gives a poisoned handle bad boosts and expects the
// boost error to win.
TEST(QueryMethodsTest, BoostsMustRoundToFiniteFloatsAndAreCheckedBeforeTheGate) {
  // The limit is the midpoint between FLT_MAX, about 3.40282347e38, and 2^128, about
  // 3.40282367e38. 3.4028235e38 lies below it and rounds down to FLT_MAX, while 3.4028236e38 lies
  // above it and rounds to infinity. Zero and negative values are accepted.
  const struct {
    double boost;
    bool finite;
  } cases[] = {{kInf, false},         {-kInf, false},       {kNaN, false}, {1e39, false}, {-1e39, false},
               {3.4028236e38, false}, {3.4028235e38, true}, {0.0, true},   {-2.5, true},  {1.1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boost);
    const Result<float, PendingException> rounded = search_boost(c.boost);
    // An assertion that stops the test, because the branches below read the value or the error
    // according to c.finite.
    ASSERT_EQ(rounded.ok(), c.finite);
    if (c.finite) {
      // Compares bit patterns, so the result has to be the exact float, including the sign of a
      // zero.
      EXPECT_EQ(std::bit_cast<uint32_t>(*rounded), std::bit_cast<uint32_t>(static_cast<float>(c.boost)));
    } else {
      expect_error(rounded.error(), ExceptionType::ValueError, kSearchBoostNotFinite);
    }
  }
  // Rounded to nearest: above FLT_MAX but below the midpoint to 2^128.
  EXPECT_EQ(search_boost(3.4028235e38).value(), std::numeric_limits<float>::max());

  QueryHandle q;
  q.add("d", "alpha");
  q.handle.poison->store("WAL sync failed: disk");
  // The bad value sits in the title boost, then in the body boost, then in both, so that checking
  // just one of them would fail.
  const SearchBoosts bad[] = {{kInf, 1.0}, {1.0, kNaN}, {1e39, -kInf}};
  for (const SearchBoosts& boosts : bad) {
    // Three things are wrong at once: the boosts, the poisoned handle and the unfinished filter
    // "{". Only the boost error may be reported.
    expect_error(store_search(q.handle, "{", search_opts("alpha"), boosts).error(), ExceptionType::ValueError,
                 kSearchBoostNotFinite);
    expect_error(store_search_query(q.handle, "{", {.query = "alpha"}, boosts).error(), ExceptionType::ValueError,
                 kSearchBoostNotFinite);
  }
  // Good boosts reach the gate.
  expect_error(store_search(q.handle, std::nullopt, search_opts("alpha"), {0.0, -2.5}).error(),
               ExceptionType::RecoveryRequiredError, "WAL sync failed: disk");
}

// The same calls run twice with the same malformed filter, first on a healthy handle and then on a
// poisoned one. The first pass proves that each call does reject the filter, so the second shows
// that the poison message takes precedence.
TEST(QueryMethodsTest, PoisonedHandleReportsRecoveryBeforeAMalformedFilter) {
  QueryHandle q;
  q.add("d", "alpha", "t", R"({"g":"x"})");
  const std::string_view malformed = "{\"g\":";
  using Call = std::function<std::optional<PendingException>()>;
  // The calls return Results of different value types. Reducing each to its optional error lets
  // them share one table and one loop.
  auto error_of = [](const auto& result) -> std::optional<PendingException> {
    if (result.ok()) return std::nullopt;
    return result.error();
  };
  const Brindlex& h = q.handle;
  const std::pair<const char*, Call> calls[] = {
      {"search", [&] { return error_of(store_search(h, malformed, search_opts("alpha"), {})); }},
      {"search_bm25", [&] { return error_of(store_search_bm25(h, malformed, bm25_opts("alpha"))); }},
      {"search_query", [&] { return error_of(store_search_query(h, malformed, {.query = "alpha"}, {})); }},
      {"retrieve_items", [&] { return error_of(store_retrieve_items(h, malformed, std::nullopt)); }},
      {"exists", [&] { return error_of(store_exists(h, malformed)); }},
      {"aggregate_unique",
       [&] {
         return error_of(store_aggregate_unique(h, {std::string(malformed), "g", "g", {}, true, {}}));
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const std::optional<PendingException> error = call();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type, ExceptionType::ValueError);
    EXPECT_TRUE(error->message.starts_with("Invalid Filter JSON: ")) << error->message;
  }
  // Poisons the handle only after the first pass; the calls table refers to the same handle, so
  // the lambdas see the change without being rebuilt.
  q.handle.poison->store("WAL sync failed: disk");
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const std::optional<PendingException> error = call();
    ASSERT_TRUE(error);
    expect_error(*error, ExceptionType::RecoveryRequiredError, "WAL sync failed: disk");
  }
  // store_count and store_get_content take no filter, so they have no place in the table and are
  // checked only on the poisoned handle.
  expect_error(store_count(h).error(), ExceptionType::RecoveryRequiredError, "WAL sync failed: disk");
  expect_error(store_get_content(h, "d", std::nullopt).error(), ExceptionType::RecoveryRequiredError,
               "WAL sync failed: disk");
}

// A page size of 0 gives an empty answer, but a bad filter must still be reported. Returning early
// before parsing would hide the error, and the first loop would then find ok results.
TEST(QueryMethodsTest, TheFilterIsParsedBeforePageSizeZeroShortCuts) {
  QueryHandle q;
  q.add("d", "alpha beta", "alpha", R"({"g":"x"})");
  // The two texts fail at different stages. "[1," is not complete JSON, whereas {"$and":1} is
  // well-formed JSON that is not a valid filter, and each stage has its own message prefix.
  for (std::string_view bad : {"[1,", R"({"$and":1})"}) {
    SCOPED_TRACE(bad);
    const Result<std::vector<SearchResultRow>, PendingException> results[] = {
        store_search(q.handle, bad, search_opts("alpha", [](SearchOptions& o) { o.result.page_size = 0; }), {}),
        store_search_bm25(q.handle, bad, bm25_opts("alpha", [](SearchBm25Options& o) { o.result.page_size = 0; })),
        store_search_query(q.handle, bad, {.query = "alpha", .result = {.page_size = 0}}, {}),
    };
    for (const auto& result : results) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().type, ExceptionType::ValueError);
      // The first character tells the two bad texts apart: '[' marks the one that fails as JSON.
      EXPECT_TRUE(result.error().message.starts_with(bad[0] == '[' ? "Invalid Filter JSON: " : "Invalid filter: "))
          << result.error().message;
    }
  }
  const std::string_view good = R"({"g":"x"})";
  EXPECT_TRUE(store_search(q.handle, good, search_opts("alpha", [](SearchOptions& o) { o.result.page_size = 0; }), {})
                  ->empty());
  EXPECT_TRUE(
      store_search_bm25(q.handle, good, bm25_opts("alpha", [](SearchBm25Options& o) { o.result.page_size = 0; }))
          ->empty());
  EXPECT_TRUE(store_search_query(q.handle, good, {.query = "alpha", .result = {.page_size = 0}}, {})->empty());
  // The same search without page_size 0 does find it.
  EXPECT_EQ(store_search(q.handle, good, search_opts("alpha"), {})->size(), 1u);
}

// A missing or deleted document answers with an empty optional even at budget 0, so absence is
// decided before any cost. For a document that exists, the cost is four times its bytes and must
// not exceed the budget.
TEST(QueryMethodsTest, GetContentNoneBeforeTheBudgetAndFourPerByteAfter) {
  QueryHandle q;
  q.add("empty", "");
  q.add("ten", "0123456789");
  q.add("gone", "deleted content");
  q.remove("gone");
  q.add("utf8", "\xc3\xa9t\xc3\xa9");  // 5 bytes
  // One stored byte that reads back as U+FFFD, three bytes: the stored
  // length passes, the text read does not.
  q.add("lossy", "\xff");
  // The pairs sit on the boundary: ten bytes cost 40, so 40 passes and 39 fails; "utf8" has 5
  // bytes and passes at 20 but not at 19. "lossy" costs 4 as stored and 12 as read, so a budget of
  // 4 or 11 passes the first check and fails the second.
  const struct {
    const char* id;
    std::optional<uint64_t> budget;
    // The inner optional is the answer itself, where nullopt means no such document. Two levels
    // are needed to keep that apart from a budget error.
    std::optional<std::optional<std::string>> want;  // outer nullopt: the budget error
  } cases[] = {
      {"never", 0, std::optional<std::string>()},
      {"never", std::nullopt, std::optional<std::string>()},
      {"gone", 0, std::optional<std::string>()},
      {"gone", std::nullopt, std::optional<std::string>()},
      {"empty", 0, std::optional<std::string>("")},
      {"ten", 40, std::optional<std::string>("0123456789")},
      {"ten", 39, std::nullopt},
      {"ten", 0, std::nullopt},
      {"ten", std::nullopt, std::optional<std::string>("0123456789")},
      {"utf8", 20, std::optional<std::string>("\xc3\xa9t\xc3\xa9")},
      {"utf8", 19, std::nullopt},
      {"lossy", 12, std::optional<std::string>("\xef\xbf\xbd")},
      {"lossy", 11, std::nullopt},
      {"lossy", 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + (c.budget ? std::to_string(*c.budget) : "none"));
    const Result<std::optional<std::string>, PendingException> got = store_get_content(q.handle, c.id, c.budget);
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      expect_error(got.error(), ExceptionType::ValueError, kSearchBudgetExceeded);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// Keeps its own list of the expected records beside the handle and compares the full result by
// position, so both the fields and the order are checked.
TEST(QueryMethodsTest, RetrieveItemsInRowOrderUnderTheWeightedBudget) {
  QueryHandle q;
  std::vector<RetrievedRecord> live;
  for (int i = 0; i < 12; ++i) {
    // Ids run from r11 down to r0, so output sorted by id would not match the insertion order held
    // in live.
    const std::string id = "r" + std::to_string(11 - i);  // ids out of row order
    std::optional<std::string> title;
    if (i % 3 != 0) title = "title " + std::to_string(i);
    const std::string metadata = i % 2 == 0 ? "{}" : R"({"k":)" + std::to_string(i) + "}";
    q.add(id, "content of " + id, title, metadata);
    // A document added without a title is expected back with an empty one.
    live.push_back({id, "content of " + id, title.value_or(""), metadata});
    if (i == 6) q.fold();
  }
  // r11 and r7 were added at i = 0 and 4, before the fold, and r2 at i = 9, after it. Nine records
  // remain, and erase_if keeps their order.
  for (const char* gone : {"r2", "r7", "r11"}) {
    q.remove(gone);
    std::erase_if(live, [&](const RetrievedRecord& r) { return r.id == gone; });
  }
  const Result<std::vector<RetrievedRecord>, PendingException> all = store_retrieve_items(q.handle, "{}", std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    EXPECT_EQ((*all)[i].id, live[i].id);
    EXPECT_EQ((*all)[i].content, live[i].content);
    EXPECT_EQ((*all)[i].title, live[i].title);
    EXPECT_EQ((*all)[i].metadata_json, live[i].metadata_json);
  }
  expect_error(store_retrieve_items(q.handle, "{}", 0).error(), ExceptionType::ValueError, kRetrieveBudgetExceeded);
  // No document has k equal to 999, so nothing is charged and even a budget of 0 succeeds. The
  // same budget fails just above, where rows match.
  const Result<std::vector<RetrievedRecord>, PendingException> none = store_retrieve_items(q.handle, R"({"k":999})", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  const Result<std::vector<RetrievedRecord>, PendingException> bad = store_retrieve_items(q.handle, "{]", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("Invalid Filter JSON: "));
}

// Runs each set of documents at its exact cost, which must fit, and at one less, which must fail.
// An error in any weight therefore shows up in one direction or the other.
TEST(QueryMethodsTest, RetrieveItemsBudgetBoundaries) {
  // Costs worked by hand: 256 per row, the metadata's weight, 4 per byte of
  // id, title and content.
  const struct {
    const char* label;
    std::vector<std::array<const char*, 4>> docs;  // id, content, title ("" none), metadata
    uint64_t cost;
  } cases[] = {
      // 256 + 128 ("{}": one opening bracket) + 4 x (1 + 5).
      {"one small document", {{"a", "hello", "", "{}"}}, 408},
      // 256 + max(4 x 13, 288 + 128 + 2 x 256) + 4 x (2 + 3 + 4).
      {"structured metadata", {{"id", "abcd", "ttt", R"({"a":1,"b":2})"}}, 256 + 928 + 36},
      // Two rows: (256 + 128 + 4 x 3) + (256 + max(4 x 13, 128 + 256) + 4 x 3); the
      // comma and colon inside the string value do not count.
      {"two rows", {{"p", "qq", "", "{}"}, {"r", "ss", "", R"({"x":"a,b:c"})"}}, (256 + 128 + 12) + (256 + 384 + 12)},
      // Estimated at 256 + 128 + 4 x 2 from the stored byte, charged at
      // 256 + 128 + 4 x 4 for the U+FFFD read back.
      {"lossy content", {{"z", "\xff", "", "{}"}}, 256 + 128 + 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QueryHandle q;
    for (const auto& [id, content, title, metadata] : c.docs) {
      // Tests the first character, so an empty string in the table becomes a document with no
      // title.
      q.add(id, content, *title ? std::optional<std::string>(title) : std::nullopt, metadata);
    }
    const Result<std::vector<RetrievedRecord>, PendingException> fits = store_retrieve_items(q.handle, "{}", c.cost);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits->size(), c.docs.size());
    // For the lossy document this budget is 399: the estimate of 392 still fits, and only the
    // charge of 400 for the text read back goes over.
    expect_error(store_retrieve_items(q.handle, "{}", c.cost - 1).error(), ExceptionType::ValueError,
                 kRetrieveBudgetExceeded);
  }
}

TEST(QueryMethodsTest, ExistsAndCountFollowTheCoreIndex) {
  QueryHandle q;
  EXPECT_EQ(store_count(q.handle).value(), 0u);
  EXPECT_FALSE(store_exists(q.handle, "{}").value());
  q.add("a", "alpha", std::nullopt, R"({"colour":"red"})");
  q.add("b", "beta", std::nullopt, R"({"colour":"blue"})");
  EXPECT_EQ(store_count(q.handle).value(), 2u);
  EXPECT_TRUE(store_exists(q.handle, "{}").value());
  EXPECT_TRUE(store_exists(q.handle, R"({"colour":"red"})").value());
  q.remove("a");
  EXPECT_EQ(store_count(q.handle).value(), 1u);
  EXPECT_FALSE(store_exists(q.handle, R"({"colour":"red"})").value());
  EXPECT_TRUE(store_exists(q.handle, R"({"colour":"blue"})").value());
  q.remove("b");
  EXPECT_EQ(store_count(q.handle).value(), 0u);
  EXPECT_FALSE(store_exists(q.handle, "{}").value());
  // count reads the CoreIndex, not the published view: an insert not yet
  // republished is counted.
  {
    // The core is changed directly here, so the index lock is held by hand. The enclosing block
    // releases it before the reads that follow.
    std::unique_lock<IndexLock> lock(q.handle.index->index_lock);
    ASSERT_TRUE(insert_document(q.handle.index->core, {"c", "gamma", std::nullopt, "{}", nullptr}, true).ok());
  }
  EXPECT_EQ(store_count(q.handle).value(), 1u);
  // The published view still has no live rows, which proves that the count of 1 above did not come
  // from it.
  EXPECT_EQ(view_live_rows(*q.handle.index->published_view_cell.load()).cardinality(), 0u);
}

TEST(QueryMethodsTest, AggregateUniqueOverTheHandle) {
  QueryHandle q;
  q.add("a", "x", std::nullopt, R"({"cat":"x","n":1})");
  q.add("b", "x", std::nullopt, R"({"cat":"x","n":5})");
  q.add("c", "x", std::nullopt, R"({"cat":"y","n":3})");
  q.add("d", "x", std::nullopt, R"({"cat":"y","n":9})");
  // In the group "y", d would win with n = 9. Once it is removed, c with n = 3 has to take its
  // place, while b with 5 still beats a with 1 in the group "x".
  q.remove("d");
  const Result<std::string, PendingException> text =
      store_aggregate_unique(q.handle, {"{}", "cat", "n", {"n"}, true, std::nullopt});
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, R"([{"cat":"x","n":5},{"cat":"y","n":3}])");
}

// Follows the reader count through a successful search, budget errors from all three searches and
// a filter error. A path that left without giving its count back would show as a value above the
// baseline in the next check.
TEST(QueryMethodsTest, LockFreeSearchesCountThemselvesOnlyWhileTheyRun) {
  QueryHandle q({.wal_sync_interval_ms = 0, .non_blocking_reads = true});
  q.add("a", "alpha beta", "alpha");
  q.add("b", "alpha gamma", "beta");
  // An open transaction holds a count of its own: the baseline is not 0.
  Result<ReadTxn, PendingException> txn = begin_read(q.handle);
  ASSERT_TRUE(txn.ok());
  // The transaction is a local that lives to the end of the test, so its count of 1 stays in every
  // later comparison.
  const uint64_t baseline = q.readers();
  ASSERT_EQ(baseline, 1u);

  EXPECT_EQ(store_search(q.handle, std::nullopt, search_opts("alpha"), {})->size(), 2u);
  EXPECT_EQ(q.readers(), baseline);
  expect_error(store_search(q.handle, std::nullopt,
                            search_opts("alpha", [](SearchOptions& o) { o.result.max_result_bytes = 10; }), {})
                   .error(),
               ExceptionType::ValueError, kSearchBudgetExceeded);
  EXPECT_EQ(q.readers(), baseline);
  expect_error(store_search_bm25(q.handle, std::nullopt,
                                 bm25_opts("alpha", [](SearchBm25Options& o) { o.result.max_result_bytes = 10; }))
                   .error(),
               ExceptionType::ValueError, kSearchBudgetExceeded);
  EXPECT_EQ(q.readers(), baseline);
  expect_error(
      store_search_query(q.handle, std::nullopt, {.query = "alpha", .result = {.max_result_bytes = 10}}, {}).error(),
      ExceptionType::ValueError, kSearchBudgetExceeded);
  EXPECT_EQ(q.readers(), baseline);
  EXPECT_FALSE(store_search(q.handle, "{", search_opts("alpha"), {}).ok());
  EXPECT_EQ(q.readers(), baseline);
  // Non-search reads never count.
  expect_error(store_retrieve_items(q.handle, "{}", 0).error(), ExceptionType::ValueError, kRetrieveBudgetExceeded);
  EXPECT_EQ(q.readers(), baseline);

  // While a search waits for the index lock (its text phase), it counts as
  // a running read; the writer holding the lock sees it.
  std::unique_lock<IndexLock> writer(q.handle.index->index_lock);
  std::atomic<size_t> found{0};
  std::thread search([&] { found = store_search(q.handle, std::nullopt, search_opts("alpha"), {})->size(); });
  // Deliberately not an ASSERT: leaving the test here would destroy a thread that is still
  // joinable, which ends the whole process. The expected value is the transaction's 1 plus one
  // running reader unit.
  EXPECT_TRUE(eventually([&] { return q.readers() == baseline + kRunningReaderUnit; }));
  // The unlock must come before the join, because the search is waiting for this lock and joining
  // first would never return.
  writer.unlock();
  search.join();
  EXPECT_EQ(found.load(), 2u);
  EXPECT_EQ(q.readers(), baseline);
}

}  // namespace
}  // namespace brindlex
