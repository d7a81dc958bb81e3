// The multiplicative hash of in-memory maps keyed by terms, field names and
// ids: per 64-bit word, rotate left 5, XOR the word, multiply by
// 0x517cc1b727220a95; string keys end with a 0xff byte. No result depends on
// it. abseil's tables take their control bits from the hash's low bits, which
// a bare multiply leaves weak, so the hashers fold the high half in last.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "common/endian.h"

namespace brindlex {

inline constexpr uint64_t kFxMultiplier = 0x517cc1b727220a95ULL;

inline uint64_t fx_add_word(uint64_t hash, uint64_t word) { return (std::rotl(hash, 5) ^ word) * kFxMultiplier; }

// Words of 8, then 4, 2 and 1 bytes (little-endian), then the 0xff end marker.
inline uint64_t fx_hash_bytes(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t h = 0;
  while (n >= 8) {
    h = fx_add_word(h, load_u64_le(p));
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    h = fx_add_word(h, load_u32_le(p));
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    h = fx_add_word(h, load_u16_le(p));
    p += 2;
    n -= 2;
  }
  if (n >= 1) h = fx_add_word(h, static_cast<uint8_t>(*p));
  return fx_add_word(h, 0xff);
}

inline size_t fx_finish(uint64_t h) { return static_cast<size_t>(h ^ (h >> 32)); }

// Byte equality of two texts. Map keys are mostly short terms and names:
// those are compared with two overlapping loads of each, inline, where a
// library call would cost more than the compare.
inline bool same_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8 && n <= 16) {
    return ((load_u64_le(p) ^ load_u64_le(q)) | (load_u64_le(p + n - 8) ^ load_u64_le(q + n - 8))) == 0;
  }
  if (n >= 4 && n < 8) {
    return ((load_u32_le(p) ^ load_u32_le(q)) | (load_u32_le(p + n - 4) ^ load_u32_le(q + n - 4))) == 0;
  }
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }
  return std::memcmp(p, q, n) == 0;
}

// Equality of string keys by same_bytes, for lookups by std::string_view.
struct SameBytes {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return same_bytes(a, b); }
};

struct FxStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return fx_finish(fx_hash_bytes(s)); }
};

struct FxIntHash {
  size_t operator()(uint64_t v) const { return fx_finish(fx_add_word(0, v)); }
};

// Maps and sets keyed by byte strings, with lookup by std::string_view.
template <class V>
using StringMap = absl::flat_hash_map<std::string, V, FxStringHash, SameBytes>;
using StringSet = absl::flat_hash_set<std::string, FxStringHash, SameBytes>;

template <class K, class V>
using IntMap = absl::flat_hash_map<K, V, FxIntHash>;

}  // namespace brindlex
