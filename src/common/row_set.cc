#include "common/row_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/endian.h"

namespace brindlex {

static_assert(sizeof(RowSet) == 32, "the inline rows and their count fill half a cache line");

namespace {
// Out of line, so that the callers on hot paths stay small.
[[noreturn, gnu::cold, gnu::noinline]] void throw_bad_alloc() { throw std::bad_alloc(); }

// CRoaring reports allocation failure with a null pointer: thrown as
// std::bad_alloc, as any other failed allocation, before the set changes.
template <class T>
T* checked(T* p) {
  if (p == nullptr) [[unlikely]]
    throw_bad_alloc();
  return p;
}
constexpr size_t kBitsetWords = RowSet::kChunkWords;
constexpr size_t kBitsetBytes = kBitsetWords * sizeof(uint64_t);
constexpr uint32_t kMaxListCardinality = 4096;

// Set bits of n words, which may be unaligned bytes of a stored set. The
// bitmap library was built for plain x86-64 and counts bits in software, so
// the popcnt variant is chosen once per process from the processor's
// features. (A function pointer rather than an ifunc: sanitizer runtimes are
// not ready when the loader runs ifunc resolvers.)
template <class Count>
uint64_t popcount_words_with(const void* words, size_t n, Count count_word) {
  const char* bytes = static_cast<const char*>(words);
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    count += count_word(load_u64_le(bytes + 8 * i));
  }
  return count;
}

__attribute__((target("popcnt"))) uint64_t popcount_words_popcnt(const void* words, size_t n) {
  return popcount_words_with(words, n, [](uint64_t w) { return static_cast<uint64_t>(__builtin_popcountll(w)); });
}

uint64_t popcount_words_portable(const void* words, size_t n) {
  return popcount_words_with(words, n, [](uint64_t w) { return static_cast<uint64_t>(std::popcount(w)); });
}

uint64_t popcount_words(const void* words, size_t n) {
  static const auto count = __builtin_cpu_supports("popcnt") ? popcount_words_popcnt : popcount_words_portable;
  return count(words, n);
}

// Appends to `ra` the container of chunk `key` holding n members whose low
// values low(j), j < n, strictly ascend: a list with room for `spare` more
// values, or above 4096 members a bitset. Sized at once, the list is never
// grown value by value.
template <class Low>
void append_container(roaring_array_t& ra, uint16_t key, size_t n, size_t spare, const Low& low) {
  if (n > kMaxListCardinality) {
    bitset_container_t* bits = checked(bitset_container_create());
    for (size_t j = 0; j < n; ++j) {
      const uint16_t v = low(j);
      bits->array[v >> 6] |= uint64_t{1} << (v & 63);
    }
    bits->cardinality = static_cast<int32_t>(n);
    ra_append(&ra, key, bits, BITSET_CONTAINER_TYPE_CODE);
    return;
  }
  array_container_t* list = checked(array_container_create_given_capacity(static_cast<int32_t>(n + spare)));
  for (size_t j = 0; j < n; ++j) list->array[j] = low(j);
  list->cardinality = static_cast<int32_t>(n);
  ra_append(&ra, key, list, ARRAY_CONTAINER_TYPE_CODE);
}

uint16_t key_of(Row row) { return static_cast<uint16_t>(row >> 16); }

// A bitmap of the n strictly ascending rows, the chunk arrays and each
// container allocated once at their size; the last container has room for
// `spare` more values, for a set that goes on growing.
roaring_bitmap_t* bitmap_of_sorted(const Row* rows, size_t n, size_t spare) {
  uint32_t chunks = 0;
  for (size_t j = 0; j < n; ++j) chunks += j == 0 || key_of(rows[j]) != key_of(rows[j - 1]) ? 1 : 0;
  roaring_bitmap_t* bm = checked(chunks == 0 ? roaring_bitmap_create() : roaring_bitmap_create_with_capacity(chunks));
  for (size_t first = 0; first < n;) {
    const uint16_t key = key_of(rows[first]);
    size_t last = first + 1;
    while (last < n && key_of(rows[last]) == key) ++last;
    append_container(bm->high_low_container, key, last - first, last == n ? spare : 0,
                     [rows, first](size_t j) { return static_cast<uint16_t>(rows[first + j]); });
    first = last;
  }
  return bm;
}
}  // namespace

RowSet::RowSet(std::initializer_list<Row> rows) {
  for (Row r : rows) add(r);
}

RowSet::RowSet(const RowSet& other) : count_(other.count_) {
  std::memcpy(rows_, other.rows_, sizeof rows_);
  if (!is_inline()) set_bitmap(checked(roaring_bitmap_copy(other.bitmap())));
}

