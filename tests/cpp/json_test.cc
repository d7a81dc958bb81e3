/*
 * Checks the JSON reader, writer, number conversion and value tree. Fixed tables pin down accepted
 * forms and the exact message and position of faults, while loops cover special bytes, nesting,
 * UTF-8 and escapes against small reference functions written here. A generator then makes random
 * documents: some are compared with the output of Python's json module, others are damaged and
 * must either survive a round trip or be refused with a position that fits the text. Random seeds
 * are fixed, and one reader is reused over many parses, so state left from a fault would show in
 * the next result.
 */
#include "common/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace brindlex {
namespace {

// A refused text comes back with a prefix, so a table row shows the fault in its failure message
// where a bare dereference would break the test.
std::string reformat(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed.ok()) return "fault: " + parsed.error().to_string();
  return to_json(*parsed);
}

std::string fault_of(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed.ok() ? "accepted" : parsed.error().to_string();
}

// Accepted texts and their compact form: numbers keep their text, members
// come in ascending byte order, the last repeated key wins, escapes decode and
// the writer escapes minimally.
TEST(JsonTest, AcceptedTextsAndTheirCompactForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},
      {" \t\r\ntrue \n", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"1.50", "1.50"},
      {"1E2", "1E2"},
      {"-12.5e-07", "-12.5e-07"},
      {"0.0E+0", "0.0E+0"},
      {"1e999", "1e999"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"\"\"", "\"\""},
      {R"("a\"b\\c\/d")", R"("a\"b\\c/d")"},
      {R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {R"("\u0000\u0001\u001F\u007f")", "\"\\u0000\\u0001\\u001f\x7f\""},
      {R"("\u00e9\u00C9")", "\"\xC3\xA9\xC3\x89\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\uDBFF\uDFFF")", "\"\xF4\x8F\xBF\xBF\""},
      {"\"\xE2\x82\xAC \xF0\x9F\x98\x80\"", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"[1, [2, {}], \"x\"]", "[1,[2,{}],\"x\"]"},
      {R"({"b": 1, "a": 2, "ab": 3, "": 4})", R"({"":4,"a":2,"ab":3,"b":1})"},
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})"},
      {R"({"a": {"x": 1}, "a": [true]})", R"({"a":[true]})"},
      {R"({"z": 0, "\u00e9": 1, "Z": 2})", "{\"Z\":2,\"z\":0,\"\xC3\xA9\":1}"},
      {R"({"\u0000b": 1, "\u0000a": 2})", R"({"\u0000a":2,"\u0000b":1})"},
      {"{\"k\":\"\x7F\"}", "{\"k\":\"\x7F\"}"},
  };
  for (const auto& [text, compact] : cases) EXPECT_EQ(reformat(text), compact) << text;
}

// Every fault names what is wrong and where: line and column from 1, the
// column in characters, one past the last character at the end of the text.
TEST(JsonTest, FaultsNameTheFaultAndItsPosition) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 8"},
      {"[", "EOF while parsing an array at line 1 column 2"},
      {"[1", "EOF while parsing an array at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a"})", "expected `:` at line 1 column 5"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{'a':2}", "key must be a string at line 1 column 2"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"[1]//", "trailing characters at line 1 column 4"},
      {"// c\n{}", "expected value at line 1 column 1"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"trUe", "invalid literal at line 1 column 3"},
      {"nulL", "invalid literal at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a number at line 1 column 3"},
      {"1e", "EOF while parsing a number at line 1 column 3"},
      {"1e+", "EOF while parsing a number at line 1 column 4"},
      {"-", "EOF while parsing a number at line 1 column 2"},
      {"[1e]", "invalid number at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 2"},
      {R"("\U0041")", "invalid escape at line 1 column 2"},
      {R"("ab\u12g4")", "invalid hex escape at line 1 column 4"},
      {R"("\u12")", "invalid hex escape at line 1 column 2"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 6"},
      {"\"\\", "EOF while parsing a string at line 1 column 3"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("\ud800\n")", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("x\udc00")", "lone trailing surrogate in hex escape at line 1 column 3"},
      {R"("\ude00\ud83d")", "lone trailing surrogate in hex escape at line 1 column 2"},
      {R"("\ud800)", "EOF while parsing a string at line 1 column 8"},
      {R"("\ud800\)", "EOF while parsing a string at line 1 column 9"},
      {R"("\ud800\udc)", "EOF while parsing a string at line 1 column 12"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\0b\""s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\0"s, "expected value at line 1 column 1"},
      {"{}\0"s, "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "byte order mark is not allowed at line 1 column 1"},
      {" \xEF\xBB\xBF{}", "expected value at line 1 column 2"},
      {"\"\xC3\x28\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xC0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xE2\x82\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\xC3\xA9", "expected value at line 1 column 1"},
      // Lines are counted at line feeds; columns count characters.
      {"{\n  \"\xC3\xA9\": [1,\n  2,]\n}", "trailing comma at line 3 column 5"},
      {"[\"\xC3\xA9\xC3\xA9\xC3\xA9\" x]", "expected `,` or `]` at line 1 column 8"},
      {"[1,\r\n]", "trailing comma at line 2 column 1"},
      {"\n\n", "EOF while parsing a value at line 3 column 1"},
  };
  for (const auto& [text, fault] : cases) EXPECT_EQ(fault_of(text), fault) << text;
}

