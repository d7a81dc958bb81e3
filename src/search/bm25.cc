#include "search/bm25.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "search/bm25_block.h"
#include "search/posting_index.h"
#include "search/wand.h"

namespace brindlex {
namespace {

// The best k of the exhaustive scores are kept by a heap while scoring when
// k is below 1 in this many candidates.
constexpr uint64_t kHeapShare = 8;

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

namespace {

// One field of the query with postings, by position, and its weight.
struct ScoredField {
  PostingIndex postings;
  float weight;
};

// The fields with postings in the order title 0, body 0, title 1, ...: the
// order in which their contributions are added to a row's sum.
std::vector<ScoredField> scored_fields(const Bm25Context& context) {
  std::vector<ScoredField> fields;
  fields.reserve(2 * context.terms.size());
  for (const Bm25Term& t : context.terms) {
    for (const Bm25Field* f : {&t.title, &t.body}) {
      if (f->postings != nullptr && !f->postings->empty()) {
        fields.push_back({PostingIndex({f->postings, f->tf}), f->weight});
      }
    }
  }
  return fields;
}

// Candidates that cannot reach a heap's floor, told by which fields'
// postings hold them: a row's sum is at most the bound of the set of its
// fields, so where that lies below the floor the row need not be scored.
// Sets of up to kMaxFields fields are tracked; with more, nothing is cut.
class PresenceCut {
 public:
  // The fields of the blocks to come (those with postings in a chunk), in
  // block order.
  void set_fields(std::span<const Bm25BlockField> fields) {
    fields_ = fields.size();
    floor_ = -std::numeric_limits<float>::infinity();
    minimal_count_ = 0;
    if (fields_ > kMaxFields) return;
    float bounds[kMaxFields];
    for (size_t f = 0; f < fields_; ++f) bounds[f] = bm25_contribution_bound(fields[f].weight, fields_);
    bound_.assign(std::span<const float>(bounds, fields_));
  }

  // Whether any candidate can be cut: a floor above minus infinity (a full
  // heap) and few enough fields.
  bool applies(float floor) const { return fields_ <= kMaxFields && floor > -std::numeric_limits<float>::infinity(); }

  // The block's candidates whose field sets' bounds are not below the floor
  // (NaN included), into `kept` (kBm25BlockWords words); whether any is.
  bool cut(std::span<const Bm25BlockField> fields, const uint64_t* candidates, float floor, uint64_t* kept) {
    if (floor != floor_) set_floor(floor);
    uint64_t any = 0;
    for (uint32_t w = 0; w < kBm25BlockWords; ++w) {
      uint64_t alive = 0;
      for (size_t i = 0; i < minimal_count_; ++i) {
        const uint32_t set = minimal_[i];
        uint64_t held = ~uint64_t{0};
        for (uint32_t m = set; m != 0; m &= m - 1) held &= fields[std::countr_zero(m)].words[w];
        alive |= held;
      }
      kept[w] = candidates[w] & alive;
      any |= kept[w];
    }
    return any != 0;
  }

 private:
  static constexpr size_t kMaxFields = 6;
  static_assert(kMaxFields <= FieldSetBounds::kMaxFields);

  // The least sets whose bounds reach the floor: every set that reaches it
  // holds one of them, since bounds only grow with the set.
  void set_floor(float floor) {
    floor_ = floor;
    minimal_count_ = 0;
    for (uint32_t set = 0; set < (1u << fields_); ++set) {
      if (bound_[set] < floor) continue;
      // Least when dropping any one field falls below the floor.
      bool least = true;
      for (uint32_t m = set; m != 0; m &= m - 1) least = least && bound_[set & ~(m & -m)] < floor;
      if (least) minimal_[minimal_count_++] = set;
    }
  }

