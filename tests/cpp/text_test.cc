#include "index/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/unicode.h"
#include "text_oracle.h"

namespace brindlex {
namespace {

using Terms = std::vector<std::string>;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextTest, TokenizeEdgeCases) {
  struct Case {
    std::string text;
    Terms terms;
  };
  const Case cases[] = {
      {"Hello, World", {"hello", "world"}},
      {"I am a cat", {"am", "cat"}},
      {"", {}},
      {"e-mail", {"mail"}},
      {"well-known", {"well", "known"}},
      {"U.S.A.", {}},
      {"COVID-19", {"covid19"}},
      {"2024-01-15", {"20240115"}},
      {"rev2.0.1", {"rev201"}},
      {"a/b/7", {"ab7"}},
      {"x-1", {"x1"}},
      {"abc-de-f1 next", {"abcdef1", "next"}},
      {"a--b", {}},
      {"x--1", {}},
      {"foo- bar", {"foo", "bar"}},
      {"foo -bar", {"foo", "bar"}},
      {"ab_12", {"ab", "12"}},
      {"-5", {}},
      // Only ASCII digits join a compound: Arabic-Indic digits stay apart.
      {"\u0663\u0664-\u0665\u0666", {"\u0663\u0664", "\u0665\u0666"}},
      {"\u65e5", {"\u65e5"}},
      {"\u00e9", {}},
      {"\u00df", {"\u00df"}},
      {"Cr\u00e8me Br\u00fbl\u00e9e", {"creme", "brulee"}},
      {"\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c3"}},
      {"\u0130stanbul", {"istanbul"}},
      {"\u01c5emal", {"\u01c6emal"}},
      {"\u212bngstr\u00f6m", {"angstrom"}},
      {"\ufb01le", {"\ufb01le"}},
      {"\uff21", {"\uff41"}},
      {"\u00b2", {"\u00b2"}},
      {"E=mc\u00b2", {"mc\u00b2"}},
      {"\ud55c\uad6d\uc5b4", {"\u1112\u1161\u11ab\u1100\u116e\u11a8\u110b\u1165"}},
      {"<b>bold</b> text", {"bold", "text"}},
      {"co<i>op</i>", {"co", "op"}},
      {"a<b", {}},
      {"ab<cd", {"ab", "cd"}},
      {"word<span\nclass=\"x\">next", {"word", "next"}},
      {"v2<b>-</b>0 ab>cd", {"v2", "ab", "cd"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.text), c.terms) << c.text;
}

TEST(TextTest, LongCompoundIsOneTerm) {
  const std::string text = repeat("ab1-", 60) + "z";
  EXPECT_EQ(tokenize(text), Terms{repeat("ab1", 60) + "z"});
}

TEST(TextTest, FoldText) {
  struct Case {
    std::string text, folded;
  };
  const Case cases[] = {
      {"ABC xyz 09 @[`{", "abc xyz 09 @[`{"},
      {"Cr\u00e8me Br\u00fbl\u00e9e", "creme brulee"},
      {"\u0130", "i"},
      {"\u1e9e\u00df", "\u00df\u00df"},
      {"\u2126\u212a", "\u03c9k"},
      {"\u216b", "\u217b"},
      {"\uac00\ud7a3", "\u1100\u1161\u1112\u1175\u11c2"},
      {"a\u0301\u20dd", "a"},
      {"\ufb01", "\ufb01"},
      {"x\xffy", "x\ufffdy"},
      {"\U0001D400\U00010400", "\U0001D400\U00010428"},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_text(c.text), c.folded) << c.text;
}

// The 8-byte ASCII path against a byte loop, for every byte below 0x80 at
// every alignment and with a non-ASCII character at every position.
TEST(TextTest, AsciiFoldMatchesByteLoop) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  for (size_t shift = 0; shift < 8; ++shift) {
    const std::string text = all.substr(shift) + all.substr(0, shift) + all;
    std::string expected = text;
    for (char& c : expected) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    EXPECT_EQ(fold_text(text), expected);
  }
  const std::string base = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (size_t at = 0; at <= base.size(); ++at) {
    std::string text = base;
    text.insert(at, "\u00c9");
    std::string expected = "abcdefghijklmnopqrstuvwxyz";
    expected.insert(at, "e");
    EXPECT_EQ(fold_text(text), expected);
  }
}

