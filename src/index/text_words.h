// Where words and markup tags lie in a text: the two patterns of the
// analysis, `word_token_regex` "[\p{L}\p{N}]+" and `html_tag_regex`
// "<[^>]*>", and the blanking of markup. WordScanner is here whole, so that
// the term pipeline scans inline.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/unicode.h"
#include "common/utf8.h"
#include "index/text_rules.h"

namespace brindlex {

// Byte offsets [start, end) into a text: a word (one match of
// `word_token_regex`) or a tag (one match of `html_tag_regex`).
struct TextSpan {
  size_t start;
  size_t end;
};

// The leftmost match of `html_tag_regex` "<[^>]*>" starting at or after
// `from`, or {npos, npos} when there is none.
TextSpan find_html_tag(std::string_view text, size_t from);

// The leftmost match of `word_token_regex` "[\p{L}\p{N}]+" (a maximal run of
// letters and numbers by General Category) at or after `from`, or
// {npos, npos}.
TextSpan find_word_token(std::string_view text, size_t from);

// `blank_markup`: without a "<" in the text, the text itself (no copy);
// otherwise every match of `html_tag_regex` replaced by one space, built in
// `storage`, which the answer then views.
std::string_view blank_markup(std::string_view text, std::string& storage);

namespace text_internal {
namespace {

// The matches of `word_token_regex` in order. The text is classified 64
// bytes at a time into two bit masks, ASCII letters and digits, and bytes of
// non-ASCII characters; words are then found with bit scans, and only
// non-ASCII characters are decoded and looked up by General Category.
class WordScanner {
 public:
  WordScanner(std::string_view text, size_t from)
      : data_(text.data()), size_(text.size()), pos_(std::min(from, text.size())) {}

  // The next word, or {npos, npos}.
  TextSpan next() {
    size_t p = pos_;
    // To the first letter or number.
    for (;;) {
      p = find(p, kStartOrMulti);
      if (p >= size_) {
        pos_ = size_;
        return {kNone, kNone};
      }
      if (!is_multi(p)) break;
      const Utf8Char ch = decode_at(p);
      if (is_letter_or_number(ch.code_point)) break;
      p += ch.length;
    }
    const size_t start = p;
    // To the first character that is neither.
    for (;;) {
      p = find(p, kNotAsciiWord);
      if (p >= size_ || !is_multi(p)) break;
      const Utf8Char ch = decode_at(p);
      if (!is_letter_or_number(ch.code_point)) break;
      p += ch.length;
    }
    pos_ = std::min(p, size_);
    return {start, pos_};
  }

 private:
  static constexpr size_t kBlock = 64;
  enum Target { kStartOrMulti, kNotAsciiWord };

  // The first position at or after p whose byte the target marks: an ASCII
  // letter or digit or a non-ASCII byte, or any byte but an ASCII letter or
  // digit. At least size_ when there is none.
  size_t find(size_t p, Target target) {
    while (p < size_) {
      if (p - base_ >= kBlock) load(p - p % kBlock);
      const uint64_t marks = (target == kStartOrMulti ? word_ | multi_ : ~word_) >> (p - base_);
      if (marks != 0) return p + std::countr_zero(marks);
      p = base_ + kBlock;
    }
    return p;
  }

  bool is_multi(size_t p) const { return (multi_ >> (p - base_)) & 1; }

  Utf8Char decode_at(size_t p) const { return decode_utf8(data_ + p, data_ + size_); }

  // Classifies the block at base; a short last block is read from a copy
  // padded with NUL bytes, which are neither letters nor non-ASCII.
  void load(size_t base) {
    base_ = base;
    const char* src = data_ + base;
    alignas(16) char padded[kBlock];
    if (size_ - base < kBlock) {
      std::memset(padded, 0, kBlock);
      std::memcpy(padded, src, size_ - base);
      src = padded;
    }
    word_ = 0;
    multi_ = 0;
    for (size_t i = 0; i < kBlock; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      // Signed comparisons: no byte of 0x80 or above passes them.
      const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
      const __m128i digit =
          _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
      const __m128i letter =
          _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
      word_ |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(digit, letter)))) << i;
      multi_ |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v))) << i;
    }
  }

  const char* data_;
  size_t size_;
  size_t pos_;
  size_t base_ = ~size_t{0} - kBlock;  // no block loaded: p - base_ >= kBlock for every p
  uint64_t word_ = 0;
  uint64_t multi_ = 0;
};

}  // namespace
}  // namespace text_internal
}  // namespace brindlex
