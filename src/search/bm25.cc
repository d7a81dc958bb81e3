#include "search/bm25.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <utility>

#include "search/wand.h"

namespace brindlex {
namespace {

// A rank lookup costs about as much as extracting this many rows.
constexpr uint64_t kRankCost = 512;
// Rows asked for that are sparser than 1 in this many postings are sought in
// the postings, and postings sparser than that among the rows asked for are
// sought in those rows; otherwise the two are walked alongside.
constexpr uint64_t kSparseFactor = 8;
// Counts are tabled by row when the rows asked for span at most this many
// times as many rows as they and the postings hold together.
constexpr uint64_t kTableSpanFactor = 4;
// Postings sparser than 1 in this many of the rows asked for are added to the
// sums behind a branch on each count; denser ones, where that branch would
// mispredict often, without one.
constexpr uint64_t kBranchedShare = 32;

// Candidates are scored in runs of this many rows, so the per-field counts
// of a run stay in a small buffer.
constexpr uint32_t kScoreBatch = 256;

}  // namespace

float bm25_idf(uint64_t n, uint64_t df) {
  if (n == 0 || df == 0) return 0.0f;
  uint64_t m = std::min(n, df);
  float rest = static_cast<float>(n - m) + kBm25IdfSmoothing;
  float held = static_cast<float>(m) + kBm25IdfSmoothing;
  return ::logf(rest / held + 1.0f);
}

float bm25_avgdl(uint64_t total_length, uint64_t n) {
  float avg = static_cast<float>(total_length) / static_cast<float>(std::max<uint64_t>(n, 1));
  return std::max(avg, kBm25MinAvgdl);
}

float bm25_score_row(const Bm25Context& context, Row row) {
  float k = bm25_length_factor(context.doc_length(row), context.avgdl);
  auto count_of = [&](size_t i, bool title) -> uint32_t {
    const Bm25Field& f = title ? context.terms[i].title : context.terms[i].body;
    if (f.postings == nullptr || f.tf.empty()) return 0;
    std::optional<uint64_t> p = f.postings->position(row);
    return p && *p < f.tf.size() ? f.tf[*p] : 0;
  };
  return bm25_sum_row(context.terms, k, count_of);
}

RowArray::RowArray(const RowSet& set)
    : rows_(std::make_unique_for_overwrite<Row[]>(set.cardinality() + kSentinels)), size_(set.cardinality()) {
  if (size_ > 0) roaring_bitmap_to_uint32_array(set.raw(), rows_.get());
  std::fill_n(rows_.get() + size_, kSentinels, UINT32_MAX);
}

size_t RowArray::seek_far(size_t from, Row row) const {
  const Row* rows = rows_.get();
  if (from >= size_ || rows[from] >= row) return from;
  size_t lo = from;  // rows[lo] < row
  size_t step = 1;
  while (lo + step < size_ && rows[lo + step] < row) {
    lo += step;
    step *= 2;
  }
  size_t hi = std::min(lo + step, size_);  // rows[hi] >= row, or hi == size_
  return static_cast<size_t>(std::lower_bound(rows + lo + 1, rows + hi, row) - rows);
}

PostingCounts::PostingCounts(const RowSet& postings, std::span<const uint16_t> tf) : rows_(postings), counts_(tf) {
  if (counts_.size() < rows_.size()) {
    padded_.assign(counts_.begin(), counts_.end());
    padded_.resize(rows_.size(), 0);
    counts_ = padded_;
  }
}

FieldCountReader::FieldCountReader(const Bm25Field& field, const RowSet& asked)
    : postings_(field.postings), tf_(field.tf) {
  // Without counts every row reads 0.
  if (postings_ == nullptr || postings_->empty() || tf_.empty()) return;
  uint64_t postings = postings_->cardinality();
  uint64_t rows_to_read = asked.cardinality();
  sparse_ = postings < rows_to_read / kBranchedShare;
  if (rows_to_read < postings / kRankCost) {
    mode_ = Mode::kRank;
    return;
  }
  bool sparse_rows = rows_to_read < postings / kSparseFactor;
  bool sparse_postings = postings < rows_to_read / kSparseFactor;
  if (!sparse_rows && !sparse_postings) {
    Row first = *asked.min();
    Row last = *asked.max();
    if (uint64_t{last} - first + 1 <= kTableSpanFactor * (rows_to_read + postings)) {
      fill_table(first, last);
      mode_ = Mode::kTable;
      return;
    }
  }
  extracted_.emplace(*postings_, tf_);
  if (sparse_rows) {
    mode_ = Mode::kSearch;
  } else if (sparse_postings) {
    mode_ = Mode::kScatter;
  } else if (postings_->is_subset_of(asked)) {
    mode_ = Mode::kWalk;
  } else {
    mode_ = Mode::kMerge;
  }
}

void FieldCountReader::fill_table(Row first, Row last) {
  uint64_t span = uint64_t{last} - first + 1;
  table_ = std::make_unique<uint16_t[]>(span);
  table_first_ = first;
  // Postings past the counts have none; the table already reads 0 there.
  RowArray postings(*postings_);
  size_t counted = std::min(postings.size(), tf_.size());
  for (size_t p = 0; p < counted; ++p) {
    uint64_t at = uint64_t{postings[p]} - first;  // wraps high below `first`
    if (at < span) table_[at] = tf_[p];
  }
}

void FieldCountReader::read(const RowArray& asked, size_t from, size_t count, uint16_t* out) {
  const Row* rows = asked.data() + from;
  switch (mode_) {
    case Mode::kNone:
      std::fill_n(out, count, uint16_t{0});
      return;
    case Mode::kRank:
      for (size_t i = 0; i < count; ++i) {
        std::optional<uint64_t> p = postings_->position(rows[i]);
        out[i] = p && *p < tf_.size() ? tf_[*p] : 0;
      }
      return;
    case Mode::kSearch:
      for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(extracted_->count_from(at_, rows[i]));
      return;
    case Mode::kTable:
      for (size_t i = 0; i < count; ++i) out[i] = table_[rows[i] - table_first_];
      return;
    default:
      break;
  }
  const RowArray& postings = extracted_->rows();
  const uint16_t* tf = extracted_->counts();
  size_t n = postings.size();
  switch (mode_) {
    case Mode::kScatter: {
      // The few postings among these rows are sought in the rows asked for.
      std::fill_n(out, count, uint16_t{0});
      Row last = rows[count - 1];
      for (; at_ < n && postings[at_] <= last; ++at_) {
        asked_at_ = asked.seek(std::max(asked_at_, from), postings[at_]);
        if (asked[asked_at_] == postings[at_]) out[asked_at_ - from] = tf[at_];
      }
      return;
    }
    case Mode::kMerge: {
      // Branch-free: each step moves past the smaller of the two rows, or
      // past both when they are equal; out[i] is final once i moves on.
      size_t i = 0;
      while (i < count && at_ < n) {
        Row a = postings[at_];
        Row b = rows[i];
        out[i] = a == b ? tf[at_] : 0;
        at_ += a <= b;
        i += a >= b;
      }
      std::fill(out + i, out + count, uint16_t{0});
      return;
    }
    case Mode::kWalk: {
      // Every posting is asked for in turn: one branch-free step per row
      // asked, moving on in the postings where the row is the current
      // posting (the sentinel past the last one matches no row).
      size_t last = n - 1;
      size_t at = at_;
      for (size_t i = 0; i < count; ++i) {
        uint32_t held = postings[at] == rows[i] ? 1 : 0;
        out[i] = static_cast<uint16_t>(tf[std::min(at, last)] & (0u - held));
        at += held;
      }
      at_ = at;
      return;
    }
    default:
      return;
  }
}

namespace {

// K of a row length, from a table of every length below kCached (most rows
// are shorter), filled up front by a loop the compiler vectorises.
class LengthFactors {
 public:
  explicit LengthFactors(float avgdl) : avgdl_(avgdl) {
    for (uint32_t dl = 0; dl < kCached; ++dl) cache_[dl] = bm25_length_factor(dl, avgdl);
  }

