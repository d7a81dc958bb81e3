#include "search/posting_index.h"

#include <algorithm>
#include <bit>

#include "common/dcheck.h"

namespace brindlex {
namespace {

// first[w] = at + the members of words[0 .. w).
[[gnu::always_inline]] inline uint64_t fill_first(const uint64_t* words, uint64_t at, uint32_t* first) {
  for (size_t w = 0; w < PostingIndex::kWords; ++w) {
    first[w] = static_cast<uint32_t>(at);
    at += static_cast<uint64_t>(std::popcount(words[w]));
  }
  return at;
}

__attribute__((target("popcnt"))) uint64_t fill_first_popcnt(const uint64_t* words, uint64_t at, uint32_t* first) {
  return fill_first(words, at, first);
}

uint64_t fill_first_portable(const uint64_t* words, uint64_t at, uint32_t* first) {
  return fill_first(words, at, first);
}

}  // namespace

bool popcnt_available() {
  static const bool available = __builtin_cpu_supports("popcnt");
  return available;
}

PostingIndex::PostingIndex(Part low, Part high) : low_tf_(low.tf), high_tf_(high.tf) {
  BX_DCHECK(low.rows == nullptr || high.rows == nullptr || !low.rows->max() || !high.rows->min() ||
            *low.rows->max() < *high.rows->min());
  const size_t low_chunks = low.rows != nullptr ? low.rows->chunk_count() : 0;
  const size_t high_chunks = high.rows != nullptr ? high.rows->chunk_count() : 0;
  low_size_ = low.rows != nullptr ? low.rows->cardinality() : 0;
  // The last chunk of the low part and the first of the high one may share
  // their key; that one chunk is the union of both.
  const bool shared =
      low_chunks > 0 && high_chunks > 0 && low.rows->chunk_key(low_chunks - 1) == high.rows->chunk_key(0);
  const size_t count = low_chunks + high_chunks - (shared ? 1 : 0);
  // Room for every chunk's words (only chunks not held as bitsets use it)
  // and one more for the high part of a shared chunk.
  scratch_ = std::make_unique_for_overwrite<uint64_t[]>((count + 1) * kWords);
  first_ = std::make_unique_for_overwrite<uint32_t[]>(count * kWords);
  chunks_.reserve(count);
  auto add = [&](uint16_t key, const uint64_t* words) {
    const size_t c = chunks_.size();
    uint32_t* first = first_.get() + c * kWords;
    size_ = popcnt_available() ? fill_first_popcnt(words, size_, first) : fill_first_portable(words, size_, first);
    chunks_.push_back(Chunk{key, words, first});
  };
  for (size_t i = 0; i < low_chunks; ++i) {
    const uint64_t* words = low.rows->chunk_words(i, scratch_.get() + chunks_.size() * kWords);
    if (shared && i + 1 == low_chunks) {
      // Low rows lie below high rows, so the union keeps the positions of
      // both parts in order.
      uint64_t* both = scratch_.get() + chunks_.size() * kWords;
      const uint64_t* high_words = high.rows->chunk_words(0, scratch_.get() + count * kWords);
      if (words != both) std::copy_n(words, kWords, both);
      for (size_t w = 0; w < kWords; ++w) both[w] |= high_words[w];
      words = both;
    }
    add(low.rows->chunk_key(i), words);
  }
  for (size_t i = shared ? 1 : 0; i < high_chunks; ++i) {
    add(high.rows->chunk_key(i), high.rows->chunk_words(i, scratch_.get() + chunks_.size() * kWords));
  }
}

PostingIndex::PostingIndex(Part only) : PostingIndex(only, Part{}) {}

const PostingIndex::Chunk* PostingIndex::find(uint16_t key) const {
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), key, [](const Chunk& c, uint16_t k) { return c.key < k; });
  return it != chunks_.end() && it->key == key ? &*it : nullptr;
}

}  // namespace brindlex