// Strings are scanned a word at a time: a special byte is found at every
// offset of a long string.
TEST(JsonTest, SpecialBytesAreFoundAtEveryOffset) {
  JsonReader reader;
  for (size_t len = 1; len <= 40; ++len) {
    // Lengths up to 40 put the special byte at every place within a word, and also in the tail
    // that is too short for a full word.
    for (size_t at = 0; at < len; ++at) {
      std::string body(len, 'a');
      body[at] = '\x1f';
      // The offset counts from 0 and the column from 1, and the opening quote takes one more
      // place: offset 0 is column 2.
      EXPECT_EQ(reader.parse("\"" + body + "\"").error().column, at + 2) << len << " " << at;
      // 0x7F is no control character in JSON, so it must pass raw and come back unchanged.
      body[at] = '\x7f';
      EXPECT_EQ(reader.parse("\"" + body + "\"")->as_string(), body);
      // The quote ends the string early. Whatever follows, at least the original closing quote, is
      // then trailing text.
      body[at] = '"';
      EXPECT_EQ(reader.parse("\"" + body + "\"").error().message, "trailing characters");
      // The two-character escape makes the body one byte longer, so the next two replacements take
      // out two bytes at this place.
      body.replace(at, 1, "\\n");
      EXPECT_EQ(reader.parse("\"" + body + "\"")->as_string()[at], '\n');
      body.replace(at, 2, "\xC3\xA9");
      EXPECT_EQ(reader.parse("\"" + body + "\"")->as_string(), body);
      // A lead byte alone is followed by a plain letter or by the closing quote, and neither can
      // continue the sequence.
      body.replace(at, 2, "\xC3");
      EXPECT_EQ(reader.parse("\"" + body + "\"").error().message, "invalid UTF-8 in string");
    }
  }
}

TEST(JsonTest, NestingLimitIsExact) {
  // The innermost 0 is a scalar and adds no level, so depth is exactly the number of containers.
  const auto nested = [](int depth, bool objects) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "0";
    for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, objects)).ok());
    const auto refused = parse_json(nested(kMaxJsonDepth + 1, objects));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "recursion limit exceeded");
    // The opening of the 128th level.
    EXPECT_EQ(refused.error().column, objects ? 1u + 5u * kMaxJsonDepth : 1u + kMaxJsonDepth);
  }
  // Levels count arrays and objects together; siblings do not add up.
  std::string mixed;
  // The limit is odd, so the alternation both starts and ends with an array. That is why the
  // unfinished text below is reported as an array.
  for (int i = 0; i < kMaxJsonDepth; ++i) mixed += i % 2 ? "{\"k\":" : "[";
  EXPECT_EQ(fault_of(mixed + "[]"), "recursion limit exceeded at line 1 column " + std::to_string(mixed.size() + 1));
  // One more scalar is still allowed at full depth. The fault is only the missing end, one column
  // past the 0.
  EXPECT_EQ(fault_of(mixed + "0"), "EOF while parsing an array at line 1 column " + std::to_string(mixed.size() + 2));
  std::string siblings = "[";
  // The 200 elements together open far more containers than the limit, but the depth never exceeds
  // three. The count must therefore go down when a container closes.
  for (int i = 0; i < 200; ++i) siblings += i ? ",[[]]" : "[[]]";
  EXPECT_TRUE(parse_json(siblings + "]").ok());
}

