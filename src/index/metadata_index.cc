/*
 * Turns one metadata field of a document into index entries that record its row. Booleans, strings
 * and array elements become text keys in a per-field map of row sets, while a finite top-level
 * number goes into the field's bit-sliced numeric index. Values that yield neither, such as
 * objects, put the row in the field's other-values set. A non-zero typed-keys setting changes the
 * keys, so values written under one setting must be looked up under the same one. A field's entry
 * is created on first use, even for a null.
 */
#include "index/metadata_index.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

namespace brindlex {
namespace {

// From this magnitude on, a double can no longer tell neighbouring integers apart: 2^53 + 1 rounds
// to 2^53.
constexpr __int128 kTwoPow53 = __int128{1} << 53;

// The leading NUL separates tagged keys from plain strings, which are stored as they are. This
// holds only as long as a string that itself starts with NUL is escaped, as value_key does in
// typed mode.
std::string typed_key(std::string_view tag, std::string_view body) {
  std::string key;
  key.reserve(1 + tag.size() + body.size());
  key.push_back('\0');
  key.append(tag);
  key.append(body);
  return key;
}

std::string int128_to_decimal(__int128 v) {
  bool negative = v < 0;
  // Negating in unsigned arithmetic keeps the lowest 128-bit value defined, since its magnitude
  // has no signed counterpart.
  unsigned __int128 mag = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  char buf[48];
  char* p = buf + sizeof buf;
  // Digits are written from the end of the buffer backwards. The body runs once even for zero,
  // giving "0"; 39 digits and a sign fit in 48 bytes.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  } while (mag != 0);
  if (negative) *--p = '-';
  return std::string(p, buf + sizeof buf - p);
}

// Digits only, after an optional sign; answers the magnitude when it fits.
std::optional<uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Trailing text or a value above 2^64 - 1 gives nothing, so "1e3" and "1.0" are left to the
  // caller's double path.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// field_entry_get_or_create for a string's key; most strings are their own
// key, which then needs no copy.
void string_value_entry(FieldValueMap& values, std::string_view field, uint32_t typed, std::string_view s, Row row) {
  if (typed != 0 && !s.empty() && s[0] == '\0') {
    field_entry_get_or_create(values, field, value_key(typed, s), row);
  } else {
    field_entry_get_or_create(values, field, s, row);
  }
}

// Indexes one array element; answers whether it produced a key.
bool index_array_element(FieldValueMap& values, std::string_view field, uint32_t typed, const JsonValue& element,
                         Row row) {
  switch (element.kind()) {
    case JsonKind::Bool:
      field_entry_get_or_create(values, field, bool_value_key(typed, element.as_bool()), row);
      return true;
    case JsonKind::String: string_value_entry(values, field, typed, element.as_string(), row); return true;
    case JsonKind::Number: {
      std::optional<double> x = json_number_to_double(element.number_text());
      if (!x || !std::isfinite(*x)) return false;
      // Array numbers never reach the numeric index, so they get a text key in either mode. In
      // typed mode a large integer gets an exact key as well, because this one is built from the
      // rounded double.
      field_entry_get_or_create(values, field, number_text_value_key(*x), row);
      if (typed != 0) {
        if (std::optional<ValueKey> k = number_text_int_key(element.number_text())) {
          field_entry_get_or_create(values, field, *k, row);
        }
      }
      return true;
    }
    // Nulls, nested arrays and objects produce no key.
    default: return false;
  }
}

}  // namespace

Result<JsonValue, std::string> parse_metadata_object(std::string_view text) {
  // Admission parses every added document's metadata; a reader per thread
  // keeps its scratch space between texts.
  thread_local JsonReader reader;
  Result<JsonValue, JsonError> parsed = reader.parse(text);
  if (!parsed.ok()) return parsed.error().to_string();
  switch (parsed->kind()) {
    case JsonKind::Object: return std::move(parsed).value();
    case JsonKind::Null: return std::string("expected a JSON object, found null");
    case JsonKind::Bool: return std::string("expected a JSON object, found a boolean");
    case JsonKind::Number: return std::string("expected a JSON object, found a number");
    case JsonKind::String: return std::string("expected a JSON object, found a string");
    case JsonKind::Array: break;
  }
  return std::string("expected a JSON object, found an array");
}

ValueKey value_key(uint32_t typed_value_keys, std::string_view s) {
  // Escaping adds a second NUL: the string "\0#int:5" becomes "\0\0#int:5" and cannot equal the
  // key of an integer.
  if (typed_value_keys != 0 && !s.empty() && s[0] == '\0') return typed_key("", s);
  return ValueKey(s);
}

ValueKey bool_value_key(uint32_t typed_value_keys, bool b) {
  // Untyped, the boolean true and the string "true" share one key.
  if (typed_value_keys == 0) return b ? "true" : "false";
  return typed_key(b ? "#bool:true" : "#bool:false", "");
}

ValueKey int_value_key(__int128 v) { return typed_key("#int:", int128_to_decimal(v)); }

ValueKey number_text_value_key(double x) { return typed_key("#num:", format_plain_shortest(x)); }

// Writes the shortest digits that read back as x, without an exponent. REQUIRES: x finite, as the
// text is split at its 'e'.
std::string format_plain_shortest(double x) {
  if (x == 0) return "0";  // both zeros
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)XX
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts no leading plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // value = 0.d1d2... * 10^(exp + 1): the first `point` digits are whole.
  int point = exp + 1;
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

// The integer a number's text stands for, or nothing when it has a fraction or is too large. Plain
// digits are read exactly; "1e3", "5.0" and integers beyond 64 bits go through a double, so the
// latter may be rounded.
std::optional<__int128> number_text_integer(std::string_view text) {
  if (!text.empty()) {
    char sign = text.front();
    std::string_view digits = (sign == '-' || sign == '+') ? text.substr(1) : text;
    if (std::optional<uint64_t> mag = parse_digits(digits)) {
      // Signed 64-bit first, then unsigned 64-bit (which takes no "-").
      if (sign != '-') return static_cast<__int128>(*mag);
      // The bound admits -2^63 itself; a lower value falls through to the double.
      if (*mag <= (uint64_t{1} << 63)) return -static_cast<__int128>(*mag);
    }
  }
  std::optional<double> x = json_number_to_double(text);
  // The 1e38 limit keeps the cast below defined, as a signed 128-bit integer ends near 1.7e38.
  if (!x || !std::isfinite(*x) || std::trunc(*x) != *x || std::fabs(*x) >= 1e38) return std::nullopt;
  return static_cast<__int128>(*x);
}

std::optional<ValueKey> number_text_int_key(std::string_view text) {
  std::optional<__int128> v = number_text_integer(text);
  // Smaller integers are exact as doubles and need no key of their own. Both ends, 2^53 and -2^53,
  // do get one, since 2^53 + 1 rounds onto 2^53: 9007199254740993 is told from 9007199254740992
  // only by this key.
  if (!v || (*v<kTwoPow53&& * v> - kTwoPow53)) return std::nullopt;
  return int_value_key(*v);
}

RowSet& lookup_field_entry(FieldRowSetMap& map, std::string_view field) {
  auto it = map.find(field);
  if (it == map.end()) it = map.emplace(std::string(field), RowSet()).first;
  return it->second;
}

void field_entry_get_or_create(FieldValueMap& values, std::string_view field, std::string_view key, Row row) {
  auto it = values.find(field);
  if (it == values.end()) it = values.emplace(std::string(field), ValueKeyMap()).first;
  ValueKeyMap& keys = it->second;
  auto k = keys.find(key);
  if (k != keys.end()) {
    // A published view may still hold this row set, so it is copied first if shared.
    make_mut(k->second).add(row);
  } else {
    keys.emplace(make_shared_text(key), make_pooled<RowSet>(RowSet{row}));
  }
}

void index_field_value(FieldRowSetMap& others, std::string_view field, Row row) {
  lookup_field_entry(others, field).add(row);
}

// Indexes a field's value for one row. Adding to the maps is all it does; nothing here removes a
// row.
void index_metadata_fields(FieldValueMap& values, BsiFieldMap& numbers, FieldRowSetMap& others,
                           uint32_t typed_value_keys, std::string_view field, const JsonValue& value, Row row) {
  switch (value.kind()) {
    // Creates the field's entry but leaves the row out: the field's name becomes known, yet the
    // row does not count as having it.
    case JsonKind::Null: lookup_field_entry(others, field); return;
    case JsonKind::Bool:
      field_entry_get_or_create(values, field, bool_value_key(typed_value_keys, value.as_bool()), row);
      return;
    case JsonKind::Number: {
      std::optional<double> x = json_number_to_double(value.number_text());
      // A number without a finite double cannot enter the numeric index, but the row must still
      // count as having the field.
      if (!x || !std::isfinite(*x)) {
        index_field_value(others, field, row);
        return;
      }
      auto it = numbers.find(field);
      if (it == numbers.end()) it = numbers.emplace(std::string(field), BitSlicedIndex()).first;
      bsi_insert(it->second, row, *x);
      if (typed_value_keys == 0) return;
      // The numeric index holds only the rounded double, so a large integer also gets its exact
      // key.
      if (std::optional<ValueKey> k = number_text_int_key(value.number_text())) {
        field_entry_get_or_create(values, field, *k, row);
      }
      return;
    }
    case JsonKind::String: string_value_entry(values, field, typed_value_keys, value.as_string(), row); return;
    case JsonKind::Array: {
      bool indexed = false;
      for (const JsonValue& element : value.as_array()) {
        // The non-short-circuit |= matters: every element must be indexed, even after one has
        // produced a key.
        indexed |= index_array_element(values, field, typed_value_keys, element, row);
      }
      // An empty array, or one such as [null, {}], leaves no key, so the row is recorded here. [1,
      // null] is not: its 1 already marks the row.
      if (!indexed) index_field_value(others, field, row);
      return;
    }
    case JsonKind::Object: index_field_value(others, field, row); return;
  }
}

void index_skipped_field(FieldRowSetMap& others, std::string_view field, const JsonValue& value, Row row) {
  RowSet& rows = lookup_field_entry(others, field);
  // A null adds no row but still leaves the entry made above, just as for an indexed field.
  if (!value.is_null()) rows.add(row);
}

}  // namespace brindlex
