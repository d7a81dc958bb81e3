// What an index answers, extracted into plain ordered containers so that a
// published view and the CoreIndex it was built from can be compared, and a
// pinned view compared with itself later: live rows, postings and term
// frequencies over live rows, metadata values, numeric values, presence,
// other values, per-row lengths and offsets, the id map and the length sum.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "index/bsi.h"
#include "index/core_index.h"
#include "index/published_view.h"
#include "index/segments.h"

namespace brindlex::test {

struct IndexImage {
  std::vector<Row> live;
  // term -> live row -> frequency (0 when term frequencies are not kept)
  std::map<std::string, std::map<Row, uint32_t>> body, title;
  // field -> value key -> live rows
  std::map<std::string, std::map<std::string, std::vector<Row>>> values;
  // field -> live row -> value
  std::map<std::string, std::map<Row, double>> numbers;
  std::map<std::string, std::vector<Row>> presence, others;
  std::map<Row, uint32_t> lengths;
  std::map<Row, uint64_t> offsets;
  std::map<uint64_t, Row> ids;
  uint64_t length_sum = 0;
  uint32_t typed_value_keys = 0;

  friend bool operator==(const IndexImage&, const IndexImage&) = default;
};

inline std::vector<Row> live_part(const RowSet& rows, const RowSet& live) { return (rows & live).to_vector(); }

// Adds the live rows of each term with their frequencies (from the list
// parallel to the term's row set, when there is one).
inline void add_postings(std::map<std::string, std::map<Row, uint32_t>>& out, const PostingMap& postings,
                         const TfPostingMap& tf, const RowSet& live) {
  for (const auto& entry : postings) {
    const auto& term = entry.first;
    const auto& rows = entry.second;
    auto t = tf.find(*term);
    const TfList* list = t == tf.end() ? nullptr : t->second.get();
    rows->for_each([&](Row r) {
      if (!live.contains(r)) return;
      uint32_t f = 0;
      if (list != nullptr) f = (*list)[*rows->position(r)];
      out[*term][r] = f;
    });
  }
}

inline void add_values(IndexImage& image, const FieldValueMap& values, const RowSet& live) {
  for (const auto& [field, keys] : values) {
    for (const auto& [key, rows] : keys) {
      std::vector<Row> part = live_part(*rows, live);
      if (part.empty()) continue;
      std::vector<Row>& into = image.values[field][*key];
      into.insert(into.end(), part.begin(), part.end());
      std::sort(into.begin(), into.end());
    }
  }
}

inline void add_numbers(IndexImage& image, const BsiFieldMap& numbers, const RowSet& live) {
  for (const auto& [name, bsi] : numbers) {
    const std::string& field = name;
    const BitSlicedIndex& index = bsi;
    (index.existence() & live).for_each([&](Row r) { image.numbers[field][r] = *bsi_value(index, r); });
  }
}

inline void add_row_sets(std::map<std::string, std::vector<Row>>& out, const FieldRowSetMap& map, const RowSet& live) {
  for (const auto& [field, rows] : map) {
    std::vector<Row> part = live_part(rows, live);
    if (part.empty()) continue;
    std::vector<Row>& into = out[field];
    into.insert(into.end(), part.begin(), part.end());
    std::sort(into.begin(), into.end());
  }
}

inline IndexImage core_image(const CoreIndex& core) {
  IndexImage image;
  const RowSet& live = core.valid;
  image.live = live.to_vector();
  add_postings(image.body, core.text[TextField::Body].postings, core.text[TextField::Body].tf_postings, live);
  add_postings(image.title, core.text[TextField::Title].postings, core.text[TextField::Title].tf_postings, live);
  add_values(image, core.field_values, live);
  add_numbers(image, core.field_bsi, live);
  add_row_sets(image.presence, core.field_presence, live);
  add_row_sets(image.others, core.other_values, live);
  live.for_each([&](Row r) {
    image.lengths[r] = core.doc_lengths[r];
    image.offsets[r] = core.doc_offsets[r];
  });
  for (const auto& [h, r] : core.ext_to_int) image.ids[h] = r;
  image.length_sum = core.doc_length_sum;
  image.typed_value_keys = core.typed_value_keys;
  return image;
}

// A row's per-row data lies in the base below the delta's row_base and in
// the delta from there on.
inline IndexImage view_image(const PublishedView& view) {
  const BaseSegment& base = *view.base;
  const DeltaSegment& delta = *view.delta;
  IndexImage image;
  RowSet live = view_live_rows(view);
  image.live = live.to_vector();
  RowSet base_live = live - RowSet::range(delta.row_base, uint64_t{1} << 32);
  RowSet delta_live = live & RowSet::range(delta.row_base, uint64_t{1} << 32);
  add_postings(image.body, base.text[TextField::Body].postings, base.text[TextField::Body].tf_postings, base_live);
  add_postings(image.body, delta.text[TextField::Body].postings, delta.text[TextField::Body].tf_postings, delta_live);
  add_postings(image.title, base.text[TextField::Title].postings, base.text[TextField::Title].tf_postings, base_live);
  add_postings(image.title, delta.text[TextField::Title].postings, delta.text[TextField::Title].tf_postings,
               delta_live);
  add_values(image, base.field_values, base_live);
  add_values(image, delta.field_values, delta_live);
  add_numbers(image, base.field_bsi, base_live);
  add_numbers(image, delta.field_bsi, delta_live);
  add_row_sets(image.presence, base.side->field_presence, base_live);
  add_row_sets(image.presence, delta.field_presence, delta_live);
  add_row_sets(image.others, base.side->other_values, base_live);
  add_row_sets(image.others, delta.other_values, delta_live);
  base_live.for_each([&](Row r) {
    image.lengths[r] = base.doc_lengths[r];
    image.offsets[r] = base.doc_offsets[r];
  });
  delta_live.for_each([&](Row r) {
    image.lengths[r] = delta.doc_lengths[r - delta.row_base];
    image.offsets[r] = delta.doc_offsets[r - delta.row_base];
  });
  for (const auto& [h, r] : base.ext_to_int) {
    if (live.contains(r)) image.ids[h] = r;
  }
  for (const auto& [h, r] : delta.ext_to_int) {
    if (live.contains(r)) image.ids[h] = r;
  }
  uint64_t deleted_base = 0;
  (base.valid & delta.deleted_since_fold).for_each([&](Row r) { deleted_base += base.doc_lengths[r]; });
  image.length_sum = base.doc_length_sum - deleted_base + delta.doc_length_sum;
  image.typed_value_keys = delta.typed_value_keys;
  return image;
}

// Every part of a view as stored, deleted rows included: a writer that
// changed a shared row set or list in place instead of copying it, or that
// wrote to a delta it no longer owned, would show here even where live-row
// filtering hides it from answers.
struct RawViewImage {
  std::map<std::string, std::vector<Row>> rows;
  std::map<std::string, TfList> tf;
  std::vector<std::string> names;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> lengths;
  std::map<uint64_t, Row> ids;
  uint64_t length_sum = 0;

