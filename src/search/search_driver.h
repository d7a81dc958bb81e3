// The driver of the plain `search` (on the store and on a read transaction),
// and the phrase helpers of the plain searches.
//
// A search runs in two phases. First, on the caller's pinned view and without
// any lock, it collects and scores the candidates of the base and of the
// delta (candidates.h). Then, holding the index lock shared until the answer
// is complete, it keeps the hits that hold every quoted phrase of the query,
// optionally re-ranks the best of them by a bonus for holding the whole
// query's token sequence, selects and pages them (ranking.h) and builds the
// result rows, with highlight snippets and under the optional result-memory
// budget (result_budget.h).
//
// The phrase bonus of a hit with T query tokens (repeats counted): its score
// + title_boost * T when its title holds the query's token sequence, then +
// body_boost * T when its content does, in 32-bit floats in that order.
//
// Work is spent only where the answer can change: without quoted phrases
// only the best hits that the selection keeps are drawn from the candidates
// (by membership pattern, candidates.h); with phrases and no budget the
// phrase filter tests hits in ranking order and stops once it has kept as
// many as the selection keeps. With a budget every hit is tested, since any
// hit's stored size may fail the call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "index/core_index.h"
#include "index/filter.h"
#include "index/published_view.h"
#include "index/segments.h"
#include "search/ranking.h"
#include "search/result_budget.h"
#include "search/result_options.h"

namespace brindlex {

// The arguments of one `search` call, as the store handle converts them.
struct SearchOptions {
  std::string_view query;
  ResultOptions result = {};
  uint64_t fuzzy_dist = 0;
  float title_boost = 1.0f;  // finite
  float body_boost = 1.0f;   // finite
  bool match_any = false;
};

// The environment settings a search reads on every call. The store handle
// reads them at the start of the call (read_search_settings), while it still
// holds the interpreter lock; the defaults are the settings' own.
struct SearchSettings {
  bool disable_phrase_rerank = false;  // BRINDLEX_DISABLE_PHRASE_RERANK
  uint64_t phrase_rerank_mult = 2;     // BRINDLEX_PHRASE_RERANK_MULT
  // BRINDLEX_DEFERRED_PHRASE_POOL: how many of the deferred re-rank's pool
  // gain the bonus. Its default, max(pool, 1), covers the whole pool, as the
  // unset value 2^64 - 1 here does.
  uint64_t deferred_phrase_pool = UINT64_MAX;
};

SearchSettings read_search_settings();

// The rows of `search` in ranking order, or the budget error. `view` is the
// caller's pinned view of `handle`; the handle's CoreIndex is read only under
// its index lock held shared, which is taken after candidate collection and
// released on every way out.
Result<std::vector<SearchResultRow>, BudgetExceeded> execute_search(IndexHandleParts& handle, const PublishedView& view,
                                                                    const SearchOptions& options,
                                                                    const SearchSettings& settings);

// A phrase: the tokens of one quoted passage, two or more.
using Phrase = std::vector<std::string>;

// The quoted phrases of a query in query order, each kept when it has two or
// more tokens. A query without a double quote has none (it is not lexed).
std::vector<Phrase> extract_phrases(std::string_view query);

// Keeps, in order, the hits whose title or content holds every phrase (each
// in either field). The title is read at most once per hit, the content at
// most once and only when a phrase is missing from the title. With the view
// the hits come from, its postings spare the reads of fields that lack one of
// a phrase's tokens. REQUIRES: the index lock held shared.
void retain_phrase_hits(const CoreIndex& core, std::vector<ScoredHit>& hits, std::span<const Phrase> phrases,
                        const PublishedView* view = nullptr);

// The same, refusing before a hit's title is (or would be) read when 4 x its
// stored length exceeds `max_result_bytes`, and likewise before its content
// is first needed. Nothing is charged. REQUIRES: the index lock held shared.
Result<void, BudgetExceeded> retain_phrase_hits_budgeted(const CoreIndex& core, std::vector<ScoredHit>& hits,
                                                         std::span<const Phrase> phrases, uint64_t max_result_bytes,
                                                         const PublishedView* view = nullptr);

// What the phrase bonus and the row building of one call need.
struct RowOptions {
  const ResultOptions& result;                    // content, highlight and budget
  const std::vector<std::string>& rerank_tokens;  // the query's tokens, repeats kept
  float title_boost;
  float body_boost;
  const std::vector<std::string>& highlight_tokens;
  uint64_t fuzzy_dist;
};

// The tail of the driver. With `deferred_rerank`: the first `deferred_pool`
// hits gain the phrase bonus, each refused first, with the options'
// `max_result_bytes`, when 4 x (its stored title + content lengths) exceeds
// it, and the hits are re-ordered and cut to `count`. Then the hits become
// rows, within the budget when there is one. REQUIRES: the index lock held shared.
Result<std::vector<SearchResultRow>, BudgetExceeded> rerank_phrase_hits(const CoreIndex& core,
                                                                        std::vector<ScoredHit> hits,
                                                                        bool deferred_rerank, uint64_t deferred_pool,
                                                                        uint64_t count, const RowOptions& rows);

}  // namespace brindlex