// An independent reference: decode the bits, then require the shortest form,
// a scalar value and nothing above U+10FFFF.
size_t reference_utf8_length(const unsigned char* s, size_t n) {
  // The result is the length of the valid sequence at s, or 0 if there is none. The first byte is
  // read without a check, so n must be at least 1.
  size_t len;
  uint32_t cp;
  if (s[0] < 0x80) return 1;
  if ((s[0] & 0xE0) == 0xC0) {
    len = 2;
    cp = s[0] & 0x1F;
  } else if ((s[0] & 0xF0) == 0xE0) {
    len = 3;
    cp = s[0] & 0x0F;
  } else if ((s[0] & 0xF8) == 0xF0) {
    len = 4;
    cp = s[0] & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For C3 A9 that is 0x03 << 6 | 0x29 = 0xE9.
    cp = cp << 6 | (s[i] & 0x3F);
  }
  // Indexed by length. Entries 0 and 1 are never used, since one-byte characters have already
  // returned.
  const uint32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 80 decodes to 0, below the two-byte minimum of 0x80. ED A0 80 gives the surrogate D800, and
  // F4 90 80 80 gives 0x110000, just past the end of Unicode.
  if (cp < min_for_length[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Whether the bytes may stand raw inside a JSON string.
bool reference_string_bytes_valid(const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      // Control characters must be escaped in JSON. A raw quote or backslash would end the string
      // or start an escape, so the bytes would no longer stand for themselves.
      if (s[i] < 0x20 || s[i] == '"' || s[i] == '\\') return false;
      ++i;
      continue;
    }
    const size_t len = reference_utf8_length(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Raw UTF-8 inside strings is checked against the reference over every lead
// byte and every second byte, with boundary continuation bytes after it.
TEST(JsonTest, Utf8ValidationMatchesReference) {
  JsonReader reader;
  // These are the edges of the ranges a continuation byte can face: the full range is 80 to BF,
  // and some lead bytes narrow the second byte at 8F/90 or 9F/A0. 7F and C0 lie just outside.
  const unsigned char tails[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  for (int lead = 0x80; lead < 0x100; ++lead) {
    for (int second = 0; second < 0x100; ++second) {
      for (unsigned char tail : tails) {
        // The tail fills both later places. With 128 leads, 256 second bytes, 8 tails and 4
        // lengths, the loops make 1,048,576 parses.
        const unsigned char seq[4] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(second), tail, tail};
        for (size_t n = 1; n <= 4; ++n) {
          // The bytes are followed by "x" so that a sequence cut short is
          // followed by a byte that is not a continuation.
          std::string text = "\"" + std::string(reinterpret_cast<const char*>(seq), n) + "x\"";
          const auto parsed = reader.parse(text);
          // The x that follows isn't given to the reference. It is plain ASCII, so it can't make a
          // valid sequence invalid or complete one that was cut short.
          const bool expect_ok = reference_string_bytes_valid(seq, n);
          ASSERT_EQ(parsed.ok(), expect_ok) << std::hex << lead << " " << second << " " << int(tail) << " n=" << n;
          if (expect_ok) {
            // Skips the opening quote and takes the n bytes together with the x.
            EXPECT_EQ(parsed->as_string(), text.substr(1, n + 1));
          }
        }
      }
    }
  }
}

// Every \u escape of a scalar value decodes to its UTF-8 form (checked by the
// reference decoder); supplementary characters through surrogate pairs.
TEST(JsonTest, EveryEscapedCodePointDecodes) {
  JsonReader reader;
  char buf[32];
  // Goes through every value below 0x3000, then every 61st. Since 61 has no factor in common with
  // 64, the low six bits keep changing and don't settle into a pattern.
  for (uint32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 61)) {
    // Surrogates aren't characters, and a lone one is a fault rather than a value.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\"\\u%04X\"", static_cast<unsigned>(cp));
    } else {
      // The remaining 20 bits are split in half. For U+1F600, v is 0xF600: the high half 0x3D
      // gives D83D and the low half 0x200 gives DE00.
      const uint32_t v = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "\"\\u%04x\\u%04x\"", static_cast<unsigned>(0xD800 + (v >> 10)),
                    static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    }
    const auto parsed = reader.parse(buf);
    ASSERT_TRUE(parsed.ok()) << buf;
    const std::string& s = parsed->as_string();
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    // Equality with the whole size shows that the string holds exactly one character and nothing
    // after it.
    ASSERT_EQ(reference_utf8_length(bytes, s.size()), s.size()) << buf;
    // The mask removes the length marker of the lead byte: 0x7F shifted by 2, 3 or 4 leaves 0x1F,
    // 0x0F or 0x07. A single byte is taken whole.
    uint32_t decoded = s.size() == 1 ? bytes[0] : bytes[0] & (0x7F >> s.size());
    for (size_t i = 1; i < s.size(); ++i) decoded = decoded << 6 | (bytes[i] & 0x3F);
    ASSERT_EQ(decoded, cp) << buf;
  }
}

TEST(JsonTest, NumberTextsAndDoubles) {
  for (const char* valid : {"0", "-0", "7", "-7.25", "1e5", "1E+5", "1e-5", "0.000", "12345678901234567890"}) {
    EXPECT_TRUE(is_json_number(valid)) << valid;
  }
  for (const char* invalid : {"", "-", "+1", "01", "1.", ".1", "1e", "1e+", "inf", "nan", "Infinity", "0x1", "1 ", " 1",
                              "1.0.0", "1e5e5", "--1"}) {
    EXPECT_FALSE(is_json_number(invalid)) << invalid;
    // Conversion applies the same grammar. Forms such as inf or 0x1, which strtod would take, give
    // no value here.
    EXPECT_FALSE(json_number_to_double(invalid).has_value()) << invalid;
  }
  EXPECT_EQ(*json_number_to_double("1.50"), 1.5);
  EXPECT_EQ(*json_number_to_double("1E2"), 100.0);
  EXPECT_EQ(*json_number_to_double("0.1"), 0.1);
  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53.
  EXPECT_EQ(*json_number_to_double("9007199254740993"), 9007199254740992.0);
  // The next three lines are the largest finite double, the smallest subnormal and the smallest
  // normal one. They are where a conversion is most likely to round to infinity or to zero.
  EXPECT_EQ(*json_number_to_double("1.7976931348623157e308"), 1.7976931348623157e308);
  EXPECT_EQ(*json_number_to_double("4.9e-324"), 4.9e-324);
  EXPECT_EQ(*json_number_to_double("2.2250738585072014e-308"), 2.2250738585072014e-308);
  // -0.0 compares equal to 0.0, so an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit(*json_number_to_double("-0")));
  // Beyond the range of a double: infinities and zeros of the right sign.
  EXPECT_EQ(*json_number_to_double("1e999"), HUGE_VAL);
  EXPECT_EQ(*json_number_to_double("-1e999"), -HUGE_VAL);
  EXPECT_EQ(*json_number_to_double("1.8e308"), HUGE_VAL);
  EXPECT_EQ(*json_number_to_double("1e-999"), 0.0);
  EXPECT_TRUE(std::signbit(*json_number_to_double("-1e-999")));
  EXPECT_EQ(*json_number_to_double("1e-330"), 0.0);

  // Against strtod in the C locale (the test process never changes it).
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string t = rng() % 2 ? "-" : "";
    t += std::to_string(rng() % 1000000);
    if (rng() % 2) t += "." + std::to_string(rng() % 100000000);
    // Exponents run from -350 to 349, past both ends of the range of a double, so overflow and
    // underflow are compared as well.
    if (rng() % 2) t += "e" + std::to_string(static_cast<int>(rng() % 700) - 350);
    if (!is_json_number(t)) continue;
    EXPECT_EQ(*json_number_to_double(t), std::strtod(t.c_str(), nullptr)) << t;
    EXPECT_EQ(parse_json(t)->number_as_double(), std::strtod(t.c_str(), nullptr)) << t;
  }
}

TEST(JsonTest, ValueAccessorsAndObjectBuilding) {
  // The members are deliberately not in key order; the key list further down shows that the parsed
  // object holds them sorted.
  const auto v = parse_json(R"({"n": 1.50, "s": "x", "b": false, "a": [null], "o": {"k": 2}})");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(v->as_object().size(), 5u);
  EXPECT_EQ(v->find("n")->number_text(), "1.50");
  EXPECT_EQ(v->find("n")->number_as_double(), 1.5);
  EXPECT_EQ(v->find("s")->as_string(), "x");
  EXPECT_FALSE(v->find("b")->as_bool());
  EXPECT_TRUE(v->find("a")->as_array()[0].is_null());
  EXPECT_EQ(v->find("o")->find("k")->kind(), JsonKind::Number);
  EXPECT_EQ(v->find("missing"), nullptr);
  // Looking up a key in a value that isn't an object gives null rather than an error, so a lookup
  // can be tested without asking for the kind first.
  EXPECT_EQ(v->find("s")->find("x"), nullptr);
  std::vector<std::string> keys;
  for (const JsonMember& m : v->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "n", "o", "s"}));

  std::vector<JsonMember> members;
  members.push_back({"b", JsonValue::number("1")});
  members.push_back({"a", JsonValue::string("first")});
  members.push_back({"c", JsonValue()});
  members.push_back({"a", JsonValue::string("last")});
  // The input is unsorted and has the key a twice. The result is sorted and keeps the value that
  // came last in the input.
  JsonObject o = JsonObject::from_members(std::move(members));
  // bb is new and must land between b and c to keep the order. The next line replaces the null
  // that c already held.
  o.insert_or_assign("bb", JsonValue::boolean(true));
  o.insert_or_assign("c", JsonValue::array({JsonValue::number("-0")}));
  EXPECT_EQ(to_json(JsonValue::object(o)), R"({"a":"last","b":1,"bb":true,"c":[-0]})");

  // Large unsorted objects with repeated keys take the other sort path.
  std::string text = "{";
  // The numbers count down while the keys repeat every 40. For k5 the values come as 85, 45 and 5,
  // so the last one equals the key's own number, which the final loop relies on.
  for (int i = 99; i >= 0; --i) text += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
  // Turns the comma after the last member into the closing brace.
  text.back() = '}';
  const auto big = parse_json(text);
  ASSERT_TRUE(big.ok());
  ASSERT_EQ(big->as_object().size(), 40u);
  for (int k = 0; k < 40; ++k) EXPECT_EQ(big->find("k" + std::to_string(k))->number_text(), std::to_string(k));
}

