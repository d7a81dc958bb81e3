#include "search/bm25_block.h"

#include <immintrin.h>

#include <bit>

namespace brindlex {
namespace {

// For each byte m of a posting word (eight rows, bit i set when row i holds
// the term), the byte shuffle that spreads the eight counts read from the
// rows' first position into 16-bit lanes: lane i takes count number
// popcount(m & ((1 << i) - 1)) when bit i is set, and 0 otherwise.
struct ExpandTable {
  alignas(16) uint8_t lanes[256][16];
};

constexpr ExpandTable make_expand_table() {
  ExpandTable t{};
  for (uint32_t m = 0; m < 256; ++m) {
    uint8_t taken = 0;
    for (uint32_t i = 0; i < 8; ++i) {
      const bool held = (m >> i & 1) != 0;
      t.lanes[m][2 * i] = held ? static_cast<uint8_t>(2 * taken) : 0x80;
      t.lanes[m][2 * i + 1] = held ? static_cast<uint8_t>(2 * taken + 1) : 0x80;
      taken += held ? 1 : 0;
    }
  }
  return t;
}

constexpr ExpandTable kExpand = make_expand_table();

// The length factors of eight rows, as bm25_length_factor computes them.
__attribute__((target("avx2"))) inline __m256 length_factors8(const uint32_t* lengths, float avgdl) {
  // A length of 0 counts as 1.
  const __m256i len =
      _mm256_max_epu32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lengths)), _mm256_set1_epi32(1));
  // The lanes convert as signed integers; a length of 2^31 or more takes the
  // scalar conversion.
  if (_mm256_movemask_ps(_mm256_castsi256_ps(len)) != 0) {
    alignas(32) float k[8];
    for (size_t i = 0; i < 8; ++i) k[i] = bm25_length_factor(lengths[i], avgdl);
    return _mm256_load_ps(k);
  }
  const __m256 ratio = _mm256_div_ps(_mm256_cvtepi32_ps(len), _mm256_set1_ps(avgdl));
  return _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(ratio, _mm256_set1_ps(kBm25B)), _mm256_set1_ps(kBm25OneMinusB)),
                       _mm256_set1_ps(kBm25K1));
}

// The eight counts of `run` spread into the lanes of the rows whose posting
// bits are `held`: 0 in the lanes of rows without a posting.
__attribute__((target("avx2"))) inline __m256 spread_counts8(const uint16_t* run, uint32_t held) {
  const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run));
  const __m128i spread =
      _mm_shuffle_epi8(packed, _mm_load_si128(reinterpret_cast<const __m128i*>(kExpand.lanes[held])));
  return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(spread));
}

// The counts of eight rows whose posting bits are `held`, the first of them
// at position p: 0 in the lanes of rows without a posting.
__attribute__((target("avx2,popcnt"))) inline __m256 counts8(const PostingIndex& postings, uint64_t p, uint32_t held) {
  const uint16_t* run = postings.counts_from(p, 8);
  uint16_t spare[8];
  if (run == nullptr) {
    const uint32_t n = static_cast<uint32_t>(std::popcount(held));
    for (uint32_t i = 0; i < 8; ++i) spare[i] = static_cast<uint16_t>(i < n ? postings.tf_at(p + i) : 0);
    run = spare;
  }
  return spread_counts8(run, held);
}

// The portable sums: per candidate its length factor, then each field's
// contributions over the postings that are candidates, a count read at its
// position; a row's sum gets them in field order.
[[gnu::always_inline]] inline void block_sums(const Bm25Block& block, LengthFactors& factors, float* sums) {
  float k[kBm25BlockRows];
  for (uint32_t w = 0; w < kBm25BlockWords; ++w) {
    for (uint64_t m = block.candidates[w]; m != 0; m &= m - 1) {
      const uint32_t j = 64 * w + static_cast<uint32_t>(std::countr_zero(m));
      k[j] = factors.of(block.lengths[j]);
      sums[j] = 0.0f;
    }
  }
  for (const Bm25BlockField& f : block.fields) {
    for (uint32_t w = 0; w < kBm25BlockWords; ++w) {
      const uint64_t word = f.words[w];
      for (uint64_t m = block.candidates[w] & word; m != 0; m &= m - 1) {
        const uint32_t bit = static_cast<uint32_t>(std::countr_zero(m));
        const uint64_t p = f.first[w] + static_cast<uint64_t>(std::popcount(word & ((uint64_t{1} << bit) - 1)));
        const uint32_t tf = f.postings->tf_at(p);
        const uint32_t j = 64 * w + bit;
        if (tf != 0) sums[j] += bm25_contribution(tf, f.weight, k[j]);
      }
    }
  }
}

