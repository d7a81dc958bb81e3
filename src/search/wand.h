// WAND top-k over BM25: keeps only the k best candidates, scoring a row only
// when the upper bounds of the fields that hold it can reach the score of
// the current k-th best (the threshold).
//
// The answer equals the best k (in ranking order) of the exhaustive scorer
// restricted to candidates holding a term, score bits included. A row is
// skipped only when it certainly scores below the threshold: a contribution
// ((2.2 tf) w) / (tf + K) with K >= 0.3 and tf <= 65535 stays below its
// field's bound 2.2 w, and a row below the threshold can never rank before
// the k-th best, since the threshold only rises. The hits kept are therefore
// the same in whatever order the rows are visited, which lets the fields with
// the largest bounds go first.
#pragma once

#include <cstdint>
#include <vector>

#include "common/row_set.h"
#include "search/bm25.h"
#include "search/ranking.h"

namespace brindlex {

// The WAND path of top_k_bm25: at most k hits in ranking order.
// REQUIRES: k > 0; no weight of the context is negative.
std::vector<ScoredHit> wand_top_k(const RowSet& candidates, const Bm25Context& context, uint64_t k);

}  // namespace brindlex
