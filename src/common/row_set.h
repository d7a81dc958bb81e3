// RowSet: a compressed set of rows (unsigned 32-bit) over a Roaring bitmap.
// A default-constructed or moved-from set is empty and owns no bitmap; the
// bitmap is created on the first insertion, so empty sets cost nothing.
// Stored sets use the portable Roaring serialisation, always written without
// run containers and read back through a validating decoder.
#pragma once

#include <roaring/roaring.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace brindlex {

using Row = uint32_t;

class RowSet {
 public:
  RowSet() = default;
  RowSet(std::initializer_list<Row> rows);
  ~RowSet();
  RowSet(const RowSet& other);
  RowSet& operator=(const RowSet& other);
  RowSet(RowSet&& other) noexcept : bm_(other.bm_) { other.bm_ = nullptr; }
  RowSet& operator=(RowSet&& other) noexcept;

  // Rows lo .. hi-1 (hi up to 2^32).
  static RowSet range(uint64_t lo, uint64_t hi);
  // Rows given in strictly ascending order.
  static RowSet from_sorted(const Row* rows, size_t n);

  void add(Row row);
  // Adds and reports whether the row was new.
  bool add_checked(Row row);
  void add_range(uint64_t lo, uint64_t hi);
  void remove(Row row);
  bool remove_checked(Row row);
  void clear();

  bool contains(Row row) const { return bm_ != nullptr && roaring_bitmap_contains(bm_, row); }
  uint64_t cardinality() const { return bm_ == nullptr ? 0 : roaring_bitmap_get_cardinality(bm_); }
  bool empty() const { return bm_ == nullptr || roaring_bitmap_is_empty(bm_); }
  std::optional<Row> min() const;
  std::optional<Row> max() const;
  // Number of members <= row.
  uint64_t rank(Row row) const { return bm_ == nullptr ? 0 : roaring_bitmap_rank(bm_, row); }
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
    bool valid() const { return it_.has_value; }
    Row value() const { return it_.current_value; }
    void next() { roaring_advance_uint32_iterator(&it_); }
    // Moves to the first member >= row.
    void seek(Row row) { roaring_move_uint32_iterator_equalorlarger(&it_, row); }

   private:
    roaring_uint32_iterator_t it_;
  };

  // Portable serialisation without run containers.
  size_t portable_size() const;
  void encode_portable(std::string& out) const;
  // Validating decode of a portable serialisation (cookies 12346 and 12347);
  // bytes after the last container are ignored. The error is the failure text.
  static Result<RowSet, std::string> decode_portable(std::string_view bytes);

  // Chunks: the members sharing their high 16 bits (one container of the
  // bitmap), in ascending key order, each readable as a flat bitset of
  // kChunkWords words: bit b of word w is the member key * 2^16 + 64w + b.
  // Word-level kernels over whole chunks avoid the cardinality count that the
  // bitmap library makes on every dense operation. A block is kChunkBlockWords
  // words (1024 members); bit b of a block mask selects words 16b to 16b+15.
  static constexpr size_t kChunkWords = 1024;
  static constexpr size_t kChunkBlockWords = 16;
  size_t chunk_count() const { return bm_ == nullptr ? 0 : static_cast<size_t>(bm_->high_low_container.size); }
  // Key (high 16 bits) of chunk i < chunk_count().
  uint16_t chunk_key(size_t i) const { return bm_->high_low_container.keys[i]; }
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
  // level over all of them, letting their cache misses overlap.
  void prefetch_add(int level) const;

  // Approximate heap bytes held.
  size_t memory_bytes() const { return bm_ == nullptr ? 0 : roaring_bitmap_size_in_bytes(bm_); }

  const roaring_bitmap_t* raw() const { return bm_; }

 private:
  explicit RowSet(roaring_bitmap_t* bm) : bm_(bm) {}
  roaring_bitmap_t* mutable_bitmap();
  roaring_array_t& chunks_for_append(uint16_t key);

  roaring_bitmap_t* bm_ = nullptr;
};

template <class F>
void RowSet::for_each(F&& f) const {
  if (bm_ == nullptr) return;
  roaring_uint32_iterator_t it;
  roaring_init_iterator(bm_, &it);
  // Batched reads are several times faster than advancing one value at a time.
  Row buf[256];
  for (;;) {
    uint32_t n = roaring_read_uint32_iterator(&it, buf, 256);
    for (uint32_t i = 0; i < n; ++i) {
      if constexpr (std::is_same_v<decltype(f(buf[i])), bool>) {
        if (!f(buf[i])) return;
      } else {
        f(buf[i]);
      }
    }
    if (n < 256) return;
  }
}

template <class F>
void RowSet::for_each_desc(F&& f) const {
  if (bm_ == nullptr) return;
  roaring_uint32_iterator_t it;
  roaring_init_iterator_last(bm_, &it);
  while (it.has_value) {
    if constexpr (std::is_same_v<decltype(f(it.current_value)), bool>) {
      if (!f(it.current_value)) return;
    } else {
      f(it.current_value);
    }
    roaring_previous_uint32_iterator(&it);
  }
}

}  // namespace brindlex
