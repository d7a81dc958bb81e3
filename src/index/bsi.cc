#include "index/bsi.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

namespace brindlex {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr uint32_t kSignBit32 = uint32_t{1} << 31;

// The highest set bit position of a key, 0 for 0.
uint8_t highest_bit(uint64_t k) { return static_cast<uint8_t>(k == 0 ? 0 : 63 - std::countl_zero(k)); }

bool bit_set(uint64_t k, int i) { return ((k >> i) & 1) != 0; }

// r = r ∪ part, moving part into an empty r instead of copying it.
void union_into(RowSet& r, RowSet&& part) {
  if (r.empty()) {
    r = std::move(part);
  } else {
    r |= part;
  }
}

IoError damaged(std::string what) { return IoError(IoErrorKind::InvalidData, "numeric index " + std::move(what)); }

// The 32-bit float of a legacy key: bit 31 set means a non-negative value
// whose sign was flipped, clear means a negative value stored inverted.
float legacy_key_to_float(uint32_t key) {
  return std::bit_cast<float>((key & kSignBit32) != 0 ? key & ~kSignBit32 : ~key);
}

}  // namespace

uint64_t bsi_key(double x) {
  const uint64_t b = x == 0.0 ? 0 : std::bit_cast<uint64_t>(x);
  return (b & kSignBit) != 0 ? ~b : b ^ kSignBit;
}

double bsi_key_to_value(uint64_t key) {
  return std::bit_cast<double>(key >= kSignBit ? key & ~kSignBit : ~key);
}

Result<BitSlicedIndex> BitSlicedIndex::from_parts(std::vector<RowSet> slices, RowSet existence, uint64_t min_key,
                                                  uint64_t max_key, uint8_t top_bit) {
  if (slices.size() != kBsiSlices) {
    return damaged("has " + std::to_string(slices.size()) + " slices, expected " + std::to_string(kBsiSlices));
  }
  if (top_bit >= kBsiSlices) return damaged("top bit " + std::to_string(top_bit) + " exceeds 63");
  // Bounds widen together on every insert, so once any row got a value the
  // largest key's highest bit is the top bit or below it.
  if (!existence.empty() && (min_key > max_key || highest_bit(max_key) > top_bit)) {
    return damaged("has inconsistent key bounds");
  }
  for (size_t i = 0; i < kBsiSlices; ++i) {
    if (i > top_bit && !slices[i].empty()) {
      return damaged("slice " + std::to_string(i) + " holds rows above top bit " + std::to_string(top_bit));
    }
    if (!slices[i].is_subset_of(existence)) {
      return damaged("slice " + std::to_string(i) + " holds rows without a value");
    }
  }
  BitSlicedIndex index;
  for (size_t i = 0; i < kBsiSlices; ++i) index.slices_[i] = std::move(slices[i]);
  index.existence_ = std::move(existence);
  index.min_key_ = min_key;
  index.max_key_ = max_key;
  index.top_bit_ = top_bit;
  return index;
}

void bsi_insert(BitSlicedIndex& index, Row row, double value) {
  if (std::isnan(value)) return;
  index.existence_.add(row);
  const uint64_t k = bsi_key(value);
  index.min_key_ = std::min(index.min_key_, k);
  index.max_key_ = std::max(index.max_key_, k);
  index.top_bit_ = std::max(index.top_bit_, highest_bit(k));
  for (uint64_t bits = k; bits != 0; bits &= bits - 1) index.slices_[std::countr_zero(bits)].add(row);
}

void bsi_remove(BitSlicedIndex& index, Row row) {
  // Slices are subsets of existence, so a row without a value is in none.
  if (!index.existence_.remove_checked(row)) return;
  for (int i = 0; i <= index.top_bit_; ++i) index.slices_[i].remove(row);
}

std::optional<double> bsi_value(const BitSlicedIndex& index, Row row) {
  if (!index.existence().contains(row)) return std::nullopt;
  uint64_t k = 0;
  for (int i = 0; i <= index.top_bit(); ++i) {
    if (index.slices()[i].contains(row)) k |= uint64_t{1} << i;
  }
  return bsi_key_to_value(k);
}

