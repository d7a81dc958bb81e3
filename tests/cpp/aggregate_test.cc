/*
 * Tests the aggregate call that returns one object per distinct value of a group field, as JSON
 * text. The first tests pin the helpers alone: group keys, the order of sort values, and the
 * weights in which a size budget is counted. The others put rows into an AggStore and run requests
 * through the whole call, behind a FakeGate that records locking. An answer can come from a row
 * scan or from the value map, so the cases name the expected path and, where they can, compare
 * both texts. Further tests pin where the paths differ, the budget limits, the order of errors,
 * and agreement on random stores.
 */
#include "search/aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "index/filter.h"
#include "index/filter_eval.h"
#include "index/insert_delete.h"
#include "index_test_util.h"

namespace brindlex {
namespace {

using test::TempDir;

// A parse failure fails the test but does not stop it, so the helper then returns a default value
// instead of taking a value out of an error.
JsonValue json(std::string_view text) {
  Result<JsonValue, JsonError> v = parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : JsonValue();
}

// format_group_key appends to the list it is given; a value without a key leaves the list empty.
std::vector<std::string> group_keys(std::string_view text) {
  std::vector<std::string> keys;
  format_group_key(json(text), keys);
  return keys;
}

TEST(GroupKeyTest, KeysByKind) {
  // A number's key is the 64 bits of its double, changed so that keys sort like the numbers: from
  // 0 up the top bit is set, and a negative number has all bits inverted. So 0 gives 2^63 =
  // 9223372036854775808, and 1, with the bits 3FF0000000000000, gives BFF0000000000000 =
  // 13830554455654793216.
  const std::string zero = "n:9223372036854775808";
  const std::string one = "n:13830554455654793216";
  EXPECT_EQ(group_keys("true"), std::vector<std::string>{"b:true"});
  EXPECT_EQ(group_keys("false"), std::vector<std::string>{"b:false"});
  EXPECT_EQ(group_keys("0"), std::vector<std::string>{zero});
  // Minus zero has to become zero first. Its own bits inverted would give 2^63 - 1, a second group
  // for an equal number.
  EXPECT_EQ(group_keys("-0"), std::vector<std::string>{zero});
  EXPECT_EQ(group_keys("0.0e5"), std::vector<std::string>{zero});
  // A number too large for a double is grouped as 0, whatever its sign.
  EXPECT_EQ(group_keys("1e999"), std::vector<std::string>{zero});
  EXPECT_EQ(group_keys("-1e999"), std::vector<std::string>{zero});
  EXPECT_EQ(group_keys("1"), std::vector<std::string>{one});
  EXPECT_EQ(group_keys("1.0"), std::vector<std::string>{one});
  EXPECT_EQ(group_keys("1e0"), std::vector<std::string>{one});
  // -1 has the bits BFF0000000000000; inverted they are 400FFFFFFFFFFFFF = 4616189618054758399,
  // which is below the key of 0.
  EXPECT_EQ(group_keys("-1"), std::vector<std::string>{"n:4616189618054758399"});
  EXPECT_EQ(group_keys("2.5"), std::vector<std::string>{"n:13836183955189006336"});
  EXPECT_EQ(group_keys(R"("abc")"), std::vector<std::string>{"s:abc"});
  EXPECT_EQ(group_keys(R"("")"), std::vector<std::string>{"s:"});
  // A string never meets a boolean or number key.
  EXPECT_EQ(group_keys(R"("true")"), std::vector<std::string>{"s:true"});
  EXPECT_TRUE(group_keys("null").empty());
  EXPECT_TRUE(group_keys("[]").empty());
  // An array has no key as a whole, even with a string in it. A row joins the groups of its
  // array's members only because those are formatted one by one.
  EXPECT_TRUE(group_keys(R"(["a"])").empty());
  EXPECT_TRUE(group_keys(R"({"a":1})").empty());
}

// Numbers come before strings, strings before false, false before true, and null, arrays and
// objects tie at the end. Sorting relies on this when rows hold different kinds in the sort field.
TEST(CompareJsonValuesTest, TotalOrderOverKinds) {
  // Classes of equivalent values, in ascending order.
  const std::vector<std::vector<std::string>> ascending = {
      {"-1e300"},          {"-1"},          {"0", "-0", "1e999", "-1e999", "0.0"},
      {"1", "1.0", "1e0"}, {"2.5"},         {R"("")"},
      {R"("B")"},          {R"("a")"},      {R"("ab")"},
      {R"("b")"},          {R"("\u00e9")"},  // bytes C3 A9 sort after every ASCII byte
      {"false"},           {"true"},        {"null", "[]", "[1]", "{}", R"({"a":1})"},
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      for (const std::string& a : ascending[i]) {
        for (const std::string& b : ascending[j]) {
          // Comparing the class indexes gives the expected order, so each pair is checked in both
          // directions and members of one class must compare equal.
          EXPECT_EQ(compare_json_values(json(a), json(b)), i <=> j) << a << " vs " << b;
        }
      }
    }
  }
}

TEST(JsonValueWeightTest, WeighsTheCompactText) {
  // A scalar weighs 4 per byte of its text: null has 4 bytes, so 16, and "abc" with its quotes has
  // 5, so 20. Structure weighs more than its bytes: {} is 128, not 8.
  EXPECT_EQ(json_value_weight(json("null")), 16u);
  EXPECT_EQ(json_value_weight(json("5")), 4u);
  EXPECT_EQ(json_value_weight(json(R"("abc")")), 20u);
  EXPECT_EQ(json_value_weight(json("{}")), 128u);
  EXPECT_EQ(json_value_weight(json(R"({"a":1})")), 384u);
  // Against metadata_weight of the written text: strings with every escape
  // class, structure inside strings, nesting, white space the writer drops.
  for (std::string_view text : {
           R"("quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f")",
           R"("\u0000\u0001\u001f\u007f é ü 漢")",
           R"(["a,b", "c:d", "[{", {"k,:[": [1, 2, {"x": null}]}])",
           R"({ "z" : [ ] , "a" : { } , "m" : [true, false, 1.50, 1E5, -0] })",
           R"([[[[[]]]], {"": ""}, "{\"inner\":1}"])",
           "[]",
           R"("")",
       }) {
    // One function weighs the parsed value, the other the text. They must agree on what to_json
    // writes, not on the input, whose white space and escapes may differ.
    const JsonValue v = json(text);
    EXPECT_EQ(json_value_weight(v), metadata_weight(to_json(v))) << text;
  }
}

TEST(JsonValueWeightTest, EscapedStringLengthMatchesTheWriter) {
  std::string all;
  // All 256 byte values cover the escaped control characters as well as bytes above 7F, which do
  // not form valid UTF-8 in this order.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (const std::string& s : {std::string(), all, std::string("plain"), std::string(1, '\0')}) {
    JsonWeightCounter counter;
    count_json_escaped_str(counter, s);
    std::string written;
    append_json_string(written, s);
    EXPECT_EQ(counter.bytes, written.size());
    // The string of all bytes contains comma, colon and both opening brackets; inside a string
    // they are text and must not count as structure.
    EXPECT_EQ(counter.commas + counter.colons + counter.openings, 0u);
  }
}

// A read gate that records its passes and the state of the index lock when
// it is passed and given back.
class FakeGate : public ReadGate {
 public:
  explicit FakeGate(IndexLock& index_lock) : index_lock_(index_lock) {}

  // A set failure is returned before anything is counted, so acquired counts granted passes only.
  // A granted hold carries a Locks object, whose destruction marks the moment the gate is given
  // back.
  Result<GateHold, PendingException> acquire_read_gate() override {
    if (failure) return *failure;
    ++acquired;
    if (!index_lock_free()) index_lock_held_at_acquire = true;
    return GateHold(Locks(*this));
  }

  // Succeeds unconditionally, so a failure between taking the index lock and reading is not
  // simulated here.
  Result<void, PendingException> recheck_after_index_lock() override { return {}; }

  std::optional<PendingException> failure;
  // The counters run over the gate's whole life, and the two flags below are set but not cleared,
  // so a single bad pass still shows when a test reads them at its end.
  int acquired = 0;
  int released = 0;
  bool index_lock_held_at_acquire = false;
  bool index_lock_held_at_release = false;

 private:
  struct Locks {
    explicit Locks(FakeGate& gate) : gate(&gate) {}
    // The move empties its source, so a hold that passes through several owners counts as one
    // release, made by the last of them.
    Locks(Locks&& other) noexcept : gate(std::exchange(other.gate, nullptr)) {}
    ~Locks() {
      if (gate == nullptr) return;
      ++gate->released;
      if (!gate->index_lock_free()) gate->index_lock_held_at_release = true;
    }
    FakeGate* gate;
  };

  // Probes with try_lock and undoes a success at once, which leaves the lock as it was found.
  bool index_lock_free() {
    if (!index_lock_.try_lock()) return false;
    index_lock_.unlock();
    return true;
  }

  IndexLock& index_lock_;
};

// A writable store whose rows have the given metadata and empty texts.
class AggStore {
 public:
  // The value is in place before the first row is added. 0 selects the legacy keys that one test
  // below needs.
  explicit AggStore(uint32_t typed_value_keys = 1) { core_.typed_value_keys = typed_value_keys; }

  // The next row number is the current number of document slots. The id is built from it, so that
  // remove can name the document from the row alone.
  Row add(std::string_view metadata) {
    const Row row = static_cast<Row>(core_.doc_offsets.size());
    const std::string id = "d" + std::to_string(row);
    const Status s = insert_document(core_, {id, "", std::nullopt, metadata, nullptr}, true);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return row;
  }
  void remove(Row row) { delete_by_external_id(core_, "d" + std::to_string(row)); }

  Result<std::string, PendingException> run(const AggregateRequest& request) {
    return aggregate_unique_core({gate_, index_lock_, core_}, request);
  }

  // Evaluates the filter directly on the index, without gate or lock, so the helpers built on it
  // leave the gate's counters untouched.
  RowSet filtered(std::string_view filter_json) const {
    Result<FilterValue, std::string> filter = parse_filter(filter_json);
    EXPECT_TRUE(filter.ok());
    return eval_filter_bitmap(core_, *filter);
  }
  bool takes_value_map(const AggregateRequest& request) const {
    return value_map_path_applies(core_, filtered(request.filter_json), request);
  }
  // The text of one path over the rows the request's filter selects.
  std::string path_text(const AggregateRequest& request, AggregatePath path) const {
    Result<std::string, BudgetExceeded> text = aggregate_rows(core_, filtered(request.filter_json), request, path);
    // The prefix differs from the "error: " of the whole call, so a failing comparison shows which
    // layer refused.
    return text.ok() ? *text : "budget: " + std::string(text.error().message);
  }

  const CoreIndex& core() const { return core_; }
  FakeGate& gate() { return gate_; }

 private:
  TempDir dir_;
  // Opened in dir_, so it has to come after it; in the same way gate_ refers to index_lock_ and is
  // declared last.
  CoreIndex core_ = test::open_fresh(dir_);
  IndexLock index_lock_;
  FakeGate gate_{index_lock_};
};

// The last argument is the budget max_result_bytes, not a number of groups.
AggregateRequest request(std::string filter, std::string group, std::string sort, std::vector<std::string> outputs,
                         bool descending = true, std::optional<uint64_t> limit = std::nullopt) {
  return {std::move(filter), std::move(group), std::move(sort), std::move(outputs), descending, limit};
}

std::string text_or_error(const Result<std::string, PendingException>& r) {
  return r.ok() ? *r : "error: " + r.error().message;
}

const std::string kBudget = "error: aggregate result exceeds max_result_bytes";

// The path is the one the call is expected to choose by itself; nothing forces it.
struct Case {
  const char* name;
  AggregateRequest request;
  std::string expected;
  AggregatePath path;
};

// Runs each case through the whole call and checks the path it takes; where
// the value map serves, the row scan over the same rows must give the same
// text.
void run_cases(AggStore& store, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_or_error(store.run(c.request)), c.expected);
    EXPECT_EQ(store.takes_value_map(c.request), c.path == AggregatePath::ValueMap);
    // Cases with a budget are left out because the row scan also charges the sort values, so it
    // can refuse a limit that the value map meets.
    if (c.path == AggregatePath::ValueMap && c.request.max_result_bytes == std::nullopt) {
      EXPECT_EQ(store.path_text(c.request, AggregatePath::RowScan), c.expected);
    }
  }
  // The counters cover all cases run on this store, so a pass that ended in a budget error must
  // have given the gate back too.
  EXPECT_EQ(store.gate().acquired, store.gate().released);
  EXPECT_FALSE(store.gate().index_lock_held_at_acquire);
  EXPECT_FALSE(store.gate().index_lock_held_at_release);
}

