/*
 * Parses JSON text into a tree of JsonValue, converts number texts to double and writes trees back
 * as text. JsonReader descends recursively over p_ and end_: a parse step leaves p_ just past what
 * it read, or records a fault and returns false, which parse() turns into a line and column. Open
 * containers gather their children on the shared stacks elements_ and members_, and each moves its
 * own tail out when it closes. Objects keep their members sorted by key without duplicates, which
 * the binary search behind find and insert_or_assign relies on.
 */
#include "common/json.h"

#include <locale.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/dcheck.h"
#include "common/endian.h"
#include "common/utf8.h"

namespace brindlex {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that stand for themselves inside a string: printable ASCII except the
// quote and the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The offset (0 to 7) of the first byte of w, in memory order, that is not a
// plain string byte (below 0x20, a quote, a backslash, or 0x80 and above), or
// 8 when there is none, for w loaded little-endian. Each test sets the high
// bit of every such byte; above the first one a borrow may set more, so only
// the lowest is exact.
unsigned first_special_byte(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // For the byte 0x1F the subtraction wraps to 0xFF and ~w has its high bit set, so the flag
  // survives; for 0x20 the difference is 0. Bytes of 0x80 and above are masked out here and
  // flagged by w itself below.
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  // The XOR turns a quote into a zero byte, and subtracting 1 from zero sets the high bit, which
  // ~q lets through. The backslash test works the same way.
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b;
  const uint64_t special = (below_space | quote | backslash | w) & kHighs;
  // Each flag is bit 7 of its byte, so a first hit in byte 2 has 23 zero bits below it, and 23 / 8
  // is 2.
  return special == 0 ? 8 : static_cast<unsigned>(std::countr_zero(special)) / 8;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Scans the JSON number that starts at p. Answers where it ends, or nullptr
// with `fault` at the offending byte (end when the text stops too soon).
const char* scan_json_number(const char* p, const char* end, const char*& fault) {
  const auto digits = [&] {
    while (p != end && is_digit(*p)) ++p;
  };
  const auto need_digit = [&] {
    if (p != end && is_digit(*p)) return true;
    fault = p;
    return false;
  };
  if (p != end && *p == '-') ++p;
  if (!need_digit()) return nullptr;
  if (*p == '0') {
    ++p;
    // No leading zeros.
    if (p != end && is_digit(*p)) {
      fault = p;
      return nullptr;
    }
  } else {
    digits();
  }
  if (p != end && *p == '.') {
    ++p;
    if (!need_digit()) return nullptr;
    digits();
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!need_digit()) return nullptr;
    digits();
  }
  // The scan stops at the first byte that cannot continue the number, so "12x" ends at the x.
  // Whether that byte may follow is for the caller to judge.
  return p;
}

}  // namespace

// Line and column count from 1. UTF-8 continuation bytes do not advance the column, so it counts
// characters rather than bytes: a fault right after one two-byte character is at offset 2 but
// column 2, not 3. The offset must not exceed the size of the text.
JsonError json_error_at(std::string_view text, size_t offset, std::string message) {
  JsonError e{std::move(message), 1, 1};
  for (size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++e.line;
      e.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++e.column;
    }
  }
  return e;
}

namespace {

// Room for the contents of typical texts, so that a fresh reader grows its
// scratch vectors once instead of step by step.
constexpr size_t kInitialScratch = 16;

// Byte order of keys. Most keys of one object differ in their first byte,
// which is compared inline; c_str() makes the first byte of an empty key 0.
int compare_keys(const std::string& a, const std::string& b) {
  // The casts make bytes of 0x80 and above sort after ASCII, as std::string::compare does. With a
  // signed char the inline test and compare() would disagree about the order.
  const auto a0 = static_cast<unsigned char>(a.c_str()[0]);
  const auto b0 = static_cast<unsigned char>(b.c_str()[0]);
  if (a0 != b0) return a0 < b0 ? -1 : 1;
  return a.compare(b);
}

// Equal neighbours fail the test too, so a duplicate key sends the members through the sort that
// drops it. Zero or one member passes.
bool keys_strictly_ascending(const JsonMember* m, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    if (compare_keys(m[i - 1].key, m[i].key) >= 0) return false;
  }
  return true;
}