RowSet& RowSet::operator=(const RowSet& other) {
  if (this != &other) {
    RowSet copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The set outgrows its inline rows: the list gets as much room again, as the
// bitmap library's own growth would give it.
roaring_bitmap_t* RowSet::mutable_bitmap() {
  if (is_inline()) set_bitmap(bitmap_of_sorted(rows_, count_, count_));
  return bitmap();
}

// More chunks than inline rows cannot fit, and counting the members of a
// large bitmap would visit every container.
void RowSet::compact() {
  if (is_inline()) return;
  roaring_bitmap_t* const bm = bitmap();
  if (bm->high_low_container.size > static_cast<int32_t>(kInlineRows)) return;
  const uint64_t n = roaring_bitmap_get_cardinality(bm);
  if (n > kInlineRows) return;
  roaring_bitmap_to_uint32_array(bm, rows_);
  count_ = static_cast<uint32_t>(n);
  roaring_bitmap_free(bm);
}

void RowSet::release_if_empty() {
  if (!is_inline() && roaring_bitmap_is_empty(bitmap())) clear();
}

RowSet RowSet::range(uint64_t lo, uint64_t hi) {
  RowSet s;
  s.add_range(lo, hi);
  return s;
}

RowSet RowSet::from_sorted(const Row* rows, size_t n) {
  RowSet s;
  if (n <= kInlineRows) {
    if (n > 0) std::memcpy(s.rows_, rows, n * sizeof(Row));
    s.count_ = static_cast<uint32_t>(n);
  } else {
    s.set_bitmap(bitmap_of_sorted(rows, n, 0));
  }
  return s;
}

// Rows mostly arrive in ascending order, and most land in the last container:
// adding there directly skips the bitmap library's key search, its shared-
// container check and its call chain. Anything else goes the library's way.
void RowSet::add_slow(Row row) {
  if (is_inline()) {
    Row* const end = rows_ + count_;
    Row* const at = std::lower_bound(rows_, end, row);
    if (at != end && *at == row) return;
    if (count_ < kInlineRows) {
      std::memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof(Row));
      *at = row;
      ++count_;
      return;
    }
  }
  roaring_bitmap_t* const bm = mutable_bitmap();
  roaring_array_t& ra = bm->high_low_container;
  const int32_t last = ra.size - 1;
  if (last >= 0 && ra.keys[last] == key_of(row)) {
    const uint16_t low = static_cast<uint16_t>(row);
    if (ra.typecodes[last] == ARRAY_CONTAINER_TYPE_CODE) {
      array_container_t* list = static_cast<array_container_t*>(ra.containers[last]);
      const int32_t n = list->cardinality;
      if (n < list->capacity && (n == 0 || list->array[n - 1] < low)) {
        list->array[n] = low;
        list->cardinality = n + 1;
        return;
      }
    } else if (ra.typecodes[last] == BITSET_CONTAINER_TYPE_CODE) {
      bitset_container_t* bits = static_cast<bitset_container_t*>(ra.containers[last]);
      uint64_t& word = bits->array[low >> 6];
      const uint64_t bit = uint64_t{1} << (low & 63);
      bits->cardinality += (word & bit) == 0 ? 1 : 0;
      word |= bit;
      return;
    }
  }
  roaring_bitmap_add(bm, row);
}

void RowSet::add_ascending(std::span<const Row> rows) {
  size_t i = 0;
  while (i < rows.size()) {
    if (!is_inline()) {
      roaring_array_t& ra = bitmap()->high_low_container;
      const int32_t last = ra.size - 1;
      if (last >= 0 && ra.typecodes[last] == ARRAY_CONTAINER_TYPE_CODE && ra.keys[last] == key_of(rows[i])) {
        array_container_t* list = static_cast<array_container_t*>(ra.containers[last]);
        int32_t n = list->cardinality;
        if (n == 0 || list->array[n - 1] < static_cast<uint16_t>(rows[i])) {
          const uint16_t key = ra.keys[last];
          size_t j = i;
          for (; j < rows.size() && n < list->capacity && key_of(rows[j]) == key; ++j) {
            const uint16_t low = static_cast<uint16_t>(rows[j]);
            if (n == 0 || list->array[n - 1] != low) list->array[n++] = low;
          }
          list->cardinality = n;
          if (j > i) {
            i = j;
            continue;
          }
        }
      }
    }
    add(rows[i++]);
  }
}

void RowSet::prefetch_bitmap_add(int level) const {
  const roaring_bitmap_t* const bm = bitmap();
  if (level == 0) {
    __builtin_prefetch(bm);
    return;
  }
  const roaring_array_t& ra = bm->high_low_container;
  const int32_t last = ra.size - 1;
  if (last < 0) return;
  if (level == 1) {
    __builtin_prefetch(ra.containers + last);
    __builtin_prefetch(ra.keys + last);
    __builtin_prefetch(ra.typecodes + last);
  } else if (level == 2) {
    __builtin_prefetch(ra.containers[last]);
  } else if (ra.typecodes[last] == ARRAY_CONTAINER_TYPE_CODE) {
    const array_container_t* list = static_cast<const array_container_t*>(ra.containers[last]);
    __builtin_prefetch(list->array + list->cardinality);
  }
}

bool RowSet::add_checked(Row row) {
  if (!is_inline()) return roaring_bitmap_add_checked(bitmap(), row);
  if (contains(row)) return false;
  add(row);
  return true;
}

void RowSet::add_range(uint64_t lo, uint64_t hi) {
  if (hi > (uint64_t{1} << 32)) hi = uint64_t{1} << 32;
  if (lo >= hi) return;
  if (is_inline() && hi - lo <= kInlineRows) {
    for (uint64_t r = lo; r < hi; ++r) add(static_cast<Row>(r));
    return;
  }
  roaring_bitmap_add_range_closed(mutable_bitmap(), static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - 1));
}

void RowSet::remove(Row row) { remove_checked(row); }

bool RowSet::remove_checked(Row row) {
  if (!is_inline()) {
    const bool removed = roaring_bitmap_remove_checked(bitmap(), row);
    release_if_empty();
    return removed;
  }
  Row* const end = rows_ + count_;
  Row* const at = std::lower_bound(rows_, end, row);
  if (at == end || *at != row) return false;
  std::memmove(at, at + 1, static_cast<size_t>(end - at - 1) * sizeof(Row));
  --count_;
  return true;
}

void RowSet::clear() {
  if (!is_inline()) roaring_bitmap_free(bitmap());
  count_ = 0;
}

