#include "index/core_index.h"

#include <string>

namespace brindlex {

Result<Row> row_after(uint64_t row_count) {
  if (row_count >= kMaxRows) {
    return IoError(IoErrorKind::InvalidData,
                   "row number overflow: the store already holds " + std::to_string(row_count) + " rows");
  }
  return static_cast<Row>(row_count);
}

Result<Row> next_row(const CoreIndex& core) { return row_after(core.doc_offsets.size()); }

uint64_t sum_doc_lengths(const CoreIndex& core, const RowSet& rows) {
  const std::vector<uint32_t>& lengths = core.doc_lengths;
  uint64_t sum = 0;
  rows.for_each([&](Row r) {
    if (r >= lengths.size()) return false;  // ascending: every later row is beyond too
    sum += lengths[r];
    return true;
  });
  return sum;
}

bool tf_postings_match(const PostingMap& postings, const TfPostingMap& tf) {
  for (const auto& [term, rows] : postings) {
    auto it = tf.find(*term);
    if (it == tf.end() || it->second->size() != rows->cardinality()) return false;
  }
  return true;
}

void install_snapshot(CoreIndex& core, SnapshotData&& snapshot) {
  core.body_postings = std::move(snapshot.body_postings);
  core.title_postings = std::move(snapshot.title_postings);
  core.field_values = std::move(snapshot.field_values);
  core.field_bsi = std::move(snapshot.field_bsi);
  core.valid = std::move(snapshot.valid);
  core.deleted = std::move(snapshot.deleted);
  core.ext_to_int = std::move(snapshot.ext_to_int);
  core.doc_offsets = std::move(snapshot.doc_offsets);
  core.next_doc_offset = snapshot.next_doc_offset;
  core.ids_used_len = snapshot.ids_used_len;
  core.titles_used_len = snapshot.titles_used_len;
  core.metadata_used_len = snapshot.metadata_used_len;
  core.doc_lengths = std::move(snapshot.doc_lengths);
  core.body_tf_postings = std::move(snapshot.body_tf_postings);
  core.title_tf_postings = std::move(snapshot.title_tf_postings);
  core.other_values = std::move(snapshot.other_values);
  core.typed_value_keys = snapshot.typed_value_keys;

  core.doc_lengths_complete = core.doc_lengths.size() == core.doc_offsets.size();
  core.doc_length_sum = core.doc_lengths_complete ? sum_doc_lengths(core, core.valid) : 0;
  core.tf_postings_complete = tf_postings_match(core.body_postings, core.body_tf_postings) &&
                              tf_postings_match(core.title_postings, core.title_tf_postings);
  if (!core.tf_postings_complete) {
    core.body_tf_postings.clear();
    core.title_tf_postings.clear();
  }
  // Inserts up to the slot capacity then append without reallocating.
  core.doc_offsets.reserve(core.slot_capacity);
  core.doc_lengths.reserve(core.slot_capacity);
}

}  // namespace brindlex
