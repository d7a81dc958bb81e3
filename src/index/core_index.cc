/*
 * Checks row numbers and turns a loaded snapshot into the state of a CoreIndex. The installation
 * moves the image in first, since the completeness flags are computed from the installed arrays
 * and maps. Stored term maps are attached last, once the agreement of term frequencies has been
 * decided for all text fields together.
 */
#include "index/core_index.h"

#include <algorithm>
#include <string>

#include "index/stored_terms.h"

namespace brindlex {

Result<Row> row_after(uint64_t row_count) {
  // A count of 4294967294 still yields row 4294967294; a count of 4294967295 is refused.
  if (row_count >= kMaxRows) {
    return IoError(IoErrorKind::InvalidData,
                   "row number overflow: the store already holds " + std::to_string(row_count) + " rows");
  }
  return static_cast<Row>(row_count);
}

Result<Row> next_row(const CoreIndex& core) { return row_after(core.doc_offsets.size()); }

uint64_t sum_doc_lengths(const CoreIndex& core, const RowSet& rows) {
  const std::vector<uint32_t>& lengths = core.doc_lengths;
  // Cannot wrap: at most 2^32 rows, each adding less than 2^32.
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
    // Compares lengths only, not the rows themselves; terms found only in `tf` go unnoticed.
    if (it == tf.end() || it->second->size() != rows->cardinality()) return false;
  }
  return true;
}

void install_snapshot(CoreIndex& core, SnapshotData&& snapshot) {
  core.lock.assert_held_exclusive();
  // Taken out before the snapshot is moved from; attached below.
  const PerTextField<Shared<StoredTerms>> stored = std::move(snapshot.stored_terms);
  std::function<FieldValueMap()> stored_field_values = std::move(snapshot.stored_field_values);
  assign_image(std::move(snapshot), core);
  // Without a loader, the field values assigned with the image stay.
  if (stored_field_values) core.field_values = SharedMap<FieldValueMap>::deferred(std::move(stored_field_values));
  core.typed_value_keys = snapshot.typed_value_keys;

  // With 5 offsets but 4 lengths, the flag is false and the sum 0.
  core.doc_lengths_complete = core.doc_lengths.size() == core.doc_offsets.size();
  core.doc_length_sum = core.doc_lengths_complete ? sum_doc_lengths(core, core.valid) : 0;
  // Stored term maps were matched by the load, from the counts it read.
  core.tf_postings_complete = std::ranges::all_of(kTextFields, [&](TextField f) {
    return stored[f] != nullptr
               ? stored[f]->frequencies_match()
               : tf_postings_match(core.text[f].postings.changed(), core.text[f].tf_postings.changed());
  });
  for (TextField f : kTextFields) {
    if (stored[f] == nullptr) continue;
    core.text[f].postings.attach(stored[f]);
    if (core.tf_postings_complete) core.text[f].tf_postings.attach(stored[f]);
  }
  // One mismatching field empties the frequencies of every field, because the flag covers them
  // all.
  if (!core.tf_postings_complete) {
    for (TextField f : kTextFields) core.text[f].tf_postings.clear();
  }
  // Inserts up to the slot capacity then append without reallocating.
  core.doc_offsets.reserve(core.slot_capacity);
  core.doc_lengths.reserve(core.slot_capacity);
}

}  // namespace brindlex