std::optional<Row> RowSet::min() const {
  if (empty()) return std::nullopt;
  return is_inline() ? rows_[0] : roaring_bitmap_minimum(bitmap());
}

std::optional<Row> RowSet::max() const {
  if (empty()) return std::nullopt;
  return is_inline() ? rows_[count_ - 1] : roaring_bitmap_maximum(bitmap());
}

uint64_t RowSet::rank(Row row) const {
  if (!is_inline()) return roaring_bitmap_rank(bitmap(), row);
  return static_cast<uint64_t>(std::upper_bound(rows_, rows_ + count_, row) - rows_);
}

std::optional<uint64_t> RowSet::position(Row row) const {
  if (!contains(row)) return std::nullopt;
  return rank(row) - 1;
}

std::optional<Row> RowSet::select(uint64_t i) const {
  if (is_inline()) {
    if (i >= count_) return std::nullopt;
    return rows_[i];
  }
  if (i > UINT32_MAX) return std::nullopt;
  Row out;
  if (!roaring_bitmap_select(bitmap(), static_cast<uint32_t>(i), &out)) return std::nullopt;
  return out;
}

// With an inline operand the algebra is a handful of lookups and adds; only
// two bitmaps go to the bitmap library.

RowSet RowSet::filtered(const RowSet& other, bool in_other) const {
  RowSet out;
  for (uint32_t i = 0; i < count_; ++i) {
    if (other.contains(rows_[i]) == in_other) out.rows_[out.count_++] = rows_[i];
  }
  return out;
}

RowSet& RowSet::operator|=(const RowSet& other) {
  if (other.is_inline()) {
    for (uint32_t i = 0; i < other.count_; ++i) add(other.rows_[i]);
  } else if (is_inline()) {
    RowSet merged(other);
    merged |= *this;
    *this = std::move(merged);
  } else {
    roaring_bitmap_or_inplace(bitmap(), other.bitmap());
  }
  return *this;
}

RowSet& RowSet::operator&=(const RowSet& other) {
  if (is_inline()) return *this = filtered(other, true);
  if (other.is_inline()) return *this = other.filtered(*this, true);
  roaring_bitmap_and_inplace(bitmap(), other.bitmap());
  release_if_empty();
  return *this;
}

RowSet& RowSet::operator-=(const RowSet& other) {
  // The bitmap library cannot take one bitmap as both operands.
  if (this == &other) {
    clear();
    return *this;
  }
  if (is_inline()) return *this = filtered(other, false);
  if (other.is_inline()) {
    for (uint32_t i = 0; i < other.count_; ++i) roaring_bitmap_remove(bitmap(), other.rows_[i]);
  } else {
    roaring_bitmap_andnot_inplace(bitmap(), other.bitmap());
  }
  release_if_empty();
  return *this;
}

RowSet operator|(const RowSet& a, const RowSet& b) {
  if (!a.is_inline() && !b.is_inline()) return RowSet(checked(roaring_bitmap_or(a.bitmap(), b.bitmap())));
  RowSet out(b.is_inline() ? a : b);
  out |= b.is_inline() ? b : a;
  return out;
}

RowSet operator&(const RowSet& a, const RowSet& b) {
  if (a.is_inline()) return a.filtered(b, true);
  if (b.is_inline()) return b.filtered(a, true);
  return RowSet(checked(roaring_bitmap_and(a.bitmap(), b.bitmap())));
}

RowSet operator-(const RowSet& a, const RowSet& b) {
  if (a.is_inline()) return a.filtered(b, false);
  if (!b.is_inline()) return RowSet(checked(roaring_bitmap_andnot(a.bitmap(), b.bitmap())));
  RowSet out(a);
  out -= b;
  return out;
}

bool operator==(const RowSet& a, const RowSet& b) {
  if (!a.is_inline() && !b.is_inline()) return roaring_bitmap_equals(a.bitmap(), b.bitmap());
  return a.cardinality() == b.cardinality() && a.is_subset_of(b);
}

uint64_t RowSet::and_cardinality(const RowSet& other) const {
  if (!is_inline() && !other.is_inline()) return roaring_bitmap_and_cardinality(bitmap(), other.bitmap());
  return (*this & other).count_;
}

bool RowSet::intersects(const RowSet& other) const {
  if (!is_inline() && !other.is_inline()) return roaring_bitmap_intersect(bitmap(), other.bitmap());
  return (*this & other).count_ != 0;
}

// A set larger than an inline one is no subset of it; else at most the
// inline rows are looked up.
bool RowSet::is_subset_of(const RowSet& other) const {
  if (!is_inline() && !other.is_inline()) return roaring_bitmap_is_subset(bitmap(), other.bitmap());
  if (cardinality() > other.cardinality()) return false;
  bool all = true;
  for_each([&](Row r) { return all = other.contains(r); });
  return all;
}

std::vector<Row> RowSet::to_vector() const {
  if (is_inline()) return std::vector<Row>(rows_, rows_ + count_);
  std::vector<Row> out(cardinality());
  if (!out.empty()) roaring_bitmap_to_uint32_array(bitmap(), out.data());
  return out;
}

RowSet::Cursor::Cursor(const RowSet& set) {
  if (set.is_inline()) {
    rows_ = set.rows_;
    end_ = set.count_;
  } else {
    roaring_init_iterator(set.bitmap(), &it_);
  }
}

void RowSet::Cursor::seek(Row row) {
  if (rows_ == nullptr) {
    roaring_move_uint32_iterator_equalorlarger(&it_, row);
  } else {
    at_ = static_cast<uint32_t>(std::lower_bound(rows_, rows_ + end_, row) - rows_);
  }
}

