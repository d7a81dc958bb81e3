// RowSet: a compressed set of rows (unsigned 32-bit) over a Roaring bitmap.
// Most sets of an index hold a handful of rows, so a set of up to
// kInlineRows rows keeps them sorted in the object itself and allocates
// nothing; the bitmap is created when the set outgrows them. Every operation
// answers the same in both forms. A default-constructed or moved-from set is
// empty and inline.
// Stored sets use the portable Roaring serialisation, always written without
// run containers and read back through a validating decoder.
#pragma once

#include <roaring/roaring.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/io_error.h"

namespace brindlex {

using Row = uint32_t;

class RowSet {
 public:
  // Rows held in the object itself: 7 and their count make the set 32 bytes,
  // measured a little faster on the insert path than 5 in 24 bytes.
  static constexpr uint32_t kInlineRows = 7;

  RowSet() = default;
  RowSet(std::initializer_list<Row> rows);
  ~RowSet() {
    if (!is_inline()) roaring_bitmap_free(bitmap());
  }
  RowSet(const RowSet& other);
  RowSet& operator=(const RowSet& other);
  RowSet(RowSet&& other) noexcept { take(other); }
  RowSet& operator=(RowSet&& other) noexcept {
    if (this != &other) {
      if (!is_inline()) roaring_bitmap_free(bitmap());
      take(other);
    }
    return *this;
  }

  // Rows lo .. hi-1 (hi up to 2^32).
  static RowSet range(uint64_t lo, uint64_t hi);
  // Rows given in strictly ascending order.
  static RowSet from_sorted(const Row* rows, size_t n);

  // Appending above the largest row of an inline set is the common case of
  // the insert path, so it is done here; the rest goes out of line.
  void add(Row row) {
    if (count_ < kInlineRows && (count_ == 0 || rows_[count_ - 1] < row)) {
      rows_[count_++] = row;
      return;
    }
    add_slow(row);
  }
  // Adds rows given in ascending order, repeats allowed. Rows above the
  // largest member, as the insert path gives them, go into the last chunk in
  // one pass.
  void add_ascending(std::span<const Row> rows);
  // Adds and reports whether the row was new.
  bool add_checked(Row row);
  void add_range(uint64_t lo, uint64_t hi);
  void remove(Row row);
  bool remove_checked(Row row);
  void clear();

  bool contains(Row row) const {
    if (!is_inline()) return roaring_bitmap_contains(bitmap(), row);
    for (uint32_t i = 0; i < count_; ++i) {
      if (rows_[i] >= row) return rows_[i] == row;
    }
    return false;
  }
  uint64_t cardinality() const { return is_inline() ? count_ : roaring_bitmap_get_cardinality(bitmap()); }
  bool empty() const { return count_ == 0 || (!is_inline() && roaring_bitmap_is_empty(bitmap())); }
  std::optional<Row> min() const;
  std::optional<Row> max() const;
  // Number of members <= row.
  uint64_t rank(Row row) const;
  // Number of smaller members, when row is a member.
  std::optional<uint64_t> position(Row row) const;
  // The member at position i (0-based) in ascending order.
  std::optional<Row> select(uint64_t i) const;

  RowSet& operator|=(const RowSet& other);
  RowSet& operator&=(const RowSet& other);
  RowSet& operator-=(const RowSet& other);
  friend RowSet operator|(const RowSet& a, const RowSet& b);
  friend RowSet operator&(const RowSet& a, const RowSet& b);
  friend RowSet operator-(const RowSet& a, const RowSet& b);
  friend bool operator==(const RowSet& a, const RowSet& b);

  // Size of the intersection, without building it.
  uint64_t and_cardinality(const RowSet& other) const;
  bool intersects(const RowSet& other) const;
  bool is_subset_of(const RowSet& other) const;

  // Calls f(row) for every member in ascending order; f returns void, or bool
  // (false stops the walk).
  template <class F>
  void for_each(F&& f) const;
  // The same, in descending order.
  template <class F>
  void for_each_desc(F&& f) const;
  std::vector<Row> to_vector() const;

