// The decoded checkpoint: the image of a CoreIndex that the store open checks
// against the data files and installs. Its byte codec lives in storage; the
// maps are the CoreIndex's own types, so the install moves them in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/row_set.h"
#include "index/bsi.h"
#include "index/segments.h"

namespace brindlex {

// What an image of the index records beside its structures and numeric
// indexes: the CoreIndex's and a snapshot's alike.
struct IndexRecord {
  RowSet valid;
  RowSet deleted;
  FieldRowSetMap other_values;
  uint64_t next_doc_offset = 0;  // used length of docs.bin
  uint64_t ids_used_len = 0;
  uint64_t titles_used_len = 0;
  uint64_t metadata_used_len = 0;
};

// A whole image of the index: the CoreIndex's (maps held as SharedMap) and a
// decoded snapshot's (Owned); NumericIndexes differs only for the oldest
// layout.
template <template <class> class Hold, class NumericIndexes = BsiFieldMap>
struct IndexImage : IndexStructures<Hold>, IndexRecord {
  NumericIndexes field_bsi;
};

// Gives one image every part of another, as assign_structures does.
template <class From, template <class> class Into, class NumericIndexes>
void assign_image(From&& from, IndexImage<Into, NumericIndexes>& into) {
  assign_structures(std::forward<From>(from), into);
  static_cast<IndexRecord&>(into) = passed<From>(from);
  into.field_bsi = passed<From>(from.field_bsi);
}

// The current layout, 17 elements, in stored order (snapshot_writer.h):
// postings of body and title, field_values, field_bsi, valid, deleted,
// ext_to_int, doc_offsets, the four used lengths, doc_lengths, term
// frequencies of body and title, other_values, typed_value_keys. Older
// layouts decode into the same form: a layout without the typed-keys flag
// gives 0, one without term-frequency postings empty maps, one without
// document lengths an empty list, one without the other-values map an empty
// map.
struct SnapshotData : IndexImage<Owned> {
  uint32_t typed_value_keys = 0;
  // Recorded by the loader beside the elements; not an element.
  std::optional<uint32_t> format_version;
  // Set by a load that left the term maps in the file (TermLoad::kStored):
  // each text field's directory; the term maps are then empty. Not an
  // element.
  PerTextField<Shared<StoredTerms>> stored_terms;
  // Set by the same load, which checked the field values' bytes but left
  // them in the file: decodes them (field_values is then empty), for the
  // index to build when a call first needs them. Not an element.
  std::function<FieldValueMap()> stored_field_values;
  // Set by a load that dropped the stored ext_to_int (the open rebuilds it
  // from ids.bin): 1 + its highest row, 0 when it had none. Not an element.
  uint64_t dropped_id_rows = 0;
};

// 1 + the highest row of the stored ext_to_int, kept or dropped; 0 when it
// has none.
inline uint64_t id_map_row_bound(const SnapshotData& snapshot) {
  uint64_t bound = snapshot.dropped_id_rows;
  for (const auto& [hash, row] : snapshot.ext_to_int) bound = std::max(bound, uint64_t{row} + 1);
  return bound;
}

// The oldest layout: elements 0 to 11 of SnapshotData, with V1 numeric
// indexes; the structures it lacks (lengths, frequencies, other values) stay
// empty.
using SnapshotDataV1 = IndexImage<Owned, BsiV1FieldMap>;

// The oldest layout in the current form, called by the snapshot loader right
// after decoding one: every numeric index converted to 64 slices
// (rebuild_bsi_fields_from_v1), the typed-keys flag clear, and the loader's
// format version kept.
inline SnapshotData rebuild_bsi_from_snapshot(SnapshotDataV1 snapshot, std::optional<uint32_t> format_version) {
  SnapshotData out;
  assign_structures(std::move(snapshot), out);
  static_cast<IndexRecord&>(out) = std::move(snapshot);
  out.field_bsi = rebuild_bsi_fields_from_v1(std::move(snapshot.field_bsi));
  out.typed_value_keys = 0;
  out.format_version = format_version;
  return out;
}

}  // namespace brindlex