__attribute__((target("popcnt"))) void block_sums_popcnt(const Bm25Block& block, LengthFactors& factors, float* sums) {
  block_sums(block, factors, sums);
}

void block_sums_plain(const Bm25Block& block, LengthFactors& factors, float* sums) { block_sums(block, factors, sums); }

// The length factors of eight rows from the table, or computed where one
// of them is too long for it.
__attribute__((target("avx2"))) inline __m256 table_factors8(const uint32_t* lengths, float avgdl, const float* table) {
  const __m256i len = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lengths));
  const __m256i last = _mm256_set1_epi32(kBm25FactorTableSize - 1);
  const __m256i fits = _mm256_cmpeq_epi32(_mm256_min_epu32(len, last), len);
  if (_mm256_movemask_epi8(fits) != -1) return length_factors8(lengths, avgdl);
  return _mm256_i32gather_ps(table, len, 4);
}

}  // namespace

__attribute__((target("avx2"))) void bm25_factor_table_avx2(float avgdl, float* table) {
  alignas(32) uint32_t lengths[8];
  for (uint32_t dl = 0; dl < kBm25FactorTableSize; dl += 8) {
    for (uint32_t i = 0; i < 8; ++i) lengths[i] = dl + i;
    _mm256_storeu_ps(table + dl, length_factors8(lengths, avgdl));
  }
}

bool avx2_available() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return available;
}

namespace {

// Blocks with at least this many candidates are scored word by word.
constexpr uint32_t kDenseBlock = kBm25BlockRows / 2;

// The contribution of a field's eight counts `tf` to the sums of eight rows
// with length factors k, added in the lanes whose count is not 0.
__attribute__((target("avx2"))) inline __m256 add_contributions8(__m256 sum, __m256 tf, __m256 k, float weight) {
  const __m256 c = _mm256_div_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(kBm25K1Plus1), tf), _mm256_set1_ps(weight)),
                                 _mm256_add_ps(tf, k));
  return _mm256_blendv_ps(sum, _mm256_add_ps(sum, c), _mm256_cmp_ps(tf, _mm256_setzero_ps(), _CMP_NEQ_OQ));
}

// The lanes whose sums are not below the floor, NaN included, as TopHits
// offer lets them pass.
__attribute__((target("avx2"))) inline uint32_t passing8(__m256 sum, __m256 floor) {
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(sum, floor, _CMP_NLT_UQ)));
}

// Sparse words, eight rows at a time: the length factors of a group holding
// a candidate, then the contributions of each field with a posting among its
// candidates.
__attribute__((target("avx2,popcnt"))) inline uint64_t word_sums_by_group(const Bm25Block& block, uint32_t w,
                                                                          float* sums) {
  const uint64_t cand = block.candidates[w];
  const __m256 floor = _mm256_set1_ps(block.floor);
  uint64_t pass = 0;
  for (uint32_t g = 0; g < 64; g += 8) {
    const uint32_t wanted = static_cast<uint32_t>(cand >> g) & 0xff;
    if (wanted == 0) continue;
    const uint32_t j = 64 * w + g;
    const __m256 k = table_factors8(block.lengths + j, block.avgdl, block.factor_table);
    __m256 sum = _mm256_setzero_ps();
    for (const Bm25BlockField& f : block.fields) {
      const uint64_t word = f.words[w];
      const uint32_t held = static_cast<uint32_t>(word >> g) & 0xff;
      if ((held & wanted) == 0) continue;
      const uint64_t p = f.first[w] + static_cast<uint64_t>(std::popcount(word & ((uint64_t{1} << g) - 1)));
      sum = add_contributions8(sum, counts8(*f.postings, p, held), k, f.weight);
    }
    _mm256_storeu_ps(sums + j, sum);
    pass |= static_cast<uint64_t>(passing8(sum, floor) & wanted) << g;
  }
  return pass;
}

