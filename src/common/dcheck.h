// BX_DCHECK(condition): an invariant the code relies on, as its header
// states it (a REQUIRES, a size, an order). With BRINDLEX_DCHECK on (the
// default build, which the tests and the sanitizer builds use) a false
// condition prints itself and its place to standard error and aborts; with
// it off (the benchmark build) the condition is not evaluated. Only for
// checks that cost little next to the work around them.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace brindlex {

[[noreturn]] inline void dcheck_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace brindlex

#if BRINDLEX_DCHECK
#define BX_DCHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::brindlex::dcheck_failed(#condition, __FILE__, __LINE__))
#else
#define BX_DCHECK(condition) static_cast<void>(sizeof(!(condition)))
#endif
