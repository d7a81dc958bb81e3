/*
 * Checks how metadata values become index entries. index_metadata_fields takes one parsed JSON
 * value and spreads it over three maps: text keys with their rows, a numeric index, and the rows
 * whose value fits neither. The key builders and the number formatter tested first define the
 * exact key bytes that the later tests expect. Further tests cover row sets shared with a
 * published copy, fields that are skipped, and the limits of the metadata parser.
 */
#include "index/metadata_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <random>

#include "index_test_util.h"

namespace brindlex {
namespace {

using namespace std::string_literals;

// Bad text is recorded as a failure and yields a default value, so the test goes on without
// reading the value of a failed Result.
JsonValue parse(std::string_view text) {
  Result<JsonValue, JsonError> v = parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : JsonValue();
}

// The s suffix is needed on these literals: as plain C strings they would end at the leading NUL.
// The sizes confirm that this byte is counted, 1 + 10 = 11 for true. With the first argument 0,
// booleans share the key of the plain text "true" or "false".
TEST(MetadataIndexTest, ValueKeysExactBytes) {
  EXPECT_EQ(bool_value_key(1, true), "\0#bool:true"s);
  EXPECT_EQ(bool_value_key(1, true).size(), 11u);
  EXPECT_EQ(bool_value_key(1, false), "\0#bool:false"s);
  EXPECT_EQ(bool_value_key(1, false).size(), 12u);
  EXPECT_EQ(bool_value_key(0, true), "true");
  EXPECT_EQ(bool_value_key(0, false), "false");
  EXPECT_EQ(value_key(1, "true"), "true");
  EXPECT_EQ(value_key(1, ""), "");
  // In typed mode a string that itself begins with NUL gets a second one. Tagged keys have '#'
  // after the first NUL, so no user string can collide with them.
  EXPECT_EQ(value_key(1, "\0x"s), "\0\0x"s);
  EXPECT_EQ(value_key(0, "\0x"s), "\0x"s);
  EXPECT_EQ(int_value_key(9007199254740992), "\0#int:9007199254740992"s);
  EXPECT_EQ(int_value_key(-9007199254740992), "\0#int:-9007199254740992"s);
  EXPECT_EQ(number_text_value_key(2.0), "\0#num:2"s);
  EXPECT_EQ(number_text_value_key(-0.0), "\0#num:0"s);
  EXPECT_EQ(number_text_value_key(0.1), "\0#num:0.1"s);
}

TEST(MetadataIndexTest, PlainShortestDecimal) {
  struct Case {
    double x;
    const char* text;
  };
  // The digits are the fewest that read back as the same double, laid out without an exponent. The
  // last literal has already been rounded to an even neighbour by the compiler, since 2^53 + 1 is
  // not a double.
  const Case cases[] = {
      {1e23, "100000000000000000000000"},  // not the binary expansion 99999999999999991611392
      {1e20, "100000000000000000000"},
      {0.5, "0.5"},
      {3.0, "3"},
      {-0.0, "0"},
      {0.0, "0"},
      {-1.25, "-1.25"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_plain_shortest(c.x), c.text) << c.x;
  std::string tiny = format_plain_shortest(5e-324);
  // The digit 5 stands in the 324th decimal place, so 323 zeros come before it.
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  std::string huge = format_plain_shortest(1.7976931348623157e308);
  // The number has 309 digits before the point; 17 are significant and the other 292 are zeros.
  EXPECT_EQ(huge, "17976931348623157" + std::string(292, '0'));
}

// Python's repr is the shortest round-trip text; Decimal lays it out plain.
TEST(MetadataIndexTest, PlainShortestDecimalMatchesPython) {
  if (!test::have_python()) GTEST_SKIP() << "no /usr/bin/python3";
  test::TempDir dir;
  // A fixed seed, so that a failing value comes back on the next run.
  std::mt19937_64 rng(5);
  std::vector<double> xs;
  while (xs.size() < 4000) {
    // Even turns take random bit patterns, which cover the whole exponent range; odd turns take
    // decimals such as 123.45. The cast to signed comes before the subtraction, which would
    // otherwise wrap. A rejected zero, infinity or NaN leaves the size unchanged, so the same kind
    // is drawn again.
    double x = xs.size() % 2 == 0 ? std::bit_cast<double>(rng())
                                  : static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) /
                                        std::pow(10.0, static_cast<double>(rng() % 12));
    if (std::isfinite(x) && x != 0) xs.push_back(x);
  }
  {
    std::ofstream in(dir.file("in.txt"));
    // Written as integer bit patterns, so no decimal conversion on the way can change a value.
    for (double x : xs) in << std::bit_cast<uint64_t>(x) << "\n";
  }
  // The script rebuilds each double from its bits; normalize drops trailing zeros, so 3.0 prints
  // as 3, and the 'f' format avoids exponents.
  std::string cmd =
      "/usr/bin/python3 -c \"import sys, struct\nfrom decimal import Decimal, getcontext\ngetcontext().prec = 60\n"
      "for l in open(sys.argv[1]):\n  x = struct.unpack('<d', struct.pack('<Q', int(l)))[0]\n"
      "  print(format(Decimal(repr(x)).normalize(), 'f'))\" " +
      dir.file("in.txt") + " > " + dir.file("out.txt");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir.file("out.txt"));
  std::string line;
  for (double x : xs) {
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_EQ(format_plain_shortest(x), line) << std::bit_cast<uint64_t>(x);
  }
}

TEST(MetadataIndexTest, IntegerValueOfNumberText) {
  struct Case {
    const char* text;
    std::optional<__int128> value;
  };
  const __int128 two63 = __int128{1} << 63;
  // Whole numbers count however they are written, so "3.0" gives 3. A fraction, or a value beyond
  // __int128 such as 1e40, gives nothing. The 1e20 case is a product because the type has no
  // literals of its own.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"9223372036854775807", two63 - 1},
      {"-9223372036854775808", -two63},
      {"18446744073709551615", (__int128{1} << 64) - 1},
      {"1e20", __int128{100000000000000000} * 1000},
      {"3.0", 3},
      {"1.5", std::nullopt},
      {"1e40", std::nullopt},
      {"1e999", std::nullopt},
      // Past u64 the integer is that of the nearest double.
      {"18446744073709551617", __int128{1} << 64},
  };
  for (const Case& c : cases) EXPECT_TRUE(number_text_integer(c.text) == c.value) << c.text;
}

