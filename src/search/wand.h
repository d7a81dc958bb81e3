// WAND top-k over BM25: keeps only the k best candidates, scoring a row only
// when the upper bounds of the terms that may hold it reach the score of the
// current k-th best.
//
// The answer equals the best k (in ranking order) of the exhaustive scorer
// restricted to candidates holding a term, score bits included: a row is
// skipped only when its bound sum is strictly below the threshold, and a
// contribution ((2.2 tf) w) / (tf + K) with K >= 0.3 and tf <= 65535 stays
// below its bound 2.2 w by far more than the rounding of a sum of a few terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/row_set.h"
#include "search/bm25.h"
#include "search/ranking.h"

namespace brindlex {

// One query term with at least one candidate row. The arrays are parallel
// and owned by the WAND call.
struct WandCursor {
  const Row* rows = nullptr;  // ascending: the candidates holding the term in title or body
  // The row's title and body counts, 0 where the field has none.
  const uint16_t* title_tf = nullptr;
  const uint16_t* body_tf = nullptr;
  size_t len = 0;
  size_t pos = 0;  // exhausted when pos >= len
  float upper_bound = 0.0f;
  uint32_t term = 0;  // index into the context's terms

  Row current() const { return rows[pos]; }
};

// Stable sort by current row ascending.
void sort_cursors_by_doc(std::span<WandCursor> cursors);

// The WAND path of top_k_bm25: at most k hits in ranking order. REQUIRES: k > 0.
std::vector<ScoredHit> wand_top_k(const RowSet& candidates, const Bm25Context& context, uint64_t k);

}  // namespace brindlex
