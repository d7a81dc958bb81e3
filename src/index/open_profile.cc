#include "index/open_profile.h"

namespace brindlex {
namespace {

thread_local OpenProfile thread_profile;
// Whether an open is running on this thread: the timed steps may also be
// called outside one (by tests and benchmarks), and those leave the profile
// alone.
thread_local bool profiling = false;

uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<uint64_t>(ns.count());
}

}  // namespace

const OpenProfile& last_open_profile() { return thread_profile; }

OpenProfileScope::OpenProfileScope() : start_(std::chrono::steady_clock::now()) {
  thread_profile = OpenProfile();
  profiling = true;
}

OpenProfileScope::~OpenProfileScope() {
  thread_profile.open_ns = elapsed_ns(start_);
  profiling = false;
}

OpenPhaseTimer::~OpenPhaseTimer() {
  if (profiling) thread_profile.phase_ns[static_cast<size_t>(phase_)] += elapsed_ns(start_);
}

}  // namespace brindlex
