// The shared index structures: the maps that the CoreIndex, its live
// DeltaSegment and every published BaseSegment hold, and the segments and
// views built from them.
//
// Sharing: row sets of postings and of value keys, term-frequency lists, term
// texts, value keys and the FieldNameSet are held through reference-counted
// shared pointers to const. A copy of a map takes one more reference per entry;
// a writer that changes a shared part first copies it (make_mut), so a
// published view never changes. The big maps of the CoreIndex and of a base are
// shared whole in the same way (SharedMap): a base built from the index holds
// the index's own maps, and the writer copies a map only when it first changes
// one that a base still holds. Republication mostly avoids copies: it hands
// whole structures to the view it publishes and takes back those of the view it
// replaces once no reader holds them (republish.h). Nothing here is ever
// referenced weakly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "common/hash.h"
#include "common/large_alloc.h"
#include "common/row_set.h"
#include "common/table_copy.h"
#include "index/bsi.h"
#include "index/deferred.h"

namespace brindlex {

template <class T>
using Shared = std::shared_ptr<const T>;

// Gives write access to the object behind p, first replacing p by a private
// copy when another holder still references it.
// REQUIRES: the caller owns p exclusively (the index lock held exclusive), and
// the object was created non-const (make_pooled<T> or make_shared<T>), as
// every shared part is.
template <class T>
T& make_mut(Shared<T>& p) {
  if (p.use_count() > 1) {
    if constexpr (HashTable<T>) {
      p = make_pooled<T>(copy_table(*p));
    } else {
      p = make_pooled<T>(*p);
    }
  } else {
    // Pairs with the release decrement of a holder that just let go, so its
    // last reads happen before the writes that follow.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return const_cast<T&>(*p);
}

// The one empty object of its type (a row set, a frequency list) that maps
// hold for every key whose value is empty, so that an empty value costs no
// heap memory of its own. Never changed: it always has more than one holder,
// so make_mut copies it first.
template <class T>
const Shared<T>& shared_empty() {
  static const Shared<T> empty = std::make_shared<T>();
  return empty;
}

// A term text or value key shared by every map that holds it.
using SharedText = Shared<std::string>;

inline SharedText make_shared_text(std::string_view text) { return make_pooled<std::string>(text); }

// Lookup keys whose hash is computed once for the several lookups of one
// text that posting makes: a text, or a shared text, whose lookups compare
// pointers first.
struct HashedView {
  std::string_view text;
  size_t hash;
};
struct HashedShared {
  const SharedText* text;
  size_t hash;
};

struct SharedTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return FxStringHash{}(s); }
  size_t operator()(const SharedText& s) const { return FxStringHash{}(*s); }
  size_t operator()(const HashedView& k) const { return k.hash; }
  size_t operator()(const HashedShared& k) const { return k.hash; }
};

struct SharedTextEq {
  using is_transparent = void;
  // Keys of one term are mostly one shared text: equal pointers need no
  // look at the texts.
  bool operator()(const SharedText& a, const SharedText& b) const { return a == b || same_bytes(*a, *b); }
  bool operator()(const SharedText& a, std::string_view b) const { return same_bytes(*a, b); }
  bool operator()(std::string_view a, const SharedText& b) const { return same_bytes(a, *b); }
  bool operator()(const HashedView& a, const SharedText& b) const { return same_bytes(a.text, *b); }
  bool operator()(const SharedText& a, const HashedView& b) const { return same_bytes(*a, b.text); }
  bool operator()(const HashedShared& a, const SharedText& b) const { return (*this)(*a.text, b); }
  bool operator()(const SharedText& a, const HashedShared& b) const { return (*this)(a, *b.text); }
};

// Maps keyed by shared texts, looked up by std::string_view. The term maps of
// an index grow to millions of slots: their slot arrays are large allocations.
template <class V>
using SharedTextMap =
    absl::flat_hash_map<SharedText, V, SharedTextHash, SharedTextEq, LargeAllocator<std::pair<const SharedText, V>>>;

// Term -> rows holding it.
using PostingMap = SharedTextMap<Shared<RowSet>>;
// Per-row term frequencies of one term, in ascending row order, parallel to
// the term's row set in the matching PostingMap.
using TfList = absl::InlinedVector<uint16_t, 12, PoolAllocator<uint16_t>>;
// Term -> frequencies.
using TfPostingMap = SharedTextMap<Shared<TfList>>;