constexpr AggregatePath kScan = AggregatePath::RowScan;
constexpr AggregatePath kMap = AggregatePath::ValueMap;

TEST(AggregateTest, GroupsFiltersSortOrdersAndOutputs) {
  AggStore store;
  store.add(R"({"cat":"a","n":5,"s":"x","k":1})");
  store.add(R"({"cat":"b","n":7,"s":"y"})");
  store.add(R"({"cat":"a","n":9,"s":"z","extra":true})");
  store.add(R"({"cat":"b","n":7,"s":"w"})");
  store.add(R"({"cat":"c","n":1})");
  store.add("{}");
  store.add(R"({"other":1})");
  // A deleted row would represent group a on every sort.
  store.remove(store.add(R"({"cat":"a","n":100,"s":"zz"})"));

  // Keeps just the rows that have n, which lets the value map serve a sort by n; over all rows the
  // same sort takes the row scan.
  const std::string with_n = R"({"n":{"$gte":0}})";
  // A group is shown by its best row in the sort direction, and the groups follow the same order.
  // By n descending, a is shown by row 2 (9), b by row 1, because rows 1 and 3 tie at 7, and c by
  // row 4 (1). The group field is written even when it is not requested, and an output member that
  // the row lacks is left out. Here a sort by a string field and a grouping by a number field both
  // take the row scan.
  run_cases(store, {
                       {"by numeric field, descending; tie keeps the lower row", request(with_n, "cat", "n", {"s"}),
                        R"([{"cat":"a","s":"z"},{"cat":"b","s":"y"},{"cat":"c"}])", kMap},
                       {"by numeric field, ascending", request(with_n, "cat", "n", {"s"}, false),
                        R"([{"cat":"c"},{"cat":"a","s":"x"},{"cat":"b","s":"y"}])", kMap},
                       {"rows without the sort field force the row scan", request("{}", "cat", "n", {"s"}),
                        R"([{"cat":"a","s":"z"},{"cat":"b","s":"y"},{"cat":"c"}])", kScan},
                       {"by row number, descending", request("{}", "cat", "id", {"s", "n"}),
                        R"([{"cat":"c","n":1},{"cat":"b","n":7,"s":"w"},{"cat":"a","n":9,"s":"z"}])", kMap},
                       {"by row number, ascending", request("{}", "cat", "_id", {"s", "n"}, false),
                        R"([{"cat":"a","n":5,"s":"x"},{"cat":"b","n":7,"s":"y"},{"cat":"c","n":1}])", kMap},
                       {"by string field within one group", request(R"({"cat":"b"})", "cat", "s", {}),
                        R"([{"cat":"b"}])", kScan},
                       {"missing sort member loses ascending",
                        request(R"({"$or":[{"cat":"a"},{"cat":"c"}]})", "cat", "s", {"extra", "k"}, false),
                        R"([{"cat":"a","k":1},{"cat":"c"}])", kScan},
                       {"missing sort member wins descending",
                        request(R"({"$or":[{"cat":"a"},{"cat":"c"}]})", "cat", "s", {"extra", "k"}),
                        R"([{"cat":"c"},{"cat":"a","extra":true}])", kScan},
                       {"grouping by a number field", request("{}", "n", "id", {"cat"}),
                        R"([{"cat":"c","n":1},{"cat":"b","n":7},{"cat":"a","n":9},{"cat":"a","n":5}])", kScan},
                       {"filter selects nothing", request(R"({"cat":"zzz"})", "cat", "id", {}), "[]", kMap},
                       {"no filtered row has the group field", request(R"({"other":1})", "cat", "id", {}), "[]", kMap},
                       {"group field nobody has", request("{}", "nope", "id", {}), "[]", kScan},
                   });
}

