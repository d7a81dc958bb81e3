// CoreIndex: the writer-side index of one open store, the complete in-memory
// index of every row inserted since the last vacuum together with the mapped
// data files that hold the documents' texts.
//
// Each store handle owns one behind its index lock (IndexLock). Writers change
// it with the lock held exclusive; admission, presence checks, filter
// evaluation over the index and the text phase of searches read it with the
// lock held shared. Parts shared with published views, its big maps among
// them, are copied before a writer changes them (make_mut and SharedMap::mut,
// segments.h); a fold may swap whole structures with those of the base it
// replaces (republish.h).
//
// Invariants:
// - The next row is doc_offsets.size(); slot_capacity > doc_offsets.size().
// - valid and deleted are disjoint and hold only allocated rows.
// - ext_to_int holds exactly one entry per live row: the FNV-1a 64 hash of the
//   row's stored external id; two live rows never share a hash. (A row whose
//   stored id cannot be read, in a damaged table that the open repairs, has
//   none.)
// - Postings, term frequencies and metadata maps keep deleted rows; readers
//   intersect with valid. field_bsi holds deleted rows only while
//   bsi_may_hold_deleted is set.
// - While tf_postings_complete is set, each term's TfList has one entry per
//   row of the term's row set, in ascending row order.
// - doc_length_sum is the saturating sum of doc_lengths over valid while
//   doc_lengths_complete is set.
// - field_names holds every key of field_values, field_bsi and other_values.
// After an open, ext_to_int, field_presence and field_names are deferred
// (deferred.h): each is built when a call first reads it, as its rebuild
// would build it then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/io_error.h"
#include "common/json.h"
#include "common/row_set.h"
#include "index/data_files.h"
#include "index/index_lock.h"
#include "index/segments.h"
#include "index/snapshot_data.h"
#include "index/term_groups.h"

namespace brindlex {

// Rows are unsigned 32-bit and never reused before a vacuum: a store holds at
// most 2^32 - 1 rows, so that a row count (a delta's row_base) fits 32 bits.
inline constexpr uint64_t kMaxRows = UINT32_MAX;

// One term of a document and its frequency in one field, as posted to the
// live delta.
struct DeltaTermCount {
  SharedText term;
  uint16_t frequency;
};

// What one insert or delete did to the live delta, kept so that it can be
// done again to another delta (insert_delete.h, replay_delta_changes).
struct DeltaChange {
  Row row = 0;
  bool is_insert = false;
  // The rest describes an insert. Its body terms, then its title terms, are
  // the next body_terms + title_terms entries of DeltaJournal::terms.
  bool with_tf = false;
  uint32_t typed_value_keys = 0;
  uint32_t length = 0;
  uint32_t body_terms = 0;
  uint32_t title_terms = 0;
  uint64_t id_hash = 0;
  uint64_t content_at = 0;
  JsonValue metadata;  // the parsed object; null when none was indexed
  std::optional<StringSet> skip_index;
};

// The changes made to the live delta since it was last published, in order.
// A publication gives the live delta away to the new view; when no reader
// holds the delta of the view it replaces any more, that delta (`published`,
// the one given away the time before) takes over as the live delta after
// these changes are done to it again, so that neither is copied. Past
// kMaxDeltaJournalChanges changes a copy is cheaper than the replay, and the
// journal stops keeping them (`complete` false) until the next publication.
//
// The live delta's text postings lag behind: the terms of each run of
// inserts wait in `unposted`, grouped by term, until a publication needs
// them (post_unposted_terms). A fold never does: it adds them straight to
// the structures it takes back, so that a run of inserts between folds posts
// its terms to no delta.
struct DeltaJournal {
  static constexpr size_t kMaxDeltaJournalChanges = 32;
  // Past this many waiting document terms they are posted at once, which
  // bounds the memory that waits.
  static constexpr size_t kMaxUnpostedTerms = size_t{1} << 17;
  // While a fold is due they wait for it up to this many, and are then let
  // go (`unposted_dropped`): a replay or a large batch that publishes nothing
  // in between would otherwise hold every term it inserted.
  static constexpr size_t kMaxUnpostedTermsForFold = size_t{1} << 20;