  size_t fields_ = 0;
  float floor_ = -std::numeric_limits<float>::infinity();
  FieldSetBounds bound_;
  uint32_t minimal_[1u << kMaxFields] = {};
  size_t minimal_count_ = 0;
};

// Scores every candidate, block by block of 1024 rows, and hands each block
// that holds one to `emit` as (row words, sums, first row), in ascending row
// order: the rows are the candidates, less those that cannot reach floor()
// read before the block (by the fields holding them, and with a vector build
// by their sums). The block's lengths are read in place where they lie in
// one list, otherwise copied for the words holding candidates.
template <class Floor, class Emit>
void score_candidates(const RowSet& candidates, const Bm25Context& context, std::span<const ScoredField> fields,
                      Floor&& floor, Emit&& emit) {
  const bool avx512 = avx512_available();
  const bool avx2 = avx2_available();
  LengthFactors factors(context.avgdl);
  float factor_table[kBm25FactorTableSize];
  if (avx2) bm25_factor_table_avx2(context.avgdl, factor_table);
  std::unique_ptr<Bm25PackedBlock> packed = avx512 ? std::make_unique<Bm25PackedBlock>(fields.size()) : nullptr;
  const DocLengthFn doc_length = context.doc_length;
  std::vector<const PostingIndex::Chunk*> at(fields.size());
  std::vector<Bm25BlockField> block_fields(fields.size());
  PresenceCut presence;
  auto scratch = std::make_unique_for_overwrite<uint64_t[]>(RowSet::kChunkWords);
  alignas(32) float sums[kBm25BlockRows];
  uint64_t passing[kBm25BlockWords];
  uint64_t kept[kBm25BlockWords];
  uint32_t lengths[kBm25BlockRows];
  for (size_t i = 0; i < candidates.chunk_count(); ++i) {
    const uint16_t key = candidates.chunk_key(i);
    const uint64_t* cand = candidates.chunk_words(i, scratch.get());
    // The fields with postings in this chunk, in field order: the others
    // add nothing.
    size_t held = 0;
    for (size_t f = 0; f < fields.size(); ++f) {
      if (const PostingIndex::Chunk* c = fields[f].postings.find(key)) {
        at[held] = c;
        block_fields[held++] = {&fields[f].postings, c->words, c->first, fields[f].weight};
      }
    }
    const std::span<Bm25BlockField> chunk_fields(block_fields.data(), held);
    presence.set_fields(chunk_fields);
    const Row high = Row{key} << 16;
    for (uint32_t block = 0; block < RowSet::kChunkWords; block += kBm25BlockWords) {
      const uint64_t* cw = cand + block;
      uint64_t any = 0;
      for (size_t w = 0; w < kBm25BlockWords; ++w) any |= cw[w];
      if (any == 0) continue;
      for (size_t f = 0; f < held; ++f) {
        chunk_fields[f].words = at[f]->words + block;
        chunk_fields[f].first = at[f]->first + block;
      }
      const float least = floor();
      if (presence.applies(least)) {
        if (!presence.cut(chunk_fields, cw, least, kept)) continue;
        cw = kept;
      }
      const Row first = high | block * 64;
      const uint32_t* lens = doc_length.run(first, kBm25BlockRows);
      if (lens == nullptr) {
        for (uint32_t w = 0; w < kBm25BlockWords; ++w) {
          if (cw[w] == 0) continue;
          for (uint32_t j = 64 * w; j < 64 * w + 64; ++j) lengths[j] = doc_length(first + j);
        }
        lens = lengths;
      }
      const Bm25Block b{cw, lens, chunk_fields, context.avgdl, factor_table, least};
      if (avx512) {
        bm25_block_sums_avx512(b, *packed, sums, passing);
        emit(static_cast<const uint64_t*>(passing), static_cast<const float*>(sums), first);
      } else if (avx2) {
        bm25_block_sums_avx2(b, sums, passing);
        emit(static_cast<const uint64_t*>(passing), static_cast<const float*>(sums), first);
      } else {
        bm25_block_sums_portable(b, factors, sums);
        emit(cw, static_cast<const float*>(sums), first);
      }
    }
  }
}

}  // namespace

std::vector<ScoredHit> bm25_score_exhaustive(const RowSet& candidates, const Bm25Context& context) {
  std::vector<ScoredHit> hits;
  hits.reserve(static_cast<size_t>(candidates.cardinality()));
  const std::vector<ScoredField> fields = scored_fields(context);
  auto all = [] { return -std::numeric_limits<float>::infinity(); };
  score_candidates(candidates, context, fields, all, [&hits](const uint64_t* rows, const float* sums, Row first) {
    for (uint32_t w = 0; w < kBm25BlockWords; ++w) {
      for (uint64_t m = rows[w]; m != 0; m &= m - 1) {
        const uint32_t j = 64 * w + static_cast<uint32_t>(std::countr_zero(m));
        hits.push_back(ScoredHit{first + j, sums[j]});
      }
    }
  });
  return hits;
}

std::vector<ScoredHit> bm25_score_exhaustive_best(const RowSet& candidates, const Bm25Context& context, uint64_t k) {
  TopHits top(k);
  const std::vector<ScoredField> fields = scored_fields(context);
  // The threshold only rises, so the one read before a block passes at
  // least the sums that offer would take.
  score_candidates(
      candidates, context, fields, [&top] { return top.threshold(); },
      [&top](const uint64_t* rows, const float* sums, Row first) { bm25_block_offer(rows, sums, first, top); });
  return std::move(top).take_hits();
}

std::vector<ScoredHit> top_k_bm25(const RowSet& candidates, std::span<const Bm25Term> terms, uint64_t k, uint64_t n,
                                  uint64_t total_length, DocLengthFn doc_length, bool wand_enabled,
                                  ExhaustiveKeep keep) {
  Bm25Context context{terms, bm25_avgdl(total_length, n), doc_length};
  if (k > 0 && wand_enabled) return wand_top_k(candidates, context, k);
  if (k == 0 || keep == ExhaustiveKeep::kAll) return bm25_score_exhaustive(candidates, context);
  // A heap passes most hits with one comparison while k is well below their
  // number; a larger k keeps most of them, which a selection sorts out faster.
  const uint64_t count = candidates.cardinality();
  if (k < count / kHeapShare) return bm25_score_exhaustive_best(candidates, context, k);
  std::vector<ScoredHit> hits = bm25_score_exhaustive(candidates, context);
  if (k < hits.size()) {
    select_top_hits(hits, static_cast<size_t>(k));
    hits.resize(static_cast<size_t>(k));
  }
  return hits;
}

std::optional<TermPostings> term_postings_bitmap(PostingsRef base_postings, PostingsRef delta_postings,
                                                 TfPostingsRef base_tf, TfPostingsRef delta_tf, std::string_view term) {
  const Shared<RowSet> base = base_postings.find(term);
  const Shared<RowSet> delta = delta_postings.find(term);
  if (base == nullptr && delta == nullptr) return std::nullopt;
  if (delta == nullptr) return TermPostings{base, base_tf.find(term)};
  if (base == nullptr) return TermPostings{delta, delta_tf.find(term)};

  auto rows = std::make_shared<RowSet>(*base | *delta);
  auto tf = std::make_shared<TfList>();
  size_t base_rows = static_cast<size_t>(base->cardinality());
  Shared<TfList> base_list = base_tf.find(term);
  Shared<TfList> delta_list = delta_tf.find(term);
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
