#include "search/weighted_bm25.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <tuple>
#include <utility>

#include "common/hash.h"
#include "common/saturating.h"
#include "index/filter_eval.h"
#include "index/record_readers.h"
#include "index/text.h"
#include "search/query_parser.h"

namespace brindlex {
namespace {

// The weight of one side of a merged term: (W x boost) x bm25_idf(N, df).
float side_weight(float merged_weight, float boost, uint64_t n, uint64_t df) {
  return (merged_weight * boost) * bm25_idf(n, df);
}

// The entries that share each text: a word scoped to the title and the same
// word unscoped are two entries, and both receive the word's counts.
using EntriesByText = StringMap<std::vector<uint32_t>>;

// The word sinks of score_by_retokenizing: one row's length and per-entry
// title and body counts.
class FallbackTally {
 public:
  FallbackTally(const EntriesByText& entries_by_text, size_t entries)
      : entries_by_text_(entries_by_text), title_counts_(entries), body_counts_(entries) {}

  void reset() {
    dl_ = 0;
    std::fill(title_counts_.begin(), title_counts_.end(), 0u);
    std::fill(body_counts_.begin(), body_counts_.end(), 0u);
  }
  void tally_fallback_token_c(std::string_view word) { tally(word, title_counts_); }
  void tally_fallback_token_d(std::string_view word) { tally(word, body_counts_); }

  uint32_t dl() const { return dl_; }
  uint32_t title_count(size_t entry) const { return title_counts_[entry]; }
  uint32_t body_count(size_t entry) const { return body_counts_[entry]; }

 private:
  void tally(std::string_view word, std::vector<uint32_t>& counts) {
    saturating_increment(dl_);
    auto it = entries_by_text_.find(word);
    if (it == entries_by_text_.end()) return;
    for (uint32_t entry : it->second) saturating_increment(counts[entry]);
  }