TEST(TextTest, FoldGrowsForHangul) {
  const std::string text = repeat("\ud7a3", 1000);
  EXPECT_EQ(fold_text(text), repeat("\u1112\u1175\u11c2", 1000));
}

// Tokenising reuses its buffers from text to text: a sink that tokenises
// again meanwhile, and a text whose fold outgrows the buffer after some
// folded bytes, give the same terms as fresh calls.
TEST(TextTest, TermsOfNestedAndGrowingTexts) {
  const std::string outer = "Alpha beta-2 gamma v1.2.3 delta";
  const std::string growing = "ab " + repeat("\ud7a3", 1000) + " cd";
  const Terms outer_terms = tokenize(outer);
  const Terms growing_terms{"ab", fold_text(repeat("\ud7a3", 1000)), "cd"};
  ASSERT_EQ(outer_terms, (Terms{"alpha", "beta2", "gamma", "v123", "delta"}));
  Terms streamed;
  for_each_term(outer, [&](std::string_view t) {
    streamed.emplace_back(t);
    EXPECT_EQ(tokenize("Xy z"), Terms{"xy"});
    EXPECT_EQ(tokenize(growing), growing_terms);
  });
  EXPECT_EQ(streamed, outer_terms);
  EXPECT_EQ(tokenize(growing), growing_terms);
  EXPECT_EQ(tokenize(outer), outer_terms);
}

// Folding, word matching and the whole pipeline against the Python oracle on
// `count` random texts of `mode` ("pipeline": mixed scripts; "pipeline-ascii":
// ASCII letters, digits, separators and punctuation, which take a scanner of
// their own).
void check_pipeline_against_oracle(const std::string& mode, int count) {
  const std::vector<std::string> lines = oracle::run_text_oracle(mode + " 20240617 " + std::to_string(count));
  ASSERT_EQ(lines.size(), size_t(count));
  size_t failures = 0;
  for (const std::string& line : lines) {
    const std::vector<std::string> f = oracle::split(line, '\t');
    ASSERT_EQ(f.size(), 4u) << line;
    const std::string text = oracle::from_hex(f[0]);
    std::string words;
    for (TextSpan w = find_word_token(text, 0); w.start != std::string_view::npos; w = find_word_token(text, w.end)) {
      words += (words.empty() ? "" : ",") + std::to_string(w.start) + "-" + std::to_string(w.end);
    }
    Terms expected;
    if (f[3] != "-") {
      for (const std::string& t : oracle::split(f[3], ',')) expected.push_back(oracle::from_hex(t));
    }
    const Terms terms = tokenize(text);
    Terms streamed;
    for_each_term(text, [&](std::string_view t) { streamed.emplace_back(t); });
    uint32_t counted = 0;
    count_terms(text, counted);
    const bool ok = fold_text(text) == oracle::from_hex(f[1]) && words == (f[2] == "-" ? "" : f[2]) &&
                    terms == expected && streamed == terms && counted == terms.size();
    if (!ok && failures++ < 10) {
      ADD_FAILURE() << "oracle line: " << line << "\nfolded: " << ::testing::PrintToString(fold_text(text))
                    << "\nwords: " << words << "\nterms: " << ::testing::PrintToString(terms);
    }
  }
}

TEST(TextTest, AgreesWithPythonOnRandomMixedScriptTexts) { check_pipeline_against_oracle("pipeline", 4000); }

TEST(TextTest, AgreesWithPythonOnRandomAsciiTexts) { check_pipeline_against_oracle("pipeline-ascii", 4000); }

