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

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "common/io_error.h"
#include "index/pending_exception.h"

namespace brindlex {

// The locks that one pass of a gate holds. Destroying the hold, or
// release_gate(), releases them; an empty hold releases nothing. Move-only.
//
// The implementer's lock object lives inside the hold, so passing a gate
// allocates nothing. It must be nothrow move-constructible, a moved-from
// object must release nothing, and its destructor releases in the gate's
// order (the process lock first, then the gate lock).
class GateHold {
 public:
  // Room for the implementer's lock object.
  static constexpr size_t kLocksBytes = 96;

  GateHold() = default;
  template <class Locks>
    requires(!std::is_same_v<std::remove_cvref_t<Locks>, GateHold>)
  explicit GateHold(Locks&& locks) {
    using L = std::remove_cvref_t<Locks>;
    static_assert(sizeof(L) <= kLocksBytes && alignof(L) <= alignof(std::max_align_t),
                  "the lock object must fit the hold");
    static_assert(std::is_nothrow_move_constructible_v<L>);
    ::new (static_cast<void*>(storage_)) L(std::forward<Locks>(locks));
    ops_ = &kOpsOf<L>;
  }
  GateHold(GateHold&& other) noexcept { take(other); }
  GateHold& operator=(GateHold&& other) noexcept {
    if (this != &other) {
      release_gate();
      take(other);
    }
    return *this;
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { release_gate(); }

  bool holds_locks() const { return ops_ != nullptr; }

  // Releases the locks now; the hold is empty afterwards.
  void release_gate() {
    if (ops_ == nullptr) return;
    const Ops* ops = std::exchange(ops_, nullptr);
    ops->destroy(storage_);
  }

 private:
  struct Ops {
    // Move-constructs the object at `from` into `to` and destroys it at `from`.
    void (*relocate)(std::byte* from, std::byte* to) noexcept;
    void (*destroy)(std::byte* at) noexcept;
  };

  template <class L>
  static L* object_at(std::byte* at) noexcept {
    return std::launder(reinterpret_cast<L*>(at));
  }
  template <class L>
  static constexpr Ops kOpsOf = {
      [](std::byte* from, std::byte* to) noexcept {
        L* source = object_at<L>(from);
        ::new (static_cast<void*>(to)) L(std::move(*source));
        source->~L();
      },
      [](std::byte* at) noexcept { object_at<L>(at)->~L(); },
  };

  void take(GateHold& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->relocate(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }

  alignas(std::max_align_t) std::byte storage_[kLocksBytes];
  const Ops* ops_ = nullptr;
};

class ReadGate {
 public:
  virtual ~ReadGate() = default;
  virtual Result<GateHold, PendingException> acquire_read_gate() = 0;
  // Called once the operation holds the index lock shared: fails when the
  // handle was poisoned while the operation waited for it (a vacuum whose
  // swap failed), so that it reads nothing of the half-swapped files.
  virtual Result<void, PendingException> recheck_after_index_lock() = 0;
};

}  // namespace brindlex
