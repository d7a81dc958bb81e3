// The read gate of a store handle, as the engine sees it: the operations that
// pass the gate themselves (aggregation) name this interface, and the store
// handle implements it.
//
// Passing the gate (`acquire_read_gate`): first the handle's health check (a
// poisoned handle fails with RecoveryRequiredError and its poison text); then,
// on a handle whose reads take no lock, an empty hold at once; otherwise the
// gate lock shared, then the process lock in mode "read". When the process
// lock fails, the gate lock is given back before the failure is returned.
#pragma once

#include <memory>
#include <utility>

#include "common/io_error.h"
#include "index/pending_exception.h"

namespace brindlex {

// The locks that one pass of the gate holds. Destroying the hold releases
// them (`release_gate`): the process lock first, then the gate lock. An empty
// hold releases nothing. Move-only.
class GateHold {
 public:
  // What a non-empty hold owns. The implementer's destructor releases the
  // process lock before the gate lock (declaring the gate lock's guard first
  // gives that order).
  class Locks {
   public:
    virtual ~Locks() = default;
  };

  GateHold() = default;
  explicit GateHold(std::unique_ptr<Locks> locks) : locks_(std::move(locks)) {}
  GateHold(GateHold&&) noexcept = default;
  GateHold& operator=(GateHold&&) noexcept = default;

 private:
  std::unique_ptr<Locks> locks_;
};

class ReadGate {
 public:
  virtual ~ReadGate() = default;
  virtual Result<GateHold, PendingException> acquire_read_gate() = 0;
};

}  // namespace brindlex