TEST(JsonTest, WriterEscapesEveryByteMinimally) {
  // The loop starts at 1 and the zero byte is put in front afterwards. The two characters at the
  // end check that non-ASCII text is left raw.
  std::string all;
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all = std::string(1, '\0') + all + "\xC3\xA9\xF0\x9F\x98\x80";
  std::string expected = "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
                         "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
                         "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f !\\\"#$%&'()*+,-./0123456789:;<=>?@"
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7F"
                         "\xC3\xA9\xF0\x9F\x98\x80\"";
  std::string out;
  append_json_string(out, all);
  EXPECT_EQ(out, expected);
  // A quoted string is a complete document, so reading and writing it again must give the same
  // text.
  EXPECT_EQ(reformat(out), out);
  EXPECT_EQ(parse_json(out)->as_string(), all);
}

// ---- Random documents against Python's json module ----

class DocumentGenerator {
 public:
  // The same seed gives the same documents, so a failing one can be produced again.
  explicit DocumentGenerator(uint64_t seed) : rng_(seed) {}

  std::string document() {
    std::string s;
    value(s, 0);
    space(s);
    return s;
  }

 private:
  // Gives 0 to n - 1, so n must not be 0.
  uint64_t pick(uint64_t n) { return rng_() % n; }

  void space(std::string& s) {
    static const char kSpace[] = " \t\n\r";
    while (pick(4) == 0) s.push_back(kSpace[pick(4)]);
  }

