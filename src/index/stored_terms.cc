/*
 * Finds the terms of one text field in a mapped snapshot, decodes their values on demand and lays
 * later changes over them. A look-up asks the changed map first, then the hash index of the stored
 * entries, then the cache of decoded values, and decodes from the mapping only on a miss there. A
 * write first copies the stored values it touches into the changed map, which from then on hides
 * them. Entries are appended and indexed before they can be found, and finish must have counted
 * them before a map's size is right.
 */
#include "index/stored_terms.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/endian.h"

namespace brindlex {

// ---- DecodedTerms ----

template <class V>
Shared<V> DecodedTerms<V>::find(uint32_t entry) const {
  // Even a look-up writes, since it moves the entry to the front of the order, so it takes the
  // lock. A splice leaves list iterators valid, so at_ needs no update.
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = at_.find(entry);
  if (it == at_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->value;
}

template <class V>
Shared<V> DecodedTerms<V>::publish(uint32_t entry, Shared<V> value, size_t bytes) const {
  // Kept, such a value would make the loop below drop every other entry and then itself.
  if (bytes > kMaxDecodedTermBytes) return value;
  std::lock_guard<std::mutex> hold(mutex_);
  // When added, the entry holds an empty iterator until the list node exists; the lock covers both
  // steps, so no reader sees it.
  auto [it, added] = at_.try_emplace(entry);
  if (!added) {
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }
  order_.push_front({entry, bytes, value});
  it->second = order_.begin();
  bytes_ += bytes;
  // Ends before it reaches the new value, which alone fits the bound. With 1.5 MiB kept and 1 MiB
  // added, the 2.5 MiB exceed the 2 MiB bound and values go from the back until the sum fits.
  // `oldest` refers into the list node, so its fields are used before pop_back.
  while (bytes_ > kMaxDecodedTermBytes) {
    const Kept& oldest = order_.back();
    bytes_ -= oldest.bytes;
    at_.erase(oldest.entry);
    order_.pop_back();
  }
  return value;
}

template <class V>
size_t DecodedTerms<V>::bytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return bytes_;
}

template <class V>
size_t DecodedTerms<V>::count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return at_.size();
}

template class DecodedTerms<RowSet>;
template class DecodedTerms<TfList>;

// ---- StoredTerms ----

void StoredTerms::reserve(size_t terms) {
  entries_.reserve(terms);
  // For 100 terms, 100 + 33 + 2 = 135 rounds up to 256 slots. The index only grows here.
  const size_t slots = slots_for(terms);
  if (slots > slots_.size()) rehash(slots);
}

void StoredTerms::rehash(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  // Stops at indexed_: index_appended places the entries after it, and one already in a slot would
  // there meet itself as a duplicate and lose its row set. The texts placed here differ from each
  // other, so a free slot is enough and no text is compared.
  for (uint32_t i = 0; i < indexed_; ++i) {
    if (merged_away(entries_[i])) continue;
    size_t s = entries_[i].hash & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = i + 1;
  }
}

std::optional<uint32_t> StoredTerms::find(std::string_view text, size_t hash) const {
  // With no slots, probe's mask would wrap around and it would read past the empty index.
  if (slots_.empty()) return std::nullopt;
  const uint32_t low = static_cast<uint32_t>(hash);
  const uint32_t slot = slots_[probe(low, [&](uint32_t e) { return same_text(entries_[e], text, low); })];
  if (slot == 0) return std::nullopt;
  return slot - 1;
}

// The new entry has no row set or list until the caller fills them in, and find does not see it
// before index_appended has run.
uint32_t StoredTerms::append(std::string_view text, uint64_t text_at, size_t hash) {
  const uint32_t i = static_cast<uint32_t>(entries_.size());
  entries_.push_back({text_at, 0, static_cast<uint32_t>(text.size()), kAbsent, kAbsent, static_cast<uint32_t>(hash)});
  return i;
}