// Portable serialisation.
//
// Written layout (never with run containers): u32 cookie 12346, u32 container
// count n, n x (u16 key, u16 cardinality - 1), n x u32 byte offset of each
// container from the start, then the containers in key order: more than 4096
// values as 1024 little-endian u64 words (bit i of word j = low value 64j + i),
// else the low 16-bit values ascending as u16.
//
// The reader also takes cookie 12347 (count in the high 16 bits, run flags,
// offsets only from 4 containers on). It checks what CRoaring's own
// deserialiser trusts (key order, list order, bitset cardinality, run bounds)
// and builds the containers directly, without going through value inserts.
namespace {

constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieRuns = 12347;
constexpr uint32_t kMaxContainers = 65536;
constexpr uint32_t kNoOffsetThreshold = 4;

struct ContainerView {
  const void* container;
  uint8_t type;
  uint32_t cardinality;
};

ContainerView container_view(const roaring_array_t& ra, int32_t i) {
  uint8_t type = ra.typecodes[i];
  const void* c = container_unwrap_shared(ra.containers[i], &type);
  return {c, type, static_cast<uint32_t>(container_get_cardinality(c, type))};
}

size_t container_bytes(uint32_t cardinality) {
  return cardinality > kMaxListCardinality ? kBitsetBytes : 2 * size_t{cardinality};
}

// Expand runs (start, length - 1), ascending and disjoint, into the bitset
// or the list form of a container; run_at(i) gives run i as an rle16_t.
template <class RunAt>
void runs_to_bitset(uint32_t n_runs, const RunAt& run_at, uint64_t* words) {
  for (uint32_t i = 0; i < n_runs; ++i) {
    const rle16_t run = run_at(i);
    bitset_set_lenrange(words, run.value, run.length);
  }
}

template <class RunAt>
void runs_to_list(uint32_t n_runs, const RunAt& run_at, uint16_t* out) {
  for (uint32_t i = 0; i < n_runs; ++i) {
    const rle16_t run = run_at(i);
    const uint32_t last = uint32_t{run.value} + run.length;
    for (uint32_t v = run.value; v <= last; ++v) *out++ = static_cast<uint16_t>(v);
  }
}

// Writes a run container in the value form its cardinality calls for.
char* write_run_container(const run_container_t* run, uint32_t cardinality, char* p) {
  const auto run_at = [run](uint32_t i) { return run->runs[i]; };
  const uint32_t n_runs = static_cast<uint32_t>(run->n_runs);
  if (cardinality > kMaxListCardinality) {
    uint64_t words[kBitsetWords] = {};
    runs_to_bitset(n_runs, run_at, words);
    std::memcpy(p, words, kBitsetBytes);
    return p + kBitsetBytes;
  }
  uint16_t values[kMaxListCardinality];
  runs_to_list(n_runs, run_at, values);
  std::memcpy(p, values, 2 * size_t{cardinality});
  return p + 2 * size_t{cardinality};
}

char* write_container(const ContainerView& c, char* p) {
  switch (c.type) {
    case BITSET_CONTAINER_TYPE_CODE:
      std::memcpy(p, static_cast<const bitset_container_t*>(c.container)->array, kBitsetBytes);
      return p + kBitsetBytes;
    case ARRAY_CONTAINER_TYPE_CODE:
      std::memcpy(p, static_cast<const array_container_t*>(c.container)->array, 2 * size_t{c.cardinality});
      return p + 2 * size_t{c.cardinality};
    default: return write_run_container(static_cast<const run_container_t*>(c.container), c.cardinality, p);
  }
}

// A bounds-checked cursor over the serialised bytes.
class PortableInput {
 public:
  explicit PortableInput(std::string_view bytes) : p_(bytes.data()), left_(bytes.size()) {}
  // The next n bytes, or null when fewer remain.
  const char* take(size_t n) {
    if (n > left_) return nullptr;
    const char* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }

 private:
  const char* p_;
  size_t left_;
};

using DecodedContainer = Result<std::pair<void*, uint8_t>, std::string>;

std::string failure(const char* text) { return std::string(text); }
constexpr const char* kShortRead = "failed to fill whole buffer";
constexpr const char* kKeysNotAscending = "containers are not in ascending key order";
constexpr const char* kListNotAscending = "list container values do not strictly ascend";

// Whether n little-endian u16 values strictly ascend, in one pass; with
// kCopy they are copied to out on the way. Each step takes eight values and
// their predecessors at once (SSE2 has only signed 16-bit compares, so both
// sides are shifted by 0x8000).
template <bool kCopy>
bool ascending_values(const char* values, uint32_t n, uint16_t* out) {
  if (n == 0) return true;
  if constexpr (kCopy) out[0] = load_u16_le(values);
  uint32_t i = 1;
  bool ascending = true;
#if defined(__SSE2__)
  const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
  __m128i rises = _mm_set1_epi16(-1);
  for (; i + 8 <= n; i += 8) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 2 * i));
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 2 * i - 2));
    rises = _mm_and_si128(rises, _mm_cmpgt_epi16(_mm_xor_si128(raw, bias), _mm_xor_si128(prev, bias)));
    if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), raw);
  }
  ascending = _mm_movemask_epi8(rises) == 0xFFFF;
#endif
  for (; i < n; ++i) {
    const uint16_t value = load_u16_le(values + 2 * i);
    if constexpr (kCopy) out[i] = value;
    ascending &= value > load_u16_le(values + 2 * i - 2);
  }
  return ascending;
}