// Dense words, all 64 rows at once: the eight groups' length factors, then
// field by field the contributions of each group holding a candidate with a
// posting. A field's word, position and run of counts are then read once
// per word rather than once per group.
__attribute__((target("avx2,popcnt"))) inline uint64_t word_sums_by_field(const Bm25Block& block, uint32_t w,
                                                                          float* sums) {
  const uint64_t cand = block.candidates[w];
  __m256 k[8];
  __m256 sum[8];
  for (uint32_t g = 0; g < 8; ++g) {
    k[g] = table_factors8(block.lengths + 64 * w + 8 * g, block.avgdl, block.factor_table);
    sum[g] = _mm256_setzero_ps();
  }
  for (const Bm25BlockField& f : block.fields) {
    const uint64_t word = f.words[w];
    if ((word & cand) == 0) continue;
    const uint64_t first = f.first[w];
    // The word's counts and the seven after them, so that every group's
    // eight counts lie in one list; null near the end of a list.
    const uint16_t* run = f.postings->counts_from(first, static_cast<size_t>(std::popcount(word)) + 7);
    uint64_t p = first;
#pragma GCC unroll 8
    for (uint32_t g = 0; g < 8; ++g) {
      const uint32_t held = static_cast<uint32_t>(word >> (8 * g)) & 0xff;
      if ((held & static_cast<uint32_t>(cand >> (8 * g))) != 0) {
        const __m256 tf = run != nullptr ? spread_counts8(run + (p - first), held) : counts8(*f.postings, p, held);
        sum[g] = add_contributions8(sum[g], tf, k[g], f.weight);
      }
      p += static_cast<uint64_t>(std::popcount(held));
    }
  }
  const __m256 floor = _mm256_set1_ps(block.floor);
  uint64_t pass = 0;
  for (uint32_t g = 0; g < 8; ++g) {
    _mm256_storeu_ps(sums + 64 * w + 8 * g, sum[g]);
    pass |= static_cast<uint64_t>(passing8(sum[g], floor)) << (8 * g);
  }
  return pass & cand;
}

}  // namespace

// Per lane the additions of the portable sum, in field order, so both give
// the same bits. A block where most rows are candidates goes word by word
// with the fields outside the groups; a sparser one group by group, which
// skips the groups without a candidate.
__attribute__((target("avx2,popcnt"))) void bm25_block_sums_avx2(const Bm25Block& block, float* sums,
                                                                 uint64_t* passing) {
  uint32_t count = 0;
  for (uint32_t w = 0; w < kBm25BlockWords; ++w) count += static_cast<uint32_t>(std::popcount(block.candidates[w]));
  const bool dense = count >= kDenseBlock;
  for (uint32_t w = 0; w < kBm25BlockWords; ++w) {
    if (block.candidates[w] == 0) {
      passing[w] = 0;
    } else {
      passing[w] = dense ? word_sums_by_field(block, w, sums) : word_sums_by_group(block, w, sums);
    }
  }
}

bool avx512_available() {
  static const bool available = avx2_available() && __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                                __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
  return available;
}

namespace {

#define BX_AVX512 "avx512f,avx512bw,avx512vl,avx512vbmi2,bmi2,popcnt"
// GCC 12's AVX-512 headers pass an undefined vector as the unused source of
// unmasked conversions, which its uninitialised-use check reports.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Word w's counts of one field, one per candidate of the word in row order
// (0 for a candidate without a posting), packed into dst: each half word's
// counts expanded onto their rows, then the candidates' rows compressed.
// A compressed half is stored whole; the next store starts where its
// candidates end.
__attribute__((target(BX_AVX512))) inline void pack_counts(const Bm25BlockField& f, uint32_t w, uint64_t cand,
                                                           uint16_t* dst) {
  const uint64_t word = f.words[w];
  const uint32_t held = static_cast<uint32_t>(std::popcount(word));
  const uint16_t* run = f.postings->counts_from(f.first[w], held);
  uint16_t spare[64];
  if (run == nullptr) {
    for (uint32_t i = 0; i < held; ++i) spare[i] = static_cast<uint16_t>(f.postings->tf_at(f.first[w] + i));
    run = spare;
  }
  const __mmask32 low_rows = static_cast<__mmask32>(word);
  const __mmask32 low_cand = static_cast<__mmask32>(cand);
  const __m512i low = _mm512_maskz_expandloadu_epi16(low_rows, run);
  const __m512i high = _mm512_maskz_expandloadu_epi16(static_cast<__mmask32>(word >> 32),
                                                      run + std::popcount(static_cast<uint32_t>(word)));
  _mm512_storeu_si512(dst, _mm512_maskz_compress_epi16(low_cand, low));
  _mm512_storeu_si512(dst + std::popcount(static_cast<uint32_t>(cand)),
                      _mm512_maskz_compress_epi16(static_cast<__mmask32>(cand >> 32), high));
}

// The length factors of sixteen lengths, as bm25_length_factor computes
// them; the unsigned conversion rounds as the scalar one does.
__attribute__((target(BX_AVX512))) inline __m512 length_factors16(__m512i lengths, float avgdl) {
  const __m512 len = _mm512_cvtepu32_ps(_mm512_max_epu32(lengths, _mm512_set1_epi32(1)));
  const __m512 ratio = _mm512_div_ps(len, _mm512_set1_ps(avgdl));
  return _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(ratio, _mm512_set1_ps(kBm25B)), _mm512_set1_ps(kBm25OneMinusB)),
                       _mm512_set1_ps(kBm25K1));
}

