// Grouped unique aggregation (`aggregate_unique`): among the live rows that a
// metadata filter selects, one representative per distinct value of
// `group_by_field`, chosen by `sort_by_field`, each returned as a projected
// object (the group field and the requested `output_fields` of the
// representative's metadata), all in one compact JSON array ordered by the
// representatives' sort values.
//
// Two paths compute it over the writer-side CoreIndex:
// - the row scan reads and parses the stored metadata of every filtered row
//   and keeps a table of groups keyed by `format_group_key`;
// - the value map takes the groups from the ValueKeys of the group field in
//   `field_values` and reads the metadata of one row per group only. It is
//   taken when no filtered row holds a plain number or an unkeyed value in
//   the group field, and the sort is by row number or by a numeric field
//   every filtered row has (`value_map_path_applies`).
// They agree on groups, representatives and order except where the ValueKey
// scheme (metadata_index.h) and the group keys differ: one value with several
// keys (an integer of magnitude 2^53 or more inside an array), two values
// with one key (legacy keys: true and "true"), and unkeyed array elements
// (1e999 inside an array). Ties in sort value come out in either path's own
// iteration order.
//
// Sorting by "id" or "_id" means by row number, never by a metadata member.
//
// Result budget (`max_result_bytes`): weights are metadata_weight of compact
// JSON texts; every check fails only when the total is greater than the
// limit; without a limit nothing is weighed.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/json.h"
#include "common/row_set.h"
#include "index/core_index.h"
#include "index/index_lock.h"
#include "index/pending_exception.h"
#include "index/read_gate.h"
#include "search/result_budget.h"

namespace brindlex {

inline constexpr std::string_view kAggregateBudgetExceeded = "aggregate result exceeds max_result_bytes";

// The arguments of one call.
struct AggregateRequest {
  std::string filter_json;
  std::string group_by_field;
  std::string sort_by_field;
  std::vector<std::string> output_fields;
  bool descending = true;
  std::optional<uint64_t> max_result_bytes;
};

// The parts of a store handle that an aggregation uses.
struct AggregateStore {
  ReadGate& gate;
  IndexLock& index_lock;
  const CoreIndex& core;
};

// Passes the read gate, parses the filter, and with the index lock held shared
// evaluates it and aggregates the rows. Failures: the gate's own, the filter's
// ValueError, and ValueError kAggregateBudgetExceeded. Releases the index lock,
// then the gate, on every way out.
Result<std::string, PendingException> aggregate_unique_core(const AggregateStore& store,
                                                            const AggregateRequest& request);

enum class AggregatePath { RowScan, ValueMap };

// Whether the value-map path serves these rows: the group field has keyed
// values and none of the rows has a number or an unkeyed value there, and the
// sort is by row number or by a field whose numeric index holds every row.
// REQUIRES: the index lock held shared; rows live rows of the index.
bool value_map_path_applies(const CoreIndex& core, const RowSet& rows, const AggregateRequest& request);

// The aggregation of the rows along the given path (the row scan serves any
// rows; the value map only where value_map_path_applies). The filter of the
// request is not read. REQUIRES: the index lock held shared; rows non-empty
// live rows of the index.
Result<std::string, BudgetExceeded> aggregate_rows(const CoreIndex& core, const RowSet& rows,
                                                   const AggregateRequest& request, AggregatePath path);

// Appends the group key of one value: "b:true" or "b:false"; "n:" and the
// decimal of bsi_key of a number's double (a text beyond the range of a double
// counts as 0, and so does -0), so that 1, 1.0 and 1e0 share a key; "s:" and
// the text of a string. Null, arrays and objects have none.
void format_group_key(const JsonValue& value, std::vector<std::string>& keys);

// A total order over values: numbers (by value; beyond the range of a double
// counts as 0), then strings (bytewise), then booleans (false first), then
// null, arrays and objects, all equivalent among themselves.
std::weak_ordering compare_json_values(const JsonValue& a, const JsonValue& b);

// Weighs a compact JSON text from the events that write it, without the text:
// every byte counts, and commas, colons and opening brackets outside strings.
// The sink of walk_json: the writer's own output never leaves a string open,
// so strings are counted whole (count_json_escaped_str) and the structure
// byte by byte.
struct JsonWeightCounter {
  uint64_t bytes = 0;  // saturating
  uint64_t commas = 0;
  uint64_t openings = 0;
  uint64_t colons = 0;

  // One byte of structure outside any string.
  void mark(char c);
  // A literal (number text, true, false, null).
  void literal(std::string_view text);
  // A string or member key, quoted and escaped.
  void string(std::string_view text);
  // The weight metadata_weight gives the counted text.
  uint64_t weight() const;
};

// Counts the quoted, escaped form of the string that append_json_string would
// write: inside a string only the byte count moves.
void count_json_escaped_str(JsonWeightCounter& counter, std::string_view text);

// metadata_weight of the value's compact text, without writing it.
uint64_t json_value_weight(const JsonValue& value);

}  // namespace brindlex
