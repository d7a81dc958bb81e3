// Counting of JSON's structural characters without parsing: commas, opening
// brackets ("[" and "{", counted together as containers) and colons, each only
// outside string literals. Any bytes are accepted; nothing is validated.
//
// The scan carries a two-bit state, so a stream can be counted chunk by chunk
// with a literal spanning chunk ends:
//   bit 0 (1): inside a string literal;
//   bit 1 (2): the previous byte inside the literal was an escaping backslash.
// Entry states are 0 to 3; 2 (an escape outside a literal) counts as 0. A scan
// ends in state 0, 1 or 3.
//
// Shared by the result budget (metadata weights) and the Python scanning
// functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlex {

inline constexpr uint8_t kJsonScanInString = 1;
inline constexpr uint8_t kJsonScanEscaped = 2;

struct JsonScanCounts {
  uint64_t commas = 0;
  uint64_t containers = 0;
  uint64_t colons = 0;
  uint8_t state = 0;

  bool operator==(const JsonScanCounts&) const = default;
};

// The position of the first double quote or backslash at or after `from`, or
// the size of `bytes` when there is none. SSE2 is part of every x86-64
// processor, so its path needs no feature probe; the byte loop takes the tail
// and every other processor.
inline size_t find_quote_or_backslash(std::string_view bytes, size_t from) {
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '"' || p[i] == '\\') return i;
  }
  return n;
}

// `scan_json_counts`: the three counts of `bytes` and the state after them,
// starting from `state` (0 to 3). Inside a literal the scan jumps from one
// quote or backslash to the next, so a long string value costs one search.
inline JsonScanCounts scan_json_counts(std::string_view bytes, uint8_t state) {
  JsonScanCounts counts;
  bool in_string = (state & kJsonScanInString) != 0;
  bool escaped = in_string && (state & kJsonScanEscaped) != 0;
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (escaped) {
      // The escaped byte is taken whatever it is.
      escaped = false;
      ++i;
    } else if (in_string) {
      i = find_quote_or_backslash(bytes, i);
      if (i == n) break;
      if (p[i] == '"') {
        in_string = false;
      } else {
        escaped = true;
      }
      ++i;
    } else {
      switch (p[i]) {
        case '"': in_string = true; break;
        case ',': ++counts.commas; break;
        case ':': ++counts.colons; break;
        case '[':
        case '{': ++counts.containers; break;
        default: break;
      }
      ++i;
    }
  }
  counts.state = static_cast<uint8_t>((in_string ? kJsonScanInString : 0) | (escaped ? kJsonScanEscaped : 0));
  return counts;
}

}  // namespace brindlex
