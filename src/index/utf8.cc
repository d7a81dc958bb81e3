/*
 * Checks, repairs, decodes and writes UTF-8. Reading rests on sequence_length, which either
 * measures a valid sequence or tells how many bytes to give up on; first_invalid alternates it
 * with skip_ascii. The lossy functions copy the valid stretches between the stops of first_invalid
 * and put U+FFFD in place of each invalid subpart.
 */
#include "index/utf8.h"

#include <cstring>

namespace brindlex {
namespace {

// Length of the valid sequence starting at p (1 to 4), or 0 when the bytes at
// p start an invalid subpart, whose length is then stored in bad_len. Ranges
// of the second byte follow the well-formed byte sequence table of Unicode.
inline size_t sequence_length(const unsigned char* p, size_t avail, size_t& bad_len) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // The narrowed second byte shuts out overlong forms after E0 and F0, surrogates after ED, and
    // values above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 80 to BF cannot lead, C0 and C1 could only begin overlong forms, and F5
    // on would pass U+10FFFF.
    bad_len = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < need; ++i) {
    if (i >= avail) break;
    unsigned char b = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (i == need) return need;
  // Counts the lead byte and the continuations that fitted, so it is at least 1 and callers always
  // advance. E2 82 41 gives 2, and 41 is then read afresh as a letter.
  bad_len = i;
  return 0;
}

// Index of the first non-ASCII byte at or after pos, or the size.
inline size_t skip_ascii(const unsigned char* p, size_t n, size_t pos) {
  while (pos + 16 <= n) {
    uint64_t a, b;
    std::memcpy(&a, p + pos, 8);
    std::memcpy(&b, p + pos + 8, 8);
    // The high bit is somewhere in these 16 bytes; the byte loop below finds where.
    if (((a | b) & 0x8080808080808080ULL) != 0) break;
    pos += 16;
  }
  while (pos < n && p[pos] < 0x80) ++pos;
  return pos;
}

// Index of the first byte of an invalid subpart, or the size.
size_t first_invalid(const unsigned char* p, size_t n, size_t pos) {
  for (;;) {
    pos = skip_ascii(p, n, pos);
    if (pos >= n) return n;
    size_t bad_len;
    size_t len = sequence_length(p + pos, n - pos, bad_len);
    if (len == 0) return pos;
    pos += len;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  return first_invalid(p, bytes.size(), 0) == bytes.size();
}

void append_utf8_lossy(std::string_view bytes, std::string& out) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t pos = 0;
  for (;;) {
    size_t bad = first_invalid(p, n, pos);
    out.append(bytes.data() + pos, bad - pos);
    if (bad == n) return;
    size_t bad_len = 1;
    sequence_length(p + bad, n - bad, bad_len);
    out.append("\xEF\xBF\xBD");
    pos = bad + bad_len;
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (first_invalid(p, bytes.size(), 0) == bytes.size()) return std::string(bytes);
  std::string out;
  // One bad byte becomes three, so the text can outgrow its input; the spare 8 bytes cover four
  // such replacements.
  out.reserve(bytes.size() + 8);
  append_utf8_lossy(bytes, out);
  return out;
}

// REQUIRES: pos below the size, as the lead byte is read unchecked. Moves pos past the sequence or
// the invalid subpart.
char32_t next_code_point(std::string_view bytes, size_t& pos) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
  size_t bad_len = 1;
  size_t len = sequence_length(p, bytes.size() - pos, bad_len);
  if (len == 0) {
    pos += bad_len;
    return kReplacementChar;
  }
  pos += len;
  switch (len) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    // E2 82 AC gives 0x2000, 0x80 and 0x2C, together U+20AC.
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

void append_code_point(char32_t cp, std::string& out) {
  // Surrogates and values past U+10FFFF have no valid encoding, so the output stays well-formed.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace brindlex
