// Candidate collection of the plain `search`: for one segment of a pinned
// view, the rows that hold the query's tokens (exact, or widened to every
// indexed term within `fuzzy_dist` edits), combined with AND (or OR with
// `match_any`), live in the segment and passing the filter, each scored by
// the boosts of the fields it matched. Not BM25: a score depends only on which
// of a row's fields hold which tokens.
//
// Scores are 32-bit floats summed in one fixed order: 0.0, then per unique
// token in first-seen order `title_boost` when its title rows hold the row,
// then `body_boost` when its body rows do. Two scoring strategies (membership
// tests for few candidates, a merge walk for many) add in exactly that order,
// so they give bit-identical scores.
//
// Also the exact term lookup over the CoreIndex (`term_docs`) and the
// per-segment index from term length to terms that makes fuzzy expansion
// cheap (`FuzzyLengthIndex`).
//
// Segments are immutable: everything here but `term_docs` runs on the request
// thread without any lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/row_set.h"
#include "index/core_index.h"
#include "index/filter.h"
#include "index/segments.h"
#include "search/query.h"
#include "search/ranking.h"

namespace brindlex {

// Candidate counts up to this many are scored by membership tests, larger
// ones by a merge walk.
inline constexpr uint64_t kMembershipScoringMaxCandidates = 256;
// The most tokens whose 4^n membership patterns the selection of the best
// candidates ranks; with more it scores row by row instead.
inline constexpr size_t kMaxPatternTokens = 5;

// The number of characters of a term: its bytes that are not UTF-8
// continuation bytes (0x80 to 0xBF).
uint64_t term_char_count(std::string_view term);

// The terms of one posting map grouped by character length, in ascending
// length. Each group packs its terms' bytes one after another, in ascending
// byte order, so a fuzzy scan reads them in sequence instead of chasing one
// allocation per term, and terms that share a prefix lie side by side: the
// scan computes the edit distances of a shared prefix once and skips every
// term under a prefix that is already too far from the token.
struct TermsByLength {
  struct Group {
    uint64_t length = 0;
    std::string bytes;         // the terms, concatenated
    std::vector<size_t> ends;  // term i is bytes[ends[i - 1], ends[i]), ends[-1] = 0

    size_t size() const { return ends.size(); }
    std::string_view term(size_t i) const {
      const size_t start = i == 0 ? 0 : ends[i - 1];
      return std::string_view(bytes).substr(start, ends[i] - start);
    }
  };
  std::vector<Group> groups;

  // The groups whose length lies in [lo, hi]: only lengths that occur.
  std::span<const Group> lengths_between(uint64_t lo, uint64_t hi) const;
};

struct FuzzyLengthIndex {
  TermsByLength title_terms_by_length;
  TermsByLength body_terms_by_length;
};

// Builds both groupings from the segment's title and body posting maps.
Shared<FuzzyLengthIndex> build_fuzzy_length_index(PostingsRef title_postings, PostingsRef body_postings);

// A row set either shared with a posting map or owned.
class TermRows {
 public:
  TermRows() : borrowed_(&owned_) {}
  explicit TermRows(Shared<RowSet> shared) : shared_(std::move(shared)), borrowed_(shared_.get()) {}
  // A set that outlives it.
  explicit TermRows(const RowSet* borrowed) : borrowed_(borrowed) {}
  explicit TermRows(RowSet owned) : owned_(std::move(owned)), borrowed_(&owned_) {}
  TermRows(TermRows&& other) noexcept;
  TermRows& operator=(TermRows&& other) noexcept;
  TermRows(const TermRows&) = delete;
  TermRows& operator=(const TermRows&) = delete;

  const RowSet& get() const { return *borrowed_; }
  bool is_borrowed() const { return borrowed_ != &owned_; }