TEST(AggregateTest, EdgeCasesAgreeingOnBothPaths) {
  // Like Case, but with the rows of a store of its own, so that row numbers start at 0 in each
  // case.
  struct EdgeCase {
    const char* name;
    std::vector<std::string> rows;
    AggregateRequest request;
    std::string expected;
    AggregatePath path;
  };
  // Mixed kinds sorted descending give e, c, d, b, h, f, a: missing, true, false, "str", "abc",
  // 10, 3. Numeric sorts must use the full double: 1.0000000000000002 and 1.0000000000000004 are
  // neighbours, yet group a is shown by row 1 descending and by row 2 (value 1) ascending. 0 and
  // -0.0 tie, so group c is shown by its lower row, 5, in both directions. Numbers in the output
  // keep the text they were stored with, such as 1.50 or 1e999.
  const std::vector<EdgeCase> cases = {
      {"one row in two groups holds the whole array",
       {R"({"g":["a","b"],"o":1})"},
       request("{}", "g", "id", {"o"}),
       R"([{"g":["a","b"],"o":1},{"g":["a","b"],"o":1}])",
       kMap},
      {"members in byte order whatever the request order",
       {R"({"m":"x","b":2,"a":1,"z":0,"B":3})"},
       request("{}", "m", "id", {"b", "a", "B", "m", "a"}),
       R"([{"B":3,"a":1,"b":2,"m":"x"}])",
       kMap},
      {"empty output fields", {R"({"g":"x","o":1})"}, request("{}", "g", "id", {}), R"([{"g":"x"}])", kMap},
      {"equal numbers share a group; the representative keeps its text",
       {R"({"g":1,"v":"p"})", R"({"g":1.0,"v":"q"})", R"({"g":1e0,"v":"r"})"},
       request("{}", "g", "id", {"v"}),
       R"([{"g":1e0,"v":"r"}])",
       kScan},
      {"equal numbers, earliest row ascending",
       {R"({"g":1,"v":"p"})", R"({"g":1.0,"v":"q"})", R"({"g":1e0,"v":"r"})"},
       request("{}", "g", "id", {"v"}, false),
       R"([{"g":1,"v":"p"}])",
       kScan},
      {"null, empty array and object give no group",
       {R"({"g":null})", R"({"g":[]})", R"({"g":{}})", R"({"g":[null,"x",[1],{"a":1}]})"},
       request("{}", "g", "id", {}),
       R"([{"g":[null,"x",[1],{"a":1}]}])",
       kScan},
      {"descending order by kind of sort value",
       {R"({"g":"a","s":3})", R"({"g":"b","s":"str"})", R"({"g":"c","s":true})", R"({"g":"d","s":false})",
        R"({"g":"e"})", R"({"g":"f","s":10})", R"({"g":"h","s":"abc"})"},
       request("{}", "g", "s", {}),
       R"([{"g":"e"},{"g":"c"},{"g":"d"},{"g":"b"},{"g":"h"},{"g":"f"},{"g":"a"}])",
       kScan},
      {"ascending order by kind of sort value",
       {R"({"g":"a","s":3})", R"({"g":"b","s":"str"})", R"({"g":"c","s":true})", R"({"g":"d","s":false})",
        R"({"g":"e","s":[1]})", R"({"g":"f","s":10})", R"({"g":"h","s":"abc"})"},
       request("{}", "g", "s", {}, false),
       R"([{"g":"a"},{"g":"f"},{"g":"h"},{"g":"b"},{"g":"d"},{"g":"c"},{"g":"e"}])",
       kScan},
      {"null sort value beats a number descending",
       {R"({"g":"a","s":5})", R"({"g":"a"})"},
       request("{}", "g", "s", {"s"}),
       R"([{"g":"a"}])",
       kScan},
      {"a number beats null ascending",
       {R"({"g":"a","s":5})", R"({"g":"a"})"},
       request("{}", "g", "s", {"s"}, false),
       R"([{"g":"a","s":5}])",
       kScan},
      {"equal sort values keep the lower row",
       {R"({"g":"a","s":"t","o":0})", R"({"g":"a","s":"t","o":1})"},
       request("{}", "g", "s", {"o"}),
       R"([{"g":"a","o":0}])",
       kScan},
      {"an object sort value equals null",
       {R"({"g":"a","s":{"x":1},"o":0})", R"({"g":"a","o":1})"},
       request("{}", "g", "s", {"o"}, false),
       R"([{"g":"a","o":0}])",
       kScan},
      {"sort by id ignores a member named id",
       {R"({"g":"a","id":100})", R"({"g":"a","id":1})"},
       request("{}", "g", "id", {"id"}),
       R"([{"g":"a","id":1}])",
       kMap},
      {"sort by _id ascending",
       {R"({"g":"a","id":100})", R"({"g":"a","id":1})"},
       request("{}", "g", "_id", {"id"}, false),
       R"([{"g":"a","id":100}])",
       kMap},
      {"an overflowing sort value equals 0",
       {R"({"g":"a","s":0,"o":0})", R"({"g":"a","s":1e999,"o":1})"},
       request("{}", "g", "s", {"o", "s"}),
       R"([{"g":"a","o":0,"s":0}])",
       kScan},
      {"an overflowing sort value is below 0.5",
       {R"({"g":"a","s":1e999,"o":0})", R"({"g":"a","s":0.5,"o":1})"},
       request("{}", "g", "s", {"o", "s"}),
       R"([{"g":"a","o":1,"s":0.5}])",
       kScan},
      {"representative by a numeric field, descending",
       {R"({"g":"a","v":1.0000000000000002,"o":0})", R"({"g":"a","v":1.0000000000000004,"o":1})",
        R"({"g":"a","v":1,"o":2})", R"({"g":"b","v":-1.0000003,"o":3})", R"({"g":"b","v":-1.0000001,"o":4})",
        R"({"g":"c","v":0,"o":5})", R"({"g":"c","v":-0.0,"o":6})"},
       request("{}", "g", "v", {"o"}),
       R"([{"g":"a","o":1},{"g":"c","o":5},{"g":"b","o":4}])",
       kMap},
      {"representative by a numeric field, ascending",
       {R"({"g":"a","v":1.0000000000000002,"o":0})", R"({"g":"a","v":1.0000000000000004,"o":1})",
        R"({"g":"a","v":1,"o":2})", R"({"g":"b","v":-1.0000003,"o":3})", R"({"g":"b","v":-1.0000001,"o":4})",
        R"({"g":"c","v":0,"o":5})", R"({"g":"c","v":-0.0,"o":6})"},
       request("{}", "g", "v", {"o"}, false),
       R"([{"g":"b","o":3},{"g":"c","o":5},{"g":"a","o":2}])",
       kMap},
      {"numbers written as stored",
       {R"({"g":"a","v":[1.50,1E5,-0,1e999]})"},
       request("{}", "g", "id", {"v"}),
       R"([{"g":"a","v":[1.50,1E5,-0,1e999]}])",
       kMap},
      {"escapes of the writer",
       {"{\"g\":\"a\\u001fb\\u00e9\\/\\\"\\\\\\t\",\"o\":\"\\u007f\\n\"}"},
       request("{}", "g", "id", {"o"}),
       "[{\"g\":\"a\\u001fb\xc3\xa9/\\\"\\\\\\t\",\"o\":\"\x7f\\n\"}]",
       kMap},
      {"booleans and their texts are distinct groups",
       {R"({"g":true})", R"({"g":"true"})"},
       request("{}", "g", "id", {}),
       R"([{"g":"true"},{"g":true}])",
       kMap},
      {"unreadable metadata rows are skipped",
       {R"({"g":"a"})", R"(["g"])", R"({"h":"a"})"},
       request("{}", "g", "id", {}),
       R"([{"g":"a"}])",
       kMap},
  };
  for (const EdgeCase& c : cases) {
    AggStore store;
    // The position in the list becomes the row number, on which the ties and the sorts by id
    // depend.
    for (const std::string& row : c.rows) store.add(row);
    run_cases(store, {{c.name, c.request, c.expected, c.path}});
  }
}

