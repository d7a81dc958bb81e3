/*
 * Validates UTF-8 and decodes it lossily, with utf8_sequence_length as the judge of what is
 * well-formed. The lossy path alternates between find_invalid_utf8, which locates the next fault,
 * and a copy of the good stretch before it. Single-character decoding reports a fault as U+FFFD
 * instead of failing.
 */
#include "common/utf8.h"

#include "common/endian.h"

namespace brindlex {
namespace {

// Index of the first non-ASCII byte at or after pos, or n. Texts are mostly
// ASCII: sixteen bytes are tested at a time.
inline size_t skip_ascii(const unsigned char* p, size_t n, size_t pos) {
  while (pos + 16 <= n) {
    // ORing the two words keeps the high bit of every byte, so one test covers all sixteen; the
    // byte loop below then finds which one stopped it.
    if (((load_u64_le(p + pos) | load_u64_le(p + pos + 8)) & 0x8080808080808080ULL) != 0) break;
    pos += 16;
  }
  while (pos < n && p[pos] < 0x80) ++pos;
  return pos;
}

}  // namespace

size_t find_invalid_utf8(std::string_view bytes, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  while (pos < n) {
    if (p[pos] < 0x80) {
      pos = skip_ascii(p, n, pos);
      continue;
    }
    Utf8Subpart bad{};
    const size_t len = utf8_sequence_length(bytes.data() + pos, n - pos, bad);
    if (len == 0) return pos;
    pos += len;
  }
  return n;
}

void append_utf8_lossy(std::string_view bytes, std::string& out) {
  const size_t n = bytes.size();
  size_t pos = 0;
  for (;;) {
    const size_t at = find_invalid_utf8(bytes, pos);
    out.append(bytes.data() + pos, at - pos);
    if (at == n) return;
    Utf8Subpart bad{};
    utf8_sequence_length(bytes.data() + at, n - at, bad);
    out.append("\xEF\xBF\xBD");
    // For 61 E2 82 7A, at is 1 and bad.length 2: one U+FFFD stands for E2 82 and the scan resumes
    // at 7A.
    pos = at + bad.length;
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A one-byte fault grows by two bytes as U+FFFD, so the spare 8 absorb four of them.
  out.reserve(bytes.size() + 8);
  append_utf8_lossy(bytes, out);
  return out;
}

char32_t next_code_point(std::string_view bytes, size_t& pos) {
  const char* p = bytes.data() + pos;
  Utf8Subpart bad{};
  const size_t len = utf8_sequence_length(p, bytes.size() - pos, bad);
  if (len == 0) {
    pos += bad.length;
    return kReplacementCharacter;
  }
  pos += len;
  return decode_utf8(p, p + len).code_point;
}

Utf8Char decode_utf8_rare(const char* p, const char* end) {
  // Well-formed 2- and 3-byte characters never get here.
  Utf8Subpart bad{};
  // Only the first byte is consumed here, whereas next_code_point skips the whole subpart.
  if (utf8_sequence_length(p, static_cast<size_t>(end - p), bad) != 4) return {kReplacementCharacter, 1};
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  return {(char32_t(s[0] & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F),
          4};
}

}  // namespace brindlex