// The byte key of one metadata value (see metadata_index.h for the scheme).
using ValueKey = std::string;
// ValueKey -> rows holding that value, for one field.
using ValueKeyMap = SharedTextMap<Shared<RowSet>>;
// Field name -> its value keys.
using FieldValueMap = StringMap<ValueKeyMap>;
// Field name -> row set, held by value (other values, field presence).
using FieldRowSetMap = StringMap<RowSet>;
// Every metadata field name seen; shared by reference, replaced on change.
using FieldNameSet = StringSet;
// FNV-1a 64 of an external id -> its row.
using ExtToIntMap = absl::flat_hash_map<uint64_t, Row, FxIntHash, std::equal_to<uint64_t>,
                                        LargeAllocator<std::pair<const uint64_t, Row>>>;

// Copies of the maps of an index, taking one more reference per entry, in
// the form that an allocation failure part way leaves destructible
// (table_copy.h). The entries' texts and reference counts lie scattered over
// the heap; fetching them a few entries ahead overlaps those cache misses,
// which dominate the copy of a large index. Copying a reference neither
// allocates nor throws, so once the table is sized each entry goes in whole.
template <class V>
SharedTextMap<V> copy_map(const SharedTextMap<V>& source) {
  constexpr int kAhead = 16;
  SharedTextMap<V> copy;
  reserve_empty_table(copy, source.size());
  auto ahead = source.begin();
  auto fetch = [&] {
    __builtin_prefetch(ahead->first.get());
    __builtin_prefetch(ahead->second.get());
    ++ahead;
  };
  for (int i = 0; i < kAhead && ahead != source.end(); ++i) fetch();
  for (const auto& entry : source) {
    if (ahead != source.end()) fetch();
    copy.emplace(entry.first, entry.second);
  }
  return copy;
}

inline FieldValueMap copy_map(const FieldValueMap& source) {
  return copy_table(source, [](const ValueKeyMap& keys) { return copy_map(keys); });
}

inline ExtToIntMap copy_map(const ExtToIntMap& source) { return copy_table(source); }

// A map held by reference count, so that the CoreIndex and the bases
// published from it can hold the same map: copying a SharedMap shares it,
// and the writer copies the map itself only when it first changes a shared
// one (mut). Reads go through the const interface, which forwards to the map.
// REQUIRES for mut: as make_mut; the copy is copy_map's.
template <class Map>
class SharedMap {
 public:
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;
  using value_type = typename Map::value_type;
  using const_iterator = typename Map::const_iterator;

  SharedMap() : map_(empty_map()) {}
  SharedMap(Map&& map) : map_(make_pooled<Map>(std::move(map))) {}  // NOLINT: a map converts implicitly
  SharedMap& operator=(Map&& map) {
    map_ = make_pooled<Map>(std::move(map));
    pending_.reset();
    return *this;
  }
  SharedMap(const SharedMap&) = default;
  SharedMap& operator=(const SharedMap&) = default;
  // A moved-from SharedMap is empty, as a moved-from map.
  SharedMap(SharedMap&& other) noexcept
      : map_(std::exchange(other.map_, empty_map())), pending_(std::move(other.pending_)) {}
  SharedMap& operator=(SharedMap&& other) noexcept {
    if (this != &other) {
      map_ = std::exchange(other.map_, empty_map());
      pending_ = std::move(other.pending_);
    }
    return *this;
  }

  // A map that `build` makes on first use (deferred.h); the holders copied
  // from this one share that one build.
  static SharedMap deferred(std::function<Map()> build) {
    SharedMap m;
    m.pending_ = std::make_shared<DeferredCell<Shared<Map>>>(
        [build = std::move(build)]() -> Shared<Map> { return make_pooled<Map>(build()); });
    return m;
  }
  // Whether the map exists yet (a deferred one once something read it).
  bool built() const { return pending_ == nullptr || pending_->built(); }

  const Map& get() const { return *held(); }
  operator const Map&() const { return *held(); }  // NOLINT: reads see the map itself
  // The map for writing, copied first when another holder shares it.
  Map& mut() {
    if (pending_) map_ = settle_deferred(pending_);
    if (map_.use_count() > 1) {
      map_ = make_pooled<Map>(copy_map(*map_));
    } else {
      std::atomic_thread_fence(std::memory_order_acquire);  // as make_mut
    }
    return const_cast<Map&>(*map_);
  }

