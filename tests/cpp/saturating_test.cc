/*
 * Checks saturating unsigned arithmetic on every ordered pair of boundary values, taking expected
 * sums and products from exact 128-bit results, and pins the limit to the first operand's type.
 */
#include "common/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brindlex {
namespace {

// The exact result in 128 bits, clamped to the type: the oracle.
template <class T>
T clamp_wide(unsigned __int128 exact) {
  return exact > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(exact);
}

template <class T>
void check_all_pairs() {
  const T max = std::numeric_limits<T>::max();
  // The middle values straddle the limit: for uint16_t, 32767 + 32768 is exactly 65535, while
  // 32768 + 32768 must clamp.
  const T values[] = {0, 1, 2, 3, static_cast<T>(max / 2), static_cast<T>(max / 2 + 1), static_cast<T>(max - 1), max};
  for (T a : values) {
    for (T b : values) {
      // Widened before the arithmetic, so even the largest uint64_t product, below 2^128, cannot
      // wrap in the oracle.
      const auto wa = static_cast<unsigned __int128>(a), wb = static_cast<unsigned __int128>(b);
      EXPECT_EQ(saturating_add(a, b), clamp_wide<T>(wa + wb)) << +a << " + " << +b;
      EXPECT_EQ(saturating_mul(a, b), clamp_wide<T>(wa * wb)) << +a << " * " << +b;
      EXPECT_EQ(saturating_sub(a, b), a >= b ? static_cast<T>(a - b) : T{0}) << +a << " - " << +b;
    }
    T n = a;
    saturating_increment(n);
    EXPECT_EQ(n, clamp_wide<T>(static_cast<unsigned __int128>(a) + 1)) << +a;
  }
}

TEST(SaturatingTest, MatchesWideArithmeticClampedToEachType) {
  check_all_pairs<uint16_t>();
  check_all_pairs<uint32_t>();
  check_all_pairs<uint64_t>();
}

TEST(SaturatingTest, TheFirstOperandChoosesTheType) {
  const uint32_t words = UINT32_MAX;
  EXPECT_EQ(saturating_add(words, 1), UINT32_MAX);
  EXPECT_EQ(saturating_add(uint64_t{words}, 1), uint64_t{UINT32_MAX} + 1);
  // The product is 2^64, one past the maximum; static_assert also requires the call to work at
  // compile time.
  static_assert(saturating_mul(uint64_t{1} << 32, uint64_t{1} << 32) == UINT64_MAX);
}

}  // namespace
}  // namespace brindlex
