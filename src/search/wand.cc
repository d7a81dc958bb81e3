#include "search/wand.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "search/posting_index.h"

namespace brindlex {
namespace {

// Field f of a query is the title (f = 2i) or the body (f = 2i + 1) of
// term i. Its bound (bm25.h) holds when the term has postings in the field
// at all, met by the candidates or not.
float field_bound(const Bm25Field& field, size_t fields) {
  return field.postings != nullptr ? bm25_contribution_bound(field.weight, fields) : 0.0f;
}

// The most a row can score given which fields hold it with a count above 0:
// the bound of that set of fields (bit f of the mask is field f), for up to
// kMaxFields fields. A row whose mask bound is below the threshold cannot
// enter.
class PresenceBounds {
 public:
  explicit PresenceBounds(std::span<const Bm25Term> terms) {
    const size_t fields = 2 * terms.size();
    if (fields > kMaxFields) return;
    float bounds[kMaxFields];
    for (size_t f = 0; f < fields; ++f)
      bounds[f] = field_bound(f % 2 == 0 ? terms[f / 2].title : terms[f / 2].body, fields);
    max_.assign(std::span<const float>(bounds, fields));
    tracked_ = true;
  }

  bool tracked() const { return tracked_; }
  // The mask of a row with these counts, one per field.
  static uint32_t mask(size_t fields, const uint32_t* counts) {
    uint32_t mask = 0;
    for (size_t f = 0; f < fields; ++f) mask |= (counts[f] != 0 ? 1u : 0u) << f;
    return mask;
  }
  float max(uint32_t mask) const { return max_[mask]; }

 private:
  static constexpr size_t kMaxFields = 6;
  static_assert(kMaxFields <= FieldSetBounds::kMaxFields);
  bool tracked_ = false;
  FieldSetBounds max_;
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
      : bits_(fields <= 2 ? 4 : 2), cut_(fields <= kMaxFields ? size_t{1} << (bits_ * fields) : 0, UINT32_MAX) {}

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

// One field of the query with postings, by position.
struct FieldScan {
  size_t field;  // 2i for term i's title, 2i + 1 for its body
  float bound;
  float weight;
  PostingIndex postings;
};

// Within one round: rows whose lead count is t < kCounts and whose length is
// at least cut(t) cannot enter. The lead's own contribution plus the bounds
// of the round's other fields, raised (bm25_raise_sum), never rises with the
// length and the threshold only rises; so once that bound fell below the
// threshold at length d, it does for every longer row of the same lead
// count.
class LeadCutoffs {
 public:
  static constexpr uint32_t kCounts = 16;

  LeadCutoffs() { std::fill_n(cut_, kCounts + 1, kNever); }
  // Without a branch: every count from kCounts on shares the last entry,
  // which stays kNever.
  bool below(uint32_t tf, uint32_t dl) const { return dl >= cut_[std::min(tf, kCounts)]; }
  void note(uint32_t tf, uint32_t dl) {
    if (tf < kCounts) cut_[tf] = std::min<uint64_t>(cut_[tf], dl);
  }

