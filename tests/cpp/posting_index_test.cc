#include "search/posting_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "index/segments.h"

namespace brindlex {
namespace {

// Random rows from `first` on, `per_thousand` of every thousand rows of
// `span`, so that chunks come out both as lists and as bitsets.
std::vector<Row> random_rows(std::mt19937& rng, uint64_t first, uint64_t span, uint32_t per_thousand) {
  std::vector<Row> rows;
  for (uint64_t r = first; r < first + span && r <= UINT32_MAX; ++r) {
    if (rng() % 1000 < per_thousand) rows.push_back(static_cast<Row>(r));
  }
  return rows;
}

// Counts for `n` rows, cut short or missing now and then.
TfList random_counts(std::mt19937& rng, size_t n) {
  TfList tf(n);
  for (uint16_t& c : tf) c = static_cast<uint16_t>(rng() % 4 == 0 ? 0 : 1 + rng() % 300);
  switch (rng() % 4) {
    case 0: tf.resize(tf.size() / 2); break;
    case 1: tf.clear(); break;
    default: break;
  }
  return tf;
}

// Every row's count through the index against a lookup in the joined list
// (the low part's counts cut or padded to its rows, then the high part's),
// over one or two parts of many densities: a shared boundary chunk, chunks
// missing in between, rows near the top of the range.
TEST(PostingIndexTest, CountsMatchTheJoinedList) {
  std::mt19937 rng(17);
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t origin = rng() % 5 == 0 ? UINT32_MAX - 200'000 : rng() % 70'000;
    const uint64_t low_span = 1 + rng() % 150'000;
    const uint64_t gap = rng() % 3 == 0 ? 0 : rng() % 140'000;
    const bool two_parts = rng() % 3 != 0;
    std::vector<Row> low = random_rows(rng, origin, low_span, 1 + rng() % 1000);
    std::vector<Row> high = two_parts ? random_rows(rng, origin + low_span + gap, 1 + rng() % 100'000, 1 + rng() % 1000)
                                      : std::vector<Row>{};
    const TfList low_tf = random_counts(rng, low.size());
    const TfList high_tf = random_counts(rng, high.size());
    const RowSet low_set = RowSet::from_sorted(low.data(), low.size());
    const RowSet high_set = RowSet::from_sorted(high.data(), high.size());
    const PostingIndex index =
        two_parts ? PostingIndex({&low_set, low_tf}, {&high_set, high_tf}) : PostingIndex({&low_set, low_tf});
    std::vector<Row> joined = low;
    joined.insert(joined.end(), high.begin(), high.end());
    TfList joined_tf(low_tf.begin(), low_tf.begin() + std::min(low_tf.size(), low.size()));
    joined_tf.resize(low.size(), 0);
    joined_tf.insert(joined_tf.end(), high_tf.begin(), high_tf.end());
    ASSERT_EQ(index.size(), joined.size());

    // Postings and rows around them, some in chunks the index lacks.
    std::vector<Row> asked = joined;
    for (int i = 0; i < 2000; ++i) asked.push_back(static_cast<Row>(origin + rng() % 400'000));
    for (Row r : asked) {
      auto it = std::lower_bound(joined.begin(), joined.end(), r);
      const size_t p = static_cast<size_t>(it - joined.begin());
      const uint32_t want = it != joined.end() && *it == r && p < joined_tf.size() ? joined_tf[p] : 0;
      ASSERT_EQ(index.count_in(index.find(static_cast<uint16_t>(r >> 16)), r & 0xFFFF), want) << "row " << r;
    }
  }
}

TEST(PostingIndexTest, EmptyPartsHaveNoChunks) {
  const RowSet empty;
  const PostingIndex none({&empty, {}}, {nullptr, {}});
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none.chunks().empty());
  EXPECT_EQ(none.find(0), nullptr);
  EXPECT_EQ(none.count_in(none.find(0), 5), 0u);
}

}  // namespace
}  // namespace brindlex
