// search_bm25 scored on the writer's CoreIndex, under the index lock held
// shared: the path for views whose base carries no usable term-frequency
// postings (stores loaded from legacy snapshots) and for
// BRINDLEX_DISABLE_TF_POSTINGS. Also the pieces that both search_bm25 paths
// build their scorer inputs with, over a ScoringSource (scoring_source.h).
//
// Term counts come either from the CoreIndex's own term-frequency postings,
// scored by top_k_bm25 (bm25.h, WAND included), or, when those are
// incomplete or disabled, from re-reading and re-tokenising each candidate's
// stored title and content. The re-tokenising path scores a row exactly as
// the exhaustive term-frequency path would, as long as the stored document
// lengths match the texts. It reads texts while scoring, so it checks the
// result budget for every row it scores.
//
// Re-tokenising more than kRetokenizeAllMaxRows rows would be slow, so a
// larger candidate set is first cut to max(100, 10 x k) rows by a prescore
// computed from the postings alone: the sum of the idf values of the fields
// that hold each token. Rows cut there are neither scored nor answered.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/row_set.h"
#include "index/core_index.h"
#include "index/filter.h"
#include "index/segments.h"
#include "search/bm25.h"
#include "search/ranking.h"
#include "search/result_budget.h"
#include "search/scoring_source.h"

namespace brindlex {

// The settings search_bm25 reads on every call. The store handle reads them
// at the start of the call (read_bm25_settings) while it still holds the
// interpreter lock; the defaults are the settings' own.
struct Bm25Settings {
  bool enable_wand = false;          // BRINDLEX_ENABLE_WAND
  bool disable_tf_postings = false;  // BRINDLEX_DISABLE_TF_POSTINGS
};

Bm25Settings read_bm25_settings();

// Candidate sets up to this size are re-tokenised whole.
inline constexpr uint64_t kRetokenizeAllMaxRows = 2048;
// A larger set keeps max(kRetokenizeMinKeep, kRetokenizeKeepPerHit x k) rows.
inline constexpr uint64_t kRetokenizeMinKeep = 100;
inline constexpr uint64_t kRetokenizeKeepPerHit = 10;

// The distinct query tokens as terms over the source, their weights left 0
// for set_bm25_idf; the terms borrow the postings that `held` keeps.
std::vector<Bm25Term> bm25_terms(const ScoringSource& source, std::span<const std::string> tokens,
                                 std::vector<TermPostings>& held);

// Sets each present field's weight to bm25_idf(N, df) over the source.
// Absent fields keep 0.0.
void set_bm25_idf(std::span<Bm25Term> terms, const ScoringSource& source);

// The source's live rows holding the terms in title or body: every term, or
// with `match_any` any one of them. REQUIRES: at least one term.
RowSet bm25_term_candidates(const ScoringSource& source, std::span<const Bm25Term> terms, bool match_any);

// The hits of search_bm25 on the CoreIndex, for the driver's window k:
// - without query tokens, the filter's live rows from the largest down, at
//   most max(k, 1), score 0.0 (nothing without a filter);
// - on the term-frequency path, top_k_bm25's answer: at most k hits in
//   ranking order under WAND, else every candidate in ascending row order;
// - on the re-tokenising path, every scored row in no particular order, or
//   the budget failure when `max_result_bytes` is given and a scored row's
//   stored title and content weigh more than it (4 per byte).
// REQUIRES: the index lock held shared for the call.
Result<std::vector<ScoredHit>, BudgetExceeded> search_bm25_core_index(const CoreIndex& core, std::string_view query,
                                                                      const FilterValue* filter, uint64_t k,
                                                                      bool match_any,
                                                                      std::optional<uint64_t> max_result_bytes,
                                                                      const Bm25Settings& settings);

}  // namespace brindlex