// Where the value map forms its groups from ValueKeys, which do not match the
// group keys one to one.
TEST(AggregateTest, PathsDifferWhereValueKeysDiffer) {
  // Sorting by row number and asking for no outputs leaves the way groups are formed as the one
  // source of difference between the paths.
  const AggregateRequest by_row = request("{}", "g", "id", {});
  {
    // An integer of magnitude 2^53 or more has an "#int:" and a "#num:" key.
    AggStore store;
    // The number is 2^53 + 1, which a double cannot hold exactly. Its two keys make two groups in
    // the value map, both shown by row 0, so the same object is written twice; the row scan forms
    // one key and writes it once.
    store.add(R"({"g":[9007199254740993]})");
    // If the map did not apply, the run below would use the row scan and say nothing about the
    // value map.
    ASSERT_TRUE(store.takes_value_map(by_row));
    EXPECT_EQ(text_or_error(store.run(by_row)), R"([{"g":[9007199254740993]},{"g":[9007199254740993]}])");
    EXPECT_EQ(store.path_text(by_row, kScan), R"([{"g":[9007199254740993]}])");
  }
  {
    // Legacy keys: true and "true" share one key.
    AggStore store(0);
    store.add(R"({"g":true})");
    store.add(R"({"g":"true"})");
    ASSERT_TRUE(store.takes_value_map(by_row));
    // The shared group keeps its latest row, row 1, so the boolean of row 0 disappears from the
    // answer.
    EXPECT_EQ(text_or_error(store.run(by_row)), R"([{"g":"true"}])");
    EXPECT_EQ(store.path_text(by_row, kScan), R"([{"g":"true"},{"g":true}])");
  }
  {
    // An overflowing number inside an array has no key; its group key is 0's.
    AggStore store;
    store.add(R"({"g":[1e999,"x"]})");
    ASSERT_TRUE(store.takes_value_map(by_row));
    EXPECT_EQ(text_or_error(store.run(by_row)), R"([{"g":[1e999,"x"]}])");
    // The row scan puts the one row into the groups of 0 and of "x" and therefore writes it twice;
    // the value map knows only "x".
    EXPECT_EQ(store.path_text(by_row, kScan), R"([{"g":[1e999,"x"]},{"g":[1e999,"x"]}])");
  }
}

