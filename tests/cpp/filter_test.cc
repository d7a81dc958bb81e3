/*
 * Checks parse_filter from the outside: which texts it refuses and with what exact message, which
 * it accepts, and what tree it hands on. A text can fail at two stages, told apart by their
 * prefixes: "Invalid Filter JSON: " when it can't be read as JSON, and "Invalid filter: " when the
 * JSON is readable but breaks a filter rule. The refusal, acceptance and nesting tests go through
 * one helper that turns a result into a string. The tree test calls parse_filter itself, because
 * it needs the parsed value. The messages are compared whole, so a change to their wording, or to
 * the order of the checks, shows up here.
 */
#include "index/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex {
namespace {

// Folds success and failure into one string, so that a failed comparison prints the message
// actually produced. The refusals expected here all begin with "Invalid", so none can be mistaken
// for "valid".
std::string outcome(std::string_view text) {
  auto parsed = parse_filter(text);
  return parsed.ok() ? "valid" : parsed.error();
}

// Every validation message, with its placeholders filled in.
TEST(FilterTest, RefusedFiltersReportTheFirstFailingCheck) {
  // The expected texts also fix how a nested value is judged. A "$not" at the top level takes a
  // whole filter, so an array there "requires an object". Under a field it takes another field
  // condition, so {"tags": {"$not": []}} gets the same array equality message as {"tags": ["a"]}.
  // As "$" is byte 0x24, below every letter, operators are checked before fields with letter
  // names: {"a": [1], "$nor": 1} reports $nor although the bad array is written first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "filter must be a JSON object"},
      {"42", "filter must be a JSON object"},
      {R"("x")", "filter must be a JSON object"},
      {"true", "filter must be a JSON object"},
      {"null", "filter must be a JSON object"},
      {R"({"$or": [1]})", "filter must be a JSON object"},
      {R"({"$and": [{}, []]})", "filter must be a JSON object"},
      {R"({"$and": {}})", "$and requires an array"},
      {R"({"$or": "x"})", "$or requires an array"},
      {R"({"$not": []})", "$not requires an object"},
      {R"({"$not": null})", "$not requires an object"},
      {R"({"$nor": []})", "unknown top-level operator $nor"},
      {R"({"$": 1})", "unknown top-level operator $"},
      {R"({"tags": ["a"]})",
       R"(array equality on field tags is not supported; use {"tags": "value"} for membership or $in for a set)"},
      {R"({"tags": {"$not": []}})",
       R"(array equality on field tags is not supported; use {"tags": "value"} for membership or $in for a set)"},
      {R"({"x": {}})", "empty operator object on field x"},
      {R"({"x": {"$not": {}}})", "empty operator object on field x"},
      {R"({"x": {"$eq": [1]}})",
       "$eq on field x requires a scalar or null, got an array; use $eq with a single value or $in/$nin for a set"},
      {R"({"x": {"$ne": []}})",
       "$ne on field x requires a scalar or null, got an array; use $ne with a single value or $in/$nin for a set"},
      {R"({"x": {"$eq": {}}})", "$eq on field x requires a scalar or null, got an object"},
      {R"({"x": {"$ne": {"a": 1}}})", "$ne on field x requires a scalar or null, got an object"},
      {R"({"x": {"$gt": "5"}})", "$gt on field x requires a number, got a string"},
      {R"({"x": {"$lte": null}})", "$lte on field x requires a number, got null"},
      {R"({"x": {"$gte": true}})", "$gte on field x requires a number, got a boolean"},
      {R"({"x": {"$lt": [1]}})", "$lt on field x requires a number, got an array"},
      {R"({"x": {"$gt": {}}})", "$gt on field x requires a number, got an object"},
      {R"({"x": {"$in": [1, [2]]}})", "$in on field x takes scalar values"},
      {R"({"x": {"$nin": [{}]}})", "$nin on field x takes scalar values"},
      {R"({"x": {"$nin": {}}})", "$nin requires an array (or a single scalar) on field x"},
      {R"({"x": {"$in": {"a": [1]}}})", "$in requires an array (or a single scalar) on field x"},
      {R"({"x": {"$exists": "yes"}})",
       "$exists on field x requires a boolean (0/1/null are accepted as false/true/false), got a string"},
      {R"({"x": {"$exists": []}})",
       "$exists on field x requires a boolean (0/1/null are accepted as false/true/false), got an array"},
      {R"({"x": {"$exists": {}}})",
       "$exists on field x requires a boolean (0/1/null are accepted as false/true/false), got an object"},
      {R"({"x": {"eq": 1}})", "unknown operator eq on field x"},
      {R"({"x": {"$regex": "a"}})", "unknown operator $regex on field x"},
      {R"({"x": {"$not": {"$not": {"$size": 1}}}})", "unknown operator $size on field x"},
      // Names go into messages as they are.
      {R"({"": {}})", "empty operator object on field "},
      {R"({"a\"b": {"$gt": "1"}})", "$gt on field a\"b requires a number, got a string"},
      {R"({"\u00e9": []})",
       "array equality on field \xC3\xA9 is not supported; use {\"\xC3\xA9\": \"value\"} for membership or $in for "
       "a set"},
      // Keys are checked in ascending byte order, arrays in order, depth first.
      {R"({"x": {"$gt": "a", "$foo": 1}})", "unknown operator $foo on field x"},
      {R"({"b": [1], "a": {}})", "empty operator object on field a"},
      {R"({"a": [1], "$nor": 1})", "unknown top-level operator $nor"},
      {R"({"$or": [{"a": {}}], "$and": [{"b": []}]})",
       R"(array equality on field b is not supported; use {"b": "value"} for membership or $in for a set)"},
      {R"({"$and": [{"$not": {"x": {"$in": [[]]}}}, 1]})", "$in on field x takes scalar values"},
      // Of a repeated key only the last value is checked.
      {R"({"x": 1, "x": [1]})",
       R"(array equality on field x is not supported; use {"x": "value"} for membership or $in for a set)"},
      {R"({"x": {"$gt": 1, "$gt": "a"}})", "$gt on field x requires a number, got a string"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // tells which row failed.
  for (const auto& [text, message] : cases) EXPECT_EQ(outcome(text), "Invalid filter: " + message) << text;
}

