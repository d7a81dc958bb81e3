// Carry-less multiply kernels of CRC-32, reflected form. The stream is held
// in 128-bit accumulators, each congruent (mod P) to the bytes folded into it
// so far. Folding an accumulator over a distance of d bits multiplies its low
// half by x^(d+32) mod P and its high half by x^(d-32) mod P (bit-reflected,
// shifted left by one) and adds the block d bits further on. At the end one
// accumulator is reduced to 64 bits, then to 32 by Barrett reduction.
//
// Wider tiers run the same folds on 256- or 512-bit vectors, one 128-bit
// accumulator per lane, then fold their lanes into four 128-bit accumulators
// and finish as the 128-bit kernel does.
#include <immintrin.h>

#include <array>

#include "storage/crc32.h"

#define BX_TARGET_CLMUL128 __attribute__((target("pclmul,sse4.1,ssse3")))
#define BX_TARGET_CLMUL256 __attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1,ssse3")))
#define BX_TARGET_CLMUL512 __attribute__((target("avx512f,avx2,vpclmulqdq,pclmul,sse4.1,ssse3")))

namespace brindlex {
namespace {

// Fold constant pairs by distance in bits: {x^(d+32), x^(d-32)}, each mod P,
// bit-reflected and shifted left by one.
struct FoldPair {
  uint64_t first;
  uint64_t second;
};
constexpr FoldPair kFold128{0x1751997D0, 0x0CCAA009E};
constexpr FoldPair kFold512{0x154442BD4, 0x1C6E41596};
constexpr FoldPair kFold1024{0x1E88EF372, 0x14A7FE880};
constexpr FoldPair kFold2048{0x11542778A, 0x1322D1430};
// x^64 mod P in the same form: reduces 96 bits to 64.
constexpr uint64_t kFoldX64 = 0x163CD6124;
// Barrett reduction: P' is P bit-reflected over 33 bits, mu is x^64 div P
// bit-reflected over 33 bits.
constexpr uint64_t kBarrettPoly = 0x1DB710641;
constexpr uint64_t kBarrettMu = 0x1F7011641;

// The constants above, recomputed from the polynomial at compile time.
constexpr uint64_t reflect(uint64_t v, int bits) {
  uint64_t r = 0;
  for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
  return r;
}
constexpr uint64_t kPoly = (uint64_t{1} << 32) | reflect(kCrc32ReflectedPolynomial, 32);
constexpr uint64_t x_pow_mod_p(int n) {
  uint64_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if (r >> 32) r ^= kPoly;
  }
  return r;
}
constexpr uint64_t fold_constant(int n) { return reflect(x_pow_mod_p(n), 32) << 1; }
constexpr uint64_t x64_div_p() {
  uint64_t quotient = 0, rem = 0;
  for (int bit = 64; bit >= 0; --bit) {
    rem = (rem << 1) | (bit == 64 ? 1 : 0);
    quotient <<= 1;
    if (rem >> 32) {
      rem ^= kPoly;
      quotient |= 1;
    }
  }
  return quotient;
}
constexpr bool fold_pair_is(FoldPair pair, int distance) {
  return pair.first == fold_constant(distance + 32) && pair.second == fold_constant(distance - 32);
}
static_assert(fold_pair_is(kFold128, 128));
static_assert(fold_pair_is(kFold512, 512));
static_assert(fold_pair_is(kFold1024, 1024));
static_assert(fold_pair_is(kFold2048, 2048));
static_assert(kFoldX64 == fold_constant(64));
static_assert(kBarrettPoly == reflect(kPoly, 33));
static_assert(kBarrettMu == reflect(x64_div_p(), 33));

// Byte shuffle indices for the partial last block: the 16 bytes at offset r
// (1..15) hold r + i - 16 in lane i, which moves lanes up by 16 - r bytes
// (negative indices have the high bit set and give zero); XORed with 0x80
// they move lanes down by r bytes instead.
constexpr std::array<uint8_t, 32> kShiftIndices = [] {
  std::array<uint8_t, 32> a{};
  for (int j = 0; j < 32; ++j) a[j] = static_cast<uint8_t>(j - 16);
  return a;
}();

BX_TARGET_CLMUL128 inline __m128i load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

BX_TARGET_CLMUL128 inline __m128i pair128(FoldPair k) {
  return _mm_set_epi64x(static_cast<int64_t>(k.second), static_cast<int64_t>(k.first));
}

// `next` plus `acc` carried forward over the pair's distance.
BX_TARGET_CLMUL128 inline __m128i fold128(__m128i acc, __m128i next, __m128i k) {
  return _mm_xor_si128(_mm_xor_si128(next, _mm_clmulepi64_si128(acc, k, 0x00)), _mm_clmulepi64_si128(acc, k, 0x11));
}

// The finished CRC of an accumulator that ends the stream.
BX_TARGET_CLMUL128 uint32_t reduce128(__m128i x) {
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  // 128 to 96 bits: the low half carried over the high half.
  x = _mm_xor_si128(_mm_clmulepi64_si128(x, pair128(kFold128), 0x10), _mm_srli_si128(x, 8));
  // 96 to 64 bits.
  x = _mm_xor_si128(
      _mm_srli_si128(x, 4),
      _mm_clmulepi64_si128(_mm_and_si128(x, mask32), _mm_cvtsi64_si128(static_cast<int64_t>(kFoldX64)), 0x00));
  // 64 to 32 bits: subtract floor(x * mu) * P', leaving the remainder in bits 32..63.
  const __m128i barrett = _mm_set_epi64x(static_cast<int64_t>(kBarrettMu), static_cast<int64_t>(kBarrettPoly));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), barrett, 0x00);
  return ~static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// Folds the n bytes at p into accumulator x and finishes. REQUIRES: at least
