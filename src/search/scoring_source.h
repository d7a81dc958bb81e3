// The statistics and postings that BM25 scores a query against, the one
// statement of them for search_bm25 and search_query: the number of live
// rows N, their total and average document length, a field's document
// frequency, a text's postings and term counts, and each row's length.
//
// Three sources:
// - a BaseSegment alone (a view whose delta holds nothing): live rows
//   base.valid;
// - a view's base and delta together: live rows (base.valid ∪ delta.valid)
//   − deleted_since_fold, built for the call, each text's postings joined
//   over the two segments;
// - the CoreIndex, read under the index lock held shared.
// N and df count the source's live rows, never a query's candidates; df is
// counted within the live rows only when the source has deleted rows.
//
// A source is built once per query and asked once per term; the per-row
// length is a DocLengthFn, a plain value whose call the scorers inline.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/row_set.h"
#include "index/core_index.h"
#include "index/segments.h"
#include "search/bm25.h"

namespace brindlex {

// Not copyable: it may own its live rows.
class ScoringSource {
 public:
  ScoringSource(const ScoringSource&) = delete;
  ScoringSource& operator=(const ScoringSource&) = delete;

  // The base alone: live rows base.valid.
  static ScoringSource base(const BaseSegment& base);
  // A view's two segments: live rows (base.valid ∪ delta.valid) −
  // deleted_since_fold, built for the call; postings joined per text.
  static ScoringSource view(const BaseSegment& base, const DeltaSegment& delta);
  // The view of (base, delta): base(base) while the delta has no rows and
  // no deletions, else view(base, delta).
  static ScoringSource segments(const BaseSegment& base, const DeltaSegment& delta);
  // REQUIRES: the index lock held shared while the source and its entries live.
  static ScoringSource core(const CoreIndex& core);

  uint64_t n() const { return n_; }
  uint64_t total_length() const { return total_length_; }
  float avgdl() const { return bm25_avgdl(total_length_, n_); }
  // Whether df must be counted within the live rows (the source has deletions).
  bool has_deletions() const { return has_deletions_; }
  const RowSet& live() const { return *live_; }
  DocLengthFn doc_length() const { return doc_length_; }

  // df of a field with these rows: within the live rows when the source has
  // deletions.
  uint64_t document_frequency(const RowSet& rows) const {
    return has_deletions_ ? rows.and_cardinality(*live_) : rows.cardinality();
  }
  // One field's rows and counts for the text; rows null when none.
  TermPostings lookup(TextField field, std::string_view text) const;
  // The same unjoined, shared with the segments: the base's (or the only
  // segment's) first, the delta's second, rows null where a segment lacks
  // the text. A view's base rows lie below its delta's rows, so the joined
  // rows are the two parts one after the other, and so are their counts.
  std::array<TermPostings, 2> lookup_parts(TextField field, std::string_view text) const;

 private:
  struct FieldMaps {
    PostingsRef postings;
    TfPostingsRef tf;
  };
  using TextMaps = PerTextField<FieldMaps>;
  // Borrows `live` unless `owned_live` is given.
  ScoringSource(const RowSet* live, std::optional<RowSet> owned_live, uint64_t total_length, bool has_deletions,
                DocLengthFn doc_length, TextMaps maps, TextMaps delta_maps);

  // The maps of each text field of an index image.
  template <template <class> class Hold>
  static TextMaps text_maps(const IndexStructures<Hold>& index);

  // Over one index with its own live rows, lengths and maps: a BaseSegment
  // or the CoreIndex, whose members are named alike.
  template <class Index>
  static ScoringSource single(const Index& index);
  // The text's rows and counts in one segment's maps, shared with them;
  // rows null where the maps are absent or lack the text.
  static TermPostings shared_postings(const FieldMaps& maps, std::string_view text);

  std::optional<RowSet> owned_live_;
  const RowSet* live_;
  uint64_t n_;  // live_'s cardinality
  uint64_t total_length_;
  bool has_deletions_;
  DocLengthFn doc_length_;
  TextMaps maps_;
  // The view source's delta maps, joined with the base's; null otherwise.
  TextMaps delta_maps_;
};

// The view's total document length: the base's sum plus the delta's, less
// the base length of every row deleted since the fold that lies below the
// delta's first row (and within the base's length list), clamped at 0. The
// delta's sum already excludes its own deleted rows.
uint64_t view_total_length(const BaseSegment& base, const DeltaSegment& delta);

}  // namespace brindlex
