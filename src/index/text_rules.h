// The byte classes and the compound rule that the text units share (text.h
// is the analysis they make up). Internal to them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brindlex::text_internal {
// Internal linkage, as within one unit: each unit inlines what it uses.
namespace {

inline constexpr size_t kNone = std::string_view::npos;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

constexpr uint64_t repeat_byte(uint8_t b) { return 0x0101010101010101ULL * b; }

// Lower-cases the ASCII letters among 8 bytes that are all below 0x80: a byte
// plus 0x3F reaches the high bit from "A" on, plus 0x25 from "Z" + 1 on, and
// no sum carries into the next byte.
inline uint64_t lower_ascii8(uint64_t w) {
  const uint64_t from_a = w + repeat_byte(0x80 - 'A');
  const uint64_t past_z = w + repeat_byte(0x80 - 'Z' - 1);
  return w | (((from_a ^ past_z) & kHighBits) >> 2);
}

constexpr char lower_ascii(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool is_ascii_alnum(unsigned char c) {
  const unsigned char folded = c | 0x20;
  return is_ascii_digit(c) || (folded >= 'a' && folded <= 'z');
}

// Whether every byte of the text is below 0x80.
inline bool all_ascii(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  uint64_t high = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; p < end; ++p) high |= static_cast<unsigned char>(*p);
  return (high & kHighBits) == 0;
}

// Whether each byte is an ASCII letter or digit, by table: the ASCII scanner
// asks it of every byte.
constexpr std::array<bool, 256> kAsciiWordBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = is_ascii_alnum(static_cast<unsigned char>(c));
  return t;
}();

inline bool is_ascii_word_byte(char c) { return kAsciiWordBytes[static_cast<unsigned char>(c)]; }

// The compound rule. Words joined by exactly one of these separators form a
// group. A group of one word is emitted when the word is a term (at least
// kMinTermBytes long); a group of several words is emitted as their
// concatenation when any of them holds an ASCII digit, and otherwise as each
// of its words that is a term.
inline bool is_compound_separator(char c) { return c == '-' || c == '.' || c == '/'; }
inline constexpr size_t kMinTermBytes = 2;
constexpr bool is_term_length(size_t bytes) { return bytes >= kMinTermBytes; }
constexpr bool concatenates(size_t words, bool has_digit) { return words >= 2 && has_digit; }

}  // namespace
}  // namespace brindlex::text_internal