uint32_t StoredTerms::entry_for(std::string_view text, uint64_t text_at, size_t hash) {
  if (std::optional<uint32_t> found = find(text, hash)) return *found;
  const uint32_t i = append(text, text_at, hash);
  // find sees indexed entries only. When no earlier append is still pending, its miss proves the
  // text new, so there is no merge to report.
  index_appended([](uint32_t, uint32_t) {});
  return i;
}

void StoredTerms::drop_frequencies() {
  for (Entry& e : entries_) e.tf_count = kAbsent;
}

// Starts both counts afresh, so a repeated call does not add to them. An entry merged into another
// counts in neither.
void StoredTerms::finish(bool frequencies_match) {
  frequencies_match_ = frequencies_match;
  row_terms_ = tf_terms_ = 0;
  for (const Entry& e : entries_) {
    row_terms_ += e.rows_length != kAbsent;
    tf_terms_ += e.tf_count != kAbsent;
  }
}

// Needs a term that has a row set. With text_at 108, a text of 5 bytes and a set of 40, the record
// starts at 100 and takes 8 + 5 + 8 + 40 = 61 bytes.
std::string_view StoredTerms::postings_record(uint32_t i) const {
  const Entry& e = entries_[i];
  return {at(e.text_at - 8), 8 + size_t{e.text_length} + 8 + e.rows_length};
}

std::string_view StoredTerms::tf_values(uint32_t i) const {
  return {at(entries_[i].tf_at), 2 * size_t{entries_[i].tf_count}};
}

// The loader checked these bytes: a failure means the file changed under
// its mapping, which no writer of the engine does. No row may come from
// such bytes.
Shared<RowSet> StoredTerms::decode_rows(uint32_t i) const {
  const Entry& e = entries_[i];
  Result<RowSet, std::string> set = RowSet::decode_portable({at(e.text_at + e.text_length + 8), e.rows_length});
  if (!set.ok()) {
    std::fprintf(stderr, "Brindlex: snapshot.bin changed while mapped: %s\n", set.error().c_str());
    std::abort();
  }
  if (set->empty()) return shared_empty<RowSet>();
  return make_pooled<RowSet>(std::move(set).value());
}

Shared<TfList> StoredTerms::decode_tf(uint32_t i) const {
  const Entry& e = entries_[i];
  if (e.tf_count == 0) return shared_empty<TfList>();
  auto list = make_pooled<TfList>(e.tf_count);
  // The list was just made and nobody else holds it, so it can still be filled in place.
  TfList& values = const_cast<TfList&>(*list);
  const char* p = at(e.tf_at);
  for (uint32_t j = 0; j < e.tf_count; ++j) values[j] = load_le<uint16_t>(p + 2 * size_t{j});
  return list;
}

size_t StoredTerms::decoded_bytes() const { return decoded_rows_.bytes() + decoded_tf_.bytes(); }
size_t StoredTerms::decoded_count() const { return decoded_rows_.count() + decoded_tf_.count(); }

// ---- TermsRef, StoredTermMap ----

template <class V>
Shared<V> TermsRef<V>::find(std::string_view text) const {
  const size_t hash = SharedTextHash{}(text);
  // The changed value comes first: once a term is in the map, its stored value is out of date.
  if (auto it = changed_->find(HashedView{text, hash}); it != changed_->end()) return it->second;
  if (stored_ == nullptr) return nullptr;
  std::optional<uint32_t> i = stored_->find(text, hash);
  // Row sets and frequencies share one table of entries, so a text found there may lack the kind
  // asked for.
  if (!i || !stored_->template has<V>(*i)) return nullptr;
  return stored_->template value<V>(*i);
}

template <class V>
StoredTermMap<V>& StoredTermMap<V>::operator=(Map&& map) {
  changed_ = std::move(map);
  stored_ = nullptr;
  hidden_ = 0;
  whole_ = nullptr;
  return *this;
}