// 16 bytes of the stream lie before p (the partial block reads them).
BX_TARGET_CLMUL128 uint32_t finish128(__m128i x, const uint8_t* p, size_t n) {
  const __m128i k = pair128(kFold128);
  for (; n >= 16; p += 16, n -= 16) x = fold128(x, load128(p), k);
  if (n > 0) {
    // x and the tail, 16 + n bytes, as two blocks: 16 - n zero bytes (leading
    // zeros leave the CRC alone) then the first n bytes of x; the rest of x
    // then the tail, which ends the 16 bytes that end at p + n.
    const __m128i up = load128(kShiftIndices.data() + n);
    const __m128i down = _mm_xor_si128(up, _mm_set1_epi8(static_cast<char>(0x80)));
    const __m128i head = _mm_shuffle_epi8(x, up);
    const __m128i rest = _mm_blendv_epi8(_mm_shuffle_epi8(x, down), load128(p + n - 16), down);
    x = fold128(head, rest, k);
  }
  return reduce128(x);
}

// Four accumulators over consecutive 16-byte blocks, the last ending at p;
// folds the n bytes at p in 64 at a time, then the four into one.
BX_TARGET_CLMUL128 uint32_t finish_four128(__m128i x0, __m128i x1, __m128i x2, __m128i x3, const uint8_t* p, size_t n) {
  const __m128i k512 = pair128(kFold512);
  for (; n >= 64; p += 64, n -= 64) {
    x0 = fold128(x0, load128(p), k512);
    x1 = fold128(x1, load128(p + 16), k512);
    x2 = fold128(x2, load128(p + 32), k512);
    x3 = fold128(x3, load128(p + 48), k512);
  }
  const __m128i k128 = pair128(kFold128);
  __m128i x = fold128(x0, x1, k128);
  x = fold128(x, x2, k128);
  x = fold128(x, x3, k128);
  return finish128(x, p, n);
}

BX_TARGET_CLMUL128 uint32_t clmul128(uint32_t crc, const uint8_t* p, size_t n) {
  if (n < 16) return crc32_update_table(crc, {p, n});
  const __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  if (n < 128) return finish128(x0, p + 16, n - 16);
  return finish_four128(x0, load128(p + 16), load128(p + 32), load128(p + 48), p + 64, n - 64);
}

BX_TARGET_CLMUL256 inline __m256i load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

BX_TARGET_CLMUL256 inline __m256i pair256(FoldPair k) { return _mm256_broadcastsi128_si256(pair128(k)); }

