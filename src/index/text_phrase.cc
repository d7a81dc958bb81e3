#include "index/text_phrase.h"

#include <emmintrin.h>

#include <bit>
#include <cstddef>

#include "index/text_rules.h"

namespace brindlex::text_internal {
namespace {

// Whether the phrase's terms are all ASCII of two bytes or more without
// digits, so each can be emitted only as a whole word of its own.
bool phrase_of_plain_words(const std::vector<std::string>& phrase) {
  for (const std::string& term : phrase) {
    if (!is_term_length(term.size())) return false;
    for (char c : term) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x80 || is_ascii_digit(u)) return false;
    }
  }
  return true;
}

// All ASCII and free of "<": folding is lower-casing byte for byte, and no
// markup is blanked.
bool is_plain_ascii(std::string_view text) { return all_ascii(text) && text.find('<') == kNone; }

// Calls visit(p) for every p in [begin, end - 1) where p[0] and p[1], with
// bit 0x20 set (lower case for letters), are a and b, in ascending order,
// until visit answers true; answers whether it did.
template <class Visit>
bool find_pairs(const unsigned char* begin, const unsigned char* end, unsigned char a, unsigned char b, Visit&& visit) {
  const unsigned char* p = begin;
#if defined(__SSE2__)
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i first = _mm_set1_epi8(static_cast<char>(a));
  const __m128i second = _mm_set1_epi8(static_cast<char>(b));
  for (; end - p >= 17; p += 16) {
    const __m128i x0 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), case_bit);
    const __m128i x1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), case_bit);
    auto hits =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x0, first), _mm_cmpeq_epi8(x1, second))));
    for (; hits != 0; hits &= hits - 1) {
      if (visit(p + std::countr_zero(hits))) return true;
    }
  }
#endif
  for (; end - p >= 2; ++p) {
    if ((p[0] | 0x20) == a && (p[1] | 0x20) == b && visit(p)) return true;
  }
  return false;
}

// The word of letters and digits, lower-cased, equals the lower-case term.
bool word_is(const unsigned char* word, size_t length, std::string_view term) {
  if (length != term.size()) return false;
  for (size_t i = 0; i < length; ++i) {
    if ((word[i] | 0x20) != static_cast<unsigned char>(term[i])) return false;
  }
  return true;
}

// The terms of a plain ASCII text from a group start on, as run_terms emits
// them: words are maximal runs of ASCII letters and digits, a group is words
// joined by exactly one compound separator; a group of one word gives it
// when it has two bytes or more, a group of several gives their
// concatenation when one holds a digit, and otherwise each word of two bytes
// or more.
class AsciiTerms {
 public:
  struct Term {
    const unsigned char* start;  // the first word of a concatenation
    size_t length;               // 0 for a concatenation
    bool has_digit;
  };

  AsciiTerms(const unsigned char* at, const unsigned char* end) : at_(at), end_(end) {}

  std::optional<Term> next() {
    for (;;) {
      if (word_ < group_end_) {
        const unsigned char* w = word_;
        const unsigned char* w_end = w;
        bool digit = false;
        for (; w_end < group_end_ && is_ascii_alnum(*w_end); ++w_end) digit = digit || is_ascii_digit(*w_end);
        word_ = w_end + 1;
        if (is_term_length(static_cast<size_t>(w_end - w))) return Term{w, static_cast<size_t>(w_end - w), digit};
        continue;
      }
      while (at_ < end_ && !is_ascii_alnum(*at_)) ++at_;
      if (at_ >= end_) return std::nullopt;
      const unsigned char* const group = at_;
      size_t words = 0;
      bool digit = false;
      for (;;) {
        for (; at_ < end_ && is_ascii_alnum(*at_); ++at_) digit = digit || is_ascii_digit(*at_);
        ++words;
        if (at_ + 1 < end_ && is_compound_separator(static_cast<char>(*at_)) && is_ascii_alnum(at_[1])) {
          ++at_;
          continue;
        }
        break;
      }
      if (concatenates(words, digit)) return Term{group, 0, true};
      word_ = group;
      group_end_ = at_;
    }
  }

 private:
  const unsigned char* at_;
  const unsigned char* const end_;
  const unsigned char* word_ = nullptr;       // next word of a group whose words
  const unsigned char* group_end_ = nullptr;  // are emitted one by one
};

// Whether the phrase's terms follow one another from the word at `word`.
bool phrase_starts_at(const unsigned char* begin, const unsigned char* end, const unsigned char* word,
                      const std::vector<std::string>& phrase) {
  // Back to the start of the word's group.
  const unsigned char* group = word;
  while (group - begin >= 2 && is_compound_separator(static_cast<char>(group[-1])) && is_ascii_alnum(group[-2])) {
    --group;
    while (group > begin && is_ascii_alnum(group[-1])) --group;
  }
  AsciiTerms terms(group, end);
  std::optional<AsciiTerms::Term> t = terms.next();
  while (t && t->length != 0 && t->start < word) t = terms.next();
  // Not emitted on its own (inside a concatenation, or a longer word).
  if (!t || t->start != word) return false;
  for (size_t k = 0; k < phrase.size(); ++k) {
    if (k > 0) t = terms.next();
    if (!t || t->has_digit || !word_is(t->start, t->length, phrase[k])) return false;
  }
  return true;
}

}  // namespace

std::optional<bool> ascii_contains_phrase(std::string_view text, const std::vector<std::string>& phrase) {
  if (!phrase_of_plain_words(phrase) || !is_plain_ascii(text)) return std::nullopt;
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  // The first two bytes of the first term find the few words worth a look.
  const auto a = static_cast<unsigned char>(phrase[0][0]), b = static_cast<unsigned char>(phrase[0][1]);
  return find_pairs(begin, end, a, b, [&](const unsigned char* p) {
    if (p > begin && is_ascii_alnum(p[-1])) return false;
    const unsigned char* word_end = p;
    while (word_end < end && is_ascii_alnum(*word_end)) ++word_end;
    return word_is(p, static_cast<size_t>(word_end - p), phrase[0]) && phrase_starts_at(begin, end, p, phrase);
  });
}

}  // namespace brindlex::text_internal