// The four maps of one field after indexing one value, as comparable parts.
struct Indexed {
  FieldValueMap values;
  BsiFieldMap numbers;
  FieldRowSetMap others;

  // Each key found must hold row 7, the row index_one uses. The keys are sorted because the
  // expected lists are, whatever order the map has.
  std::vector<std::string> keys(std::string_view field) const {
    std::vector<std::string> out;
    auto it = values.find(field);
    if (it == values.end()) return out;
    for (const auto& [key, rows] : it->second) {
      EXPECT_TRUE(rows->contains(7));
      out.push_back(*key);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives nothing both when the field has no numeric index and when the index lacks row 7.
  std::optional<double> number(std::string_view field) const {
    auto it = numbers.find(field);
    return it == numbers.end() ? std::nullopt : bsi_value(it->second, 7);
  }
  std::optional<bool> other_has_row(std::string_view field) const {
    auto it = others.find(field);
    if (it == others.end()) return std::nullopt;
    return it->second.contains(7);
  }
};

// The field "f" and row 7 are fixed here; the lookups in Indexed depend on that same row.
Indexed index_one(std::string_view json_value, uint32_t typed = 1) {
  Indexed ix;
  index_metadata_fields(ix.values, ix.numbers, ix.others, typed, "f", parse(json_value), 7);
  return ix;
}

TEST(MetadataIndexTest, WhereEachValueLands) {
  struct Case {
    const char* value;
    uint32_t typed;
    std::vector<std::string> keys;
    std::optional<double> number;
    std::optional<bool> other;  // nothing: no entry; false: entry without the row
  };
  // A lone number goes to the numeric index. In typed mode an integer from 2^53 up in magnitude
  // also gets an exact key, because doubles no longer tell neighbours apart there:
  // 9007199254740991 gets none, 9007199254740992 does. Array elements become keys instead and
  // leave the numeric index alone; nulls and nested values inside are passed over. An array that
  // yields no key counts as an other value, as do objects and numbers too large for a double.
  const Case cases[] = {
      {"true", 1, {"\0#bool:true"s}, std::nullopt, std::nullopt},
      {"true", 0, {"true"}, std::nullopt, std::nullopt},
      {"\"true\"", 1, {"true"}, std::nullopt, std::nullopt},
      {"\"\"", 1, {""}, std::nullopt, std::nullopt},
      {"3", 1, {}, 3.0, std::nullopt},
      {"9007199254740992", 1, {"\0#int:9007199254740992"s}, 9007199254740992.0, std::nullopt},
      {"9007199254740992", 0, {}, 9007199254740992.0, std::nullopt},
      {"9007199254740991", 1, {}, 9007199254740991.0, std::nullopt},
      {"-9007199254740992", 1, {"\0#int:-9007199254740992"s}, -9007199254740992.0, std::nullopt},
      {"1e20", 1, {"\0#int:100000000000000000000"s}, 1e20, std::nullopt},
      {"1e40", 1, {}, 1e40, std::nullopt},
      {"1.5", 1, {}, 1.5, std::nullopt},
      {"1e999", 1, {}, std::nullopt, true},
      {"null", 1, {}, std::nullopt, false},
      {"{\"a\": 1}", 1, {}, std::nullopt, true},
      {"[]", 1, {}, std::nullopt, true},
      {"[null, {}]", 1, {}, std::nullopt, true},
      {"[1e999]", 1, {}, std::nullopt, true},
      {"[\"x\", 2, true, null, [3]]", 1, {"\0#bool:true"s, "\0#num:2"s, "x"}, std::nullopt, std::nullopt},
      {"[\"x\", 2, true]", 0, {"\0#num:2"s, "true", "x"}, std::nullopt, std::nullopt},
      {"[-0.0, 0.1]", 1, {"\0#num:0"s, "\0#num:0.1"s}, std::nullopt, std::nullopt},
      {"[9007199254740992]", 1, {"\0#int:9007199254740992"s, "\0#num:9007199254740992"s}, std::nullopt, std::nullopt},
      {"[9007199254740992]", 0, {"\0#num:9007199254740992"s}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Indexed ix = index_one(c.value, c.typed);
    EXPECT_EQ(ix.keys("f"), c.keys) << c.value << " typed " << c.typed;
    EXPECT_EQ(ix.number("f"), c.number) << c.value;
    EXPECT_EQ(ix.other_has_row("f"), c.other) << c.value;
  }
}

TEST(MetadataIndexTest, NegativeZeroEntersTheNumericIndexAsZero) {
  Indexed ix = index_one("-0.0");
  ASSERT_TRUE(ix.number("f").has_value());
  // The sign bit is tested because -0.0 == 0.0 is true and would hide the difference.
  EXPECT_FALSE(std::signbit(*ix.number("f")));
}

TEST(MetadataIndexTest, SharedRowSetsAreCopiedBeforeAChange) {
  FieldValueMap values;
  field_entry_get_or_create(values, "f", "k", 1);
  FieldValueMap published = values;  // a fold: one more reference per key
  // The row set of "k" now has two owners, so it must be cloned before row 2 goes in; otherwise
  // the published copy would change under its readers.
  field_entry_get_or_create(values, "f", "k", 2);
  field_entry_get_or_create(values, "f", "k2", 3);
  EXPECT_EQ(published.at("f").find("k")->second->to_vector(), std::vector<Row>{1});
  EXPECT_EQ(published.at("f").size(), 1u);
  EXPECT_EQ(values.at("f").find("k")->second->to_vector(), (std::vector<Row>{1, 2}));
  // Key texts stay shared between the two maps.
  EXPECT_EQ(published.at("f").begin()->first.get(), values.at("f").find("k")->first.get());

  // An unshared row set changes in place.
  const RowSet* before = values.at("f").find("k")->second.get();
  // The clone made for row 2 belongs to values alone, so adding row 4 must keep the same object
  // and cost no further copy.
  field_entry_get_or_create(values, "f", "k", 4);
  EXPECT_EQ(values.at("f").find("k")->second.get(), before);
}

// A null value of a skipped field registers the field exactly as an
// unskipped null does, so null filters agree on the CoreIndex, a base, a
// delta and a reopened store (all of which carry other_values).
TEST(MetadataIndexTest, SkippedFieldsRegisterLikeIndexedOnes) {
  FieldRowSetMap skipped;
  index_skipped_field(skipped, "n", parse("null"), 7);
  index_skipped_field(skipped, "v", parse("5"), 7);
  index_skipped_field(skipped, "s", parse("\"x\""), 8);
  Indexed nulled = index_one("null");
  ASSERT_TRUE(skipped.contains("n"));
  // The null leaves an entry with no rows, while the number and the string below each leave their
  // row: only whether the value is null matters.
  EXPECT_TRUE(skipped.at("n").empty());
  EXPECT_EQ(nulled.others.at("f"), skipped.at("n"));
  EXPECT_EQ(skipped.at("v").to_vector(), std::vector<Row>{7});
  EXPECT_EQ(skipped.at("s").to_vector(), std::vector<Row>{8});
}

TEST(MetadataIndexTest, ParseMetadataObject) {
  EXPECT_TRUE(parse_metadata_object(" { } ").ok());
  EXPECT_TRUE(parse_metadata_object(R"({"a": [1, {"b": null}], "c": {}})").ok());
  // Valid JSON that is not an object is refused just like broken or empty text.
  for (const char* bad : {"[]", "null", "42", "\"s\"", "{", "{} x", ""}) {
    EXPECT_FALSE(parse_metadata_object(bad).ok()) << bad;
  }
  EXPECT_EQ(parse_metadata_object("[]").error(), "expected a JSON object, found an array");
  // The object is the first level of nesting.
  auto nested = [](int arrays) { return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}"; };
  // With the object as level one, 126 arrays reach level 127, the deepest accepted; one more array
  // is refused.
  EXPECT_TRUE(parse_metadata_object(nested(126)).ok());
  EXPECT_FALSE(parse_metadata_object(nested(127)).ok());
}

}  // namespace
}  // namespace brindlex
