#include "search/bm25.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "search/wand.h"

namespace brindlex {
namespace {

// A rank lookup costs about as much as extracting this many rows.
constexpr uint64_t kRankCost = 512;
// Searching beats merging when the rows read are sparser than this in the postings.
constexpr uint64_t kSearchFactor = 8;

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
    : rows_(std::make_unique_for_overwrite<Row[]>(set.cardinality())), size_(set.cardinality()) {
  if (size_ > 0) roaring_bitmap_to_uint32_array(set.raw(), rows_.get());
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

FieldCountReader::FieldCountReader(const Bm25Field& field, uint64_t rows_to_read)
    : postings_(field.postings), tf_(field.tf) {
  // Without counts every row reads 0, and nothing needs searching.
  if (postings_ == nullptr || postings_->empty()) tf_ = {};
  if (tf_.empty()) return;
  uint64_t postings = postings_->cardinality();
  if (rows_to_read < postings / kRankCost) {
    mode_ = Mode::kRank;
    return;
  }
  mode_ = rows_to_read < postings / kSearchFactor ? Mode::kSearch : Mode::kMerge;
  rows_ = RowArray(*postings_);
}

void FieldCountReader::read(std::span<const Row> rows, uint16_t* out) {
  if (tf_.empty()) {
    std::fill_n(out, rows.size(), uint16_t{0});
    return;
  }
  switch (mode_) {
    case Mode::kRank:
      for (size_t i = 0; i < rows.size(); ++i) {
        std::optional<uint64_t> p = postings_->position(rows[i]);
        out[i] = p && *p < tf_.size() ? tf_[*p] : 0;
      }
      return;
    case Mode::kSearch:
      for (size_t i = 0; i < rows.size(); ++i) {
        at_ = rows_.seek(at_, rows[i]);
        out[i] = at_ < rows_.size() && rows_[at_] == rows[i] ? count_at(at_) : 0;
      }
      return;
    case Mode::kMerge: {
      // Branch-free: each step moves past the smaller of the two rows, or
      // past both when they are equal; out[i] is final once i moves on.
      size_t i = 0;
      size_t n = rows_.size();
      while (i < rows.size() && at_ < n) {
        Row a = rows_[at_];
        Row b = rows[i];
        out[i] = a == b ? count_at(at_) : 0;
        at_ += a <= b;
        i += a >= b;
      }
      std::fill(out + i, out + rows.size(), uint16_t{0});
      return;
    }
  }
}

std::vector<ScoredHit> bm25_score_exhaustive(const RowSet& candidates, const Bm25Context& context) {
  std::vector<ScoredHit> hits;
  uint64_t count = candidates.cardinality();
  if (count == 0) return hits;

  // One reader per field, in the order title 0, body 0, title 1, ...
  size_t fields = 2 * context.terms.size();
  std::vector<FieldCountReader> readers;
  readers.reserve(fields);
  for (const Bm25Term& t : context.terms) {
    readers.emplace_back(t.title, count);
    readers.emplace_back(t.body, count);
  }
  std::vector<uint16_t> counts(fields * kScoreBatch);
  hits.resize(static_cast<size_t>(count));

  roaring_uint32_iterator_t it;
  roaring_init_iterator(candidates.raw(), &it);
  Row rows[kScoreBatch];
  size_t done = 0;
  while (uint32_t n = roaring_read_uint32_iterator(&it, rows, kScoreBatch)) {
    std::span<const Row> run(rows, n);
    for (size_t f = 0; f < fields; ++f) readers[f].read(run, &counts[f * kScoreBatch]);
    for (uint32_t q = 0; q < n; ++q) {
      float k = bm25_length_factor(context.doc_length(rows[q]), context.avgdl);
      auto count_of = [&](size_t i, bool title) -> uint32_t {
        return counts[(2 * i + (title ? 0 : 1)) * kScoreBatch + q];
      };
      hits[done + q] = ScoredHit{rows[q], bm25_sum_row(context.terms, k, count_of)};
    }
    done += n;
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

}  // namespace brindlex
