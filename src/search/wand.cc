#include "search/wand.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace brindlex {
namespace {

// 2.2 x idf of every field in which the term has postings at all, met by
// the candidates or not.
float upper_bound(const Bm25Term& term) {
  float title = term.title.postings != nullptr ? kBm25K1Plus1 * term.title.weight : 0.0f;
  float body = term.body.postings != nullptr ? kBm25K1Plus1 * term.body.weight : 0.0f;
  return title + body;
}

// One field's candidate rows with their counts.
struct FieldRun {
  RowArray rows;
  std::unique_ptr<uint16_t[]> owned;
  const uint16_t* counts = nullptr;
};

FieldRun field_run(const Bm25Field& field, const RowSet& candidates) {
  FieldRun run;
  if (field.postings == nullptr) return run;
  if (field.postings->is_subset_of(candidates)) {
    // Every posting is a candidate: the count list is already parallel.
    run.rows = RowArray(*field.postings);
    if (field.tf.size() >= run.rows.size()) {
      run.counts = field.tf.data();
      return run;
    }
  } else {
    run.rows = RowArray(*field.postings & candidates);
  }
  run.owned = std::make_unique_for_overwrite<uint16_t[]>(run.rows.size());
  FieldCountReader(field, run.rows.size()).read(run.rows.span(), run.owned.get());
  run.counts = run.owned.get();
  return run;
}

// Merges a term's title and body runs into one cursor's arrays; answers the
// cursor's length.
size_t merge_runs(const FieldRun& title, const FieldRun& body, Row* rows, uint16_t* title_tf, uint16_t* body_tf) {
  size_t i = 0, j = 0, o = 0;
  size_t nt = title.rows.size(), nb = body.rows.size();
  const Row* t = title.rows.data();
  const Row* b = body.rows.data();
  // Branch-free: each step emits the smaller row, from one run or both.
  while (i < nt && j < nb) {
    Row r = std::min(t[i], b[j]);
    bool in_title = t[i] == r;
    bool in_body = b[j] == r;
    rows[o] = r;
    title_tf[o] = in_title ? title.counts[i] : 0;
    body_tf[o] = in_body ? body.counts[j] : 0;
    i += in_title;
    j += in_body;
    ++o;
  }
  for (; i < nt; ++i, ++o) {
    rows[o] = t[i];
    title_tf[o] = title.counts[i];
    body_tf[o] = 0;
  }
  for (; j < nb; ++j, ++o) {
    rows[o] = b[j];
    title_tf[o] = 0;
    body_tf[o] = body.counts[j];
  }
  return o;
}

// The cursors' arrays, one slice per cursor.
struct CursorStore {
  std::unique_ptr<Row[]> rows;
  std::unique_ptr<uint16_t[]> title_tf;
  std::unique_ptr<uint16_t[]> body_tf;
};

// One cursor per term that has candidate rows, in term order.
std::vector<WandCursor> make_cursors(const RowSet& candidates, std::span<const Bm25Term> terms,
                                     CursorStore& store) {
  std::vector<FieldRun> runs;
  runs.reserve(2 * terms.size());
  size_t total = 0;
  for (const Bm25Term& term : terms) {
    runs.push_back(field_run(term.title, candidates));
    runs.push_back(field_run(term.body, candidates));
    total += runs[runs.size() - 2].rows.size() + runs.back().rows.size();
  }
  store.rows = std::make_unique_for_overwrite<Row[]>(total);
  store.title_tf = std::make_unique_for_overwrite<uint16_t[]>(total);
  store.body_tf = std::make_unique_for_overwrite<uint16_t[]>(total);

  std::vector<WandCursor> cursors;
  cursors.reserve(terms.size());
  size_t at = 0;
  for (size_t i = 0; i < terms.size(); ++i) {
    Row* rows = store.rows.get() + at;
    uint16_t* title_tf = store.title_tf.get() + at;
    uint16_t* body_tf = store.body_tf.get() + at;
    size_t len = merge_runs(runs[2 * i], runs[2 * i + 1], rows, title_tf, body_tf);
    if (len == 0) continue;
    cursors.push_back(WandCursor{rows, title_tf, body_tf, len, 0, upper_bound(terms[i]), static_cast<uint32_t>(i)});
    at += len;
  }
  return cursors;
}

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

// The score of the row that the first cursors (`on_row`) stand on. The
// counts of the other terms are 0, as the row is a candidate their rows lack.
float score_current(const Bm25Context& context, std::span<const WandCursor> on_row,
                    std::vector<uint16_t>& title_counts, std::vector<uint16_t>& body_counts) {
  for (const WandCursor& c : on_row) {
    title_counts[c.term] = c.title_tf[c.pos];
    body_counts[c.term] = c.body_tf[c.pos];
  }
  float k = bm25_length_factor(context.doc_length(on_row.front().current()), context.avgdl);
  float score = bm25_sum_row(context.terms, k, [&](size_t i, bool title) -> uint32_t {
    return title ? title_counts[i] : body_counts[i];
  });
  for (const WandCursor& c : on_row) title_counts[c.term] = body_counts[c.term] = 0;
  return score;
}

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
        const Bm25Field& field = f % 2 == 0 ? terms[f / 2].title : terms[f / 2].body;
        if (field.postings != nullptr) sum += kBm25K1Plus1 * field.weight;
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

// Scores the rows of `rows` that can enter the best k, until `bound` (the
// sum of the upper bounds of the terms holding the rows) falls below the
// threshold. `terms` are the terms whose
// counts the source gives, in order; no other term of the query holds these
// rows. RowSource: valid(), row(), read_counts(out) giving the current row's
// count per field (2i the title and 2i + 1 the body of term i), advance(),
// and kFields when fixed at compile time (so the per-row loops unroll),
// else 0 and fields().
template <class RowSource>
void drain(const Bm25Context& context, std::span<const Bm25Term> terms, float bound, RowSource& rows, TopK& top) {
  size_t fields = RowSource::kFields != 0 ? RowSource::kFields : rows.fields();
  std::conditional_t<RowSource::kFields != 0, std::array<uint32_t, RowSource::kFields>, std::vector<uint32_t>>
      counts{};
  if constexpr (RowSource::kFields == 0) counts.resize(fields);
  PresenceBounds presence(terms);
  LengthCutoffs cutoffs(fields);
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

// The rows of cursors that stand on the same rows, cursor j holding term j.
template <size_t kCursors>
class AlignedCursors {
 public:
  static constexpr size_t kFields = 2 * kCursors;

  explicit AlignedCursors(std::span<WandCursor> cursors) : cursors_(cursors), pos_(cursors.front().pos) {}

  size_t fields() const { return 2 * cursors_.size(); }
  bool valid() const { return pos_ < cursors_.front().len; }
  Row row() const { return cursors_.front().rows[pos_]; }
  void read_counts(uint32_t* out) const {
    for (size_t i = 0; i < (kCursors != 0 ? kCursors : cursors_.size()); ++i) {
      out[2 * i] = cursors_[i].title_tf[pos_];
      out[2 * i + 1] = cursors_[i].body_tf[pos_];
    }
  }
  void advance() { ++pos_; }

 private:
  std::span<WandCursor> cursors_;
  size_t pos_;
};

// Cursors that stand on the same rows (cursor j holding term j of `terms`):
// every row has all of them on it, and the WAND loop reduces to drain. The
// cursors end exhausted.
void drain_aligned(const Bm25Context& context, std::span<const Bm25Term> terms, std::span<WandCursor> cursors,
                   TopK& top) {
  float bound = 0.0f;
  for (const WandCursor& c : cursors) bound += c.upper_bound;
  auto run = [&]<size_t kCursors>() {
    AlignedCursors<kCursors> rows(cursors);
    drain(context, terms, bound, rows, top);
  };
  switch (cursors.size()) {
    case 1:
      run.template operator()<1>();
      break;
    case 2:
      run.template operator()<2>();
      break;
    default:
      run.template operator()<0>();
      break;
  }
  for (WandCursor& c : cursors) c.pos = c.len;
}

// The rows of one field's run (the lead), each with its count in the term's
// other field, found by seeking in that field's run.
class LeadRun {
 public:
  static constexpr size_t kFields = 2;

  LeadRun(const FieldRun& lead, const FieldRun& other, bool lead_is_title)
      : lead_(lead), other_(other), lead_field_(lead_is_title ? 0 : 1) {}

  size_t fields() const { return kFields; }
  bool valid() const { return pos_ < lead_.rows.size(); }
  Row row() const { return lead_.rows[pos_]; }
  void read_counts(uint32_t* out) {
    out[lead_field_] = lead_.counts[pos_];
    out[1 - lead_field_] = 0;
    size_t n = other_.rows.size();
    if (n == 0) return;
    other_pos_ = other_.rows.seek(other_pos_, row());
    // Branch-free: the row at the last index is below the row when the seek
    // ran past the end.
    size_t at = std::min(other_pos_, n - 1);
    uint32_t held = other_.rows[at] == row() ? UINT32_MAX : 0;
    out[1 - lead_field_] = other_.counts[at] & held;
  }
  void advance() { ++pos_; }

 private:
  const FieldRun& lead_;
  const FieldRun& other_;
  size_t lead_field_;
  size_t pos_ = 0;
  size_t other_pos_ = 0;
};

// The rows of one field's run that the term's other field (the lead) lacks.
class RestRun {
 public:
  static constexpr size_t kFields = 2;

  RestRun(const FieldRun& rest, const FieldRun& lead, bool rest_is_title)
      : rest_(rest), lead_(lead), rest_field_(rest_is_title ? 0 : 1) {
    settle();
  }

  size_t fields() const { return kFields; }
  bool valid() const { return pos_ < rest_.rows.size(); }
  Row row() const { return rest_.rows[pos_]; }
  void read_counts(uint32_t* out) const {
    out[rest_field_] = rest_.counts[pos_];
    out[1 - rest_field_] = 0;
  }
  void advance() {
    ++pos_;
    settle();
  }

 private:
  // Skips the rows that the lead holds.
  void settle() {
    for (; valid(); ++pos_) {
      lead_pos_ = lead_.rows.seek(lead_pos_, row());
      if (lead_pos_ == lead_.rows.size() || lead_.rows[lead_pos_] != row()) return;
    }
  }

  const FieldRun& rest_;
  const FieldRun& lead_;
  size_t rest_field_;
  size_t pos_ = 0;
  size_t lead_pos_ = 0;
};

// WAND over the one cursor of a single-term query: every row of the term
// while its bound reaches the threshold. The hits kept do not depend on the
// order in which rows are offered, so the rows of the field with the larger
// bound (the lead) go first: they hold the best rows, and once the
// threshold reaches the other field's bound, no row lacking the lead can
// enter and those rows are never visited.
void drain_one_term(const Bm25Context& context, const RowSet& candidates, TopK& top) {
  const Bm25Term& term = context.terms[0];
  FieldRun title = field_run(term.title, candidates);
  FieldRun body = field_run(term.body, candidates);
  float title_bound = term.title.postings != nullptr ? kBm25K1Plus1 * term.title.weight : 0.0f;
  float body_bound = term.body.postings != nullptr ? kBm25K1Plus1 * term.body.weight : 0.0f;
  bool title_leads = title_bound >= body_bound;
  const FieldRun& lead = title_leads ? title : body;
  const FieldRun& rest = title_leads ? body : title;

  LeadRun lead_rows(lead, rest, title_leads);
  drain(context, context.terms, upper_bound(term), lead_rows, top);
  RestRun rest_rows(rest, lead, !title_leads);
  drain(context, context.terms, title_leads ? body_bound : title_bound, rest_rows, top);
}

}  // namespace

void sort_cursors_by_doc(std::span<WandCursor> cursors) {
  // Insertion sort: stable, and the few cursors are nearly sorted between steps.
  for (size_t i = 1; i < cursors.size(); ++i) {
    if (cursors[i - 1].current() <= cursors[i].current()) continue;
    WandCursor c = cursors[i];
    size_t j = i;
    for (; j > 0 && cursors[j - 1].current() > c.current(); --j) cursors[j] = cursors[j - 1];
    cursors[j] = c;
  }
}

std::vector<ScoredHit> wand_top_k(const RowSet& candidates, const Bm25Context& context, uint64_t k) {
  TopK top(k);
  if (context.terms.size() == 1) {
    drain_one_term(context, candidates, top);
    return std::move(top).ranked();
  }
  CursorStore store;
  std::vector<WandCursor> cursors = make_cursors(candidates, context.terms, store);
  // Every term holding every candidate (terms joined by AND).
  uint64_t count = candidates.cardinality();
  if (cursors.size() == context.terms.size() &&
      std::all_of(cursors.begin(), cursors.end(), [&](const WandCursor& c) { return c.len == count; })) {
    drain_aligned(context, context.terms, cursors, top);
    return std::move(top).ranked();
  }

  std::vector<uint16_t> title_counts(context.terms.size());
  std::vector<uint16_t> body_counts(context.terms.size());
  for (;;) {
    std::erase_if(cursors, [](const WandCursor& c) { return c.pos >= c.len; });
    if (cursors.empty()) break;
    if (cursors.size() == 1) {
      drain_aligned(context, context.terms.subspan(cursors.front().term, 1), cursors, top);
      break;
    }
    sort_cursors_by_doc(cursors);

    // The pivot: the first cursor at which the bounds summed so far reach the
    // threshold. No row below its row can reach it.
    float bound = 0.0f;
    size_t pivot = 0;
    while (pivot < cursors.size() && (bound += cursors[pivot].upper_bound) < top.threshold()) ++pivot;
    if (pivot == cursors.size()) break;

    Row p = cursors[pivot].current();
    if (cursors.front().current() == p) {
      // The cursors on p are the front ones, the pivot's followers included.
      size_t on_row = pivot + 1;
      while (on_row < cursors.size() && cursors[on_row].current() == p) ++on_row;
      std::span<const WandCursor> on(cursors.data(), on_row);
      top.offer(ScoredHit{p, score_current(context, on, title_counts, body_counts)});
      for (size_t i = 0; i < on_row; ++i) ++cursors[i].pos;
    } else {
      WandCursor& first = cursors.front();
      first.pos = static_cast<size_t>(std::lower_bound(first.rows + first.pos, first.rows + first.len, p) - first.rows);
    }
  }
  return std::move(top).ranked();
}

}  // namespace brindlex
