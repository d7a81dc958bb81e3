// The one JSON module of the engine: a strict reader into a value tree and a
// compact writer, shared by metadata, filters, aggregation and the vacuum
// journal.
//
// Reading (RFC 8259, strict):
// - The text is one value, with optional white space (space, tab, line feed,
//   carriage return) around every token. Anything else after the value is a
//   fault ("trailing characters"). No comments, no trailing commas, no NaN or
//   Infinity, no byte order mark.
// - Numbers are checked against the JSON grammar and kept as their source
//   text, character for character (1.50, 1E2, -0 and 1e999 stay as written).
// - Strings must be valid UTF-8 with no raw control character (a raw NUL byte
//   included); the escape \u0000 is accepted and yields a NUL in the text.
//   Surrogate escapes must pair up (a leading one followed by a trailing one);
//   a lone one is a fault.
// - Arrays and objects nest at most kMaxJsonDepth levels; one level more is
//   a fault ("recursion limit exceeded").
// - Object keys are unique: of a repeated key the last occurrence wins. The
//   members are kept, and iterated, in ascending byte order of their keys.
// - A fault is a JsonError: what is wrong and the line and column (both from
//   1, the column counted in characters) where it was found; at the end of the
//   text the column is one past the last character. Its text reads
//   "{message} at line {line} column {column}".
//
// Writing: compact (no white space), object members in key order, numbers as
// their stored text, strings with the minimal escapes: \" and \\, \b \f \n \r
// \t, \u00xx (lower-case hex) for every other byte below 0x20; all other bytes,
// "/" and non-ASCII included, as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/io_error.h"

namespace brindlex {

// Levels of nesting of arrays and objects that a text may have.
inline constexpr int kMaxJsonDepth = 127;

enum class JsonKind : uint8_t { Null, Bool, Number, String, Array, Object };

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

// The members of an object. Invariant: keys are unique and strictly ascending
// in byte order.
class JsonObject {
 public:
  using const_iterator = std::vector<JsonMember>::const_iterator;

  JsonObject();
  ~JsonObject();
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;

  // Members in any order; of equal keys the one that comes last wins.
  static JsonObject from_members(std::vector<JsonMember> members);

  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  const JsonMember& operator[](size_t i) const;

  // The value of the member with this key, or nullptr.
  const JsonValue* find(std::string_view key) const;
  // Adds the member, replacing the value of an existing one with this key.
  void insert_or_assign(std::string key, JsonValue value);

  bool operator==(const JsonObject& other) const;

 private:
  friend class JsonReader;
  std::vector<JsonMember> members_;
};

class JsonValue {
 public:
  // null.
  JsonValue() = default;

  static JsonValue boolean(bool b);
  // REQUIRES: is_json_number(text).
  static JsonValue number(std::string text);
  static JsonValue string(std::string text);
  static JsonValue array(JsonArray elements);
  static JsonValue object(JsonObject members);

  JsonKind kind() const { return static_cast<JsonKind>(v_.index()); }
  bool is_null() const { return kind() == JsonKind::Null; }
  bool is_bool() const { return kind() == JsonKind::Bool; }
  bool is_number() const { return kind() == JsonKind::Number; }
  bool is_string() const { return kind() == JsonKind::String; }
  bool is_array() const { return kind() == JsonKind::Array; }
  bool is_object() const { return kind() == JsonKind::Object; }

  // Each REQUIRES the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  // The number's source text.
  std::string_view number_text() const { return std::get<Number>(v_).text; }
  // The number as the nearest double (json_number_to_double).
  double number_as_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }

  // The member of an object with this key; nullptr when this is not an
  // object or has no such member.
  const JsonValue* find(std::string_view key) const;

  // Structural equality; numbers are equal when their texts are.
  bool operator==(const JsonValue& other) const { return v_ == other.v_; }

 private:
  friend class JsonReader;

  struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
  };
  // The alternatives are in the order of JsonKind.
  std::variant<std::monostate, bool, Number, std::string, JsonArray, JsonObject> v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

inline JsonObject::JsonObject() = default;
inline JsonObject::~JsonObject() = default;
inline JsonObject::JsonObject(const JsonObject&) = default;
inline JsonObject::JsonObject(JsonObject&&) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject&) = default;
inline JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
inline size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }
inline const JsonMember& JsonObject::operator[](size_t i) const { return members_[i]; }
inline bool JsonObject::operator==(const JsonObject& other) const { return members_ == other.members_; }