TEST(TextTest, BlankMarkup) {
  std::string storage;
  const std::string_view plain = "no markup > here";
  EXPECT_EQ(blank_markup(plain, storage).data(), plain.data());
  struct Case {
    std::string text, blanked;
  };
  const Case cases[] = {
      {"a<b>c", "a c"}, {"<<a>", " "}, {"<a><b>", "  "}, {"x<a\nb>y", "x y"}, {"a>b<c", "a>b<c"}, {"<a>b<c", " b<c"},
  };
  for (const Case& c : cases) EXPECT_EQ(blank_markup(c.text, storage), c.blanked) << c.text;
}

TEST(TextTest, EmitCompound) {
  Terms out;
  auto sink = [&](std::string_view t) { out.emplace_back(t); };
  const std::string folded = "ab-1 c.de";
  emit_compound(folded, {}, sink);
  EXPECT_TRUE(out.empty());
  const TextSpan digits[] = {{0, 2}, {3, 4}};
  emit_compound(folded, digits, sink);
  const TextSpan letters[] = {{5, 6}, {7, 9}};
  emit_compound(folded, letters, sink);
  EXPECT_EQ(out, (Terms{"ab1", "de"}));
}

TEST(TextTest, TermCountsSaturate) {
  StringMap<uint16_t> content, title;
  uint32_t counter = 0;
  tokenize_term_counts(repeat("ab ", 70000), counter, content);
  EXPECT_EQ(counter, 70000u);
  EXPECT_EQ(content.size(), 1u);
  EXPECT_EQ(content["ab"], 65535);

  // The maps and the counter keep what they hold; the counter saturates.
  title["cd"] = 7;
  counter = std::numeric_limits<uint32_t>::max() - 1;
  tokenize_term_counts("cd ef cd", counter, title);
  EXPECT_EQ(counter, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(title["cd"], 9);
  EXPECT_EQ(title["ef"], 1);

  uint32_t total = std::numeric_limits<uint32_t>::max() - 1;
  count_terms("one two three", total);
  EXPECT_EQ(total, std::numeric_limits<uint32_t>::max());
}

TEST(TextTest, ContainsPhrase) {
  struct Case {
    std::string text;
    Terms phrase;
    bool found;
  };
  const Case cases[] = {
      {"The quick brown fox", {"quick", "brown"}, true},
      {"The quick brown fox", {"brown", "quick"}, false},
      {"The quick brown fox", {}, false},
      {"", {"quick"}, false},
      {"e-mail me", {"mail", "me"}, true},
      {"ab ab ab cd", {"ab", "ab", "cd"}, true},
      {"ab ab ab cd", {"ab", "cd", "ab"}, false},
      {"the end", {"end"}, true},
      {"COVID-19 cases", {"covid19", "cases"}, true},
      {"<b>Quick</b> brown", {"quick", "brown"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_phrase(c.text, c.phrase), c.found) << c.text;
}

// Every sub-run of a text's terms is found, and random phrases are found
// exactly when a plain search of the term list finds them.
TEST(TextTest, ContainsPhraseMatchesSearchOverTokens) {
  std::mt19937 rng(11);
  const Terms vocabulary = {"ab", "cd", "ef", "x1", "\u00df\u00df"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += vocabulary[rng() % vocabulary.size()] + (rng() % 2 ? " " : ", ");
    const Terms terms = tokenize(text);
    Terms phrase;
    const int k = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < k; ++i) phrase.push_back(vocabulary[rng() % vocabulary.size()]);
    const bool expected = std::search(terms.begin(), terms.end(), phrase.begin(), phrase.end()) != terms.end();
    EXPECT_EQ(contains_phrase(text, phrase), expected) << text;
  }
}

// contains_phrase against a window search over tokenize's terms, on random
// texts: half plain ASCII (decided by the one-pass ASCII path), half with
// markup and characters that fold (the general path). Phrases are fixed
// ones, with digits and compounds among them, and sub-runs of the text's own
// terms.
TEST(TextTest, ContainsPhraseAgreesWithTokenizeOnMixedTexts) {
  const Terms pieces = {"new",  "york", "New",    "YORK",   "ab",     "x",      "1",      "a1",    "york2",
                        " ",    " ",    "-",      ".",      "/",      "--",     ", ",     "\n",    "<b>",
                        "</b>", "<",    "\u00e9", "\u00c9", "\u00df", "\ufb01", "\u0301", "\uff2e"};
  const std::vector<Terms> fixed = {
      {"new", "york"},  {"york", "new"},  {"york"},     {"new", "york", "new"}, {"ab", "york"},       {"a1", "new"},
      {"york", "york"}, {"new1", "york"}, {"ab", "x1"}, {"york2", "new"},       {"\u00e9new", "york"}};
  std::mt19937 rng(17);
  int plain_found = 0, plain_missed = 0, other_found = 0, other_missed = 0;
  for (int i = 0; i < 20000; ++i) {
    // The first 17 pieces are plain ASCII.
    const bool plain = i % 2 == 0;
    const size_t kinds = plain ? 17 : pieces.size();
    std::string text;
    for (int n = 1 + static_cast<int>(rng() % 14); n > 0; --n) text += pieces[rng() % kinds];
    const Terms terms = tokenize(text);
    Terms phrase;
    if (rng() % 3 == 0 && !terms.empty()) {
      const size_t from = rng() % terms.size();
      const size_t length = 1 + rng() % std::min<size_t>(3, terms.size() - from);
      phrase.assign(terms.begin() + from, terms.begin() + from + length);
    } else {
      phrase = fixed[rng() % fixed.size()];
    }
    const bool want = std::search(terms.begin(), terms.end(), phrase.begin(), phrase.end()) != terms.end();
    ASSERT_EQ(contains_phrase(text, phrase), want) << "\"" << text << "\" phrase " << phrase[0];
    ++(plain ? (want ? plain_found : plain_missed) : (want ? other_found : other_missed));
  }
  EXPECT_GT(plain_found, 1000);
  EXPECT_GT(plain_missed, 2000);
  EXPECT_GT(other_found, 1000);
  EXPECT_GT(other_missed, 2000);
}

TEST(TextTest, ContainsPhraseAsciiWordBoundaries) {
  struct Case {
    std::string text;
    Terms phrase;
    bool found;
  };
  const Case cases[] = {
      {"New, a York", {"new", "york"}, true},  // one-byte words are not terms
      {"new-york", {"new", "york"}, true},     // a compound without digits splits
      {"new-1-york", {"new", "york"}, false},  // one with a digit is one term
      {"new yorker", {"new", "york"}, false},  // a longer word
      {"renew york", {"new", "york"}, false},  // the end of a longer word
      {"new--york", {"new", "york"}, true},    // two separators end the group
      {"covid-19 test", {"covid19", "test"}, true}, {"x new york", {"new", "york"}, true},
      {"new york", {"n", "york"}, false},    // a term shorter than two bytes
      {"new york", {"New", "york"}, false},  // terms are folded
  };
  for (const Case& c : cases) EXPECT_EQ(contains_phrase(c.text, c.phrase), c.found) << c.text;
}

TEST(TextTest, PhraseWindowWithoutTermsFindsNothing) {
  const Terms empty;
  PhraseWindow window(empty);
  push_phrase_window(window, "ab");
  EXPECT_FALSE(window.found);
  EXPECT_EQ(window.pushed, 0u);
}

TEST(TextTest, BoundedLevenshteinCases) {
  struct Case {
    std::string a, b;
    uint64_t bound;
    bool within;
  };
  const Case cases[] = {
      {"flaw", "lawn", 2, true},
      {"flaw", "lawn", 1, false},
      {"ab", "ba", 1, false},
      {"ab", "ba", 2, true},
      {"", "abc", 3, true},
      {"", "abc", 2, false},
      {"", "", 0, true},
      {"\u00e9", "e", 1, true},
      {"\u00e9", "e", 0, false},
      {"\u65e5\u672c", "\u65e5\u672c\u8a9e", 1, true},
      {"kitten", "sitting", 3, true},
      {"kitten", "sitting", 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounded_levenshtein(c.a, c.b, c.bound), c.within) << c.a << " / " << c.b;
    EXPECT_EQ(bounded_levenshtein(c.b, c.a, c.bound), c.within) << c.b << " / " << c.a;
  }
}

// The full table, with no band and no early exit, over characters.
uint64_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::vector<uint64_t>> d(a.size() + 1, std::vector<uint64_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), d[i - 1][j] + 1, d[i][j - 1] + 1});
    }
  }
  return d[a.size()][b.size()];
}

