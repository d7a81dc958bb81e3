#include "common/row_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace brindlex {
namespace {

// Set algebra against std::set on random members.
TEST(RowSetTest, AlgebraMatchesStdSet) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::set<Row> a, b;
    RowSet ra, rb;
    for (int i = 0; i < 3000; ++i) {
      Row x = rng() % 200000, y = rng() % 200000;
      a.insert(x);
      ra.add(x);
      b.insert(y);
      rb.add(y);
    }
    std::vector<Row> u, n, d;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(u));
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(n));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d));
    EXPECT_EQ((ra | rb).to_vector(), u);
    EXPECT_EQ((ra & rb).to_vector(), n);
    EXPECT_EQ((ra - rb).to_vector(), d);
    EXPECT_EQ(ra.and_cardinality(rb), n.size());
    EXPECT_EQ(ra.intersects(rb), !n.empty());

    std::vector<Row> desc;
    ra.for_each_desc([&](Row r) { desc.push_back(r); });
    EXPECT_EQ(desc, std::vector<Row>(a.rbegin(), a.rend()));

    uint64_t pos = 0;
    for (Row r : a) EXPECT_EQ(ra.position(r), pos++);
  }
}

// add() appends to the last container directly when the row falls in it.
// Adds that mostly ascend, with repeats, steps back, runs past the list limit
// of 4096 (dense rounds turn chunks into bitsets), removes that leave spare
// list room, ranges (run containers) and new chunks, against std::set. The
// validating decoder of the portable form checks every container's order
// and cardinality.
TEST(RowSetTest, AddInTheLastChunkMatchesStdSet) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::set<Row> expect;
    RowSet set;
    Row at = static_cast<Row>(rng() % 70000);
    for (int i = 0; i < 20000; ++i) {
      if (i % 7000 == 6999) at += 65536;
      const uint32_t pick = rng() % 1000;
      if (pick < 800) {
        at += 1 + rng() % (round % 2 == 0 ? 4 : 40);
      } else if (pick < 900) {
        at -= std::min<Row>(at, rng() % 300);
      } else if (pick < 990 && !expect.empty()) {
        const Row gone = *expect.rbegin() - std::min<Row>(*expect.rbegin(), rng() % 50);
        expect.erase(gone);
        set.remove(gone);
        continue;
      } else if (pick < 995) {
        const Row hi = at + 1 + rng() % 100;
        for (Row r = at; r < hi; ++r) expect.insert(r);
        set.add_range(at, hi);
        at = hi;
        continue;
      }
      expect.insert(at);
      set.add(at);
    }
    ASSERT_EQ(set.to_vector(), std::vector<Row>(expect.begin(), expect.end()));
    ASSERT_EQ(set.cardinality(), expect.size());
    std::string bytes;
    set.encode_portable(bytes);
    Result<RowSet, std::string> decoded = RowSet::decode_portable(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, set);
  }
}

TEST(RowSetTest, EmptyAndMovedFromSetsBehave) {
  RowSet empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.cardinality(), 0u);
  EXPECT_FALSE(empty.min().has_value());
  EXPECT_FALSE(empty.position(0).has_value());
  RowSet a{1, 2, 3};
  RowSet b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a, RowSet());
  EXPECT_EQ(b.cardinality(), 3u);
  EXPECT_EQ(RowSet::range(5, 8).to_vector(), (std::vector<Row>{5, 6, 7}));
  EXPECT_EQ(RowSet::range(UINT32_MAX, uint64_t{1} << 32).max(), UINT32_MAX);
}

