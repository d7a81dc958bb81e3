// Terms of a run of inserts grouped by term, and the batched update of a
// large term map from such groups. Posting each term of each document to a
// map of the whole index costs several cache misses per posting; a run of
// documents repeats most of its terms, so grouping first turns one lookup
// per document term into one per distinct term, and appends each term's
// rows and frequencies together.
//
// REQUIRES: the index lock held exclusive (the maps are the CoreIndex's or a
// base's that a fold takes back).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/row_set.h"
#include "index/segments.h"

namespace brindlex {

// The occurrences of a run of inserts in one field: each of a group's rows in
// row order, with its frequency when frequencies are kept.
class TermGroups {
 public:
  // Notes that group g occurs in `row`, rows noted in ascending order.
  void note(uint32_t g, Row row, uint16_t frequency, bool with_tf) { notes_.push_back({g, row, frequency, with_tf}); }
  void reserve(size_t notes) { notes_.reserve(notes); }
  // Forgets every note, keeping the buffers.
  void clear() {
    notes_.clear();
    rows_at_.clear();
    frequencies_at_.clear();
    rows_.clear();
    frequencies_.clear();
  }
  // Forgets the notes from the n-th on.
  void truncate(size_t n) { notes_.resize(std::min(n, notes_.size())); }
  // One more occurrence in the row of note k, saturating.
  void count_again(size_t k) {
    if (notes_[k].frequency != UINT16_MAX) ++notes_[k].frequency;
  }
  // Places the notes of `groups` groups: counts the notes of each group, then
  // puts each where its group's run lies.
  void place(size_t groups);
  std::span<const Row> rows_of(size_t g) const {
    return std::span<const Row>(rows_).subspan(rows_at_[g], rows_at_[g + 1] - rows_at_[g]);
  }
  std::span<const uint16_t> frequencies_of(size_t g) const {
    return std::span<const uint16_t>(frequencies_)
        .subspan(frequencies_at_[g], frequencies_at_[g + 1] - frequencies_at_[g]);
  }
  bool has_frequencies() const { return !frequencies_.empty(); }
  // The notes in the order noted: group and frequency of each.
  struct Note {
    uint32_t group;
    Row row;
    uint16_t frequency;
    bool with_tf;
  };
  std::span<const Note> notes() const { return notes_; }
  size_t note_count() const { return notes_.size(); }

