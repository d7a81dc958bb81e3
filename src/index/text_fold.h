// Folding (see fold_text) and the filter of letters and numbers built on it.
// The folding loop is here as a template too, so that the term pipeline
// folds into its own reused buffer without a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/unicode.h"
#include "common/utf8.h"
#include "index/text_rules.h"

namespace brindlex {

// The folded form: an all-ASCII text with "A" to "Z" lower-cased; any other
// text canonically decomposed (Hangul included), every mark (Mn, Mc, Me)
// dropped and each remaining character replaced by its full unconditional
// lower-case mapping, character by character.
std::string fold_text(std::string_view text);

// `fold_text` of the text, keeping only the characters that are Alphabetic or
// numeric (General Category Nd, Nl, No).
std::string keep_alnum(std::string_view text);

namespace text_internal {
namespace {

// Folds `text` into the bytes of `out`, which grows through
// out.room(n, kept): room for n bytes, the first `kept` of them kept. ASCII
// goes 8 bytes at a time; other characters one by one through fold_char.
// Answers the folded length.
template <class Out>
inline size_t fold_into(std::string_view text, Out& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t w = 0;
  // Room for the rest of the input copied 1:1 plus one folded character;
  // only non-ASCII characters can grow, so only they re-check it.
  size_t room = text.size() + kMaxFoldBytes;
  char* base = out.room(room, 0);
  while (p < end) {
    while (end - p >= 8) {
      uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & kHighBits) break;
      chunk = lower_ascii8(chunk);
      std::memcpy(base + w, &chunk, 8);
      p += 8;
      w += 8;
    }
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      base[w++] = lower_ascii(c);
      ++p;
      continue;
    }
    const size_t need = w + kMaxFoldBytes + static_cast<size_t>(end - p);
    if (need > room) {
      room = std::max(need, 2 * room);
      base = out.room(room, w);
    }
    const Utf8Char ch = decode_utf8(p, end);
    w += fold_char(ch.code_point, base + w);
    p += ch.length;
  }
  return w;
}

struct StringRoom {
  std::string& s;
  char* room(size_t n, size_t) {
    s.resize(n);
    return s.data();
  }
};

// Bytes that need no initialising, kept from text to text.
class ScratchBytes {
 public:
  ScratchBytes() = default;
  ScratchBytes(ScratchBytes&& other) noexcept
      : bytes_(std::move(other.bytes_)), capacity_(std::exchange(other.capacity_, 0)) {}
  ScratchBytes& operator=(ScratchBytes&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  char* room(size_t n, size_t kept) {
    if (n > capacity_) {
      auto grown = std::make_unique_for_overwrite<char[]>(n);
      if (kept > 0) std::memcpy(grown.get(), bytes_.get(), kept);
      bytes_ = std::move(grown);
      capacity_ = n;
    }
    return bytes_.get();
  }
  const char* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
};

}  // namespace
}  // namespace text_internal
}  // namespace brindlex
