// One field's postings of one query term, read by position without
// extracting them: for each chunk of 2^16 rows, the chunk's words (as
// RowSet::chunk_words gives them) and the position of the first member of
// every word, so whether a row is a posting and, if so, its count take a
// word read, a bit count and two loads.
//
// The postings may come in two parts, a view's base and its delta, the
// first part's rows all below the second's. Positions then run on from the
// first part into the second, exactly as in the joined list of
// term_postings_bitmap: the first part's counts cut or padded with 0 to its
// rows, then the second part's.
//
// The bit counts of the scorers' inner loops compile to the processor's
// popcnt instruction only inside functions built for it: the scorers inline
// their loops into one variant with target("popcnt") and one without, and
// pick one per call with popcnt_available().
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/row_set.h"

namespace brindlex {

// Whether the processor has the popcnt instruction (read once).
bool popcnt_available();

class PostingIndex {
 public:
  static constexpr size_t kWords = RowSet::kChunkWords;

  // The rows of one part and their counts (entry p belongs to the member
  // with p smaller members; rows past the end of the list have none).
  struct Part {
    const RowSet* rows = nullptr;
    std::span<const uint16_t> tf;
  };

  struct Chunk {
    uint16_t key = 0;
    const uint64_t* words = nullptr;  // kWords words, bit b of word w is row key * 2^16 + 64w + b
    const uint32_t* first = nullptr;  // first[w]: the position of word w's first member
  };

  // REQUIRES: every row of `low` lies below every row of `high`; the sets
  // outlive the index and do not change meanwhile.
  PostingIndex(Part low, Part high);
  explicit PostingIndex(Part only);
  PostingIndex(PostingIndex&&) = default;
  PostingIndex& operator=(PostingIndex&&) = default;

  uint64_t size() const { return size_; }
  std::span<const Chunk> chunks() const { return chunks_; }
  // The chunk with this key, null when no posting has it.
  const Chunk* find(uint16_t key) const;

  // The count at position p, 0 past the end of its part's list.
  [[gnu::always_inline]] uint32_t tf_at(uint64_t p) const {
    if (p < low_tf_.size()) return low_tf_[p];
    if (p < low_size_) return 0;
    p -= low_size_;
    return p < high_tf_.size() ? high_tf_[p] : 0;
  }
  // The n counts from position p on where they lie in one part's list,
  // so a caller may read them as one run; null otherwise (a run past the end
  // of its list or across the two parts).
  [[gnu::always_inline]] const uint16_t* counts_from(uint64_t p, size_t n) const {
    if (p + n <= low_tf_.size()) return low_tf_.data() + p;
    if (p >= low_size_ && p - low_size_ + n <= high_tf_.size()) return high_tf_.data() + (p - low_size_);
    return nullptr;
  }
  // The position of the member at bit `bit` of word w of a chunk.
  // REQUIRES: that bit is set.
  [[gnu::always_inline]] static uint64_t position(const Chunk& c, uint32_t w, uint32_t bit) {
    return c.first[w] + static_cast<uint64_t>(std::popcount(c.words[w] & ((uint64_t{1} << bit) - 1)));
  }
  // The count of row `low` (the low 16 bits) of chunk c; 0 when c is null or
  // the row is not a posting.
  [[gnu::always_inline]] uint32_t count_in(const Chunk* c, uint32_t low) const {
    if (c == nullptr) return 0;
    const uint32_t w = low >> 6;
    const uint32_t bit = low & 63;
    if ((c->words[w] >> bit & 1) == 0) return 0;
    return tf_at(position(*c, w, bit));
  }

 private:
  std::vector<Chunk> chunks_;
  std::unique_ptr<uint64_t[]> scratch_;  // words of chunks not held as bitsets
  std::unique_ptr<uint32_t[]> first_;
  uint64_t size_ = 0;
  uint64_t low_size_ = 0;
  std::span<const uint16_t> low_tf_;
  std::span<const uint16_t> high_tf_;
};

}  // namespace brindlex
