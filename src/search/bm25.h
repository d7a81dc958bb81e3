// BM25 relevance: the one statement of the formula and its constants, the
// per-row scorer, the candidate scorers behind search_bm25 and search_query,
// and the readers that feed them from a published view.
//
// All arithmetic is in 32-bit floats, in the order written here, and a row's
// score sums its contributions in a fixed order (token 0 title, token 0 body,
// token 1 title, ...), so every strategy (one row, every candidate by
// columns, WAND) gives bit-identical scores. That needs -ffp-contract=off, which the
// build sets globally.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/row_set.h"
#include "index/segments.h"
#include "search/ranking.h"

namespace brindlex {

inline constexpr float kBm25K1 = 1.2f;  // term-count saturation
inline constexpr float kBm25B = 0.75f;  // length normalisation
// Numerator factor and WAND bound factor.
inline constexpr float kBm25K1Plus1 = kBm25K1 + 1.0f;
inline constexpr float kBm25OneMinusB = 1.0f - kBm25B;
inline constexpr float kBm25IdfSmoothing = 0.5f;
inline constexpr float kBm25MinAvgdl = 1.0f;
static_assert(kBm25K1Plus1 == 2.2f && kBm25OneMinusB == 0.25f);

// ln((N - m + 0.5) / (m + 0.5) + 1) with m = min(n, df); 0 when n or df is 0.
// Never negative.
float bm25_idf(uint64_t n, uint64_t df);

// max(total / max(n, 1), 1.0).
float bm25_avgdl(uint64_t total_length, uint64_t n);

// The length factor K of a row of length dl; a length of 0 counts as 1.
inline float bm25_length_factor(uint32_t dl, float avgdl) {
  float len = static_cast<float>(dl == 0 ? 1u : dl);
  return ((len / avgdl) * kBm25B + kBm25OneMinusB) * kBm25K1;
}

// K by row length for one avgdl: for the lengths below kCached (nearly
// every row) from a table whose entries are computed when first asked for
// (a query over a few rows computes a few), the rest computed each time.
class LengthFactors {
 public:
  explicit LengthFactors(float avgdl) : avgdl_(avgdl) { std::fill_n(cache_, kCached, kUnset); }

  float of(uint32_t dl) {
    if (dl >= kCached) return bm25_length_factor(dl, avgdl_);
    if (cache_[dl] == kUnset) cache_[dl] = bm25_length_factor(dl, avgdl_);
    return cache_[dl];
  }