  // Ascending cursor; the set must outlive it and not change meanwhile.
  class Cursor {
   public:
    explicit Cursor(const RowSet& set);
    bool valid() const { return rows_ != nullptr ? at_ < end_ : it_.has_value; }
    Row value() const { return rows_ != nullptr ? rows_[at_] : it_.current_value; }
    void next() {
      if (rows_ != nullptr) {
        ++at_;
      } else {
        roaring_advance_uint32_iterator(&it_);
      }
    }
    // Moves to the first member >= row.
    void seek(Row row);

   private:
    // The set's inline rows, else null and the bitmap's iterator.
    const Row* rows_ = nullptr;
    uint32_t at_ = 0, end_ = 0;
    roaring_uint32_iterator_t it_;
  };

  // Portable serialisation without run containers.
  size_t portable_size() const;
  void encode_portable(std::string& out) const;
  // Validating decode of a portable serialisation (cookies 12346 and 12347);
  // bytes after the last container are ignored. The error is the failure text.
  static Result<RowSet, std::string> decode_portable(std::string_view bytes);
  // Checks a portable serialisation as decode_portable does, without
  // building the set: it accepts exactly the bytes decode_portable accepts,
  // and answers the set's cardinality.
  static Result<uint64_t, std::string> check_portable(std::string_view bytes);

  // Chunks: the members sharing their high 16 bits (one container of the
  // bitmap), in ascending key order, each readable as a flat bitset of
  // kChunkWords words: bit b of word w is the member key * 2^16 + 64w + b.
  // Word-level kernels over whole chunks avoid the cardinality count that the
  // bitmap library makes on every dense operation. A block is kChunkBlockWords
  // words (1024 members); bit b of a block mask selects words 16b to 16b+15.
  static constexpr size_t kChunkWords = 1024;
  static constexpr size_t kChunkBlockWords = 16;
  size_t chunk_count() const;
  // Key (high 16 bits) of chunk i < chunk_count().
  uint16_t chunk_key(size_t i) const;
  // Position of the chunk with this key, nothing when no member has it.
  std::optional<size_t> find_chunk(uint16_t key) const;
  // Number of members in chunk i < chunk_count().
  uint32_t chunk_cardinality(size_t i) const;
  // The words of chunk i < chunk_count(): the set's own storage when it holds
  // the chunk as a bitset, a shared all-ones block for a full chunk, else
  // `scratch` (kChunkWords words) filled in. Only the blocks selected by
  // `blocks` need be right: scratch words of other blocks may hold anything.
  // Valid while the set is unchanged.
  const uint64_t* chunk_words(size_t i, uint64_t* scratch, uint64_t blocks = ~uint64_t{0}) const;
  // Writes the low 16 bits of chunk i's members, ascending, to `out` (room
  // for chunk_cardinality(i) values) and answers their number.
  size_t chunk_values(size_t i, uint16_t* out) const;
  // Membership of the ascending low values v[0..n) in chunk i <
  // chunk_count(): member[j] = 1 when v[j] is a member, else 0. Answers the
  // number of members.
  size_t chunk_contains(size_t i, const uint16_t* v, size_t n, uint8_t* member) const;
  // Adds the members of chunk `key` given as kChunkWords words; `key` must be
  // above every chunk already present (checked: a violation aborts). All-zero
  // words add nothing.
  void append_chunk(uint16_t key, const uint64_t* words);
  // The same for the chunk's members given as n strictly ascending low values.
  void append_chunk_values(uint16_t key, const uint16_t* values, size_t n);
  // Number of set bits in words[0..n), with the processor's popcount
  // instruction where it has one.
  static uint64_t count_bits(const uint64_t* words, size_t n);

  // Fetches ahead the memory that add() of a row in the last chunk reads, one
  // level of the bitmap per call: level 0 the bitmap, 1 its chunk arrays, 2
  // the last chunk, 3 the end of that chunk's values. Each level reads what
  // the one before fetched, so a caller walking many sets makes one pass per
  // level over all of them, letting their cache misses overlap. An inline
  // set has nothing beyond the object to fetch.
  void prefetch_add(int level) const {
    if (!is_inline()) prefetch_bitmap_add(level);
  }