  const EntriesByText& entries_by_text_;
  uint32_t dl_ = 0;
  std::vector<uint32_t> title_counts_;
  std::vector<uint32_t> body_counts_;
};

constexpr size_t kChunkWords = RowSet::kChunkWords;

// Set bits of one word in a few operations: the scorer counts single words
// where a library call would cost more than the count.
inline uint32_t bits_set(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
}

// before[w] = the set bits of words[0 .. w) of one chunk (at most 65,472, so
// 16 bits hold it). With the processor's popcnt where it has one, chosen
// once per process.
template <class Count>
[[gnu::always_inline]] inline void prefix_counts_with(const uint64_t* words, uint16_t* before, Count count) {
  uint32_t n = 0;
  for (size_t w = 0; w < kChunkWords; ++w) {
    before[w] = static_cast<uint16_t>(n);
    n += count(words[w]);
  }
}

__attribute__((target("popcnt"))) void prefix_counts_popcnt(const uint64_t* words, uint16_t* before) {
  prefix_counts_with(words, before, [](uint64_t x) { return static_cast<uint32_t>(__builtin_popcountll(x)); });
}

void prefix_counts_portable(const uint64_t* words, uint16_t* before) { prefix_counts_with(words, before, bits_set); }

void word_prefix_counts(const uint64_t* words, uint16_t* before) {
  static const auto count = __builtin_cpu_supports("popcnt") ? prefix_counts_popcnt : prefix_counts_portable;
  count(words, before);
}

// The best `window` of the hits whose rows `keep` accepts, in ranking
// order; rows are tested best first, only until the window is full.
std::vector<ScoredHit> best_kept_hits(std::vector<ScoredHit> hits, uint64_t window, const RowPredicate& keep) {
  auto ranks_after = [](ScoredHit a, ScoredHit b) { return ranks_before(b, a); };
  std::make_heap(hits.begin(), hits.end(), ranks_after);
  std::vector<ScoredHit> kept;
  for (auto end = hits.end(); end != hits.begin() && kept.size() < window; --end) {
    std::pop_heap(hits.begin(), end, ranks_after);
    if (keep(end[-1].row)) kept.push_back(end[-1]);
  }
  return kept;
}

// What score_bm25_best keeps of every candidate's hit.
std::vector<ScoredHit> best_of_all(std::vector<ScoredHit> hits, uint64_t window, const RowPredicate* keep) {
  return keep == nullptr ? rank_and_page(std::move(hits), PageWindow{0, window, window})
                         : best_kept_hits(std::move(hits), window, *keep);
}

// One side (title or body) of one entry that can add to a score.
struct PrunedSide {
  const RowSet* rows;
  std::span<const uint16_t> counts;  // not empty
  float weight;
  float bound;  // bm25_contribution_bound over every side
  // A view's delta part of the side before it (same weight and bound).
  bool further_part = false;
  // Where the chunk being scored stands in the side's postings.
  size_t chunk = 0;                 // the side's first chunk not below it
  uint64_t base = 0;                // postings in the side's chunks below it
  const uint64_t* words = nullptr;  // its postings there, all zero when none
};

// +0.0 unless `keep`: adding it leaves a sum that is never -0.0 unchanged.
inline float kept_or_zero(float value, bool keep) {
  return std::bit_cast<float>(std::bit_cast<uint32_t>(value) & (0u - static_cast<uint32_t>(keep)));
}

// The costs, in nanoseconds, that decide between PrunedScorer and scoring
// every candidate (score_bm25), measured on the package corpus: a row that
// PrunedScorer visits (its sides gathered, and scored when its bounds reach
// the threshold) and its set-up per side and chunk and per call; in
// score_bm25 a posting read, a candidate's count in one side, and its cost
// beyond PrunedScorer's set-up.
constexpr double kVisitNs = 13.0;
constexpr double kSideSetUpNs = 2500.0;
constexpr double kSetUpNs = 5000.0;
constexpr double kPostingNs = 1.1;
constexpr double kCandidateSideNs = 1.0;
constexpr double kFullScoringExtraNs = 16000.0;

// The sides that are not further parts of the side before them.
double distinct_sides(std::span<const PrunedSide> sides) {
  return static_cast<double>(
      std::count_if(sides.begin(), sides.end(), [](const PrunedSide& s) { return !s.further_part; }));
}

// What score_bm25 costs over these sides, less kFullScoringExtraNs.
double full_scoring_ns(std::span<const PrunedSide> sides, uint64_t candidates) {
  uint64_t postings = 0;
  for (const PrunedSide& side : sides) postings += side.rows->cardinality();
  return kPostingNs * static_cast<double>(postings) +
         kCandidateSideNs * static_cast<double>(candidates) * distinct_sides(sides);
}

// Whether PrunedScorer may pay at all: a query of one word (two sides)
// leaves too little to prune by bounds, and for few postings its set-up
// outweighs scoring every candidate. (A view's delta parts are small: its
// set-up is counted per side.)
bool worth_pruning(std::span<const PrunedSide> sides, uint64_t candidates) {
  const double distinct = distinct_sides(sides);
  return distinct > 2 && full_scoring_ns(sides, candidates) > kSideSetUpNs * distinct + kSetUpNs;
}

// The best `window` hits of the candidates, scoring only the rows whose sum
// of side bounds can still reach the window. Rows are visited chunk by
// chunk (2^16 rows): first a seed of rows holding the sides of the largest
// bounds, which fills the window with good hits early; then, per block of
// 1024 rows, only the rows holding a side outside the largest set of
// smallest bounds that together stay below the threshold (the window's
// worst score); and each row is skipped when its own sides' bounds stay
// below the threshold. Rows that `keep` refuses never enter the window. A
// row's counts are found at their positions in the postings by counting the
// bits below the row, and its score is summed exactly as score_bm25 sums
// it. The branches on single bits are replaced by masks: they would
// mispredict about every other time.
class PrunedScorer {
 public:
  PrunedScorer(std::vector<PrunedSide> sides, float avgdl, DocLengthFn length, uint64_t window,
               const RowPredicate* keep)
      : sides_(std::move(sides)),
        avgdl_(avgdl),
        length_(length),
        window_(window),
        keep_(keep),
        heap_(window),
        scratch_(sides_.size() * kChunkWords),
        before_(sides_.size() * kChunkWords),
        seed_(kChunkWords) {
    fill_group_bounds();
    by_bound_.resize(sides_.size());
    for (size_t i = 0; i < sides_.size(); ++i) by_bound_[i] = i;
    std::stable_sort(by_bound_.begin(), by_bound_.end(),
                     [this](size_t a, size_t b) { return sides_[a].bound < sides_[b].bound; });
  }

