// Retired-view reclaim: releasing the view and the live delta that a fold
// replaced, optionally off the writer's thread.
//
// With BRINDLEX_DEFER_RECLAIM set (read once, by the first retirement of the
// process), retired items go to the process-wide ReclaimQueue, at most 64 of
// them, and the thread "brindlex-reclai" (Linux allows 15 bytes of the name
// "brindlex-reclaim") releases them; the queue and the thread live until the
// process ends. Otherwise, or when the queue is full, the writer releases
// the item on the spot.
//
// The queue mutex is the innermost lock of the system (taken inside the
// index lock, and alone on the reclaim thread), and nothing is ever released
// while it is held. A forked child gets a fresh queue lock and starts its own
// reclaim thread on its first deferred retirement.
#pragma once

#include <variant>

#include "index/segments.h"

namespace brindlex {

// A view a fold replaced (a reader that still pins it keeps it alive), or
// the live delta it replaced, held by value.
using RetiredItem = std::variant<Shared<PublishedView>, DeltaSegment>;

// Takes ownership of the item and releases it now or on the reclaim thread.
// Never fails.
// REQUIRES: the index lock held exclusive (by the fold that retires it).
void retire_view(RetiredItem item);

}  // namespace brindlex