  // Approximate heap bytes held; none for an inline set.
  size_t memory_bytes() const { return is_inline() ? 0 : roaring_bitmap_size_in_bytes(bitmap()); }

  // The bitmap, null while the set is inline (for tests and benchmarks).
  const roaring_bitmap_t* raw() const { return is_inline() ? nullptr : bitmap(); }

 private:
  // count_ marks the bitmap form.
  static constexpr uint32_t kBitmapForm = UINT32_MAX;

  // Takes the bitmap, going inline when its members fit.
  explicit RowSet(roaring_bitmap_t* bm) {
    set_bitmap(bm);
    compact();
  }
  bool is_inline() const { return count_ != kBitmapForm; }
  roaring_bitmap_t* bitmap() const {
    roaring_bitmap_t* bm;
    std::memcpy(&bm, rows_, sizeof bm);
    return bm;
  }
  void set_bitmap(roaring_bitmap_t* bm) {
    std::memcpy(rows_, &bm, sizeof bm);
    count_ = kBitmapForm;
  }
  // Moves other's contents into this empty set, leaving other empty.
  void take(RowSet& other) {
    std::memcpy(rows_, other.rows_, sizeof rows_);
    count_ = other.count_;
    other.count_ = 0;
  }
  void prefetch_bitmap_add(int level) const;
  // add() of a row that is not a new largest one of an inline set with room.
  void add_slow(Row row);
  // The bitmap, made from the inline rows first when the set is inline.
  roaring_bitmap_t* mutable_bitmap();
  // Moves a bitmap whose members fit into the inline form.
  void compact();
  // Frees a bitmap left without members: an empty set holds no heap memory.
  void release_if_empty();
  // Aborts unless `key` is above the key of every chunk present.
  void check_append_key(uint16_t key) const;
  // The inline set of this inline set's members that are (in_other) or are
  // not in `other`.
  RowSet filtered(const RowSet& other, bool in_other) const;
  // Bounds [first, last) in rows_ of chunk i < chunk_count() of an inline set.
  std::pair<uint32_t, uint32_t> inline_chunk(size_t i) const;
  // Calls f(row); answers false when f asks the walk to stop.
  template <class F>
  static bool visit(F& f, Row row) {
    if constexpr (std::is_same_v<decltype(f(row)), bool>) {
      return f(row);
    } else {
      f(row);
      return true;
    }
  }

  // Inline form: count_ <= kInlineRows members, ascending, in rows_.
  // Bitmap form: count_ == kBitmapForm and rows_ begins with the bitmap
  // pointer, never null.
  alignas(roaring_bitmap_t*) Row rows_[kInlineRows] = {};
  uint32_t count_ = 0;
};

template <class F>
void RowSet::for_each(F&& f) const {
  if (is_inline()) {
    for (uint32_t i = 0; i < count_; ++i) {
      if (!visit(f, rows_[i])) return;
    }
    return;
  }
  roaring_uint32_iterator_t it;
  roaring_init_iterator(bitmap(), &it);
  // Batched reads are several times faster than advancing one value at a time.
  Row buf[256];
  for (;;) {
    uint32_t n = roaring_read_uint32_iterator(&it, buf, 256);
    for (uint32_t i = 0; i < n; ++i) {
      if (!visit(f, buf[i])) return;
    }
    if (n < 256) return;
  }
}

template <class F>
void RowSet::for_each_desc(F&& f) const {
  if (is_inline()) {
    for (uint32_t i = count_; i > 0; --i) {
      if (!visit(f, rows_[i - 1])) return;
    }
    return;
  }
  roaring_uint32_iterator_t it;
  roaring_init_iterator_last(bitmap(), &it);
  for (; it.has_value; roaring_previous_uint32_iterator(&it)) {
    if (!visit(f, it.current_value)) return;
  }
}

}  // namespace brindlex
