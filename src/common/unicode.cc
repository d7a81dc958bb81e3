#include "common/unicode.h"

namespace brindlex {
namespace {

// Copies the mapping of cp from one of the generated mapping tables; entry 0
// means the character maps to itself.
size_t copy_mapping(const uint16_t* index, const uint16_t* blocks, const uint32_t* entries,
                    const char32_t* pool, char32_t cp, char32_t* out) {
  using namespace unicode_tables;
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

Utf8Char decode_utf8_rare(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const unsigned b0 = s[0];
  if (b0 >= 0xF0 && b0 <= 0xF4 && end - p >= 4 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80 &&
      (s[3] & 0xC0) == 0x80) {
    const char32_t cp =
        ((b0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    if (cp >= 0x10000 && cp <= kMaxCodePoint) return {cp, 4};
  }
  return {kReplacementCharacter, 1};
}

size_t canonical_decomposition(char32_t cp, char32_t* out) {
  using namespace unicode_tables;
  if (is_hangul_syllable(cp)) return hangul_jamo(cp, out);
  return copy_mapping(kDecompositionIndex, kDecompositionBlocks, kDecompositionEntries,
                      kDecompositionPool, cp, out);
}

size_t lower_case_mapping(char32_t cp, char32_t* out) {
  using namespace unicode_tables;
  return copy_mapping(kLowerCaseIndex, kLowerCaseBlocks, kLowerCaseEntries, kLowerCasePool, cp,
                      out);
}

}  // namespace brindlex
