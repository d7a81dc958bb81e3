#include "search/bm25.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <utility>

#include "search/posting_index.h"
#include "search/wand.h"

namespace brindlex {
namespace {

// Rows scored together, so their length factors and sums stay in two small
// arrays: one block of a chunk's words.
constexpr size_t kBlockWords = RowSet::kChunkBlockWords;
constexpr size_t kBlockRows = 64 * kBlockWords;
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

// Scores every candidate and hands (row, score) to `sink` in ascending row
// order. Per block of 1024 rows: the candidates' length factors, then each
// field's contributions over the postings that are candidates (a count read
// by position, in step with the walk), then the sums. A row's sum gets its
// fields' contributions in field order, as bm25_score_row adds them; a
// field without a count for the row adds nothing.
template <class Sink>
[[gnu::always_inline]] inline void score_candidates(const RowSet& candidates, const Bm25Context& context,
                                                    std::span<const ScoredField> fields, Sink&& sink) {
  LengthFactors factors(context.avgdl);
  const DocLengthFn doc_length = context.doc_length;
  std::vector<const PostingIndex::Chunk*> at(fields.size());
  auto scratch = std::make_unique_for_overwrite<uint64_t[]>(RowSet::kChunkWords);
  float k[kBlockRows];
  float sums[kBlockRows];
  for (size_t i = 0; i < candidates.chunk_count(); ++i) {
    const uint16_t key = candidates.chunk_key(i);
    const uint64_t* cand = candidates.chunk_words(i, scratch.get());
    for (size_t f = 0; f < fields.size(); ++f) at[f] = fields[f].postings.find(key);
    const Row high = Row{key} << 16;
    for (uint32_t block = 0; block < RowSet::kChunkWords; block += kBlockWords) {
      const uint64_t* cw = cand + block;
      uint64_t any = 0;
      for (size_t w = 0; w < kBlockWords; ++w) any |= cw[w];
      if (any == 0) continue;
      const Row first = high | block * 64;
      for (uint32_t w = 0; w < kBlockWords; ++w) {
        for (uint64_t m = cw[w]; m != 0; m &= m - 1) {
          const uint32_t j = 64 * w + static_cast<uint32_t>(std::countr_zero(m));
          k[j] = factors.of(doc_length(first + j));
          sums[j] = 0.0f;
        }
      }
      for (size_t f = 0; f < fields.size(); ++f) {
        const PostingIndex::Chunk* c = at[f];
        if (c == nullptr) continue;
        const PostingIndex& postings = fields[f].postings;
        const float weight = fields[f].weight;
        for (uint32_t w = 0; w < kBlockWords; ++w) {
          for (uint64_t m = cw[w] & c->words[block + w]; m != 0; m &= m - 1) {
            const uint32_t bit = static_cast<uint32_t>(std::countr_zero(m));
            const uint32_t tf = postings.tf_at(PostingIndex::position(*c, block + w, bit));
            const uint32_t j = 64 * w + bit;
            if (tf != 0) sums[j] += bm25_contribution(tf, weight, k[j]);
          }
        }
      }
      for (uint32_t w = 0; w < kBlockWords; ++w) {
        for (uint64_t m = cw[w]; m != 0; m &= m - 1) {
          const uint32_t j = 64 * w + static_cast<uint32_t>(std::countr_zero(m));
          sink(ScoredHit{first + j, sums[j]});
        }
      }
    }
  }
}

// The two builds of each scorer: with the popcnt instruction and without.
__attribute__((target("popcnt"))) void score_all_popcnt(const RowSet& candidates, const Bm25Context& context,
                                                        std::span<const ScoredField> fields,
                                                        std::vector<ScoredHit>& hits) {
  score_candidates(candidates, context, fields, [&hits](ScoredHit h) { hits.push_back(h); });
}

void score_all_portable(const RowSet& candidates, const Bm25Context& context, std::span<const ScoredField> fields,
                        std::vector<ScoredHit>& hits) {
  score_candidates(candidates, context, fields, [&hits](ScoredHit h) { hits.push_back(h); });
}

__attribute__((target("popcnt"))) void score_best_popcnt(const RowSet& candidates, const Bm25Context& context,
                                                         std::span<const ScoredField> fields, TopHits& top) {
  score_candidates(candidates, context, fields, [&top](ScoredHit h) { top.offer(h); });
}

void score_best_portable(const RowSet& candidates, const Bm25Context& context, std::span<const ScoredField> fields,
                         TopHits& top) {
  score_candidates(candidates, context, fields, [&top](ScoredHit h) { top.offer(h); });
}

}  // namespace

std::vector<ScoredHit> bm25_score_exhaustive(const RowSet& candidates, const Bm25Context& context) {
  std::vector<ScoredHit> hits;
  hits.reserve(static_cast<size_t>(candidates.cardinality()));
  const std::vector<ScoredField> fields = scored_fields(context);
  if (popcnt_available()) {
    score_all_popcnt(candidates, context, fields, hits);
  } else {
    score_all_portable(candidates, context, fields, hits);
  }
  return hits;
}

std::vector<ScoredHit> bm25_score_exhaustive_best(const RowSet& candidates, const Bm25Context& context,
                                                  uint64_t k) {
  TopHits top(k);
  const std::vector<ScoredField> fields = scored_fields(context);
  if (popcnt_available()) {
    score_best_popcnt(candidates, context, fields, top);
  } else {
    score_best_portable(candidates, context, fields, top);
  }
  return std::move(top).take_hits();
}

std::vector<ScoredHit> top_k_bm25(const RowSet& candidates, std::span<const Bm25Term> terms,
                                  uint64_t k, uint64_t n, uint64_t total_length,
                                  DocLengthFn doc_length, bool wand_enabled, ExhaustiveKeep keep) {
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
