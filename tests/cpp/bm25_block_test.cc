#include "search/bm25_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "search/posting_index.h"

namespace brindlex {
namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Rows of [begin, end), each with probability per_mille / 1000.
RowSet random_rows(std::mt19937& rng, Row begin, Row end, uint32_t per_mille) {
  RowSet rows;
  for (Row r = begin; r < end; ++r) {
    if (rng() % 1000 < per_mille) rows.add(r);
  }
  return rows;
}

uint32_t random_density(std::mt19937& rng) {
  static constexpr uint32_t kDensities[] = {0, 3, 40, 250, 600, 950, 1000};
  return kDensities[rng() % std::size(kDensities)];
}

// Counts for n postings: zeros now and then, the list sometimes cut short.
TfList random_counts(std::mt19937& rng, size_t n) {
  TfList tf(n);
  for (uint16_t& c : tf) c = static_cast<uint16_t>(rng() % 5 == 0 ? 0 : rng() % 3 == 0 ? rng() % 65536 : 1 + rng() % 9);
  if (rng() % 4 == 0) tf.resize(rng() % (n + 1));
  return tf;
}

uint32_t random_length(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return 0;
    case 1: return 1024 + rng() % 100000;
    case 2: return rng() % 50 == 0 ? 0x80000000u + rng() % 1000 : 1023;
    default: return 1 + rng() % 300;
  }
}

float random_weight(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return 0.0f;
    case 1: return 3.0e38f;
    case 2: return std::numeric_limits<float>::infinity();
    case 3: return 1.0e-30f;
    default: return static_cast<float>(rng() % 10000) / 997.0f;
  }
}

// One field of a random block: postings in two parts split inside the
// block, the low part starting a chunk earlier so positions do not start at
// 0, and counts for each part.
struct FieldImage {
  RowSet low, high;
  TfList low_tf, high_tf;
  std::unique_ptr<PostingIndex> index;
  float weight = 0.0f;
  RowSet joined;
  TfList joined_tf;
};