  size_t size() const { return held()->size(); }
  bool empty() const { return held()->empty(); }
  const_iterator begin() const { return held()->begin(); }
  const_iterator end() const { return held()->end(); }
  template <class K>
  const_iterator find(const K& key) const {
    return held()->find(key);
  }
  template <class K>
  bool contains(const K& key) const {
    return held()->contains(key);
  }
  template <class K>
  size_t count(const K& key) const {
    return held()->count(key);
  }
  template <class K>
  const mapped_type& at(const K& key) const {
    return held()->at(key);
  }
  // Whether both hold the same map.
  bool shares_with(const SharedMap& other) const {
    return (pending_ != nullptr && pending_ == other.pending_) || held() == other.held();
  }
  // Empty again, without a map of its own.
  void clear() {
    map_ = empty_map();
    pending_.reset();
  }

 private:
  // One empty map per type, shared by every empty SharedMap until it is
  // written: an empty index allocates no map.
  static const Shared<Map>& empty_map() {
    static const Shared<Map>* empty = new Shared<Map>(std::make_shared<Map>());
    return *empty;
  }

  const Shared<Map>& held() const { return pending_ ? pending_->get() : map_; }

  Shared<Map> map_;
  // Set while the map is deferred: map_ is then unused.
  std::shared_ptr<DeferredCell<Shared<Map>>> pending_;
};

// A map held by value: the structures of a delta and of a decoded snapshot.
template <class Map>
using Owned = Map;

// The two text fields of a document; every image of the index holds the same
// structures for each.
enum class TextField : uint8_t { Body, Title };
inline constexpr std::array<TextField, 2> kTextFields = {TextField::Body, TextField::Title};

// One T per text field, indexed by the field.
template <class T>
struct PerTextField {
  std::array<T, kTextFields.size()> fields;

  T& operator[](TextField f) { return fields[static_cast<size_t>(f)]; }
  const T& operator[](TextField f) const { return fields[static_cast<size_t>(f)]; }
};

// The term directory of one text field of a snapshot (stored_terms.h).
class StoredTerms;

// The term map of one text field of the CoreIndex and of a base: the terms
// of the snapshot the store opened from, read from the snapshot's bytes on
// first use (StoredTerms), under the terms decoded or changed since
// (`changed`, shared as a SharedMap is). A term in `changed` hides the
// stored one; a writer first brings the stored entries of the terms it
// changes into `changed` (writable), so a view that shares the directory
// never sees a change. V is RowSet (postings) or TfList (term frequencies);
// both maps of a field share one directory.
//
// Reads that need one term take find_shared or a TermsRef (stored_terms.h).
// The map interface (find, iteration, get, the conversion) reads the whole
// map, every stored term decoded once into a map the holder keeps: for the
// vacuum and callers that walk whole maps, never a query path. mut() makes
// the whole map `changed` and lets go of the directory.
template <class V>
class StoredTermMap {
 public:
  using Map = SharedTextMap<Shared<V>>;
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;
  using value_type = typename Map::value_type;
  using const_iterator = typename Map::const_iterator;

  StoredTermMap() = default;
  StoredTermMap(Map&& map) : changed_(std::move(map)) {}  // NOLINT: a map converts implicitly
  StoredTermMap& operator=(Map&& map);
  StoredTermMap(const StoredTermMap&) = default;
  StoredTermMap& operator=(const StoredTermMap&) = default;
  // A moved-from map is empty.
  StoredTermMap(StoredTermMap&& other) noexcept;
  StoredTermMap& operator=(StoredTermMap&& other) noexcept;

  // Reads `stored` under no changed term. REQUIRES: empty.
  void attach(Shared<StoredTerms> stored);
  const Shared<StoredTerms>& stored() const { return stored_; }
  const Map& changed() const { return changed_.get(); }
  // How many stored terms `changed` hides, as counted.
  size_t hidden() const { return hidden_; }

  // The value of `text`, shared; null when the map lacks it.
  Shared<V> find_shared(std::string_view text) const;
  size_t size() const;
  bool empty() const { return size() == 0; }

  // The changed map for writing, once the stored entries of every key of
  // `parts` (key(i) for i < parts.size(), as post_parts reads them) are in
  // it. REQUIRES: as SharedMap::mut.
  template <class Parts>
  Map& writable(const Parts& parts);

  // The whole map, as above.
  const Map& get() const;
  operator const Map&() const { return get(); }  // NOLINT: reads see the whole map
  Map& mut();
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  template <class K>
  const_iterator find(const K& key) const {
    return get().find(key);
  }
  template <class K>
  bool contains(const K& key) const {
    return get().contains(key);
  }
  // Whether both hold the same maps.
  bool shares_with(const StoredTermMap& other) const {
    return changed_.shares_with(other.changed_) && stored_ == other.stored_;
  }
  void clear();