bool copy_ascending(const char* values, uint32_t n, uint16_t* out) { return ascending_values<true>(values, n, out); }
bool values_ascend(const char* values, uint32_t n) { return ascending_values<false>(values, n, nullptr); }

// A list (at most 4096 values) or bitset container of the header's cardinality.
DecodedContainer read_value_container(PortableInput& in, uint32_t cardinality) {
  if (cardinality > kMaxListCardinality) {
    const char* words = in.take(kBitsetBytes);
    if (words == nullptr) return failure(kShortRead);
    if (popcount_words(words, kBitsetWords) != cardinality) {
      return failure("bitset container cardinality differs from its header");
    }
    bitset_container_t* bits = checked(bitset_container_create());
    std::memcpy(bits->array, words, kBitsetBytes);
    bits->cardinality = static_cast<int32_t>(cardinality);
    return std::pair<void*, uint8_t>(bits, BITSET_CONTAINER_TYPE_CODE);
  }
  const char* values = in.take(2 * size_t{cardinality});
  if (values == nullptr) return failure(kShortRead);
  array_container_t* list = checked(array_container_create_given_capacity(static_cast<int32_t>(cardinality)));
  if (!copy_ascending(values, cardinality, list->array)) {
    array_container_free(list);
    return failure(kListNotAscending);
  }
  list->cardinality = static_cast<int32_t>(cardinality);
  return std::pair<void*, uint8_t>(list, ARRAY_CONTAINER_TYPE_CODE);
}

// A run container: u16 run count r, then r x (u16 start, u16 length - 1).
// The runs must ascend without overlap inside the block; they are expanded to
// a list or, above 4096 values, a bitset container.
// The cookie, container count, run flags and header of a serialisation,
// with its offsets skipped where it has them.
struct PortableHeader {
  uint32_t count;
  const char* run_flags;  // null without run containers
  const char* header;     // per container: u16 key, u16 cardinality - 1

  // Of container i < count.
  uint16_t key(uint32_t i) const { return load_u16_le(header + 4 * i); }
  uint32_t cardinality(uint32_t i) const { return uint32_t{load_u16_le(header + 4 * i + 2)} + 1; }
  bool is_run(uint32_t i) const {
    return run_flags != nullptr && ((static_cast<uint8_t>(run_flags[i / 8]) >> (i % 8)) & 1) != 0;
  }
};
Result<PortableHeader, std::string> read_portable_header(PortableInput& in) {
  const char* cookie_bytes = in.take(4);
  if (cookie_bytes == nullptr) return failure(kShortRead);
  const uint32_t cookie = load_u32_le(cookie_bytes);
  uint32_t count;
  const char* run_flags = nullptr;
  if (cookie == kCookieNoRuns) {
    const char* count_bytes = in.take(4);
    if (count_bytes == nullptr) return failure(kShortRead);
    count = load_u32_le(count_bytes);
    if (count > kMaxContainers) return failure("size is greater than supported");
  } else if ((cookie & 0xFFFF) == kCookieRuns) {
    count = (cookie >> 16) + 1;
    run_flags = in.take((count + 7) / 8);
    if (run_flags == nullptr) return failure(kShortRead);
  } else {
    return failure("unknown cookie value");
  }
  const char* header = in.take(4 * size_t{count});
  if (header == nullptr) return failure(kShortRead);
  if ((run_flags == nullptr || count >= kNoOffsetThreshold) && in.take(4 * size_t{count}) == nullptr) {
    return failure(kShortRead);
  }
  return PortableHeader{count, run_flags, header};
}

// Checks the runs of a run container: u16 run count r, then r x (u16
// start, u16 length - 1), ascending without overlap inside the block.
// Answers where they lie, their count and the values they cover.
struct CheckedRuns {
  const char* runs;
  uint32_t n_runs;
  uint32_t total;
};
Result<CheckedRuns, std::string> check_runs(PortableInput& in) {
  const char* head = in.take(2);
  if (head == nullptr) return failure(kShortRead);
  const uint32_t n_runs = load_u16_le(head);
  const char* runs = in.take(4 * size_t{n_runs});
  if (runs == nullptr) return failure(kShortRead);
  if (n_runs == 0) return failure("run container holds no run");
  uint32_t total = 0;
  int64_t previous_last = -1;
  for (uint32_t i = 0; i < n_runs; ++i) {
    const uint32_t value = load_u16_le(runs + 4 * i);
    const uint32_t length = load_u16_le(runs + 4 * i + 2);
    const uint32_t last = value + length;
    if (last > 0xFFFF || int64_t{value} <= previous_last) {
      return failure("run container runs overlap or leave their block");
    }
    previous_last = last;
    total += length + 1;
  }
  return CheckedRuns{runs, n_runs, total};
}

// A run container, expanded to a list or, above 4096 values, a bitset
// container.
DecodedContainer read_run_container(PortableInput& in) {
  Result<CheckedRuns, std::string> checked_runs = check_runs(in);
  if (!checked_runs.ok()) return std::move(checked_runs).error();
  const auto [runs_at, n_runs, total] = *checked_runs;
  const auto run_at = [runs = runs_at](uint32_t i) {
    return rle16_t{load_u16_le(runs + 4 * i), load_u16_le(runs + 4 * i + 2)};
  };
  if (total > kMaxListCardinality) {
    bitset_container_t* bits = checked(bitset_container_create());
    runs_to_bitset(n_runs, run_at, bits->array);
    bits->cardinality = static_cast<int32_t>(total);
    return std::pair<void*, uint8_t>(bits, BITSET_CONTAINER_TYPE_CODE);
  }
  array_container_t* list = checked(array_container_create_given_capacity(static_cast<int32_t>(total)));
  runs_to_list(n_runs, run_at, list->array);
  list->cardinality = static_cast<int32_t>(total);
  return std::pair<void*, uint8_t>(list, ARRAY_CONTAINER_TYPE_CODE);
}

}  // namespace