TEST(FilterTest, TextsThatAreNotJsonCarryTheReadersFault) {
  // A std::string built from a plain literal ends at its first NUL. The raw NUL case therefore
  // can't be a row here and is built below with its length, 11, given explicitly.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {R"({"a": 1,})", "trailing comma at line 1 column 9"},
      {R"({"a": NaN})", "expected value at line 1 column 7"},
      {"{\n  \"a\": Infinity}", "expected value at line 2 column 8"},
      {R"({"a": 1 /* c */})", "expected `,` or `}` at line 1 column 9"},
      {R"({"a": "\ud800"})", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\xEF\xBB\xBF{}", "byte order mark is not allowed at line 1 column 1"},
  };
  for (const auto& [text, fault] : cases) {
    EXPECT_EQ(outcome(text), "Invalid Filter JSON: " + fault) << text;
  }
  // A raw NUL byte is refused where it stands.
  EXPECT_EQ(outcome(std::string("{\"a\": \"x\0\"}", 11)),
            "Invalid Filter JSON: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9");
}

// Accepted edge cases that are easy to break. An empty "$in" or "$nin" array is valid although an
// empty operator object is not, and an empty filter under the top-level "$not" is valid although
// {"x": {"$not": {}}} is refused. 1e999 is beyond the range of a double but passes. {"x": [1],
// "x": 1} passes because the array is replaced before the checks see it.
TEST(FilterTest, AcceptedShapes) {
  for (const char* text : {
           "{}",
           "{} ",
           "{}\n",
           " \t{ }\r\n",
           R"({"$and": [], "$or": []})",
           R"({"$not": {}})",
           R"({"$and": [{"a": 1}, {"$or": [{"b": "x"}, {"c": {"$exists": true}}]}], "$not": {"d": null}})",
           R"({"a$": 1})",
           R"({"": null, "x.y": "dotted names are literal"})",
           R"({"id": "doc-1", "_id": 5})",
           R"({"x": null, "y": true, "z": -0, "w": 1e999})",
           R"({"x": {"$eq": null, "$ne": "a"}})",
           R"({"x": {"$gt": 1e999, "$gte": -1, "$lt": 2.5E3, "$lte": 0}})",
           R"({"x": {"$in": 3}})",
           R"({"x": {"$in": "a", "$nin": null}})",
           R"({"x": {"$in": [null, "s", 1, true]}})",
           R"({"x": {"$in": [], "$nin": []}})",
           R"({"x": {"$exists": 0}})",
           R"({"x": {"$exists": null}})",
           R"({"x": {"$exists": 2.5}})",
           R"({"x": {"$not": 5}})",
           R"({"x": {"$not": {"$not": {"$gt": 1}}}})",
           R"({"x": [1], "x": 1})",
       }) {
    // Comparing with "valid" instead of asserting ok() makes a failure show the refusal.
    EXPECT_EQ(outcome(text), "valid") << text;
  }
}

