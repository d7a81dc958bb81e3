#include "search/candidates.h"

#include <algorithm>
#include <memory>

#include "common/hash.h"
#include "index/filter_eval.h"
#include "index/text.h"

namespace brindlex {
namespace {

const RowSet& empty_rows() {
  static const RowSet empty;
  return empty;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

TermsByLength group_by_length(const PostingMap& postings) {
  IntMap<uint64_t, size_t> slot_of_length;
  TermsByLength out;
  for (const auto& [term, rows] : postings) {
    const uint64_t length = term_char_count(*term);
    auto [it, inserted] = slot_of_length.try_emplace(length, out.groups.size());
    if (inserted) out.groups.push_back({length, {}});
    out.groups[it->second].terms.push_back(term);
  }
  std::sort(out.groups.begin(), out.groups.end(),
            [](const TermsByLength::Group& a, const TermsByLength::Group& b) { return a.length < b.length; });
  return out;
}

// What candidate collection reads of one segment.
struct SegmentTerms {
  const RowSet& valid;
  const PostingMap& title_postings;
  const PostingMap& body_postings;
};

template <class Segment>
SegmentTerms segment_terms(const Segment& s) {
  return {s.valid, s.title_postings, s.body_postings};
}

// Steps after tokenising: per-token row sets, the running combination, the
// live and filtered candidates, and their scores.
template <class Segment>
std::vector<ScoredHit> collect_over(const Segment& segment, std::span<const std::string> tokens,
                                    const CandidateQuery& q, const FuzzyLengthIndex* lengths) {
  const SegmentTerms seg = segment_terms(segment);
  std::vector<TermRowSets> sets;
  sets.reserve(tokens.size());
  RowSet running;
  for (size_t i = 0; i < tokens.size(); ++i) {
    TermRowSets t{
        fuzzy_term_docs(tokens[i], q.fuzzy_dist, seg.title_postings, lengths ? &lengths->title_terms_by_length : nullptr),
        fuzzy_term_docs(tokens[i], q.fuzzy_dist, seg.body_postings, lengths ? &lengths->body_terms_by_length : nullptr)};
    if (i == 0) {
      running = t.title_rows.get() | t.body_rows.get();
    } else if (q.match_any) {
      running |= t.title_rows.get();
      running |= t.body_rows.get();
    } else {
      running &= t.title_rows.get() | t.body_rows.get();
    }
    // Under AND an empty running set stays empty: the later tokens need no
    // (possibly fuzzy) expansion.
    if (running.empty() && !q.match_any) return {};
    sets.push_back(std::move(t));
  }
  running &= seg.valid;
  if (q.filter != nullptr && !running.empty()) running = eval_filter_bitmap(segment, *q.filter, &running);
  return score_candidates(running, sets, q.title_boost, q.body_boost);
}


// Tokenises, then answers a query without tokens from the filter alone.
template <class Segment>
std::vector<ScoredHit> collect_query(const Segment& segment, const CandidateQuery& q) {
  const std::vector<std::string> tokens = unique_tokens(q.query);
  if (!tokens.empty()) return collect_term_candidates(segment, tokens, q);
  if (q.filter == nullptr) return {};
  return filter_only_hits(eval_filter_bitmap(segment, *q.filter), q.window);
}

}  // namespace

uint64_t term_char_count(std::string_view term) {
  uint64_t n = 0;
  for (char c : term) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::span<const TermsByLength::Group> TermsByLength::lengths_between(uint64_t lo, uint64_t hi) const {
  auto first = std::lower_bound(groups.begin(), groups.end(), lo,
                                [](const Group& g, uint64_t v) { return g.length < v; });
  auto last = std::upper_bound(first, groups.end(), hi, [](uint64_t v, const Group& g) { return v < g.length; });
  return {first, last};
}

Shared<FuzzyLengthIndex> build_fuzzy_length_index(const PostingMap& title_postings, const PostingMap& body_postings) {
  auto index = std::make_shared<FuzzyLengthIndex>();
  index->title_terms_by_length = group_by_length(title_postings);
  index->body_terms_by_length = group_by_length(body_postings);
  return index;
}

TermRows::TermRows(TermRows&& other) noexcept
    : owned_(std::move(other.owned_)), borrowed_(other.is_borrowed() ? other.borrowed_ : &owned_) {
  other.borrowed_ = &other.owned_;
}

TermRows& TermRows::operator=(TermRows&& other) noexcept {
  if (this != &other) {
    const bool borrowed = other.is_borrowed();
    owned_ = std::move(other.owned_);
    borrowed_ = borrowed ? other.borrowed_ : &owned_;
    other.borrowed_ = &other.owned_;
  }
  return *this;
}

RowSet term_docs(const CoreIndex& core, QueryField scope, std::string_view term) {
  RowSet rows;
  if (scope != QueryField::Body) {
    if (auto it = core.title_postings.find(term); it != core.title_postings.end()) rows |= *it->second;
  }
  if (scope != QueryField::Title) {
    if (auto it = core.body_postings.find(term); it != core.body_postings.end()) rows |= *it->second;
  }
  rows &= core.valid;
  return rows;
}

TermRows fuzzy_term_docs(std::string_view term, uint64_t fuzzy_dist, const PostingMap& postings,
                         const TermsByLength* terms_by_length) {
  auto own = postings.find(term);
  if (fuzzy_dist == 0) return TermRows(own == postings.end() ? &empty_rows() : own->second.get());
  RowSet rows;
  if (own != postings.end()) rows = *own->second;
  if (terms_by_length != nullptr) {
    const uint64_t n = term_char_count(term);
    const uint64_t lo = n > fuzzy_dist ? n - fuzzy_dist : 0;
    for (const TermsByLength::Group& group : terms_by_length->lengths_between(lo, saturating_add(n, fuzzy_dist))) {
      for (const SharedText& t : group.terms) {
        if (*t == term || !bounded_levenshtein(term, *t, fuzzy_dist)) continue;
        // The length index was built from this very map, so the term is there.
        rows |= *postings.find(*t)->second;
      }
    }
  }
  return TermRows(std::move(rows));
}

std::vector<std::string> unique_tokens(std::string_view query) {
  std::vector<std::string> tokens = tokenize(query);
  StringSet seen;
  size_t kept = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!seen.insert(tokens[i]).second) continue;
    if (kept != i) tokens[kept] = std::move(tokens[i]);
    ++kept;
  }
  tokens.resize(kept);
  return tokens;
}

std::vector<ScoredHit> filter_only_hits(const RowSet& rows, uint64_t window) {
  std::vector<ScoredHit> hits;
  hits.reserve(std::min(window, rows.cardinality()));
  rows.for_each_desc([&](Row row) {
    if (hits.size() >= window) return false;
    hits.push_back({row, 1.0f});
    return true;
  });
  return hits;
}

std::vector<ScoredHit> collect_term_candidates(const BaseSegment& base, std::span<const std::string> tokens,
                                               const CandidateQuery& q) {
  Shared<FuzzyLengthIndex> lengths;
  if (q.fuzzy_dist > 0) {
    lengths = base.fuzzy_length_index.get_or_build(
        [&] { return build_fuzzy_length_index(base.title_postings, base.body_postings); });
  }
  return collect_over(base, tokens, q, lengths.get());
}

std::vector<ScoredHit> collect_term_candidates(const DeltaSegment& delta, std::span<const std::string> tokens,
                                               const CandidateQuery& q) {
  Shared<FuzzyLengthIndex> lengths;
  if (q.fuzzy_dist > 0) lengths = build_fuzzy_length_index(delta.title_postings, delta.body_postings);
  return collect_over(delta, tokens, q, lengths.get());
}

std::vector<ScoredHit> collect_term_candidates(const BaseSegment& base, const CandidateQuery& q) {
  return collect_query(base, q);
}

std::vector<ScoredHit> collect_term_candidates(const DeltaSegment& delta, const CandidateQuery& q) {
  return collect_query(delta, q);
}

std::vector<ScoredHit> score_candidates(const RowSet& candidates, std::span<const TermRowSets> tokens,
                                        float title_boost, float body_boost) {
  return candidates.cardinality() <= kMembershipScoringMaxCandidates
             ? score_by_membership(candidates, tokens, title_boost, body_boost)
             : score_by_merge(candidates, tokens, title_boost, body_boost);
}

std::vector<ScoredHit> score_by_membership(const RowSet& candidates, std::span<const TermRowSets> tokens,
                                           float title_boost, float body_boost) {
  std::vector<ScoredHit> hits;
  hits.reserve(candidates.cardinality());
  candidates.for_each([&](Row row) {
    float score = 0.0f;
    for (const TermRowSets& t : tokens) {
      if (t.title_rows.get().contains(row)) score += title_boost;
      if (t.body_rows.get().contains(row)) score += body_boost;
    }
    hits.push_back({row, score});
  });
  return hits;
}

std::vector<ScoredHit> score_by_merge(const RowSet& candidates, std::span<const TermRowSets> tokens,
                                      float title_boost, float body_boost) {
  std::vector<ScoredHit> hits;
  hits.reserve(candidates.cardinality());
  candidates.for_each([&](Row row) { hits.push_back({row, 0.0f}); });
  // Adds `boost` at every candidate of `rows`; the matching rows come in
  // ascending order, so one cursor advances through the candidates.
  auto add_where = [&](const RowSet& rows, float boost) {
    if (rows.empty()) return;
    size_t at = 0;
    (rows & candidates).for_each([&](Row row) {
      while (hits[at].row != row) ++at;
      hits[at].score += boost;
    });
  };
  for (const TermRowSets& t : tokens) {
    add_where(t.title_rows.get(), title_boost);
    add_where(t.body_rows.get(), body_boost);
  }
  return hits;
}

}  // namespace brindlex