BX_TARGET_CLMUL256 inline __m256i fold256(__m256i acc, __m256i next, __m256i k) {
  return _mm256_xor_si256(_mm256_xor_si256(next, _mm256_clmulepi64_epi128(acc, k, 0x00)),
                          _mm256_clmulepi64_epi128(acc, k, 0x11));
}

BX_TARGET_CLMUL256 uint32_t clmul256(uint32_t crc, const uint8_t* p, size_t n) {
  if (n < 256) return clmul128(crc, p, n);
  const __m256i k1024 = pair256(kFold1024);
  __m256i y0 = _mm256_xor_si256(load256(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  __m256i y1 = load256(p + 32);
  __m256i y2 = load256(p + 64);
  __m256i y3 = load256(p + 96);
  for (p += 128, n -= 128; n >= 128; p += 128, n -= 128) {
    y0 = fold256(y0, load256(p), k1024);
    y1 = fold256(y1, load256(p + 32), k1024);
    y2 = fold256(y2, load256(p + 64), k1024);
    y3 = fold256(y3, load256(p + 96), k1024);
  }
  // Lanes of y0 and y1 lie 64 bytes before those of y2 and y3.
  const __m256i k512 = pair256(kFold512);
  y2 = fold256(y0, y2, k512);
  y3 = fold256(y1, y3, k512);
  return finish_four128(_mm256_castsi256_si128(y2), _mm256_extracti128_si256(y2, 1), _mm256_castsi256_si128(y3),
                        _mm256_extracti128_si256(y3, 1), p, n);
}

BX_TARGET_CLMUL512 inline __m512i load512(const uint8_t* p) { return _mm512_loadu_si512(p); }

BX_TARGET_CLMUL512 inline __m512i fold512(__m512i acc, __m512i next, __m512i k) {
  // 0x96: the XOR of all three operands.
  return _mm512_ternarylogic_epi64(next, _mm512_clmulepi64_epi128(acc, k, 0x00), _mm512_clmulepi64_epi128(acc, k, 0x11),
                                   0x96);
}

BX_TARGET_CLMUL512 inline __m512i pair512(FoldPair k) {
  const auto first = static_cast<int64_t>(k.first), second = static_cast<int64_t>(k.second);
  return _mm512_set_epi64(second, first, second, first, second, first, second, first);
}

BX_TARGET_CLMUL512 uint32_t clmul512(uint32_t crc, const uint8_t* p, size_t n) {
  if (n < 2048) return clmul256(crc, p, n);
  const __m512i k2048 = pair512(kFold2048);
  __m512i z0 = _mm512_xor_si512(load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  __m512i z1 = load512(p + 64);
  __m512i z2 = load512(p + 128);
  __m512i z3 = load512(p + 192);
  for (p += 256, n -= 256; n >= 256; p += 256, n -= 256) {
    z0 = fold512(z0, load512(p), k2048);
    z1 = fold512(z1, load512(p + 64), k2048);
    z2 = fold512(z2, load512(p + 128), k2048);
    z3 = fold512(z3, load512(p + 192), k2048);
  }
  // Lanes of z0 and z1 lie 128 bytes before those of z2 and z3, and z2's 64
  // bytes before z3's.
  const __m512i k1024 = pair512(kFold1024);
  z2 = fold512(z0, z2, k1024);
  z3 = fold512(z1, z3, k1024);
  z3 = fold512(z2, z3, pair512(kFold512));
  __m128i lanes[4];
  _mm512_storeu_si512(lanes, z3);
  return finish_four128(lanes[0], lanes[1], lanes[2], lanes[3], p, n);
}

}  // namespace

// Plain wrappers: a target attribute on a declared function would make g++
// treat the definition as another version of it.
uint32_t crc32_update_clmul128(uint32_t crc, std::span<const uint8_t> bytes) {
  return clmul128(crc, bytes.data(), bytes.size());
}

uint32_t crc32_update_clmul256(uint32_t crc, std::span<const uint8_t> bytes) {
  return clmul256(crc, bytes.data(), bytes.size());
}

uint32_t crc32_update_clmul512(uint32_t crc, std::span<const uint8_t> bytes) {
  return clmul512(crc, bytes.data(), bytes.size());
}

}  // namespace brindlex