// The queries walk the slices with a working set e, the rows whose key agrees
// with the bound on every bit looked at so far, and stop once e is empty.
// Operations on dense sets dominate their cost, so a bit that leaves e whole
// is recognised by a subset test (which stops at the first difference) or a
// cardinality comparison instead of being applied.

RowSet bsi_equals(const BitSlicedIndex& index, double x, const RowSet& candidates) {
  if (std::isnan(x)) return {};
  const uint64_t k = bsi_key(x);
  // Inside the bounds the key's highest bit is at most top_bit, so no bit of
  // k lies above the slices that are looked at.
  if (k < index.min_key() || k > index.max_key()) return {};
  RowSet e = index.existence() & candidates;
  // Low bits first: they vary most between values and empty e soonest.
  for (int i = 0; i <= index.top_bit() && !e.empty(); ++i) {
    const RowSet& slice = index.slices()[i];
    if (!bit_set(k, i)) {
      e -= slice;
    } else if (slice.empty()) {
      return {};
    } else if (!e.is_subset_of(slice)) {
      e &= slice;
    }
  }
  return e;
}

RowSet bsi_greater_than(const BitSlicedIndex& index, double x, const RowSet& candidates) {
  if (std::isnan(x)) return {};
  const uint64_t k = bsi_key(x);
  if (k >= index.max_key()) return {};
  RowSet e = index.existence() & candidates;
  if (k < index.min_key()) return e;
  // Here k < max_key, so k has no bit above top_bit.
  RowSet r;
  for (int i = index.top_bit(); i >= 0 && !e.empty(); --i) {
    const RowSet& slice = index.slices()[i];
    if (bit_set(k, i)) {
      // Rows with bit i clear are smaller than k.
      if (slice.empty()) break;
      if (!e.is_subset_of(slice)) e &= slice;
    } else {
      // Rows with bit i set are greater than k.
      RowSet above = e & slice;
      if (above.empty()) continue;
      if (above.cardinality() == e.cardinality()) {
        union_into(r, std::move(e));
        break;
      }
      e -= above;
      union_into(r, std::move(above));
    }
  }
  // Rows left in e equal k and are not answered.
  return r;
}

RowSet bsi_less_than(const BitSlicedIndex& index, uint64_t key, const RowSet& candidates) {
  if (index.min_key() >= key) return {};
  RowSet e = index.existence() & candidates;
  if (index.max_key() < key) return e;
  // Here key <= max_key, so key has no bit above top_bit.
  RowSet r;
  for (int i = index.top_bit(); i >= 0 && !e.empty(); --i) {
    const RowSet& slice = index.slices()[i];
    if (bit_set(key, i)) {
      // Rows with bit i clear are smaller than key.
      if (e.is_subset_of(slice)) continue;
      RowSet below = e - slice;
      if (below.cardinality() == e.cardinality()) {
        union_into(r, std::move(e));
        break;
      }
      e -= below;
      union_into(r, std::move(below));
    } else {
      // Rows with bit i set are greater than key.
      e -= slice;
    }
  }
  return r;
}

BitSlicedIndex rebuild_bsi_from_v1(const BitSlicedIndexV1& legacy) {
  // Gather every row's 32-bit key slice by slice: both walks are ascending,
  // so a cursor into the existence rows finds each slice row's position.
  const std::vector<Row> rows = legacy.existence.to_vector();
  std::vector<uint32_t> keys(rows.size(), 0);
  for (size_t i = 0; i < BitSlicedIndexV1::kSlices; ++i) {
    size_t pos = 0;
    (legacy.slices[i] & legacy.existence).for_each([&](Row row) {
      while (rows[pos] != row) ++pos;
      keys[pos] |= uint32_t{1} << i;
    });
  }
  BitSlicedIndex index;
  for (size_t j = 0; j < rows.size(); ++j) {
    // A NaN float is skipped by the insert itself.
    bsi_insert(index, rows[j], static_cast<double>(legacy_key_to_float(keys[j])));
  }
  return index;
}

BsiFieldMap rebuild_bsi_fields_from_v1(BsiV1FieldMap legacy) {
  BsiFieldMap out;
  out.reserve(legacy.size());
  for (auto& [name, index] : legacy) {
    out.emplace(name, rebuild_bsi_from_v1(index));
    index = BitSlicedIndexV1();
  }
  return out;
}

}  // namespace brindlex