// The positions of the members in ascending key order, of equal keys only
// the last one's.
void unique_key_order(const JsonMember* m, size_t n, std::vector<uint32_t>& order) {
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  // Equal keys stay in source order, so the last of a run came last.
  std::sort(order.begin(), order.end(), [m](uint32_t a, uint32_t b) {
    const int c = compare_keys(m[a].key, m[b].key);
    // std::sort is not stable, so equal keys are ordered by their position.
    return c < 0 || (c == 0 && a < b);
  });
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    // Keys b, a, b at positions 0, 1, 2 sort to 1, 0, 2; entry 0 is skipped because its successor
    // has the same key, which leaves 1, 2. Writing in place works because kept never passes i.
    if (i + 1 < n && m[order[i]].key == m[order[i + 1]].key) continue;
    order[kept++] = order[i];
  }
  order.resize(kept);
}

// Moves the members into a new vector in key order, of equal keys only the
// last one.
std::vector<JsonMember> take_sorted_members(JsonMember* m, size_t n, std::vector<uint32_t>& order) {
  unique_key_order(m, n, order);
  std::vector<JsonMember> out;
  out.reserve(order.size());
  // A position occurs at most once in order, so no member is moved from twice. Dropped duplicates
  // stay behind in m for its owner to destroy.
  for (uint32_t i : order) out.push_back(std::move(m[i]));
  return out;
}

// This comparison must order keys as compare_keys does, because a binary search under another
// order would miss keys that are present.
std::vector<JsonMember>::const_iterator member_lower_bound(const std::vector<JsonMember>& m, std::string_view key) {
  return std::lower_bound(m.begin(), m.end(), key, [](const JsonMember& a, std::string_view k) { return a.key < k; });
}

}  // namespace

// ---- Value tree ----

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
  // Members already in order are taken over without a sort; otherwise the last of several equal
  // keys wins, as it does in the parser.
  if (!keys_strictly_ascending(members.data(), members.size())) {
    std::vector<uint32_t> order;
    members = take_sorted_members(members.data(), members.size(), order);
  }
  JsonObject object;
  object.members_ = std::move(members);
  return object;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  const auto it = member_lower_bound(members_, key);
  // The search gives the first key not less than the one sought, which may be a larger key or the
  // end, so equality is tested separately.
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

void JsonObject::insert_or_assign(std::string key, JsonValue value) {
  // The search answers a const_iterator; its distance from the start gives a mutable one. A new
  // member goes in at that position, which keeps the keys ascending.
  const auto pos = members_.begin() + (member_lower_bound(members_, key) - members_.cbegin());
  if (pos != members_.end() && pos->key == key) {
    pos->value = std::move(value);
  } else {
    members_.insert(pos, JsonMember{std::move(key), std::move(value)});
  }
}

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.v_.emplace<bool>(b);
  return v;
}

JsonValue JsonValue::number(std::string text) {
  BX_DCHECK(is_json_number(text));
  JsonValue v;
  v.v_.emplace<Number>(Number{std::move(text)});
  return v;
}

JsonValue JsonValue::string(std::string text) {
  JsonValue v;
  v.v_.emplace<std::string>(std::move(text));
  return v;
}

JsonValue JsonValue::array(JsonArray elements) {
  JsonValue v;
  v.v_.emplace<JsonArray>(std::move(elements));
  return v;
}

JsonValue JsonValue::object(JsonObject members) {
  JsonValue v;
  v.v_.emplace<JsonObject>(std::move(members));
  return v;
}

// The dereference relies on the stored text being a JSON number: parse_number stores only text it
// has scanned, and number() requires it of its caller.
double JsonValue::number_as_double() const { return *json_number_to_double(number_text()); }

const JsonValue* JsonValue::find(std::string_view key) const { return is_object() ? as_object().find(key) : nullptr; }

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- Reader ----

Result<JsonValue, JsonError> JsonReader::parse(std::string_view text) {
  p_ = text.data();
  end_ = p_ + text.size();
  // A failed parse returns without counting depth_ back down, so every parse starts it from 0.
  depth_ = 0;
  elements_.clear();
  members_.clear();
  JsonValue root;
  bool ok;
  // Without this test the mark's first byte would fail as "expected value", which hides the cause.
  if (text.starts_with("\xEF\xBB\xBF")) {
    ok = fail(p_, "byte order mark is not allowed");
  } else {
    ok = parse_value(root);
    if (ok) {
      skip_white_space();
      if (p_ != end_) ok = fail(p_, "trailing characters");
    }
  }
  if (!ok) {
    // Drop what the open containers had gathered; the capacity stays.
    elements_.clear();
    members_.clear();
    // The fault is kept as a pointer while parsing; line and column need a scan from the start of
    // the text, which is done only for a failure.
    return json_error_at(text, static_cast<size_t>(fault_at_ - text.data()), fault_message_);
  }
  return root;
}

