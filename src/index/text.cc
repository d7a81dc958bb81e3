#include "index/text.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/unicode.h"

namespace brindlex {
namespace {

constexpr size_t kNone = std::string_view::npos;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

constexpr uint64_t repeat_byte(uint8_t b) { return 0x0101010101010101ULL * b; }

// Lower-cases the ASCII letters among 8 bytes that are all below 0x80: a byte
// plus 0x3F reaches the high bit from "A" on, plus 0x25 from "Z" + 1 on, and
// no sum carries into the next byte.
inline uint64_t lower_ascii8(uint64_t w) {
  const uint64_t from_a = w + repeat_byte(0x80 - 'A');
  const uint64_t past_z = w + repeat_byte(0x80 - 'Z' - 1);
  return w | (((from_a ^ past_z) & kHighBits) >> 2);
}

constexpr char lower_ascii(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool is_ascii_alnum(unsigned char c) {
  const unsigned char folded = c | 0x20;
  return is_ascii_digit(c) || (folded >= 'a' && folded <= 'z');
}

// Folds `text` into the bytes of `out`, which grows through
// out.room(n, kept): room for n bytes, the first `kept` of them kept. ASCII
// goes 8 bytes at a time; other characters one by one through fold_char.
// Answers the folded length.
template <class Out>
size_t fold_into(std::string_view text, Out& out) {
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

std::string fold_text(std::string_view text) {
  std::string out;
  StringRoom room{out};
  out.resize(fold_into(text, room));
  return out;
}

namespace {

// The matches of `word_token_regex` in order. The text is classified 64
// bytes at a time into two bit masks, ASCII letters and digits, and bytes of
// non-ASCII characters; words are then found with bit scans, and only
// non-ASCII characters are decoded and looked up by General Category.
class WordScanner {
 public:
  WordScanner(std::string_view text, size_t from)
      : data_(text.data()), size_(text.size()), pos_(std::min(from, text.size())) {}

  // The next word, or {npos, npos}.
  TextSpan next() {
    size_t p = pos_;
    // To the first letter or number.
    for (;;) {
      p = find(p, kStartOrMulti);
      if (p >= size_) {
        pos_ = size_;
        return {kNone, kNone};
      }
      if (!is_multi(p)) break;
      const Utf8Char ch = decode_at(p);
      if (is_letter_or_number(ch.code_point)) break;
      p += ch.length;
    }
    const size_t start = p;
    // To the first character that is neither.
    for (;;) {
      p = find(p, kNotAsciiWord);
      if (p >= size_ || !is_multi(p)) break;
      const Utf8Char ch = decode_at(p);
      if (!is_letter_or_number(ch.code_point)) break;
      p += ch.length;
    }
    pos_ = std::min(p, size_);
    return {start, pos_};
  }

 private:
  static constexpr size_t kBlock = 64;
  enum Target { kStartOrMulti, kNotAsciiWord };

  // The first position at or after p whose byte the target marks: an ASCII
  // letter or digit or a non-ASCII byte, or any byte but an ASCII letter or
  // digit. At least size_ when there is none.
  size_t find(size_t p, Target target) {
    while (p < size_) {
      if (p - base_ >= kBlock) load(p - p % kBlock);
      const uint64_t marks = (target == kStartOrMulti ? word_ | multi_ : ~word_) >> (p - base_);
      if (marks != 0) return p + std::countr_zero(marks);
      p = base_ + kBlock;
    }
    return p;
  }

  bool is_multi(size_t p) const { return (multi_ >> (p - base_)) & 1; }

  Utf8Char decode_at(size_t p) const { return decode_utf8(data_ + p, data_ + size_); }

  // Classifies the block at base; a short last block is read from a copy
  // padded with NUL bytes, which are neither letters nor non-ASCII.
  void load(size_t base) {
    base_ = base;
    const char* src = data_ + base;
    alignas(16) char padded[kBlock];
    if (size_ - base < kBlock) {
      std::memset(padded, 0, kBlock);
      std::memcpy(padded, src, size_ - base);
      src = padded;
    }
    word_ = 0;
    multi_ = 0;
    for (size_t i = 0; i < kBlock; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      // Signed comparisons: no byte of 0x80 or above passes them.
      const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
      const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                          _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
      const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                           _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
      word_ |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(digit, letter)))) << i;
      multi_ |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v))) << i;
    }
  }

  const char* data_;
  size_t size_;
  size_t pos_;
  size_t base_ = ~size_t{0} - kBlock;  // no block loaded: p - base_ >= kBlock for every p
  uint64_t word_ = 0;
  uint64_t multi_ = 0;
};