  void escaped_unit(std::string& s, uint32_t unit) {
    // An escape is six characters plus the terminator, which fits as long as the unit has at most
    // four hex digits. Higher code points must be split before they get here.
    char buf[8];
    std::snprintf(buf, sizeof buf, pick(2) ? "\\u%04x" : "\\u%04X", static_cast<unsigned>(unit));
    s += buf;
  }

  void code_point(std::string& s, uint32_t cp) {
    static const std::pair<char, char> kShort[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                                   {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}, {'/', '/'}};
    for (auto [raw, letter] : kShort) {
      // A slash takes the short form half the time, because it may also stand raw. The other
      // characters in the table take it every time.
      if (cp == static_cast<uint32_t>(raw) && (cp < 0x20 || cp != '/' || pick(2))) {
        s.push_back('\\');
        s.push_back(letter);
        return;
      }
    }
    // The quote and the backslash have returned by now, so this mainly catches control characters
    // that have no short form.
    const bool must_escape = cp < 0x20 || cp == '"' || cp == '\\';
    if (must_escape || pick(4) == 0) {
      if (cp < 0x10000) {
        escaped_unit(s, cp);
      } else {
        escaped_unit(s, 0xD800 + ((cp - 0x10000) >> 10));
        escaped_unit(s, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
      return;
    }
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | cp >> 18));
      s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The ranges leave out D800 to DFFF. The small groups get the same share as the large ones, so
  // control characters and quotes turn up often instead of being lost among the rest.
  uint32_t random_code_point() {
    switch (pick(6)) {
      case 0: return static_cast<uint32_t>(pick(0x20));
      case 1: return "\"\\/"[pick(3)];
      case 2: return static_cast<uint32_t>(0x80 + pick(0xD800 - 0x80));
      case 3: return static_cast<uint32_t>(0xE000 + pick(0x10000 - 0xE000));
      case 4: return static_cast<uint32_t>(0x10000 + pick(0x100000));
      default: return static_cast<uint32_t>(0x20 + pick(0x5F));
    }
  }

  void string(std::string& s) {
    s.push_back('"');
    for (uint64_t n = pick(12); n > 0; --n) code_point(s, random_code_point());
    s.push_back('"');
  }

  void key(std::string& s) {
    // A small pool makes repeated keys and shared prefixes common.
    static const char* const kPool[] = {"", "a", "ab", "b", "$and", "x y", "\xC3\xA9", "\\u0000k", "\\u00e9"};
    if (pick(3)) {
      s += "\"";
      s += kPool[pick(std::size(kPool))];
      s += "\"";
    } else {
      string(s);
    }
  }

  void value(std::string& s, int depth) {
    space(s);
    // From depth 5 on only scalars are chosen, which ends the recursion and keeps nesting at five
    // containers or fewer.
    switch (pick(depth >= 5 ? 4 : 6)) {
      case 0: s += pick(3) == 0 ? "null" : pick(2) ? "true" : "false"; break;
      case 1: {
        // Integers only: Python rewrites the text of other numbers.
        const int64_t v = static_cast<int64_t>(rng_() >> pick(64)) * (pick(2) ? 1 : -1);
        s += v == 0 ? "0" : std::to_string(v);
        break;
      }
      case 2:
      case 3: string(s); break;
      case 4: {
        s.push_back('[');
        for (uint64_t n = pick(5), i = 0; i < n; ++i) {
          if (i) s.push_back(',');
          value(s, depth + 1);
          space(s);
        }
        space(s);
        s.push_back(']');
        break;
      }
      default: {
        s.push_back('{');
        for (uint64_t n = pick(6), i = 0; i < n; ++i) {
          if (i) s.push_back(',');
          space(s);
          // Keys aren't checked for repeats, so an object can hold fewer members than are written
          // here.
          key(s);
          space(s);
          s.push_back(':');
          value(s, depth + 1);
          space(s);
        }
        space(s);
        s.push_back('}');
      }
    }
  }

  std::mt19937_64 rng_;
};

// Length-prefixed records: "{length}\n{bytes}".
void write_records(std::ostream& out, const std::vector<std::string>& records) {
  // The documents contain line feeds, so a separator couldn't mark where one ends. The length in
  // front does.
  for (const std::string& r : records) out << r.size() << '\n' << r;
}

std::vector<std::string> read_records(const std::string& data) {
  std::vector<std::string> records;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) break;
    // For "2\n{}4\nnull", the first length is 2, the record starts at 2 and the next position is
    // 4. There the length 4 gives null, and the position reaches the end.
    const size_t len = std::stoul(data.substr(pos, nl - pos));
    records.push_back(data.substr(nl + 1, len));
    pos = nl + 1 + len;
  }
  return records;
}