TEST(AggregateTest, BudgetBoundaries) {
  AggStore store;
  // The weights in these notes are those of the whole metadata text. The row scan checks them row
  // by row, apart from the running total of the answer.
  store.add(R"({"g":"a","t":"p"})");     // weight 928
  store.add(R"({"g":"b","t":"q"})");     // 928
  store.add(R"({"g":"a","t":"rrrr"})");  // 928
  store.add("{}");                       // 128
  store.add(R"({"g":"c","t":"s"})");     // 928

  // Row scan by t, descending. Charges ({"g":"x"} weighs 384, "p" 12):
  // a: 8 + 384 + 12 = 404; b: 12 + 768 + 24 = 804; a replaced by "rrrr"
  // (24): 12 + 768 + 36 = 816; c: 16 + 1152 + 48 = 1216.
  const std::string scan_text = R"([{"g":"c"},{"g":"a"},{"g":"b"}])";
  // Value map by row number (c: row 4, a: row 2, b: row 1):
  // 8 + 3 x 384 + 2 x 4 = 1168, sort keys free.
  const std::string map_text = R"([{"g":"c"},{"g":"a"},{"g":"b"}])";
  // One set of groups under two sorts: t is a string field, which takes the row scan, and the row
  // number takes the value map. The data is chosen so that both answer c, a, b.
  auto scan = [](std::optional<uint64_t> limit) { return request("{}", "g", "t", {}, true, limit); };
  auto map = [](std::optional<uint64_t> limit) { return request("{}", "g", "id", {}, true, limit); };
  // Selects only the row {} of weight 128. The row scan weighs that row although it joins no
  // group, so its budget has to reach 128.
  const std::string only_empty = R"({"g":{"$exists":false}})";
  const std::string nothing = R"({"g":"zzz"})";
  // The 8 in the sums above is the text [] at 4 per byte, and each comma between groups adds 4. At
  // a limit of 928 the heaviest rows pass their own check and the running total fails when c
  // raises it to 1216; at 927 the first row is already too heavy. With no row selected, the empty
  // answer still costs its 8.
  run_cases(
      store,
      {
          {"scan: total equal to the limit passes", scan(1216), scan_text, kScan},
          {"scan: one below fails at the last group", scan(1215), kBudget, kScan},
          {"scan: the per-row check alone", scan(928), kBudget, kScan},
          {"scan: below a row's metadata weight", scan(927), kBudget, kScan},
          {"map: total equal to the limit passes", map(1168), map_text, kMap},
          {"map: one below fails", map(1167), kBudget, kMap},
          {"map: below 128 fails at the first representative", map(127), kBudget, kMap},
          {"scan: below 128 fails at the first row", request("{}", "g", "t", {}, true, 127), kBudget, kScan},
          {"nothing selected: 8 passes", request(nothing, "g", "id", {}, true, 8), "[]", kMap},
          {"nothing selected: 7 fails", request(nothing, "g", "id", {}, true, 7), kBudget, kMap},
          {"map without groups is not weighed", request(only_empty, "g", "id", {}, true, 1), "[]", kMap},
          {"scan of a row without metadata: 128 passes", request(only_empty, "g", "t", {}, true, 128), "[]", kScan},
          {"scan of a row without metadata: 127 fails", request(only_empty, "g", "t", {}, true, 127), kBudget, kScan},
      });
  // The row scan also charges the sort values: 1180 for the sort by row
  // number, which the value map answers within 1168.
  EXPECT_EQ(store.path_text(map(1180), kScan), map_text);
  EXPECT_EQ(store.path_text(map(1179), kScan), "budget: " + std::string(kAggregateBudgetExceeded));
  // Without a limit nothing is weighed.
  EXPECT_EQ(text_or_error(store.run(scan(std::nullopt))), scan_text);
}

