/*
 * Maps single characters to their canonical decomposition or lower case through generated tables,
 * and trims white space from UTF-8 text by decoding inward from both ends.
 */
#include "common/unicode.h"

namespace brindlex {
namespace {

// Copies the mapping of cp from one of the generated mapping tables; entry 0
// means the character maps to itself.
size_t copy_mapping(const uint16_t* index, const uint16_t* blocks, const uint32_t* entries, const char32_t* pool,
                    char32_t cp, char32_t* out) {
  using namespace unicode_tables;
  // A value past kMaxCodePoint never reaches lookup; it takes entry 0 and so comes back as itself.
  const uint16_t e = cp > kMaxCodePoint ? 0 : lookup(index, blocks, cp);
  if (e == 0) {
    out[0] = cp;
    return 1;
  }
  const uint32_t entry = entries[e];
  const uint32_t n = entry_length(entry);
  for (uint32_t i = 0; i < n; ++i) out[i] = pool[entry_offset(entry) + i];
  return n;
}

}  // namespace

size_t canonical_decomposition(char32_t cp, char32_t* out) {
  using namespace unicode_tables;
  if (is_hangul_syllable(cp)) return hangul_jamo(cp, out);
  return copy_mapping(kDecompositionIndex, kDecompositionBlocks, kDecompositionEntries, kDecompositionPool, cp, out);
}

size_t lower_case_mapping(char32_t cp, char32_t* out) {
  using namespace unicode_tables;
  return copy_mapping(kLowerCaseIndex, kLowerCaseBlocks, kLowerCaseEntries, kLowerCasePool, cp, out);
}

std::string_view trim_white_space(std::string_view s) {
  const char* const last = s.data() + s.size();
  size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Char ch = decode_utf8(s.data() + begin, last);
    if (!is_white_space(ch.code_point)) break;
    begin += ch.length;
  }
  size_t end = s.size();
  // A text of white space alone leaves begin at s.size(), so this loop does not run and the result
  // is empty.
  while (end > begin) {
    size_t start = end - 1;
    while ((static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_utf8(s.data() + start, last).code_point)) break;
    // The whole character goes at once: after "a", a trailing three-byte space moves end from 4 to
    // 1.
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace brindlex