  const DeltaSegment* published = nullptr;
  bool complete = false;
  std::vector<DeltaChange> changes;
  std::vector<DeltaTermCount> terms;  // the terms of `changes`' inserts
  std::vector<UnpostedTerms> unposted;
  size_t unposted_terms = 0;  // document terms in `unposted`
  // Terms were let go while a fold was due: neither the live delta nor
  // `unposted` holds every term since the fold, so the fold copies the new
  // base's structures instead of bringing the old ones up to date.
  bool unposted_dropped = false;

  // Whether the next change is kept.
  bool keeps_next() const { return complete && changes.size() < kMaxDeltaJournalChanges; }

  // Starts over after `delta` was published (nullptr: no delta to follow),
  // with nothing unposted.
  void restart(const DeltaSegment* delta) {
    published = delta;
    complete = delta != nullptr;
    changes.clear();
    terms.clear();
    recycle_unposted(unposted);
    unposted_terms = 0;
    unposted_dropped = false;
  }
};

// Its image (IndexImage): valid holds the live rows, deleted the rows deleted
// since the last vacuum; doc_offsets has one entry per row ever allocated
// (the offset of its content record in docs.bin), so its length is the number
// of rows and the next row number; doc_lengths has, per row, the number of
// terms of its content and title together. The maps a published base may
// share (SharedMap) are changed through mut().
struct CoreIndex : IndexImage<SharedMap> {
  // The handle's index lock once a store handle holds the index, which the
  // functions that require it held assert (index_lock.h). Empty, and no
  // bytes, where nothing is checked.
  [[no_unique_address]] IndexLockBinding lock;
  // The seven open data files with their mappings (data_files.h).
  DataFiles files;
  // The rows added and deleted since the last fold.
  DeltaSegment delta;
  // The changes made to `delta` since its last publication.
  DeltaJournal delta_journal;
  // The id hashes that deletes removed from ext_to_int since the last fold:
  // with delta.ext_to_int, every key of ext_to_int that changed since then.
  std::vector<uint64_t> ids_erased_since_fold;
  // Filled only on a read-only handle, which never writes the data files.
  OverlayMap overlay;
  DeferredMap<FieldRowSetMap> field_presence;
  DeferredShared<FieldNameSet> field_names;
  uint64_t slot_capacity = 0;
  uint64_t doc_length_sum = 0;  // saturating
  double capacity_growth = 1.5;
  // Above this slot capacity, deletes leave the numeric indexes untouched.
  uint64_t reverse_reuse_max_capacity = 0;
  // BRINDLEX_MAX_OFFSET_SLOTS as read at the writable open: slot growth stops
  // there, so the next open under the same setting accepts the files.
  uint64_t max_offset_slots = 0;
  // Grows by 1 whenever field_names gains a name or is rebuilt.
  uint64_t field_name_generation = 0;
  uint32_t typed_value_keys = 1;
  bool read_only = false;
  bool doc_lengths_complete = true;
  bool tf_postings_complete = true;
  bool bsi_may_hold_deleted = false;
};

// The key of an external id is external_id_hash (external_id.h).

// The row that follows `row_count` rows, or InvalidData when that many rows
// are already the most a store holds (instead of wrapping to row 0).
Result<Row> row_after(uint64_t row_count);
// The row the next insert gets: row_after(doc_offsets.size()).
Result<Row> next_row(const CoreIndex& core);

// The sum of doc_lengths[r] over the rows r of the set below the length of
// doc_lengths; rows beyond it add nothing.
uint64_t sum_doc_lengths(const CoreIndex& core, const RowSet& rows);

// Installs a loaded snapshot into a freshly opened CoreIndex: its structures
// replace the empty ones and typed_value_keys comes from it;
// doc_lengths_complete is set exactly when it has a length per row (and only
// then is doc_length_sum summed over valid, else 0); tf_postings_complete is
// set exactly when every term of both posting maps has a TfList as long as
// its row set, otherwise both TfPostingMaps are emptied. The derived maps
// (ext_to_int, field_presence, field_names) are rebuilt by the caller.
// REQUIRES: the index lock held exclusive.
void install_snapshot(CoreIndex& core, SnapshotData&& snapshot);

// Whether every term of `postings` has a list in `tf` with one entry per row.
bool tf_postings_match(const PostingMap& postings, const TfPostingMap& tf);

}  // namespace brindlex
