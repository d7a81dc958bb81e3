// Where a store open spends its time, for the benchmarks. The open's steps
// lie in several units (the admission, the snapshot's pass, the install), so
// each one times itself into the profile of the open running on its thread
// instead of handing a record through every call between them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brindlex {

enum class OpenPhase : uint8_t {
  // The pass over snapshot.bin, its checksum included.
  kPass,
  // The indexing of the table of where each term's data lies, which the
  // pass appends to as it reads (a part of kPass).
  kTermDirectory,
  // What the open does for the maps derived from the snapshot (the external
  // ids', the field names, the field presence); a map built when a call
  // first needs it is paid by that call.
  kDerivedMaps,
};
inline constexpr size_t kOpenPhaseCount = 3;

struct OpenProfile {
  uint64_t phase_ns[kOpenPhaseCount] = {};
  // The whole open, from its first step to the handle it answers.
  uint64_t open_ns = 0;
};

// The profile of the last open begun on this thread; all zero before one.
const OpenProfile& last_open_profile();

// Begins this thread's profile of an open; records the open's own time when
// it goes out of scope.
class OpenProfileScope {
 public:
  OpenProfileScope();
  ~OpenProfileScope();
  OpenProfileScope(const OpenProfileScope&) = delete;
  OpenProfileScope& operator=(const OpenProfileScope&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Adds the time of its scope to one phase of this thread's profile; a phase
// timed in several scopes adds them up.
class OpenPhaseTimer {
 public:
  explicit OpenPhaseTimer(OpenPhase phase) : phase_(phase), start_(std::chrono::steady_clock::now()) {}
  ~OpenPhaseTimer();
  OpenPhaseTimer(const OpenPhaseTimer&) = delete;
  OpenPhaseTimer& operator=(const OpenPhaseTimer&) = delete;

 private:
  OpenPhase phase_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace brindlex
