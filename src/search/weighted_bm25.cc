#include "search/weighted_bm25.h"

#include <algorithm>
#include <utility>

#include "common/hash.h"
#include "index/filter_eval.h"
#include "index/record_readers.h"
#include "index/text.h"
#include "search/query_parser.h"

namespace brindlex {
namespace {

uint32_t saturating_increment(uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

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
    dl_ = saturating_increment(dl_);
    auto it = entries_by_text_.find(word);
    if (it == entries_by_text_.end()) return;
    for (uint32_t entry : it->second) counts[entry] = saturating_increment(counts[entry]);
  }

  const EntriesByText& entries_by_text_;
  uint32_t dl_ = 0;
  std::vector<uint32_t> title_counts_;
  std::vector<uint32_t> body_counts_;
};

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

ScoringSource::ScoringSource(const RowSet* live, std::optional<RowSet> owned_live, uint64_t total_length,
                             bool has_deletions, DocLengthFn doc_length, FieldMaps title, FieldMaps body,
                             FieldMaps delta_title, FieldMaps delta_body)
    : owned_live_(std::move(owned_live)),
      live_(owned_live_ ? &*owned_live_ : live),
      total_length_(total_length),
      has_deletions_(has_deletions),
      doc_length_(doc_length),
      title_(title),
      body_(body),
      delta_title_(delta_title),
      delta_body_(delta_body) {}

ScoringSource ScoringSource::base(const BaseSegment& base) {
  return ScoringSource(&base.valid, std::nullopt, base.doc_length_sum, !base.deleted.empty(),
                       DocLengthFn::column(base.doc_lengths), {&base.title_postings, &base.title_tf_postings},
                       {&base.body_postings, &base.body_tf_postings}, {nullptr, nullptr}, {nullptr, nullptr});
}

ScoringSource ScoringSource::view(const BaseSegment& base, const DeltaSegment& delta) {
  RowSet live = base.valid | delta.valid;
  live -= delta.deleted_since_fold;
  return ScoringSource(nullptr, std::move(live), view_total_length(base, delta),
                       !base.deleted.empty() || !delta.deleted_since_fold.empty(),
                       DocLengthFn::segments(base, delta), {&base.title_postings, &base.title_tf_postings},
                       {&base.body_postings, &base.body_tf_postings},
                       {&delta.title_postings, &delta.title_tf_postings},
                       {&delta.body_postings, &delta.body_tf_postings});
}

ScoringSource ScoringSource::core(const CoreIndex& core) {
  return ScoringSource(&core.valid, std::nullopt, core.doc_length_sum, !core.deleted.empty(),
                       DocLengthFn::column(core.doc_lengths), {&core.title_postings, &core.title_tf_postings},
                       {&core.body_postings, &core.body_tf_postings}, {nullptr, nullptr}, {nullptr, nullptr});
}

TermPostings ScoringSource::lookup(bool title, std::string_view text) const {
  const FieldMaps& maps = title ? title_ : body_;
  const FieldMaps& delta = title ? delta_title_ : delta_body_;
  if (delta.postings != nullptr) {
    std::optional<TermPostings> joined = term_postings_bitmap(*maps.postings, *delta.postings, *maps.tf, *delta.tf, text);
    return joined ? std::move(*joined) : TermPostings{};
  }
  auto it = maps.postings->find(text);
  if (it == maps.postings->end()) return TermPostings{};
  // The TF list is looked up only for a text the postings hold.
  auto tf = maps.tf->find(text);
  return TermPostings{it->second, tf == maps.tf->end() ? nullptr : tf->second};
}

uint64_t view_total_length(const BaseSegment& base, const DeltaSegment& delta) {
  uint64_t total = weight_add(base.doc_length_sum, delta.doc_length_sum);
  delta.deleted_since_fold.for_each([&](Row row) {
    // Rows from the delta's first row on are out of the delta's sum already.
    if (row >= delta.row_base) return false;
    if (row < base.doc_lengths.size()) {
      const uint64_t length = base.doc_lengths[row];
      total = total > length ? total - length : 0;
    }
    return true;
  });
  return total;
}

std::vector<WeightedPostings> build_weighted_postings(const ScoringSource& source, const MergedTermMap& merged,
                                                      float title_boost, float body_boost) {
  const uint64_t n = source.n();
  auto side = [&](bool title, const MergedTerm& term, float boost, Shared<RowSet>& rows, Shared<TfList>& tf,
                  float& weight) {
    TermPostings postings = source.lookup(title, term.text);
    if (postings.rows == nullptr) return;
    const uint64_t df =
        source.has_deletions() ? postings.rows->and_cardinality(source.live()) : postings.rows->cardinality();
    weight = (term.weight * boost) * bm25_idf(n, df);
    rows = std::move(postings.rows);
    tf = std::move(postings.tf);
  };
  std::vector<WeightedPostings> entries;
  entries.reserve(merged.size());
  for (const MergedTerm& term : merged) {
    WeightedPostings& e = entries.emplace_back();
    e.text = term.text;
    if (term.field != QueryField::Body) side(true, term, title_boost, e.title_rows, e.title_tf, e.w_title);
    if (term.field != QueryField::Title) side(false, term, body_boost, e.body_rows, e.body_tf, e.w_body);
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

std::vector<ScoredHit> term_less_answer(const RowSet& rows, uint64_t window) {
  return rows_from_largest(rows, window, 0.0f);
}

std::vector<ScoredHit> search_scored_base(const BaseSegment& base, const QueryNode& node, RowSet candidates,
                                          const FilterValue* filter, float title_boost, float body_boost,
                                          uint64_t window) {
  if (candidates.empty()) return {};
  if (filter != nullptr) {
    candidates = eval_filter_bitmap(base, *filter, &candidates);
    if (candidates.empty()) return {};
  }
  const MergedTermMap merged = merge_weighted_terms(node);
  if (merged.empty()) return term_less_answer(candidates, window);
  const ScoringSource source = ScoringSource::base(base);
  const std::vector<WeightedPostings> entries = build_weighted_postings(source, merged, title_boost, body_boost);
  return score_bm25(candidates, entries, source.avgdl(), source.doc_length());
}

std::vector<ScoredHit> search_scored_segments(const BaseSegment& base, const DeltaSegment& delta,
                                              const QueryNode& node, RowSet candidates, const FilterValue* filter,
                                              float title_boost, float body_boost, uint64_t window) {
  if (delta.valid.empty() && delta.deleted_since_fold.empty()) {
    return search_scored_base(base, node, std::move(candidates), filter, title_boost, body_boost, window);
  }
  if (candidates.empty()) return {};
  if (filter != nullptr) {
    candidates = eval_filter_segments(base, delta, *filter, &candidates);
    if (candidates.empty()) return {};
  }
  const MergedTermMap merged = merge_weighted_terms(node);
  if (merged.empty()) return term_less_answer(candidates, window);
  const ScoringSource source = ScoringSource::view(base, delta);
  const std::vector<WeightedPostings> entries = build_weighted_postings(source, merged, title_boost, body_boost);
  return score_bm25(candidates, entries, source.avgdl(), source.doc_length());
}

Result<std::vector<ScoredHit>, BudgetExceeded> score_by_retokenizing(const CoreIndex& core, const RowSet& candidates,
                                                                     std::span<const WeightedPostings> entries,
                                                                     float avgdl,
                                                                     std::optional<uint64_t> max_result_bytes) {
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