// Candidates this few in a word are packed one by one: the vector form
// costs the same for one candidate as for 64.
constexpr int kFewCandidates = 4;
// Blocks with fewer candidates take the AVX2 form: packing them costs more
// than it saves.
constexpr uint32_t kPackedBlockMin = 16;

// Word w's candidates' lengths and counts, packed from slot n on, read one
// candidate and field at a time.
__attribute__((target(BX_AVX512))) inline void pack_few(const Bm25Block& block, uint32_t w, uint32_t n,
                                                        Bm25PackedBlock& scratch) {
  for (uint64_t m = block.candidates[w]; m != 0; m &= m - 1, ++n) {
    const uint32_t bit = static_cast<uint32_t>(std::countr_zero(m));
    const uint64_t below = (m & -m) - 1;
    scratch.lengths()[n] = block.lengths[64 * w + bit];
    uint16_t* counts = scratch.counts() + n;
    for (const Bm25BlockField& f : block.fields) {
      const uint64_t word = f.words[w];
      *counts = static_cast<uint16_t>(
          (word >> bit & 1) != 0 ? f.postings->tf_at(f.first[w] + static_cast<uint64_t>(std::popcount(word & below)))
                                 : 0);
      counts += kBm25PackedRows;
    }
  }
}

// The same by vectors: sixteen lengths and 32 counts per instruction.
__attribute__((target(BX_AVX512))) inline void pack_many(const Bm25Block& block, uint32_t w, uint32_t n,
                                                         Bm25PackedBlock& scratch) {
  const uint64_t cand = block.candidates[w];
  uint32_t slot = n;
  for (uint32_t q = 0; q < 4; ++q) {
    const __mmask16 m = static_cast<__mmask16>(cand >> (16 * q));
    const __m512i len = _mm512_loadu_si512(block.lengths + 64 * w + 16 * q);
    _mm512_storeu_si512(scratch.lengths() + slot, _mm512_maskz_compress_epi32(m, len));
    slot += static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(m)));
  }
  uint16_t* counts = scratch.counts() + n;
  for (const Bm25BlockField& f : block.fields) {
    if ((cand & f.words[w]) != 0) {
      pack_counts(f, w, cand, counts);
    } else {
      // No posting among the word's candidates (at most 64 slots).
      _mm512_storeu_si512(counts, _mm512_setzero_si512());
      _mm512_storeu_si512(counts + 32, _mm512_setzero_si512());
    }
    counts += kBm25PackedRows;
  }
}

}  // namespace