// Returns false so that a step can record its fault and give up in one statement. Callers pass
// that false up without recording another, so the reported fault is the first one met.
bool JsonReader::fail(const char* at, const char* message) {
  fault_at_ = at;
  fault_message_ = message;
  return false;
}

bool JsonReader::parse_value(JsonValue& out) {
  skip_white_space();
  if (p_ == end_) return fail(p_, "EOF while parsing a value");
  switch (*p_) {
    case '{': return parse_object(out);
    case '[': return parse_array(out);
    case '"': {
      std::string s;
      if (!parse_string(s)) return false;
      out.v_.emplace<std::string>(std::move(s));
      return true;
    }
    case 't': return parse_literal("true", JsonValue::boolean(true), out);
    case 'f': return parse_literal("false", JsonValue::boolean(false), out);
    case 'n': return parse_literal("null", JsonValue(), out);
    default:
      if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
      return fail(p_, "expected value");
  }
}

template <class Slot>
bool JsonReader::parse_into(Slot slot) {
  // slot() answers a reference into elements_ or members_. A nested container pushes onto those
  // same vectors and may reallocate them, so it is parsed into a local and slot() is called only
  // afterwards. Scalars push nothing and can be written straight into the slot.
  skip_white_space();
  if (p_ != end_ && (*p_ == '[' || *p_ == '{')) {
    JsonValue nested;
    if (!parse_value(nested)) return false;
    slot() = std::move(nested);
    return true;
  }
  return parse_value(slot());
}

bool JsonReader::parse_literal(std::string_view word, JsonValue value, JsonValue& out) {
  // Going byte by byte tells a text that ends early from a wrong one: "tru" faults at the end,
  // "trux" at the x.
  for (size_t i = 0; i < word.size(); ++i) {
    if (p_ + i == end_) return fail(end_, "EOF while parsing a value");
    if (p_[i] != word[i]) return fail(p_ + i, "invalid literal");
  }
  p_ += word.size();
  out = std::move(value);
  return true;
}

bool JsonReader::parse_number(JsonValue& out) {
  const char* fault = nullptr;
  const char* number_end = scan_json_number(p_, end_, fault);
  if (number_end == nullptr) {
    // A fault at the end means the text ran out, as in "-" or "1."; an earlier one is a wrong
    // byte, as the second digit of "01".
    return fail(fault, fault == end_ ? "EOF while parsing a number" : "invalid number");
  }
  // The number keeps its source text, so no digits are lost before someone asks for a double.
  out.v_.emplace<JsonValue::Number>(JsonValue::Number{std::string(p_, number_end)});
  p_ = number_end;
  return true;
}

bool JsonReader::parse_array(JsonValue& out) {
  // Containers nested kMaxJsonDepth deep pass and one more fails, which bounds the recursion and
  // with it the use of the call stack.
  if (++depth_ > kMaxJsonDepth) return fail(p_, "recursion limit exceeded");
  ++p_;
  if (elements_.capacity() == 0) elements_.reserve(kInitialScratch);
  // Elements from first on belong to this array, those below it to arrays still open around it. In
  // [1,[2,3]] the inner array starts with first = 2, moves out 2 and 3 and shrinks the stack back
  // to 2, where slot 1 of the outer array waits for it.
  const size_t first = elements_.size();
  skip_white_space();
  if (p_ == end_) return fail(p_, "EOF while parsing an array");
  if (*p_ != ']') {
    for (;;) {
      const size_t index = elements_.size();
      elements_.emplace_back();
      if (!parse_into([&]() -> JsonValue& { return elements_[index]; })) return false;
      skip_white_space();
      if (p_ == end_) return fail(p_, "EOF while parsing an array");
      if (*p_ == ']') break;
      if (*p_ != ',') return fail(p_, "expected `,` or `]`");
      ++p_;
      skip_white_space();
      if (p_ != end_ && *p_ == ']') return fail(p_, "trailing comma");
    }
  }
  ++p_;
  const auto from = elements_.begin() + static_cast<ptrdiff_t>(first);
  out.v_.emplace<JsonArray>(std::make_move_iterator(from), std::make_move_iterator(elements_.end()));
  elements_.resize(first);
  --depth_;
  return true;
}

