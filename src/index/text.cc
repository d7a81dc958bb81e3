#include "index/text.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/saturating.h"
#include "index/text_phrase.h"

namespace brindlex {
namespace {

using text_internal::all_ascii;
using text_internal::ascii_contains_phrase;
using text_internal::concatenates;
using text_internal::fold_into;
using text_internal::is_ascii_digit;
using text_internal::is_ascii_word_byte;
using text_internal::is_compound_separator;
using text_internal::is_term_length;
using text_internal::kNone;
using text_internal::ScratchBytes;
using text_internal::WordScanner;

// Calls a sink that either returns nothing or returns true to stop the scan.
template <class Sink>
inline bool deliver(Sink& sink, std::string_view term) {
  if constexpr (std::is_same_v<std::invoke_result_t<Sink&, std::string_view>, bool>) {
    return sink(term);
  } else {
    sink(term);
    return false;
  }
}

// Delivers a word of its own when it is a term; answers whether the sink
// asked to stop.
template <class Sink>
inline bool emit_word(Sink& sink, std::string_view word) {
  return is_term_length(word.size()) && deliver(sink, word);
}

// `emit_compound`; answers whether the sink asked to stop.
template <class Sink>
bool emit_group(std::string_view t, std::span<const TextSpan> group, Sink& sink) {
  if (group.empty()) return false;
  auto part = [&](const TextSpan& w) { return t.substr(w.start, w.end - w.start); };
  if (group.size() == 1) return emit_word(sink, part(group[0]));
  // The separators between the parts are not digits, so the whole span can be
  // searched at once.
  const std::string_view span = t.substr(group.front().start, group.back().end - group.front().start);
  if (concatenates(group.size(), std::any_of(span.begin(), span.end(), [](char c) { return is_ascii_digit(c); }))) {
    size_t total = 0;
    for (const TextSpan& w : group) total += w.end - w.start;
    char local[128];
    std::string heap;
    char* buf = local;
    if (total > sizeof local) {
      heap.resize(total);
      buf = heap.data();
    }
    size_t len = 0;
    for (const TextSpan& w : group) {
      std::memcpy(buf + len, t.data() + w.start, w.end - w.start);
      len += w.end - w.start;
    }
    return deliver(sink, std::string_view(buf, len));
  }
  for (const TextSpan& w : group) {
    if (emit_word(sink, part(w))) return true;
  }
  return false;
}

// run_terms over a folded text that is all ASCII, whose words are the runs
// of ASCII letters and digits: scanned byte by byte, which for the short
// words of prose costs less than the block scanner. Groups of one word, the
// most, go straight to the sink; longer ones through emit_group.
template <class Sink>
void run_ascii_terms(std::string_view t, std::vector<TextSpan>& parts, Sink& sink) {
  const char* const begin = t.data();
  const char* const end = begin + t.size();
  const char* p = begin;
  // Whether the word ending at p is joined to a next one by one separator.
  auto joins_next = [&] { return end - p >= 2 && is_compound_separator(*p) && is_ascii_word_byte(p[1]); };
  for (;;) {
    while (p != end && !is_ascii_word_byte(*p)) ++p;
    if (p == end) return;
    const char* word = p;
    while (p != end && is_ascii_word_byte(*p)) ++p;
    if (!joins_next()) {
      if (emit_word(sink, std::string_view(word, static_cast<size_t>(p - word)))) return;
      continue;
    }
    parts.clear();
    for (;;) {
      parts.push_back({static_cast<size_t>(word - begin), static_cast<size_t>(p - begin)});
      if (!joins_next()) break;
      word = ++p;
      while (p != end && is_ascii_word_byte(*p)) ++p;
    }
    if (emit_group(t, parts, sink)) return;
  }
}

// The buffers of run_terms, kept per thread from text to text. A call takes
// them for its duration, so that a sink that tokenises again gets its own.
struct TermScratch {
  ScratchBytes folded;
  std::vector<TextSpan> parts;
};
thread_local TermScratch t_term_scratch;

class TakenTermScratch {
 public:
  TakenTermScratch() : scratch_(std::move(t_term_scratch)) {}
  ~TakenTermScratch() { t_term_scratch = std::move(scratch_); }
  TakenTermScratch(const TakenTermScratch&) = delete;
  TakenTermScratch& operator=(const TakenTermScratch&) = delete;
  TermScratch& operator*() { return scratch_; }

