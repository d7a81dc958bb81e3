#include "search/wand.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace brindlex {
namespace {

// Keeps the best k hits and the threshold: the k-th best score once k hits
// are held, minus infinity before.
class TopK {
 public:
  explicit TopK(uint64_t k) : heap_(k), k_(k) {}

  float threshold() const { return threshold_; }

  void offer(ScoredHit hit) {
    // Below the threshold a hit cannot rank before the root.
    if (hit.score < threshold_) return;
    offer_hit(heap_, k_, hit);
    if (heap_.size() == k_) threshold_ = heap_.root().score;
  }

  std::vector<ScoredHit> ranked() && {
    std::vector<ScoredHit> hits = std::move(heap_).take_hits();
    sort_hits(hits);
    return hits;
  }

 private:
  HitHeap heap_;
  uint64_t k_;
  float threshold_ = -std::numeric_limits<float>::infinity();
};

// Field f of a query is the title (f = 2i) or the body (f = 2i + 1) of
// term i. Its bound is 2.2 x its weight when the term has postings in the
// field at all, met by the candidates or not, raised by 1/1024: a sum of
// bounds then stays above the sum of the contributions they bound however
// the two sums round, for any number of fields a query can have.
float field_bound(const Bm25Field& field) {
  constexpr float kMargin = 1.0f + 0x1p-10f;
  return field.postings != nullptr ? (kBm25K1Plus1 * field.weight) * kMargin : 0.0f;
}

// The most a row can score given which fields hold it with a count above 0:
// the sum of those fields' bounds, for up to kMaxFields fields (field f is
// bit fields - 1 - f of the mask). A contribution stays below its field's
// bound, so a row whose mask bound is below the threshold cannot enter.
class PresenceBounds {
 public:
  explicit PresenceBounds(std::span<const Bm25Term> terms) : fields_(2 * terms.size()) {
    if (fields_ > kMaxFields) return;
    for (uint32_t mask = 0; mask < (1u << fields_); ++mask) {
      float sum = 0.0f;
      for (size_t f = 0; f < fields_; ++f) {
        if ((mask >> (fields_ - 1 - f) & 1) == 0) continue;
        sum += field_bound(f % 2 == 0 ? terms[f / 2].title : terms[f / 2].body);
      }
      max_[mask] = sum;
    }
  }

  bool tracked() const { return fields_ <= kMaxFields; }
  // The mask of a row with these counts, one per field.
  static uint32_t mask(size_t fields, const uint32_t* counts) {
    uint32_t mask = 0;
    for (size_t f = 0; f < fields; ++f) mask = mask << 1 | (counts[f] != 0 ? 1u : 0u);
    return mask;
  }
  float max(uint32_t mask) const { return max_[mask]; }

 private:
  static constexpr size_t kMaxFields = 6;
  size_t fields_;
  float max_[1u << kMaxFields] = {};
};

// Rows known to score below the threshold without scoring them. With the
// counts fixed, a row's score never rises with its length (every float step
// of K and of a contribution is monotone, and weights are not negative), so
// once a row with certain counts and length d scored below the threshold, so
// does every row with the same counts and a length of d or more: the
// threshold only rises. A row's class is its counts in all fields, packed
// while each is small enough (4 bits per field for one term, 2 for up to
// three terms); rows of larger counts are always scored.
class LengthCutoffs {
 public:
  static constexpr size_t kNoClass = SIZE_MAX;

  explicit LengthCutoffs(size_t fields)
      : bits_(fields <= 2 ? 4 : 2),
        cut_(fields <= kMaxFields ? size_t{1} << (bits_ * fields) : 0, UINT32_MAX) {}

  // The class of a row with these counts, one per field.
  size_t class_of(size_t fields, const uint32_t* counts) const {
    if (cut_.empty()) return kNoClass;
    size_t key = 0;
    uint32_t any = 0;
    for (size_t f = 0; f < fields; ++f) {
      key = (key << bits_) | counts[f];
      any |= counts[f];
    }
    return any >> bits_ == 0 ? key : kNoClass;
  }
  bool below(size_t key, uint32_t dl) const { return key != kNoClass && dl >= cut_[key]; }
  void note(size_t key, uint32_t dl) {
    if (key != kNoClass) cut_[key] = std::min(cut_[key], dl);
  }

 private:
  static constexpr size_t kMaxFields = 6;