 private:
  RowSet owned_;
  Shared<RowSet> shared_;
  const RowSet* borrowed_;
};

// The rows of one token in one segment's title and body.
struct TermRowSets {
  TermRows title_rows;
  TermRows body_rows;
};

// The rows of `term` in `postings`, intersected with the CoreIndex's valid
// set, over the title (unless `scope` is Body) and the body (unless it is
// Title). Exact lookup only. REQUIRES: the index lock held shared.
RowSet term_docs(const CoreIndex& core, QueryField scope, std::string_view term);

// With `fuzzy_dist` 0: the posting's own row set of `term` (shared), or an
// empty set; `terms_by_length` is not read and may be null. Otherwise the
// union of the rows of every term of `postings` within `fuzzy_dist` edits of
// `term` (itself included), comparing only terms whose character length lies
// within `fuzzy_dist` of its own; the bounds saturate, and only the lengths
// the index holds are visited, so any distance up to 2^64 - 1 is cheap.
// Within one length, the terms under a prefix whose distance already exceeds
// `fuzzy_dist` are skipped unread; the terms it finds are exactly those
// bounded_levenshtein accepts.
TermRows fuzzy_term_docs(std::string_view term, uint64_t fuzzy_dist, PostingsRef postings,
                         const TermsByLength* terms_by_length);

// The arguments of one candidate collection, as the search call gives them.
struct CandidateQuery {
  std::string_view query;
  const FilterValue* filter = nullptr;  // validated; null when absent
  uint64_t fuzzy_dist = 0;
  float title_boost = 1.0f;  // finite
  float body_boost = 1.0f;   // finite
  // The call's PageWindow window; bounds only the filter-only answer.
  uint64_t window = 0;
  bool match_any = false;
};

// `tokenize(query)` with each token kept at its first occurrence only.
std::vector<std::string> unique_tokens(std::string_view query);

// The candidates of one segment, in ascending row order, each with its score;
// the filter-only answer of a query without tokens (the first `window` rows
// of the filter, score 1.0) is in descending row order, and without a filter
// it is empty. A base takes its FuzzyLengthIndex from its once-built cell; a
// delta builds one for the call.
std::vector<ScoredHit> collect_term_candidates(const BaseSegment& base, const CandidateQuery& q);
std::vector<ScoredHit> collect_term_candidates(const DeltaSegment& delta, const CandidateQuery& q);

// The same over already tokenized unique tokens (non-empty).
std::vector<ScoredHit> collect_term_candidates(const BaseSegment& base, std::span<const std::string> tokens,
                                               const CandidateQuery& q);
std::vector<ScoredHit> collect_term_candidates(const DeltaSegment& delta, std::span<const std::string> tokens,
                                               const CandidateQuery& q);

// The best k candidates of one segment, in ranking order, leaving out the rows
// of `exclude` (may be null): the first k of collect_term_candidates's hits
// without those rows, once ranked. Rows are not scored one by one: a row's
// score depends only on which token row sets hold it, so every membership
// pattern is scored once (with the scoring's additions in its order, so the
// scores are the same floats), and the best patterns give their rows,
// largest first, found by set algebra only as far as they are needed.
std::vector<ScoredHit> best_term_candidates(const BaseSegment& base, std::span<const std::string> tokens,
                                            const CandidateQuery& q, uint64_t k, const RowSet* exclude);
std::vector<ScoredHit> best_term_candidates(const DeltaSegment& delta, std::span<const std::string> tokens,
                                            const CandidateQuery& q, uint64_t k, const RowSet* exclude);
// The best k of score_candidates's hits, in ranking order. Beyond
// kMaxPatternTokens tokens, and when k covers every candidate, it scores the
// rows and ranks them instead.
std::vector<ScoredHit> best_scored_candidates(const RowSet& candidates, std::span<const TermRowSets> tokens,
                                              float title_boost, float body_boost, uint64_t k);

// The first `window` rows of `rows` in descending row order, each scored 1.0:
// the answer of a query without tokens.
std::vector<ScoredHit> filter_only_hits(const RowSet& rows, uint64_t window);

// Scores every candidate (ascending) by the token row sets, by membership
// tests up to kMembershipScoringMaxCandidates candidates and by a merge walk
// above; both add the boosts in the same order.
std::vector<ScoredHit> score_candidates(const RowSet& candidates, std::span<const TermRowSets> tokens,
                                        float title_boost, float body_boost);
// The two strategies on their own, for any candidate count.
std::vector<ScoredHit> score_by_membership(const RowSet& candidates, std::span<const TermRowSets> tokens,
                                           float title_boost, float body_boost);
std::vector<ScoredHit> score_by_merge(const RowSet& candidates, std::span<const TermRowSets> tokens, float title_boost,
                                      float body_boost);

}  // namespace brindlex
