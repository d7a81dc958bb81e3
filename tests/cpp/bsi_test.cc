/*
 * Checks the bit-sliced numeric index by running its queries and a plain map of row to double side
 * by side and demanding the same row sets. Tests fill both through put and drop, build probe
 * values and candidate sets, and hand them to expect_agrees, which filters the map by brute force.
 * Separate tests cover the key's order, the listed and sliced forms, the chunk layouts, extreme
 * rows, and rebuilding from stored parts or from the legacy 32-bit form. Random generators have
 * fixed seeds, so a failure repeats. A row must be dropped before it is given a new value, in the
 * index as in the map.
 */
#include "index/bsi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace brindlex {

// Readable failure messages for row sets.
void PrintTo(const RowSet& set, std::ostream* os) {
  *os << "{";
  int shown = 0;
  set.for_each([&](Row r) {
    *os << (shown == 0 ? "" : ",") << r;
    // Returning false ends the walk, so at most 20 rows are printed; the full count still follows
    // in the closing text.
    return ++shown < 20;
  });
  *os << (set.cardinality() > 20 ? ",...}" : "}") << " (" << set.cardinality() << " rows)";
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// From 2^53 on, doubles no longer hold every integer, so the next one up is 2^53 + 2.
constexpr double kTwo53 = 9007199254740992.0;

// Comparing bits tells -0.0 from 0.0, which == does not, and lets a NaN equal itself.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Values around every boundary of the key: zeros, infinities, subnormals,
// the largest finite values, integers around and far beyond 2^53, NaNs.
std::vector<double> special_values() {
  const double dmax = std::numeric_limits<double>::max();
  // min() is the smallest positive normal number, not the most negative one; denorm_min() is the
  // smallest subnormal.
  const double dmin = std::numeric_limits<double>::min();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The last entry of the first row is the bit pattern right after that of infinity, which makes
  // it a NaN with the smallest payload.
  return {0.0,   -0.0,   kInf,       -kInf,    kNaN,   -kNaN,   std::bit_cast<double>(0x7ff0000000000001ULL),
          tiny,  -tiny,  dmin,       -dmin,    dmax,   -dmax,   0x1.fffffffffffffp-1023,
          1.0,   -1.0,   1.5,        -1.5,     2.0,    -2.0,    0.1,
          -0.1,  kTwo53, kTwo53 + 2, -kTwo53,  0x1p63, -0x1p63, 0x1p64,
          1e300, -1e300, 123456.0,   -123456.0};
}

// The rows and values held by an index, kept independently of it.
struct Oracle {
  // Ordered by row, which among passes on to select. NaN is not entered here, since put skips it.
  std::map<Row, double> values;

  // The stored (row, value) pairs among the candidates, ascending by row.
  std::vector<std::pair<Row, double>> among(const RowSet& candidates) const {
    std::vector<std::pair<Row, double>> out;
    for (const auto& entry : values) {
      if (candidates.contains(entry.first)) out.push_back(entry);
    }
    return out;
  }
};

// The entries must ascend by row: the rows are handed to from_sorted in the order they come.
RowSet select(const std::vector<std::pair<Row, double>>& entries, auto pred) {
  std::vector<Row> rows;
  for (const auto& [row, v] : entries) {
    if (pred(v)) rows.push_back(row);
  }
  return RowSet::from_sorted(rows.data(), rows.size());
}

// A NaN leaves the row without a value in the index, so the oracle skips it as well. Callers pass
// rows that hold no value yet.
void put(BitSlicedIndex& index, Oracle& oracle, Row row, double v) {
  bsi_insert(index, row, v);
  if (!std::isnan(v)) oracle.values[row] = v;
}

// The row is taken by value because callers pass the key of a map entry, which the erase destroys.
void drop(BitSlicedIndex& index, Oracle& oracle, Row row) {
  bsi_remove(index, row);
  oracle.values.erase(row);
}

// The inclusive comparisons, composed from the three queries as filter
// evaluation composes them.
RowSet gte(const BitSlicedIndex& index, double x, const RowSet& candidates) {
  // Starting from the rows that have a value matters: subtracting from the candidates alone would
  // let rows without a value through.
  return (index.existence() & candidates) - bsi_less_than(index, bsi_key(x), candidates);
}
RowSet lte(const BitSlicedIndex& index, double x, const RowSet& candidates) {
  const uint64_t k = bsi_key(x);
  // With the largest key, k + 1 would wrap to 0 and the query would answer nothing, while the
  // right answer is every candidate with a value. For other keys, at most k is the same as below k
  // + 1, because keys are whole numbers.
  if (k == UINT64_MAX) return index.existence() & candidates;
  return bsi_less_than(index, k + 1, candidates);
}

// Every query against brute force, for each probe and each candidate set.
void expect_agrees(const BitSlicedIndex& index, const Oracle& oracle, const std::vector<double>& probes,
                   const std::vector<RowSet>& candidate_sets) {
  for (const RowSet& c : candidate_sets) {
    const auto in_c = oracle.among(c);
    for (double x : probes) {
      SCOPED_TRACE(testing::Message() << "x=" << x << " bits=" << std::hex << std::bit_cast<uint64_t>(x));
      // A NaN probe is checked here too: == and > are false for it, so both expected sets are
      // empty.
      EXPECT_EQ(bsi_equals(index, x, c), select(in_c, [&](double v) { return v == x; }));
      EXPECT_EQ(bsi_greater_than(index, x, c), select(in_c, [&](double v) { return v > x; }));
      // The remaining queries take a key, and a NaN has no place in the numeric order that keys
      // stand for.
      if (std::isnan(x)) continue;
      const RowSet at_least = select(in_c, [&](double v) { return v >= x; });
      const RowSet at_most = select(in_c, [&](double v) { return v <= x; });
      EXPECT_EQ(bsi_less_than(index, bsi_key(x), c), select(in_c, [&](double v) { return v < x; }));
      EXPECT_EQ(gte(index, x, c), at_least);
      EXPECT_EQ(lte(index, x, c), at_most);
      EXPECT_EQ(bsi_at_least(index, bsi_key(x), c), at_least);
      EXPECT_EQ(bsi_at_most(index, bsi_key(x), c), at_most);
    }
    // Raw keys, including those no number has (0, NaN patterns, 2^64 - 1).
    for (uint64_t key :
         {uint64_t{0}, uint64_t{1}, uint64_t{1} << 63, (uint64_t{1} << 63) + 1, UINT64_MAX - 1, UINT64_MAX}) {
      // Here the expected sets compare keys as plain integers. Key 2^63 belongs to zero and 2^63 +
      // 1 to the smallest positive subnormal, so this pair tests a step of one key around zero.
      EXPECT_EQ(bsi_less_than(index, key, c), select(in_c, [&](double v) { return bsi_key(v) < key; }))
          << std::hex << key;
      EXPECT_EQ(bsi_at_least(index, key, c), select(in_c, [&](double v) { return bsi_key(v) >= key; }))
          << std::hex << key;
      EXPECT_EQ(bsi_at_most(index, key, c), select(in_c, [&](double v) { return bsi_key(v) <= key; }))
          << std::hex << key;
    }
  }
  for (const auto& [row, v] : oracle.values) {
    const std::optional<double> got = bsi_value(index, row);
    ASSERT_TRUE(got.has_value()) << row;
    // Both zeros share one key, so a stored -0.0 reads back as 0.0; other values must return bit
    // for bit.
    EXPECT_TRUE(same_bits(*got, v == 0.0 ? 0.0 : v)) << row << " " << *got << " " << v;
  }
  // The loop found a value for each row of the oracle, so an equal count means the index holds no
  // further row, such as one given a NaN.
  EXPECT_EQ(index.existence().cardinality(), oracle.values.size());
}

// Probes: the specials, and some stored values with their two neighbours.
std::vector<double> probes_for(const Oracle& oracle, std::mt19937_64& rng) {
  std::vector<double> probes = special_values();
  for (int i = 0; i < 50; ++i) {
    // The oracle must hold at least one value, or the remainder would divide by zero.
    auto it = std::next(oracle.values.begin(), static_cast<long>(rng() % oracle.values.size()));
    probes.push_back(it->second);
    // The neighbours lie one representable step away, so a strict comparison mistaken for an
    // inclusive one changes the answer.
    probes.push_back(std::nextafter(it->second, kInf));
    probes.push_back(std::nextafter(it->second, -kInf));
  }
  return probes;
}

std::vector<RowSet> candidate_sets(const Oracle& oracle, std::mt19937_64& rng) {
  // The end of a range is exclusive, so covering row 2^32 - 1 takes an end of 2^32, which needs 64
  // bits.
  RowSet all = RowSet::range(0, uint64_t{1} << 32);
  RowSet half, outside;
  for (const auto& [row, v] : oracle.values) {
    if (rng() % 2 == 0) half.add(row);
  }
  // These rows are drawn without looking at the oracle, so rows without a value get among the
  // candidates. Setting the low bit makes them odd, at most 299999.
  for (int i = 0; i < 50; ++i) outside.add(static_cast<Row>(rng() % 300000) | 1u);
  return {all, half, outside, RowSet()};
}

double random_value(std::mt19937_64& rng, const std::vector<double>& specials) {
  switch (rng() % 5) {
    case 0: return specials[rng() % specials.size()];
    case 1: return std::bit_cast<double>(rng());  // any pattern, NaNs included
    // The cast comes before the subtraction, which in unsigned arithmetic would wrap; the range is
    // -1000 to 1000.
    case 2: return static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000);
    case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    // Shifting a signed number right by 0 to 63 places gives integers of every magnitude; a shift
    // of 63 leaves 0 or -1.
    default: return static_cast<double>(static_cast<int64_t>(rng()) >> (rng() % 64));  // up to ±2^63
  }
}