  // Nothing when the first chunk shows that pruning would not pay (see
  // prunes_enough).
  std::optional<std::vector<ScoredHit>> run(const RowSet& candidates) && {
    std::vector<uint64_t> candidate_scratch(kChunkWords);
    for (size_t c = 0; c < candidates.chunk_count(); ++c) {
      enter_chunk(candidates.chunk_key(c));
      const uint64_t* words = candidates.chunk_words(c, candidate_scratch.data());
      pick_seed(words);
      for (size_t w = 0; w < kChunkWords; ++w) visit_word(w, seed_[w]);
      if (c == 0 && !prunes_enough(candidates, words)) return std::nullopt;
      visit_rest(words);
    }
    std::vector<ScoredHit> hits = std::move(heap_).take_hits();
    sort_hits(hits);
    return hits;
  }

 private:
  static constexpr uint64_t kZeroWords[kChunkWords] = {};
  static constexpr size_t kBlockWords = 16;

  // Positions every side on the chunk `key`.
  void enter_chunk(uint16_t key) {
    key_ = key;
    for (size_t i = 0; i < sides_.size(); ++i) {
      PrunedSide& s = sides_[i];
      while (s.chunk < s.rows->chunk_count() && s.rows->chunk_key(s.chunk) < key) {
        s.base += s.rows->chunk_cardinality(s.chunk++);
      }
      if (s.chunk < s.rows->chunk_count() && s.rows->chunk_key(s.chunk) == key) {
        s.words = s.rows->chunk_words(s.chunk, &scratch_[i * kChunkWords]);
        word_prefix_counts(s.words, &before_[i * kChunkWords]);
      } else {
        s.words = kZeroWords;
      }
    }
  }

  // Whether visiting the first chunk's rows that its seed left (scaled to
  // every candidate) costs less than scoring every candidate in full.
  bool prunes_enough(const RowSet& candidates, const uint64_t* words) const {
    const size_t held_from = first_side_that_counts();
    uint64_t rest[kChunkWords];
    for (size_t w = 0; w < kChunkWords; ++w) rest[w] = rows_to_visit(words, w, held_from);
    const uint64_t in_chunk = std::max<uint64_t>(RowSet::count_bits(words, kChunkWords), 1);
    const uint64_t all = candidates.cardinality();
    const double visits = static_cast<double>(RowSet::count_bits(rest, kChunkWords)) * static_cast<double>(all) /
                          static_cast<double>(in_chunk);
    return kVisitNs * visits < full_scoring_ns(sides_, all) + kFullScoringExtraNs;
  }

  void visit_rest(const uint64_t* candidates) {
    for (size_t block = 0; block < kChunkWords; block += kBlockWords) {
      const size_t held_from = first_side_that_counts();
      for (size_t w = block; w < block + kBlockWords; ++w) visit_word(w, rows_to_visit(candidates, w, held_from));
    }
  }

  // The candidates of word w outside the seed that hold a side from
  // by_bound_[held_from] on (first_side_that_counts).
  uint64_t rows_to_visit(const uint64_t* candidates, size_t w, size_t held_from) const {
    const uint64_t rows = candidates[w] & ~seed_[w];
    if (held_from == kEveryRow) return rows;
    uint64_t held = 0;
    for (size_t j = held_from; j < by_bound_.size(); ++j) held |= sides_[by_bound_[j]].words[w];
    return rows & held;
  }