TEST(AggregateTest, GateFilterAndLockOrder) {
  AggStore store;
  store.add(R"({"g":"a"})");

  // Whatever the gate reports has to reach the caller with type and text unchanged; two different
  // exception types are tried.
  store.gate().failure = PendingException{ExceptionType::RecoveryRequiredError, "WAL sync failed: disk"};
  // The gate comes before the filter: a malformed filter is never read.
  Result<std::string, PendingException> poisoned = store.run(request("{not json", "g", "id", {}));
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), *store.gate().failure);

  store.gate().failure =
      PendingException{ExceptionType::TimeoutError, "Brindlex process lock acquisition timed out: x"};
  Result<std::string, PendingException> timed_out = store.run(request("{}", "g", "id", {}));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), *store.gate().failure);
  // A refused pass takes nothing, so there is nothing to count or to give back.
  EXPECT_EQ(store.gate().acquired, 0);

  store.gate().failure.reset();
  // Text that is not JSON and JSON that is not a valid filter are both a ValueError, told apart by
  // the prefix of the message.
  Result<std::string, PendingException> bad_json = store.run(request("{not json", "g", "id", {}));
  ASSERT_FALSE(bad_json.ok());
  EXPECT_EQ(bad_json.error().type, ExceptionType::ValueError);
  EXPECT_TRUE(bad_json.error().message.starts_with("Invalid Filter JSON: ")) << bad_json.error().message;
  Result<std::string, PendingException> bad_filter = store.run(request(R"({"$and":1})", "g", "id", {}));
  ASSERT_FALSE(bad_filter.ok());
  EXPECT_EQ(bad_filter.error().type, ExceptionType::ValueError);
  EXPECT_TRUE(bad_filter.error().message.starts_with("Invalid filter: ")) << bad_filter.error().message;

  // The one row weighs 384, far above 10, so the budget refuses it, and the refusal reaches the
  // caller as a ValueError.
  Result<std::string, PendingException> over = store.run(request("{}", "g", "id", {}, true, 10));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), (PendingException{ExceptionType::ValueError, std::string(kAggregateBudgetExceeded)}));

  EXPECT_EQ(text_or_error(store.run(request("{}", "g", "id", {}))), R"([{"g":"a"}])");
  // Each pass that got the gate gave it back, after the index lock.
  EXPECT_EQ(store.gate().acquired, 4);
  EXPECT_EQ(store.gate().released, 4);
  EXPECT_FALSE(store.gate().index_lock_held_at_acquire);
  EXPECT_FALSE(store.gate().index_lock_held_at_release);
}