// A set holding every container form in several chunks: a short list (0), a
// bitset (1), a full chunk (2), runs (3), a list of exactly 4096 and a bitset
// of 4097 members (4, 6), the first and last row of a chunk (5), and rows up
// to 2^32 - 1 (0xFFFF). Chunk 7 stays empty.
RowSet mixed_set(std::mt19937& rng) {
  RowSet s;
  const auto at = [](uint32_t key, uint32_t low) { return (key << 16) | low; };
  for (int i = 0; i < 100; ++i) s.add(at(0, rng() % 65536));
  for (int i = 0; i < 30000; ++i) s.add(at(1, rng() % 65536));
  s.add_range(uint64_t{2} << 16, uint64_t{3} << 16);
  for (uint32_t lo = 17; lo < 60000; lo += 5000) s.add_range(at(3, lo), at(3, lo + 1 + rng() % 3000));
  for (uint32_t low = 0; s.chunk_count() < 5 || s.chunk_cardinality(4) < 4096; low += 16) s.add(at(4, low));
  s.add(at(5, 0));
  s.add(at(5, 65535));
  for (uint32_t low = 0; s.chunk_count() < 7 || s.chunk_cardinality(6) < 4097; low += 13) s.add(at(6, low));
  s.add_range(uint64_t{UINT32_MAX} - 70, uint64_t{1} << 32);
  return s;
}

// The low values of the members of chunk `key`, from the member list.
std::vector<uint16_t> members_of_chunk(const RowSet& s, uint16_t key) {
  std::vector<uint16_t> out;
  for (Row r : s.to_vector()) {
    if ((r >> 16) == key) out.push_back(static_cast<uint16_t>(r & 0xFFFF));
  }
  return out;
}

TEST(RowSetChunkTest, ChunksReadBackTheMembers) {
  std::mt19937 rng(3);
  const RowSet s = mixed_set(rng);
  ASSERT_EQ(s.chunk_count(), 8u);
  const uint8_t* forms = s.raw()->high_low_container.typecodes;
  EXPECT_EQ(forms[0], ARRAY_CONTAINER_TYPE_CODE);
  EXPECT_EQ(forms[1], BITSET_CONTAINER_TYPE_CODE);
  EXPECT_EQ(forms[2], RUN_CONTAINER_TYPE_CODE);
  EXPECT_EQ(forms[3], RUN_CONTAINER_TYPE_CODE);
  EXPECT_EQ(forms[4], ARRAY_CONTAINER_TYPE_CODE);
  EXPECT_EQ(forms[6], BITSET_CONTAINER_TYPE_CODE);
  EXPECT_EQ(RowSet().chunk_count(), 0u);
  EXPECT_FALSE(RowSet().find_chunk(0).has_value());
  EXPECT_FALSE(s.find_chunk(7).has_value());
  EXPECT_FALSE(s.find_chunk(0xFFFE).has_value());
  std::vector<uint64_t> scratch(RowSet::kChunkWords);
  for (size_t i = 0; i < s.chunk_count(); ++i) {
    const uint16_t key = s.chunk_key(i);
    SCOPED_TRACE(key);
    const std::vector<uint16_t> expected = members_of_chunk(s, key);
    EXPECT_EQ(s.find_chunk(key), i);
    EXPECT_EQ(s.chunk_cardinality(i), expected.size());

    std::vector<uint16_t> values(expected.size());
    EXPECT_EQ(s.chunk_values(i, values.data()), expected.size());
    EXPECT_EQ(values, expected);

    // Scratch starts as garbage: every selected word must be written.
    const uint64_t masks[] = {~uint64_t{0}, 1, uint64_t{1} << 63, 0x00F0'0000'0000'0F01ULL,
                              rng() | (uint64_t{rng()} << 32)};
    for (uint64_t blocks : masks) {
      std::fill(scratch.begin(), scratch.end(), 0xA5A5A5A5A5A5A5A5ULL);
      const uint64_t* words = s.chunk_words(i, scratch.data(), blocks);
      std::vector<uint64_t> want(RowSet::kChunkWords, 0);
      for (uint16_t v : expected) want[v >> 6] |= uint64_t{1} << (v & 63);
      for (size_t w = 0; w < RowSet::kChunkWords; ++w) {
        if ((blocks >> (w / RowSet::kChunkBlockWords)) & 1) {
          ASSERT_EQ(words[w], want[w]) << w << " " << blocks;
        }
      }
    }
  }
}

