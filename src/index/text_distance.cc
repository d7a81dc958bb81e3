#include "index/text_distance.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/dcheck.h"
#include "common/utf8.h"

namespace brindlex {
namespace {

// Short words are the usual input: a plain byte loop beats the 8-byte one.
bool is_all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Stack storage for small inputs, the heap beyond.
template <class T, size_t N>
class ScratchArray {
 public:
  explicit ScratchArray(size_t n) {
    if (n > N) {
      heap_.resize(n);
      data_ = heap_.data();
    }
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  T* data() { return data_; }

 private:
  T local_[N];
  std::vector<T> heap_;
  T* data_ = local_;
};

// The characters of a text one after the other: bytes of an ASCII text, or
// decoded scalar values.
struct AsciiCursor {
  const char* p;
  char32_t next() { return static_cast<unsigned char>(*p++); }
};

struct Utf8Cursor {
  const char* p;
  const char* end;
  char32_t next() {
    const Utf8Char ch = decode_utf8(p, end);
    p += ch.length;
    return ch.code_point;
  }
};

// What the lengths alone decide (m >= n): a difference beyond the bound
// fails, and a bound of at least the longer length holds, since no edit
// distance exceeds it.
std::optional<bool> decided_by_lengths(size_t m, size_t n, uint64_t bound) {
  BX_DCHECK(m >= n);
  if (m - n > bound) return false;
  if (bound >= m) return true;
  return std::nullopt;
}

// Edit distance at most `bound` between the m characters of `a` and the
// n <= m characters of b, with bound < m; the rows run over the shorter b.
// Only cells within `bound` of the diagonal can hold a value within the
// bound, so each row computes that band alone and every other cell counts as
// bound + 1; the answer is the full computation's.
template <class Cursor, class C>
bool levenshtein_within(Cursor a, size_t m, const C* b, size_t n, uint64_t bound) {
  BX_DCHECK(n <= m && bound < m);
  const uint64_t over = bound + 1;
  ScratchArray<uint64_t, 65> row_a(n + 1), row_b(n + 1);
  uint64_t* prev = row_a.data();
  uint64_t* cur = row_b.data();
  for (size_t j = 0; j <= n; ++j) prev[j] = std::min<uint64_t>(j, over);
  for (size_t i = 1; i <= m; ++i) {
    const size_t lo = i > bound ? static_cast<size_t>(i - bound) : 1;
    const size_t hi = static_cast<size_t>(std::min<uint64_t>(n, i + bound));
    uint64_t row_min = over;
    if (lo == 1) {
      cur[0] = std::min<uint64_t>(i, over);
      row_min = cur[0];
    } else {
      cur[lo - 1] = over;
    }
    const char32_t ca = a.next();
    for (size_t j = lo; j <= hi; ++j) {
      const uint64_t v = std::min({prev[j - 1] + (ca == b[j - 1] ? 0 : 1), cur[j - 1] + 1, prev[j] + 1});
      cur[j] = std::min(v, over);
      row_min = std::min(row_min, cur[j]);
    }
    if (hi < n) cur[hi + 1] = over;  // the next row reads it as its diagonal neighbour
    if (row_min > bound) return false;
    std::swap(prev, cur);
  }
  return prev[n] <= bound;
}

size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (Utf8Cursor c{text.data(), text.data() + text.size()}; c.p < c.end; c.next()) ++n;
  return n;
}

}  // namespace

bool bounded_levenshtein(std::string_view a, std::string_view b, uint64_t bound) {
  const bool ascii = is_all_ascii(a) && is_all_ascii(b);
  size_t m = ascii ? a.size() : count_chars(a);
  size_t n = ascii ? b.size() : count_chars(b);
  if (m < n) {
    std::swap(a, b);
    std::swap(m, n);
  }
  if (const std::optional<bool> decided = decided_by_lengths(m, n, bound)) return *decided;
  if (ascii) {
    return levenshtein_within(AsciiCursor{a.data()}, m, reinterpret_cast<const unsigned char*>(b.data()), n, bound);
  }
  // Only the shorter text is decoded into an array; the longer is read once,
  // a character per row.
  ScratchArray<char32_t, 64> shorter(n);
  Utf8Cursor cursor{b.data(), b.data() + b.size()};
  for (size_t j = 0; j < n; ++j) shorter.data()[j] = cursor.next();
  return levenshtein_within(Utf8Cursor{a.data(), a.data() + a.size()}, m, shorter.data(), n, bound);
}

}  // namespace brindlex
