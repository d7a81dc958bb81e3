/*
 * Checks the shape of a filter's JSON and wraps an accepted tree in a FilterValue. parse_filter
 * reads the text and hands the tree to validate_filter, which recurses through the logical keys
 * and passes field conditions to validate_field_condition; that one checks the operators in turn
 * and is entered again for a field's "$not". An empty Result means success and a string is the
 * message. Inner failures travel up unchanged, and parse_filter alone adds the prefix.
 */
#include "index/filter.h"

#include <initializer_list>

namespace brindlex {
namespace {

// Sums the sizes first so that the text is built in one allocation. The views need to stay alive
// only until the call returns, since the result owns its bytes.
std::string concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out += p;
  return out;
}

// How messages name the kind of a refused operand.
std::string_view kind_text(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "a boolean";
    case JsonKind::Number: return "a number";
    case JsonKind::String: return "a string";
    case JsonKind::Array: return "an array";
    case JsonKind::Object: return "an object";
  }
  return "";
}

bool is_scalar(const JsonValue& value) { return !value.is_array() && !value.is_object(); }

// The check of one operator of a field's operator object.
Result<void, std::string> validate_operator(std::string_view field, std::string_view op, const JsonValue& operand) {
  if (op == "$eq" || op == "$ne") {
    if (operand.is_array()) {
      return concat({op, " on field ", field, " requires a scalar or null, got an array; use ", op,
                     " with a single value or $in/$nin for a set"});
    }
    if (operand.is_object()) return concat({op, " on field ", field, " requires a scalar or null, got an object"});
    return {};
  }
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    // Any number text, also one beyond the range of a double.
    if (!operand.is_number()) return concat({op, " on field ", field, " requires a number, got ", kind_text(operand)});
    return {};
  }
  // A single scalar, null included, passes both tests below. An array may be empty or hold null,
  // but [1, [2]] fails at its second element.
  if (op == "$in" || op == "$nin") {
    if (operand.is_object()) return concat({op, " requires an array (or a single scalar) on field ", field});
    if (operand.is_array()) {
      for (const JsonValue& element : operand.as_array()) {
        if (!is_scalar(element)) return concat({op, " on field ", field, " takes scalar values"});
      }
    }
    return {};
  }
  if (op == "$exists") {
    if (operand.is_null() || operand.is_bool() || operand.is_number()) return {};
    return concat({"$exists on field ", field, " requires a boolean (0/1/null are accepted as false/true/false), got ",
                   kind_text(operand)});
  }
  // The operand is a full condition on the same field, so {"$not": {"$not": 5}} passes and
  // {"$not": {}} fails as an empty operator object.
  if (op == "$not") return validate_field_condition(field, operand);
  return concat({"unknown operator ", op, " on field ", field});
}

}  // namespace

Result<void, std::string> validate_field_condition(std::string_view field, const JsonValue& value) {
  if (value.is_array()) {
    return concat({"array equality on field ", field, " is not supported; use {\"", field,
                   "\": \"value\"} for membership or $in for a set"});
  }
  // A bare scalar means equality; null selects rows without the field.
  if (!value.is_object()) return {};
  const JsonObject& operators = value.as_object();
  // Evaluation keeps every candidate for an empty operator object, so this refusal stops {"size":
  // {}} from matching all rows.
  if (operators.empty()) return concat({"empty operator object on field ", field});
  for (const JsonMember& m : operators) BX_TRY(validate_operator(field, m.key, m.value));
  return {};
}

Result<void, std::string> validate_filter(const JsonValue& value) {
  if (!value.is_object()) return std::string("filter must be a JSON object");
  for (const JsonMember& m : value.as_object()) {
    const std::string& key = m.key;
    if (key == "$and" || key == "$or") {
      if (!m.value.is_array()) return concat({key, " requires an array"});
      // Elements are whole filters: a bare scalar among them fails with the "must be a JSON
      // object" message, while an empty array passes.
      for (const JsonValue& element : m.value.as_array()) BX_TRY(validate_filter(element));
    } else if (key == "$not") {
      if (!m.value.is_object()) return std::string("$not requires an object");
      BX_TRY(validate_filter(m.value));
    } else if (key.starts_with('$')) {
      return concat({"unknown top-level operator ", key});
    } else {
      // Every other key, the empty one included, names a field literally.
      BX_TRY(validate_field_condition(key, m.value));
    }
  }
  return {};
}

Result<FilterValue, std::string> parse_filter(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed.ok()) return "Invalid Filter JSON: " + parsed.error().to_string();
  // The check only borrows the tree, so it has to come before the move below.
  if (auto valid = validate_filter(*parsed); !valid.ok()) return "Invalid filter: " + valid.error();
  return FilterValue(std::move(parsed).value());
}

}  // namespace brindlex
