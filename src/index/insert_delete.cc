#include "index/insert_delete.h"

#include <limits>
#include <memory>
#include <string>

#include "common/json.h"
#include "index/admission.h"
#include "index/bsi.h"
#include "index/data_files.h"
#include "index/external_id.h"
#include "index/metadata_index.h"
#include "index/record_readers.h"
#include "index/text.h"
#include "index/utf8.h"

namespace brindlex {
namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

// Adds the row to the term's row set. A new entry takes `text` as its key
// when given (so the CoreIndex and its delta share one copy of the term),
// else a new copy of the term. Answers the entry's key.
const SharedText& add_row(PostingMap& map, std::string_view term, const SharedText* text, Row row) {
  bool created = false;
  auto it = map.lazy_emplace(term, [&](const PostingMap::constructor& ctor) {
    created = true;
    ctor(text != nullptr ? *text : make_shared_text(term), std::make_shared<RowSet>(RowSet{row}));
  });
  if (!created) make_mut(it->second).add(row);
  return it->first;
}

// Appends to a list that may be shared. A shared list is copied into a
// buffer with room to grow, so the append does not reallocate the fresh copy.
void append_to_list(Shared<TfList>& list, uint16_t frequency) {
  if (list.use_count() > 1) {
    auto copy = std::make_shared<TfList>();
    copy->reserve(list->size() + list->size() / 2 + 1);
    copy->assign(list->begin(), list->end());
    copy->push_back(frequency);
    list = std::move(copy);
  } else {
    make_mut(list).push_back(frequency);
  }
}

void append_frequency(TfPostingMap& map, std::string_view term, const SharedText* text, uint16_t frequency) {
  bool created = false;
  auto it = map.lazy_emplace(term, [&](const TfPostingMap::constructor& ctor) {
    created = true;
    ctor(text != nullptr ? *text : make_shared_text(term), std::make_shared<TfList>(1, frequency));
  });
  if (!created) append_to_list(it->second, frequency);
}

// The postings of one text field, in the CoreIndex and in its live delta.
struct FieldPostings {
  PostingMap& core_rows;
  PostingMap& delta_rows;
  TfPostingMap& core_tf;
  TfPostingMap& delta_tf;
};

void post_terms(const StringMap<uint16_t>& counts, FieldPostings field, bool with_tf, Row row) {
  for (const auto& [term, frequency] : counts) {
    const SharedText& text = add_row(field.core_rows, term, nullptr, row);
    add_row(field.delta_rows, term, &text, row);
    if (with_tf) {
      append_frequency(field.core_tf, term, &text, frequency);
      append_frequency(field.delta_tf, term, &text, frequency);
    }
  }
}

// The term counts of one insert, kept per thread so that their tables are
// reused instead of allocated per document.
struct TermScratch {
  StringMap<uint16_t> content;
  StringMap<uint16_t> title;
};

TermScratch& term_scratch() {
  thread_local TermScratch scratch;
  scratch.content.clear();
  scratch.title.clear();
  return scratch;
}

void index_metadata(CoreIndex& core, const JsonObject& object, const StringSet* skip_index, Row row) {
  DeltaSegment& delta = core.delta;
  for (const JsonMember& member : object) {
    const std::string& key = member.key;
    const JsonValue& value = member.value;
    if (key == "id" || key == "_id") continue;
    if (!core.field_names->contains(key)) {
      // The delta keeps the set it was started with; republication sees the
      // new generation and folds.
      make_mut(core.field_names).insert(key);
      ++core.field_name_generation;
    }
    if (!value.is_null()) {
      lookup_field_entry(core.field_presence, key).add(row);
      lookup_field_entry(delta.field_presence, key).add(row);
    }
    if (skip_index != nullptr && skip_index->contains(key)) {
      index_skipped_field(core.other_values, key, value, row);
      index_skipped_field(delta.other_values, key, value, row);
      continue;
    }
    index_metadata_fields(core.field_values, core.field_bsi, core.other_values, core.typed_value_keys, key, value,
                          row);
    index_metadata_fields(delta.field_values, delta.field_bsi, delta.other_values, core.typed_value_keys, key,
                          value, row);
  }
}

}  // namespace

void add_doc_to_key_bitmap(PostingMap& map, std::string_view term, Row row) { add_row(map, term, nullptr, row); }

void append_term_frequency(TfPostingMap& map, std::string_view term, uint16_t frequency) {
  append_frequency(map, term, nullptr, frequency);
}

