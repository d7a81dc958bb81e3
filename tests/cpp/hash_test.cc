#include "common/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlex {
namespace {

// same_bytes against std::string equality: every length up to past the
// inline cases, with texts equal and differing at each single position
// (the first and last bytes the overlapping loads read included), and texts
// of different lengths sharing a prefix.
TEST(SameBytesTest, AgreesWithStringEquality) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string a(n, '\0');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + (i * 7) % 26);
    // Views into larger buffers, so that no compare may read past the text.
    const std::string padded_a = a + "#";
    std::string b = a;
    EXPECT_TRUE(same_bytes(std::string_view(padded_a).substr(0, n), b)) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string c = a;
      c[i] = static_cast<char>(c[i] ^ 0x20);
      EXPECT_EQ(same_bytes(a, c), a == c) << n << " " << i;
      EXPECT_FALSE(same_bytes(c, a)) << n << " " << i;
    }
    EXPECT_FALSE(same_bytes(a, a + "x")) << n;
    EXPECT_FALSE(same_bytes(a + "x", a)) << n;
  }
}

}  // namespace
}  // namespace brindlex