// Queries compare keys as unsigned integers in place of the doubles, which works only if the key
// keeps their order. The fixed list crosses the sign, the step from subnormal to normal at
// 2^-1022, and 2^53; random bit patterns then reach all other exponents.
TEST(BsiKeyTest, KeyOrderIsNumericOrderAndInverts) {
  std::vector<double> ordered = {-kInf,      -1e300,  -kTwo53 - 2, -kTwo53, -1.5,      -1.0,
                                 -0x1p-1022, -3e-310, 0.0,         3e-310,  0x1p-1022, 1.0,
                                 1.5,        kTwo53,  kTwo53 + 2,  0x1p63,  1e300,     kInf};
  for (size_t i = 1; i < ordered.size(); ++i) EXPECT_LT(bsi_key(ordered[i - 1]), bsi_key(ordered[i])) << i;
  EXPECT_EQ(bsi_key(0.0), uint64_t{1} << 63);
  EXPECT_EQ(bsi_key(-0.0), uint64_t{1} << 63);

  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) {
    const double a = std::bit_cast<double>(rng()), b = std::bit_cast<double>(rng());
    if (std::isnan(a) || std::isnan(b)) continue;
    EXPECT_EQ(bsi_key(a) < bsi_key(b), a < b);
    EXPECT_EQ(bsi_key(a) == bsi_key(b), a == b);
    // The way back from key to value is exact except for -0.0, which comes back as 0.0.
    EXPECT_TRUE(same_bits(bsi_key_to_value(bsi_key(a)), a == 0.0 ? 0.0 : a));
  }
}