  float of(uint32_t dl) const { return dl < kCached ? cache_[dl] : bm25_length_factor(dl, avgdl_); }

 private:
  static constexpr uint32_t kCached = 1024;
  float avgdl_;
  float cache_[kCached];
};

// Adds one field's contributions to the sums of a whole batch of rows. A
// sparse field mostly has no count, which a branch skips cheaply; for a
// dense one every contribution is computed and masked to +0.0 where the
// count is 0, a loop without branches that the compiler vectorises (the
// mask also drops the NaN of a zero count times an infinite weight; adding
// +0.0 leaves a sum's bits alone, as a sum started at +0.0 is never -0.0).
void add_field(const uint16_t* counts, float weight, bool sparse, const float* k, float* sums) {
  if (sparse) {
    for (size_t q = 0; q < kScoreBatch; ++q) {
      if (counts[q] != 0) sums[q] += bm25_contribution(counts[q], weight, k[q]);
    }
    return;
  }
  for (size_t q = 0; q < kScoreBatch; ++q) {
    float c = bm25_contribution(counts[q], weight, k[q]);
    uint32_t keep = counts[q] != 0 ? UINT32_MAX : 0u;
    sums[q] += std::bit_cast<float>(std::bit_cast<uint32_t>(c) & keep);
  }
}

}  // namespace

std::vector<ScoredHit> bm25_score_exhaustive(const RowSet& candidates, const Bm25Context& context) {
  std::vector<ScoredHit> hits;
  RowArray rows(candidates);
  if (rows.size() == 0) return hits;
  // One reader per field, in the order title 0, body 0, title 1, ...: the
  // fields' contributions are added to each row's sum in that order.
  std::vector<FieldCountReader> readers;
  std::vector<float> weights;
  readers.reserve(2 * context.terms.size());
  for (const Bm25Term& t : context.terms) {
    for (const Bm25Field* f : {&t.title, &t.body}) {
      readers.emplace_back(*f, candidates);
      weights.push_back(f->weight);
    }
  }
  hits.reserve(rows.size());
  LengthFactors factors(context.avgdl);
  DocLengthFn doc_length = context.doc_length;
  // Whole batches: the last one is padded with rows of count 0.
  uint16_t counts[kScoreBatch] = {};
  float k[kScoreBatch];
  float sums[kScoreBatch];
  std::fill_n(k, kScoreBatch, 1.0f);
  for (size_t done = 0; done < rows.size(); done += kScoreBatch) {
    size_t n = std::min<size_t>(kScoreBatch, rows.size() - done);
    for (size_t q = 0; q < n; ++q) k[q] = factors.of(doc_length(rows[done + q]));
    std::fill_n(sums, kScoreBatch, 0.0f);
    for (size_t f = 0; f < readers.size(); ++f) {
      readers[f].read(rows, done, n, counts);
      std::fill(counts + n, counts + kScoreBatch, uint16_t{0});
      add_field(counts, weights[f], readers[f].sparse(), k, sums);
    }
    for (size_t q = 0; q < n; ++q) hits.push_back(ScoredHit{rows[done + q], sums[q]});
  }
  return hits;
}

std::vector<ScoredHit> top_k_bm25(const RowSet& candidates, std::span<const Bm25Term> terms,
                                  uint64_t k, uint64_t n, uint64_t total_length,
                                  DocLengthFn doc_length, bool wand_enabled) {
  Bm25Context context{terms, bm25_avgdl(total_length, n), doc_length};
  if (k > 0 && wand_enabled) return wand_top_k(candidates, context, k);
  return bm25_score_exhaustive(candidates, context);
}

std::optional<TermPostings> term_postings_bitmap(const PostingMap& base_postings,
                                                 const PostingMap& delta_postings,
                                                 const TfPostingMap& base_tf,
                                                 const TfPostingMap& delta_tf,
                                                 std::string_view term) {
  auto find_tf = [term](const TfPostingMap& map) -> Shared<TfList> {
    auto it = map.find(term);
    return it == map.end() ? nullptr : it->second;
  };
  auto base = base_postings.find(term);
  auto delta = delta_postings.find(term);
  bool in_base = base != base_postings.end();
  bool in_delta = delta != delta_postings.end();
  if (!in_base && !in_delta) return std::nullopt;
  if (!in_delta) return TermPostings{base->second, find_tf(base_tf)};
  if (!in_base) return TermPostings{delta->second, find_tf(delta_tf)};

  auto rows = std::make_shared<RowSet>(*base->second | *delta->second);
  auto tf = std::make_shared<TfList>();
  size_t base_rows = static_cast<size_t>(base->second->cardinality());
  Shared<TfList> base_list = find_tf(base_tf);
  Shared<TfList> delta_list = find_tf(delta_tf);
  tf->reserve(base_rows + (delta_list ? delta_list->size() : 0));
  if (base_list) tf->assign(base_list->begin(), base_list->begin() + std::min(base_rows, base_list->size()));
  tf->resize(base_rows, 0);
  if (delta_list) tf->insert(tf->end(), delta_list->begin(), delta_list->end());
  return TermPostings{std::move(rows), std::move(tf)};
}

Bm25Field bm25_field(const PostingMap& postings, const TfPostingMap& tf, std::string_view term) {
  Bm25Field field;
  if (auto it = postings.find(term); it != postings.end()) field.postings = it->second.get();
  if (auto it = tf.find(term); it != tf.end()) field.tf = *it->second;
  return field;
}

Bm25Field bm25_field(const TermPostings& joined) {
  Bm25Field field;
  field.postings = joined.rows.get();
  if (joined.tf) field.tf = *joined.tf;
  return field;
}

}  // namespace brindlex
