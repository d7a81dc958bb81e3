#include "index/bsi.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "common/dcheck.h"

namespace brindlex {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr uint32_t kSignBit32 = uint32_t{1} << 31;

// The highest set bit position of a key, 0 for 0.
uint8_t highest_bit(uint64_t k) { return static_cast<uint8_t>(k == 0 ? 0 : 63 - std::countl_zero(k)); }

bool bit_set(uint64_t k, int i) { return ((k >> i) & 1) != 0; }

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

double bsi_key_to_value(uint64_t key) { return std::bit_cast<double>(key >= kSignBit ? key & ~kSignBit : ~key); }

BitSlicedIndex::BitSlicedIndex(const BitSlicedIndex& other)
    : existence_(other.existence_),
      keys_(other.keys_),
      slices_(other.slices_ != nullptr ? std::make_unique<Slices>(*other.slices_) : nullptr),
      min_key_(other.min_key_),
      max_key_(other.max_key_),
      top_bit_(other.top_bit_) {}

BitSlicedIndex& BitSlicedIndex::operator=(const BitSlicedIndex& other) {
  if (this != &other) *this = BitSlicedIndex(other);
  return *this;
}

// A moved-from index is empty, as a moved-from row set is.
BitSlicedIndex::BitSlicedIndex(BitSlicedIndex&& other) noexcept
    : existence_(std::move(other.existence_)),
      keys_(std::move(other.keys_)),
      slices_(std::move(other.slices_)),
      min_key_(std::exchange(other.min_key_, UINT64_MAX)),
      max_key_(std::exchange(other.max_key_, 0)),
      top_bit_(std::exchange(other.top_bit_, 0)) {
  other.keys_.clear();
}

BitSlicedIndex& BitSlicedIndex::operator=(BitSlicedIndex&& other) noexcept {
  if (this != &other) {
    existence_ = std::move(other.existence_);
    keys_ = std::move(other.keys_);
    other.keys_.clear();
    slices_ = std::move(other.slices_);
    min_key_ = std::exchange(other.min_key_, UINT64_MAX);
    max_key_ = std::exchange(other.max_key_, 0);
    top_bit_ = std::exchange(other.top_bit_, 0);
  }
  return *this;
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
  if (existence.cardinality() <= kListedRows) {
    existence.for_each([&](Row row) {
      uint64_t k = 0;
      for (size_t i = 0; i <= top_bit; ++i) {
        if (slices[i].contains(row)) k |= uint64_t{1} << i;
      }
      index.keys_.push_back(k);
    });
  } else {
    index.slices_ = std::make_unique<Slices>();
    for (size_t i = 0; i < kBsiSlices; ++i) (*index.slices_)[i] = std::move(slices[i]);
  }
  index.existence_ = std::move(existence);
  index.min_key_ = min_key;
  index.max_key_ = max_key;
  index.top_bit_ = top_bit;
  return index;
}

const BitSlicedIndex::Slices& BitSlicedIndex::slices(Slices& scratch) const {
  if (sliced()) return *slices_;
  for (RowSet& slice : scratch) slice.clear();
  size_t j = 0;
  existence_.for_each([&](Row row) {
    for (uint64_t bits = keys_[j++]; bits != 0; bits &= bits - 1) scratch[std::countr_zero(bits)].add(row);
  });
  return scratch;
}

uint64_t BitSlicedIndex::key_of(Row row) const {
  if (!sliced()) return keys_[*existence_.position(row)];
  uint64_t k = 0;
  for (int i = 0; i <= top_bit_; ++i) {
    if ((*slices_)[i].contains(row)) k |= uint64_t{1} << i;
  }
  return k;
}

void BitSlicedIndex::slice_listed_keys() {
  auto built = std::make_unique<Slices>();
  slices(*built);
  slices_ = std::move(built);
  keys_.clear();
}

bool operator==(const BitSlicedIndex& a, const BitSlicedIndex& b) {
  if (a.existence_ != b.existence_ || a.min_key_ != b.min_key_ || a.max_key_ != b.max_key_ ||
      a.top_bit_ != b.top_bit_) {
    return false;
  }
  if (a.sliced() && b.sliced()) return *a.slices_ == *b.slices_;
  bool same = true;
  a.existence_.for_each([&](Row row) { return same = a.key_of(row) == b.key_of(row); });
  return same;
}

void bsi_insert(BitSlicedIndex& index, Row row, double value) {
  if (std::isnan(value)) return;
  const uint64_t k = bsi_key(value);
  index.min_key_ = std::min(index.min_key_, k);
  index.max_key_ = std::max(index.max_key_, k);
  index.top_bit_ = std::max(index.top_bit_, highest_bit(k));
  if (!index.sliced()) {
    // A row inserted twice gets the union of its keys' bits, as in slices.
    if (const std::optional<uint64_t> at = index.existence_.position(row)) {
      index.keys_[*at] |= k;
      return;
    }
    if (index.keys_.size() < BitSlicedIndex::kListedRows) {
      index.existence_.add(row);
      const uint64_t at = *index.existence_.position(row);
      index.keys_.insert(index.keys_.begin() + static_cast<std::ptrdiff_t>(at), k);
      return;
    }
    index.slice_listed_keys();
  }
  index.existence_.add(row);
  for (uint64_t bits = k; bits != 0; bits &= bits - 1) (*index.slices_)[std::countr_zero(bits)].add(row);
}

void bsi_remove(BitSlicedIndex& index, Row row) {
  if (!index.sliced()) {
    const std::optional<uint64_t> at = index.existence_.position(row);
    if (!at) return;
    index.existence_.remove(row);
    index.keys_.erase(index.keys_.begin() + static_cast<std::ptrdiff_t>(*at));
    return;
  }
  // Slices are subsets of existence, so a row without a value is in none.
  if (!index.existence_.remove_checked(row)) return;
  for (int i = 0; i <= index.top_bit_; ++i) (*index.slices_)[i].remove(row);
}

std::optional<double> bsi_value(const BitSlicedIndex& index, Row row) {
  if (!index.existence().contains(row)) return std::nullopt;
  return bsi_key_to_value(index.key_of(row));
}

// The queries walk the slices with a working set e, the rows whose key agrees
// with the bound on every bit looked at so far, and stop once e is empty.
// A row's answer depends on its own key alone, so each chunk (2^16 rows, one
// bitmap container) of existence ∩ candidates is walked by itself: over flat
// words while e is large, over a list of its rows while it is small. The word
// loops keep no cardinality (the bitmap library counts one on every dense
// operation); each chunk's answer is counted once, when it becomes a
// container of the result.
namespace {

constexpr size_t kWords = RowSet::kChunkWords;
constexpr size_t kBlockWords = RowSet::kChunkBlockWords;
constexpr size_t kBlocks = kWords / kBlockWords;
static_assert(kBlocks == 64, "one mask bit per block");
// A list step costs a few cycles per row (a probe of the slice), a word step
// over a whole chunk about as much as a list step over 512 rows; starting
// with words adds passes over the whole chunk that a list start avoids.
constexpr size_t kListRows = 1024;        // a chunk walk starts as a list
constexpr size_t kWordsToListRows = 512;  // a word walk turns into a list

// Two words, one SSE2 operation. Loads and stores go through memcpy: a
// container's words carry no alignment promise.
typedef uint64_t Lanes __attribute__((vector_size(16)));
constexpr size_t kLaneWords = sizeof(Lanes) / sizeof(uint64_t);

Lanes load(const uint64_t* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store(uint64_t* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
bool is_zero(Lanes v) { return (v[0] | v[1]) == 0; }

Lanes keep_set(Lanes e, Lanes s) { return e & s; }
Lanes drop_set(Lanes e, Lanes s) { return e & ~s; }
Lanes rows_set(Lanes s) { return s; }
Lanes rows_clear(Lanes s) { return ~s; }

// A slice's container for one chunk; rows = 0 when the slice has none.
struct SliceChunk {
  const RowSet& slice;
  size_t chunk;
  uint32_t rows;
};

SliceChunk slice_chunk(const RowSet& slice, uint16_t key) {
  const std::optional<size_t> c = slice.find_chunk(key);
  return {slice, c.value_or(0), c.has_value() ? slice.chunk_cardinality(*c) : 0};
}

// What a step does with the rows of e that are in the slice (s) and those
// that are not.
enum class Step {
  kKeep,           // e = e ∩ s
  kDrop,           // e = e − s
  kAnswerMembers,  // answer e ∩ s, e = e − s
  kAnswerOthers,   // answer e − s, e = e ∩ s
};

// One chunk's walk: e and the answered rows.
// Word form: e is words, and `live` has bit b set when block b (words 16b to
// 16b+15, 1024 rows) may hold a row, so steps skip the blocks that emptied;
// invariant: the words of a block whose bit is clear are zero. Rows answered
// in this form go to the words r, which are cleared on first use.
// List form: e is its ascending low values list[0..n). Rows answered in this
// form are kept ascending in `answered` (rows leave e once, so they fit).
// `other` and `member` are room for a step's moved rows and its tests.
// About 32 KB, kept on the query's stack: a walk allocates only the
// containers of its answer.
class ChunkWalk {
 public:
  // e = existence chunk i (of `in_existence` rows) ∩ candidates chunk c,
  // nothing answered.
  void start(const RowSet& existence, size_t i, uint32_t in_existence, const RowSet& candidates, size_t c) {
    r_used_ = false;
    n_answered_ = 0;
    const uint32_t in_candidates = candidates.chunk_cardinality(c);
    if (std::min(in_existence, in_candidates) <= kListRows) {
      listed_ = true;
      const bool existence_smaller = in_existence <= in_candidates;
      const RowSet& other = existence_smaller ? candidates : existence;
      const size_t other_chunk = existence_smaller ? c : i;
      n_ = existence_smaller ? existence.chunk_values(i, list_) : candidates.chunk_values(c, list_);
      if (other.chunk_contains(other_chunk, list_, n_, member_) < n_) n_ = select(list_, n_, true, list_);
      return;
    }
    listed_ = false;
    const uint64_t* a = existence.chunk_words(i, e_);
    const uint64_t* b = candidates.chunk_words(c, scratch_);
    live_ = 0;
    for (size_t block = 0; block < kBlocks; ++block) {
      Lanes any = {};
      for (size_t j = block * kBlockWords; j < (block + 1) * kBlockWords; j += kLaneWords) {
        const Lanes v = load(a + j) & load(b + j);
        store(e_ + j, v);
        any |= v;
      }
      if (!is_zero(any)) live_ |= uint64_t{1} << block;
    }
    list_if_few();
  }

  bool empty() const { return listed_ ? n_ == 0 : live_ == 0; }

  // A step with a slice that has rows in the chunk.
  void step(Step step, const SliceChunk& s) {
    if (listed_) {
      list_step(step, s);
    } else {
      word_step(step, s.slice.chunk_words(s.chunk, scratch_, live_));
      list_if_few();
    }
  }

  // Answers every row of e; e = empty.
  void answer_all() {
    if (listed_) {
      answer(list_, n_);
      n_ = 0;
      return;
    }
    use_r();
    for (uint64_t m = live_; m != 0; m &= m - 1) {
      const size_t block = static_cast<size_t>(std::countr_zero(m));
      for (size_t j = block * kBlockWords; j < (block + 1) * kBlockWords; ++j) {
        r_[j] |= e_[j];
        e_[j] = 0;
      }
    }
    live_ = 0;
  }

  // Adds the answered rows to `out` as chunk `key`.
  void append_answer(RowSet& out, uint16_t key) {
    if (!r_used_) return out.append_chunk_values(key, answered_, n_answered_);
    for (size_t j = 0; j < n_answered_; ++j) r_[answered_[j] >> 6] |= uint64_t{1} << (answered_[j] & 63);
    out.append_chunk(key, r_);
  }

 private:
  void use_r() {
    if (!r_used_) std::memset(r_, 0, sizeof r_);
    r_used_ = true;
  }

  template <class Op>
  void narrow(const uint64_t* s, Op op) {
    for (uint64_t m = live_; m != 0; m &= m - 1) {
      const size_t block = static_cast<size_t>(std::countr_zero(m));
      Lanes any = {};
      for (size_t j = block * kBlockWords; j < (block + 1) * kBlockWords; j += kLaneWords) {
        const Lanes v = op(load(e_ + j), load(s + j));
        store(e_ + j, v);
        any |= v;
      }
      if (is_zero(any)) live_ &= ~(uint64_t{1} << block);
    }
  }

  // r = r ∪ (e ∩ pick(s)), then e = e − pick(s).
  template <class Pick>
  void answer_words(const uint64_t* s, Pick pick) {
    use_r();
    for (uint64_t m = live_; m != 0; m &= m - 1) {
      const size_t block = static_cast<size_t>(std::countr_zero(m));
      Lanes any = {};
      for (size_t j = block * kBlockWords; j < (block + 1) * kBlockWords; j += kLaneWords) {
        const Lanes v = load(e_ + j);
        const Lanes picked = pick(load(s + j));
        store(r_ + j, load(r_ + j) | (v & picked));
        const Lanes rest = v & ~picked;
        store(e_ + j, rest);
        any |= rest;
      }
      if (is_zero(any)) live_ &= ~(uint64_t{1} << block);
    }
  }

  void word_step(Step step, const uint64_t* s) {
    switch (step) {
      case Step::kKeep: return narrow(s, keep_set);
      case Step::kDrop: return narrow(s, drop_set);
      case Step::kAnswerMembers: return answer_words(s, rows_set);
      case Step::kAnswerOthers: return answer_words(s, rows_clear);
    }
  }

  // Tests e's rows against the slice, then moves rows only when the step
  // changes e: a step that keeps every row costs its tests alone.
  void list_step(Step step, const SliceChunk& s) {
    const size_t members = s.slice.chunk_contains(s.chunk, list_, n_, member_);
    const bool keep_members = step == Step::kKeep || step == Step::kAnswerOthers;
    const size_t kept = keep_members ? members : n_ - members;
    if (kept == n_) return;
    if (step == Step::kAnswerMembers || step == Step::kAnswerOthers) {
      answer(other_, select(list_, n_, !keep_members, other_));
    }
    n_ = kept == 0 ? 0 : select(list_, n_, keep_members, list_);
  }

  // Copies the values v[j] with member_[j] == `member` to `out` (which may be
  // v) and answers their number.
  size_t select(const uint16_t* v, size_t n, bool member, uint16_t* out) const {
    const uint8_t want = member ? 1 : 0;
    size_t count = 0;
    for (size_t j = 0; j < n; ++j) {
      out[count] = v[j];
      count += member_[j] == want;
    }
    return count;
  }

  // Merges the ascending values v[0..n) into `answered`, from the back.
  void answer(const uint16_t* v, size_t n) {
    size_t i = n_answered_, j = n, k = n_answered_ + n;
    while (j > 0) answered_[--k] = (i > 0 && answered_[i - 1] > v[j - 1]) ? answered_[--i] : v[--j];
    n_answered_ += n;
  }

  // Turns to the list form when at most kWordsToListRows rows are left; the
  // count stops as soon as it passes that.
  void list_if_few() {
    uint64_t count = 0;
    for (uint64_t m = live_; m != 0 && count <= kWordsToListRows; m &= m - 1) {
      count += RowSet::count_bits(e_ + static_cast<size_t>(std::countr_zero(m)) * kBlockWords, kBlockWords);
    }
    if (count > kWordsToListRows) return;
    n_ = 0;
    for (uint64_t m = live_; m != 0; m &= m - 1) {
      const size_t block = static_cast<size_t>(std::countr_zero(m));
      for (size_t j = block * kBlockWords; j < (block + 1) * kBlockWords; ++j) {
        for (uint64_t bits = e_[j]; bits != 0; bits &= bits - 1) {
          list_[n_++] = static_cast<uint16_t>(64 * j + static_cast<size_t>(std::countr_zero(bits)));
        }
      }
    }
    listed_ = true;
  }

  alignas(64) uint64_t e_[kWords];
  alignas(64) uint64_t r_[kWords];
  alignas(64) uint64_t scratch_[kWords];
  uint64_t live_ = 0;
  bool listed_ = false;
  bool r_used_ = false;
  uint16_t list_[kListRows];
  uint16_t other_[kListRows];
  uint8_t member_[kListRows];
  size_t n_ = 0;
  uint16_t answered_[kListRows];
  size_t n_answered_ = 0;
};

// Runs walk(chunk walk, key, rows of the chunk in existence) on every chunk
// of existence ∩ candidates and gathers the rows it answers into one set.
template <class Walk>
RowSet walk_chunks(const BitSlicedIndex& index, const RowSet& candidates, const Walk& walk) {
  RowSet out;
  ChunkWalk w;
  const RowSet& existence = index.existence();
  for (size_t i = 0; i < existence.chunk_count(); ++i) {
    const uint16_t key = existence.chunk_key(i);
    const std::optional<size_t> c = candidates.find_chunk(key);
    if (!c.has_value()) continue;
    const uint32_t rows = existence.chunk_cardinality(i);
    w.start(existence, i, rows, candidates, *c);
    if (w.empty()) continue;
    walk(w, key, rows);
    w.append_answer(out, key);
  }
  return out;
}

// The rows of existence ∩ candidates of a listed index whose key passes
// `keep`.
template <class Keep>
RowSet listed_rows(const BitSlicedIndex& index, const RowSet& candidates, Keep keep) {
  RowSet out;
  const uint64_t* keys = index.listed_keys();
  size_t j = 0;
  index.existence().for_each([&](Row row) {
    if (keep(keys[j++]) && candidates.contains(row)) out.add(row);
  });
  return out;
}

// Slices are subsets of existence, so a slice holding all `rows` of the chunk
// holds all of e, and a step with it either changes nothing or ends the walk.

// Rows of existence ∩ candidates whose key is above k, or equal to it when
// `or_equal`. REQUIRES: k <= max_key (so no bit of k lies above top_bit).
RowSet keys_above(const BitSlicedIndex& index, uint64_t k, bool or_equal, const RowSet& candidates) {
  BX_DCHECK(k <= index.max_key());
  if (!index.sliced()) {
    return listed_rows(index, candidates, [&](uint64_t key) { return key > k || (or_equal && key == k); });
  }
  const RowSet* const slices = &index.slice(0);
  return walk_chunks(index, candidates, [&](ChunkWalk& w, uint16_t key, uint32_t rows) {
    for (int i = index.top_bit(); i >= 0 && !w.empty(); --i) {
      const SliceChunk s = slice_chunk(slices[i], key);
      if (bit_set(k, i)) {
        // Rows with bit i clear are smaller than k.
        if (s.rows == 0) return;
        if (s.rows < rows) w.step(Step::kKeep, s);
      } else if (s.rows == rows) {
        // Every row left has bit i set and is greater than k.
        w.answer_all();
      } else if (s.rows > 0) {
        w.step(Step::kAnswerMembers, s);
      }
    }
    // Rows left in e equal k.
    if (or_equal) w.answer_all();
  });
}

// Rows of existence ∩ candidates whose key is below k, or equal to it when
// `or_equal`. REQUIRES: k <= max_key.
RowSet keys_below(const BitSlicedIndex& index, uint64_t k, bool or_equal, const RowSet& candidates) {
  BX_DCHECK(k <= index.max_key());
  if (!index.sliced()) {
    return listed_rows(index, candidates, [&](uint64_t key) { return key < k || (or_equal && key == k); });
  }
  const RowSet* const slices = &index.slice(0);
  return walk_chunks(index, candidates, [&](ChunkWalk& w, uint16_t key, uint32_t rows) {
    for (int i = index.top_bit(); i >= 0 && !w.empty(); --i) {
      const SliceChunk s = slice_chunk(slices[i], key);
      if (bit_set(k, i)) {
        // Rows with bit i clear are smaller than k.
        if (s.rows == 0) {
          w.answer_all();
        } else if (s.rows < rows) {
          w.step(Step::kAnswerOthers, s);
        }
      } else if (s.rows == rows) {
        // Every row left has bit i set and is greater than k.
        return;
      } else if (s.rows > 0) {
        w.step(Step::kDrop, s);
      }
    }
    // Rows left in e equal k.
    if (or_equal) w.answer_all();
  });
}

}  // namespace

RowSet bsi_equals(const BitSlicedIndex& index, double x, const RowSet& candidates) {
  if (std::isnan(x)) return {};
  const uint64_t k = bsi_key(x);
  // Inside the bounds the key's highest bit is at most top_bit, so no bit of
  // k lies above the slices that are looked at.
  if (k < index.min_key() || k > index.max_key()) return {};
  if (!index.sliced()) return listed_rows(index, candidates, [&](uint64_t key) { return key == k; });
  const RowSet* const slices = &index.slice(0);
  return walk_chunks(index, candidates, [&](ChunkWalk& w, uint16_t key, uint32_t rows) {
    // Every bit is a filter, in any order: the ones that leave the fewest
    // rows of the chunk go first, so e is small for the rest.
    struct Pending {
      uint32_t agree;  // rows of the chunk whose bit i equals k's
      int bit;
      size_t chunk;
      uint32_t rows;
    };
    std::array<Pending, kBsiSlices> pending;
    size_t n = 0;
    for (int i = 0; i <= index.top_bit(); ++i) {
      const SliceChunk s = slice_chunk(slices[i], key);
      const uint32_t agree = bit_set(k, i) ? s.rows : rows - s.rows;
      if (agree == 0) return;
      if (agree < rows) pending[n++] = {agree, i, s.chunk, s.rows};
    }
    std::sort(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n),
              [](const Pending& a, const Pending& b) { return a.agree < b.agree; });
    for (size_t j = 0; j < n && !w.empty(); ++j) {
      const Pending& p = pending[j];
      w.step(bit_set(k, p.bit) ? Step::kKeep : Step::kDrop, {slices[p.bit], p.chunk, p.rows});
    }
    w.answer_all();
  });
}

RowSet bsi_greater_than(const BitSlicedIndex& index, double x, const RowSet& candidates) {
  if (std::isnan(x)) return {};
  const uint64_t k = bsi_key(x);
  if (k >= index.max_key()) return {};
  if (k < index.min_key()) return index.existence() & candidates;
  return keys_above(index, k, false, candidates);
}

RowSet bsi_at_least(const BitSlicedIndex& index, uint64_t key, const RowSet& candidates) {
  if (key > index.max_key()) return {};
  if (key <= index.min_key()) return index.existence() & candidates;
  return keys_above(index, key, true, candidates);
}

RowSet bsi_less_than(const BitSlicedIndex& index, uint64_t key, const RowSet& candidates) {
  if (index.min_key() >= key) return {};
  if (index.max_key() < key) return index.existence() & candidates;
  return keys_below(index, key, false, candidates);
}

RowSet bsi_at_most(const BitSlicedIndex& index, uint64_t key, const RowSet& candidates) {
  if (key < index.min_key()) return {};
  if (key >= index.max_key()) return index.existence() & candidates;
  return keys_below(index, key, true, candidates);
}

Row bsi_extreme_row(const BitSlicedIndex& index, RowSet rows, bool greatest) {
  if (!index.sliced()) {
    Row best = 0;
    std::optional<uint64_t> best_key;
    rows.for_each([&](Row row) {
      const uint64_t k = index.key_of(row);
      if (!best_key || (greatest ? k > *best_key : k < *best_key)) {
        best = row;
        best_key = k;
      }
    });
    return best;
  }
  // Narrowing by the key bits from the top keeps exactly the rows of the
  // extreme key.
  for (int bit = index.top_bit(); bit >= 0; --bit) {
    const uint64_t n = rows.cardinality();
    if (n == 1) break;
    const RowSet& slice = index.slice(bit);
    const uint64_t with_bit = rows.and_cardinality(slice);
    if (with_bit == 0 || with_bit == n) continue;
    if (greatest) {
      rows &= slice;
    } else {
      rows -= slice;
    }
  }
  return *rows.min();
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
