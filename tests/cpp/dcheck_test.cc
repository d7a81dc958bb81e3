/*
 * Pins both builds of BX_DCHECK: switched on, it evaluates its condition once and aborts when that
 * is false, printing file, line and expression; switched off, it never evaluates it.
 */
#include "common/dcheck.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

#if BRINDLEX_DCHECK
TEST(DcheckDeathTest, AFalseInvariantAbortsNamingItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int evaluated = 0;
  BX_DCHECK(++evaluated == 1);
  EXPECT_EQ(evaluated, 1);
  EXPECT_DEATH(BX_DCHECK(evaluated + 1 == 3), "dcheck_test.cc:[0-9]+: invariant failed: evaluated \\+ 1 == 3");
}
#else
TEST(DcheckTest, OffTheConditionIsNotEvaluated) {
  int evaluated = 0;
  BX_DCHECK(++evaluated == 5);
  EXPECT_EQ(evaluated, 0);
}
#endif

}  // namespace
}  // namespace brindlex