 private:
  struct Whole;
  // Hides the stored entry of `text` under its value in `map`, when the
  // directory holds one and `map` does not hold the text yet.
  void promote(Map& map, std::string_view text, size_t hash);

  SharedMap<Map> changed_;
  Shared<StoredTerms> stored_;
  // The stored terms that `changed` hides.
  size_t hidden_ = 0;
  // The whole map as get() built it, for this state of the map; replaced
  // on every change.
  std::shared_ptr<Whole> whole_;
};

// One text field's map read term by term, whichever way it is held: a
// delta's or a snapshot's plain map, or a StoredTermMap. Borrows the map,
// which must outlive it.
template <class V>
class TermsRef {
 public:
  // No map: holds nothing.
  TermsRef() = default;
  TermsRef(const SharedTextMap<Shared<V>>& map) : changed_(&map) {}  // NOLINT: maps convert implicitly
  TermsRef(const StoredTermMap<V>& map)                              // NOLINT
      : changed_(&map.changed()), stored_(map.stored().get()) {}

  // The value of `text`, shared (a stored one decoded on first use); null
  // when the map lacks it.
  Shared<V> find(std::string_view text) const;
  explicit operator bool() const { return changed_ != nullptr; }
  // Calls f(std::string_view) with the text of every term, each once.
  template <class F>
  void for_each_text(F&& f) const;

 private:
  const SharedTextMap<Shared<V>>* changed_ = nullptr;
  const StoredTerms* stored_ = nullptr;
};

using PostingsRef = TermsRef<RowSet>;
using TfPostingsRef = TermsRef<TfList>;

using StoredPostings = StoredTermMap<RowSet>;
using StoredTfPostings = StoredTermMap<TfList>;

// How an image holds its term maps: as its other big maps, but a SharedMap
// image's as StoredTermMaps.
template <template <class> class Hold>
struct TermMapHold {
  template <class Map>
  using type = Hold<Map>;
};
template <>
struct TermMapHold<SharedMap> {
  template <class Map>
  using type = StoredTermMap<std::remove_const_t<typename Map::mapped_type::element_type>>;
};

// The postings of one text field and their term frequencies; Hold is how the
// image holds its big maps (Owned or SharedMap).
template <template <class> class Hold>
struct TextFieldIndex {
  typename TermMapHold<Hold>::template type<PostingMap> postings;
  typename TermMapHold<Hold>::template type<TfPostingMap> tf_postings;
};

// The structures that the CoreIndex, its segments and the snapshot records
// all hold, and that a fold hands from the CoreIndex to the new base whole
// (republish.h). The numeric indexes are not among them: the fold copies
// those, and each holder keeps its own.
template <template <class> class Hold>
struct IndexStructures {
  PerTextField<TextFieldIndex<Hold>> text;
  Hold<FieldValueMap> field_values;
  Hold<ExtToIntMap> ext_to_int;
  std::vector<uint64_t> doc_offsets;  // per row: its content record in docs.bin
  std::vector<uint32_t> doc_lengths;  // per row: its terms in content and title
};

// A member of `from`, moved out when From is not an lvalue reference.
template <class From, class T>
auto&& passed(T& member) {
  if constexpr (std::is_lvalue_reference_v<From>) {
    return member;
  } else {
    return std::move(member);
  }
}

// Gives one image the structures of another, which may hold its maps
// otherwise (a map given to a SharedMap becomes its own): moved from an
// rvalue, copied from an lvalue.
template <class From, template <class> class Into>
void assign_structures(From&& from, IndexStructures<Into>& into) {
  for (TextField f : kTextFields) {
    into.text[f].postings = passed<From>(from.text[f].postings);
    into.text[f].tf_postings = passed<From>(from.text[f].tf_postings);
  }
  into.field_values = passed<From>(from.field_values);
  into.ext_to_int = passed<From>(from.ext_to_int);
  into.doc_offsets = passed<From>(from.doc_offsets);
  into.doc_lengths = passed<From>(from.doc_lengths);
}

// The owned texts of a row added on a read-only handle, which never writes the
// data files; every record reader consults it first.
struct OverlayRecord {
  std::string id;
  std::string title;
  std::string metadata;
  std::string content;
};
using OverlayMap = IntMap<Row, OverlayRecord>;