TEST(JsonTest, RandomDocumentsMatchPythonsCompactSortedForm) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  DocumentGenerator gen(2024);
  std::vector<std::string> docs;
  for (int i = 0; i < 3000; ++i) docs.push_back(gen.document());

  // mkstemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/json_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The block closes the stream, which flushes the records to disk before Python opens the file.
    std::ofstream f(path, std::ios::binary);
    write_records(f, docs);
  }
  // The options bring Python to the writer's form: sorted keys, no blanks, non-ASCII left raw.
  // Python orders keys by code point, which is the same as the order of UTF-8 bytes, and also
  // keeps the last of repeated keys.
  const std::string script =
      "import json,sys\n"
      "d=open(sys.argv[1],'rb').read();p=0;o=sys.stdout.buffer\n"
      "while p<len(d):\n"
      " n=d.index(b'\\n',p);k=int(d[p:n]);t=d[n+1:n+1+k];p=n+1+k\n"
      " r=json.dumps(json.loads(t.decode('utf-8')),sort_keys=True,separators=(',',':'),ensure_ascii=False)"
      ".encode('utf-8')\n"
      " o.write(b'%d\\n'%len(r)+r)\n";
  // The script goes through the environment, so its quotes, backslashes and line feeds need no
  // shell escaping. The quotes around the variable keep it a single argument.
  const std::string command = "/usr/bin/python3 -c \"$BX_SCRIPT\" " + std::string(path);
  setenv("BX_SCRIPT", script.c_str(), 1);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[65536];
  // Reads by count, since the output is raw bytes with line feeds of its own. It must be drained
  // before pclose, or the child could block on a full pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0);
  unlink(path);

  const auto expected = read_records(output);
  // A missing or misread record would shift the ones after it, so the counts must agree before
  // they are compared by index.
  ASSERT_EQ(expected.size(), docs.size());
  JsonReader reader;
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto parsed = reader.parse(docs[i]);
    ASSERT_TRUE(parsed.ok()) << docs[i] << "\n" << parsed.error().to_string();
    const std::string compact = to_json(*parsed);
    ASSERT_EQ(compact, expected[i]) << docs[i];
    // The compact form reads back to the same tree.
    ASSERT_EQ(*reader.parse(compact), *parsed);
  }
}