// The source is left without a directory and with nothing hidden, so its size no longer counts
// stored terms.
template <class V>
StoredTermMap<V>::StoredTermMap(StoredTermMap&& other) noexcept
    : changed_(std::move(other.changed_)),
      stored_(std::exchange(other.stored_, nullptr)),
      hidden_(std::exchange(other.hidden_, 0)),
      whole_(std::move(other.whole_)) {}

template <class V>
StoredTermMap<V>& StoredTermMap<V>::operator=(StoredTermMap&& other) noexcept {
  if (this != &other) {
    changed_ = std::move(other.changed_);
    stored_ = std::exchange(other.stored_, nullptr);
    hidden_ = std::exchange(other.hidden_, 0);
    whole_ = std::move(other.whole_);
  }
  return *this;
}

// The hidden count of 0 holds as long as no changed key is also a stored term. whole_ must be set
// whenever stored_ is, since get uses it unchecked.
template <class V>
void StoredTermMap<V>::attach(Shared<StoredTerms> stored) {
  stored_ = std::move(stored);
  hidden_ = 0;
  whole_ = std::make_shared<Whole>();
}

template <class V>
Shared<V> StoredTermMap<V>::find_shared(std::string_view text) const {
  return TermsRef<V>(*this).find(text);
}

// With 10 changed terms, 4 of them also among 100 stored ones, the size is 10 + (100 - 4) = 106.
template <class V>
size_t StoredTermMap<V>::size() const {
  return changed_.size() + (stored_ != nullptr ? stored_->template count<V>() - hidden_ : 0);
}

// Brings a stored value into the map before a write, which would otherwise start from nothing and
// hide the stored rows. A term already in the map returns early, so it is counted as hidden once;
// a term new to both is left for the caller to add.
template <class V>
void StoredTermMap<V>::promote(Map& map, std::string_view text, size_t hash) {
  if (map.contains(HashedView{text, hash})) return;
  std::optional<uint32_t> i = stored_->find(text, hash);
  if (!i || !stored_->template has<V>(*i)) return;
  map.emplace(make_shared_text(text), stored_->template value<V>(*i));
  ++hidden_;
}

template <class V>
const typename StoredTermMap<V>::Map& StoredTermMap<V>::get() const {
  if (stored_ == nullptr) return changed_.get();
  // The first caller builds the full map, decoding each stored term that is not hidden, while
  // concurrent callers wait for it. writable puts a new Whole in place, so a later call builds
  // again with the changes.
  std::call_once(whole_->built, [&] {
    Map& whole = whole_->map;
    whole = copy_map(changed_.get());
    TermsRef<V>(*this).for_each_text([&](std::string_view text) {
      if (!whole.contains(text)) whole.emplace(make_shared_text(text), find_shared(text));
    });
  });
  return whole_->map;
}

template <class V>
typename StoredTermMap<V>::Map& StoredTermMap<V>::mut() {
  Map& map = changed_.mut();
  if (stored_ == nullptr) return map;
  // Promotes every stored term, unlike writable, which takes only the terms of its parts. The
  // directory goes last, because the texts read here lie in its mapping; the map gets its own
  // copies.
  for (uint32_t i = 0; i < stored_->entry_count(); ++i) {
    if (stored_->template has<V>(i)) promote(map, stored_->text(i), SharedTextHash{}(stored_->text(i)));
  }
  stored_ = nullptr;
  hidden_ = 0;
  whole_ = nullptr;
  return map;
}

template <class V>
void StoredTermMap<V>::clear() {
  changed_.clear();
  stored_ = nullptr;
  hidden_ = 0;
  whole_ = nullptr;
}

// The member templates defined in this file are instantiated here for the two value types, so that
// other files can link to them.
template class TermsRef<RowSet>;
template class TermsRef<TfList>;
template class StoredTermMap<RowSet>;
template class StoredTermMap<TfList>;

}  // namespace brindlex
