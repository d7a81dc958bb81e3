// UTF-8: validation (with the place and kind of the first fault), the
// standard lossy decoding (each maximal invalid subpart becomes one U+FFFD),
// code-point iteration, and encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindlex {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr size_t kMaxUtf8Bytes = 4;

// An ill-formed subpart: its length (the longest prefix of a well-formed
// sequence, at least 1) and whether the input ended inside a sequence that
// could still have been completed.
struct Utf8Subpart {
  size_t length;
  bool incomplete;
};

// Length (1 to 4) of the well-formed sequence at p, which has avail > 0
// bytes, or 0 when the bytes there start an ill-formed subpart, described in
// bad. Ranges of the second byte follow the well-formed byte sequence table of
// Unicode: no overlong forms, surrogates or values past U+10FFFF.
inline size_t utf8_sequence_length(const char* p, size_t avail, Utf8Subpart& bad) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = {1, false};
    return 0;
  }
  if (avail < 2) {
    bad = {1, true};
    return 0;
  }
  if (s[1] < lo || s[1] > hi) {
    bad = {1, false};
    return 0;
  }
  for (size_t i = 2; i < need; ++i) {
    if (i >= avail) {
      bad = {i, true};
      return 0;
    }
    if ((s[i] & 0xC0) != 0x80) {
      bad = {i, false};
      return 0;
    }
  }
  return need;
}

// Index of the first byte of an ill-formed subpart at or after pos, or the
// size when the rest is well-formed.
size_t find_invalid_utf8(std::string_view bytes, size_t pos = 0);

// Whether the bytes are well-formed UTF-8.
inline bool is_valid_utf8(std::string_view bytes) { return find_invalid_utf8(bytes) == bytes.size(); }

// Appends the bytes to out with every maximal invalid subpart replaced by
// U+FFFD; valid input is copied unchanged.
void append_utf8_lossy(std::string_view bytes, std::string& out);
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes the code point at bytes[pos] and advances pos past it; an invalid
// subpart yields U+FFFD and is skipped as one unit. REQUIRES: pos < size.
char32_t next_code_point(std::string_view bytes, size_t& pos);

struct Utf8Char {
  char32_t code_point;
  uint32_t length;  // bytes consumed, 1 to 4
};

// The slow cases of decode_utf8: 4-byte characters and ill-formed input.
Utf8Char decode_utf8_rare(const char* p, const char* end);

// Decodes the character at p (p < end) for the tokeniser. Input is expected
// to be valid UTF-8; an ill-formed or truncated sequence yields U+FFFD for its
// first byte alone, so decoding never reads past end and always advances.
// ASCII and well-formed 2- and 3-byte characters are decoded inline.
inline Utf8Char decode_utf8(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const unsigned b0 = s[0];
  if (b0 < 0x80) return {b0, 1};
  const ptrdiff_t avail = end - p;
  if (b0 >= 0xC2 && b0 <= 0xDF && avail >= 2 && (s[1] & 0xC0) == 0x80) {
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (s[1] & 0x3F)), 2};
  }
  if ((b0 & 0xF0) == 0xE0 && avail >= 3 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80) {
    const char32_t cp = ((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    // Overlong forms and surrogates are ill-formed.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
  }
  return decode_utf8_rare(p, end);
}

// Writes the UTF-8 form of a scalar value (not a surrogate, at most
// U+10FFFF) to out and returns its length.
inline size_t encode_utf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the UTF-8 form of a scalar value (as for encode_utf8).
inline void append_utf8(std::string& out, char32_t cp) {
  char buf[kMaxUtf8Bytes];
  out.append(buf, encode_utf8(cp, buf));
}

// Appends the UTF-8 form of any code point: a surrogate or a value past
// U+10FFFF is written as U+FFFD.
inline void append_code_point(char32_t cp, std::string& out) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementCharacter;
  append_utf8(out, cp);
}

}  // namespace brindlex