inline bool is_compound_separator(char c) { return c == '-' || c == '.' || c == '/'; }

// Calls a sink that either returns nothing or returns true to stop the scan.
template <class Sink>
inline bool deliver(Sink& sink, std::string_view term) {
  if constexpr (std::is_same_v<std::invoke_result_t<Sink&, std::string_view>, bool>) {
    return sink(term);
  } else {
    sink(term);
    return false;
  }
}

// `emit_compound`; answers whether the sink asked to stop.
template <class Sink>
bool emit_group(std::string_view t, std::span<const TextSpan> group, Sink& sink) {
  if (group.empty()) return false;
  auto part = [&](const TextSpan& w) { return t.substr(w.start, w.end - w.start); };
  if (group.size() == 1) {
    const std::string_view word = part(group[0]);
    return word.size() >= 2 && deliver(sink, word);
  }
  // The separators between the parts are not digits, so the whole span can be
  // searched at once.
  const std::string_view span = t.substr(group.front().start, group.back().end - group.front().start);
  if (std::any_of(span.begin(), span.end(), [](char c) { return is_ascii_digit(c); })) {
    size_t total = 0;
    for (const TextSpan& w : group) total += w.end - w.start;
    char local[128];
    std::string heap;
    char* buf = local;
    if (total > sizeof local) {
      heap.resize(total);
      buf = heap.data();
    }
    size_t len = 0;
    for (const TextSpan& w : group) {
      std::memcpy(buf + len, t.data() + w.start, w.end - w.start);
      len += w.end - w.start;
    }
    return deliver(sink, std::string_view(buf, len));
  }
  for (const TextSpan& w : group) {
    const std::string_view word = part(w);
    if (word.size() >= 2 && deliver(sink, word)) return true;
  }
  return false;
}

// `for_each_term` with a sink of either kind, inlined into each operation.
// Most groups hold one word; the list of parts is built only for the others.
// Whether every byte of the text is below 0x80.
bool all_ascii(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  uint64_t high = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; p < end; ++p) high |= static_cast<unsigned char>(*p);
  return (high & kHighBits) == 0;
}

// Whether each byte is an ASCII letter or digit, by table: the ASCII scanner
// asks it of every byte.
constexpr std::array<bool, 256> kAsciiWordBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = is_ascii_alnum(static_cast<unsigned char>(c));
  return t;
}();

inline bool is_ascii_word_byte(char c) { return kAsciiWordBytes[static_cast<unsigned char>(c)]; }

// run_terms over a folded text that is all ASCII, whose words are the runs
// of ASCII letters and digits: scanned byte by byte, which for the short
// words of prose costs less than the block scanner. Groups of one word, the
// most, go straight to the sink; longer ones through emit_group.
template <class Sink>
void run_ascii_terms(std::string_view t, std::vector<TextSpan>& parts, Sink& sink) {
  const char* const begin = t.data();
  const char* const end = begin + t.size();
  const char* p = begin;
  // Whether the word ending at p is joined to a next one by one separator.
  auto joins_next = [&] { return end - p >= 2 && is_compound_separator(*p) && is_ascii_word_byte(p[1]); };
  for (;;) {
    while (p != end && !is_ascii_word_byte(*p)) ++p;
    if (p == end) return;
    const char* word = p;
    while (p != end && is_ascii_word_byte(*p)) ++p;
    if (!joins_next()) {
      if (p - word >= 2 && deliver(sink, std::string_view(word, static_cast<size_t>(p - word)))) return;
      continue;
    }
    parts.clear();
    for (;;) {
      parts.push_back({static_cast<size_t>(word - begin), static_cast<size_t>(p - begin)});
      if (!joins_next()) break;
      word = ++p;
      while (p != end && is_ascii_word_byte(*p)) ++p;
    }
    if (emit_group(t, parts, sink)) return;
  }
}

