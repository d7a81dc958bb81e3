#include "common/unicode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "text_oracle.h"

namespace brindlex {
namespace {

using oracle::code_points;
using oracle::run_text_oracle;
using oracle::split;

std::u32string decode_all(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const Utf8Char ch = decode_utf8(s.data() + i, s.data() + s.size());
    out.push_back(ch.code_point);
    i += ch.length;
  }
  return out;
}

std::u32string decomposition_of(char32_t cp) {
  char32_t buf[kMaxDecompositionLength];
  return std::u32string(buf, canonical_decomposition(cp, buf));
}

std::u32string lower_case_of(char32_t cp) {
  char32_t buf[kMaxLowerCaseLength];
  return std::u32string(buf, lower_case_mapping(cp, buf));
}

std::string fold_of(char32_t cp) {
  char buf[kMaxFoldBytes];
  return std::string(buf, fold_char(cp, buf));
}

bool is_scalar(char32_t cp) { return cp < 0xD800 || (cp > 0xDFFF && cp <= kMaxCodePoint); }

std::string hex(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// Collects mismatches and reports the first few, so that one wrong table does
// not print a quarter of a million failures.
class Mismatches {
 public:
  void add(char32_t cp, const std::string& what) {
    if (count_++ < 20) text_ += hex(cp) + ": " + what + "\n";
  }
  ~Mismatches() { EXPECT_EQ(count_, 0u) << text_; }

 private:
  size_t count_ = 0;
  std::string text_;
};

const char* const kCategoryNames[] = {"Lu", "Ll", "Lt", "Lm", "Lo", "Nd", "Nl", "No", "Mn", "Mc",
                                      "Me", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
                                      "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};

std::string category_name(char32_t cp) { return kCategoryNames[static_cast<int>(general_category(cp))]; }

// Every code point that Unicode 14.0 assigns, against Python's unicodedata:
// category, full canonical decomposition, full lower case, the folding, and
// that every character of non-zero combining class is a mark (which is why
// the folding needs no canonical reordering).
TEST(UnicodeTest, AgreesWithPythonOnEveryCodePointAssignedIn14) {
  // The only changes since 14.0 to characters it assigned, both within their
  // group (letter, mark), so neither word matching nor folding changes.
  const std::map<char32_t, std::string> changed = {{0x0295, "Lo"}, {0x1171E, "Mc"}};
  const std::vector<std::string> lines = run_text_oracle("chars");
  ASSERT_GT(lines.size(), 280000u);
  Mismatches bad;
  for (const std::string& line : lines) {
    const std::vector<std::string> f = split(line, ' ');
    ASSERT_EQ(f.size(), 6u) << line;
    const auto cp = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
    const auto it = changed.find(cp);
    const std::string category = it == changed.end() ? f[1] : it->second;
    if (category_name(cp) != category) bad.add(cp, "category " + category_name(cp) + ", expected " + category);
    if (decomposition_of(cp) != code_points(f[2])) bad.add(cp, "decomposition");
    if (lower_case_of(cp) != code_points(f[3])) bad.add(cp, "lower case");
    if (decode_all(fold_of(cp)) != code_points(f[4])) bad.add(cp, "folding");
    if (f[5] != "0" && !is_mark(cp)) bad.add(cp, "combining class " + f[5] + " but not a mark");
  }
}

// The generated folding table against its definition over the other tables,
// for every scalar value, so characters new since 14.0 are checked too.
TEST(UnicodeTest, FoldingIsDecompositionWithoutMarksLowerCased) {
  Mismatches bad;
  for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
    if (!is_scalar(cp)) continue;
    std::string expected;
    for (char32_t d : decomposition_of(cp)) {
      if (is_mark(d)) continue;
      for (char32_t l : lower_case_of(d)) append_utf8(expected, l);
    }
    if (fold_of(cp) != expected) bad.add(cp, "folding");
  }
}

TEST(UnicodeTest, MarksNewIn16And17AreDropped) {
  // 16.0: Garay, Gurung Khema, Ol Onal, Tulu-Tigalari (spacing); 17.0: Tai Yo.
  for (char32_t cp : {0x10D69, 0x1611E, 0x1E5EE, 0x113B8, 0x1E6E3}) {
    EXPECT_TRUE(is_mark(cp)) << hex(cp);
    EXPECT_EQ(fold_of(cp), "") << hex(cp);
  }
  EXPECT_EQ(general_category(0x113B8), GeneralCategory::Mc);
}

TEST(UnicodeTest, PropertiesOfSampleCharacters) {
  struct Case {
    char32_t cp;
    GeneralCategory category;
    bool alphabetic, white_space;
  };
  const Case cases[] = {
      {U'a', GeneralCategory::Ll, true, false},      {U'7', GeneralCategory::Nd, false, false},
      {U' ', GeneralCategory::Zs, false, true},      {0x85, GeneralCategory::Cc, false, true},
      {0x3000, GeneralCategory::Zs, false, true},    {0x200B, GeneralCategory::Cf, false, false},
      {0x0345, GeneralCategory::Mn, true, false},    {0x24B6, GeneralCategory::So, true, false},
      {0x2167, GeneralCategory::Nl, true, false},    {0xB2, GeneralCategory::No, false, false},
      {0xE000, GeneralCategory::Co, false, false},   {0x0378, GeneralCategory::Cn, false, false},
      {0x110000, GeneralCategory::Cn, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(general_category(c.cp), c.category) << hex(c.cp);
    EXPECT_EQ(is_alphabetic(c.cp), c.alphabetic) << hex(c.cp);
    EXPECT_EQ(is_white_space(c.cp), c.white_space) << hex(c.cp);
    const char group = kCategoryNames[static_cast<int>(c.category)][0];
    EXPECT_EQ(is_letter_or_number(c.cp), group == 'L' || group == 'N') << hex(c.cp);
    EXPECT_EQ(is_numeric(c.cp), group == 'N') << hex(c.cp);
    EXPECT_EQ(is_mark(c.cp), group == 'M') << hex(c.cp);
  }
}

// Alphabetic and White_Space against Perl's regular-expression properties
// (Unicode 14.0) on every code point 14.0 assigns.
TEST(UnicodeTest, AlphabeticAndWhiteSpaceAgreeWithPerl) {
  // Combining marks that became Other_Alphabetic after 14.0: Alphabetic here,
  // not in Perl's data.
  auto became_alphabetic = [](char32_t cp) {
    return (cp >= 0x0363 && cp <= 0x036F) || cp == 0x0C04 || cp == 0x0F82 || cp == 0x0F83 ||
           (cp >= 0x1DD3 && cp <= 0x1DE6) || cp == 0x11080 || cp == 0x11081;
  };
  const char* command =
      "/usr/bin/perl -e 'for my $cp (0 .. 0x10FFFF) { next if $cp >= 0xD800 && $cp <= 0xDFFF;"
      " my $c = chr($cp); next unless $c =~ /\\p{Assigned}/;"
      " printf \"%x %d %d\\n\", $cp, ($c =~ /\\p{Alphabetic}/ ? 1 : 0), ($c =~ /\\p{White_Space}/ ? 1 : 0) }'";
  FILE* pipe = popen(command, "r");
  ASSERT_NE(pipe, nullptr);
  Mismatches bad;
  unsigned cp, alpha, space;
  size_t lines = 0;
  while (std::fscanf(pipe, "%x %u %u", &cp, &alpha, &space) == 3) {
    ++lines;
    if (is_alphabetic(cp) != (alpha == 1 || became_alphabetic(cp))) bad.add(cp, "Alphabetic");
    if (became_alphabetic(cp) && (alpha == 1 || !is_mark(cp))) bad.add(cp, "not a new alphabetic mark");
    if (is_white_space(cp) != (space == 1)) bad.add(cp, "White_Space");
  }
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_GT(lines, 280000u);
}

TEST(UnicodeTest, Utf8RoundTripsEveryScalar) {
  Mismatches bad;
  for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
    if (!is_scalar(cp)) continue;
    char buf[kMaxUtf8Bytes];
    const size_t n = encode_utf8(cp, buf);
    const Utf8Char ch = decode_utf8(buf, buf + n);
    if (ch.code_point != cp || ch.length != n) bad.add(cp, "round trip");
  }
}

TEST(UnicodeTest, IllFormedUtf8DecodesAsReplacementOfOneByte) {
  const std::string cases[] = {
      "\x80",              // lone continuation byte
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x80\x80",      // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF5\x80\x80\x80",  // no such lead byte
      "\xE2\x82",          // truncated at the end
      "\xE2\x41\x41",      // continuation missing
      "\xFF",
  };
  for (const std::string& s : cases) {
    const Utf8Char ch = decode_utf8(s.data(), s.data() + s.size());
    EXPECT_EQ(ch.code_point, kReplacementCharacter) << ::testing::PrintToString(s);
    EXPECT_EQ(ch.length, 1u) << ::testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace brindlex