bool JsonReader::parse_object(JsonValue& out) {
  if (++depth_ > kMaxJsonDepth) return fail(p_, "recursion limit exceeded");
  ++p_;
  if (members_.capacity() == 0) members_.reserve(kInitialScratch);
  const size_t first = members_.size();
  skip_white_space();
  if (p_ == end_) return fail(p_, "EOF while parsing an object");
  if (*p_ != '}') {
    for (;;) {
      // p_ is not at the end here: that is checked before the loop and again after each comma.
      if (*p_ != '"') return fail(p_, "key must be a string");
      const size_t index = members_.size();
      members_.emplace_back();
      // parse_string does not touch members_, so the reference to the key stays valid while it is
      // filled.
      if (!parse_string(members_[index].key)) return false;
      skip_white_space();
      if (p_ == end_) return fail(p_, "EOF while parsing an object");
      if (*p_ != ':') return fail(p_, "expected `:`");
      ++p_;
      if (!parse_into([&]() -> JsonValue& { return members_[index].value; })) return false;
      skip_white_space();
      if (p_ == end_) return fail(p_, "EOF while parsing an object");
      if (*p_ == '}') break;
      if (*p_ != ',') return fail(p_, "expected `,` or `}`");
      ++p_;
      skip_white_space();
      if (p_ == end_) return fail(p_, "EOF while parsing an object");
      if (*p_ == '}') return fail(p_, "trailing comma");
    }
  }
  ++p_;
  // Taken only after the last member is in, since growing members_ may move its storage.
  JsonMember* m = members_.data() + first;
  const size_t n = members_.size() - first;
  JsonObject object;
  if (keys_strictly_ascending(m, n)) {
    object.members_.assign(std::make_move_iterator(m), std::make_move_iterator(m + n));
  } else {
    // order_ is scratch shared by all depths. That works because the nested objects are finished
    // before this one sorts.
    object.members_ = take_sorted_members(m, n, order_);
  }
  members_.resize(first);
  out.v_.emplace<JsonObject>(std::move(object));
  --depth_;
  return true;
}

bool JsonReader::parse_string(std::string& out) {
  ++p_;  // the opening quote
  // run marks the first byte not yet copied to out. Bytes are copied in one piece at an escape or
  // the closing quote, so a string without escapes is copied once.
  const char* run = p_;
  for (;;) {
    // Plain bytes, a word at a time while the text has one.
    for (;;) {
      // With fewer than 8 bytes left a word load would read past the end of the text.
      if (end_ - p_ < 8) {
        while (p_ != end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
        break;
      }
      const unsigned plain = first_special_byte(load_u64_le(p_));
      // For a word holding ab"cdefg the answer is 2 and p_ stops on the quote; 8 means the whole
      // word is plain and the next one is tried.
      p_ += plain;
      if (plain < 8) break;
    }
    if (p_ == end_) return fail(p_, "EOF while parsing a string");
    // The scan stops only at a byte that is not plain, so one of the four cases below applies.
    // 0x7F counts as plain and does not get here.
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      // Constructing is quicker than appending to the empty string of a
      // text without escapes.
      if (out.empty()) {
        out = std::string(run, p_);
      } else {
        out.append(run, p_);
      }
      ++p_;
      return true;
    }
    if (c == '\\') {
      out.append(run, p_);
      if (!parse_escape(out)) return false;
      run = p_;
    } else if (c < 0x20) {
      return fail(p_, "control character (\\u0000-\\u001F) found while parsing a string");
    } else if (c >= 0x80) {
      Utf8Subpart bad{};
      const size_t n = utf8_sequence_length(p_, static_cast<size_t>(end_ - p_), bad);
      if (n == 0) return fail(p_, "invalid UTF-8 in string");
      // A valid sequence stays in the current run and is copied along with the bytes around it.
      p_ += n;
    }
  }
}