 private:
  std::vector<Note> notes_;
  // Group g's rows are rows_[rows_at_[g] .. rows_at_[g + 1]), its frequencies
  // likewise.
  std::vector<uint32_t> rows_at_, frequencies_at_;
  std::vector<Row> rows_;
  std::vector<uint16_t> frequencies_;
};

// Appends to a list that may be shared. A shared list is copied into a
// buffer with room to grow, so that later appends do not reallocate the
// fresh copy at once.
void append_to_list(Shared<TfList>& list, std::span<const uint16_t> frequencies);

// Fetches ahead, one level per call, what appending to the set or list reads
// (RowSet::prefetch_add); a list has one level.
inline void prefetch_append(const Shared<RowSet>& rows, int level) { rows->prefetch_add(level); }
inline void prefetch_append(const Shared<TfList>& list, int level) {
  if (level == 0) __builtin_prefetch(list->data() + list->size());
}

// Posts n parts to a large posting map and, when given, its frequency map:
// part i's rows go to the row set of its text and its frequencies (if any)
// to the text's list when the maps hold the text, else into new entries.
// `source` describes the parts:
//   size()                   the number of parts;
//   key(i)                   its text as a lookup key: a HashedView, or a
//                            HashedShared (whose lookups compare pointers
//                            first);
//   add_rows(i, RowSet&)     appends its rows to a set;
//   take_rows(i)             its rows as a new entry's set;
//   has_frequencies(i)       whether it has frequencies;
//   add_frequencies(i, list) appends them to a list that may be shared;
//   take_frequencies(i)      them as a new entry's list.
// A HashedShared part's text is its new entries' key; for a HashedView part
// the key is the entry's found or a new text, and it is written to keys[i].
// The parts are taken a batch at a time: both maps are looked up and their
// entries fetched level by level for the whole batch before any entry is
// changed, so that the cache misses overlap. Entries are inserted after the
// batch's updates, since an insert may move the entries found.
template <class Source>
void post_parts(Source& source, std::vector<SharedText>* keys, PostingMap& postings, TfPostingMap* tf) {
  constexpr size_t kBatch = 32;
  using Key = decltype(source.key(size_t{0}));
  constexpr bool kShared = std::is_same_v<Key, HashedShared>;
  std::array<Key, kBatch> key_at;
  std::array<PostingMap::value_type*, kBatch> rows_at;
  std::array<TfPostingMap::value_type*, kBatch> tf_at;
  std::array<bool, kBatch> with_tf;
  const size_t n = source.size();
  for (size_t first = 0; first < n; first += kBatch) {
    const size_t m = std::min(kBatch, n - first);
    for (size_t i = 0; i < m; ++i) {
      key_at[i] = source.key(first + i);
      with_tf[i] = tf != nullptr && source.has_frequencies(first + i);
      postings.prefetch(key_at[i]);
      if (with_tf[i]) tf->prefetch(key_at[i]);
    }
    for (size_t i = 0; i < m; ++i) {
      auto it = postings.find(key_at[i]);
      rows_at[i] = it != postings.end() ? &*it : nullptr;
      if (rows_at[i] != nullptr) __builtin_prefetch(it->second.get());
      tf_at[i] = nullptr;
      if (!with_tf[i]) continue;
      auto in_tf = tf->find(key_at[i]);
      if (in_tf != tf->end()) {
        tf_at[i] = &*in_tf;
        __builtin_prefetch(in_tf->second.get());
      }
    }
    for (int level = 0; level < 4; ++level) {
      for (size_t i = 0; i < m; ++i) {
        if (rows_at[i] != nullptr) prefetch_append(rows_at[i]->second, level);
        if (tf_at[i] != nullptr) prefetch_append(tf_at[i]->second, level);
      }
    }
    for (size_t i = 0; i < m; ++i) {
      if (rows_at[i] != nullptr) {
        if constexpr (!kShared) (*keys)[first + i] = rows_at[i]->first;
        source.add_rows(first + i, make_mut(rows_at[i]->second));
      }
      if (tf_at[i] != nullptr) source.add_frequencies(first + i, tf_at[i]->second);
    }
    for (size_t i = 0; i < m; ++i) {
      if (rows_at[i] != nullptr && (tf_at[i] != nullptr || !with_tf[i])) continue;
      SharedText key;
      if constexpr (kShared) {
        key = *key_at[i].text;
      } else if (rows_at[i] != nullptr) {
        key = (*keys)[first + i];  // set above, before any insert moved the entry
      } else {
        key = make_shared_text(key_at[i].text);
        (*keys)[first + i] = key;
      }
      if (rows_at[i] == nullptr) postings.emplace(key, source.take_rows(first + i));
      if (tf_at[i] == nullptr && with_tf[i]) tf->emplace(std::move(key), source.take_frequencies(first + i));
    }
  }
}

// The terms of one text field of a run of inserts, grouped by term: each
// group's text, the CoreIndex's key and its hash, and its placed rows and
// frequencies.
struct UnpostedField {
  std::vector<SharedText> keys;
  std::vector<size_t> hashes;
  TermGroups groups;
};

// The terms of a run of inserts that wait to be posted to a delta, per text
// field.
using UnpostedTerms = PerTextField<UnpostedField>;

// Empties the list, keeping the buffers of its fields for the runs to come
// on this thread: a run's notes fill a megabyte, and fresh memory costs a
// page fault per 4 KiB.
void recycle_unposted(std::vector<UnpostedTerms>& unposted);
// An empty field, with the buffers of a recycled one when there is any.
UnpostedField recycled_unposted_field();

// The groups of a run of inserts as parts to post: group i's term is
// texts[i], hashed hashes[i], with its placed rows and frequencies.
template <class Text>
struct GroupParts {
  const TermGroups& groups;
  std::span<const Text> texts;
  std::span<const size_t> hashes;

  size_t size() const { return texts.size(); }
  auto key(size_t i) const {
    if constexpr (std::is_same_v<Text, SharedText>) {
      return HashedShared{&texts[i], hashes[i]};
    } else {
      return HashedView{texts[i], hashes[i]};
    }
  }
  void add_rows(size_t i, RowSet& into) const { into.add_ascending(groups.rows_of(i)); }
  Shared<RowSet> take_rows(size_t i) const {
    std::span<const Row> rows = groups.rows_of(i);
    return make_pooled<RowSet>(RowSet::from_sorted(rows.data(), rows.size()));
  }
  bool has_frequencies(size_t i) const { return !groups.frequencies_of(i).empty(); }
  void add_frequencies(size_t i, Shared<TfList>& into) const { append_to_list(into, groups.frequencies_of(i)); }
  Shared<TfList> take_frequencies(size_t i) const {
    std::span<const uint16_t> f = groups.frequencies_of(i);
    return make_pooled<TfList>(f.begin(), f.end());
  }
};

// Posts an unposted field's groups under its keys (post_parts).
void add_groups(const UnpostedField& field, PostingMap& postings, TfPostingMap& tf);
// The same to the term maps of the CoreIndex or a base, each term's stored
// entry brought into the changed map first.
void add_groups(const UnpostedField& field, StoredPostings& postings, StoredTfPostings& tf);

}  // namespace brindlex