  friend bool operator==(const RawViewImage&, const RawViewImage&) = default;
};

inline void add_raw(RawViewImage& image, const std::string& prefix, const PostingMap& postings,
                    const TfPostingMap& tf) {
  for (const auto& [term, rows] : postings) image.rows[prefix + *term] = rows->to_vector();
  for (const auto& [term, list] : tf) image.tf[prefix + *term] = *list;
}

inline void add_raw_values(RawViewImage& image, const std::string& prefix, const FieldValueMap& values) {
  for (const auto& [field, keys] : values) {
    for (const auto& [key, rows] : keys) image.rows[prefix + field + "=" + *key] = rows->to_vector();
  }
}

inline void add_raw_sets(RawViewImage& image, const std::string& prefix, const FieldRowSetMap& sets) {
  for (const auto& [field, rows] : sets) image.rows[prefix + field] = rows.to_vector();
}

// The numeric indexes as their existence sets and each row's value key.
inline void add_raw_numbers(RawViewImage& image, const std::string& prefix, const BsiFieldMap& numbers) {
  for (const auto& [field, bsi] : numbers) {
    const BitSlicedIndex& index = bsi;
    image.rows[prefix + field] = index.existence().to_vector();
    TfList& keys = image.tf[prefix + field];
    index.existence().for_each([&](Row r) {
      uint64_t key = bsi_key(*bsi_value(index, r));
      for (int shift = 0; shift < 64; shift += 16) keys.push_back(static_cast<uint16_t>(key >> shift));
    });
  }
}

// Everything a delta holds, under names starting with `prefix`.
inline void add_raw_delta(RawViewImage& image, const std::string& prefix, const DeltaSegment& delta) {
  add_raw(image, prefix + "body ", delta.text[TextField::Body].postings, delta.text[TextField::Body].tf_postings);
  add_raw(image, prefix + "title ", delta.text[TextField::Title].postings, delta.text[TextField::Title].tf_postings);
  add_raw_values(image, prefix, delta.field_values);
  add_raw_numbers(image, prefix + "number ", delta.field_bsi);
  add_raw_sets(image, prefix + "presence ", delta.field_presence);
  add_raw_sets(image, prefix + "other ", delta.other_values);
  image.rows[prefix + "valid"] = delta.valid.to_vector();
  image.rows[prefix + "deleted"] = delta.deleted_since_fold.to_vector();
  image.offsets.insert(image.offsets.end(), delta.doc_offsets.begin(), delta.doc_offsets.end());
  image.lengths.insert(image.lengths.end(), delta.doc_lengths.begin(), delta.doc_lengths.end());
  for (const auto& [h, r] : delta.ext_to_int) image.ids[h] = r;
  image.length_sum = delta.doc_length_sum;
}

inline RawViewImage raw_view_image(const PublishedView& view) {
  RawViewImage image;
  add_raw(image, "base body ", view.base->text[TextField::Body].postings, view.base->text[TextField::Body].tf_postings);
  add_raw(image, "base title ", view.base->text[TextField::Title].postings,
          view.base->text[TextField::Title].tf_postings);
  add_raw_values(image, "base ", view.base->field_values);
  add_raw_delta(image, "delta ", *view.delta);
  image.names.assign(view.delta->field_names->begin(), view.delta->field_names->end());
  std::sort(image.names.begin(), image.names.end());
  return image;
}

// Everything a CoreIndex's maps and lists hold, deleted rows included: two
// indexes given the same changes hold the same, however often either was
// published or folded.
inline RawViewImage raw_core_image(const CoreIndex& core) {
  RawViewImage image;
  add_raw(image, "body ", core.text[TextField::Body].postings, core.text[TextField::Body].tf_postings);
  add_raw(image, "title ", core.text[TextField::Title].postings, core.text[TextField::Title].tf_postings);
  add_raw_values(image, "", core.field_values);
  add_raw_numbers(image, "number ", core.field_bsi);
  add_raw_sets(image, "presence ", core.field_presence);
  add_raw_sets(image, "other ", core.other_values);
  image.rows["valid"] = core.valid.to_vector();
  image.rows["deleted"] = core.deleted.to_vector();
  image.offsets = core.doc_offsets;
  image.lengths = core.doc_lengths;
  for (const auto& [h, r] : core.ext_to_int) image.ids[h] = r;
  image.length_sum = core.doc_length_sum;
  image.names.assign(core.field_names->begin(), core.field_names->end());
  std::sort(image.names.begin(), image.names.end());
  return image;
}

}  // namespace brindlex::test