size_t RowSet::portable_size() const {
  if (is_inline()) return 8 + 8 * chunk_count() + 2 * size_t{count_};
  const roaring_array_t& ra = bitmap()->high_low_container;
  size_t size = 8 + 8 * size_t(ra.size);
  for (int32_t i = 0; i < ra.size; ++i) size += container_bytes(container_view(ra, i).cardinality);
  return size;
}

// An inline chunk is written as the list its bitmap form would hold, so that
// equal sets encode alike whatever their form.
void RowSet::encode_portable(std::string& out) const {
  const size_t start = out.size();
  out.resize(start + portable_size());
  char* const base = out.data() + start;
  const size_t n = chunk_count();
  store_u32_le(base, kCookieNoRuns);
  store_u32_le(base + 4, static_cast<uint32_t>(n));
  char* const header = base + 8;
  char* const offsets = header + 4 * n;
  char* p = offsets + 4 * n;
  // The header entry and offset of chunk i, whose values follow at p.
  const auto begin_chunk = [&](size_t i, uint16_t key, uint32_t cardinality) {
    store_u16_le(header + 4 * i, key);
    store_u16_le(header + 4 * i + 2, static_cast<uint16_t>(cardinality - 1));
    store_u32_le(offsets + 4 * i, static_cast<uint32_t>(p - base));
  };
  if (is_inline()) {
    for (size_t i = 0; i < n; ++i) {
      const auto [first, last] = inline_chunk(i);
      begin_chunk(i, key_of(rows_[first]), last - first);
      for (uint32_t j = first; j < last; ++j, p += 2) store_u16_le(p, static_cast<uint16_t>(rows_[j]));
    }
    return;
  }
  const roaring_array_t& ra = bitmap()->high_low_container;
  for (size_t i = 0; i < n; ++i) {
    const ContainerView c = container_view(ra, static_cast<int32_t>(i));
    begin_chunk(i, ra.keys[i], c.cardinality);
    p = write_container(c, p);
  }
}

Result<RowSet, std::string> RowSet::decode_portable(std::string_view bytes) {
  PortableInput in(bytes);
  Result<PortableHeader, std::string> head = read_portable_header(in);
  if (!head.ok()) return std::move(head).error();
  const PortableHeader& h = *head;
  const uint32_t count = h.count;
  if (count == 0) return RowSet();

  // Most stored sets hold a handful of rows. Those that fit the inline form
  // are read straight into it, without a bitmap built and freed on the way;
  // the checks, in their order, are those of the bitmap path below.
  if (h.run_flags == nullptr && count <= kInlineRows) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += h.cardinality(i);
    if (total <= kInlineRows) {
      RowSet set;
      int32_t previous_key = -1;
      for (uint32_t i = 0; i < count; ++i) {
        const uint16_t key = h.key(i);
        if (int32_t{key} <= previous_key) return failure(kKeysNotAscending);
        previous_key = key;
        const uint32_t cardinality = h.cardinality(i);
        const char* values = in.take(2 * size_t{cardinality});
        if (values == nullptr) return failure(kShortRead);
        for (uint32_t j = 0; j < cardinality; ++j) {
          const uint16_t value = load_u16_le(values + 2 * j);
          if (j > 0 && value <= load_u16_le(values + 2 * j - 2)) return failure(kListNotAscending);
          set.rows_[set.count_++] = (Row{key} << 16) | value;
        }
      }
      return set;
    }
  }

  // Every container goes into the set as soon as it is built, so a failure
  // later on frees it with the set.
  RowSet set;
  set.set_bitmap(checked(roaring_bitmap_create_with_capacity(count)));
  int32_t previous_key = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t key = h.key(i);
    if (int32_t{key} <= previous_key) return failure(kKeysNotAscending);
    previous_key = key;
    DecodedContainer c = h.is_run(i) ? read_run_container(in) : read_value_container(in, h.cardinality(i));
    if (!c.ok()) return std::move(c).error();
    ra_append(&set.bitmap()->high_low_container, key, c->first, c->second);
  }
  set.compact();
  return set;
}

// The checks of decode_portable's bitmap path, in its order; its inline
// path makes the same checks in the same order, so the two accept alike.
Result<uint64_t, std::string> RowSet::check_portable(std::string_view bytes) {
  PortableInput in(bytes);
  Result<PortableHeader, std::string> head = read_portable_header(in);
  if (!head.ok()) return std::move(head).error();
  const PortableHeader& h = *head;
  uint64_t total = 0;
  int32_t previous_key = -1;
  for (uint32_t i = 0; i < h.count; ++i) {
    const uint16_t key = h.key(i);
    if (int32_t{key} <= previous_key) return failure(kKeysNotAscending);
    previous_key = key;
    if (h.is_run(i)) {
      Result<CheckedRuns, std::string> runs = check_runs(in);
      if (!runs.ok()) return std::move(runs).error();
      total += runs->total;
      continue;
    }
    const uint32_t cardinality = h.cardinality(i);
    if (cardinality > kMaxListCardinality) {
      const char* words = in.take(kBitsetBytes);
      if (words == nullptr) return failure(kShortRead);
      if (popcount_words(words, kBitsetWords) != cardinality) {
        return failure("bitset container cardinality differs from its header");
      }
    } else {
      const char* values = in.take(2 * size_t{cardinality});
      if (values == nullptr) return failure(kShortRead);
      if (!values_ascend(values, cardinality)) return failure(kListNotAscending);
    }
    total += cardinality;
  }
  return total;
}