// The tree that evaluators walk: keys in ascending byte order, the last of a
// repeated key, numbers as written.
TEST(FilterTest, FilterValueKeepsTheTreeForEvaluation) {
  // The inputs are chosen to expose a lossy tree: "a" occurs twice with values of different types,
  // the keys are out of order, and 1.50 and 1E2 would not survive a round trip through a double
  // with their spelling intact.
  auto filter = parse_filter(R"({"b": {"$gt": 1.50}, "a": "x", "$or": [{"n": 1E2}], "a": true})");
  // Must stop the test on failure, since the lines below read the value of the result.
  ASSERT_TRUE(filter.ok()) << filter.error();
  // A reference into the tree owned by filter, so filter has to stay alive for the rest of the
  // test.
  const JsonValue& root = filter->root();
  ASSERT_TRUE(root.is_object());
  std::vector<std::string> keys;
  for (const JsonMember& m : root.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"$or", "a", "b"}));
  EXPECT_TRUE(root.find("a")->as_bool());
  EXPECT_EQ(root.find("b")->find("$gt")->number_text(), "1.50");
  EXPECT_EQ(root.find("$or")->as_array()[0].find("n")->number_text(), "1E2");
  // Output has no spaces and follows the sorted key order, not the order of the input.
  EXPECT_EQ(to_json(root), R"({"$or":[{"n":1E2}],"a":true,"b":{"$gt":1.50}})");
}

// 127 levels of nesting are read and validated; the 128th is not JSON.
TEST(FilterTest, NestingLimitBoundary) {
  // Builds exactly the given number of nested objects: levels - 1 wrappers around an innermost {}.
  // For levels = 3 that is {"$not":{"$not":{}}}.
  const auto nots = [](int levels) {
    std::string s;
    for (int i = 1; i < levels; ++i) s += R"({"$not":)";
    s += "{}";
    s.append(static_cast<size_t>(levels - 1), '}');
    return s;
  };
  EXPECT_EQ(outcome(nots(127)), "valid");
  // The fault lies at the brace that opens level 128. It follows 127 openers of 8 characters each,
  // so the column is 127 * 8 + 1 = 1017.
  EXPECT_EQ(outcome(nots(128)), "Invalid Filter JSON: recursion limit exceeded at line 1 column " +
                                    std::to_string(127 * std::string(R"({"$not":)").size() + 1));

  // "$and" arrays and their element objects alternate: 63 pairs and the
  // innermost empty object make 127 levels.
  const auto ands = [](int pairs, const std::string& innermost) {
    // Each pair adds two levels, one for the object and one for its array.
    std::string s;
    for (int i = 0; i < pairs; ++i) s += R"({"$and":[)";
    s += innermost;
    for (int i = 0; i < pairs; ++i) s += "]}";
    return s;
  };
  EXPECT_EQ(outcome(ands(63, "{}")), "valid");
  // The 63 pairs use 126 levels and the object holding x is the 127th, so its value {} is one too
  // many. Its brace is the 6th character after 63 openers of 9, at column 573.
  EXPECT_EQ(outcome(ands(63, R"({"x":{}})")),
            "Invalid Filter JSON: recursion limit exceeded at line 1 column " + std::to_string(63 * 9 + 6));
  // A field-level "$not" chain at the limit validates too, and its innermost
  // fault is still found.
  std::string chain = R"({"x":)";
  // Adds 125 openers, which with the object around x leaves 126 objects open. The value appended
  // next is level 127, whether array or object, and 126 closing braces balance the text.
  for (int i = 2; i < 127; ++i) chain += R"({"$not":)";
  EXPECT_EQ(
      outcome(chain + "[]" + std::string(126, '}')),
      R"(Invalid filter: array equality on field x is not supported; use {"x": "value"} for membership or $in for a set)");
  EXPECT_EQ(outcome(chain + "{\"$gt\":1}" + std::string(126, '}')), "valid");
}

}  // namespace
}  // namespace brindlex