// The candidates' lengths and counts are packed first, so that the
// arithmetic runs on sixteen candidates per instruction however sparse they
// lie; per lane the additions of the portable sum, in field order. Only the
// words with a passing candidate get their sums back on their rows. A block
// of a handful of candidates goes to the AVX2 form instead.
__attribute__((target(BX_AVX512))) void bm25_block_sums_avx512(const Bm25Block& block, Bm25PackedBlock& scratch,
                                                               float* sums, uint64_t* passing) {
  uint32_t count = 0;
  for (uint32_t w = 0; w < kBm25BlockWords; ++w) count += static_cast<uint32_t>(std::popcount(block.candidates[w]));
  if (count < kPackedBlockMin) {
    bm25_block_sums_avx2(block, sums, passing);
    return;
  }
  uint32_t at[kBm25BlockWords];  // the slot of word w's first candidate
  uint32_t n = 0;
  for (uint32_t w = 0; w < kBm25BlockWords; ++w) {
    at[w] = n;
    const uint64_t cand = block.candidates[w];
    if (cand == 0) continue;
    if (std::popcount(cand) <= kFewCandidates) {
      pack_few(block, w, n, scratch);
    } else {
      pack_many(block, w, n, scratch);
    }
    n += static_cast<uint32_t>(std::popcount(cand));
  }
  // The last vector step reads up to 15 lanes past the last candidate.
  _mm512_storeu_si512(scratch.lengths() + n, _mm512_setzero_si512());
  for (size_t f = 0; f < block.fields.size(); ++f) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(scratch.counts() + f * kBm25PackedRows + n), _mm256_setzero_si256());
  }
  // Slot bits of the sums passing the floor; one word more for the reads
  // across a word's end below.
  uint64_t pass[kBm25BlockWords + 1] = {};
  const __m512 floor = _mm512_set1_ps(block.floor);
  float* packed = scratch.sums();
  for (uint32_t s = 0; s < n; s += 16) {
    const __m512i len = _mm512_loadu_si512(scratch.lengths() + s);
    const __mmask16 fits = _mm512_cmplt_epu32_mask(len, _mm512_set1_epi32(kBm25FactorTableSize));
    const __m512 k =
        fits == 0xffff ? _mm512_i32gather_ps(len, block.factor_table, 4) : length_factors16(len, block.avgdl);
    __m512 sum = _mm512_setzero_ps();
    const uint16_t* c = scratch.counts() + s;
    for (const Bm25BlockField& f : block.fields) {
      const __m256i counts16 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
      const __m512 tf = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(counts16));
      const __m512 add =
          _mm512_div_ps(_mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(kBm25K1Plus1), tf), _mm512_set1_ps(f.weight)),
                        _mm512_add_ps(tf, k));
      sum = _mm512_mask_add_ps(sum, _mm512_cmp_ps_mask(tf, _mm512_setzero_ps(), _CMP_NEQ_OQ), sum, add);
      c += kBm25PackedRows;
    }
    _mm512_storeu_ps(packed + s, sum);
    pass[s / 64] |= static_cast<uint64_t>(_mm512_cmp_ps_mask(sum, floor, _CMP_NLT_UQ)) << (s % 64);
  }
  // The slot bits back on the candidates' rows: word w's candidates hold
  // the slots from at[w] on (the lanes past the last candidate belong to no
  // word).
  for (uint32_t w = 0; w < kBm25BlockWords; ++w) {
    const uint64_t cand = block.candidates[w];
    const uint32_t q = at[w] / 64;
    const uint32_t r = at[w] % 64;
    const uint64_t bits = r == 0 ? pass[q] : pass[q] >> r | pass[q + 1] << (64 - r);
    passing[w] = _pdep_u64(bits, cand);
    if (passing[w] == 0) continue;
    const float* from = packed + at[w];
    for (uint32_t q16 = 0; q16 < 4; ++q16) {
      const __mmask16 m = static_cast<__mmask16>(cand >> (16 * q16));
      _mm512_storeu_ps(sums + 64 * w + 16 * q16, _mm512_maskz_expandloadu_ps(m, from));
      from += std::popcount(static_cast<uint32_t>(m));
    }
  }
}

#pragma GCC diagnostic pop
#undef BX_AVX512

void bm25_block_sums_portable(const Bm25Block& block, LengthFactors& factors, float* sums) {
  if (popcnt_available()) {
    block_sums_popcnt(block, factors, sums);
  } else {
    block_sums_plain(block, factors, sums);
  }
}

void bm25_block_offer(const uint64_t* rows, const float* sums, Row first, TopHits& top) {
  for (uint32_t w = 0; w < kBm25BlockWords; ++w) {
    for (uint64_t m = rows[w]; m != 0; m &= m - 1) {
      const uint32_t j = 64 * w + static_cast<uint32_t>(std::countr_zero(m));
      top.offer(ScoredHit{first + j, sums[j]});
    }
  }
}

}  // namespace brindlex
