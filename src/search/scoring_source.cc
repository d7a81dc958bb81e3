/*
 * Gathers the live rows, length total and postings maps that BM25 scoring reads, from one index or
 * from a base and delta pair. The factories settle the row statistics at construction, and lookups
 * then go to the stored maps term by term. A single index leaves the delta maps null, which is how
 * a lookup knows that there is nothing to join. The source borrows from the segments or index it
 * was built from, so these must outlive it.
 */
#include "search/scoring_source.h"

#include <utility>

#include "search/result_budget.h"

namespace brindlex {

// Initialisation follows member order: `owned_live_` must be filled before `live_` points into it,
// and `live_` before `n_` counts it. As `live_` may point inside the object itself, a memberwise
// copy would refer to the old object's rows.
ScoringSource::ScoringSource(const RowSet* live, std::optional<RowSet> owned_live, uint64_t total_length,
                             bool has_deletions, DocLengthFn doc_length, TextMaps maps, TextMaps delta_maps)
    : owned_live_(std::move(owned_live)),
      live_(owned_live_ ? &*owned_live_ : live),
      n_(live_->cardinality()),
      total_length_(total_length),
      has_deletions_(has_deletions),
      doc_length_(doc_length),
      maps_(maps),
      delta_maps_(delta_maps) {}

template <template <class> class Hold>
ScoringSource::TextMaps ScoringSource::text_maps(const IndexStructures<Hold>& index) {
  TextMaps maps;
  for (TextField f : kTextFields) maps[f] = {index.text[f].postings, index.text[f].tf_postings};
  return maps;
}

template <class Index>
ScoringSource ScoringSource::single(const Index& index) {
  return ScoringSource(&index.valid, std::nullopt, index.doc_length_sum, !index.deleted.empty(),
                       DocLengthFn::column(index.doc_lengths), text_maps(index), TextMaps{});
}

ScoringSource ScoringSource::base(const BaseSegment& base) { return single(base); }

ScoringSource ScoringSource::view(const BaseSegment& base, const DeltaSegment& delta) {
  // The deletions come off after the union, so they remove base rows as well as delta rows.
  RowSet live = base.valid | delta.valid;
  live -= delta.deleted_since_fold;
  return ScoringSource(nullptr, std::move(live), view_total_length(base, delta),
                       !base.deleted.empty() || !delta.deleted_since_fold.empty(), DocLengthFn::segments(base, delta),
                       text_maps(base), text_maps(delta));
}

ScoringSource ScoringSource::segments(const BaseSegment& base, const DeltaSegment& delta) {
  // Both sets must be empty: a delta that adds no rows but deletes some still changes the live
  // rows, N and the length total.
  if (delta.valid.empty() && delta.deleted_since_fold.empty()) return ScoringSource::base(base);
  return view(base, delta);
}

ScoringSource ScoringSource::core(const CoreIndex& core) {
  core.lock.assert_held();
  return single(core);
}

TermPostings ScoringSource::shared_postings(const FieldMaps& maps, std::string_view text) {
  if (!maps.postings) return TermPostings{};
  Shared<RowSet> rows = maps.postings.find(text);
  if (rows == nullptr) return TermPostings{};
  // The TF list is looked up only for a text the postings hold.
  return TermPostings{std::move(rows), maps.tf.find(text)};
}

TermPostings ScoringSource::lookup(TextField field, std::string_view text) const {
  const FieldMaps& maps = maps_[field];
  const FieldMaps& delta = delta_maps_[field];
  if (!delta.postings) return shared_postings(maps, text);
  std::optional<TermPostings> joined = term_postings_bitmap(maps.postings, delta.postings, maps.tf, delta.tf, text);
  return joined ? std::move(*joined) : TermPostings{};
}

std::array<TermPostings, 2> ScoringSource::lookup_parts(TextField field, std::string_view text) const {
  return {shared_postings(maps_[field], text), shared_postings(delta_maps_[field], text)};
}

uint64_t view_total_length(const BaseSegment& base, const DeltaSegment& delta) {
  uint64_t total = weight_add(base.doc_length_sum, delta.doc_length_sum);
  // Rows come in ascending order, so returning false at `row_base` ends the walk. With sums of 100
  // and 20 and one deleted base row of length 7, the total is 113.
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

}  // namespace brindlex
