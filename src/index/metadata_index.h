// Metadata value indexing: the byte keys of metadata values and the indexing
// of one top-level metadata field into the value map, the numeric map and the
// other-values map.
//
// ValueKey scheme with typed_value_keys = 1 (every new store):
//   true / false          NUL "#bool:true" / NUL "#bool:false"
//   string s              the bytes of s; NUL + s when s begins with NUL
//   integer |v| >= 2^53   NUL "#int:" v in decimal ("-" for negatives)
//   finite number x in an array
//                         NUL "#num:" x as the shortest round-trip decimal
//                         without exponent or trailing ".0"; -0 gives "0"
// With typed_value_keys = 0: booleans are the plain texts "true"/"false",
// strings their bytes unchanged, no integer keys; array numbers still get the
// "#num:" key.
//
// Where each kind of value lands:
//   null              registers the field in other_values without the row
//   boolean, string   its key in field_values
//   finite number     field_bsi; with typed keys also its "#int:" key when an
//                     integer of magnitude >= 2^53
//   non-finite number, object, array without an indexable element
//                     the row in other_values
//   array             the keys of its boolean, string and finite number
//                     elements
//   value of a field named in skip_index
//                     the row in other_values, and for null only the field's
//                     registration: the same as an unskipped null, so that a
//                     null filter finds the field registered whether the row
//                     sits in the CoreIndex, a base, a delta or a reopened store
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/json.h"
#include "common/row_set.h"
#include "index/segments.h"

namespace brindlex {

// Reads a metadata text as one JSON object (at most 127 levels of nesting, the
// last of repeated keys winning). The error is the reader's description of
// the fault, or of the kind of value found when it is not an object.
Result<JsonValue, std::string> parse_metadata_object(std::string_view text);

// The key of a string value.
ValueKey value_key(uint32_t typed_value_keys, std::string_view s);
// The key of a boolean value.
ValueKey bool_value_key(uint32_t typed_value_keys, bool b);
// NUL "#int:" and v in decimal.
ValueKey int_value_key(__int128 v);
// NUL "#num:" and the plain shortest decimal of x. REQUIRES: x finite.
ValueKey number_text_value_key(double x);

// The shortest decimal that reads back as x, laid out without exponent and
// without a trailing ".0" (1e23 gives "100000000000000000000000", 0.5 "0.5",
// -0 "0"). REQUIRES: x finite.
std::string format_plain_shortest(double x);

// The integer value of a number text, if any: the text as a signed, else as
// an unsigned 64-bit integer (optional sign, digits only); else, when it reads
// as a finite double with no fractional part and magnitude below 1e38, that
// double's exact integer value.
std::optional<__int128> number_text_integer(std::string_view text);

// The integer key of a number text under the typed scheme: present when its
// integer value exists and has magnitude >= 2^53.
std::optional<ValueKey> number_text_int_key(std::string_view text);

// The field's row set, inserted empty when absent.
RowSet& lookup_field_entry(FieldRowSetMap& map, std::string_view field);

// Adds the row to the row set of (field, key), creating the field's entry and
// the key's row set as needed; a shared row set is copied first.
void field_entry_get_or_create(FieldValueMap& values, std::string_view field, std::string_view key, Row row);

// Adds the row to the field's row set, creating it as needed.
void index_field_value(FieldRowSetMap& others, std::string_view field, Row row);

// Indexes one field's value for one row into the three maps given.
void index_metadata_fields(FieldValueMap& values, BsiFieldMap& numbers, FieldRowSetMap& others,
                           uint32_t typed_value_keys, std::string_view field, const JsonValue& value, Row row);

// The value of a field named in skip_index: a non-null value puts the row in
// other_values; null registers the field there without the row.
void index_skipped_field(FieldRowSetMap& others, std::string_view field, const JsonValue& value, Row row);

}  // namespace brindlex
