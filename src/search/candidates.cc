#include "search/candidates.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "common/hash.h"
#include "common/saturating.h"
#include "common/utf8.h"
#include "index/filter_eval.h"
#include "index/stored_terms.h"
#include "index/text.h"

namespace brindlex {
namespace {

const RowSet& empty_rows() {
  static const RowSet empty;
  return empty;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

TermsByLength group_by_length(PostingsRef postings) {
  IntMap<uint64_t, size_t> slot_of_length;
  std::vector<std::vector<std::string_view>> terms_of_slot;
  TermsByLength out;
  postings.for_each_text([&](std::string_view term) {
    const uint64_t length = term_char_count(term);
    auto [it, inserted] = slot_of_length.try_emplace(length, out.groups.size());
    if (inserted) {
      out.groups.push_back({length, {}, {}});
      terms_of_slot.emplace_back();
    }
    terms_of_slot[it->second].push_back(term);
  });
  for (size_t slot = 0; slot < out.groups.size(); ++slot) {
    std::vector<std::string_view>& terms = terms_of_slot[slot];
    std::sort(terms.begin(), terms.end());
    TermsByLength::Group& group = out.groups[slot];
    size_t bytes = 0;
    for (std::string_view t : terms) bytes += t.size();
    group.bytes.reserve(bytes);
    group.ends.reserve(terms.size());
    for (std::string_view t : terms) {
      group.bytes += t;
      group.ends.push_back(group.bytes.size());
    }
  }
  std::sort(out.groups.begin(), out.groups.end(),
            [](const TermsByLength::Group& a, const TermsByLength::Group& b) { return a.length < b.length; });
  return out;
}

// Whether a and b are at most one edit apart, in characters. Once their
// longest common prefix and then suffix (cut at character boundaries) are
// set aside, one edit leaves at most one character on each side; so does
// nothing more. Linear, where the edit distance is quadratic.
bool within_one_edit(std::string_view a, std::string_view b) {
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  // The common bytes are the same in both, so one boundary serves both.
  while (p > 0 && ((p < a.size() && is_continuation(a[p])) || (p < b.size() && is_continuation(b[p])))) --p;
  a.remove_prefix(p);
  b.remove_prefix(p);
  size_t s = 0;
  while (s < a.size() && s < b.size() && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  // Keep the suffix starting at a character start (the same byte in both).
  while (s > 0 && is_continuation(a[a.size() - s])) --s;
  a.remove_suffix(s);
  b.remove_suffix(s);
  return term_char_count(a) <= 1 && term_char_count(b) <= 1;
}

// bounded_levenshtein(a, b, d), with the common distance 1 decided in linear
// time.
bool within_edits(std::string_view a, std::string_view b, uint64_t d) {
  return d == 1 ? within_one_edit(a, b) : bounded_levenshtein(a, b, d);
}

// The most cells of the edit-distance table a prefix walk keeps: 4 MiB. A
// group of longer terms, or a longer token, is compared term by term.
constexpr uint64_t kMaxWalkCells = uint64_t{1} << 20;

// The index of the first term after `i` in `group` that does not start with
// `prefix`, which term i does: terms sharing a prefix are adjacent in the
// sorted group, so a galloping search finds the end of their run.
size_t end_of_prefix_run(const TermsByLength::Group& group, size_t i, std::string_view prefix) {
  // Prefixes are short: a byte loop beats a call of memcmp.
  auto starts_with_prefix = [&](size_t x) {
    const std::string_view t = group.term(x);
    if (t.size() < prefix.size()) return false;
    for (size_t b = prefix.size(); b-- > 0;) {
      if (t[b] != prefix[b]) return false;
    }
    return true;
  };
  size_t inside = i;
  size_t step = 1;
  while (i + step < group.size() && starts_with_prefix(i + step)) {
    inside = i + step;
    step *= 2;
  }
  size_t outside = std::min(i + step, group.size());
  while (outside - inside > 1) {
    const size_t mid = inside + (outside - inside) / 2;
    (starts_with_prefix(mid) ? inside : outside) = mid;
  }
  return outside;
}

// Calls `match` with every term of `group` within `bound` edits (in
// characters) of `token`, whose characters are `q`, in the group's order.
//
// The group is sorted, so the edit-distance table of one term (a row per
// character of the term, a column per character of the token) shares its
// first rows with the previous term's as far as their common prefix reaches,
// and only the rest is computed. Every term has the group's length L, so the
// final distance of any term through cell (k, j) is at least that cell plus
// the difference of the remaining lengths, |(L - k) - (m - j)|; once every
// cell of row k exceeds the bound that way, no term with these first k
// characters can match and the whole run of them is skipped. The table holds
// what a term-by-term bounded_levenshtein computes, so the same terms match.
template <class Match>
void for_each_within(const TermsByLength::Group& group, std::string_view token, std::span<const char32_t> q,
                     uint64_t bound, Match&& match) {
  const uint64_t m = q.size();
  const uint64_t length = group.length;
  // No edit distance exceeds the longer length.
  if (bound >= std::max(m, length)) {
    for (size_t i = 0; i < group.size(); ++i) {
      if (group.term(i) != token) match(group.term(i));
    }
    return;
  }
  if (length + 1 > kMaxWalkCells / (m + 1)) {
    for (size_t i = 0; i < group.size(); ++i) {
      const std::string_view t = group.term(i);
      if (t != token && within_edits(token, t, bound)) match(t);
    }
    return;
  }
  // Here bound < max(m, L) <= kMaxWalkCells: every value fits 32 bits.
  const auto d = static_cast<uint32_t>(bound);
  const uint32_t over = d + 1;
  const size_t width = m + 1;
  std::vector<uint32_t> table((length + 1) * width);
  for (size_t j = 0; j < width; ++j) table[j] = static_cast<uint32_t>(std::min<uint64_t>(j, over));
  auto remaining_gap = [&](uint64_t k, uint64_t j) {
    return m - j > length - k ? (m - j) - (length - k) : (length - k) - (m - j);
  };
  // Rows 1..valid of the table hold the first `valid` characters of `path`.
  std::string_view path;
  size_t valid = 0;
  size_t i = 0;
  while (i < group.size()) {
    const std::string_view t = group.term(i);
    size_t p = 0;
    while (p < t.size() && p < path.size() && t[p] == path[p]) ++p;
    while (p > 0 && ((p < t.size() && is_continuation(t[p])) || (p < path.size() && is_continuation(path[p])))) --p;
    const size_t start = std::min<size_t>(term_char_count(t.substr(0, p)), valid);
    const char* at = t.data();
    const char* const end = t.data() + t.size();
    for (size_t k = 0; k < start; ++k) at += decode_utf8(at, end).length;
    size_t pruned_at = 0;
    for (size_t k = start + 1; k <= length; ++k) {
      const Utf8Char ch = decode_utf8(at, end);
      at += ch.length;
      const uint32_t* prev = &table[(k - 1) * width];
      uint32_t* cur = &table[k * width];
      const size_t lo = k > d ? k - d : 0;
      const size_t hi = std::min<uint64_t>(m, k + d);
      uint64_t least = UINT64_MAX;
      size_t j = lo;
      if (lo == 0) {
        cur[0] = static_cast<uint32_t>(std::min<uint64_t>(k, over));
        least = cur[0] + remaining_gap(k, 0);
        j = 1;
      } else {
        cur[lo - 1] = over;
      }
      for (; j <= hi; ++j) {
        const uint32_t v = std::min({prev[j - 1] + (ch.code_point == q[j - 1] ? 0u : 1u), cur[j - 1] + 1, prev[j] + 1});
        cur[j] = std::min(v, over);
        least = std::min(least, cur[j] + remaining_gap(k, j));
      }
      if (hi < m) cur[hi + 1] = over;  // the next row reads it as its diagonal neighbour
      if (least > d) {
        pruned_at = k;
        break;
      }
    }
    path = t;
    if (pruned_at != 0) {
      valid = pruned_at - 1;
      i = end_of_prefix_run(group, i, t.substr(0, static_cast<size_t>(at - t.data())));
      continue;
    }
    valid = length;
    if (table[length * width + m] <= d && t != token) match(t);
    ++i;
  }
}

// What candidate collection reads of one segment.
struct SegmentTerms {
  const RowSet& valid;
  PostingsRef title_postings;
  PostingsRef body_postings;
};

template <class Segment>
SegmentTerms segment_terms(const Segment& s) {
  return {s.valid, s.text[TextField::Title].postings, s.text[TextField::Body].postings};
}

// The token row sets of one segment and its candidates: the rows holding
// every token (or any, with match_any), live in the segment, passing the
// filter and not in `exclude`.
struct SegmentCandidates {
  std::vector<TermRowSets> tokens;
  RowSet candidates;
};

template <class Segment>
SegmentCandidates candidate_sets(const Segment& segment, std::span<const std::string> tokens, const CandidateQuery& q,
                                 const FuzzyLengthIndex* lengths, const RowSet* exclude) {
  const SegmentTerms seg = segment_terms(segment);
  SegmentCandidates out;
  out.tokens.reserve(tokens.size());
  RowSet& running = out.candidates;
  for (size_t i = 0; i < tokens.size(); ++i) {
    TermRowSets t{fuzzy_term_docs(tokens[i], q.fuzzy_dist, seg.title_postings,
                                  lengths ? &lengths->title_terms_by_length : nullptr),
                  fuzzy_term_docs(tokens[i], q.fuzzy_dist, seg.body_postings,
                                  lengths ? &lengths->body_terms_by_length : nullptr)};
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
    out.tokens.push_back(std::move(t));
  }
  running &= seg.valid;
  if (exclude != nullptr) running -= *exclude;
  if (q.filter != nullptr && !running.empty()) running = eval_filter_bitmap(segment, *q.filter, &running);
  return out;
}

Shared<FuzzyLengthIndex> length_index_for(const BaseSegment& base, uint64_t fuzzy_dist) {
  if (fuzzy_dist == 0) return nullptr;
  return base.fuzzy_length_index.get_or_build([&] {
    return build_fuzzy_length_index(base.text[TextField::Title].postings, base.text[TextField::Body].postings);
  });
}

Shared<FuzzyLengthIndex> length_index_for(const DeltaSegment& delta, uint64_t fuzzy_dist) {
  if (fuzzy_dist == 0) return nullptr;
  return build_fuzzy_length_index(delta.text[TextField::Title].postings, delta.text[TextField::Body].postings);
}

template <class Segment>
std::vector<ScoredHit> collect_over(const Segment& segment, std::span<const std::string> tokens,
                                    const CandidateQuery& q) {
  const Shared<FuzzyLengthIndex> lengths = length_index_for(segment, q.fuzzy_dist);
  const SegmentCandidates c = candidate_sets(segment, tokens, q, lengths.get(), nullptr);
  return score_candidates(c.candidates, c.tokens, q.title_boost, q.body_boost);
}

template <class Segment>
std::vector<ScoredHit> best_over(const Segment& segment, std::span<const std::string> tokens, const CandidateQuery& q,
                                 uint64_t k, const RowSet* exclude) {
  const Shared<FuzzyLengthIndex> lengths = length_index_for(segment, q.fuzzy_dist);
  const SegmentCandidates c = candidate_sets(segment, tokens, q, lengths.get(), exclude);
  return best_scored_candidates(c.candidates, c.tokens, q.title_boost, q.body_boost, k);
}

// Scores equal under the ranking order (so the rows decide): == for numbers
// (+0 and -0 alike), or both NaN.
bool same_rank(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The candidates split by their membership in the token row sets, taken in
// the order of the scoring's additions (token by token, title then body).
// Node (d, p) holds the candidates that lie, for each j < d, in set j exactly
// when bit j of p is set; a leaf (d = number of sets) is one membership
// pattern, all of whose rows share one score. Nodes are built on first use
// from their parent, so only the patterns the best rows come from cost
// anything.
class MembershipTrie {
 public:
  MembershipTrie(const RowSet& candidates, std::vector<const RowSet*> sets)
      : candidates_(candidates), sets_(std::move(sets)), nodes_(size_t{2} << sets_.size()) {}

  const RowSet& leaf(uint32_t pattern) { return node(sets_.size(), pattern); }

 private:
  const RowSet& node(size_t depth, uint32_t prefix) {
    std::optional<RowSet>& slot = nodes_[(size_t{1} << depth) + prefix];
    if (slot) return *slot;
    if (depth == 0) return slot.emplace(candidates_);
    const uint32_t bit = uint32_t{1} << (depth - 1);
    const RowSet& parent = node(depth - 1, prefix & ~bit);
    if (parent.empty()) return slot.emplace();
    return slot.emplace((prefix & bit) != 0 ? parent & *sets_[depth - 1] : parent - *sets_[depth - 1]);
  }

  const RowSet& candidates_;
  const std::vector<const RowSet*> sets_;
  std::vector<std::optional<RowSet>> nodes_;
};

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
  auto first =
      std::lower_bound(groups.begin(), groups.end(), lo, [](const Group& g, uint64_t v) { return g.length < v; });
  auto last = std::upper_bound(first, groups.end(), hi, [](uint64_t v, const Group& g) { return v < g.length; });
  return {first, last};
}

Shared<FuzzyLengthIndex> build_fuzzy_length_index(PostingsRef title_postings, PostingsRef body_postings) {
  auto index = std::make_shared<FuzzyLengthIndex>();
  index->title_terms_by_length = group_by_length(title_postings);
  index->body_terms_by_length = group_by_length(body_postings);
  return index;
}

TermRows::TermRows(TermRows&& other) noexcept
    : owned_(std::move(other.owned_)),
      shared_(std::move(other.shared_)),
      borrowed_(other.is_borrowed() ? other.borrowed_ : &owned_) {
  other.borrowed_ = &other.owned_;
}

TermRows& TermRows::operator=(TermRows&& other) noexcept {
  if (this != &other) {
    const bool borrowed = other.is_borrowed();
    owned_ = std::move(other.owned_);
    shared_ = std::move(other.shared_);
    borrowed_ = borrowed ? other.borrowed_ : &owned_;
    other.borrowed_ = &other.owned_;
  }
  return *this;
}

RowSet term_docs(const CoreIndex& core, QueryField scope, std::string_view term) {
  core.lock.assert_held();
  RowSet rows;
  if (scope != QueryField::Body) {
    if (Shared<RowSet> title = core.text[TextField::Title].postings.find_shared(term)) rows |= *title;
  }
  if (scope != QueryField::Title) {
    if (Shared<RowSet> body = core.text[TextField::Body].postings.find_shared(term)) rows |= *body;
  }
  rows &= core.valid;
  return rows;
}

TermRows fuzzy_term_docs(std::string_view term, uint64_t fuzzy_dist, PostingsRef postings,
                         const TermsByLength* terms_by_length) {
  Shared<RowSet> own = postings.find(term);
  if (fuzzy_dist == 0) return own != nullptr ? TermRows(std::move(own)) : TermRows(&empty_rows());
  RowSet rows;
  if (own != nullptr) rows = *own;
  if (terms_by_length != nullptr) {
    std::vector<char32_t> chars;
    for (const char* p = term.data(); p < term.data() + term.size();) {
      const Utf8Char ch = decode_utf8(p, term.data() + term.size());
      chars.push_back(ch.code_point);
      p += ch.length;
    }
    const uint64_t n = term_char_count(term);
    const uint64_t lo = n > fuzzy_dist ? n - fuzzy_dist : 0;
    for (const TermsByLength::Group& group : terms_by_length->lengths_between(lo, saturating_add(n, fuzzy_dist))) {
      // The length index was built from this very map, so every term is there.
      for_each_within(group, term, chars, fuzzy_dist, [&](std::string_view t) { rows |= *postings.find(t); });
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
  return rows_from_largest(rows, window, 1.0f);
}

std::vector<ScoredHit> collect_term_candidates(const BaseSegment& base, std::span<const std::string> tokens,
                                               const CandidateQuery& q) {
  return collect_over(base, tokens, q);
}

std::vector<ScoredHit> collect_term_candidates(const DeltaSegment& delta, std::span<const std::string> tokens,
                                               const CandidateQuery& q) {
  return collect_over(delta, tokens, q);
}

std::vector<ScoredHit> best_term_candidates(const BaseSegment& base, std::span<const std::string> tokens,
                                            const CandidateQuery& q, uint64_t k, const RowSet* exclude) {
  return best_over(base, tokens, q, k, exclude);
}

std::vector<ScoredHit> best_term_candidates(const DeltaSegment& delta, std::span<const std::string> tokens,
                                            const CandidateQuery& q, uint64_t k, const RowSet* exclude) {
  return best_over(delta, tokens, q, k, exclude);
}

std::vector<ScoredHit> best_scored_candidates(const RowSet& candidates, std::span<const TermRowSets> tokens,
                                              float title_boost, float body_boost, uint64_t k) {
  if (k == 0 || candidates.empty()) return {};
  auto by_rows = [&] {
    return rank_and_page(score_candidates(candidates, tokens, title_boost, body_boost), {0, k, k});
  };
  if (candidates.cardinality() <= k || tokens.size() > kMaxPatternTokens) return by_rows();
  std::vector<const RowSet*> sets;
  std::vector<float> boosts;
  for (const TermRowSets& t : tokens) {
    sets.push_back(&t.title_rows.get());
    boosts.push_back(title_boost);
    sets.push_back(&t.body_rows.get());
    boosts.push_back(body_boost);
  }
  // Every membership pattern with its score, summed as the scoring sums.
  std::vector<ScoredHit> patterns(size_t{1} << sets.size());
  for (uint32_t p = 0; p < patterns.size(); ++p) {
    float score = 0.0f;
    for (size_t j = 0; j < sets.size(); ++j) {
      if ((p >> j & 1) != 0) score += boosts[j];
    }
    patterns[p] = {p, score};
  }
  std::sort(patterns.begin(), patterns.end(), [](const ScoredHit& a, const ScoredHit& b) {
    return ranks_before({0, a.score}, {0, b.score});
  });
  MembershipTrie trie(candidates, std::move(sets));
  std::vector<ScoredHit> best;
  best.reserve(std::min<uint64_t>(k, candidates.cardinality()));
  // Score groups in ranking order; within one, rows from the largest down.
  for (size_t i = 0; i < patterns.size() && best.size() < k;) {
    size_t end = i + 1;
    while (end < patterns.size() && same_rank(patterns[end].score, patterns[i].score)) ++end;
    RowSet group;
    for (size_t j = i; j < end; ++j) group |= trie.leaf(patterns[j].row);
    group.for_each_desc([&](Row row) {
      if (best.size() >= k) return false;
      size_t j = i;
      while (!trie.leaf(patterns[j].row).contains(row)) ++j;  // +0 and -0 keep their own bits
      best.push_back({row, patterns[j].score});
      return true;
    });
    i = end;
  }
  return best;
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

std::vector<ScoredHit> score_by_merge(const RowSet& candidates, std::span<const TermRowSets> tokens, float title_boost,
                                      float body_boost) {
  const std::vector<Row> rows = candidates.to_vector();
  std::vector<float> scores(rows.size(), 0.0f);
  // Adds `boost` at every candidate of `set`; the matching rows come in
  // ascending order, so one cursor advances through the candidates.
  auto add_where = [&](const RowSet& set, float boost) {
    if (set.empty()) return;
    const std::vector<Row> matching = (set & candidates).to_vector();
    size_t at = 0;
    for (const Row row : matching) {
      while (rows[at] != row) ++at;
      scores[at] += boost;
    }
  };
  for (const TermRowSets& t : tokens) {
    add_where(t.title_rows.get(), title_boost);
    add_where(t.body_rows.get(), body_boost);
  }
  std::vector<ScoredHit> hits(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) hits[i] = {rows[i], scores[i]};
  return hits;
}

}  // namespace brindlex