// Damaged documents never crash the reader; what it accepts writes out to a
// text that reads back to the same tree, and what it refuses has a position
// inside the text.
TEST(JsonTest, DamagedDocumentsAreHandledSoundly) {
  DocumentGenerator gen(77);
  std::mt19937_64 rng(5);
  static const char kBytes[] = "{}[],:\"\\u0123456789eE+-.tfn \n\x80\xC3\xED\xF0\xBF";
  JsonReader reader;
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string doc = gen.document();
    // One to three edits often leave a document valid, so both branches below get work. The check
    // for empty text also guards the modulo, since an erase may have removed the last byte.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !doc.empty(); --edits) {
      const size_t at = rng() % doc.size();
      // The size of a literal includes its terminator, which is left out here so that no zero
      // bytes are inserted.
      const char byte = kBytes[rng() % (sizeof kBytes - 1)];
      switch (rng() % 3) {
        case 0: doc[at] = byte; break;
        case 1: doc.insert(doc.begin() + static_cast<ptrdiff_t>(at), byte); break;
        default: doc.erase(at, 1);
      }
    }
    const auto parsed = reader.parse(doc);
    if (parsed.ok()) {
      ++accepted;
      const std::string compact = to_json(*parsed);
      const auto again = reader.parse(compact);
      ASSERT_TRUE(again.ok()) << compact;
      ASSERT_EQ(*again, *parsed) << doc;
      // Writing is stable: a second pass over the compact text changes nothing.
      ASSERT_EQ(to_json(*again), compact);
    } else {
      const JsonError& e = parsed.error();
      // A text without line feeds still has one line, so the count is the number of line feeds
      // plus one.
      const auto lines = static_cast<uint64_t>(std::count(doc.begin(), doc.end(), '\n')) + 1;
      ASSERT_GE(e.line, 1u);
      ASSERT_LE(e.line, lines) << doc;
      ASSERT_GE(e.column, 1u);
      // The end of the text lies one past the last character. The byte count is a loose upper
      // bound, since columns count characters.
      ASSERT_LE(e.column, doc.size() + 1) << doc;
    }
  }
  // If no document were accepted, the round-trip branch would never have run and the test would
  // show nothing about it.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace brindlex
