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
#include <vector>

#include "common/row_set.h"
#include "index/segments.h"

namespace brindlex {

// The occurrences of a run of inserts in one field: each of a group's rows in
// row order, with its frequency when frequencies are kept.
class TermGroups {
 public:
  // Notes that group g occurs in `row`, rows noted in ascending order.
  void note(uint32_t g, Row row, uint16_t frequency, bool with_tf) {
    notes_.push_back({g, row, frequency, with_tf});
  }
  void reserve(size_t notes) { notes_.reserve(notes); }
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
    return std::span<const uint16_t>(frequencies_).subspan(frequencies_at_[g],
                                                           frequencies_at_[g + 1] - frequencies_at_[g]);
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

// Fetches ahead, one level per call, what appending to the set or list reads
// (RowSet::prefetch_add); a list has one level.
inline void prefetch_append(const Shared<RowSet>& rows, int level) { rows->prefetch_add(level); }
inline void prefetch_append(const Shared<TfList>& list, int level) {
  if (level == 0) __builtin_prefetch(list->data() + list->size());
}

// Updates the large `map` for n parts: part i, for the text that text_of(i)
// points to (a std::string_view or a SharedText; none when null), by
// found(i, key, value) when the map holds the text, else by inserting
// create(i), a (key, value) pair. The parts are taken a batch at a time,
// looked up and fetched level by level for the whole batch before any entry
// is changed, so that the cache misses of a batch overlap. Entries are
// inserted after the batch's updates, since an insert may move the entries
// found.
template <class V, class TextOf, class Found, class Create>
void update_entries(SharedTextMap<V>& map, size_t n, TextOf text_of, Found found, Create create) {
  constexpr size_t kBatch = 32;
  std::array<decltype(text_of(size_t{0})), kBatch> texts;
  std::array<typename SharedTextMap<V>::value_type*, kBatch> into;
  for (size_t first = 0; first < n; first += kBatch) {
    const size_t m = std::min(kBatch, n - first);
    for (size_t i = 0; i < m; ++i) {
      texts[i] = text_of(first + i);
      if (texts[i] != nullptr) map.prefetch(*texts[i]);
    }
    for (size_t i = 0; i < m; ++i) {
      into[i] = nullptr;
      if (texts[i] == nullptr) continue;
      auto it = map.find(*texts[i]);
      if (it != map.end()) {
        into[i] = &*it;
        __builtin_prefetch(it->second.get());
      }
    }
    for (int level = 0; level < 4; ++level) {
      for (size_t i = 0; i < m; ++i) {
        if (into[i] != nullptr) prefetch_append(into[i]->second, level);
      }
    }
    for (size_t i = 0; i < m; ++i) {
      if (into[i] != nullptr) found(first + i, into[i]->first, into[i]->second);
    }
    for (size_t i = 0; i < m; ++i) {
      if (into[i] == nullptr && texts[i] != nullptr) map.insert(create(first + i));
    }
  }
}

// The terms of one text field of a run of inserts, grouped by term: each
// group's text, the CoreIndex's key, and its placed rows and frequencies.
struct UnpostedField {
  std::vector<SharedText> keys;
  TermGroups groups;
};

// The terms of a run of inserts that wait to be posted to a delta.
struct UnpostedTerms {
  UnpostedField body;
  UnpostedField title;
};

// Adds each group's rows to the postings and, for groups with frequencies,
// its frequencies to `tf`: to a term's row set and list when the maps hold
// the term, else as new entries under one key. Group i's term is texts[i],
// a std::string_view or a SharedText (a key of the maps themselves, whose
// lookups then compare pointers, not texts). With a string_view, the key
// that group i ends up with is written to keys[i] (a new text for a new
// term); with a SharedText the new entries take texts[i].
// The two maps are looked up and their entries fetched together, a batch
// of groups at a time, so that the cache misses of both overlap.
template <class Text>
void post_term_groups(const TermGroups& g, std::span<const Text> texts, std::vector<SharedText>* keys,
                      PostingMap& postings, TfPostingMap& tf);

// post_term_groups of an unposted field's groups under its keys.
void add_groups(const UnpostedField& field, PostingMap& postings, TfPostingMap& tf);

// Appends to a list that may be shared. A shared list is copied into a
// buffer with room to grow, so that later appends do not reallocate the
// fresh copy at once.
void append_to_list(Shared<TfList>& list, std::span<const uint16_t> frequencies);

}  // namespace brindlex
