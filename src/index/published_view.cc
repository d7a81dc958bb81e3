/*
 * Takes and gives back pins on a view, with or without a reader count, and derives a view's live
 * rows from its base and delta.
 */
#include "index/published_view.h"

namespace brindlex {

ViewPin& ViewPin::operator=(ViewPin&& other) noexcept {
  if (this != &other) {
    // The old count must go back before counter_ is overwritten, or it would stay raised.
    unpin();
    view_ = std::move(other.view_);
    counter_ = std::move(other.counter_);
  }
  return *this;
}

void ViewPin::unpin() {
  if (counter_ != nullptr) {
    counter_->fetch_sub(kRunningReaderUnit, std::memory_order_release);
    counter_.reset();
  }
  view_.reset();
}

// The null counter makes unpin() skip the count.
ViewPin pin_published_view(const PublishedViewCell& cell) { return ViewPin(cell.load(), nullptr); }

ViewPin pin_published_view(const PublishedViewCell& cell, std::mutex& reader_mutex,
                           const std::shared_ptr<OpenReaderCounter>& open_readers) {
  std::lock_guard<std::mutex> hold(reader_mutex);
  open_readers->fetch_add(kRunningReaderUnit, std::memory_order_relaxed);
  return ViewPin(cell.load(), open_readers);
}

RowSet view_live_rows(const PublishedView& view) {
  RowSet live = view.base->valid | view.delta->valid;
  live -= view.delta->deleted_since_fold;
  return live;
}

}  // namespace brindlex
