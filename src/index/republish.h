// Republication: after every change of the CoreIndex the writer publishes a
// new immutable PublishedView, either incrementally (the current base with
// the live delta as it stands) or by a fold
// (a new base built from the whole index with an empty delta, and a new empty
// live delta). The replaced view and delta of a fold are retired (reclaim.h).
//
// The fold decision balances the growing cost of copying the delta against
// the measured cost of the last fold. With N rows ever allocated and
// T = max(256, floor(sqrt(N))), republish folds when:
//   - the live delta holds T or more rows added since the fold, or
//   - T or more rows were deleted since the fold, or
//   - a metadata field name appeared since the base was built, or
//   - the incremental publications since the fold took at least
//     floor(last_fold_cost_us * fold_balance) microseconds, once at least
//     fold_min_delta rows were added since the fold.
// Neither kind copies the index when no reader holds the view it replaces:
// - A publication gives the live delta itself to the new view. The delta of
//   the replaced view becomes the live delta, after the changes since it was
//   published are done to it again (CoreIndex::delta_journal).
// - A fold hands the CoreIndex's IndexStructures (postings, frequencies,
//   value maps, id map, offsets and lengths) to the new base, and takes back
//   those of the replaced base, brought up to date with the live delta (which holds every change
//   since that base was built, the terms its postings still lack waiting in
//   the journal) and with the ids erased since.
// When a reader still holds the replaced view, its parts stay untouched and
// the CoreIndex shares the new base's maps instead (SharedMap, segments.h);
// its first change of one copies that map, sharing every posting row set,
// term-frequency list, term text and value key by reference (one reference
// per term). The first view of a handle shares the index's maps likewise.
//
// REQUIRES (every function here but open_index_handle_parts): the index lock
// held exclusive.
#pragma once

#include <cstdint>
#include <memory>

#include "index/core_index.h"
#include "index/published_view.h"
#include "index/segments.h"

namespace brindlex {

// A new base holding the whole CoreIndex (sharing its maps), paired with a
// new empty delta that starts at the next row and carries the index's
// typed_value_keys and FieldNameSet.
Shared<PublishedView> build_full_view(const CoreIndex& core);

// The index parts of a newly opened handle, once its snapshot is installed
// and its log replayed: the first view from build_full_view and a fresh live
// delta starting at the next row. fold_balance and fold_min_delta are the
// settings as read at open (settings.h).
std::shared_ptr<IndexHandleParts> open_index_handle_parts(CoreIndex core, double fold_balance, uint64_t fold_min_delta);

// Whether the rows added or deleted since the fold reach T (above), so that
// republish would fold now.
bool fold_due_by_size(const CoreIndex& core);

// Publishes the changes made to handle.core since the last publication,
// folding when the rule above says so. Infallible.
// REQUIRES: since the last fold, the CoreIndex changed only through
// insert_document and delete_by_external_id (code that replaces its
// structures folds with fold_and_publish).
void republish(IndexHandleParts& handle);

// The fold: a new view from build_full_view swapped in, the previous view
// retired, the fold's cost recorded, and the live delta replaced by a new
// empty one (the old one retired). It copies the index, so it is right
// whatever changed it (the vacuum calls it after installing new structures).
void fold_and_publish(IndexHandleParts& handle);

}  // namespace brindlex