TEST(RowSetChunkTest, AppendedChunksRebuildTheSet) {
  std::mt19937 rng(4);
  const RowSet s = mixed_set(rng);
  RowSet from_words, from_values;
  std::vector<uint64_t> scratch(RowSet::kChunkWords);
  for (size_t i = 0; i < s.chunk_count(); ++i) {
    const uint16_t key = s.chunk_key(i);
    from_words.append_chunk(key, s.chunk_words(i, scratch.data()));
    std::vector<uint16_t> values(s.chunk_cardinality(i));
    s.chunk_values(i, values.data());
    from_values.append_chunk_values(key, values.data(), values.size());
  }
  for (const RowSet* built : {&from_words, &from_values}) {
    EXPECT_EQ(*built, s);
    EXPECT_EQ(built->to_vector(), s.to_vector());
    // The validating decoder rejects containers of the wrong form or count.
    std::string bytes;
    built->encode_portable(bytes);
    auto decoded = RowSet::decode_portable(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, s);
  }

  // Empty chunks add nothing; appending follows members already present.
  const std::vector<uint64_t> zeros(RowSet::kChunkWords, 0);
  RowSet t{5, 70000};
  t.append_chunk(2, zeros.data());
  t.append_chunk_values(3, nullptr, 0);
  EXPECT_EQ(t.chunk_count(), 2u);
  const uint16_t low[] = {0, 9, 65535};
  t.append_chunk_values(4, low, 3);
  EXPECT_EQ(t.to_vector(), (std::vector<Row>{5, 70000, 4u << 16, (4u << 16) + 9, (5u << 16) - 1}));
  EXPECT_DEATH(t.append_chunk_values(4, low, 3), "");
  EXPECT_DEATH(t.append_chunk(1, s.chunk_words(0, scratch.data())), "");
}

TEST(RowSetChunkTest, ChunkContainsAgreesWithContains) {
  std::mt19937 rng(5);
  const RowSet s = mixed_set(rng);
  // Short and long probe lists, so that lists are both searched and spread.
  for (size_t n : {size_t{1}, size_t{7}, size_t{200}, size_t{3000}}) {
    for (size_t i = 0; i < s.chunk_count(); ++i) {
      const uint16_t key = s.chunk_key(i);
      const std::vector<uint16_t> members = members_of_chunk(s, key);
      std::set<uint16_t> probe_set = {0, 65535};
      while (probe_set.size() < n) {
        probe_set.insert(rng() % 2 == 0 ? members[rng() % members.size()] : static_cast<uint16_t>(rng()));
      }
      const std::vector<uint16_t> probes(probe_set.begin(), probe_set.end());
      std::vector<uint8_t> member(probes.size(), 7);
      const size_t count = s.chunk_contains(i, probes.data(), probes.size(), member.data());
      size_t want_count = 0;
      for (size_t j = 0; j < probes.size(); ++j) {
        const bool want = s.contains((Row{key} << 16) | probes[j]);
        ASSERT_EQ(member[j], want ? 1 : 0) << key << " " << probes[j] << " of " << n;
        want_count += want;
      }
      EXPECT_EQ(count, want_count);
    }
  }
}

// Against a count that uses no popcount instruction.
TEST(RowSetChunkTest, CountBitsAgreesWithPlainCount) {
  std::mt19937_64 rng(6);
  std::vector<uint64_t> words(RowSet::kChunkWords);
  for (uint64_t& w : words) w = rng() & rng();
  words[0] = 0;
  words[1] = ~uint64_t{0};
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{16}, size_t{1000}, RowSet::kChunkWords}) {
    uint64_t want = 0;
    for (size_t i = 0; i < n; ++i) {
      for (uint64_t w = words[i]; w != 0; w &= w - 1) ++want;
    }
    EXPECT_EQ(RowSet::count_bits(words.data(), n), want) << n;
  }
}

}  // namespace
}  // namespace brindlex
