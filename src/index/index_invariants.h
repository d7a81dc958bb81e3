// check_index_invariants: the invariants that core_index.h lists, and those of
// the maps a CoreIndex holds (a StoredTermMap's count of hidden stored
// terms; a derived map, once built, equal to what it derives from), checked
// against the index as it stands. The writer runs the check under BX_DCHECK
// after every publication, replay, fold and vacuum install, so checking
// builds stop at the change that broke one; other builds never call it.
//
// A whole check reads every row's stored id and walks every changed term: it
// runs where the index was rebuilt or folded, at most once per fold. After an
// incremental publication the check covers in full what changed since the
// last fold (the live delta's rows and terms) and the rest by counts and set
// operations only.
#pragma once

#include <string>

#include "index/core_index.h"

namespace brindlex {

enum class InvariantScope {
  kChangesSinceFold,
  kWhole,
};

// The first invariant that `core` breaks, in words; empty when every one
// holds.
// REQUIRES: the index lock held (shared at least).
std::string check_index_invariants(const CoreIndex& core, InvariantScope scope);

// For BX_DCHECK: whether every invariant holds; when one does not, it is
// written to standard error first.
bool index_invariants_hold(const CoreIndex& core, InvariantScope scope);

}  // namespace brindlex