TEST(BsiTest, RandomValuesAgreeWithBruteForce) {
  const std::vector<double> specials = special_values();
  std::mt19937_64 rng(42);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    BitSlicedIndex index;
    Oracle oracle;
    // A dense block (bitmap containers) and sparse rows beyond it.
    for (Row row = 0; row < 5000; ++row) put(index, oracle, row, random_value(rng, specials));
    for (int i = 0; i < 1000; ++i) {
      const Row row = 70000 + static_cast<Row>(rng() % 200000);
      // A row drawn twice is skipped, since put does not replace a value.
      if (!index.existence().contains(row)) put(index, oracle, row, random_value(rng, specials));
    }
    std::vector<double> probes = probes_for(oracle, rng);
    for (int i = 0; i < 20; ++i) probes.push_back(random_value(rng, specials));
    expect_agrees(index, oracle, probes, candidate_sets(oracle, rng));

    // Removing rows (the extremes among them) leaves stale bounds; replacing
    // values needs a remove first.
    const uint64_t max_key = index.max_key(), min_key = index.min_key();
    // The bounds were read before this first removal and are compared after the last change.
    drop(index, oracle, std::prev(oracle.values.end())->first);
    for (auto it = oracle.values.begin(); it != oracle.values.end();) {
      const Row row = it->first;
      const double v = it->second;
      // The iterator moves on before the drop, which erases the entry it stood on. A row put back
      // lands behind the iterator, so it is not visited a second time.
      ++it;
      // Infinities and the largest finite value are dropped every time because they are likely to
      // hold the bounds; other rows go with a chance of one in three.
      if (v == kInf || v == -kInf || v == std::numeric_limits<double>::max() || rng() % 3 == 0) {
        drop(index, oracle, row);
        if (rng() % 2 == 0) put(index, oracle, row, random_value(rng, specials));
      }
    }
    // Removal does not narrow the bounds and insertion can only widen them, so they may exceed the
    // values still held but not fall short of them.
    EXPECT_GE(index.max_key(), max_key);
    EXPECT_LE(index.min_key(), min_key);
    // The probes still come from the values before the removals, so many of them now ask for a
    // value that is gone.
    expect_agrees(index, oracle, probes, candidate_sets(oracle, rng));
  }
}

