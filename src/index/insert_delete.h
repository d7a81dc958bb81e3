// Document insert and delete: the only writer of a CoreIndex between
// vacuums, and the rebuilds of the maps derived from others.
//
// Every change is mirrored in the live DeltaSegment (core.delta), so that the
// next republication publishes it without rebuilding the whole view; an
// insert's text postings there wait until a publication needs them
// (post_unposted_terms). Row sets, term-frequency lists, term texts and the
// FieldNameSet may be shared with published views; they are copied before a
// change whenever another holder still references them (make_mut), so a
// published view never changes. What an insert or delete does to the live
// delta is also noted in core.delta_journal, so that replay_delta_changes can
// do it again.
//
// REQUIRES (every function here): the index lock held exclusive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/hash.h"
#include "common/io_error.h"
#include "common/row_set.h"
#include "index/core_index.h"
#include "index/segments.h"

namespace brindlex {

// One document to insert. A title that is not given and an empty title are
// stored alike (an empty title record, no title terms).
struct DocumentInput {
  std::string_view id;
  std::string_view content;
  std::optional<std::string_view> title;
  std::string_view metadata;
  // Fields whose values are not indexed; a non-null value only marks the row
  // as having the field. Null when the add named none.
  const StringSet* skip_index = nullptr;
  // The metadata already read as an object (admit_document), which the
  // insert takes; null or a null value: the insert reads the text.
  JsonValue* metadata_object = nullptr;
};

// Appends one document as the next row. An id already present succeeds with
// nothing changed. Fails with InvalidData when check_limits is set and a
// size limit is exceeded, with AlreadyExists on a hash collision with a
// different live id, with InvalidData when the store already holds 2^32 - 1
// rows, and with the data files' error when a file cannot grow. A failed
// insert changes nothing, and the next insert gets the same row: every file
// is grown before any record is written.
Status insert_document(CoreIndex& core, const DocumentInput& doc, bool check_limits);

// How far insert_documents got: `done` documents were inserted (or found
// present) before the one that failed with `status`, or all of them.
struct BatchInsert {
  size_t done = 0;
  Status status;
};

// Inserts the documents in order, each as insert_document would, up to the
// first that fails. The terms of the documents are posted to the index
// together, one lookup per distinct term, before it returns. A failed
// allocation fails a document with OutOfMemory, the index as it was, only
// where no hash table grows; anywhere else it escapes, and the index may
// then hold part of a document and a corrupt table: the caller must never
// use or destroy it again (common/abandon.h).
BatchInsert insert_documents(CoreIndex& core, std::span<const DocumentInput> docs, bool check_limits);

// Removes the live row holding exactly this id; nothing when there is none.
// Postings, term frequencies, lengths, offsets and metadata maps keep the row
// (tombstone); the numeric indexes drop it unless slot_capacity exceeds
// reverse_reuse_max_capacity, which sets bsi_may_hold_deleted instead.
void delete_by_external_id(CoreIndex& core, std::string_view id);

// Posts the journal's unposted terms to the live delta's text postings,
// after which it holds every change.
void post_unposted_terms(CoreIndex& core);

// Does the journal's changes, in order, to `delta`. Done to the delta the
// journal follows (DeltaJournal::published), it makes that delta equal to
// `published`, the live delta the changes were made to; entries the last
// change creates are shared with `published` instead of built again. Shared
// row sets and lists of `delta` are copied before they change.
void replay_delta_changes(const DeltaJournal& journal, const DeltaSegment& published, DeltaSegment& delta);

// Adds the row to the term's row set, creating the entry when the term is new.
void add_doc_to_key_bitmap(PostingMap& map, std::string_view term, Row row);
// Appends the frequency to the term's list, creating the entry when new.
void append_term_frequency(TfPostingMap& map, std::string_view term, uint16_t frequency);

// ext_to_int from valid and the stored ids (the overlay first on a read-only
// handle); a row whose stored id cannot be read gets no entry, and of two
// rows with an equal hash the later wins.
void rebuild_id_hash_map(CoreIndex& core);
// field_presence as the union, per field, of its value-key row sets, its
// numeric index's existence set and its other-values set.
void rebuild_field_presence_map(CoreIndex& core);
// At an open, in place of the three rebuilds: ext_to_int, field_presence and
// field_names deferred until a call first reads them (deferred.h), each then
// built as its rebuild would build it now; field_name_generation + 1, as the
// rebuild of the set. Where the id files cannot be mapped again, ext_to_int
// is rebuilt at once.
// REQUIRES: the index lock held exclusive.
void defer_derived_maps(CoreIndex& core);
// A new FieldNameSet of the names of field_values, field_bsi and
// other_values (other holders keep the old set); field_name_generation + 1.
void rebuild_field_name_set(CoreIndex& core);

// The key of a row's stored id in ext_to_int (the id decoded lossily when it
// is not valid UTF-8, in `scratch`); nothing when the id cannot be read.
std::optional<uint64_t> stored_id_hash(const CoreIndex& core, Row row, std::string& scratch);
// What the three rebuilds would build now, the index left as it is.
// REQUIRES: the index lock held (shared at least).
ExtToIntMap derived_id_map(const CoreIndex& core);
FieldRowSetMap derived_field_presence(const CoreIndex& core);
std::shared_ptr<FieldNameSet> derived_field_names(const CoreIndex& core);

}  // namespace brindlex