  // The seed: the candidates holding the sides of the largest bounds, as
  // many of them in turn as leave a few windows' worth of rows.
  void pick_seed(const uint64_t* candidates) {
    const uint64_t enough = std::max<uint64_t>(8 * std::min<uint64_t>(window_, uint64_t{1} << 32), 64);
    std::copy(candidates, candidates + kChunkWords, seed_.begin());
    uint64_t next[kChunkWords];
    uint64_t seeded = 0;  // rows in the seed once narrowed
    for (auto it = by_bound_.rbegin(); it != by_bound_.rend(); ++it) {
      const uint64_t* words = sides_[*it].words;
      for (size_t w = 0; w < kChunkWords; ++w) next[w] = seed_[w] & words[w];
      const uint64_t rows = RowSet::count_bits(next, kChunkWords);
      if (rows < enough) continue;
      std::copy(next, next + kChunkWords, seed_.begin());
      seeded = rows;
    }
    // Not narrowed, the seed would be every candidate, visited without the
    // per-block cut.
    if (seeded == 0) std::fill(seed_.begin(), seed_.end(), 0);
    // Rows holding every heavy side can still be many (a query of one
    // common word): the first few windows' worth set the threshold as well.
    const uint64_t cap = 4 * enough;
    if (seeded <= cap) return;
    uint64_t kept = 0;
    for (uint64_t& word : seed_) {
      const uint64_t room = cap - kept;
      uint64_t rows = bits_set(word);
      if (rows > room) {
        // The word's rows past its lowest `room` ones go.
        uint64_t past = word;
        for (uint64_t i = 0; i < room; ++i) past &= past - 1;
        word &= ~past;
        rows = room;
      }
      kept += rows;
    }
  }

  static constexpr size_t kEveryRow = SIZE_MAX;

  // by_bound_'s index of the first side that a row must hold to reach the
  // window: the sides before it have bounds that together stay below the
  // threshold. kEveryRow while the window is not full or its worst score is
  // not above 0 (a row holding no side scores 0.0).
  size_t first_side_that_counts() const {
    if (!full() || !(threshold_ > 0.0f)) return kEveryRow;
    float below = 0.0f;
    size_t j = 0;
    while (j < by_bound_.size()) {
      const PrunedSide& s = sides_[by_bound_[j]];
      // A row holds one part of a side at most: its bound counts once.
      if (!s.further_part) {
        if (!(below + s.bound < threshold_)) break;
        below += s.bound;
      }
      ++j;
    }
    return j;
  }

  bool full() const { return heap_.size() >= window_; }

  // group_bounds_[g]: the bounds of the sets of the sides 8g to 8g + 7.
  void fill_group_bounds() {
    constexpr size_t kGroup = FieldSetBounds::kMaxFields;
    group_bounds_.resize((sides_.size() + kGroup - 1) / kGroup);
    float bounds[kGroup];
    for (size_t g = 0; g < group_bounds_.size(); ++g) {
      const size_t n = std::min(kGroup, sides_.size() - g * kGroup);
      for (size_t i = 0; i < n; ++i) bounds[i] = sides_[g * kGroup + i].bound;
      group_bounds_[g].assign(std::span<const float>(bounds, n));
    }
  }

  void visit_word(size_t w, uint64_t rows) {
    if (rows == 0) return;
    // The sides with postings among these 64 rows (a view's delta parts
    // have none below the delta's first row).
    uint64_t words[64];
    uint8_t sides[64];
    size_t present = 0;
    for (size_t i = 0; i < sides_.size(); ++i) {
      words[present] = sides_[i].words[w];
      sides[present] = static_cast<uint8_t>(i);
      present += words[present] != 0 ? 1 : 0;
    }
    for (; rows != 0; rows &= rows - 1) {
      const uint32_t bit_index = static_cast<uint32_t>(std::countr_zero(rows));
      // Bit i: the row is a posting of side i; gathered without branches.
      uint64_t held = 0;
      for (size_t j = 0; j < present; ++j) held |= ((words[j] >> bit_index) & 1) << sides[j];
      if (full() && held_bound(held) < threshold_) continue;
      score_row(w, bit_index, held);
    }
  }

