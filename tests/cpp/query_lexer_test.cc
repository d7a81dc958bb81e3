/*
 * Checks lex_query from three sides: exact token sequences for chosen queries, exact float values
 * for boost literals, and properties that must hold for random byte strings. The table test
 * flattens each token list to one string through render, so a row is a plain string comparison and
 * a mismatch prints both sequences whole. The random test has no expected tokens to compare with;
 * it relies on valid_utf8, a decoder independent of the lexer, and on checks per token kind. The
 * tests share no state, so they can run in any order.
 */
#include "search/query_lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace brindlex {
namespace {

// Compact rendering of a token list: ( ) AND OR NOT + - ^value F1 F2
// W[text] P[text], separated by spaces.
std::string render(const std::vector<QueryToken>& tokens) {
  // Indexed by the numeric value of QueryTokenKind, so the order here must follow the enum, with
  // these seven kinds first and MustNot the last of them. Reordering the enum breaks the rendering
  // without a compile error.
  static const char* const kOperators[] = {"(", ")", "AND", "OR", "NOT", "+", "-"};
  std::string out;
  for (const QueryToken& t : tokens) {
    if (!out.empty()) out += ' ';
    // This comparison also keeps the array index in range: a kind above MustNot has no entry in
    // kOperators and must reach one of the branches below.
    if (t.kind <= QueryTokenKind::MustNot) {
      out += kOperators[static_cast<int>(t.kind)];
    } else if (t.kind == QueryTokenKind::Boost) {
      char buf[32];
      // %g prints at most six significant digits and drops trailing zeros, so 5. shows as ^5 and
      // an overflowed boost as ^inf. Boosts that differ only in later digits look alike here;
      // exact values need a comparison of the floats themselves.
      std::snprintf(buf, sizeof buf, "^%g", static_cast<double>(t.boost));
      out += buf;
    } else if (t.kind == QueryTokenKind::Field) {
      // Fields print as their enum number: the table expects F1 for a title prefix and F2 for a
      // body prefix, whatever the case of the letters typed.
      out += "F" + std::to_string(static_cast<int>(t.field));
    } else {
      out += (t.kind == QueryTokenKind::Word ? "W[" : "P[") + t.text + "]";
    }
  }
  return out;
}

// Holds std::string members because one row builds its query at run time, from forty nines.
struct LexCase {
  std::string query;
  std::string tokens;
};

TEST(QueryLexerTest, TokenTable) {
  // A sign is an operator after whitespace, an opening parenthesis or another sign, but not
  // straight after a closing parenthesis, a closing quote or a boost: "a^2 -b" gives a MustNot,
  // while "a^2-b" gives the word -b. Digits and dots after ^ are taken as one run, so 1.2.3 yields
  // no boost at all rather than 1.2 and a leftover.
  const std::vector<LexCase> cases = {
      {"", ""},
      {" \t\r\n\v\f ", ""},
      {"AND OR NOT", "AND OR NOT"},
      {"and Or not ANDROID NOTE", "W[and] W[Or] W[not] W[ANDROID] W[NOTE]"},
      // Signs: operators only at a token start and before a word character.
      {"-foo", "- W[foo]"},
      {"a -foo", "W[a] - W[foo]"},
      {"(-foo)", "( - W[foo] )"},
      {"a-b a+b", "W[a-b] W[a+b]"},
      {"- foo", "W[-] W[foo]"},
      {"(-)", "( W[-] )"},
      {"-", "W[-]"},
      {"foo -", "W[foo] W[-]"},
      {"foo- +", "W[foo-] W[+]"},
      {"--foo +-foo", "- - W[foo] + - W[foo]"},
      {"a)-b", "W[a] ) W[-b]"},
      {"\"x\"-b", "P[x] W[-b]"},
      {"-\"x y\" +(a)", "- P[x y] + ( W[a] )"},
      {"a^2 -b", "W[a] ^2 - W[b]"},
      {"a^2-b", "W[a] ^2 W[-b]"},
      // Boosts.
      {"foo^2", "W[foo] ^2"},
      {"foo^", "W[foo]"},
      {"foo^x", "W[foo] W[x]"},
      {"foo^1.2.3", "W[foo]"},
      {"foo^.", "W[foo]"},
      {"foo^5.", "W[foo] ^5"},
      {"foo^.5", "W[foo] ^0.5"},
      {"foo^1e5", "W[foo] ^1 W[e5]"},
      {"foo^" + std::string(40, '9'), "W[foo] ^inf"},
      {"foo^0", "W[foo] ^0"},
      {"foo^-2", "W[foo] W[-2]"},
      {"^3foo", "^3 W[foo]"},
      {"a^^2", "W[a] ^2"},
      // Phrases and escapes.
      {"\"a b", "P[a b]"},
      {"\"a \\\"b\\\" c\"", "P[a \"b\" c]"},
      {"\"a\\\\b\" c", "P[a\\b] W[c]"},
      {"\"ab\\", "P[ab\\]"},
      {"\"ab\\\"", "P[ab\"]"},
      {"\"\"", "P[]"},
      {"\"\"\"\"", "P[] P[]"},
      {"foo\"bar\"baz", "W[foo] P[bar] W[baz]"},
      {"\"new york\"^3", "P[new york] ^3"},
      {"\"(a) ^2 AND\"", "P[(a) ^2 AND]"},
      // Field prefixes.
      {"title:(a b)", "F1 ( W[a] W[b] )"},
      {"TITLE:foo Body:bar", "F1 W[foo] F2 W[bar]"},
      {"title:", "F1"},
      {"title:\"x y\"", "F1 P[x y]"},
      {"author:x", "W[author:x]"},
      {":title", "W[:title]"},
      {"title:AND", "F1 W[AND]"},
      {"title:a:b", "F1 W[a:b]"},
      {"titles:a", "W[titles:a]"},
      {"a(b)c", "W[a] ( W[b] ) W[c]"},
      // Unicode White_Space separates; other invisible characters do not.
      {"a\u00A0b\u3000c\u0085d\u2028e", "W[a] W[b] W[c] W[d] W[e]"},
      {"a\u200Bb", "W[a\u200Bb]"},
      {"-\u3000a", "W[-] W[a]"},
      {"caf\u00e9 \"\u00fcber\"", "W[caf\u00e9] P[\u00fcber]"},
      // Ill-formed UTF-8 reads as U+FFFD, one per byte.
      {"a\xff"
       "b",
       "W[a\uFFFDb]"},
      {"\"\xC3\"", "P[\uFFFD]"},
      {"-\xE2\x80", "- W[\uFFFD\uFFFD]"},
      {"\xED\xA0\x80", "W[\uFFFD\uFFFD\uFFFD]"},
      {"\xC0\xAF", "W[\uFFFD\uFFFD]"},
  };
  for (const LexCase& c : cases) {
    EXPECT_EQ(render(lex_query(c.query)), c.tokens) << "query: " << c.query;
  }
}

// Boost literals against the nearest 32-bit float computed exactly with
// rational arithmetic (ties to even): the double-rounding trap, both sides of
// the underflow and overflow midpoints, subnormals and very long literals.
TEST(QueryLexerTest, BoostIsNearestFloat) {
  struct BoostCase {
    std::string literal;
    float value;
  };
  // Hexadecimal literals fix the expected bits without a decimal conversion by the compiler. For
  // example, 1.000000059604644775390625 is 1 + 2^-24, halfway between 1 and the next float, and
  // the tie goes to the even 1. With a further 1 at the 33rd decimal it lies just above the
  // midpoint and must round up; going through a double would lose that digit and give 1. Likewise
  // 16777219 lies between 16777218 and 16777220 and goes to the latter.
  const std::vector<BoostCase> cases = {
      {"2", 0x1.0000000000000p+1f},
      {"0", 0x0.0p+0f},
      {"5.", 0x1.4000000000000p+2f},
      {".5", 0x1.0000000000000p-1f},
      {"0.1", 0x1.99999a0000000p-4f},
      {"1.1", 0x1.19999a0000000p+0f},
      {"340282346638528859811704183484516925440", 0x1.fffffe0000000p+127f},
      {"340282356779733661637539395458142568447", 0x1.fffffe0000000p+127f},
      {"340282356779733661637539395458142568448", std::numeric_limits<float>::infinity()},
      {"1.000000059604644775390625000000001", 0x1.0000020000000p+0f},
      {"1.000000059604644775390625", 0x1.0000000000000p+0f},
      {"1.0000000596046447753906249999", 0x1.0000000000000p+0f},
      {"0.000000000000000000000000000000000000000000001401298464324817", 0x1.0000000000000p-149f},
      {"0.0000000000000000000000000000000000000000000007006492321624086", 0x1.0000000000000p-149f},
      {"0.0000000000000000000000000000000000000000000007006492321624085", 0x0.0p+0f},
      {"0.000000000000000000000000000000000000011754942807573643", 0x1.0000000000000p-126f},
      {"16777217", 0x1.0000000000000p+24f},
      {"16777219", 0x1.0000040000000p+24f},
      {"9999999999999999999999999999999999999999", std::numeric_limits<float>::infinity()},
      {"0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000001.5",
       0x1.8000000000000p+0f},
      {"1."
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000001",
       0x1.0000000000000p+0f},
      {"982.979190", 0x1.eb7d560000000p+9f},
      {"4833788.62328601", 0x1.2707f20000000p+22f},
      {"90.04796", 0x1.68311c0000000p+6f},
      {"66972510273.64686", 0x1.f2fbee0000000p+35f},
      {"589693504.2589913944", 0x1.1930120000000p+29f},
      {"1.71516204", 0x1.b714dc0000000p+0f},
      {"610990.9584830", 0x1.2a55de0000000p+19f},
      {"0119.036494205", 0x1.dc255e0000000p+6f},
      {"52667.86981984634648", 0x1.9b77be0000000p+15f},
      {"8506.5069920575", 0x1.09d40e0000000p+13f},
      {"5947090054.74995252559", 0x1.6279640000000p+32f},
      {"4610.2483435261", 0x1.2023fa0000000p+12f},
  };
  for (const BoostCase& c : cases) {
    std::vector<QueryToken> tokens = lex_query("w^" + c.literal);
    // Exactly two tokens means the whole literal was consumed, with no digits left over as a word.
    // The assertion must stop the test here, since the next lines index tokens[1].
    ASSERT_EQ(tokens.size(), 2u) << c.literal;
    ASSERT_EQ(tokens[1].kind, QueryTokenKind::Boost) << c.literal;
    // Exact equality is intended; a comparison with a tolerance would accept the neighbouring
    // float and hide a rounding error.
    EXPECT_EQ(tokens[1].boost, c.value) << c.literal;
    // Needed beside the equality check because -0.0 == 0.0 holds.
    EXPECT_FALSE(std::signbit(tokens[1].boost)) << c.literal;
  }
}

// Strict check: besides malformed sequences it rejects overlong forms, surrogates and values above
// U+10FFFF. The empty string passes.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 110 is 6, 1110 is 14 and 11110 is 30. A stray continuation
    // byte or a lead of 0xF8 and above gets 0 and is rejected.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // The bounds test comes before the continuation loop, which then reads s[i + k] without
    // checking again.
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For C3 A9 this leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len. C0 AF decodes to 0x2F, below the
    // 0x80 for two bytes, so it is refused as overlong.
    const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Random byte strings over the lexer's special characters, whitespace,
// multi-byte and ill-formed sequences: lexing always ends, every text is
// valid UTF-8, words hold no separator, boosts are never negative or NaN.
TEST(QueryLexerTest, AbsorbsRandomInput) {
  // No atom starts with a continuation byte, so the truncated sequences stay ill-formed whatever
  // follows them. Field prefixes are whole atoms because the single letters here could not spell
  // them.
  const std::vector<std::string> atoms = {
      "(",  ")",   "\"", "\\",  "^",      "+",     "-",      ":",      ".",      "5",    "a",    "Zq",       " ",
      "\t", "AND", "OR", "NOT", "title:", "BODY:", "\u00A0", "\u3000", "\u00e9", "\xff", "\xC3", "\xE2\x80", "^1.5"};
  // The standard fixes the output of mt19937 for a given seed, so a failing query comes back on
  // the next run.
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string q;
    // Between 0 and 23 atoms, so the empty query occurs too.
    int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) q += atoms[rng() % atoms.size()];
    for (const QueryToken& t : lex_query(q)) {
      EXPECT_TRUE(valid_utf8(t.text)) << q;
      if (t.kind == QueryTokenKind::Word) {
        // Only words must be non-empty: a phrase may be, as "" lexes to one with no text.
        EXPECT_FALSE(t.text.empty()) << q;
        // find_first_of compares single bytes, so the set lists ASCII separators only. Signs,
        // colons and backslashes are left out because words may contain them, as in a-b.
        EXPECT_EQ(t.text.find_first_of("\"()^ \t"), std::string::npos) << q;
      }
      if (t.kind == QueryTokenKind::Boost) {
        // Infinity is allowed, since a long run of digits overflows to it; the sign bit test also
        // refuses negative zero.
        EXPECT_FALSE(std::isnan(t.boost) || std::signbit(t.boost)) << q;
      }
      if (t.kind == QueryTokenKind::Field) {
        EXPECT_TRUE(t.field == QueryField::Title || t.field == QueryField::Body) << q;
      }
    }
  }
}

}  // namespace
}  // namespace brindlex