  uint32_t bits_;
  std::vector<uint32_t> cut_;
};

// One field of the query with postings, with its counts by posting.
struct FieldScan {
  FieldScan(size_t field_id, const Bm25Field& field)
      : field(field_id), postings(field.postings), bound(field_bound(field)), counts(*field.postings, field.tf) {}

  const RowArray& rows() const { return counts.rows(); }
  size_t row_span() const { return static_cast<size_t>(rows()[rows().size() - 1]) + 1; }
  // The counts indexed by row, built on first use (rows from 0 to the
  // largest posting; 0 where the field has none).
  const uint16_t* by_row() {
    if (!dense) {
      dense = std::make_unique<uint16_t[]>(row_span());
      for (size_t i = 0; i < rows().size(); ++i) dense[rows()[i]] = counts.counts()[i];
    }
    return dense.get();
  }
  // Whether a visit of `visits` rows reads counts cheaper from by_row(): a
  // seek costs about ten times a posting's entry in it, and the table holds
  // at most 16 entries per posting.
  bool by_row_pays(size_t visits) const {
    return dense || (visits * 10 >= rows().size() && row_span() / 16 <= rows().size());
  }

  size_t field;
  const RowSet* postings;
  float bound;
  PostingCounts counts;
  std::unique_ptr<uint16_t[]> dense;
};

// Finds the counts of ascending rows in one field: in the field's table by
// row, or by seeking in its postings.
class CountSeeker {
 public:
  CountSeeker() = default;
  CountSeeker(FieldScan& scan, size_t visits) : counts_(&scan.counts) {
    if (scan.by_row_pays(visits)) {
      by_row_ = scan.by_row();
      row_span_ = scan.row_span();
    }
  }

  // The count of `row`, 0 where the field has none.
  uint32_t count_of(Row row) {
    if (by_row_ != nullptr) return row < row_span_ ? by_row_[row] : 0;
    return counts_->count_from(pos_, row);
  }

 private:
  const PostingCounts* counts_ = nullptr;
  size_t pos_ = 0;
  const uint16_t* by_row_ = nullptr;
  size_t row_span_ = 0;
};

// The rows of one round, each with its counts: 0 in the fields of earlier
// rounds (which lack the row), sought in the others. When the round visits
// its field's whole postings, its own count is the one at the same index.
template <size_t kFieldCount>
class RoundRows {
 public:
  static constexpr size_t kFields = kFieldCount;

  RoundRows(const RowArray& rows, std::span<FieldScan> scans, size_t fields) : rows_(rows), fields_(fields) {
    const FieldScan& lead = scans.front();
    if (&rows == &lead.rows()) {
      own_field_ = lead.field;
      own_tf_ = lead.counts.counts();
      scans = scans.subspan(1);
    }
    if constexpr (kFields == 0) {
      seekers_.resize(scans.size());
      fields_of_.resize(scans.size());
    }
    for (FieldScan& scan : scans) {
      seekers_[sought_] = CountSeeker(scan, rows.size());
      fields_of_[sought_++] = scan.field;
    }
  }

  size_t fields() const { return fields_; }
  bool valid() const { return at_ < rows_.size(); }
  Row row() const { return rows_[at_]; }
  void read_counts(uint32_t* out) {
    Row r = row();
    for (size_t f = 0; f < (kFields != 0 ? kFields : fields_); ++f) out[f] = 0;
    if (own_tf_ != nullptr) out[own_field_] = own_tf_[at_];
    for (size_t i = 0; i < sought_; ++i) out[fields_of_[i]] = seekers_[i].count_of(r);
  }
  void advance() { ++at_; }

 private:
  template <class T>
  using PerField = std::conditional_t<kFields != 0, std::array<T, kFields>, std::vector<T>>;

