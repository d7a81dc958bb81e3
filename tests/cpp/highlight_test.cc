/*
 * Checks how make_highlight picks and renders a window of words around the query's matches, and
 * how html_escape and count_words treat their input. A table of named cases pins exact output for
 * single situations. A random test then compares make_highlight with model_highlight, a slow model
 * that counts each candidate window directly. The model handles neither folding, fuzzy distance
 * nor escaping, so those rest on the table and the long-word test alone.
 */
#include "search/highlight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brindlex {
namespace {

// One call of make_highlight with its result. The window is counted in words, and an expected
// nullopt means that no word matched, which differs from an empty highlight.
struct HighlightCase {
  const char* name;
  std::string content;
  std::vector<std::string> tokens;
  uint64_t fuzzy_dist;
  uint64_t window;
  std::optional<std::string> expected;
};

// The first row shows the placement: "fox" is word 3 of four and half of window 2 is 1, so the
// window starts at word 2 and yields "brown fox". Dots go in front because words were left out
// there, and none behind because the window reaches the last word.
const std::vector<HighlightCase>& highlight_cases() {
  static const std::vector<HighlightCase> cases = {
      {"window anchored half a window before the match", "the quick brown fox", {"fox"}, 0, 2, "...brown <em>fox</em>"},
      {"window wider than the content", "the quick brown fox", {"fox"}, 0, 10, "the quick brown <em>fox</em>"},
      {"window 0 acts as 1, dots on both sides", "the quick brown fox", {"quick"}, 0, 0, "...<em>quick</em>..."},
      {"window 0 on the first word", "the quick brown fox", {"the"}, 0, 0, "<em>the</em>..."},
      {"window 0 on the last word", "the quick brown fox", {"fox"}, 0, 0, "...<em>fox</em>"},
      {"largest window does not overflow",
       "the quick brown fox",
       {"quick"},
       0,
       UINT64_MAX,
       "the <em>quick</em> brown fox"},
      {"window clamped at the end, not shifted back", "aa bb cc dd ee", {"ee"}, 0, 4, "...cc dd <em>ee</em>"},
      {"punctuation stays outside the tags", "see (fox), then", {"fox"}, 0, 10, "see (<em>fox</em>), then"},
      {"inner punctuation belongs to the core",
       "x 'rock-n-roll!' y",
       {"rocknroll"},
       0,
       10,
       "x &#39;<em>rock-n-roll</em>!&#39; y"},
      {"case and accents are folded on both sides",
       "Crème BRÛLÉE à la carte",
       {"creme", "brulee"},
       0,
       10,
       "<em>Crème</em> <em>BRÛLÉE</em> à la carte"},
      {"query tokens are folded too", "crème brûlée", {"Brûlée"}, 0, 10, "crème <em>brûlée</em>"},
      {"fuzzy distance 1 matches a substitution", "a fix here", {"fox"}, 1, 10, "a <em>fix</em> here"},
      {"fuzzy distance 0 is exact", "a fix here", {"fox"}, 0, 10, std::nullopt},
      {"fuzzy distance counts characters, not bytes", "größe", {"grose"}, 1, 10, "<em>größe</em>"},
      {"fuzzy match beyond the distance", "a fix here", {"box"}, 1, 10, std::nullopt},
      {"no matching word", "the quick brown fox", {"cat"}, 0, 10, std::nullopt},
      {"empty content", "", {"fox"}, 0, 10, std::nullopt},
      {"no query tokens", "the quick brown fox", {}, 0, 10, std::nullopt},
      {"tokens without letters or digits", "the quick brown fox", {"!!", "--"}, 0, 10, std::nullopt},
      {"content of white space only", " \t\n ", {"fox"}, 0, 10, std::nullopt},
      {"word of punctuation only never matches", "--- fox", {"fox"}, 0, 10, "--- <em>fox</em>"},
      {"the five characters are escaped, the tags are not",
       "Tom & Jerry's \"<fox>\" a<b",
       {"fox"},
       0,
       10,
       "Tom &amp; Jerry&#39;s &quot;&lt;<em>fox</em>&gt;&quot; a&lt;b"},
      {"white space reproduced exactly", "one  two\n\tfox\r\nend", {"fox"}, 0, 10, "one  two\n\t<em>fox</em>\r\nend"},
      {"text around the window is left out", "  lead aa fox bb trail  ", {"fox"}, 0, 3, "...aa <em>fox</em> bb..."},
      {"Unicode white space separates words", "日本\u3000fox\u00a0x", {"fox"}, 0, 10, "日本\u3000<em>fox</em>\u00a0x"},
      {"a zero-width space is not white space", "a\u200bfox", {"fox"}, 0, 10, std::nullopt},
      {"placement stops at the first window holding every term",
       "xx yy pp qq xx yy xx yy",
       {"xx", "yy"},
       0,
       4,
       "<em>xx</em> <em>yy</em> pp qq..."},
      {"an equal later window does not replace an earlier one",
       "aa xx bb cc xx dd",
       {"xx", "zz"},
       0,
       3,
       "aa <em>xx</em> bb..."},
      {"a later window with more matches wins",
       "aa xx bb cc xx xx",
       {"xx", "zz"},
       0,
       3,
       "...cc <em>xx</em> <em>xx</em>"},
      {"repeated tokens count toward the early stop",
       "xx aa bb xx xx",
       {"xx", "xx"},
       0,
       3,
       "...bb <em>xx</em> <em>xx</em>"},
  };
  return cases;
}

TEST(MakeHighlight, Cases) {
  for (const HighlightCase& c : highlight_cases()) {
    // The case name is streamed because the loop would otherwise give no hint which row failed;
    // EXPECT lets the remaining rows run.
    EXPECT_EQ(make_highlight(c.content, c.tokens, c.fuzzy_dist, c.window), c.expected) << c.name;
  }
}

TEST(MakeHighlight, FuzzyMatchingOfLongWords) {
  // A content word far longer than the term is compared without trouble and
  // refused; the short word still matches.
  std::string content = "fix ";
  // Each é takes two bytes in UTF-8, so this word has 200,000 characters in 400,000 bytes.
  for (int i = 0; i < 200'000; ++i) content += "é";
  // "fix" is one substitution from "fox" and so within distance 2. The long word is not, and
  // window 1 leaves it out, hence the dots.
  EXPECT_EQ(make_highlight(content, std::vector<std::string>{"fox"}, 2, 1), "<em>fix</em>...");
  // With an unbounded distance the long word matches as well, and window 2 covers both words, so
  // no dots appear. substr(4) skips "fix " to get the long word back.
  EXPECT_EQ(make_highlight(content, std::vector<std::string>{"fox"}, UINT64_MAX, 2),
            "<em>fix</em> <em>" + content.substr(4) + "</em>");
}

TEST(HtmlEscape, AppendsEscapedText) {
  // The text already in the buffer holds a tag, which must come through unescaped: html_escape
  // appends and leaves earlier content alone.
  std::string out = "<em>";
  html_escape("a&b<c>d\"e'f", out);
  EXPECT_EQ(out, "<em>a&amp;b&lt;c&gt;d&quot;e&#39;f");
  out.clear();
  html_escape("plain ütf-8 text", out);
  EXPECT_EQ(out, "plain ütf-8 text");
  // Without a clear before it, this call shows that an empty text appends nothing.
  html_escape("", out);
  EXPECT_EQ(out, "plain ütf-8 text");
}

TEST(CountWords, SplitsOnWhiteSpaceOnly) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words(" \t\r\n\v\f"), 0u);
  EXPECT_EQ(count_words("one"), 1u);
  // The comma does not split, so "one,two" is one word and "three" the other; leading, doubled and
  // trailing white space adds no empty words.
  EXPECT_EQ(count_words("  one,two  three\n"), 2u);
  // U+2028, U+3000 and U+0085 separate words but the zero-width space U+200B does not, which
  // leaves a, b, c and the single word made of d and e.
  EXPECT_EQ(count_words("a\u2028b\u3000c\u0085d\u200be"), 4u);
}