// Chunks as flat words.

namespace {

// Sets the bits of the low values [v, end) in a chunk's words.
void set_bits(const uint16_t* v, const uint16_t* end, uint64_t* words) {
  for (; v != end; ++v) words[*v >> 6] |= uint64_t{1} << (*v & 63);
}

// Writes the positions of the set bits of words[0..kBitsetWords), ascending.
void words_to_values(const uint64_t* words, uint16_t* out) {
  for (size_t w = 0; w < kBitsetWords; ++w) {
    for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      *out++ = static_cast<uint16_t>(64 * w + static_cast<size_t>(std::countr_zero(bits)));
    }
  }
}

}  // namespace

size_t RowSet::chunk_count() const {
  if (!is_inline()) return static_cast<size_t>(bitmap()->high_low_container.size);
  size_t n = 0;
  for (uint32_t j = 0; j < count_; ++j) n += j == 0 || key_of(rows_[j]) != key_of(rows_[j - 1]) ? 1 : 0;
  return n;
}

std::pair<uint32_t, uint32_t> RowSet::inline_chunk(size_t i) const {
  uint32_t first = 0, last = 0;
  for (size_t c = 0; c <= i; ++c) {
    first = last++;
    while (last < count_ && key_of(rows_[last]) == key_of(rows_[first])) ++last;
  }
  return {first, last};
}

uint16_t RowSet::chunk_key(size_t i) const {
  if (!is_inline()) return bitmap()->high_low_container.keys[i];
  return key_of(rows_[inline_chunk(i).first]);
}

std::optional<size_t> RowSet::find_chunk(uint16_t key) const {
  if (is_inline()) {
    for (size_t i = 0, n = chunk_count(); i < n; ++i) {
      if (chunk_key(i) == key) return i;
    }
    return std::nullopt;
  }
  const int32_t i = ra_get_index(&bitmap()->high_low_container, key);
  if (i < 0) return std::nullopt;
  return static_cast<size_t>(i);
}

namespace {

// The words of a chunk held as the ascending list [v, end), in scratch; only
// the blocks selected by `blocks` are filled in.
const uint64_t* list_words(const uint16_t* v, const uint16_t* const end, uint64_t* scratch, uint64_t blocks) {
  constexpr size_t kBlockWords = RowSet::kChunkBlockWords;
  // For a few selected blocks, searching the sorted list for each block's
  // values beats setting them all.
  if (std::popcount(blocks) > 8) {
    std::memset(scratch, 0, kBitsetBytes);
    set_bits(v, end, scratch);
    return scratch;
  }
  constexpr uint32_t kBlockRows = 64 * kBlockWords;
  for (uint64_t m = blocks; m != 0; m &= m - 1) {
    const uint32_t block = static_cast<uint32_t>(std::countr_zero(m));
    std::memset(scratch + block * kBlockWords, 0, kBlockWords * sizeof(uint64_t));
    v = std::lower_bound(v, end, block * kBlockRows);
    const uint16_t* const block_end = std::lower_bound(v, end, (block + 1) * kBlockRows);
    set_bits(v, block_end, scratch);
    v = block_end;
  }
  return scratch;
}

}  // namespace

const uint64_t* RowSet::chunk_words(size_t i, uint64_t* scratch, uint64_t blocks) const {
  static constexpr std::array<uint64_t, kChunkWords> kFull = [] {
    std::array<uint64_t, kChunkWords> words{};
    words.fill(~uint64_t{0});
    return words;
  }();
  if (is_inline()) {
    uint16_t values[kInlineRows];
    return list_words(values, values + chunk_values(i, values), scratch, blocks);
  }
  const roaring_array_t& ra = bitmap()->high_low_container;
  uint8_t type = ra.typecodes[i];
  const void* c = container_unwrap_shared(ra.containers[i], &type);
  if (type == BITSET_CONTAINER_TYPE_CODE) return static_cast<const bitset_container_t*>(c)->array;
  if (type == ARRAY_CONTAINER_TYPE_CODE) {
    const array_container_t* list = static_cast<const array_container_t*>(c);
    return list_words(list->array, list->array + list->cardinality, scratch, blocks);
  }
  const run_container_t* run = static_cast<const run_container_t*>(c);
  // Ranges (RowSet::range, add_range) are held as runs; a full chunk is one.
  if (run->n_runs == 1 && run->runs[0].value == 0 && run->runs[0].length == 0xFFFF) return kFull.data();
  std::memset(scratch, 0, kBitsetBytes);
  runs_to_bitset(
      static_cast<uint32_t>(run->n_runs), [run](uint32_t j) { return run->runs[j]; }, scratch);
  return scratch;
}

size_t RowSet::chunk_values(size_t i, uint16_t* out) const {
  if (is_inline()) {
    const auto [first, last] = inline_chunk(i);
    for (uint32_t j = first; j < last; ++j) *out++ = static_cast<uint16_t>(rows_[j]);
    return last - first;
  }
  const ContainerView c = container_view(bitmap()->high_low_container, static_cast<int32_t>(i));
  switch (c.type) {
    case BITSET_CONTAINER_TYPE_CODE:
      words_to_values(static_cast<const bitset_container_t*>(c.container)->array, out);
      break;
    case ARRAY_CONTAINER_TYPE_CODE:
      std::memcpy(out, static_cast<const array_container_t*>(c.container)->array, 2 * size_t{c.cardinality});
      break;
    default: {
      const run_container_t* run = static_cast<const run_container_t*>(c.container);
      runs_to_list(
          static_cast<uint32_t>(run->n_runs), [run](uint32_t j) { return run->runs[j]; }, out);
    }
  }
  return c.cardinality;
}