// The buffers of run_terms, kept per thread from text to text. A call takes
// them for its duration, so that a sink that tokenises again gets its own.
struct TermScratch {
  ScratchBytes folded;
  std::vector<TextSpan> parts;
};
thread_local TermScratch t_term_scratch;

class TakenTermScratch {
 public:
  TakenTermScratch() : scratch_(std::move(t_term_scratch)) {}
  ~TakenTermScratch() { t_term_scratch = std::move(scratch_); }
  TakenTermScratch(const TakenTermScratch&) = delete;
  TakenTermScratch& operator=(const TakenTermScratch&) = delete;
  TermScratch& operator*() { return scratch_; }

 private:
  TermScratch scratch_;
};

template <class Sink>
void run_terms(std::string_view text, Sink&& sink) {
  std::string blanked;
  const std::string_view source = blank_markup(text, blanked);
  TakenTermScratch scratch;
  // Folded first: folding may grow the buffer, moving its data.
  const size_t folded_len = fold_into(source, (*scratch).folded);
  const std::string_view t((*scratch).folded.data(), folded_len);
  std::vector<TextSpan>& parts = (*scratch).parts;  // all words of the group once it has two
  parts.clear();
  if (all_ascii(t)) {
    run_ascii_terms(t, parts, sink);
    return;
  }
  TextSpan last{kNone, kNone};  // the group's last word; start kNone: no group
  auto flush = [&]() -> bool {
    if (!parts.empty()) {
      const bool stop = emit_group(t, parts, sink);
      parts.clear();
      return stop;
    }
    return last.start != kNone && last.end - last.start >= 2 &&
           deliver(sink, t.substr(last.start, last.end - last.start));
  };
  WordScanner words(t, 0);
  for (TextSpan word = words.next(); word.start != kNone; word = words.next()) {
    if (last.start != kNone && word.start == last.end + 1 && is_compound_separator(t[last.end])) {
      if (parts.empty()) parts.push_back(last);
      parts.push_back(word);
    } else if (flush()) {
      return;
    }
    last = word;
  }
  flush();
}

template <class T>
inline void saturating_increment(T& value) {
  if (value != std::numeric_limits<T>::max()) ++value;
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

inline bool is_all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (Utf8Cursor c{text.data(), text.data() + text.size()}; c.p < c.end; c.next()) ++n;
  return n;
}

// Whether the phrase's terms are all ASCII of two bytes or more without
// digits, so each can be emitted only as a whole word of its own.
bool phrase_of_plain_words(const std::vector<std::string>& phrase) {
  for (const std::string& term : phrase) {
    if (term.size() < 2) return false;
    for (char c : term) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x80 || is_ascii_digit(u)) return false;
    }
  }
  return true;
}

// All ASCII and free of "<": folding is lower-casing byte for byte, and no
// markup is blanked.
bool is_plain_ascii(std::string_view text) { return all_ascii(text) && text.find('<') == kNone; }

// Calls visit(p) for every p in [begin, end - 1) where p[0] and p[1], with
// bit 0x20 set (lower case for letters), are a and b, in ascending order,
// until visit answers true; answers whether it did.
template <class Visit>
bool find_pairs(const unsigned char* begin, const unsigned char* end, unsigned char a, unsigned char b, Visit&& visit) {
  const unsigned char* p = begin;
#if defined(__SSE2__)
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i first = _mm_set1_epi8(static_cast<char>(a));
  const __m128i second = _mm_set1_epi8(static_cast<char>(b));
  for (; end - p >= 17; p += 16) {
    const __m128i x0 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), case_bit);
    const __m128i x1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), case_bit);
    auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x0, first), _mm_cmpeq_epi8(x1, second))));
    for (; hits != 0; hits &= hits - 1) {
      if (visit(p + std::countr_zero(hits))) return true;
    }
  }
#endif
  for (; end - p >= 2; ++p) {
    if ((p[0] | 0x20) == a && (p[1] | 0x20) == b && visit(p)) return true;
  }
  return false;
}

// The word of letters and digits, lower-cased, equals the lower-case term.
bool word_is(const unsigned char* word, size_t length, std::string_view term) {
  if (length != term.size()) return false;
  for (size_t i = 0; i < length; ++i) {
    if ((word[i] | 0x20) != static_cast<unsigned char>(term[i])) return false;
  }
  return true;
}