  // The float sum of the bounds of the sides in `held`, by groups of 8.
  float held_bound(uint64_t held) const {
    static_assert(FieldSetBounds::kMaxFields == 8);
    float bound = 0.0f;
    for (const FieldSetBounds& group : group_bounds_) {
      bound += group[static_cast<uint32_t>(held & 255)];
      held >>= 8;
    }
    return bound;
  }

  void score_row(size_t w, uint32_t bit_index, uint64_t held) {
    const Row row = static_cast<Row>(uint32_t{key_} << 16 | w << 6 | bit_index);
    const float k = bm25_length_factor(length_(row), avgdl_);
    const uint64_t below = (uint64_t{1} << bit_index) - 1;
    float sum = 0.0f;
    // The sides the row is a posting of, in order.
    for (; held != 0; held &= held - 1) {
      const size_t i = static_cast<size_t>(std::countr_zero(held));
      const PrunedSide& s = sides_[i];
      // The count at the row's position; a position past the end of the
      // counts has none.
      const uint64_t at = s.base + before_[i * kChunkWords + w] + bits_set(s.words[w] & below);
      const uint16_t tf = at < s.counts.size() ? s.counts[at] : 0;
      sum += kept_or_zero(bm25_contribution(tf, s.weight, k), tf != 0);
    }
    const ScoredHit hit{row, sum};
    // Only a row that would enter the window is tested.
    if (full() && !ranks_before(hit, heap_.root())) return;
    if (keep_ != nullptr && !(*keep_)(row)) return;
    offer_hit(heap_, window_, hit);
    if (full()) threshold_ = heap_.root().score;
  }

