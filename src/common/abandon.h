// Leaving behind an object whose destructor cannot run safely.
//
// A hash table whose growth failed with bad_alloc is corrupt (abseil sets the
// new capacity before it allocates the new slots), and destroying it reads
// past its slots. An object that may hold one is abandoned instead: a new
// empty object is built in its place without running the old one's
// destructor, so whatever the old one owned is leaked and never touched
// again. The empty object must allocate nothing.
#pragma once

#include <memory>

namespace brindlex {

template <class T>
void abandon(T& damaged) noexcept {
  std::construct_at(&damaged);
}

}  // namespace brindlex