 private:
  static constexpr uint32_t kCached = 1024;
  static constexpr float kUnset = -1.0f;  // K is never negative
  float avgdl_;
  float cache_[kCached];
};

// The contribution of one token in one field with count tf > 0 and weight w
// (the idf, or for weighted BM25 the weight times boost times idf).
inline float bm25_contribution(uint32_t tf, float weight, float k) {
  float f = static_cast<float>(tf);
  return ((kBm25K1Plus1 * f) * weight) / (f + k);
}

// Whether a contribution of weight w can be computed as infinite for some
// count, or w is NaN. (2.2 x tf) x w overflows from about w = 2.36e33 on,
// though the exact contribution stays below 2.2 x w: no bound by the weight
// holds there, and pruning by bounds must stay off.
inline bool bm25_weight_may_overflow(float weight) {
  return !(std::fabs(static_cast<double>(weight)) * (static_cast<double>(kBm25K1Plus1) * 65535.0 * 2.0) <=
           static_cast<double>(std::numeric_limits<float>::max()));
}

// Bounds of contributions, which the pruning strategies compare with a
// threshold to pass over rows that cannot reach it. Let u = 2^-24, the
// relative rounding error of a float operation on normal values.
// - The exact quotient of bm25_contribution, (2.2 x tf x w) / (tf + k), stays
//   below 2.2 x w for every count and length factor (k > 0), and its float
//   value takes three roundings: at most 2.2 x w x (1 + u)^3.
// - A float sum of n values that are not negative, in any order and
//   grouping, lies between (1 - u)^(n-1) and (1 + u)^(n-1) times their
//   exact sum.
// - So with each of a row's n fields bounded by 2.2 x w x (1 + m), the float
//   sum of the bounds of any of its fields, in any order, is at least its
//   float score over those fields when (1 + m) (1 - u)^(n-1) >=
//   (1 + u)^(n+2): m = (n + 8) x 2^-22 = (4n + 32) u leaves room to spare
//   for every n below 2^20 (and beyond, m is infinite).
// - A float sum of n values each at least the float contribution in its
//   place (a row's own contributions and bounds of the others) is at least
//   the row's score times ((1 - u) / (1 + u))^(n-1); multiplied in float by
//   1 + m rounded up, two more roundings with the slack below, it is at
//   least the score again: (1 + m) (1 - u)^(n+1) >= (1 + u)^(n-1).
// - Below the least normal float roundings are absolute, at most 2^-150
//   each: every bound and raised sum adds 2^-126, more than n + 2 of them.
// Fields of weight 0 and below bound 0 (their contributions are never
// positive); a weight that may overflow, or NaN, bounds +infinity, so that
// nothing is ever pruned by it.

// The margin m of a sum over at most `fields` fields.
inline double bm25_bound_margin(size_t fields) {
  return fields < (size_t{1} << 20) ? static_cast<double>(fields + 8) * 0x1p-22
                                    : std::numeric_limits<double>::infinity();
}

// x rounded up to a float.
inline float bm25_round_up(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

// The bound of one field's contributions of weight `weight`, in a query whose
// sums add at most `fields` bounds.
inline float bm25_contribution_bound(float weight, size_t fields) {
  if (bm25_weight_may_overflow(weight)) return std::numeric_limits<float>::infinity();
  if (!(weight > 0.0f)) return 0.0f;
  return bm25_round_up(
      static_cast<double>(kBm25K1Plus1) * static_cast<double>(weight) * (1.0 + bm25_bound_margin(fields)) + 0x1p-126);
}

// The factor by which bm25_raise_sum raises sums of at most `fields` values.
inline float bm25_raise_factor(size_t fields) { return bm25_round_up(1.0 + bm25_bound_margin(fields)); }

// A float sum of values, each at least the contribution in its place (a
// row's own contributions and bounds of the others), raised so that it is at
// least the row's score; `factor` is bm25_raise_factor of their number. In
// float, as scorers raise a sum per row.
inline float bm25_raise_sum(float sum, float factor) { return sum * factor + 0x1p-126f; }

// The bounds of every set of up to kMaxFields fields: entry m is the float
// sum of the bounds of the fields whose bit is set in m (bit f: field f).
class FieldSetBounds {
 public:
  static constexpr size_t kMaxFields = 8;

  // The sets of bounds[0..n); tracks nothing with more than kMaxFields.
  void assign(std::span<const float> bounds) {
    fields_ = bounds.size();
    if (!tracked()) return;
    sums_[0] = 0.0f;
    for (uint32_t m = 1; m < (1u << fields_); ++m) {
      sums_[m] = sums_[m & (m - 1)] + bounds[static_cast<size_t>(std::countr_zero(m))];
    }
  }

  bool tracked() const { return fields_ <= kMaxFields; }
  size_t fields() const { return fields_; }
  float operator[](uint32_t set) const { return sums_[set]; }

 private:
  size_t fields_ = 0;
  float sums_[1u << kMaxFields] = {};
};

// lengths[row], or 0 for a row past the end.
inline uint32_t column_value_or_zero(std::span<const uint32_t> lengths, Row row) {
  return row < lengths.size() ? lengths[row] : 0;
}

// A row's document length (terms of its content and title together), 0 for a
// row it does not cover. A plain value over one or two length lists, so the
// scorers' per-row call inlines.
class DocLengthFn {
 public:
  // Over one list of per-row lengths (a BaseSegment's or the CoreIndex's).
  static DocLengthFn column(std::span<const uint32_t> lengths) { return DocLengthFn(lengths, {}, uint64_t{1} << 32); }
  // Over a two-part view: base lengths below the delta's first row, the
  // delta's from there on. The segments must outlive the function.
  static DocLengthFn segments(const BaseSegment& base, const DeltaSegment& delta) {
    return DocLengthFn(base.doc_lengths, delta.doc_lengths, delta.row_base);
  }

  uint32_t operator()(Row row) const {
    return row < split_ ? column_value_or_zero(low_, row) : column_value_or_zero(high_, static_cast<Row>(row - split_));
  }
  // The lengths of rows first to first + count - 1 where they lie in one
  // list, for a caller to read as one run; null otherwise.
  const uint32_t* run(Row first, uint32_t count) const {
    const uint64_t end = uint64_t{first} + count;
    if (end <= split_) return end <= low_.size() ? low_.data() + first : nullptr;
    if (first >= split_ && end - split_ <= high_.size()) return high_.data() + (first - split_);
    return nullptr;
  }

 private:
  DocLengthFn(std::span<const uint32_t> low, std::span<const uint32_t> high, uint64_t split)
      : low_(low), high_(high), split_(split) {}

  std::span<const uint32_t> low_;
  std::span<const uint32_t> high_;
  uint64_t split_;
};

// The length of a row of a two-part view (DocLengthFn::segments).
inline uint32_t segment_doc_length(const BaseSegment& base, const DeltaSegment& delta, Row row) {
  return DocLengthFn::segments(base, delta)(row);
}

// One field (title or body) of one query token. Borrowed: the row set and
// the counts must outlive every scorer call that reads them.
struct Bm25Field {
  // The rows whose field holds the token; null when no row does.
  const RowSet* postings = nullptr;
  // Counts parallel to the postings in ascending row order: entry p belongs
  // to the row with p smaller members. A row past the end has no count.
  // Empty when the field has no list.
  std::span<const uint16_t> tf;
  // The idf (weighted BM25: weight x boost x idf).
  float weight = 0.0f;
};

// One distinct query token, or one weighted entry of a query tree.
struct Bm25Term {
  Bm25Field title;
  Bm25Field body;
};

// The score of one row from its counts: for each term in order, title then
// body, the contribution of a count that is not 0; count_of(i, title) is the
// row's count of term i in the title (title false: in the body). A span of
// static extent unrolls the loop.
template <size_t kExtent, class CountOf>
float bm25_sum_row(std::span<const Bm25Term, kExtent> terms, float k, CountOf&& count_of) {
  float sum = 0.0f;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (uint32_t tf = count_of(i, true); tf != 0) sum += bm25_contribution(tf, terms[i].title.weight, k);
    if (uint32_t tf = count_of(i, false); tf != 0) sum += bm25_contribution(tf, terms[i].body.weight, k);
  }
  return sum;
}

// Everything one query needs to score a row; it borrows and owns nothing.
// k1 and b are the constants above.
struct Bm25Context {
  std::span<const Bm25Term> terms;  // in first-seen order
  float avgdl = kBm25MinAvgdl;
  DocLengthFn doc_length;
};

// The score of one row: for each term, title then body, the contribution of
// the row's count found at its position in the postings.
float bm25_score_row(const Bm25Context& context, Row row);

// Every candidate with its score, zero scores included, in ascending row
// order. Each field's postings are walked once alongside the candidates,
// their counts read in step, in blocks of 1024 rows.
std::vector<ScoredHit> bm25_score_exhaustive(const RowSet& candidates, const Bm25Context& context);
// The best k (k > 0) of bm25_score_exhaustive's answer, in no order: the
// candidates are scored the same way, and only the best k are kept. Once k
// are held, candidates whose fields' bounds (2.2 x weight per field holding
// them, with a margin for rounding) or sums lie below the worst of them are
// passed over.
std::vector<ScoredHit> bm25_score_exhaustive_best(const RowSet& candidates, const Bm25Context& context, uint64_t k);

// What the exhaustive path of top_k_bm25 answers: every candidate (for a
// caller that still drops hits, such as a phrase check), or only the best k
// (for one that ranks the answer at once).
enum class ExhaustiveKeep { kAll, kBestK };

// Scores the candidates against the terms (at least one), whose weights are
// their idf values (never negative). n is the number of rows scored against
// (N) and total_length the sum of their lengths.
// With k > 0 and `wand_enabled`: WAND, at most k hits in ranking order, never
// a candidate that holds none of the terms. Otherwise every candidate in
// ascending row order (bm25_score_exhaustive), with no cut to k; with k > 0
// and `keep` kBestK, only the best k of those, in no order.
// The caller reads enable_wand() (settings.h) at the start of its call.
std::vector<ScoredHit> top_k_bm25(const RowSet& candidates, std::span<const Bm25Term> terms, uint64_t k, uint64_t n,
                                  uint64_t total_length, DocLengthFn doc_length, bool wand_enabled,
                                  ExhaustiveKeep keep = ExhaustiveKeep::kAll);

// One term's postings joined over a view's base and delta.
struct TermPostings {
  Shared<RowSet> rows;
  Shared<TfList> tf;  // null when absent
};

// The term's rows and counts in one field of a two-part view, from that
// field's maps of the base and the delta; nothing when neither holds the term.
// A term in one segment shares that segment's set and list; in both, the rows
// are the union and the counts the base's followed by the delta's (every base
// row lies below the delta's first row). The base's part is cut or padded
// with zero counts to the base rows, so the delta's counts stay parallel to
// the delta's rows even where the base's list is short or missing.
std::optional<TermPostings> term_postings_bitmap(PostingsRef base_postings, PostingsRef delta_postings,
                                                 TfPostingsRef base_tf, TfPostingsRef delta_tf, std::string_view term);

// A field of `term` over one field's maps of a segment or of the CoreIndex,
// borrowed from them: absent postings when the map lacks the term, no counts
// when the count map does. The weight is left 0 for the caller's idf.
Bm25Field bm25_field(const PostingMap& postings, const TfPostingMap& tf, std::string_view term);
// The same over a term's joined postings, borrowed from them.
Bm25Field bm25_field(const TermPostings& joined);

}  // namespace brindlex