// The rows added and deleted since the last fold. The CoreIndex keeps the live
// one current; published copies share its parts read-only. Its structures
// cover only the rows from row_base on: entry i of doc_offsets and
// doc_lengths belongs to row row_base + i.
struct DeltaSegment : IndexStructures<Owned> {
  RowSet valid;               // rows added since the fold and still live
  RowSet deleted_since_fold;  // every row deleted since the fold
  BsiFieldMap field_bsi;
  FieldRowSetMap other_values;
  FieldRowSetMap field_presence;
  // The CoreIndex's set when this delta was started: registers every field of
  // the store with the delta.
  DeferredShared<FieldNameSet> field_names;
  uint64_t doc_length_sum = 0;  // saturating, over the delta's live rows
  Row row_base = 0;             // first row covered
  uint32_t typed_value_keys = 0;
};

// Every set, list and map empty, row_base and typed_value_keys 0, and a new
// empty FieldNameSet of its own; callers then set row_base, typed_value_keys
// and the shared field_names.
inline DeltaSegment new_empty_delta_segment() {
  DeltaSegment delta;
  delta.field_names = std::make_shared<FieldNameSet>();
  return delta;
}

// A copy sharing the delta's row sets, lists and texts, made in the form
// that an allocation failure part way leaves destructible (table_copy.h),
// which the implicit copy is not. It names every member: one added to
// DeltaSegment is added here.
inline DeltaSegment copy_delta_segment(const DeltaSegment& from) {
  DeltaSegment copy;
  for (TextField f : kTextFields) {
    copy.text[f].postings = copy_map(from.text[f].postings);
    copy.text[f].tf_postings = copy_map(from.text[f].tf_postings);
  }
  copy.field_values = copy_map(from.field_values);
  copy.ext_to_int = copy_map(from.ext_to_int);
  copy.doc_offsets = from.doc_offsets;
  copy.doc_lengths = from.doc_lengths;
  copy.valid = from.valid;
  copy.deleted_since_fold = from.deleted_since_fold;
  copy.field_bsi = copy_table(from.field_bsi);
  copy.other_values = copy_table(from.other_values);
  copy.field_presence = copy_table(from.field_presence);
  copy.field_names = from.field_names;
  copy.doc_length_sum = from.doc_length_sum;
  copy.row_base = from.row_base;
  copy.typed_value_keys = from.typed_value_keys;
  return copy;
}

// Built by the search side on the first fuzzy query that reaches a base.
struct FuzzyLengthIndex;

// A once-initialised cell: one thread builds the value while others that reach
// the empty cell wait, and every thread then shares it.
class FuzzyLengthIndexCell {
 public:
  template <class Build>
  Shared<FuzzyLengthIndex> get_or_build(Build&& build) const {
    std::call_once(once_, [&] { value_ = build(); });
    return value_;
  }

 private:
  mutable std::once_flag once_;
  mutable Shared<FuzzyLengthIndex> value_;
};

// The parts of a base that most queries never read, allocated apart.
struct BaseSideRecord {
  FieldRowSetMap other_values;
  DeferredMap<FieldRowSetMap> field_presence;
  uint64_t field_name_generation = 0;  // the CoreIndex's at the fold
  uint32_t typed_value_keys = 0;
};

// The whole index as of the last fold, shared by all views until the next one.
// Never changed after it is built. Its maps are shared with the CoreIndex
// until the writer changes its own.
struct BaseSegment : IndexStructures<SharedMap> {
  RowSet valid;
  RowSet deleted;
  BsiFieldMap field_bsi;
  std::unique_ptr<const BaseSideRecord> side;
  uint64_t doc_length_sum = 0;
  uint64_t next_doc_offset = 0;
  FuzzyLengthIndexCell fuzzy_length_index;
  bool doc_lengths_complete = false;
  bool tf_postings_complete = false;
};

// An immutable pair. A row is live in a view when it is in base.valid or
// delta.valid and not in delta.deleted_since_fold.
struct PublishedView {
  Shared<BaseSegment> base;
  Shared<DeltaSegment> delta;

  bool is_live(Row row) const {
    return (base->valid.contains(row) || delta->valid.contains(row)) && !delta->deleted_since_fold.contains(row);
  }
};

// The handle's current view: loads never take a lock held by a writer; the
// writer swaps a new view in and gets the previous one back.
class PublishedViewCell {
 public:
  explicit PublishedViewCell(Shared<PublishedView> initial) : view_(std::move(initial)) {}

  Shared<PublishedView> load() const { return view_.load(std::memory_order_acquire); }
  // REQUIRES: the index lock held exclusive.
  Shared<PublishedView> exchange(Shared<PublishedView> next) {
    return view_.exchange(std::move(next), std::memory_order_acq_rel);
  }

 private:
  std::atomic<Shared<PublishedView>> view_;
};

}  // namespace brindlex