// Object texts of an answer, in answer order.
std::vector<std::string> objects(const std::string& text) {
  // Splitting an answer into its objects lets two answers be compared as sorted lists where the
  // order of ties is open.
  std::vector<std::string> out;
  const JsonValue answer = json(text);
  for (const JsonValue& v : answer.as_array()) out.push_back(to_json(v));
  return out;
}

// Random stores where the value map applies: the two paths give the same text
// when sort values are distinct, and the same objects when they tie (the
// order of ties is either path's own).
TEST(AggregateTest, PathsAgreeOnRandomStores) {
  // The fixed seed makes the generator deliver the same numbers in each run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  // No numbers are among the group values, since grouping by a number field takes the row scan.
  // The empty string, a string that begins with a zero byte and the booleans test the keys
  // instead.
  const std::vector<std::string> values = {R"("a")", R"("b")", R"("c")", R"("")", R"("\u0000x")", "true", "false"};
  for (int round = 0; round < 12; ++round) {
    AggStore store;
    // Even rounds give each row a sort value of its own; odd rounds draw from five values, so that
    // ties are frequent.
    const bool distinct = round % 2 == 0;
    std::vector<int> order(120);
    for (int i = 0; i < 120; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < 120; ++i) {
      std::string g;
      // About one row in four holds an array of two members and joins two groups, or a single one
      // when both draws give the same value.
      if (rng() % 4 == 0) {
        g = "[" + values[rng() % values.size()] + "," + values[rng() % values.size()] + "]";
      } else {
        g = values[rng() % values.size()];
      }
      // Fractions of both signs, so that values differ in their low key bits.
      const double v = distinct ? (order[i] - 60) / 7.0 : (static_cast<int>(rng() % 5) - 2) / 10.0;
      std::string metadata =
          R"({"g":)" + g + R"(,"v":)" + std::to_string(v) + R"(,"w":")" + std::to_string(rng() % 3) + "\"";
      // Present in about one row of three, so that a requested output member is often missing.
      if (rng() % 3 == 0) metadata += R"(,"o":)" + std::to_string(i);
      store.add(metadata + "}");
    }
    // The draws can repeat a row, and the result of the delete is ignored, so up to 15 different
    // rows are removed.
    for (int i = 0; i < 15; ++i) store.remove(rng() % 120);

    for (const char* filter : {"{}", R"({"v":{"$lt":2.5}})", R"({"g":"a"})", R"({"$not":{"w":"1"}})"}) {
      for (const char* sort : {"v", "id"}) {
        for (const bool descending : {true, false}) {
          const AggregateRequest r = request(filter, "g", sort, {"o", "w"}, descending);
          SCOPED_TRACE(std::string(filter) + " by " + sort + (descending ? " desc" : " asc"));
          // The value map is about to be run directly, so the test stops here if it does not apply
          // to this request.
          ASSERT_TRUE(store.takes_value_map(r));
          const std::string map_text = store.path_text(r, kMap);
          const std::string scan_text = store.path_text(r, kScan);
          EXPECT_EQ(text_or_error(store.run(r)), map_text);
          // Row numbers cannot tie, so a sort by id has a single right order even in the rounds
          // with few sort values.
          if (distinct || std::string_view(sort) == "id") {
            EXPECT_EQ(map_text, scan_text);
          } else {
            // Both paths must still choose the same row for each group. Sorting the texts hides
            // only the order of the groups, while a missing, extra or different object still
            // fails.
            std::vector<std::string> a = objects(map_text), b = objects(scan_text);
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            EXPECT_EQ(a, b);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace brindlex
