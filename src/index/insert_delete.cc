#include "index/insert_delete.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/abandon.h"
#include "common/json.h"
#include "common/saturating.h"
#include "common/table_copy.h"
#include "common/utf8.h"
#include "index/admission.h"
#include "index/bsi.h"
#include "index/data_files.h"
#include "index/external_id.h"
#include "index/metadata_index.h"
#include "index/record_readers.h"
#include "index/republish.h"
#include "index/stored_terms.h"
#include "index/term_groups.h"
#include "index/text.h"

namespace brindlex {
namespace {

// The terms of one insert in one text field as parts to post (post_parts):
// each adds `row`, with its frequency when with_tf. A term the delta lacks
// gets a new entry, or, when `done` is given (a delta that the insert was
// done to last), shares done's entry, which is equal.
struct ChangeParts {
  std::span<const DeltaTermCount> terms;
  Row row;
  bool with_tf;
  const PostingMap* done_rows;  // null: no delta to share with
  const TfPostingMap* done_tf;

  size_t size() const { return terms.size(); }
  HashedShared key(size_t i) const { return {&terms[i].term, SharedTextHash{}(terms[i].term)}; }
  void add_rows(size_t, RowSet& into) const { into.add(row); }
  Shared<RowSet> take_rows(size_t i) const {
    return done_rows != nullptr ? done_rows->find(terms[i].term)->second
                                : Shared<RowSet>(make_pooled<RowSet>(RowSet{row}));
  }
  bool has_frequencies(size_t) const { return with_tf; }
  void add_frequencies(size_t i, Shared<TfList>& into) const {
    append_to_list(into, std::span<const uint16_t>(&terms[i].frequency, 1));
  }
  Shared<TfList> take_frequencies(size_t i) const {
    return done_tf != nullptr ? done_tf->find(terms[i].term)->second
                              : Shared<TfList>(make_pooled<TfList>(1, terms[i].frequency));
  }
};

// Posts the terms to one text field of a delta, with frequencies when
// with_tf; `done` as in ChangeParts.
void post_delta_terms(std::span<const DeltaTermCount> terms, DeltaSegment& delta, const DeltaSegment* done, TextField f,
                      bool with_tf, Row row) {
  TextFieldIndex<Owned>& into = delta.text[f];
  ChangeParts parts{terms, row, with_tf, done != nullptr ? &done->text[f].postings : nullptr,
                    done != nullptr ? &done->text[f].tf_postings : nullptr};
  post_parts(parts, nullptr, into.postings, with_tf ? &into.tf_postings : nullptr);
}

bool is_indexed_key(std::string_view key) { return key != "id" && key != "_id"; }

// The metadata maps of the CoreIndex or of a delta.
struct MetadataMaps {
  FieldValueMap& values;
  BsiFieldMap& numbers;
  FieldRowSetMap& others;
  FieldRowSetMap& presence;
};

void index_metadata(MetadataMaps maps, uint32_t typed_value_keys, const JsonObject& object, const StringSet* skip_index,
                    Row row) {
  for (const JsonMember& member : object) {
    const std::string& key = member.key;
    const JsonValue& value = member.value;
    if (!is_indexed_key(key)) continue;
    if (!value.is_null()) lookup_field_entry(maps.presence, key).add(row);
    if (skip_index != nullptr && skip_index->contains(key)) {
      index_skipped_field(maps.others, key, value, row);
      continue;
    }
    index_metadata_fields(maps.values, maps.numbers, maps.others, typed_value_keys, key, value, row);
  }
}

// Adds the object's new field names to the CoreIndex's set. The delta keeps
// the set it was started with; republication sees the new generation and
// folds.
void note_field_names(CoreIndex& core, const JsonObject& object) {
  for (const JsonMember& member : object) {
    if (is_indexed_key(member.key) && !core.field_names->contains(member.key)) {
      make_mut(core.field_names.mut()).insert(member.key);
      ++core.field_name_generation;
    }
  }
}

// Posts an insert's body terms, then its title terms, to the delta's text
// postings. `done`, when given, is a delta that the insert was done to last:
// a term the delta lacks then shares its entry.
void post_insert_terms(DeltaSegment& delta, Row row, bool with_tf, uint32_t body_terms, uint32_t title_terms,
                       std::span<const DeltaTermCount> terms, const DeltaSegment* done) {
  post_delta_terms(terms.first(body_terms), delta, done, TextField::Body, with_tf, row);
  post_delta_terms(terms.subspan(body_terms, title_terms), delta, done, TextField::Title, with_tf, row);
}

// Does an insert to the delta, all but its text postings.
void apply_insert(DeltaSegment& delta, const DeltaChange& change, const StringSet* skip_index) {
  Row row = change.row;
  delta.ext_to_int[change.id_hash] = row;
  delta.valid.add(row);
  delta.deleted_since_fold.remove(row);
  delta.doc_offsets.push_back(change.content_at);
  delta.doc_lengths.push_back(change.length);
  delta.doc_length_sum = saturating_add(delta.doc_length_sum, change.length);
  if (change.metadata.is_object()) {
    index_metadata({delta.field_values, delta.field_bsi, delta.other_values, delta.field_presence},
                   change.typed_value_keys, change.metadata.as_object(), skip_index, row);
  }
}

void apply_delete(DeltaSegment& delta, Row row) {
  delta.deleted_since_fold.add(row);
  if (row >= delta.row_base) {
    delta.valid.remove(row);
    uint64_t i = row - delta.row_base;
    if (i < delta.doc_lengths.size()) delta.doc_length_sum = saturating_sub(delta.doc_length_sum, delta.doc_lengths[i]);
  }
}

// Does the change to the live delta, all but an insert's text postings, and
// keeps it in the journal, whose last terms are then the change's. A journal
// that is no longer complete, or that has no room left, keeps nothing.
void record_change(CoreIndex& core, DeltaChange change, const StringSet* skip_index) {
  DeltaJournal& journal = core.delta_journal;
  if (change.is_insert) {
    apply_insert(core.delta, change, skip_index);
  } else {
    apply_delete(core.delta, change.row);
  }
  if (journal.keeps_next()) {
    if (skip_index != nullptr) change.skip_index = *skip_index;
    journal.changes.push_back(std::move(change));
  } else {
    journal.complete = false;
    journal.changes.clear();
    journal.terms.clear();
  }
}

// Term texts of a batch in blocks that never move, so that the batch's
// index may key on views of them. The first block is kept from batch to
// batch: a single add would otherwise allocate and free one each time.
class TermArena {
 public:
  std::string_view copy(std::string_view text) {
    if (text.size() > left_) {
      const size_t size = std::max(kBlock, text.size());
      blocks_.push_back({std::make_unique<char[]>(size), size});
      next_ = blocks_.back().bytes.get();
      left_ = size;
    }
    std::memcpy(next_, text.data(), text.size());
    std::string_view copied(next_, text.size());
    next_ += text.size();
    left_ -= text.size();
    return copied;
  }
  void clear() {
    if (!blocks_.empty() && blocks_.front().size != kBlock) blocks_.clear();
    if (blocks_.size() > 1) blocks_.resize(1);
    next_ = blocks_.empty() ? nullptr : blocks_.front().bytes.get();
    left_ = blocks_.empty() ? 0 : kBlock;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 16;
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

// The terms of one text field of a batch's inserts, grouped by term.
struct FieldBatch {
  // A group's entry in the batch's index: the row and note of its latest
  // occurrence live beside the group, so that counting a term touches one
  // slot and not the far larger list of notes.
  struct Slot {
    uint32_t group;
    uint32_t last_note = 0;
    Row last_row = 0;
    bool noted = false;
  };

  absl::flat_hash_map<std::string_view, Slot, FxStringHash, SameBytes> index;
  std::vector<std::string_view> texts;  // per group
  UnpostedField field;                  // the keys once posted

  // Counts one occurrence of `term` in `row`, the document being inserted:
  // its first there adds a note, the others count in that note.
  void count(TermArena& arena, std::string_view term, Row row, bool with_tf) {
    auto it = index.lazy_emplace(term, [&](const auto& ctor) {
      texts.push_back(arena.copy(term));
      ctor(texts.back(), Slot{static_cast<uint32_t>(texts.size() - 1)});
    });
    Slot& slot = it->second;
    if (slot.noted && slot.last_row == row) {
      field.groups.count_again(slot.last_note);
    } else {
      slot.noted = true;
      slot.last_row = row;
      slot.last_note = static_cast<uint32_t>(field.groups.note_count());
      field.groups.note(slot.group, row, 1, with_tf);
    }
  }

  // Where the counting of a document began, to take it back to.
  struct Mark {
    size_t notes;
    size_t texts;
  };
  Mark mark() const { return {field.groups.note_count(), texts.size()}; }
  // Forgets what was counted since `m`: the notes, the terms first met (their
  // texts stay in the arena until it is cleared) and the slots' memory of
  // the document. Allocates nothing.
  void roll_back(const Mark& m) {
    for (const TermGroups::Note& n : field.groups.notes().subspan(m.notes)) {
      if (n.group < m.texts) index.find(texts[n.group])->second.noted = false;
    }
    for (size_t g = m.texts; g < texts.size(); ++g) index.erase(texts[g]);
    texts.resize(m.texts);
    field.groups.truncate(m.notes);
  }

  // Gives the posted groups away and starts the next batch with room for as
  // many terms as this one had: a large table would otherwise be freed and
  // grown again step by step.
  UnpostedField take() {
    const size_t terms = index.size();
    const size_t notes = field.groups.note_count();
    UnpostedField taken = std::move(field);
    index.clear();
    index.reserve(terms);
    texts.clear();
    field = recycled_unposted_field();
    field.groups.reserve(notes);
    return taken;
  }
};

// An insert of the batch whose terms are not posted yet, with what its
// record_change still needs.
struct PendingInsert {
  DeltaChange change;
  const StringSet* skip_index;
};

// The inserts of one insert_documents call since its terms were last
// posted. Kept per thread, so that its tables are reused.
struct InsertBatch {
  // Past this many document terms the batch is posted, which bounds the
  // memory it holds.
  static constexpr size_t kMaxNotes = size_t{1} << 18;

  TermArena arena;
  FieldBatch body;
  FieldBatch title;
  std::vector<PendingInsert> inserts;

  size_t notes() const { return body.field.groups.note_count() + title.field.groups.note_count(); }
};

InsertBatch& insert_batch() {
  thread_local InsertBatch batch;
  return batch;
}

// Posts a field's groups to the CoreIndex's postings and, for groups with
// frequencies, to its frequencies; a new term's entries share one new text.
// A field without terms leaves the maps, which a view may share, untouched.
void post_field(FieldBatch& f, TextFieldIndex<SharedMap>& into) {
  f.field.groups.place(f.texts.size());
  f.field.keys.resize(f.texts.size());
  f.field.hashes.resize(f.texts.size());
  if (f.texts.empty()) return;
  for (size_t i = 0; i < f.texts.size(); ++i) f.field.hashes[i] = SharedTextHash{}(f.texts[i]);
  GroupParts<std::string_view> parts{f.field.groups, f.texts, f.field.hashes};
  post_parts(parts, &f.field.keys, into.postings.writable(parts), &into.tf_postings.writable(parts));
}

// Posts the batch's terms to the CoreIndex, records each insert's change in
// order (with its terms, the CoreIndex's texts, while the journal keeps
// changes), and leaves the grouped terms waiting for the live delta.
void post_batch(CoreIndex& core, InsertBatch& batch) {
  if (batch.inserts.empty()) return;
  post_field(batch.body, core.text[TextField::Body]);
  post_field(batch.title, core.text[TextField::Title]);
  DeltaJournal& journal = core.delta_journal;
  std::span<const TermGroups::Note> body = batch.body.field.groups.notes();
  std::span<const TermGroups::Note> title = batch.title.field.groups.notes();
  for (PendingInsert& insert : batch.inserts) {
    if (journal.keeps_next()) {
      for (const TermGroups::Note& n : body.first(insert.change.body_terms)) {
        journal.terms.push_back({batch.body.field.keys[n.group], n.frequency});
      }
      for (const TermGroups::Note& n : title.first(insert.change.title_terms)) {
        journal.terms.push_back({batch.title.field.keys[n.group], n.frequency});
      }
    }
    body = body.subspan(insert.change.body_terms);
    title = title.subspan(insert.change.title_terms);
    record_change(core, std::move(insert.change), insert.skip_index);
  }
  journal.unposted_terms += batch.notes();
  journal.unposted.push_back({{batch.body.take(), batch.title.take()}});
  batch.arena.clear();
  batch.inserts.clear();
  if (journal.unposted_terms <= DeltaJournal::kMaxUnpostedTerms) return;
  // While a fold is due the terms wait for it: it adds them straight to the
  // structures it takes back, so posting them to the delta would post them
  // twice. The index itself holds them already, so past the fold's bound
  // they are let go and the fold copies instead.
  if (!fold_due_by_size(core)) {
    post_unposted_terms(core);
  } else if (journal.unposted_terms > DeltaJournal::kMaxUnpostedTermsForFold) {
    recycle_unposted(journal.unposted);
    journal.unposted_terms = 0;
    journal.unposted_dropped = true;
  }
}

// Room for n elements, growing by doubling as appends would.
template <class Vector>
void make_room(Vector& v, size_t n) {
  if (n > v.capacity()) v.reserve(std::max(n, v.capacity() * 2));
}

// The terms of the document's content and title counted into the batch, as
// insert_into_batch needs them.
struct CountedTerms {
  uint32_t body = 0;
  uint32_t title = 0;
  uint32_t length = 0;  // the terms of both, saturating
};

CountedTerms count_document_terms(InsertBatch& batch, std::string_view content, std::string_view title, Row row,
                                  bool with_tf) {
  CountedTerms counted;
  auto count_terms_of = [&](std::string_view text, FieldBatch& field) {
    const size_t notes_before = field.field.groups.note_count();
    for_each_term(text, [&](std::string_view term) {
      if (counted.length != UINT32_MAX) ++counted.length;
      field.count(batch.arena, term, row, with_tf);
    });
    return static_cast<uint32_t>(field.field.groups.note_count() - notes_before);
  };
  counted.body = count_terms_of(content, batch.body);
  if (!title.empty()) counted.title = count_terms_of(title, batch.title);
  return counted;
}

// Inserts one document as insert_document does, leaving its terms in the
// batch. Everything the document needs memory for (its metadata, room in the
// per-row tables and the id map, its terms) is taken before the row is
// committed. A failed allocation for the metadata or the per-row tables
// fails the insert with OutOfMemory and leaves the index and the batch as
// they were; one for the id map or the terms, whose hash tables it may leave
// half grown, escapes.
Status insert_into_batch(CoreIndex& core, const DocumentInput& doc, bool check_limits, InsertBatch& batch) {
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
  const bool with_tf = core.tf_postings_complete;
  const FieldBatch::Mark body_mark = batch.body.mark();
  const FieldBatch::Mark title_mark = batch.title.mark();
  auto roll_back_counts = [&] {
    batch.body.roll_back(body_mark);
    batch.title.roll_back(title_mark);
  };
  std::optional<JsonValue> metadata;
  try {
    make_room(core.doc_offsets, core.doc_offsets.size() + 1);
    make_room(core.doc_lengths, uint64_t{row} + 1);
    make_room(batch.inserts, batch.inserts.size() + 1);
    if (!doc.metadata.empty() && doc.metadata != "{}") {
      // Admission refuses metadata that is not an object; a replayed one
      // stays stored and indexes no field.
      Result<JsonValue, std::string> parsed = doc.metadata_object != nullptr && doc.metadata_object->is_object()
                                                  ? Result<JsonValue, std::string>(std::move(*doc.metadata_object))
                                                  : parse_metadata_object(doc.metadata);
      if (parsed.ok()) metadata = std::move(parsed).value();
    }
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory, "out of memory while inserting document " + std::string(doc.id));
  }
  // A hash table whose growth fails is corrupt, so from here on a failed
  // allocation escapes (insert_documents).
  core.ext_to_int.mut().reserve(core.ext_to_int.size() + 1);
  const CountedTerms counted = count_document_terms(batch, doc.content, title, row, with_tf);
  // Grows every file the row needs before it writes any record, so a failed
  // growth leaves no record and no used length behind.
  Result<uint64_t> content_at = append_document_records(core, row, {doc.id, title, doc.metadata, doc.content});
  if (!content_at.ok()) {
    roll_back_counts();
    return std::move(content_at).error();
  }

  // The row is committed from here on.
  core.doc_offsets.push_back(*content_at);
  core.ext_to_int.mut()[h] = row;
  core.valid.add(row);
  core.deleted.remove(row);

  DeltaChange change;
  change.row = row;
  change.is_insert = true;
  change.with_tf = with_tf;
  change.typed_value_keys = core.typed_value_keys;
  change.id_hash = h;
  change.content_at = *content_at;
  change.body_terms = counted.body;
  change.title_terms = counted.title;

  if (core.doc_lengths.size() < uint64_t{row} + 1) core.doc_lengths.resize(uint64_t{row} + 1, 0);
  core.doc_lengths[row] = counted.length;
  core.doc_length_sum = saturating_add(core.doc_length_sum, counted.length);
  change.length = counted.length;

  if (metadata) {
    note_field_names(core, metadata->as_object());
    index_metadata({core.field_values.mut(), core.field_bsi, core.other_values, core.field_presence.mut()},
                   core.typed_value_keys, metadata->as_object(), doc.skip_index, row);
    change.metadata = std::move(*metadata);
  }
  batch.inserts.push_back({std::move(change), doc.skip_index});
  return {};
}

}  // namespace

void post_unposted_terms(CoreIndex& core) {
  core.lock.assert_held_exclusive();
  DeltaJournal& journal = core.delta_journal;
  for (const UnpostedTerms& terms : journal.unposted) {
    for (TextField f : kTextFields) add_groups(terms[f], core.delta.text[f].postings, core.delta.text[f].tf_postings);
  }
  recycle_unposted(journal.unposted);
  journal.unposted_terms = 0;
}

void add_doc_to_key_bitmap(PostingMap& map, std::string_view term, Row row) {
  bool created = false;
  auto it = map.lazy_emplace(term, [&](const PostingMap::constructor& ctor) {
    created = true;
    ctor(make_shared_text(term), make_pooled<RowSet>(RowSet{row}));
  });
  if (!created) make_mut(it->second).add(row);
}

void append_term_frequency(TfPostingMap& map, std::string_view term, uint16_t frequency) {
  bool created = false;
  auto it = map.lazy_emplace(term, [&](const TfPostingMap::constructor& ctor) {
    created = true;
    ctor(make_shared_text(term), make_pooled<TfList>(1, frequency));
  });
  if (!created) append_to_list(it->second, std::span<const uint16_t>(&frequency, 1));
}

BatchInsert insert_documents(CoreIndex& core, std::span<const DocumentInput> docs, bool check_limits) {
  core.lock.assert_held_exclusive();
  InsertBatch& batch = insert_batch();
  BatchInsert result;
  try {
    for (const DocumentInput& doc : docs) {
      result.status = insert_into_batch(core, doc, check_limits, batch);
      if (!result.status.ok()) break;
      ++result.done;
      if (batch.notes() >= InsertBatch::kMaxNotes) post_batch(core, batch);
    }
    post_batch(core, batch);
  } catch (...) {
    // The batch's inserts point into this call's documents, so a later call
    // must not post them, and one of its tables may be half grown: it is
    // abandoned.
    abandon(batch);
    throw;
  }
  return result;
}

Status insert_document(CoreIndex& core, const DocumentInput& doc, bool check_limits) {
  core.lock.assert_held_exclusive();
  return insert_documents(core, std::span<const DocumentInput>(&doc, 1), check_limits).status;
}

void delete_by_external_id(CoreIndex& core, std::string_view id) {
  core.lock.assert_held_exclusive();
  ExternalIdLookup found = lookup_external_id(core, id);
  if (found.match != IdMatch::Present) return;
  Row row = found.row;
  core.deleted.add(row);
  core.valid.remove(row);
  uint64_t h = external_id_hash(id);
  core.ext_to_int.mut().erase(h);
  core.ids_erased_since_fold.push_back(h);
  if (row < core.doc_lengths.size()) core.doc_length_sum = saturating_sub(core.doc_length_sum, core.doc_lengths[row]);
  if (core.slot_capacity > core.reverse_reuse_max_capacity) {
    core.bsi_may_hold_deleted = true;
  } else {
    for (auto& [field, index] : core.field_bsi) bsi_remove(index, row);
  }
  DeltaChange change;
  change.row = row;
  record_change(core, std::move(change), nullptr);
}

void replay_delta_changes(const DeltaJournal& journal, const DeltaSegment& published, DeltaSegment& delta) {
  std::span<const DeltaTermCount> terms(journal.terms);
  for (size_t i = 0; i < journal.changes.size(); ++i) {
    const DeltaChange& change = journal.changes[i];
    if (!change.is_insert) {
      apply_delete(delta, change.row);
      continue;
    }
    apply_insert(delta, change, change.skip_index ? &*change.skip_index : nullptr);
    // Before the last change, a term the delta lacks may still gain rows in
    // `published` from later changes; at the last, its entry there is equal.
    const DeltaSegment* done = i + 1 == journal.changes.size() ? &published : nullptr;
    post_insert_terms(delta, change.row, change.with_tf, change.body_terms, change.title_terms, terms, done);
    terms = terms.subspan(size_t{change.body_terms} + change.title_terms);
  }
}

namespace {

// ext_to_int of `rows` from their stored ids, read through `core`.
ExtToIntMap id_map_of(const CoreIndex& core, const RowSet& rows) {
  ExtToIntMap map;
  reserve_empty_table(map, rows.cardinality());
  std::string decoded;
  rows.for_each([&](Row r) {
    if (std::optional<uint64_t> hash = stored_id_hash(core, r, decoded)) map.insert_or_assign(*hash, r);
  });
  return map;
}

const RowSet& existence_of(const BitSlicedIndex& index) { return index.existence(); }
const RowSet& existence_of(const RowSet& rows) { return rows; }

// The union, per field, of its value-key row sets, its numeric existence set
// (`numeric`: per field, its index or the index's existence set) and its
// other-values set.
template <class Numeric>
FieldRowSetMap presence_of(const FieldValueMap& values, const StringMap<Numeric>& numeric,
                           const FieldRowSetMap& other) {
  return filled_table<FieldRowSetMap>([&](FieldRowSetMap& presence) {
    for (const auto& [field, keys] : values) {
      RowSet& rows = lookup_field_entry(presence, field);
      for (const auto& [key, key_rows] : keys) rows |= *key_rows;
    }
    for (const auto& [field, index] : numeric) lookup_field_entry(presence, field) |= existence_of(index);
    for (const auto& [field, rows] : other) lookup_field_entry(presence, field) |= rows;
  });
}

// The names of the three maps' fields.
template <class Numeric>
std::shared_ptr<FieldNameSet> names_of(const FieldValueMap& values, const StringMap<Numeric>& numeric,
                                       const FieldRowSetMap& other) {
  return std::make_shared<FieldNameSet>(filled_table<FieldNameSet>([&](FieldNameSet& names) {
    for (const auto& [field, keys] : values) names.insert(field);
    for (const auto& [field, index] : numeric) names.insert(field);
    for (const auto& [field, rows] : other) names.insert(field);
  }));
}

// What the deferred presence map and name set read: the value maps shared
// (a writer copies them before it changes them), the numeric existence sets
// and the other values copied, as they stood when they were deferred.
struct FieldMapInputs {
  SharedMap<FieldValueMap> values;
  FieldRowSetMap numeric;
  FieldRowSetMap other;
};

// What a deferred id map reads: mappings of its own of the two id files
// (which a writer's growth and a vacuum's swap leave in place), the used
// length of ids.bin and the live rows, all as they stood when it was
// deferred.
struct IdFileViews {
  Mmap ids;
  Mmap ids_offsets;
  uint64_t ids_used_len = 0;
  RowSet rows;
};

ExtToIntMap id_map_from_views(IdFileViews& views) {
  // A CoreIndex holding only the id files, for the record reader.
  CoreIndex reader;
  reader.files[DataFileId::Ids].map = std::move(views.ids);
  reader.files[DataFileId::IdsOffsets].map = std::move(views.ids_offsets);
  reader.ids_used_len = views.ids_used_len;
  return id_map_of(reader, views.rows);
}

// Defers ext_to_int; false when the id files cannot be mapped again, or
// when rows of an overlay hold ids that no file holds.
bool defer_id_map(CoreIndex& core) {
  if (!core.overlay.empty()) return false;
  Result<Mmap> ids = Mmap::map(core.files[DataFileId::Ids].file, Mmap::Access::ReadOnly);
  Result<Mmap> ids_offsets = Mmap::map(core.files[DataFileId::IdsOffsets].file, Mmap::Access::ReadOnly);
  if (!ids.ok() || !ids_offsets.ok()) return false;
  // Held by a shared pointer: the recipe is copyable, the mappings are not.
  auto views = std::make_shared<IdFileViews>(
      IdFileViews{std::move(ids).value(), std::move(ids_offsets).value(), core.ids_used_len, core.valid});
  core.ext_to_int = SharedMap<ExtToIntMap>::deferred([views] { return id_map_from_views(*views); });
  return true;
}

}  // namespace

std::optional<uint64_t> stored_id_hash(const CoreIndex& core, Row row, std::string& scratch) {
  std::optional<std::string_view> stored = borrow_record(core, RecordKind::Id, row);
  if (!stored) return std::nullopt;
  std::string_view id = *stored;
  if (!is_valid_utf8(id)) {
    scratch.clear();
    append_utf8_lossy(id, scratch);
    id = scratch;
  }
  return external_id_hash(id);
}

ExtToIntMap derived_id_map(const CoreIndex& core) { return id_map_of(core, core.valid); }

FieldRowSetMap derived_field_presence(const CoreIndex& core) {
  return presence_of(core.field_values.get(), core.field_bsi, core.other_values);
}

std::shared_ptr<FieldNameSet> derived_field_names(const CoreIndex& core) {
  return names_of(core.field_values.get(), core.field_bsi, core.other_values);
}

void rebuild_id_hash_map(CoreIndex& core) {
  core.lock.assert_held_exclusive();
  core.ext_to_int = derived_id_map(core);
}

void rebuild_field_presence_map(CoreIndex& core) {
  core.lock.assert_held_exclusive();
  core.field_presence = derived_field_presence(core);
}

void rebuild_field_name_set(CoreIndex& core) {
  core.lock.assert_held_exclusive();
  core.field_names = derived_field_names(core);
  ++core.field_name_generation;
}

void defer_derived_maps(CoreIndex& core) {
  core.lock.assert_held_exclusive();
  auto inputs = std::make_shared<FieldMapInputs>();
  inputs->values = core.field_values;
  inputs->numeric = filled_table<FieldRowSetMap>([&](FieldRowSetMap& numeric) {
    for (const auto& [field, index] : core.field_bsi) numeric.emplace(field, index.existence());
  });
  inputs->other = copy_table(core.other_values);
  core.field_presence = DeferredMap<FieldRowSetMap>::deferred(
      [inputs] { return presence_of(inputs->values.get(), inputs->numeric, inputs->other); });
  core.field_names = DeferredShared<FieldNameSet>::deferred(
      [inputs]() -> Shared<FieldNameSet> { return names_of(inputs->values.get(), inputs->numeric, inputs->other); });
  // As a rebuild of the set does.
  ++core.field_name_generation;
  if (!defer_id_map(core)) rebuild_id_hash_map(core);
}

}  // namespace brindlex