Status insert_document(CoreIndex& core, const DocumentInput& doc, bool check_limits) {
  if (check_limits) {
    std::optional<uint64_t> title_len;
    if (doc.title) title_len = doc.title->size();
    if (std::optional<std::string> message =
            check_document_size_limits(doc.id.size(), doc.content.size(), title_len, doc.metadata.size())) {
      return IoError(IoErrorKind::InvalidData, std::move(*message));
    }
  }
  uint64_t h = external_id_hash(doc.id);
  ExternalIdLookup existing = lookup_external_id(core, doc.id);
  if (existing.match == IdMatch::Present) return {};
  if (existing.match == IdMatch::Collision) return IoError(IoErrorKind::AlreadyExists, hash_collision_message(doc.id));

  BX_ASSIGN_OR_RETURN(Row row, next_row(core));
  std::string_view title = doc.title.value_or(std::string_view());
  // Grows every file the row needs before it writes any record, so a failed
  // growth leaves no record and no used length behind.
  BX_ASSIGN_OR_RETURN(uint64_t content_at,
                      append_document_records(core, row, {doc.id, title, doc.metadata, doc.content}));

  // Nothing below fails: the row is committed from here on.
  DeltaSegment& delta = core.delta;
  core.doc_offsets.push_back(content_at);
  core.ext_to_int[h] = row;
  core.valid.add(row);
  core.deleted.remove(row);
  delta.ext_to_int[h] = row;
  delta.valid.add(row);
  delta.deleted_since_fold.remove(row);
  delta.doc_offsets.push_back(content_at);

  TermScratch& counts = term_scratch();
  uint32_t length = 0;
  tokenize_term_counts(doc.content, length, counts.content);
  post_terms(counts.content,
             {core.body_postings, delta.body_postings, core.body_tf_postings, delta.body_tf_postings},
             core.tf_postings_complete, row);
  if (!title.empty()) {
    tokenize_term_counts(title, length, counts.title);
    post_terms(counts.title,
               {core.title_postings, delta.title_postings, core.title_tf_postings, delta.title_tf_postings},
               core.tf_postings_complete, row);
  }

  if (core.doc_lengths.size() < uint64_t{row} + 1) core.doc_lengths.resize(uint64_t{row} + 1, 0);
  core.doc_lengths[row] = length;
  core.doc_length_sum = saturating_add(core.doc_length_sum, length);
  delta.doc_lengths.push_back(length);
  delta.doc_length_sum = saturating_add(delta.doc_length_sum, length);

  if (!doc.metadata.empty() && doc.metadata != "{}") {
    // Admission refuses metadata that is not an object; a replayed one stays
    // stored and indexes no field.
    Result<JsonValue, std::string> parsed = parse_metadata_object(doc.metadata);
    if (parsed.ok()) index_metadata(core, parsed->as_object(), doc.skip_index, row);
  }
  return {};
}

void delete_by_external_id(CoreIndex& core, std::string_view id) {
  ExternalIdLookup found = lookup_external_id(core, id);
  if (found.match != IdMatch::Present) return;
  Row row = found.row;
  core.deleted.add(row);
  core.valid.remove(row);
  core.ext_to_int.erase(external_id_hash(id));
  if (row < core.doc_lengths.size()) core.doc_length_sum = saturating_sub(core.doc_length_sum, core.doc_lengths[row]);
  if (core.slot_capacity > core.reverse_reuse_max_capacity) {
    core.bsi_may_hold_deleted = true;
  } else {
    for (auto& [field, index] : core.field_bsi) bsi_remove(index, row);
  }

  DeltaSegment& delta = core.delta;
  delta.deleted_since_fold.add(row);
  if (row >= delta.row_base) {
    delta.valid.remove(row);
    uint64_t i = row - delta.row_base;
    if (i < delta.doc_lengths.size()) delta.doc_length_sum = saturating_sub(delta.doc_length_sum, delta.doc_lengths[i]);
  }
}

void rebuild_id_hash_map(CoreIndex& core) {
  ExtToIntMap map;
  map.reserve(core.valid.cardinality());
  std::string decoded;
  core.valid.for_each([&](Row r) {
    std::optional<std::string_view> stored = borrow_record(core, RecordKind::Id, r);
    if (!stored) return;
    std::string_view id = *stored;
    if (!is_valid_utf8(id)) {
      decoded.clear();
      append_utf8_lossy(id, decoded);
      id = decoded;
    }
    map.insert_or_assign(external_id_hash(id), r);
  });
  core.ext_to_int = std::move(map);
}

void rebuild_field_presence_map(CoreIndex& core) {
  FieldRowSetMap presence;
  for (const auto& [field, keys] : core.field_values) {
    RowSet& rows = lookup_field_entry(presence, field);
    for (const auto& [key, key_rows] : keys) rows |= *key_rows;
  }
  for (const auto& [field, index] : core.field_bsi) lookup_field_entry(presence, field) |= index.existence();
  for (const auto& [field, rows] : core.other_values) lookup_field_entry(presence, field) |= rows;
  core.field_presence = std::move(presence);
}

void rebuild_field_name_set(CoreIndex& core) {
  auto names = std::make_shared<FieldNameSet>();
  for (const auto& [field, keys] : core.field_values) names->insert(field);
  for (const auto& [field, index] : core.field_bsi) names->insert(field);
  for (const auto& [field, rows] : core.other_values) names->insert(field);
  core.field_names = std::move(names);
  ++core.field_name_generation;
}

}  // namespace brindlex