// The vector builds and the portable one give the same sums, bit for bit,
// on random blocks (candidate and posting densities from none to all, zero
// and missing counts, lengths of 0, past the factor table and past 2^31,
// weights of 0 and infinity), and all agree with bm25_score_row. The vector
// builds pass on exactly the candidates whose sums are not below the floor.
TEST(Bm25BlockTest, BuildsGiveTheSameSums) {
  if (!avx2_available()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const uint16_t key = static_cast<uint16_t>(1 + rng() % 3);
    const uint32_t block = static_cast<uint32_t>(rng() % (RowSet::kChunkWords / kBm25BlockWords));
    const Row first = (Row{key} << 16) | block * static_cast<uint32_t>(kBm25BlockRows);
    const Row end = first + static_cast<Row>(kBm25BlockRows);
    const Row split = first + static_cast<Row>(rng() % (kBm25BlockRows + 1));

    std::vector<FieldImage> images(1 + rng() % 6);
    for (FieldImage& f : images) {
      f.low = random_rows(rng, (Row{key} - 1) << 16, ((Row{key} - 1) << 16) + 3000, 300);
      f.low |= random_rows(rng, first, split, random_density(rng));
      f.high = random_rows(rng, split, end, random_density(rng));
      f.low_tf = random_counts(rng, static_cast<size_t>(f.low.cardinality()));
      f.high_tf = random_counts(rng, static_cast<size_t>(f.high.cardinality()));
      f.index =
          std::make_unique<PostingIndex>(PostingIndex::Part{&f.low, f.low_tf}, PostingIndex::Part{&f.high, f.high_tf});
      f.weight = random_weight(rng);
      // The same postings as one list, for bm25_score_row.
      f.joined = f.low | f.high;
      f.joined_tf = f.low_tf;
      f.joined_tf.resize(static_cast<size_t>(f.low.cardinality()), 0);
      f.joined_tf.insert(f.joined_tf.end(), f.high_tf.begin(), f.high_tf.end());
    }
    std::vector<uint32_t> lengths(end, 0);
    for (Row r = first; r < end; ++r) lengths[r] = random_length(rng);
    const float avgdl = 1.0f + static_cast<float>(rng() % 4000) / 13.0f;
    const RowSet candidates = random_rows(rng, first, end, random_density(rng));

    std::vector<uint64_t> words(RowSet::kChunkWords, 0);
    const uint64_t* cand = candidates.chunk_count() == 0 ? words.data() : candidates.chunk_words(0, words.data());
    std::vector<Bm25BlockField> fields;
    std::vector<Bm25Term> terms(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      const PostingIndex::Chunk* c = images[i].index->find(key);
      if (c != nullptr) {
        const size_t at = block * kBm25BlockWords;
        fields.push_back({images[i].index.get(), c->words + at, c->first + at, images[i].weight});
      }
      // Every field a body field of its own term, so the row scorer adds
      // them in the same order.
      terms[i].body = {&images[i].joined, images[i].joined_tf, images[i].weight};
    }
    std::vector<float> table(kBm25FactorTableSize);
    bm25_factor_table_avx2(avgdl, table.data());
    Bm25Block b{cand + block * kBm25BlockWords, lengths.data() + first, fields, avgdl, table.data()};

    alignas(32) float portable_sums[kBm25BlockRows];
    LengthFactors factors(avgdl);
    bm25_block_sums_portable(b, factors, portable_sums);
    const std::vector<Row> rows = candidates.to_vector();
    const Bm25Context context{terms, avgdl, DocLengthFn::column(lengths)};
    for (Row r : rows) {
      ASSERT_EQ(bits(portable_sums[r - first]), bits(bm25_score_row(context, r))) << "round " << round << " row " << r;
    }
    switch (rng() % 4) {
      case 0: break;  // minus infinity: every candidate passes
      case 1: b.floor = std::numeric_limits<float>::infinity(); break;
      case 2: b.floor = 0.0f; break;
      default: b.floor = rows.empty() ? 1.0f : portable_sums[rows[rng() % rows.size()] - first]; break;
    }
    // Each vector build: its passing candidates, and their sums.
    auto check = [&](const char* build, const float* sums, const uint64_t* passing) {
      for (uint32_t j = 0; j < kBm25BlockRows; ++j) {
        const bool candidate = (b.candidates[j / 64] >> (j % 64) & 1) != 0;
        const bool passes = (passing[j / 64] >> (j % 64) & 1) != 0;
        ASSERT_EQ(passes, candidate && !(portable_sums[j] < b.floor)) << build << " round " << round << " row " << j;
        if (passes) {
          ASSERT_EQ(bits(sums[j]), bits(portable_sums[j])) << build << " round " << round << " row " << j;
        }
      }
    };
    alignas(32) float vector_sums[kBm25BlockRows];
    uint64_t passing[kBm25BlockWords];
    bm25_block_sums_avx2(b, vector_sums, passing);
    check("avx2", vector_sums, passing);
    if (avx512_available()) {
      Bm25PackedBlock scratch(fields.size());
      // Stale values from an earlier block must not matter.
      std::fill_n(scratch.counts(), fields.size() * kBm25PackedRows, uint16_t{7});
      std::fill_n(scratch.lengths(), kBm25PackedRows, 0x80000001u);
      std::fill_n(vector_sums, kBm25BlockRows, -1.0f);
      bm25_block_sums_avx512(b, scratch, vector_sums, passing);
      check("avx512", vector_sums, passing);
    }
  }
}

// The length factor table holds bm25_length_factor's values.
TEST(Bm25BlockTest, FactorTableHoldsTheLengthFactors) {
  if (!avx2_available()) GTEST_SKIP() << "no AVX2";
  for (float avgdl : {1.0f, 7.3f, 261.9f, 1.0e6f}) {
    std::vector<float> table(kBm25FactorTableSize);
    bm25_factor_table_avx2(avgdl, table.data());
    for (uint32_t dl = 0; dl < kBm25FactorTableSize; ++dl) {
      ASSERT_EQ(bits(table[dl]), bits(bm25_length_factor(dl, avgdl))) << avgdl << " " << dl;
    }
  }
}

}  // namespace
}  // namespace brindlex