  const RowArray& rows_;
  size_t fields_;
  size_t own_field_ = 0;
  const uint16_t* own_tf_ = nullptr;  // set when the rows are the lead's postings
  PerField<CountSeeker> seekers_{};
  PerField<size_t> fields_of_{};
  size_t sought_ = 0;
  size_t at_ = 0;
};

// Scores the rows of `rows` that can enter the best k, until `bound` (the
// most any of them can score) falls below the threshold. RowSource: valid(),
// row(), read_counts(out) giving the current row's count per field,
// advance(), and kFields when fixed at compile time (so the per-row loops
// unroll), else 0 and fields().
template <class RowSource>
void drain(const Bm25Context& context, float bound, const PresenceBounds& presence, LengthCutoffs& cutoffs,
           RowSource& rows, TopK& top) {
  size_t fields = RowSource::kFields != 0 ? RowSource::kFields : rows.fields();
  std::conditional_t<RowSource::kFields != 0, std::array<uint32_t, RowSource::kFields>, std::vector<uint32_t>>
      counts{};
  if constexpr (RowSource::kFields == 0) counts.resize(fields);
  constexpr size_t kTerms = RowSource::kFields != 0 ? RowSource::kFields / 2 : std::dynamic_extent;
  std::span<const Bm25Term, kTerms> terms(context.terms.data(), context.terms.size());
  // Local copies stay in registers across the stores of the loop.
  DocLengthFn doc_length = context.doc_length;
  float avgdl = context.avgdl;
  for (; rows.valid(); rows.advance()) {
    float threshold = top.threshold();
    if (bound < threshold) return;
    rows.read_counts(counts.data());
    size_t key = cutoffs.class_of(fields, counts.data());
    uint32_t dl = doc_length(rows.row());
    if (cutoffs.below(key, dl)) continue;
    if (presence.tracked() && presence.max(presence.mask(fields, counts.data())) < threshold) {
      cutoffs.note(key, 0);  // no row of this class can enter any more
      continue;
    }
    float score = bm25_sum_row(terms, bm25_length_factor(dl, avgdl),
                               [&](size_t i, bool title) { return counts[2 * i + (title ? 0 : 1)]; });
    if (score < threshold) {
      cutoffs.note(key, dl);
    } else {
      top.offer(ScoredHit{rows.row(), score});
    }
  }
}

// The rows of the candidates holding a field, in rounds: the fields go in
// descending order of their bounds, and each round visits the rows of its
// field that no earlier field holds. A round's rows lack every earlier
// field, so they score below the sum of the bounds of its field and the
// later ones; once that sum is below the threshold, no later row can enter
// and the rounds end. The strong fields, which hold the best rows, go first
// and raise the threshold early; the weak fields' rows are then mostly
// skipped whole.
template <size_t kFieldCount>
void drain_rounds(const Bm25Context& context, const RowSet& candidates, std::vector<FieldScan>& scans, TopK& top) {
  size_t fields = 2 * context.terms.size();
  std::stable_sort(scans.begin(), scans.end(), [](const FieldScan& a, const FieldScan& b) { return a.bound > b.bound; });
  PresenceBounds presence(context.terms);
  LengthCutoffs cutoffs(fields);
  RowSet covered;  // the postings of the rounds so far
  for (size_t round = 0; round < scans.size(); ++round) {
    std::span<FieldScan> rest(scans.data() + round, scans.size() - round);
    float bound = 0.0f;
    for (const FieldScan& scan : rest) bound += scan.bound;
    if (bound < top.threshold()) return;

    const FieldScan& lead = rest.front();
    RowSet round_rows = *lead.postings & candidates;
    if (round > 0) round_rows -= covered;
    if (round + 1 < scans.size()) covered |= *lead.postings;
    // The first round of postings within the candidates visits the extracted
    // postings themselves.
    RowArray own;
    const RowArray& rows = round_rows.cardinality() == lead.rows().size() ? lead.rows() : (own = RowArray(round_rows));
    RoundRows<kFieldCount> source(rows, rest, fields);
    drain(context, bound, presence, cutoffs, source, top);
  }
}

}  // namespace

std::vector<ScoredHit> wand_top_k(const RowSet& candidates, const Bm25Context& context, uint64_t k) {
  TopK top(k);
  std::vector<FieldScan> scans;
  scans.reserve(2 * context.terms.size());
  for (size_t i = 0; i < context.terms.size(); ++i) {
    for (bool title : {true, false}) {
      const Bm25Field& field = title ? context.terms[i].title : context.terms[i].body;
      if (field.postings != nullptr && !field.postings->empty()) scans.emplace_back(2 * i + (title ? 0 : 1), field);
    }
  }
  switch (context.terms.size()) {
    case 1:
      drain_rounds<2>(context, candidates, scans, top);
      break;
    case 2:
      drain_rounds<4>(context, candidates, scans, top);
      break;
    default:
      drain_rounds<0>(context, candidates, scans, top);
      break;
  }
  return std::move(top).ranked();
}

}  // namespace brindlex