// Indexes whose keys leave bits unused: top bit below 63 (negatives only),
// most slices empty (integers), a single repeated value, a gap bit.
TEST(BsiTest, NarrowKeyRangesAgreeWithBruteForce) {
  std::mt19937_64 rng(5);
  struct Case {
    const char* name;
    std::function<double()> gen;
  };
  const std::vector<Case> cases = {
      {"negatives",
       [&] {
         // The mantissa lies in [1, 2) and the exponent in -1000 to 999, so each value is a normal
         // negative number.
         const double mantissa = 1.0 + static_cast<double>(rng() % 1000) / 1000.0;
         return -std::ldexp(mantissa, static_cast<int>(rng() % 2000) - 1000);
       }},
      {"minus infinity only", [] { return -kInf; }},
      {"small integers", [&] { return static_cast<double>(rng() % 50); }},
      {"one value", [] { return 7.25; }},
      {"beyond 2^53", [&] { return kTwo53 * static_cast<double>(1 + rng() % 1000); }},
      // One binade, bit 48 (the 1/16 place) unused: probes with that bit set
      // meet an empty slice while rows with lower bits are still in play.
      {"fractions with a gap bit", [&] { return 1.0 + static_cast<double>(rng() % 32 & ~2u) / 32.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitSlicedIndex index;
    Oracle oracle;
    for (Row row = 0; row < 3000; row += 1 + rng() % 3) put(index, oracle, row, c.gen());
    if (std::string(c.name) == "negatives") {
      // Keys of negative numbers lie below 2^63, the key of zero, so bit 63 is not set in them.
      EXPECT_LT(index.top_bit(), 63);
    }
    std::vector<double> probes = probes_for(oracle, rng);
    // These are all 33 steps from 1 to 2, those with the gap bit included. For instance j = 2
    // gives 1.0625, whose 1/16 place is set, while a generated 23/32 has lost that place and
    // become 21/32.
    for (int j = 0; j <= 32; ++j) probes.push_back(1.0 + j / 32.0);
    expect_agrees(index, oracle, probes, candidate_sets(oracle, rng));
  }
}

// Queries run chunk by chunk (2^16 rows), over words while many rows are in
// play and over row lists once few are: rows spread over several chunks, a
// full chunk, chunks that only the candidates have, rows at chunk edges, and
// candidate sets of every container form and of sizes around the switch.
TEST(BsiTest, ChunkLayoutsAgreeWithBruteForce) {
  const std::vector<double> specials = special_values();
  std::mt19937_64 rng(17);
  BitSlicedIndex index;
  Oracle oracle;
  const auto row = [](uint32_t chunk, uint32_t low) { return static_cast<Row>((chunk << 16) | low); };
  // Few distinct values make equality and ranges answer dense sets too.
  const auto few = [&] { return static_cast<double>(rng() % 24) * 0.5; };
  // A NaN draw leaves its row without a value, so this chunk comes out dense but not quite
  // complete.
  for (uint32_t low = 0; low < 65536; ++low) {
    put(index, oracle, row(0, low), rng() % 4 == 0 ? random_value(rng, specials) : few());
  }
  // At most 700 rows get a value in this chunk, few enough to be walked as a list whatever the
  // candidates are.
  for (int i = 0; i < 700; ++i) {
    const Row r = row(1, static_cast<uint32_t>(rng() % 65536));
    if (!index.existence().contains(r)) put(index, oracle, r, few());
  }
  for (int i = 0; i < 3000; ++i) {
    const Row r = row(2, static_cast<uint32_t>(rng() % 65536));
    if (!index.existence().contains(r)) put(index, oracle, r, random_value(rng, specials));
  }
  // The last row of chunk 4 and the first of chunk 5 are neighbours in different chunks, and
  // UINT32_MAX is the largest row there is. Chunk 3 is left without values.
  for (Row r : {row(4, 65535), row(5, 0), row(5, 1), UINT32_MAX - 1, UINT32_MAX}) put(index, oracle, r, few());

  RowSet all = RowSet::range(0, uint64_t{1} << 32);
  RowSet odd, sparse, across, thresholds, only_empty_chunk;
  for (const auto& [r, v] : oracle.values) {
    if (r % 2 == 1) odd.add(r);
    if (rng() % 100 == 0) sparse.add(r);
  }
  // Takes the last 300 rows of chunk 0, the whole of chunk 1 and the first 300 rows of chunk 2.
  across.add_range(row(0, 65536 - 300), row(2, 300));
  // A chunk walk starts as a list of up to 1024 rows (chunk 2 here), else as
  // words (chunk 0, 1025 rows) that turn into a list once at most 512 rows
  // are left.
  for (uint32_t low = 0; low < 1025; ++low) thresholds.add(row(0, low * 63));
  // Taking rows known to have a value keeps the count at exactly 1024 once the candidates meet the
  // index, the largest size that still starts as a list. The 1025 rows above end at 1024 * 63 =
  // 64512, inside chunk 0.
  const std::vector<Row> in_chunk2 = (index.existence() & RowSet::range(row(2, 0), row(3, 0))).to_vector();
  // The next line reads 1024 rows from the vector, so a shorter one must stop the test here.
  ASSERT_GT(in_chunk2.size(), 1024u);
  thresholds |= RowSet::from_sorted(in_chunk2.data(), 1024);
  // The exclusive end leaves out row 65535 of chunk 4, the one row there with a value, so queries
  // over this set must answer nothing.
  only_empty_chunk.add_range(row(3, 0), row(4, 65535));
  for (Row r = row(0, 0); r < row(0, 3000); ++r) {
    if (rng() % 3 == 0) sparse.add(r);
  }

  // 11.5 is the largest of the few values and 12.0 lies just past it; the number after 3.0 falls
  // between two of them, so it splits ranges without equalling either.
  std::vector<double> probes = {0.0, 5.5, 11.5, 12.0, -1.0, std::nextafter(3.0, kInf)};
  for (int i = 0; i < 10; ++i) probes.push_back(few());
  for (int i = 0; i < 10; ++i) {
    auto it = std::next(oracle.values.begin(), static_cast<long>(rng() % oracle.values.size()));
    probes.push_back(it->second);
  }
  expect_agrees(index, oracle, probes, {all, odd, sparse, across, thresholds, only_empty_chunk});
}

TEST(BsiTest, ZerosNaNAndTheWorkedExample) {
  BitSlicedIndex index;
  const RowSet all = RowSet::range(0, 100);
  bsi_insert(index, 3, -0.0);
  EXPECT_EQ(bsi_equals(index, 0.0, all), RowSet({3}));
  EXPECT_TRUE(same_bits(*bsi_value(index, 3), 0.0));

  // The copy shows that inserting a NaN leaves the index equal to what it was, not merely without
  // row 4.
  const BitSlicedIndex before = index;
  bsi_insert(index, 4, kNaN);
  EXPECT_EQ(index, before);
  EXPECT_TRUE(bsi_equals(index, kNaN, all).empty());
  EXPECT_TRUE(bsi_greater_than(index, kNaN, all).empty());
  EXPECT_FALSE(bsi_value(index, 4).has_value());

  BitSlicedIndex ex;
  const double vals[] = {-kInf, -1.5, 0.0, 2.0, kInf};
  for (Row r = 0; r < 5; ++r) bsi_insert(ex, r, vals[r]);
  EXPECT_EQ(bsi_greater_than(ex, -1.5, all), RowSet({2, 3, 4}));
  EXPECT_EQ(bsi_less_than(ex, bsi_key(2.0), all), RowSet({0, 1, 2}));
  EXPECT_EQ(bsi_equals(ex, 2.0, all), RowSet({3}));
  // Nothing lies above infinity or below minus infinity, so the strict queries are empty although
  // rows hold exactly those values.
  EXPECT_TRUE(bsi_greater_than(ex, kInf, all).empty());
  EXPECT_TRUE(bsi_less_than(ex, bsi_key(-kInf), all).empty());
  EXPECT_EQ(bsi_at_least(ex, bsi_key(0.0), all), RowSet({2, 3, 4}));
  EXPECT_EQ(bsi_at_most(ex, bsi_key(0.0), all), RowSet({0, 1, 2}));
  EXPECT_EQ(bsi_at_least(ex, bsi_key(-kInf), all), RowSet({0, 1, 2, 3, 4}));
  EXPECT_EQ(bsi_at_most(ex, bsi_key(kInf), all), RowSet({0, 1, 2, 3, 4}));
  // The bound tests answer with every row that has a value, still within the
  // candidates.
  BitSlicedIndex two;
  // Row 50 has no value and must stay out even when the bounds alone settle the answer.
  bsi_insert(two, 5, 1.0);
  bsi_insert(two, 6, 2.0);
  EXPECT_EQ(bsi_greater_than(two, 0.0, RowSet({6, 50})), RowSet({6}));
  EXPECT_EQ(bsi_less_than(two, bsi_key(3.0), RowSet({5, 50})), RowSet({5}));
  EXPECT_EQ(bsi_at_least(two, bsi_key(1.0), RowSet({6, 50})), RowSet({6}));
  EXPECT_EQ(bsi_at_most(two, bsi_key(2.0), RowSet({5, 50})), RowSet({5}));

  bsi_remove(ex, 4);
  // The bound stays at infinity after its row is gone. A query above 3.0 therefore cannot be ruled
  // out by the bound and has to find no row among the values.
  EXPECT_EQ(ex.max_key(), bsi_key(kInf));
  EXPECT_TRUE(bsi_greater_than(ex, 3.0, all).empty());
  EXPECT_EQ(bsi_greater_than(ex, 1.0, all), RowSet({3}));
  EXPECT_FALSE(bsi_value(ex, 4).has_value());
  bsi_remove(ex, 4);  // a row without a value changes nothing
  bsi_insert(ex, 4, -7.0);
  EXPECT_EQ(bsi_value(ex, 4), -7.0);
  // Row 1 holds exactly -1.5 and is left out; row 4 is in because of its new value, -7.0.
  EXPECT_EQ(bsi_less_than(ex, bsi_key(-1.5), all), RowSet({0, 4}));
}

TEST(BsiTest, EmptyIndexAnswersNothing) {
  const BitSlicedIndex index;
  const RowSet all = RowSet::range(0, 1000);
  // The bounds start crossed, smallest above largest, which cannot happen once a key has been
  // stored.
  EXPECT_EQ(index.min_key(), UINT64_MAX);
  EXPECT_EQ(index.max_key(), 0u);
  EXPECT_EQ(index.top_bit(), 0);
  for (double x : special_values()) {
    EXPECT_TRUE(bsi_equals(index, x, all).empty());
    EXPECT_TRUE(bsi_greater_than(index, x, all).empty());
    EXPECT_TRUE(bsi_less_than(index, bsi_key(x), all).empty());
  }
  // Every key is at least 0 and at most UINT64_MAX, so only the lack of rows keeps those answers
  // empty.
  for (uint64_t key : {uint64_t{0}, uint64_t{1} << 63, UINT64_MAX}) {
    EXPECT_TRUE(bsi_less_than(index, key, all).empty());
    EXPECT_TRUE(bsi_at_least(index, key, all).empty());
    EXPECT_TRUE(bsi_at_most(index, key, all).empty());
  }
  EXPECT_FALSE(bsi_value(index, 0).has_value());
}

std::vector<RowSet> slices_of(const BitSlicedIndex& index) {
  BitSlicedIndex::Slices scratch;
  // The returned reference may point into scratch, so the sets are copied out while scratch still
  // exists.
  const BitSlicedIndex::Slices& slices = index.slices(scratch);
  return std::vector<RowSet>(slices.begin(), slices.end());
}

// An index of few rows lists their keys; one more row slices them, and a
// sliced index stays so however many rows it loses. Both forms answer every
// query as brute force does, store the same slices and compare equal, and a
// stored index of few rows loads listed again.
TEST(BsiTest, ListedAndSlicedFormsAnswerAlike) {
  const std::vector<double> specials = special_values();
  std::mt19937_64 rng(23);
  // Starts at no rows and goes two past the limit, so both forms and the switch between them are
  // covered.
  for (size_t n = 0; n <= BitSlicedIndex::kListedRows + 2; ++n) {
    SCOPED_TRACE(n);
    BitSlicedIndex index;
    Oracle oracle;
    // Counts the values held, not the draws, because a NaN draw or a repeated row adds nothing.
    while (oracle.values.size() < n) {
      const Row row = static_cast<Row>(rng() % 200000);
      if (!index.existence().contains(row)) put(index, oracle, row, random_value(rng, specials));
    }
    EXPECT_EQ(index.sliced(), index.existence().cardinality() > BitSlicedIndex::kListedRows);
    // probes_for cannot serve here because it needs a stored value and n starts at 0.
    std::vector<double> probes = special_values();
    for (const auto& [row, v] : oracle.values) {
      probes.insert(probes.end(), {v, std::nextafter(v, kInf), std::nextafter(v, -kInf)});
    }
    const std::vector<RowSet> candidates = {RowSet::range(0, uint64_t{1} << 32),
                                            oracle.values.empty() ? RowSet() : RowSet{oracle.values.begin()->first},
                                            RowSet()};
    expect_agrees(index, oracle, probes, candidates);

    // Goes through the stored form: slices, rows and bounds are taken out and a new index is built
    // from them.
    auto reloaded = BitSlicedIndex::from_parts(slices_of(index), index.existence(), index.min_key(), index.max_key(),
                                               index.top_bit());
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ(reloaded->sliced(), index.sliced());
    EXPECT_EQ(*reloaded, index);
    EXPECT_EQ(slices_of(*reloaded), slices_of(index));

    // Shrunk below the limit, the index keeps its slices and still answers.
    if (index.sliced()) {
      BitSlicedIndex shrunk = index;
      Oracle left = oracle;
      // The lowest and the highest row go. From limit + 1 or limit + 2 rows this leaves limit - 1
      // or limit, so both sizes load as listed below.
      drop(shrunk, left, left.values.begin()->first);
      drop(shrunk, left, std::prev(left.values.end())->first);
      EXPECT_TRUE(shrunk.sliced());
      expect_agrees(shrunk, left, probes, candidates);
      auto listed = BitSlicedIndex::from_parts(slices_of(shrunk), shrunk.existence(), shrunk.min_key(),
                                               shrunk.max_key(), shrunk.top_bit());
      ASSERT_TRUE(listed.ok());
      EXPECT_FALSE(listed->sliced());
      // Equality looks at content, not form: a listed and a sliced index with the same keys are
      // equal.
      EXPECT_EQ(*listed, shrunk);
      expect_agrees(*listed, left, probes, candidates);
      // Two rows' values swapped: the same rows and bounds, other keys.
      const auto first = left.values.begin();
      // Keys are compared so that 0.0 and -0.0 count as the same; swapping those would change
      // nothing. If all rows share one key, there is no pair to swap.
      const auto other = std::find_if(first, left.values.end(),
                                      [&](const auto& e) { return bsi_key(e.second) != bsi_key(first->second); });
      if (other != left.values.end()) {
        BitSlicedIndex swapped = *listed;
        bsi_remove(swapped, first->first);
        bsi_remove(swapped, other->first);
        bsi_insert(swapped, first->first, other->second);
        bsi_insert(swapped, other->first, first->second);
        // Rows and bounds still match, so only a comparison of each row's key can tell these
        // apart, against the sliced form as well as the listed one.
        EXPECT_FALSE(swapped == shrunk);
        EXPECT_FALSE(swapped == *listed);
      }
    }
  }
}

// The row of the greatest or smallest value of a group, the first row among
// equal values, in both forms.
TEST(BsiTest, ExtremeRowsAgreeWithBruteForce) {
  std::mt19937_64 rng(31);
  for (size_t n : {size_t{1}, size_t{5}, BitSlicedIndex::kListedRows, size_t{300}}) {
    SCOPED_TRACE(n);
    BitSlicedIndex index;
    Oracle oracle;
    while (oracle.values.size() < n) {
      const Row row = static_cast<Row>(rng() % 5000);
      // Few values, so that groups hold ties.
      if (!index.existence().contains(row)) put(index, oracle, row, static_cast<double>(rng() % 4) - 1.5);
    }
    for (int trial = 0; trial < 50; ++trial) {
      std::vector<Row> group;
      for (const auto& [row, v] : oracle.values) {
        if (rng() % 3 != 0) group.push_back(row);
      }
      // The expected row starts from the front of the group, so the group must not be empty.
      if (group.empty()) group.push_back(oracle.values.begin()->first);
      for (bool greatest : {true, false}) {
        Row expected = group.front();
        for (Row row : group) {
          const double v = oracle.values.at(row), best = oracle.values.at(expected);
          // The strict comparison keeps the earlier row on a tie, and the group ascends by row, so
          // the first of equal values wins.
          if (greatest ? v > best : v < best) expected = row;
        }
        EXPECT_EQ(bsi_extreme_row(index, RowSet::from_sorted(group.data(), group.size()), greatest), expected);
      }
    }
  }
}

TEST(BsiTest, FromPartsRefusesDamagedIndexes) {
  BitSlicedIndex index;
  // Rows are multiples of 7, and the values run from -50.5 to 148.5, so keys fall on both sides of
  // 2^63 and slice 63 is in use.
  for (Row r = 0; r < 200; ++r) bsi_insert(index, r * 7, static_cast<double>(r) - 50.5);
  auto rebuilt = BitSlicedIndex::from_parts(slices_of(index), index.existence(), index.min_key(), index.max_key(),
                                            index.top_bit());
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
  EXPECT_EQ(*rebuilt, index);
  EXPECT_EQ(bsi_greater_than(*rebuilt, 0.0, index.existence()), bsi_greater_than(index, 0.0, index.existence()));

  // The bits of minus infinity are 0xfff0000000000000; inverted, they leave bits 0 to 51 set, so
  // the slices above 51 are empty and a smaller top bit can be tested.
  BitSlicedIndex negatives;
  bsi_insert(negatives, 1, -kInf);  // key 0x000fffffffffffff: top bit 51
  ASSERT_EQ(negatives.top_bit(), 51);

  struct Bad {
    const char* name;
    std::vector<RowSet> slices;
    RowSet existence;
    uint8_t top_bit;
    uint64_t min_key;
    uint64_t max_key;
  };
  const uint64_t lo = index.min_key(), hi = index.max_key();
  std::vector<RowSet> too_few = slices_of(index);
  too_few.pop_back();
  std::vector<RowSet> too_many = slices_of(index);
  too_many.push_back(RowSet({1}));
  std::vector<RowSet> stray = slices_of(index);
  stray[5].add(3);  // row 3 has no value
  // Each case spoils one part and takes the others from a valid index, so a refusal points to that
  // part. Top bit 62 contradicts the rows in slice 63, and a largest key of 2^60 needs a bit above
  // 51. Even an index without rows must bring its 64 sets, hence the case with no slices.
  const std::vector<Bad> bad = {
      {"63 slices", too_few, index.existence(), 63, lo, hi},
      {"65 slices", too_many, index.existence(), 63, lo, hi},
      {"no slices", {}, RowSet(), 0, UINT64_MAX, 0},
      {"top bit 64", slices_of(index), index.existence(), 64, lo, hi},
      {"top bit 255", slices_of(index), index.existence(), 255, lo, hi},
      {"slice above top bit", slices_of(index), index.existence(), 62, lo, hi},
      {"slice row without a value", stray, index.existence(), 63, lo, hi},
      {"lowered top bit", slices_of(negatives), negatives.existence(), 50, negatives.min_key(), negatives.max_key()},
      {"max key above top bit", slices_of(negatives), negatives.existence(), 51, negatives.min_key(),
       uint64_t{1} << 60},
      {"inverted bounds", slices_of(index), index.existence(), 63, hi, lo},
      {"initial bounds with values", slices_of(index), index.existence(), 63, UINT64_MAX, 0},
  };
  for (const Bad& b : bad) {
    auto r = BitSlicedIndex::from_parts(b.slices, b.existence, b.min_key, b.max_key, b.top_bit);
    ASSERT_FALSE(r.ok()) << b.name;
    // The refusal must be an ordinary error that names the kind of index, not a crash or a
    // half-built result.
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData) << b.name;
    EXPECT_NE(r.error().message().find("numeric index"), std::string::npos) << r.error().message();
  }
  // Removing every row leaves widened bounds over no values: still valid.
  BitSlicedIndex drained = index;
  // Walks the rows of the untouched index, so the set being walked does not change under the
  // removals.
  index.existence().for_each([&](Row r) { bsi_remove(drained, r); });
  auto reloaded = BitSlicedIndex::from_parts(slices_of(drained), drained.existence(), drained.min_key(),
                                             drained.max_key(), drained.top_bit());
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(*reloaded, drained);
  EXPECT_TRUE(bsi_less_than(*reloaded, UINT64_MAX, RowSet::range(0, 2000)).empty());
  // An empty index is valid with empty slices and the initial bounds.
  auto empty = BitSlicedIndex::from_parts(std::vector<RowSet>(64), RowSet(), UINT64_MAX, 0, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, BitSlicedIndex());
}

// The legacy 32-bit key of a float: top bit flipped for a clear sign bit,
// every bit inverted for a set one.
uint32_t legacy_key(float f) {
  // For example 1.5f is 0x3fc00000 and gets 0xbfc00000; -1.0f is 0xbf800000 and gets 0x407fffff.
  // Here the zeros differ: 0.0f gets 0x80000000 and -0.0f gets 0x7fffffff, so a rebuild has to
  // join them.
  const uint32_t b = std::bit_cast<uint32_t>(f);
  return (b & 0x80000000u) != 0 ? ~b : b ^ 0x80000000u;
}

// Only set bits are written, so the row must be new: bits of an earlier value would remain. NaN
// rows enter the existence set as well, unlike in the 64-bit index.
void legacy_put(BitSlicedIndexV1& legacy, Row row, float f) {
  legacy.existence.add(row);
  const uint32_t k = legacy_key(f);
  for (int i = 0; i < 32; ++i) {
    if ((k >> i) & 1) legacy.slices[i].add(row);
  }
}

TEST(BsiV1Test, SingleValueLoadsAsSixtyFourBitIndex) {
  BitSlicedIndexV1 legacy;
  legacy_put(legacy, 7, 1.5f);
  const BitSlicedIndex index = rebuild_bsi_from_v1(legacy);
  EXPECT_EQ(bsi_value(index, 7), 1.5);
  // The legacy form has 32 slices. Top bit 63 shows that the key was made anew from the widened
  // value, not copied.
  EXPECT_EQ(index.top_bit(), 63);
  EXPECT_EQ(index.existence(), RowSet({7}));
}

TEST(BsiV1Test, RebuildAgreesWithBruteForce) {
  std::mt19937_64 rng(99);
  const float finf = std::numeric_limits<float>::infinity();
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const float ftiny = std::numeric_limits<float>::denorm_min();
  const float fmax = std::numeric_limits<float>::max();
  // 16777216 is 2^24, from where floats skip odd integers; 0.1f must come back as the double equal
  // to that float, not as 0.1.
  const std::vector<float> specials = {0.0f,       -0.0f,  finf, -finf, fnan, -fnan, std::bit_cast<float>(0x7f800001u),
                                       ftiny,      -ftiny, fmax, -fmax, 0.1f, -2.5f, 16777216.0f,
                                       16777218.0f};
  BsiV1FieldMap legacy;
  std::map<std::string, std::map<Row, float>> floats;
  for (const char* field : {"size", "score"}) {
    BitSlicedIndexV1& l = legacy[field];
    // Stored bounds and top bit are garbage on purpose: they are not used.
    l.min_key = 12345;
    l.max_key = 7;
    l.top_bit = 200;
    // Steps of 1 to 20 rows leave gaps for stray rows, and 70000 rows reach past the first chunk
    // of 65536.
    for (Row row = 0; row < 70000; row += 1 + static_cast<Row>(rng() % 20)) {
      const float f =
          rng() % 4 == 0 ? specials[rng() % specials.size()] : std::bit_cast<float>(static_cast<uint32_t>(rng()));
      legacy_put(l, row, f);
      floats[field][row] = f;
    }
    // Damaged slice rows outside the existence set, between its rows and
    // beyond them, are ignored.
    Row stray = 1;
    while (l.existence.contains(stray)) ++stray;
    l.slices[3].add(stray);
    l.slices[3].add(70001);
  }
  // Naming the field creates it with no rows, and it must still appear in the result as an empty
  // index.
  legacy["empty"];
  const BsiFieldMap converted = rebuild_bsi_fields_from_v1(legacy);

  ASSERT_EQ(converted.size(), 3u);
  EXPECT_EQ(converted.at("empty"), BitSlicedIndex());
  for (const auto& [field, rows] : floats) {
    SCOPED_TRACE(field);
    BitSlicedIndex expected;
    for (const auto& [row, f] : rows) {
      // Widening a float to double is exact, so an index filled by insertion is the right answer
      // for the rebuild, and the two must compare equal.
      if (!std::isnan(f)) bsi_insert(expected, row, static_cast<double>(f));
    }
    const BitSlicedIndex& got = converted.at(field);
    EXPECT_EQ(got, expected);
    for (const auto& [row, f] : rows) {
      const std::optional<double> v = bsi_value(got, row);
      // The legacy index listed the row, but a NaN has no value in the new one.
      if (std::isnan(f)) {
        EXPECT_FALSE(v.has_value()) << row;
      } else {
        ASSERT_TRUE(v.has_value()) << row;
        EXPECT_TRUE(same_bits(*v, f == 0.0f ? 0.0 : static_cast<double>(f))) << row;
      }
    }
  }
}

}  // namespace
}  // namespace brindlex