// Brute-force model of the placement over space-separated, already folded
// words: every window counted directly, no cursors.
std::optional<std::string> model_highlight(const std::vector<std::string>& words, const std::vector<std::string>& terms,
                                           uint64_t window) {
  const size_t n = words.size();
  std::vector<bool> matched(n);
  // Plain equality is enough because the words and terms handed in are already folded and the
  // distance is 0.
  for (size_t i = 0; i < n; ++i) matched[i] = std::find(terms.begin(), terms.end(), words[i]) != terms.end();
  if (std::find(matched.begin(), matched.end(), true) == matched.end()) return std::nullopt;
  // A window of 0 acts as 1, so the match itself is still shown.
  const uint64_t w = std::max<uint64_t>(window, 1);
  const uint64_t h = w / 2;
  // The end is clamped to the word count, and the start is not moved back to fill the window. The
  // sum cannot overflow here, as the test draws windows below 12.
  auto end_of = [&](uint64_t start) { return std::min<uint64_t>(n, start + w); };
  uint64_t best = 0;
  uint64_t best_count = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!matched[k]) continue;
    // Each matched word proposes one window that starts half a window before it, or at word 0 when
    // there are too few words: with window 5, a match at word 4 proposes 2 to 6 and a match at
    // word 1 proposes 0 to 4.
    const uint64_t start = k >= h ? k - h : 0;
    uint64_t count = 0;
    for (uint64_t i = start; i < end_of(start); ++i) count += matched[i];
    // The strict comparison keeps the earliest of several windows with equal counts.
    if (count > best_count) {
      best = start;
      best_count = count;
      // Repeated terms count separately: for terms aa and aa a window needs two matched words
      // before the search stops early.
      if (count >= terms.size()) break;
    }
  }
  std::string out = best > 0 ? "..." : "";
  for (uint64_t i = best; i < end_of(best); ++i) {
    if (i > best) out += " ";
    out += matched[i] ? "<em>" + words[i] + "</em>" : words[i];
  }
  if (end_of(best) < n) out += "...";
  return out;
}

TEST(MakeHighlight, PlacementAgreesWithBruteForce) {
  std::mt19937 rng(20240521);
  const std::vector<std::string> vocabulary = {"aa", "bb", "cc", "dd", "ee"};
  // Draws from 0 to bound - 1, so bound must be at least 1 or the subtraction wraps.
  auto pick = [&](size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(rng); };
  for (int iteration = 0; iteration < 3000; ++iteration) {
    std::vector<std::string> words(1 + pick(25));
    for (std::string& w : words) w = vocabulary[pick(vocabulary.size())];
    // One to three terms from five words, so repeated terms, absent terms and windows with equal
    // counts all come up often.
    std::vector<std::string> terms(1 + pick(3));
    for (std::string& t : terms) t = vocabulary[pick(vocabulary.size())];
    const uint64_t window = pick(12);
    std::string content;
    // Single spaces and words without special characters let the model rebuild the text without
    // reproducing white space or escaping.
    for (const std::string& w : words) content += (content.empty() ? "" : " ") + w;
    ASSERT_EQ(make_highlight(content, terms, 0, window), model_highlight(words, terms, window))
        << content << " window " << window;
  }
}

}  // namespace
}  // namespace brindlex
