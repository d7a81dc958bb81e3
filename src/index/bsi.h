// BitSlicedIndex: the numeric index of one metadata field. Each row's 64-bit
// float value is stored as its order-preserving 64-bit key (`bsi_key`), spread
// over 64 row sets, one per key bit, so equality and range queries are a few
// set operations per bit and never look at a document.
//
// Two forms in memory, one stored form. An index of at most kListedRows rows
// (most fields of most stores: a field of one document has one) keeps the
// keys of its rows in a list beside `existence`, in row order, and answers by
// comparing them; the 64 slices are built once a further row gets a value, and
// kept from then on. So an index costs memory by the values it holds, not 64
// row sets per field. The snapshot stores the 64 slices whatever the form
// (`slices`), and loading an index of few rows lists its keys again.
//
// Invariants (kept by every operation here and checked by `from_parts` when an
// index comes from a snapshot): exactly 64 slices; `top_bit` <= 63; no slice
// above `top_bit` holds a row; every slice is a subset of `existence`; once a
// row has a value, `min_key` <= `max_key` and no bit of `max_key` lies above
// `top_bit`. Listed form: no slices, one key per row of `existence`.
// `min_key`, `max_key` and `top_bit` only widen: removing rows leaves them as
// bounds, not exact extremes, and every query stays correct with such bounds.
//
// No lock of its own: the writer's indexes change only under the index lock
// held exclusive; published copies never change and are queried lock-free.
#pragma once

#include <absl/container/inlined_vector.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/hash.h"
#include "common/io_error.h"
#include "common/large_alloc.h"
#include "common/row_set.h"

namespace brindlex {

inline constexpr size_t kBsiSlices = 64;

// The order-preserving key of a value that is not NaN: +0 and -0 both give
// 2^63, -inf and +inf are ordinary keys, and key order is numeric order.
// A NaN has no key; callers answer NaN themselves.
uint64_t bsi_key(double x);
// The inverse of `bsi_key` (-0 reads back as +0).
double bsi_key_to_value(uint64_t key);

class BitSlicedIndex {
 public:
  // Rows whose keys an index lists instead of slicing them: as many as an
  // inline row set holds, so a listed row's key is found by its position.
  static constexpr size_t kListedRows = RowSet::kInlineRows;
  using Slices = std::array<RowSet, kBsiSlices>;

  // Empty: no rows, min_key 2^64 - 1, max_key 0, top_bit 0; no heap memory.
  BitSlicedIndex() = default;
  BitSlicedIndex(const BitSlicedIndex& other);
  BitSlicedIndex& operator=(const BitSlicedIndex& other);
  BitSlicedIndex(BitSlicedIndex&& other) noexcept;
  BitSlicedIndex& operator=(BitSlicedIndex&& other) noexcept;

  // An index from stored parts (the snapshot decoder). Fails with InvalidData
  // when the parts break an invariant above, so damaged data can never make a
  // query read past the slices or answer from inconsistent slices.
  static Result<BitSlicedIndex> from_parts(std::vector<RowSet> slices, RowSet existence, uint64_t min_key,
                                           uint64_t max_key, uint8_t top_bit);

  const RowSet& existence() const { return existence_; }
  uint64_t min_key() const { return min_key_; }
  uint64_t max_key() const { return max_key_; }
  uint8_t top_bit() const { return top_bit_; }

  // Whether the index holds its slices; else it lists its rows' keys.
  bool sliced() const { return slices_ != nullptr; }
  // Slice `bit` (< 64). REQUIRES: sliced().
  const RowSet& slice(size_t bit) const { return (*slices_)[bit]; }
  // The 64 slices, as the snapshot stores them: the index's own, or built
  // into `scratch` (overwritten) for a listed index.
  const Slices& slices(Slices& scratch) const;
  // The keys of the rows of `existence`, in row order. REQUIRES: !sliced().
  const uint64_t* listed_keys() const { return keys_.data(); }
  // The key of a row. REQUIRES: existence().contains(row).
  uint64_t key_of(Row row) const;