// A reader's fault: what is wrong, and where (line and column from 1).
struct JsonError {
  std::string message;
  uint64_t line = 1;
  uint64_t column = 1;

  // "{message} at line {line} column {column}".
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

// The fault `message` at the byte at `offset` of `text`, with its line and
// column counted as the reader counts them (offset text.size(): the end).
JsonError json_error_at(std::string_view text, size_t offset, std::string message);

// Reads JSON texts. Holds scratch space that later calls reuse, so a loop over
// many texts should keep one reader. Not for concurrent use.
class JsonReader {
 public:
  Result<JsonValue, JsonError> parse(std::string_view text);

 private:
  // Each parses the token at p_ into out and moves p_ past it, or records
  // the fault and answers false.
  bool parse_value(JsonValue& out);
  bool parse_array(JsonValue& out);
  bool parse_object(JsonValue& out);
  // Parses a value into slot(), an element or member in the scratch vectors:
  // a scalar in place, a container through a local, since its contents grow
  // the vectors and move the slot.
  template <class Slot>
  bool parse_into(Slot slot);
  bool parse_number(JsonValue& out);
  bool parse_literal(std::string_view word, JsonValue value, JsonValue& out);
  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  // The code unit of the \uXXXX escape at `at`.
  bool read_hex_escape(const char* at, uint32_t& unit);
  void skip_white_space() {
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }
  bool fail(const char* at, const char* message);

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  int depth_ = 0;
  const char* fault_at_ = nullptr;
  const char* fault_message_ = nullptr;
  // Elements and members of the containers still open, innermost last.
  std::vector<JsonValue> elements_;
  std::vector<JsonMember> members_;
  // Key order of the object being closed.
  std::vector<uint32_t> order_;
};

// One text with a fresh reader.
Result<JsonValue, JsonError> parse_json(std::string_view text);

// Whether text is exactly one number of the JSON grammar.
bool is_json_number(std::string_view text);

// The double nearest to a JSON number text: ±infinity beyond the range of a
// double (1e999), ±0 or a subnormal below it. Read in the "C" locale whatever
// the process's locale. Nothing when text is not a JSON number.
std::optional<double> json_number_to_double(std::string_view text);

// Appends the compact text of the value.
void append_json(std::string& out, const JsonValue& value);
std::string to_json(const JsonValue& value);
// Appends s as a quoted JSON string with the writer's escapes.
void append_json_string(std::string& out, std::string_view s);

// The writer's escape rule: whether byte c of a string is written escaped,
// and the escape it is written as (REQUIRES json_escapes(c)).
inline bool json_escapes(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }
std::string_view json_escape(unsigned char c);

// The items of an array or object between their brackets, comma-separated:
// a step of walk_json.
template <class Items, class Sink, class WalkItem>
void walk_json_items(const Items& items, char open, char close, Sink& sink, const WalkItem& walk_item) {
  sink.mark(open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) sink.mark(',');
    first = false;
    walk_item(item);
  }
  sink.mark(close);
}

// The walk of a value's compact text in text order, which the writer and
// anything that measures the text without writing it share. The sink takes
// sink.mark(c) for every bracket, brace, comma and colon, sink.literal(text)
// for null, true, false and a number's text, and sink.string(text) for every
// string and member key, which it quotes and escapes as append_json_string.
template <class Sink>
void walk_json(const JsonValue& value, Sink& sink) {
  switch (value.kind()) {
    case JsonKind::Null: sink.literal("null"); return;
    case JsonKind::Bool: sink.literal(value.as_bool() ? "true" : "false"); return;
    case JsonKind::Number: sink.literal(value.number_text()); return;
    case JsonKind::String: sink.string(value.as_string()); return;
    case JsonKind::Array:
      walk_json_items(value.as_array(), '[', ']', sink, [&](const JsonValue& element) { walk_json(element, sink); });
      return;
    case JsonKind::Object:
      walk_json_items(value.as_object(), '{', '}', sink, [&](const JsonMember& member) {
        sink.string(member.key);
        sink.mark(':');
        walk_json(member.value, sink);
      });
      return;
  }
}

}  // namespace brindlex