// The chunk's key must be above those present: appending in key order keeps
// the containers sorted without a search.
void RowSet::check_append_key(uint16_t key) const {
  const size_t n = chunk_count();
  if (n > 0 && chunk_key(n - 1) >= key) std::abort();
}

void RowSet::append_chunk(uint16_t key, const uint64_t* words) {
  const uint32_t n = static_cast<uint32_t>(popcount_words(words, kChunkWords));
  if (n == 0) return;
  if (n <= kInlineRows) {
    uint16_t values[kInlineRows];
    words_to_values(words, values);
    append_chunk_values(key, values, n);
    return;
  }
  check_append_key(key);
  roaring_array_t& ra = mutable_bitmap()->high_low_container;
  if (n > kMaxListCardinality) {
    bitset_container_t* bits = checked(bitset_container_create());
    std::memcpy(bits->array, words, kBitsetBytes);
    bits->cardinality = static_cast<int32_t>(n);
    ra_append(&ra, key, bits, BITSET_CONTAINER_TYPE_CODE);
    return;
  }
  array_container_t* list = checked(array_container_create_given_capacity(static_cast<int32_t>(n)));
  words_to_values(words, list->array);
  list->cardinality = static_cast<int32_t>(n);
  ra_append(&ra, key, list, ARRAY_CONTAINER_TYPE_CODE);
}

void RowSet::append_chunk_values(uint16_t key, const uint16_t* values, size_t n) {
  if (n == 0) return;
  check_append_key(key);
  if (is_inline() && n <= kInlineRows - count_) {
    for (size_t j = 0; j < n; ++j) rows_[count_++] = (Row{key} << 16) | values[j];
    return;
  }
  append_container(mutable_bitmap()->high_low_container, key, n, 0, [values](size_t j) { return values[j]; });
}

uint64_t RowSet::count_bits(const uint64_t* words, size_t n) { return popcount_words(words, n); }

uint32_t RowSet::chunk_cardinality(size_t i) const {
  if (is_inline()) {
    const auto [first, last] = inline_chunk(i);
    return last - first;
  }
  return container_view(bitmap()->high_low_container, static_cast<int32_t>(i)).cardinality;
}

namespace {

// Sets member[j] to test(j) for j < n and answers the number of members. No
// test depends on an earlier one's answer, so the loads of a bitset's words
// overlap.
template <class Test>
size_t test_each(size_t n, uint8_t* member, const Test& test) {
  size_t members = 0;
  for (size_t j = 0; j < n; ++j) {
    const uint8_t in = test(j) ? 1 : 0;
    member[j] = in;
    members += in;
  }
  return members;
}

size_t words_contain(const uint64_t* words, const uint16_t* v, size_t n, uint8_t* member) {
  return test_each(n, member, [&](size_t j) { return (words[v[j] >> 6] >> (v[j] & 63)) & 1; });
}

// Membership of the ascending v[0..n) in the ascending list [p, end).
size_t list_contains(const uint16_t* p, const uint16_t* const end, const uint16_t* v, size_t n, uint8_t* member) {
  return test_each(n, member, [&](size_t j) {
    // Gallop to the first list value >= v[j], then search the last stride.
    size_t stride = 1;
    while (stride < static_cast<size_t>(end - p) && p[stride - 1] < v[j]) stride *= 2;
    p = std::lower_bound(p, p + std::min(stride, static_cast<size_t>(end - p)), v[j]);
    return p != end && *p == v[j];
  });
}

}  // namespace

size_t RowSet::chunk_contains(size_t i, const uint16_t* v, size_t n, uint8_t* member) const {
  // An inline chunk is too short to be worth spreading to words.
  if (is_inline()) {
    uint16_t values[kInlineRows];
    return list_contains(values, values + chunk_values(i, values), v, n, member);
  }
  const roaring_array_t& ra = bitmap()->high_low_container;
  uint8_t type = ra.typecodes[i];
  const void* c = container_unwrap_shared(ra.containers[i], &type);
  if (type == BITSET_CONTAINER_TYPE_CODE) {
    return words_contain(static_cast<const bitset_container_t*>(c)->array, v, n, member);
  }
  if (type == ARRAY_CONTAINER_TYPE_CODE) {
    const array_container_t* list = static_cast<const array_container_t*>(c);
    const uint16_t* const p = list->array;
    // A gallop through the list costs some 5 to 10 ns per value, spreading
    // the list to words first about 0.6 ns per list member (measured): the
    // spread pays off once the values are more than a quarter of the list.
    if (static_cast<size_t>(list->cardinality) <= 4 * n) {
      uint64_t words[kBitsetWords] = {};
      set_bits(p, p + list->cardinality, words);
      return words_contain(words, v, n, member);
    }
    return list_contains(p, p + list->cardinality, v, n, member);
  }
  const run_container_t* run = static_cast<const run_container_t*>(c);
  const rle16_t* r = run->runs;
  const rle16_t* const end = r + run->n_runs;
  return test_each(n, member, [&](size_t j) {
    // The first run that ends at or after the value.
    while (r != end && uint32_t{r->value} + r->length < v[j]) ++r;
    return r != end && r->value <= v[j];
  });
}

}  // namespace brindlex