 private:
  static constexpr uint64_t kNever = uint64_t{1} << 32;  // above every length
  uint64_t cut_[kCounts + 1];
};

// Chunks of at most this many candidates (1 in 32 rows) are walked by their
// list of rows instead of their words.
constexpr size_t kListedCandidates = 2048;

// The rows of the candidates holding a field, in rounds: the fields go in
// descending order of their bounds, and each round visits the candidates in
// its lead field's postings that no earlier lead holds. A round's rows lack
// every earlier lead, so they score below the sum of the bounds of its lead
// and the later fields; once that sum is below the threshold, no later row
// can enter and the rounds end. The strong fields, which hold the best rows,
// go first and raise the threshold early; the weak fields' rows are then
// mostly skipped whole. Within a round a row is dropped, from the cheapest
// test on: by its lead count and length (LeadCutoffs), by its lead
// contribution, by its counts and length (LengthCutoffs), by the fields that
// hold it (PresenceBounds), and last by its score.
// kFieldCount: the number of fields when fixed at compile time (the per-row
// loops then unroll), else 0.
template <size_t kFieldCount>
[[gnu::always_inline]] inline void drain_rounds(const RowSet& candidates, const Bm25Context& context,
                                                std::vector<FieldScan>& scans, TopHits& top) {
  const size_t fields = 2 * context.terms.size();
  const float raise = bm25_raise_factor(fields);
  std::stable_sort(scans.begin(), scans.end(),
                   [](const FieldScan& a, const FieldScan& b) { return a.bound > b.bound; });
  const PresenceBounds presence(context.terms);
  LengthCutoffs cutoffs(fields);
  LengthFactors factors(context.avgdl);
  const DocLengthFn doc_length = context.doc_length;
  constexpr size_t kTerms = kFieldCount != 0 ? kFieldCount / 2 : std::dynamic_extent;
  const std::span<const Bm25Term, kTerms> terms(context.terms.data(), context.terms.size());
  std::conditional_t<kFieldCount != 0, std::array<uint32_t, kFieldCount>, std::vector<uint32_t>> counts{};
  if constexpr (kFieldCount == 0) counts.resize(fields);
  auto scratch = std::make_unique_for_overwrite<uint64_t[]>(RowSet::kChunkWords);
  std::array<uint16_t, kListedCandidates> lows;
  std::vector<const PostingIndex::Chunk*> earlier;              // the earlier leads' chunks of one key
  std::vector<const PostingIndex::Chunk*> later(scans.size());  // the later fields' chunks of one key
  struct WordRow {
    uint32_t low;  // the row's low 16 bits
    uint32_t lead_tf;
    uint32_t dl;
  };
  WordRow word_rows[64];

  for (size_t round = 0; round < scans.size(); ++round) {
    const FieldScan& lead = scans[round];
    float bound = 0.0f;
    for (size_t s = round; s < scans.size(); ++s) bound += scans[s].bound;
    if (bound < top.threshold()) return;
    float rest = 0.0f;
    for (size_t s = round + 1; s < scans.size(); ++s) rest += scans[s].bound;
    LeadCutoffs lead_cutoffs;

    for (size_t i = 0; i < candidates.chunk_count(); ++i) {
      const uint16_t key = candidates.chunk_key(i);
      const PostingIndex::Chunk* lc = lead.postings.find(key);
      if (lc == nullptr) continue;
      earlier.clear();
      for (size_t s = 0; s < round; ++s) {
        if (const PostingIndex::Chunk* c = scans[s].postings.find(key)) earlier.push_back(c);
      }
      for (size_t s = round + 1; s < scans.size(); ++s) later[s] = scans[s].postings.find(key);
      const Row high = Row{key} << 16;
      // The rows of word w that are candidates (cand); false once no row of
      // the round can enter.
      auto visit = [&](uint32_t w, uint64_t cand) __attribute__((always_inline)) {
        uint64_t m = cand & lc->words[w];
        for (const PostingIndex::Chunk* e : earlier) m &= ~e->words[w];
        if (m == 0) return true;
        if (bound < top.threshold()) return false;
        // First the word's rows that pass their lead cut, without a branch
        // on it (whether a row passes is hard to predict).
        size_t kept = 0;
        for (; m != 0; m &= m - 1) {
          const uint32_t bit = static_cast<uint32_t>(std::countr_zero(m));
          const uint32_t tf = lead.postings.tf_at(PostingIndex::position(*lc, w, bit));
          const uint32_t dl = doc_length(high | (64 * w + bit));
          word_rows[kept] = {64 * w + bit, tf, dl};
          kept += lead_cutoffs.below(tf, dl) ? 0 : 1;
        }
        for (size_t q = 0; q < kept; ++q) {
          const auto [low, lead_tf, dl] = word_rows[q];
          const float threshold = top.threshold();
          const float k = factors.of(dl);
          const float own = lead_tf != 0 ? bm25_contribution(lead_tf, lead.weight, k) : 0.0f;
          if (bm25_raise_sum(own + rest, raise) < threshold) {
            lead_cutoffs.note(lead_tf, dl);
            continue;
          }
          for (size_t f = 0; f < fields; ++f) counts[f] = 0;
          counts[lead.field] = lead_tf;
          for (size_t s = round + 1; s < scans.size(); ++s) {
            counts[scans[s].field] = scans[s].postings.count_in(later[s], low);
          }
          const size_t cls = cutoffs.class_of(fields, counts.data());
          if (cutoffs.below(cls, dl)) continue;
          if (presence.tracked() && presence.max(presence.mask(fields, counts.data())) < threshold) {
            cutoffs.note(cls, 0);  // no row of this class can enter any more
            continue;
          }
          const float score =
              bm25_sum_row(terms, k, [&](size_t t, bool title) { return counts[2 * t + (title ? 0 : 1)]; });
          if (score < threshold) {
            cutoffs.note(cls, dl);
          } else {
            top.offer(ScoredHit{high | low, score});
          }
        }
        return true;
      };
      // A chunk of few candidates is read as their list, word by word,
      // rather than as all its words.
      const uint32_t listed = candidates.chunk_cardinality(i);
      if (listed <= kListedCandidates) {
        const size_t n = candidates.chunk_values(i, lows.data());
        for (size_t j = 0; j < n;) {
          const uint32_t w = lows[j] >> 6;
          uint64_t cand = 0;
          for (; j < n && lows[j] >> 6 == w; ++j) cand |= uint64_t{1} << (lows[j] & 63);
          if (!visit(w, cand)) return;
        }
      } else {
        const uint64_t* cand = candidates.chunk_words(i, scratch.get());
        for (uint32_t w = 0; w < RowSet::kChunkWords; ++w) {
          if (!visit(w, cand[w])) return;
        }
      }
    }
  }
}

[[gnu::always_inline]] inline void drain_by_size(const RowSet& candidates, const Bm25Context& context,
                                                 std::vector<FieldScan>& scans, TopHits& top) {
  switch (context.terms.size()) {
    case 1: drain_rounds<2>(candidates, context, scans, top); return;
    case 2: drain_rounds<4>(candidates, context, scans, top); return;
    default: drain_rounds<0>(candidates, context, scans, top); return;
  }
}

// The two builds of the loop: with the popcnt instruction and without.
__attribute__((target("popcnt"))) void drain_popcnt(const RowSet& candidates, const Bm25Context& context,
                                                    std::vector<FieldScan>& scans, TopHits& top) {
  drain_by_size(candidates, context, scans, top);
}

void drain_portable(const RowSet& candidates, const Bm25Context& context, std::vector<FieldScan>& scans, TopHits& top) {
  drain_by_size(candidates, context, scans, top);
}

}  // namespace

std::vector<ScoredHit> wand_top_k(const RowSet& candidates, const Bm25Context& context, uint64_t k) {
  TopHits top(k);
  std::vector<FieldScan> scans;
  scans.reserve(2 * context.terms.size());
  for (size_t i = 0; i < context.terms.size(); ++i) {
    for (bool title : {true, false}) {
      const Bm25Field& field = title ? context.terms[i].title : context.terms[i].body;
      if (field.postings != nullptr && !field.postings->empty()) {
        scans.push_back({2 * i + (title ? 0 : 1), field_bound(field, 2 * context.terms.size()), field.weight,
                         PostingIndex({field.postings, field.tf})});
      }
    }
  }
  if (popcnt_available()) {
    drain_popcnt(candidates, context, scans, top);
  } else {
    drain_portable(candidates, context, scans, top);
  }
  std::vector<ScoredHit> hits = std::move(top).take_hits();
  sort_hits(hits);
  return hits;
}

}  // namespace brindlex
