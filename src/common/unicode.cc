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
