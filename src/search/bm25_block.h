// The per-block arithmetic of the exhaustive BM25 scorers: the sums of the
// candidates of one block of 1024 rows of a chunk, and the hand-over of
// those that may enter a best-k heap. The sums have a build for processors
// with AVX-512 (the candidates packed, sixteen per instruction), one for
// AVX2 (eight rows per instruction) and a portable one, chosen once per
// process; all give the same bits, as every lane does the scalar
// operations of bm25_length_factor, bm25_contribution and bm25_sum_row in
// their order (no fused multiply-add). Internal to the scorers; exposed so
// tests can run every build on the same blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "common/row_set.h"
#include "search/bm25.h"
#include "search/posting_index.h"
#include "search/ranking.h"

namespace brindlex {

inline constexpr size_t kBm25BlockWords = RowSet::kChunkBlockWords;
inline constexpr size_t kBm25BlockRows = 64 * kBm25BlockWords;

// One field's postings over one block.
struct Bm25BlockField {
  const PostingIndex* postings = nullptr;  // its counts, read by position
  const uint64_t* words = nullptr;         // the block's kBm25BlockWords posting words
  const uint32_t* first = nullptr;         // first[w]: the position of word w's first member
  float weight = 0.0f;
};

// One block of rows: bit j of the candidate words and entry j of the lengths
// are row first + j.
struct Bm25Block {
  const uint64_t* candidates = nullptr;    // kBm25BlockWords words
  const uint32_t* lengths = nullptr;       // kBm25BlockRows document lengths
  std::span<const Bm25BlockField> fields;  // in the order their contributions are added
  float avgdl = kBm25MinAvgdl;
  // For the vector builds: the length factors of the lengths below
  // kBm25FactorTableSize (bm25_factor_table_avx2), so most rows take a load
  // in place of a division.
  const float* factor_table = nullptr;
  // For the vector builds: the candidates whose sums lie below this cannot
  // enter, so they leave them out of those they pass on.
  float floor = -std::numeric_limits<float>::infinity();
};

inline constexpr uint32_t kBm25FactorTableSize = 1024;

// Room for a block's candidates packed, and for the vector steps that run
// past the last.
inline constexpr size_t kBm25PackedRows = kBm25BlockRows + 64;

// The AVX-512 build's scratch, sized for a query's fields once (one
// allocation, left unset: each block writes what it reads): a block's
// candidates packed in ascending row order, their lengths, sums and counts
// (field after field, kBm25PackedRows apart).
class Bm25PackedBlock {
 public:
  // Bytes, which may hold objects of any type: each part is read and written
  // as its own type only.
  explicit Bm25PackedBlock(size_t fields)
      : storage_(std::make_unique_for_overwrite<unsigned char[]>(kPart * (2 + (fields + 1) / 2))) {}

  uint32_t* lengths() { return reinterpret_cast<uint32_t*>(storage_.get()); }
  float* sums() { return reinterpret_cast<float*>(storage_.get() + kPart); }
  uint16_t* counts() { return reinterpret_cast<uint16_t*>(storage_.get() + 2 * kPart); }

 private:
  static constexpr size_t kPart = sizeof(uint32_t) * kBm25PackedRows;
  std::unique_ptr<unsigned char[]> storage_;
};

// Whether the processor has AVX2 (read once).
bool avx2_available();
// Whether it has AVX2 and AVX-512 with the 16-bit expand and compress, and
// BMI2 (read once).
bool avx512_available();

// table[dl] = bm25_length_factor(dl, avgdl) for every dl below
// kBm25FactorTableSize. REQUIRES: avx2_available().
void bm25_factor_table_avx2(float avgdl, float* table);

// sums[j] for every candidate j of the block: its score as bm25_score_row
// gives it. The AVX2 build also sets bit j of `passing` (kBm25BlockWords
// words) for each candidate j whose sum is not below the block's floor (NaN
// included), compared while the sums are at hand; the entries of other rows
// of the sums are unspecified. The portable one writes the candidates'
// entries only. REQUIRES for the AVX2 build: avx2_available().
void bm25_block_sums_avx2(const Bm25Block& block, float* sums, uint64_t* passing);
// The same as the AVX2 build (which it runs for blocks of few candidates),
// except that the sums are set only for the candidates that pass.
// REQUIRES: avx512_available(); `scratch` has room for the block's fields.
void bm25_block_sums_avx512(const Bm25Block& block, Bm25PackedBlock& scratch, float* sums, uint64_t* passing);
void bm25_block_sums_portable(const Bm25Block& block, LengthFactors& factors, float* sums);

// Offers the rows of `rows` (kBm25BlockWords words of a block) with their
// sums to `top`, in ascending row order; it passes over those below its
// threshold.
void bm25_block_offer(const uint64_t* rows, const float* sums, Row first, TopHits& top);

}  // namespace brindlex
