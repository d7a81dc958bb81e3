#include "common/row_set.h"

#include <cstdlib>

namespace brindlex {

namespace {
// CRoaring reports allocation failure with a null pointer; an index that cannot
// allocate a bitmap cannot go on.
roaring_bitmap_t* checked(roaring_bitmap_t* bm) {
  if (bm == nullptr) std::abort();
  return bm;
}
const roaring_bitmap_t* empty_bitmap() {
  static const roaring_bitmap_t* const empty = checked(roaring_bitmap_create());
  return empty;
}
const roaring_bitmap_t* view(const roaring_bitmap_t* bm) { return bm == nullptr ? empty_bitmap() : bm; }
}  // namespace

RowSet::RowSet(std::initializer_list<Row> rows) {
  for (Row r : rows) add(r);
}

RowSet::~RowSet() {
  if (bm_ != nullptr) roaring_bitmap_free(bm_);
}

RowSet::RowSet(const RowSet& other)
    : bm_(other.bm_ == nullptr ? nullptr : checked(roaring_bitmap_copy(other.bm_))) {}

RowSet& RowSet::operator=(const RowSet& other) {
  if (this != &other) {
    RowSet copy(other);
    *this = std::move(copy);
  }
  return *this;
}

RowSet& RowSet::operator=(RowSet&& other) noexcept {
  if (this != &other) {
    if (bm_ != nullptr) roaring_bitmap_free(bm_);
    bm_ = other.bm_;
    other.bm_ = nullptr;
  }
  return *this;
}

roaring_bitmap_t* RowSet::mutable_bitmap() {
  if (bm_ == nullptr) bm_ = checked(roaring_bitmap_create());
  return bm_;
}

RowSet RowSet::range(uint64_t lo, uint64_t hi) {
  RowSet s;
  s.add_range(lo, hi);
  return s;
}

RowSet RowSet::from_sorted(const Row* rows, size_t n) {
  RowSet s;
  if (n > 0) roaring_bitmap_add_many(s.mutable_bitmap(), n, rows);
  return s;
}

void RowSet::add(Row row) { roaring_bitmap_add(mutable_bitmap(), row); }
bool RowSet::add_checked(Row row) { return roaring_bitmap_add_checked(mutable_bitmap(), row); }

void RowSet::add_range(uint64_t lo, uint64_t hi) {
  if (hi > (uint64_t{1} << 32)) hi = uint64_t{1} << 32;
  if (lo >= hi) return;
  roaring_bitmap_add_range_closed(mutable_bitmap(), static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - 1));
}

void RowSet::remove(Row row) {
  if (bm_ != nullptr) roaring_bitmap_remove(bm_, row);
}

bool RowSet::remove_checked(Row row) { return bm_ != nullptr && roaring_bitmap_remove_checked(bm_, row); }

void RowSet::clear() {
  if (bm_ != nullptr) roaring_bitmap_clear(bm_);
}

std::optional<Row> RowSet::min() const {
  if (empty()) return std::nullopt;
  return roaring_bitmap_minimum(bm_);
}

std::optional<Row> RowSet::max() const {
  if (empty()) return std::nullopt;
  return roaring_bitmap_maximum(bm_);
}

std::optional<uint64_t> RowSet::position(Row row) const {
  if (!contains(row)) return std::nullopt;
  return roaring_bitmap_rank(bm_, row) - 1;
}

std::optional<Row> RowSet::select(uint64_t i) const {
  if (bm_ == nullptr || i > UINT32_MAX) return std::nullopt;
  Row out;
  if (!roaring_bitmap_select(bm_, static_cast<uint32_t>(i), &out)) return std::nullopt;
  return out;
}

RowSet& RowSet::operator|=(const RowSet& other) {
  if (other.empty()) return *this;
  if (empty()) return *this = other;
  roaring_bitmap_or_inplace(bm_, other.bm_);
  return *this;
}

RowSet& RowSet::operator&=(const RowSet& other) {
  if (bm_ == nullptr) return *this;
  if (other.bm_ == nullptr) {
    clear();
    return *this;
  }
  roaring_bitmap_and_inplace(bm_, other.bm_);
  return *this;
}

RowSet& RowSet::operator-=(const RowSet& other) {
  if (bm_ == nullptr || other.bm_ == nullptr) return *this;
  roaring_bitmap_andnot_inplace(bm_, other.bm_);
  return *this;
}

RowSet operator|(const RowSet& a, const RowSet& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return RowSet(checked(roaring_bitmap_or(a.bm_, b.bm_)));
}

RowSet operator&(const RowSet& a, const RowSet& b) {
  if (a.empty() || b.empty()) return RowSet();
  return RowSet(checked(roaring_bitmap_and(a.bm_, b.bm_)));
}

RowSet operator-(const RowSet& a, const RowSet& b) {
  if (a.empty()) return RowSet();
  if (b.empty()) return a;
  return RowSet(checked(roaring_bitmap_andnot(a.bm_, b.bm_)));
}

bool operator==(const RowSet& a, const RowSet& b) {
  return roaring_bitmap_equals(view(a.bm_), view(b.bm_));
}

uint64_t RowSet::and_cardinality(const RowSet& other) const {
  if (empty() || other.empty()) return 0;
  return roaring_bitmap_and_cardinality(bm_, other.bm_);
}

bool RowSet::intersects(const RowSet& other) const {
  if (empty() || other.empty()) return false;
  return roaring_bitmap_intersect(bm_, other.bm_);
}

bool RowSet::is_subset_of(const RowSet& other) const {
  if (empty()) return true;
  if (other.empty()) return false;
  return roaring_bitmap_is_subset(bm_, other.bm_);
}

std::vector<Row> RowSet::to_vector() const {
  std::vector<Row> out(cardinality());
  if (!out.empty()) roaring_bitmap_to_uint32_array(bm_, out.data());
  return out;
}

RowSet::Cursor::Cursor(const RowSet& set) { roaring_init_iterator(view(set.bm_), &it_); }

}  // namespace brindlex
