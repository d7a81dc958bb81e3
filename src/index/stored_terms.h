// StoredTerms: the terms of one text field of a snapshot file, read where
// they lie in its read-only mapping. The snapshot loader records, in one
// pass over the file, where each term's text, row set and frequency list
// lie: one flat table of entries and an open-addressed index of them by the
// term's hash, without an allocation per term. A term's row set and list
// are decoded on first use and kept for reuse in a cache of bounded size,
// least recently used first out; every holder of a decoded value shares it,
// so a value dropped from the cache lives on while a reader holds it.
//
// The loader has checked every stored row set as the decoder checks it
// (RowSet::check_portable), so a decode on use cannot fail on bytes the
// file still holds: the engine never writes snapshot.bin in place, it
// renames a new file over it, and the mapping keeps the old file's bytes.
//
// Thread safety: the directory is immutable once built; the caches take
// their own lock, so any number of threads may read and decode at once.
// Two threads that decode the same term at once both decode it, and the
// first to publish it wins: both then hold that one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file.h"
#include "common/hash.h"
#include "index/segments.h"

namespace brindlex {

// Stored bytes of the decoded values one cache keeps at most: each text
// field has one cache of row sets and one of frequency lists. A value larger
// than that is decoded for each use and never kept.
inline constexpr size_t kMaxDecodedTermBytes = size_t{2} << 20;

// Decoded values by entry, least recently used dropped first beyond
// kMaxDecodedTermBytes of their stored bytes.
template <class V>
class DecodedTerms {
 public:
  // The kept value of the entry, now the most recently used; null when none.
  Shared<V> find(uint32_t entry) const;
  // Keeps `value`, decoded from `bytes` stored bytes, unless another thread
  // kept one first; answers the one kept (or `value` when it is too large
  // to keep).
  Shared<V> publish(uint32_t entry, Shared<V> value, size_t bytes) const;

  size_t bytes() const;
  size_t count() const;

 private:
  struct Kept {
    uint32_t entry;
    size_t bytes;
    Shared<V> value;
  };
  using Order = std::list<Kept>;

  mutable std::mutex mutex_;
  mutable Order order_;  // most recently used first
  mutable IntMap<uint32_t, typename Order::iterator> at_;
  mutable size_t bytes_ = 0;
};

class StoredTerms {
 public:
  // Where one term lies in the file. The postings' entry of the term is its
  // u64 text length, the text, the u64 length of its row set and the set's
  // bytes, one after another; text_at is the text's first byte.
  struct Entry {
    uint64_t text_at;
    uint64_t tf_at;  // the first of its frequencies (u16 each)
    uint32_t text_length;
    uint32_t rows_length;  // kAbsent: the postings lack the term
    uint32_t tf_count;     // kAbsent: the frequencies lack the term
    uint32_t hash;         // the low half of its FxStringHash
  };
  static constexpr uint32_t kAbsent = UINT32_MAX;

  explicit StoredTerms(std::shared_ptr<const Mmap> file) : file_(std::move(file)) {}
  StoredTerms(const StoredTerms&) = delete;
  StoredTerms& operator=(const StoredTerms&) = delete;

  // Building, by the loader. The postings' terms are appended in file order
  // and indexed at once when their map ends: a look-up per term as it is read
  // waits on a cache miss in the index for each, where the batch's inserts
  // overlap (the directory of the corpus store builds about three times
  // faster).
  uint32_t append(std::string_view text, uint64_t text_at, size_t hash);
  // Indexes the entries appended since the last call. A text met again
  // replaces the earlier entry (its text is the later one): the later entry
  // is left with neither a row set nor a list, and merged(kept, later) is
  // called for each such pair.
  template <class Merged>
  void index_appended(Merged&& merged);
  // The entry of the text at text_at, found by its text or added (and
  // indexed) with neither a row set nor a list.
  uint32_t entry_for(std::string_view text, uint64_t text_at, size_t hash);
  Entry& entry(uint32_t i) { return entries_[i]; }
  // Room for this many entries without a rehash.
  void reserve(size_t terms);
  // Every frequency list dropped: they do not match the postings.
  void drop_frequencies();
  // Counts the terms of each map and records whether the frequency lists
  // match the postings; called once the entries are complete.
  void finish(bool frequencies_match);
  bool frequencies_match() const { return frequencies_match_; }

  std::optional<uint32_t> find(std::string_view text, size_t hash) const;
  const Entry& entry(uint32_t i) const { return entries_[i]; }
  size_t entry_count() const { return entries_.size(); }
  std::string_view text(uint32_t i) const {
    return {reinterpret_cast<const char*>(file_->data()) + entries_[i].text_at, entries_[i].text_length};
  }
  // The terms of the postings (V = RowSet) or of the frequencies (TfList).
  template <class V>
  size_t count() const {
    return std::is_same_v<V, RowSet> ? row_terms_ : tf_terms_;
  }
  template <class V>
  bool has(uint32_t i) const {
    return (std::is_same_v<V, RowSet> ? entries_[i].rows_length : entries_[i].tf_count) != kAbsent;
  }
  // The entry's row set or list, decoded on first use. REQUIRES: has<V>(i).
  template <class V>
  Shared<V> value(uint32_t i) const;

  // The stored bytes: the postings' entry of the term (as Entry says), and
  // its frequencies.
  std::string_view postings_record(uint32_t i) const;
  std::string_view tf_values(uint32_t i) const;

