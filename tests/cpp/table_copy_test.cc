#include "common/table_copy.h"

#include <gtest/gtest.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <set>

namespace brindlex {
namespace {

// The objects alive, by address, and the destructions of objects that were
// never built, which is what destroying a half-built abseil copy does. A
// copy fails with bad_alloc once `copies_left` reaches 0 (negative: never),
// as an allocation part way through a copy of a table does.
struct Census {
  static inline std::set<const void*> live;
  static inline int stray = 0;
  static inline int copies_left = -1;
};

struct Tracked {
  int value;
  explicit Tracked(int v) : value(v) { Census::live.insert(this); }
  Tracked(const Tracked& other) : value(other.value) {
    if (Census::copies_left == 0) throw std::bad_alloc();
    if (Census::copies_left > 0) --Census::copies_left;
    Census::live.insert(this);
  }
  Tracked(Tracked&& other) noexcept : value(other.value) { Census::live.insert(this); }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    if (Census::live.erase(this) == 0) ++Census::stray;
  }
  bool operator==(const Tracked& other) const { return value == other.value; }
};

struct TrackedHash {
  size_t operator()(const Tracked& t) const { return std::hash<int>{}(t.value); }
};

// An allocator that refuses while `refuse` is set and counts frees of
// memory it never gave (which it does not pass on).
struct Allocations {
  static inline bool refuse = false;
  static inline std::set<const void*> given;
  static inline int stray = 0;
};

template <class T>
struct RefusingAllocator {
  using value_type = T;
  RefusingAllocator() = default;
  template <class U>
  RefusingAllocator(const RefusingAllocator<U>&) {}  // NOLINT: rebinding converts implicitly
  T* allocate(size_t n) {
    if (Allocations::refuse) throw std::bad_alloc();
    T* p = std::allocator<T>().allocate(n);
    Allocations::given.insert(p);
    return p;
  }
  void deallocate(T* p, size_t n) {
    if (Allocations::given.erase(p) == 0) {
      ++Allocations::stray;
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const RefusingAllocator<U>&) const {
    return true;
  }
};

using TrackedMap = absl::flat_hash_map<int, Tracked>;
using TrackedSet = absl::flat_hash_set<Tracked, TrackedHash>;
using RefusingMap = absl::flat_hash_map<int, Tracked, absl::Hash<int>, std::equal_to<int>,
                                        RefusingAllocator<std::pair<const int, Tracked>>>;

constexpr int kEntries = 300;

class TableCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Census::stray = 0;
    Census::copies_left = -1;
    Allocations::refuse = false;
    Allocations::stray = 0;
  }
  void TearDown() override {
    Census::copies_left = -1;
    Allocations::refuse = false;
  }

  // copy() under a failure at each element's copy in turn: each attempt
  // throws bad_alloc, and what it built is destroyed without a stray
  // destruction. Then the copy made without a failure.
  template <class Copy>
  auto copy_failing_at_each_element(Copy&& copy) {
    for (int k = 0; k < kEntries; ++k) {
      Census::copies_left = k;
      EXPECT_THROW(copy(), std::bad_alloc) << k;
    }
    Census::copies_left = -1;
    EXPECT_EQ(Census::stray, 0);
    return copy();
  }
};

TEST_F(TableCopyTest, AMapCopyThatFailsPartWayIsDestructible) {
  TrackedMap source;
  for (int i = 0; i < kEntries; ++i) source.emplace(i, Tracked(i));
  EXPECT_EQ(copy_failing_at_each_element([&] { return copy_table(source); }), source);
  // With a copy of the caller's for the values.
  auto doubled_copy = [](const Tracked& t) {
    Tracked copy(t);
    copy.value *= 2;
    return copy;
  };
  const TrackedMap doubled = copy_failing_at_each_element([&] { return copy_table(source, doubled_copy); });
  ASSERT_EQ(doubled.size(), source.size());
  for (const auto& [key, t] : doubled) EXPECT_EQ(t.value, 2 * key);
  EXPECT_EQ(Census::stray, 0);
}

TEST_F(TableCopyTest, ASetCopyThatFailsPartWayIsDestructible) {
  TrackedSet source;
  for (int i = 0; i < kEntries; ++i) source.emplace(i);
  EXPECT_EQ(copy_failing_at_each_element([&] { return copy_table(source); }), source);
  EXPECT_EQ(Census::stray, 0);
}

// A table built by inserting, under a failure at each element's copy in
// turn and under a refused growth part way, is abandoned rather than
// destroyed half built.
TEST_F(TableCopyTest, ATableFilledPartWayIsDestructible) {
  TrackedSet source;
  for (int i = 0; i < kEntries; ++i) source.emplace(i);
  auto fill = [&] {
    return filled_table<TrackedSet>([&](TrackedSet& table) {
      for (const Tracked& t : source) table.insert(t);
    });
  };
  EXPECT_EQ(copy_failing_at_each_element(fill), source);

  // From `refused` on, the table's next growth is refused (each growth up to
  // the table's last, at some 220 elements, is met).
  for (int refused = 0; refused < 200; refused += 29) {
    EXPECT_THROW((filled_table<RefusingMap>([&](RefusingMap& table) {
                   for (int i = 0; i < kEntries; ++i) {
                     Allocations::refuse = i >= refused;
                     table.emplace(i, Tracked(i));
                   }
                 })),
                 std::bad_alloc)
        << refused;
    Allocations::refuse = false;
  }
  EXPECT_EQ(Allocations::stray, 0);
  EXPECT_EQ(Census::stray, 0);
}

// A table whose slots cannot be allocated is left empty and usable, never
// with the capacity it did not get.
TEST_F(TableCopyTest, ARefusedTableIsLeftEmpty) {
  RefusingMap source;
  for (int i = 0; i < kEntries; ++i) source.emplace(i, Tracked(i));
  Allocations::refuse = true;
  EXPECT_THROW(copy_table(source), std::bad_alloc);
  RefusingMap table;
  EXPECT_THROW(reserve_empty_table(table, kEntries), std::bad_alloc);
  Allocations::refuse = false;
  EXPECT_TRUE(table.empty());
  table.emplace(1, Tracked(1));
  EXPECT_EQ(table.at(1).value, 1);
  EXPECT_EQ(copy_table(source), source);
  EXPECT_EQ(Allocations::stray, 0);
  EXPECT_EQ(Census::stray, 0);
}

}  // namespace
}  // namespace brindlex
