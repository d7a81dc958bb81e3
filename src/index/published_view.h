// The index parts of a store handle, and the pinning of published views.
//
// IndexHandleParts bundles what the handle shares with its read transactions
// for the index: the index lock with the CoreIndex behind it, the view cell
// holding the current PublishedView (segments.h), and the cells of the
// republication policy (republish.h). The handle holds it by shared pointer,
// so a read transaction can outlive the handle.
//
// Readers pin a view with one atomic load of the cell and one reference count
// increment: no lock that a writer holds, no allocation. A pinned view never
// changes; it lives until its last pin is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/row_set.h"
#include "index/core_index.h"
#include "index/index_lock.h"
#include "index/segments.h"

namespace brindlex {

struct IndexHandleParts {
  IndexHandleParts(CoreIndex core, Shared<PublishedView> first_view, double fold_balance, uint64_t fold_min_delta)
      : core(std::move(core)),
        published_view_cell(std::move(first_view)),
        fold_balance(fold_balance),
        fold_min_delta(fold_min_delta) {}
  IndexHandleParts(const IndexHandleParts&) = delete;
  IndexHandleParts& operator=(const IndexHandleParts&) = delete;

  // Guards `core`: shared for admission, lookups, filter evaluation over the
  // index and the text phase of searches; exclusive for every change.
  IndexLock index_lock;
  CoreIndex core;
  // Loads never block; republish and fold_and_publish swap views in under the
  // index lock held exclusive.
  PublishedViewCell published_view_cell;
  // Microseconds the last fold took; 0 until the first fold. Written by the
  // fold alone (a store, not an addition); atomic so that the debug methods
  // may read it without the index lock.
  std::atomic<uint64_t> last_fold_cost_us{0};
  // Microseconds spent in incremental publications since the last fold.
  std::atomic<uint64_t> publish_cost_since_fold_us{0};
  // BRINDLEX_FOLD_BALANCE and BRINDLEX_FOLD_MIN_DELTA, read once at open.
  const double fold_balance;
  const uint64_t fold_min_delta;
};

// The handle's count of open lock-free readers (queries of a handle whose
// reads take no lock, and read transactions). Raised under the reader mutex
// together with the load of the view, which orders it against the vacuum's
// reader drain; lowered without it. An open transaction counts 1; a read
// running on a pinned view (a query's pin, a transaction's call) counts
// kRunningReaderUnit, so the count over that unit is the reads running,
// which a reload that renumbers rows waits for.
using OpenReaderCounter = std::atomic<uint64_t>;
inline constexpr uint64_t kRunningReaderUnit = uint64_t{1} << 32;

// One query's hold on a view, and on one count of the open-reader counter
// when the handle's reads take no lock. Dropping it (the unpin) gives the
// count back first, then the view reference; the view may be the last
// reference to a retired view, which is then freed on this thread.
class ViewPin {
 public:
  ViewPin(Shared<PublishedView> view, std::shared_ptr<OpenReaderCounter> counter)
      : view_(std::move(view)), counter_(std::move(counter)) {}
  ViewPin(ViewPin&&) noexcept = default;
  ViewPin& operator=(ViewPin&& other) noexcept;
  ViewPin(const ViewPin&) = delete;
  ViewPin& operator=(const ViewPin&) = delete;
  ~ViewPin() { unpin(); }

  const PublishedView& view() const { return *view_; }
  const PublishedView* operator->() const { return view_.get(); }
  const Shared<PublishedView>& shared_view() const { return view_; }

 private:
  void unpin();

  Shared<PublishedView> view_;
  std::shared_ptr<OpenReaderCounter> counter_;
};

// Pins the current view of a handle whose reads hold the gate lock.
ViewPin pin_published_view(const PublishedViewCell& cell);
// Pins the current view of a handle whose reads take no lock, counting the
// query in `open_readers` under `reader_mutex` until the pin is dropped.
ViewPin pin_published_view(const PublishedViewCell& cell, std::mutex& reader_mutex,
                           const std::shared_ptr<OpenReaderCounter>& open_readers);

// The rows live in a view: (base.valid | delta.valid) - delta.deleted_since_fold.
RowSet view_live_rows(const PublishedView& view);

}  // namespace brindlex