bool JsonReader::parse_escape(std::string& out) {
  // Both the backslash and the byte after it must be there before p_[1] is read.
  if (end_ - p_ < 2) return fail(end_, "EOF while parsing a string");
  char decoded;
  switch (p_[1]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': return parse_unicode_escape(out);
    default: return fail(p_, "invalid escape");
  }
  out.push_back(decoded);
  p_ += 2;
  return true;
}

bool JsonReader::read_hex_escape(const char* at, uint32_t& unit) {
  unit = 0;
  for (int i = 2; i < 6; ++i) {
    if (at + i == end_) return fail(end_, "EOF while parsing a string");
    const int d = hex_digit_value(at[i]);
    if (d < 0) return fail(at, "invalid hex escape");
    unit = unit << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

bool JsonReader::parse_unicode_escape(std::string& out) {
  const char* escape = p_;
  uint32_t unit;
  if (!read_hex_escape(escape, unit)) return false;
  p_ += 6;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(escape, "lone trailing surrogate in hex escape");
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // A leading surrogate must be followed at once by a trailing one.
    if (p_ == end_ || (*p_ == '\\' && p_ + 1 == end_)) return fail(end_, "EOF while parsing a string");
    // p_[1] is within the text: the line above ruled out a final backslash, and any other byte
    // ends the test at p_[0].
    if (p_[0] != '\\' || p_[1] != 'u') return fail(escape, "lone leading surrogate in hex escape");
    uint32_t trailing;
    if (!read_hex_escape(p_, trailing)) return false;
    if (trailing < 0xDC00 || trailing > 0xDFFF) return fail(escape, "lone leading surrogate in hex escape");
    p_ += 6;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00);
  }
  append_utf8(out, unit);
  return true;
}

// Uses a fresh reader per call; a caller with many texts can keep one JsonReader and reuse the
// capacity of its scratch vectors.
Result<JsonValue, JsonError> parse_json(std::string_view text) { return JsonReader().parse(text); }

// ---- Numbers ----

bool is_json_number(std::string_view text) {
  const char* fault = nullptr;
  const char* end = text.data() + text.size();
  return scan_json_number(text.data(), end, fault) == end;
}

std::optional<double> json_number_to_double(std::string_view text) {
  // from_chars alone accepts more than JSON does, such as "inf" or "01", and stops quietly before
  // trailing bytes. Checking the grammar first is why ptr needs no test.
  if (!is_json_number(text)) return std::nullopt;
  double x = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (ec == std::errc()) return x;
  // Out of range: strtod_l gives the overflow's infinity and the underflow's
  // zero or subnormal. The "C" locale keeps the decimal point a period.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l reads up to a NUL, which a string_view does not promise. "1e400" comes out as
  // infinity and "1e-400" as 0.
  const std::string terminated(text);
  return strtod_l(terminated.c_str(), nullptr, c_locale);
}

// ---- Writer ----

std::string_view json_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  // \u00xx, lower-case hex, for the other bytes below 0x20.
  static constexpr auto kControls = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<std::array<char, 6>, 0x20> escapes{};
    for (size_t i = 0; i < escapes.size(); ++i) escapes[i] = {'\\', 'u', '0', '0', kHex[i >> 4], kHex[i & 0xF]};
    return escapes;
  }();
  // The table has 0x20 entries, so c must be a quote, a backslash or a byte below 0x20. The
  // entries have no NUL, hence the explicit size, and being static they outlive the call.
  return {kControls[c].data(), kControls[c].size()};
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!json_escapes(c)) continue;
    // Unescaped bytes go out in one piece: for a"b this appends a, then the escaped quote, and the
    // final append after the loop adds b.
    out.append(run, p);
    run = p + 1;
    out += json_escape(c);
  }
  out.append(run, end);
  out.push_back('"');
}

namespace {

// The writer's sink of walk_json.
struct JsonTextSink {
  std::string& out;
  void mark(char c) { out.push_back(c); }
  void literal(std::string_view text) { out += text; }
  void string(std::string_view text) { append_json_string(out, text); }
};

}  // namespace

// Adds to whatever out already holds, so several values can be written into one buffer.
void append_json(std::string& out, const JsonValue& value) {
  JsonTextSink sink{out};
  walk_json(value, sink);
}

std::string to_json(const JsonValue& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace brindlex