TEST(TextTest, BoundedLevenshteinMatchesFullTable) {
  std::mt19937 rng(5);
  const std::u32string alphabet = U"ab\u00e9\u65e5";
  auto random_word = [&](size_t max_len) {
    std::u32string w(rng() % (max_len + 1), U'a');
    for (char32_t& c : w) c = alphabet[rng() % alphabet.size()];
    return w;
  };
  auto utf8 = [](const std::u32string& w) {
    std::string s;
    for (char32_t c : w) append_utf8(s, c);
    return s;
  };
  for (int round = 0; round < 5000; ++round) {
    // Long words now and then take the heap path of the rows.
    const size_t max_len = round % 50 == 0 ? 90 : 9;
    const std::u32string a = random_word(max_len), b = random_word(max_len);
    const uint64_t distance = edit_distance(a, b);
    const uint64_t bound = rng() % 8;
    EXPECT_EQ(bounded_levenshtein(utf8(a), utf8(b), bound), distance <= bound)
        << utf8(a) << " / " << utf8(b) << " bound " << bound;
  }
}

// A huge word with a large bound: the rows run over the shorter text, and a
// bound of at least the longer length answers at once.
TEST(TextTest, BoundedLevenshteinHugeWord) {
  const size_t m = 10'000'000;
  const std::string huge(m, 'a');
  EXPECT_TRUE(bounded_levenshtein("abc", huge, uint64_t{1} << 40));
  EXPECT_TRUE(bounded_levenshtein("abc", huge, m));
  // "abc" against m letters "a": one "a" matches, the rest costs 1 each.
  EXPECT_TRUE(bounded_levenshtein("abc", huge, m - 1));
  EXPECT_FALSE(bounded_levenshtein("abc", huge, m - 2));
  EXPECT_FALSE(bounded_levenshtein(huge, "abc", m - 2));
  // The same over decoded characters: each "\u00e9" is one character.
  const std::string huge_e = repeat("\u00e9", m);
  EXPECT_TRUE(bounded_levenshtein(huge_e, "\u00e9bc", m - 1));
  EXPECT_FALSE(bounded_levenshtein("\u00e9bc", huge_e, m - 2));
  const std::string long_e = repeat("\u00e9", 1'000'000);
  EXPECT_TRUE(bounded_levenshtein(long_e, long_e + "x", 1));
  EXPECT_FALSE(bounded_levenshtein(long_e, "x" + long_e + "x", 1));
}

TEST(TextTest, KeepAlnum) {
  struct Case {
    std::string text, kept;
  };
  const Case cases[] = {
      {"Hello, W\u00f6rld!", "helloworld"},
      {"", ""},
      {"_a_", "a"},
      {"\u24b6-1", "\u24d01"},              // circled letters are Other_Alphabetic symbols
      {"x\u00b2 \u00bd", "x\u00b2\u00bd"},  // numbers of category No
      {"\u65e5\u672c\u8a9e\u3002", "\u65e5\u672c\u8a9e"},
      {"\u0663\u2167", "\u0663\u2177"},
      {"\u0345\u263a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(keep_alnum(c.text), c.kept) << c.text;
}

}  // namespace
}  // namespace brindlex