 private:
  TermScratch scratch_;
};

// `for_each_term` with a sink of either kind, inlined into each operation.
// Most groups hold one word; the list of parts is built only for the others.
template <class Sink>
void run_terms(std::string_view text, Sink&& sink) {
  std::string blanked;
  const std::string_view source = blank_markup(text, blanked);
  TakenTermScratch scratch;
  // fold_into may grow the buffer: its data() is read only after it ran.
  const size_t folded_len = fold_into(source, (*scratch).folded);
  const std::string_view t((*scratch).folded.data(), folded_len);
  std::vector<TextSpan>& parts = (*scratch).parts;  // all words of the group once it has two
  parts.clear();
  if (all_ascii(t)) {
    run_ascii_terms(t, parts, sink);
    return;
  }
  TextSpan last{kNone, kNone};  // the group's last word; start kNone: no group
  auto flush = [&]() -> bool {
    if (!parts.empty()) {
      const bool stop = emit_group(t, parts, sink);
      parts.clear();
      return stop;
    }
    return last.start != kNone && emit_word(sink, t.substr(last.start, last.end - last.start));
  };
  WordScanner words(t, 0);
  for (TextSpan word = words.next(); word.start != kNone; word = words.next()) {
    if (last.start != kNone && word.start == last.end + 1 && is_compound_separator(t[last.end])) {
      if (parts.empty()) parts.push_back(last);
      parts.push_back(word);
    } else if (flush()) {
      return;
    }
    last = word;
  }
  flush();
}

}  // namespace

void emit_compound(std::string_view folded, std::span<const TextSpan> group, TermSink sink) {
  emit_group(folded, group, sink);
}

void for_each_term(std::string_view text, TermSink sink) { run_terms(text, sink); }

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> terms;
  run_terms(text, [&](std::string_view term) { terms.emplace_back(term); });
  return terms;
}

void tokenize_term_counts(std::string_view text, uint32_t& token_counter, StringMap<uint16_t>& counts) {
  // Growing a fresh map step by step rehashes every term several times.
  // Prose holds about one distinct term per 8 to 10 bytes; the cap bounds
  // the memory reserved for a long, repetitive text.
  if (counts.empty()) counts.reserve(std::min<size_t>(text.size() / 8, 16384));
  run_terms(text, [&](std::string_view term) {
    saturating_increment(token_counter);
    const auto [it, inserted] = counts.try_emplace(term, uint16_t{1});
    if (!inserted) saturating_increment(it->second);
  });
}

void count_terms(std::string_view text, uint32_t& counter) {
  run_terms(text, [&](std::string_view) { saturating_increment(counter); });
}

void push_phrase_window(PhraseWindow& window, std::string_view term) {
  const size_t n = window.slots.size();
  if (window.found || n == 0) return;
  window.slots[window.position].assign(term);
  window.position = window.position + 1 == n ? 0 : window.position + 1;
  ++window.pushed;
  if (window.pushed < n) return;
  const std::vector<std::string>& phrase = *window.phrase;
  // The newest term, compared first, rejects almost every window.
  if (term != phrase[n - 1]) return;
  for (size_t i = 0; i + 1 < n; ++i) {
    size_t slot = window.position + i;
    if (slot >= n) slot -= n;
    if (window.slots[slot] != phrase[i]) return;
  }
  window.found = true;
}

bool contains_phrase(std::string_view text, const std::vector<std::string>& phrase) {
  if (text.empty() || phrase.empty()) return false;
  if (const std::optional<bool> decided = ascii_contains_phrase(text, phrase)) return *decided;
  PhraseWindow window(phrase);
  run_terms(text, [&](std::string_view term) {
    push_phrase_window(window, term);
    return window.found;
  });
  return window.found;
}

}  // namespace brindlex