  // Equal rows, keys and bounds, whatever the forms.
  friend bool operator==(const BitSlicedIndex& a, const BitSlicedIndex& b);

  friend void bsi_insert(BitSlicedIndex& index, Row row, double value);
  friend void bsi_remove(BitSlicedIndex& index, Row row);

 private:
  // Turns the listed form into the sliced one.
  void slice_listed_keys();

  RowSet existence_;
  // Listed form: the keys of existence_'s rows, in row order. Sliced: empty.
  absl::InlinedVector<uint64_t, 2, PoolAllocator<uint64_t>> keys_;
  // Null in the listed form.
  std::unique_ptr<Slices> slices_;
  uint64_t min_key_ = UINT64_MAX;
  uint64_t max_key_ = 0;
  uint8_t top_bit_ = 0;
};

// Field name -> numeric index, as the indexes and segments hold them.
using BsiFieldMap = StringMap<BitSlicedIndex>;

// Records the row's value; a NaN is ignored. The row must not already have a
// value (bsi_remove it first): slices of clear key bits are not touched.
void bsi_insert(BitSlicedIndex& index, Row row, double value);
// Forgets the row's value; the bounds stay as they are.
void bsi_remove(BitSlicedIndex& index, Row row);
// The row's value, nothing when the row has none.
std::optional<double> bsi_value(const BitSlicedIndex& index, Row row);

// Queries. Each answers a new set within existence ∩ candidates and leaves
// the index unchanged; a query costs one walk over the key bits.
// Rows whose value equals x (NaN: none).
RowSet bsi_equals(const BitSlicedIndex& index, double x, const RowSet& candidates);
// Rows whose value is strictly greater than x (NaN: none).
RowSet bsi_greater_than(const BitSlicedIndex& index, double x, const RowSet& candidates);
// Rows whose key is strictly smaller than `key`.
RowSet bsi_less_than(const BitSlicedIndex& index, uint64_t key, const RowSet& candidates);
// The inclusive comparisons in one walk each, for x >= v and x <= v with
// key = bsi_key(v). They answer what the compositions of the queries above
// answer, without their two extra set operations over every candidate:
//   bsi_at_least: (existence ∩ candidates) − bsi_less_than(key)
//   bsi_at_most:  bsi_less_than(key + 1), or existence ∩ candidates when
//                 key is 2^64 − 1.
RowSet bsi_at_least(const BitSlicedIndex& index, uint64_t key, const RowSet& candidates);
RowSet bsi_at_most(const BitSlicedIndex& index, uint64_t key, const RowSet& candidates);
// The first row of `rows` whose value is the greatest (or the smallest) among
// them. REQUIRES: `rows` non-empty and within existence.
Row bsi_extreme_row(const BitSlicedIndex& index, RowSet rows, bool greatest);

// The numeric index of the oldest snapshot layout: 32 slices over the 32-bit
// order-preserving key of a 32-bit float, as its decoder yields it. The key
// bounds and top bit are stored there but never used.
struct BitSlicedIndexV1 {
  static constexpr size_t kSlices = 32;
  std::array<RowSet, kSlices> slices;
  RowSet existence;
  uint32_t min_key = UINT32_MAX;
  uint32_t max_key = 0;
  uint8_t top_bit = 0;
};

using BsiV1FieldMap = StringMap<BitSlicedIndexV1>;

// A current index holding the legacy index's values: each row of its
// existence set, in ascending order, gets its 32-bit float widened exactly to
// 64 bits; NaN rows are skipped.
BitSlicedIndex rebuild_bsi_from_v1(const BitSlicedIndexV1& legacy);
// Every field of a legacy numeric-index map converted, under the same names.
// Each legacy index is released once converted, so the peak holds about one
// legacy index beside the new ones.
BsiFieldMap rebuild_bsi_fields_from_v1(BsiV1FieldMap legacy);

}  // namespace brindlex