  // Whether each entry's text is a key of `changed`, by entry: one look-up
  // per changed key, where testing each stored text against `changed`
  // hashes and looks up every stored term (about twice the time for a
  // directory of 77,000 terms under 6,000 changed ones).
  template <class Map>
  std::vector<bool> hidden_by(const Map& changed) const;

  // Lets go of the file's pages that a walk over its terms made resident.
  void release_pages() const { file_->release_pages(0, file_->size()); }

  // What the caches keep, in stored bytes and values.
  size_t decoded_bytes() const;
  size_t decoded_count() const;

 private:
  Shared<RowSet> decode_rows(uint32_t i) const;
  Shared<TfList> decode_tf(uint32_t i) const;
  const char* at(uint64_t offset) const { return reinterpret_cast<const char*>(file_->data()) + offset; }
  void rehash(size_t slots);
  // The index's length for `terms` entries: at most three quarters taken,
  // where a half doubled the index of the corpus store (1 MiB more) and made
  // its look-ups no faster.
  static size_t slots_for(size_t terms) { return std::bit_ceil(terms + terms / 3 + 2); }
  // The free slot of `hash`'s chain; `same(entry)` is asked of each entry of
  // the chain with the same hash, and a true answer returns its slot.
  template <class Same>
  size_t probe(uint32_t hash, Same&& same) const;
  // An entry whose text a later one replaced; it is in no slot.
  static bool merged_away(const Entry& e) { return e.rows_length == kAbsent && e.tf_count == kAbsent; }
  bool same_text(const Entry& e, std::string_view text, uint32_t hash) const {
    return e.hash == hash && e.text_length == text.size() && std::memcmp(at(e.text_at), text.data(), text.size()) == 0;
  }

  std::shared_ptr<const Mmap> file_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry + 1, 0 when free; a power of two long
  uint32_t indexed_ = 0;         // entries_[0, indexed_) are in slots_
  size_t row_terms_ = 0;
  size_t tf_terms_ = 0;
  bool frequencies_match_ = false;
  DecodedTerms<RowSet> decoded_rows_;
  DecodedTerms<TfList> decoded_tf_;
};

template <class Same>
size_t StoredTerms::probe(uint32_t hash, Same&& same) const {
  const size_t mask = slots_.size() - 1;
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    const uint32_t slot = slots_[s];
    if (slot == 0 || (entries_[slot - 1].hash == hash && same(slot - 1))) return s;
  }
}

template <class Merged>
void StoredTerms::index_appended(Merged&& merged) {
  if (slots_for(entries_.size()) > slots_.size()) rehash(slots_for(entries_.size()));
  for (uint32_t i = indexed_; i < entries_.size(); ++i) {
    Entry& later = entries_[i];
    const std::string_view text = this->text(i);
    const size_t s = probe(later.hash, [&](uint32_t e) { return same_text(entries_[e], text, later.hash); });
    if (slots_[s] == 0) {
      slots_[s] = i + 1;
      continue;
    }
    Entry& kept = entries_[slots_[s] - 1];
    kept.text_at = later.text_at;
    kept.rows_length = later.rows_length;
    later.rows_length = kAbsent;
    later.tf_count = kAbsent;
    merged(slots_[s] - 1, i);
  }
  indexed_ = static_cast<uint32_t>(entries_.size());
}

template <class V>
Shared<V> StoredTerms::value(uint32_t i) const {
  if constexpr (std::is_same_v<V, RowSet>) {
    if (Shared<RowSet> kept = decoded_rows_.find(i)) return kept;
    return decoded_rows_.publish(i, decode_rows(i), entries_[i].rows_length);
  } else {
    if (Shared<TfList> kept = decoded_tf_.find(i)) return kept;
    return decoded_tf_.publish(i, decode_tf(i), 2 * size_t{entries_[i].tf_count});
  }
}

template <class Map>
std::vector<bool> StoredTerms::hidden_by(const Map& changed) const {
  std::vector<bool> hidden(entries_.size());
  for (const auto& entry : changed) {
    const std::string_view text = *entry.first;
    if (std::optional<uint32_t> i = find(text, SharedTextHash{}(text))) hidden[*i] = true;
  }
  return hidden;
}

template <class V>
template <class F>
void TermsRef<V>::for_each_text(F&& f) const {
  for (const auto& entry : *changed_) f(std::string_view(*entry.first));
  if (stored_ == nullptr) return;
  const std::vector<bool> hidden = stored_->hidden_by(*changed_);
  for (uint32_t i = 0; i < stored_->entry_count(); ++i) {
    if (stored_->template has<V>(i) && !hidden[i]) f(stored_->text(i));
  }
  // The walk read every stored text: none of those pages stays resident.
  stored_->release_pages();
}

// The text of a key of post_parts's parts.
inline std::string_view key_text(const HashedView& key) { return key.text; }
inline std::string_view key_text(const HashedShared& key) { return **key.text; }

template <class V>
struct StoredTermMap<V>::Whole {
  std::once_flag built;
  Map map;
};

template <class V>
template <class Parts>
typename StoredTermMap<V>::Map& StoredTermMap<V>::writable(const Parts& parts) {
  Map& map = changed_.mut();
  if (stored_ == nullptr) return map;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto key = parts.key(i);
    promote(map, key_text(key), key.hash);
  }
  whole_ = std::make_shared<Whole>();
  return map;
}

}  // namespace brindlex