// The terms of a plain ASCII text from a group start on, as run_terms emits
// them: words are maximal runs of ASCII letters and digits, a group is words
// joined by exactly one compound separator; a group of one word gives it
// when it has two bytes or more, a group of several gives their
// concatenation when one holds a digit, and otherwise each word of two bytes
// or more.
class AsciiTerms {
 public:
  struct Term {
    const unsigned char* start;  // the first word of a concatenation
    size_t length;               // 0 for a concatenation
    bool has_digit;
  };

  AsciiTerms(const unsigned char* at, const unsigned char* end) : at_(at), end_(end) {}

  std::optional<Term> next() {
    for (;;) {
      if (word_ < group_end_) {
        const unsigned char* w = word_;
        const unsigned char* w_end = w;
        bool digit = false;
        for (; w_end < group_end_ && is_ascii_alnum(*w_end); ++w_end) digit = digit || is_ascii_digit(*w_end);
        word_ = w_end + 1;
        if (w_end - w >= 2) return Term{w, static_cast<size_t>(w_end - w), digit};
        continue;
      }
      while (at_ < end_ && !is_ascii_alnum(*at_)) ++at_;
      if (at_ >= end_) return std::nullopt;
      const unsigned char* const group = at_;
      size_t words = 0;
      bool digit = false;
      for (;;) {
        for (; at_ < end_ && is_ascii_alnum(*at_); ++at_) digit = digit || is_ascii_digit(*at_);
        ++words;
        if (at_ + 1 < end_ && is_compound_separator(static_cast<char>(*at_)) && is_ascii_alnum(at_[1])) {
          ++at_;
          continue;
        }
        break;
      }
      if (words >= 2 && digit) return Term{group, 0, true};
      word_ = group;
      group_end_ = at_;
    }
  }

 private:
  const unsigned char* at_;
  const unsigned char* const end_;
  const unsigned char* word_ = nullptr;       // next word of a group whose words
  const unsigned char* group_end_ = nullptr;  // are emitted one by one
};

// Whether the phrase's terms follow one another from the word at `word`.
bool phrase_starts_at(const unsigned char* begin, const unsigned char* end, const unsigned char* word,
                      const std::vector<std::string>& phrase) {
  // Back to the start of the word's group.
  const unsigned char* group = word;
  while (group - begin >= 2 && is_compound_separator(static_cast<char>(group[-1])) && is_ascii_alnum(group[-2])) {
    --group;
    while (group > begin && is_ascii_alnum(group[-1])) --group;
  }
  AsciiTerms terms(group, end);
  std::optional<AsciiTerms::Term> t = terms.next();
  while (t && t->length != 0 && t->start < word) t = terms.next();
  // Not emitted on its own (inside a concatenation, or a longer word).
  if (!t || t->start != word) return false;
  for (size_t k = 0; k < phrase.size(); ++k) {
    if (k > 0) t = terms.next();
    if (!t || t->has_digit || !word_is(t->start, t->length, phrase[k])) return false;
  }
  return true;
}

// contains_phrase decided in one pass over the bytes without copying, when
// that is certain from them alone: the phrase's terms are plain words
// (phrase_of_plain_words) and the text is plain ASCII (is_plain_ascii).
// Nothing otherwise.
std::optional<bool> ascii_contains_phrase(std::string_view text, const std::vector<std::string>& phrase) {
  if (!phrase_of_plain_words(phrase) || !is_plain_ascii(text)) return std::nullopt;
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  // The first two bytes of the first term find the few words worth a look.
  const auto a = static_cast<unsigned char>(phrase[0][0]), b = static_cast<unsigned char>(phrase[0][1]);
  return find_pairs(begin, end, a, b, [&](const unsigned char* p) {
    if (p > begin && is_ascii_alnum(p[-1])) return false;
    const unsigned char* word_end = p;
    while (word_end < end && is_ascii_alnum(*word_end)) ++word_end;
    return word_is(p, static_cast<size_t>(word_end - p), phrase[0]) && phrase_starts_at(begin, end, p, phrase);
  });
}

}  // namespace

