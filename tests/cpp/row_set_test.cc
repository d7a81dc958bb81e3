#include "common/row_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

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

}  // namespace
}  // namespace brindlex
