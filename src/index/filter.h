// The metadata filter language: reading a filter text into a FilterValue and
// checking its shape. A filter is a JSON object. Its top-level keys are
// "$and" and "$or" (arrays of filters), "$not" (a filter) and field names;
// a field's condition is a bare scalar (equality) or an operator object of
// "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$exists" and
// "$not". Validation looks only at shapes, never at index contents.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/io_error.h"
#include "common/json.h"

namespace brindlex {

class FilterValue;

// Reads and validates a filter text. A failure is the message that the
// caller raises as ValueError: "Invalid Filter JSON: {}" with the reader's
// fault and its position when the text is not JSON, "Invalid filter: {}" with
// the first failing check's message when it is not a valid filter. Takes no
// lock and reads no store state.
Result<FilterValue, std::string> parse_filter(std::string_view text);

// A validated filter: an immutable JSON value tree whose numbers keep their
// text and whose object members are unique and in ascending byte order of
// their keys. Only parse_filter builds one; evaluators walk it from any
// number of threads.
class FilterValue {
 public:
  // The filter object. A value rather than an object, so that evaluators walk
  // it exactly as they walk the elements of "$and" and "$or".
  const JsonValue& root() const { return root_; }

 private:
  friend Result<FilterValue, std::string> parse_filter(std::string_view text);
  explicit FilterValue(JsonValue root) : root_(std::move(root)) {}

  JsonValue root_;
};

// The first failing check of a filter object (the whole filter, an element of
// "$and" or "$or", the object under a top-level "$not"), visiting keys in key
// order and arrays in order, depth first; the message is unwrapped.
Result<void, std::string> validate_filter(const JsonValue& value);

// The first failing check of one field's condition (and, recursively, of the
// operand of a field-level "$not").
Result<void, std::string> validate_field_condition(std::string_view field, const JsonValue& value);

}  // namespace brindlex
