#include "search/highlight.h"

#include <algorithm>
#include <vector>

#include "common/unicode.h"
#include "index/text.h"

namespace brindlex {
namespace {

constexpr std::string_view kOpenTag = "<em>";
constexpr std::string_view kCloseTag = "</em>";
constexpr std::string_view kEllipsis = "...";
// Room reserved beyond the window's bytes for tags, dots and entities.
constexpr size_t kSnippetSlack = 48;

struct WordRange {
  size_t start;
  size_t end;
};

bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Calls visit(range) for every word of the text, in text order, in one pass.
template <class Visit>
void for_each_word(std::string_view text, Visit&& visit) {
  const char* const base = text.data();
  const char* const end = base + text.size();
  const char* p = base;
  const char* word = nullptr;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    bool white;
    uint32_t len = 1;
    if (c < 0x80) {
      white = is_ascii_white_space(c);
    } else {
      const Utf8Char ch = decode_utf8(p, end);
      white = is_white_space(ch.code_point);
      len = ch.length;
    }
    if (white) {
      if (word != nullptr) visit(WordRange{static_cast<size_t>(word - base), static_cast<size_t>(p - base)});
      word = nullptr;
    } else if (word == nullptr) {
      word = p;
    }
    p += len;
  }
  if (word != nullptr) visit(WordRange{static_cast<size_t>(word - base), text.size()});
}

// Already its own comparison form: only ASCII digits and lower-case letters.
bool is_folded_ascii(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

class WordMatcher {
 public:
  WordMatcher(std::span<const std::string> query_tokens, uint64_t fuzzy_dist) : fuzzy_dist_(fuzzy_dist) {
    terms_.reserve(query_tokens.size());
    for (const std::string& token : query_tokens) {
      std::string term = keep_alnum(token);
      if (!term.empty()) terms_.push_back(std::move(term));
    }
  }

  bool has_terms() const { return !terms_.empty(); }
  size_t term_count() const { return terms_.size(); }

  bool matches(std::string_view word) const {
    if (is_folded_ascii(word)) return matches_form(word);
    const std::string form = keep_alnum(word);
    return matches_form(form);
  }

 private:
  bool matches_form(std::string_view form) const {
    if (form.empty()) return false;
    for (const std::string& term : terms_) {
      if (term == form) return true;
      // The edit distance keeps its rows over the shorter text, so a long
      // content word costs no more memory than the term.
      if (fuzzy_dist_ > 0 && bounded_levenshtein(term, form, fuzzy_dist_)) return true;
    }
    return false;
  }

  uint64_t fuzzy_dist_;
  std::vector<std::string> terms_;
};

bool is_alnum_at(const char* p, const char* end, uint32_t& len) {
  const auto c = static_cast<unsigned char>(*p);
  if (c < 0x80) {
    len = 1;
    return is_ascii_alnum(c);
  }
  const Utf8Char ch = decode_utf8(p, end);
  len = ch.length;
  return is_alphabetic(ch.code_point) || is_numeric(ch.code_point);
}

// Writes a matched word: its lead and tail escaped outside the tags, its core
// (first through last alphanumeric character) escaped inside them. A word
// without an alphanumeric character is all core.
void append_matched_word(std::string_view word, std::string& out) {
  const char* const base = word.data();
  const char* const end = base + word.size();
  size_t core_start = word.size();
  size_t core_end = 0;
  for (const char* p = base; p < end;) {
    uint32_t len;
    if (is_alnum_at(p, end, len)) {
      if (core_start == word.size()) core_start = static_cast<size_t>(p - base);
      core_end = static_cast<size_t>(p - base) + len;
    }
    p += len;
  }
  if (core_start == word.size()) {
    core_start = 0;
    core_end = word.size();
  }
  html_escape(word.substr(0, core_start), out);
  out.append(kOpenTag);
  html_escape(word.substr(core_start, core_end - core_start), out);
  out.append(kCloseTag);
  html_escape(word.substr(core_end), out);
}

// The end of the window of `width` words that starts at word `start`
// (start <= words), without overflowing for the widest windows.
size_t window_end(size_t start, uint64_t width, size_t words) {
  return start + static_cast<size_t>(std::min<uint64_t>(width, words - start));
}

// The start of the window: anchored h = width / 2 words before a matched
// word (clamped at the first word), the first window that holds every term
// winning at once, otherwise the first window with the most matched words.
// `matched` lists the matched word indices in ascending order; the counts
// come from two cursors that only move forward, so the placement is linear.
size_t place_window(const std::vector<size_t>& matched, size_t words, uint64_t width, size_t term_count) {
  const uint64_t h = width / 2;
  size_t best_start = 0;
  size_t best_count = 0;
  size_t lo = 0;  // first matched index at or after the window's start
  size_t hi = 0;  // first matched index at or after the window's end
  for (size_t k : matched) {
    const size_t start = k >= h ? static_cast<size_t>(k - h) : 0;
    const size_t end = window_end(start, width, words);
    while (matched[lo] < start) ++lo;
    while (hi < matched.size() && matched[hi] < end) ++hi;
    const size_t count = hi - lo;
    if (count > best_count) {
      best_start = start;
      best_count = count;
      if (count >= term_count) break;
    }
  }
  return best_start;
}

}  // namespace

void html_escape(std::string_view text, std::string& out) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      default: continue;
    }
    out.append(text.substr(run, i - run));
    out.append(entity);
    run = i + 1;
  }
  out.append(text.substr(run));
}

uint64_t count_words(std::string_view content) {
  uint64_t words = 0;
  for_each_word(content, [&](WordRange) { ++words; });
  return words;
}

std::optional<std::string> make_highlight(std::string_view content, std::span<const std::string> query_tokens,
                                          uint64_t fuzzy_dist, uint64_t highlight_window) {
  if (content.empty() || query_tokens.empty()) return std::nullopt;
  const WordMatcher matcher(query_tokens, fuzzy_dist);
  if (!matcher.has_terms()) return std::nullopt;

  std::vector<WordRange> words;
  std::vector<size_t> matched;
  for_each_word(content, [&](WordRange w) {
    if (matcher.matches(content.substr(w.start, w.end - w.start))) matched.push_back(words.size());
    words.push_back(w);
  });
  if (matched.empty()) return std::nullopt;

  const uint64_t width = std::max<uint64_t>(highlight_window, 1);
  const size_t s = place_window(matched, words.size(), width, matcher.term_count());
  const size_t e = window_end(s, width, words.size());

  std::string out;
  out.reserve(words[e - 1].end - words[s].start + kSnippetSlack);
  if (s > 0) out.append(kEllipsis);
  auto next_match = std::lower_bound(matched.begin(), matched.end(), s);
  for (size_t i = s; i < e; ++i) {
    if (i > s) html_escape(content.substr(words[i - 1].end, words[i].start - words[i - 1].end), out);
    const std::string_view word = content.substr(words[i].start, words[i].end - words[i].start);
    if (next_match != matched.end() && *next_match == i) {
      append_matched_word(word, out);
      ++next_match;
    } else {
      html_escape(word, out);
    }
  }
  if (e < words.size()) out.append(kEllipsis);
  return out;
}

}  // namespace brindlex
