// The decoded checkpoint: the image of a CoreIndex that the store open checks
// against the data files and installs. Its byte codec lives in storage; the
// maps are the CoreIndex's own types, so the install moves them in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/row_set.h"
#include "index/bsi.h"
#include "index/segments.h"

namespace brindlex {

// The current layout, 17 elements in stored order. Older layouts decode into
// the same form: a layout without the typed-keys flag gives 0, one without
// term-frequency postings empty maps, one without document lengths an empty
// list, one without the other-values map an empty map.
struct SnapshotData {
  PostingMap body_postings;         // 0
  PostingMap title_postings;        // 1
  FieldValueMap field_values;       // 2
  BsiFieldMap field_bsi;            // 3
  RowSet valid;                     // 4
  RowSet deleted;                   // 5
  ExtToIntMap ext_to_int;           // 6
  std::vector<uint64_t> doc_offsets;  // 7
  uint64_t next_doc_offset = 0;     // 8
  uint64_t ids_used_len = 0;        // 9
  uint64_t titles_used_len = 0;     // 10
  uint64_t metadata_used_len = 0;   // 11
  std::vector<uint32_t> doc_lengths;  // 12
  TfPostingMap body_tf_postings;    // 13
  TfPostingMap title_tf_postings;   // 14
  FieldRowSetMap other_values;      // 15
  uint32_t typed_value_keys = 0;    // 16
  // Recorded by the loader beside the elements; not an element.
  std::optional<uint32_t> format_version;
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
// indexes.
struct SnapshotDataV1 {
  PostingMap body_postings;
  PostingMap title_postings;
  FieldValueMap field_values;
  BsiV1FieldMap field_bsi;  // numeric indexes of the oldest form
  RowSet valid;
  RowSet deleted;
  ExtToIntMap ext_to_int;
  std::vector<uint64_t> doc_offsets;
  uint64_t next_doc_offset = 0;
  uint64_t ids_used_len = 0;
  uint64_t titles_used_len = 0;
  uint64_t metadata_used_len = 0;
};

// The oldest layout in the current form, called by the snapshot loader right
// after decoding one: every numeric index converted to 64 slices
// (rebuild_bsi_fields_from_v1), the elements that layout lacks left empty, the
// typed-keys flag clear, and the loader's format version kept.
inline SnapshotData rebuild_bsi_from_snapshot(SnapshotDataV1 snapshot, std::optional<uint32_t> format_version) {
  SnapshotData out;
  out.body_postings = std::move(snapshot.body_postings);
  out.title_postings = std::move(snapshot.title_postings);
  out.field_values = std::move(snapshot.field_values);
  out.field_bsi = rebuild_bsi_fields_from_v1(std::move(snapshot.field_bsi));
  out.valid = std::move(snapshot.valid);
  out.deleted = std::move(snapshot.deleted);
  out.ext_to_int = std::move(snapshot.ext_to_int);
  out.doc_offsets = std::move(snapshot.doc_offsets);
  out.next_doc_offset = snapshot.next_doc_offset;
  out.ids_used_len = snapshot.ids_used_len;
  out.titles_used_len = snapshot.titles_used_len;
  out.metadata_used_len = snapshot.metadata_used_len;
  out.typed_value_keys = 0;
  out.format_version = format_version;
  return out;
}

}  // namespace brindlex