TextSpan find_html_tag(std::string_view text, size_t from) {
  const size_t open = text.find('<', from);
  if (open == kNone) return {kNone, kNone};
  // Without a ">" after this "<" no later "<" can be closed either.
  const size_t close = text.find('>', open + 1);
  if (close == kNone) return {kNone, kNone};
  return {open, close + 1};
}

TextSpan find_word_token(std::string_view text, size_t from) { return WordScanner(text, from).next(); }

std::string_view blank_markup(std::string_view text, std::string& storage) {
  if (text.find('<') == kNone) return text;
  storage.clear();
  storage.reserve(text.size());
  size_t pos = 0;
  for (TextSpan tag = find_html_tag(text, 0); tag.start != kNone; tag = find_html_tag(text, pos)) {
    storage.append(text.substr(pos, tag.start - pos));
    storage.push_back(' ');
    pos = tag.end;
  }
  storage.append(text.substr(pos));
  return storage;
}

void emit_compound(std::string_view folded, std::span<const TextSpan> group, TermSink sink) {
  emit_group(folded, group, sink);
}

void for_each_term(std::string_view text, TermSink sink) { run_terms(text, sink); }

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> terms;
  run_terms(text, [&](std::string_view term) { terms.emplace_back(term); });
  return terms;
}

void tokenize_term_counts(std::string_view text, uint32_t& token_counter,
                          StringMap<uint16_t>& counts) {
  // Growing a fresh map step by step rehashes every term several times.
  // Prose holds about one distinct term per 8 to 10 bytes; the cap bounds
  // the memory reserved for a long, repetitive text.
  if (counts.empty()) counts.reserve(std::min<size_t>(text.size() / 8, 16384));
  run_terms(text, [&](std::string_view term) {
    saturating_increment(token_counter);
    const auto [it, inserted] = counts.try_emplace(term, uint16_t{1});
    if (!inserted) saturating_increment(it->second);
  });
}

void count_terms(std::string_view text, uint32_t& counter) {
  run_terms(text, [&](std::string_view) { saturating_increment(counter); });
}

void push_phrase_window(PhraseWindow& window, std::string_view term) {
  const size_t n = window.slots.size();
  if (window.found || n == 0) return;
  window.slots[window.position].assign(term);
  window.position = window.position + 1 == n ? 0 : window.position + 1;
  ++window.pushed;
  if (window.pushed < n) return;
  const std::vector<std::string>& phrase = *window.phrase;
  // The newest term, compared first, rejects almost every window.
  if (term != phrase[n - 1]) return;
  for (size_t i = 0; i + 1 < n; ++i) {
    size_t slot = window.position + i;
    if (slot >= n) slot -= n;
    if (window.slots[slot] != phrase[i]) return;
  }
  window.found = true;
}

bool contains_phrase(std::string_view text, const std::vector<std::string>& phrase) {
  if (text.empty() || phrase.empty()) return false;
  if (const std::optional<bool> decided = ascii_contains_phrase(text, phrase)) return *decided;
  PhraseWindow window(phrase);
  run_terms(text, [&](std::string_view term) {
    push_phrase_window(window, term);
    return window.found;
  });
  return window.found;
}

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
    return levenshtein_within(AsciiCursor{a.data()}, m, reinterpret_cast<const unsigned char*>(b.data()), n,
                              bound);
  }
  // Only the shorter text is decoded into an array; the longer is read once,
  // a character per row.
  ScratchArray<char32_t, 64> shorter(n);
  Utf8Cursor cursor{b.data(), b.data() + b.size()};
  for (size_t j = 0; j < n; ++j) shorter.data()[j] = cursor.next();
  return levenshtein_within(Utf8Cursor{a.data(), a.data() + a.size()}, m, shorter.data(), n, bound);
}

std::string keep_alnum(std::string_view text) {
  std::string out = fold_text(text);
  const char* p = out.data();
  const char* const end = p + out.size();
  size_t w = 0;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (is_ascii_alnum(c)) out[w++] = static_cast<char>(c);
      ++p;
      continue;
    }
    const Utf8Char ch = decode_utf8(p, end);
    if (is_alphabetic(ch.code_point) || is_numeric(ch.code_point)) {
      std::memmove(out.data() + w, p, ch.length);
      w += ch.length;
    }
    p += ch.length;
  }
  out.resize(w);
  return out;
}

}  // namespace brindlex