  std::vector<PrunedSide> sides_;
  std::vector<size_t> by_bound_;  // side indexes by ascending bound
  float avgdl_;
  DocLengthFn length_;
  uint64_t window_;
  const RowPredicate* keep_;  // null: every row is kept
  HitHeap heap_;
  float threshold_ = 0.0f;  // the window's worst score, once it is full
  uint16_t key_ = 0;
  std::vector<uint64_t> scratch_;             // per side: its chunk's words when not stored as such
  std::vector<uint16_t> before_;              // per side: word_prefix_counts of its chunk
  std::vector<uint64_t> seed_;                // the chunk's seed rows
  std::vector<FieldSetBounds> group_bounds_;  // fill_group_bounds
};

// The sides with their bounds; nothing when there are more than 64 (a
// row's sides are one 64-bit mask).
std::optional<std::vector<PrunedSide>> bounded(std::vector<PrunedSide> sides) {
  if (sides.size() > 64) return std::nullopt;
  for (PrunedSide& side : sides) side.bound = bm25_contribution_bound(side.weight, sides.size());
  return sides;
}

// PrunedScorer's sides of scoring entries, in score_bm25's order; nothing
// when a weight is negative, NaN or large enough to overflow (a bound must
// be a maximum). Sides that
// add nothing (no counts, or weight 0) are left out: adding +0.0 to a sum
// that is never -0.0 does not change it.
std::optional<std::vector<PrunedSide>> pruned_sides(std::span<const WeightedPostings> entries) {
  std::vector<PrunedSide> sides;
  for (const WeightedPostings& e : entries) {
    for (const auto& [rows, tf, weight] : {std::tuple{e.title_rows.get(), e.title_tf.get(), e.w_title},
                                           std::tuple{e.body_rows.get(), e.body_tf.get(), e.w_body}}) {
      if (rows == nullptr) continue;
      if (!(weight >= 0.0f) || bm25_weight_may_overflow(weight)) return std::nullopt;
      if (tf != nullptr && !tf->empty() && weight != 0.0f) sides.push_back(PrunedSide{rows, *tf, weight, 0.0f});
    }
  }
  return bounded(std::move(sides));
}

// The same for the merged terms over a source, weighed as
// build_weighted_postings weighs them, without joining a view's postings: a
// side's base and delta parts become two sides of one weight, base first. A
// row is a posting of one part at most, so its contributions are still added
// in entry order. Nothing also where worth_pruning says no, which is judged
// before the document frequencies are counted.
std::optional<std::vector<PrunedSide>> pruned_sides(const ScoringSource& source, const MergedTermMap& merged,
                                                    float title_boost, float body_boost, uint64_t candidates) {
  // One side of a merged term: its parts' rows, and its parts with counts.
  struct TermSide {
    float merged_weight;
    float boost;
    std::array<const RowSet*, 2> rows;
    size_t first;
    size_t end;
  };
  std::vector<PrunedSide> sides;
  std::vector<TermSide> term_sides;
  for (const MergedTerm& term : merged) {
    for (TextField field : {TextField::Title, TextField::Body}) {
      const bool title = field == TextField::Title;
      if (term.field == (title ? QueryField::Body : QueryField::Title)) continue;
      const std::array<TermPostings, 2> parts = source.lookup_parts(field, term.text);
      if (parts[0].rows == nullptr && parts[1].rows == nullptr) continue;
      TermSide side{
          term.weight, title ? title_boost : body_boost, {parts[0].rows.get(), parts[1].rows.get()}, sides.size(), 0};
      for (const TermPostings& part : parts) {
        if (part.rows != nullptr && part.tf != nullptr && !part.tf->empty()) {
          sides.push_back(PrunedSide{part.rows.get(), *part.tf, 0.0f, 0.0f, sides.size() > side.first});
        }
      }
      side.end = sides.size();
      term_sides.push_back(side);
    }
  }
  if (sides.size() > 64 || !worth_pruning(sides, candidates)) return std::nullopt;
  for (const TermSide& side : term_sides) {
    uint64_t df = 0;
    for (const RowSet* rows : side.rows) {
      if (rows != nullptr) df += source.document_frequency(*rows);
    }
    const float weight = side_weight(side.merged_weight, side.boost, source.n(), df);
    if (!(weight >= 0.0f) || bm25_weight_may_overflow(weight)) return std::nullopt;
    for (size_t i = side.first; i < side.end; ++i) sides[i].weight = weight;
  }
  return bounded(std::move(sides));
}

}  // namespace

MergedTermMap merge_weighted_terms(const QueryNode& node) {
  std::vector<WeightedTerm> terms;
  collect_query_terms(node, false, 1.0f, terms);
  MergedTermMap merged;
  // Key: the field's byte, then the text.
  StringMap<size_t> positions;
  std::string key;
  for (WeightedTerm& term : terms) {
    key.assign(1, static_cast<char>(term.field));
    key += term.text;
    auto [it, inserted] = positions.try_emplace(key, merged.size());
    if (inserted) merged.push_back(MergedTerm{term.field, std::move(term.text), 0.0f});
    merged[it->second].weight += term.weight;
  }
  return merged;
}

std::vector<WeightedPostings> build_weighted_postings(const ScoringSource& source, const MergedTermMap& merged,
                                                      float title_boost, float body_boost) {
  const uint64_t n = source.n();
  auto side = [&](TextField field, const MergedTerm& term, float boost, Shared<RowSet>& rows, Shared<TfList>& tf,
                  float& weight) {
    TermPostings postings = source.lookup(field, term.text);
    if (postings.rows == nullptr) return;
    weight = side_weight(term.weight, boost, n, source.document_frequency(*postings.rows));
    rows = std::move(postings.rows);
    tf = std::move(postings.tf);
  };
  std::vector<WeightedPostings> entries;
  entries.reserve(merged.size());
  for (const MergedTerm& term : merged) {
    WeightedPostings& e = entries.emplace_back();
    e.text = term.text;
    if (term.field != QueryField::Body) side(TextField::Title, term, title_boost, e.title_rows, e.title_tf, e.w_title);
    if (term.field != QueryField::Title) side(TextField::Body, term, body_boost, e.body_rows, e.body_tf, e.w_body);
  }
  return entries;
}

std::vector<ScoredHit> score_bm25(const RowSet& candidates, std::span<const WeightedPostings> entries, float avgdl,
                                  DocLengthFn length) {
  auto counts = [](const Shared<TfList>& tf) {
    return tf == nullptr ? std::span<const uint16_t>() : std::span<const uint16_t>(*tf);
  };
  std::vector<Bm25Term> terms;
  terms.reserve(entries.size());
  for (const WeightedPostings& e : entries) {
    terms.push_back(Bm25Term{Bm25Field{e.title_rows.get(), counts(e.title_tf), e.w_title},
                             Bm25Field{e.body_rows.get(), counts(e.body_tf), e.w_body}});
  }
  return bm25_score_exhaustive(candidates, Bm25Context{terms, avgdl, length});
}

std::vector<ScoredHit> score_bm25_best(const RowSet& candidates, std::span<const WeightedPostings> entries, float avgdl,
                                       DocLengthFn length, uint64_t window, const RowPredicate* keep) {
  if (window == 0) return {};
  if (keep != nullptr || window < candidates.cardinality()) {
    std::optional<std::vector<PrunedSide>> sides = pruned_sides(entries);
    if (sides && worth_pruning(*sides, candidates.cardinality())) {
      std::optional<std::vector<ScoredHit>> hits =
          PrunedScorer(std::move(*sides), avgdl, length, window, keep).run(candidates);
      if (hits) return std::move(*hits);
    }
  }
  return best_of_all(score_bm25(candidates, entries, avgdl, length), window, keep);
}

std::vector<ScoredHit> term_less_answer(const RowSet& rows, uint64_t window) {
  return rows_from_largest(rows, window, 0.0f);
}

namespace {

// Which hits the scored searches answer: every candidate (score_bm25), or
// the best window, as score_bm25_best answers it, of the rows that `keep`
// accepts (every row when null).
struct ScoreCut {
  bool best_window = false;
  const RowPredicate* keep = nullptr;
};

// The candidates scored over the source. The best window is found by
// PrunedScorer from the source's postings as they are stored (a view's are
// not joined); where it cannot prune, from every candidate's hit.
std::vector<ScoredHit> scored_over(ScoreCut cut, const RowSet& candidates, const ScoringSource& source,
                                   const MergedTermMap& merged, float title_boost, float body_boost, uint64_t window) {
  if (cut.best_window && window == 0) return {};
  if (cut.best_window && (cut.keep != nullptr || window < candidates.cardinality())) {
    std::optional<std::vector<PrunedSide>> sides =
        pruned_sides(source, merged, title_boost, body_boost, candidates.cardinality());
    if (sides) {
      std::optional<std::vector<ScoredHit>> hits =
          PrunedScorer(std::move(*sides), source.avgdl(), source.doc_length(), window, cut.keep).run(candidates);
      if (hits) return std::move(*hits);
    }
  }
  const std::vector<WeightedPostings> entries = build_weighted_postings(source, merged, title_boost, body_boost);
  std::vector<ScoredHit> hits = score_bm25(candidates, entries, source.avgdl(), source.doc_length());
  return cut.best_window ? best_of_all(std::move(hits), window, cut.keep) : hits;
}

// The term-less answer of the rows that `keep` accepts, tested from the
// largest row down until the window is full.
std::vector<ScoredHit> term_less_cut(ScoreCut cut, const RowSet& candidates, uint64_t window) {
  if (cut.keep == nullptr) return term_less_answer(candidates, window);
  std::vector<ScoredHit> hits;
  candidates.for_each_desc([&](Row row) {
    if (hits.size() >= window) return false;
    if ((*cut.keep)(row)) hits.push_back(ScoredHit{row, 0.0f});
    return true;
  });
  return hits;
}

// The candidates of a tree over the view of (base, *delta), or over the base
// alone when `delta` is null: filtered through the segments' metadata maps,
// scored with their statistics.
std::vector<ScoredHit> scored_segments(const BaseSegment& base, const DeltaSegment* delta, const QueryNode& node,
                                       RowSet candidates, const FilterValue* filter, float title_boost,
                                       float body_boost, uint64_t window, ScoreCut cut) {
  if (candidates.empty()) return {};
  if (filter != nullptr) {
    candidates = delta != nullptr ? eval_filter_segments(base, *delta, *filter, &candidates)
                                  : eval_filter_bitmap(base, *filter, &candidates);
    if (candidates.empty()) return {};
  }
  const MergedTermMap merged = merge_weighted_terms(node);
  if (merged.empty()) return term_less_cut(cut, candidates, window);
  return scored_over(cut, candidates,
                     delta != nullptr ? ScoringSource::segments(base, *delta) : ScoringSource::base(base), merged,
                     title_boost, body_boost, window);
}

}  // namespace

std::vector<ScoredHit> search_scored_base(const BaseSegment& base, const QueryNode& node, RowSet candidates,
                                          const FilterValue* filter, float title_boost, float body_boost,
                                          uint64_t window) {
  return scored_segments(base, nullptr, node, std::move(candidates), filter, title_boost, body_boost, window,
                         ScoreCut{});
}

std::vector<ScoredHit> search_scored_segments(const BaseSegment& base, const DeltaSegment& delta, const QueryNode& node,
                                              RowSet candidates, const FilterValue* filter, float title_boost,
                                              float body_boost, uint64_t window) {
  return scored_segments(base, &delta, node, std::move(candidates), filter, title_boost, body_boost, window,
                         ScoreCut{});
}

std::vector<ScoredHit> best_scored_base(const BaseSegment& base, const QueryNode& node, RowSet candidates,
                                        const FilterValue* filter, float title_boost, float body_boost, uint64_t window,
                                        const RowPredicate* keep) {
  return scored_segments(base, nullptr, node, std::move(candidates), filter, title_boost, body_boost, window,
                         ScoreCut{true, keep});
}

std::vector<ScoredHit> best_scored_segments(const BaseSegment& base, const DeltaSegment& delta, const QueryNode& node,
                                            RowSet candidates, const FilterValue* filter, float title_boost,
                                            float body_boost, uint64_t window, const RowPredicate* keep) {
  return scored_segments(base, &delta, node, std::move(candidates), filter, title_boost, body_boost, window,
                         ScoreCut{true, keep});
}

Result<std::vector<ScoredHit>, BudgetExceeded> score_by_retokenizing(const CoreIndex& core, const RowSet& candidates,
                                                                     std::span<const WeightedPostings> entries,
                                                                     float avgdl,
                                                                     std::optional<uint64_t> max_result_bytes) {
  core.lock.assert_held();
  EntriesByText entries_by_text;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries_by_text[entries[i].text].push_back(static_cast<uint32_t>(i));
  }
  FallbackTally tally(entries_by_text, entries.size());
  std::vector<ScoredHit> hits;
  hits.reserve(static_cast<size_t>(candidates.cardinality()));
  bool exceeded = false;
  candidates.for_each([&](Row row) {
    if (max_result_bytes) {
      // Checked before the texts are read, against the whole limit.
      const RecordSizes sizes = record_sizes(core, row, true);
      if (text_weight(weight_add(sizes.title, sizes.content)) > *max_result_bytes) {
        exceeded = true;
        return false;
      }
    }
    const std::string title = read_title(core, row);
    const std::string content = read_content(core, row);
    tally.reset();
    for_each_term(title, [&tally](std::string_view word) { tally.tally_fallback_token_c(word); });
    for_each_term(content, [&tally](std::string_view word) { tally.tally_fallback_token_d(word); });
    const float k = bm25_length_factor(tally.dl(), avgdl);
    float score = 0.0f;
    for (size_t i = 0; i < entries.size(); ++i) {
      // The counts come from the texts, the permission to score a side
      // from the postings.
      if (entries[i].title_rows != nullptr && tally.title_count(i) != 0) {
        score += bm25_contribution(tally.title_count(i), entries[i].w_title, k);
      }
      if (entries[i].body_rows != nullptr && tally.body_count(i) != 0) {
        score += bm25_contribution(tally.body_count(i), entries[i].w_body, k);
      }
    }
    hits.push_back(ScoredHit{row, score});
    return true;
  });
  if (exceeded) return BudgetExceeded{kSearchBudgetExceeded};
  return hits;
}

}  // namespace brindlex
