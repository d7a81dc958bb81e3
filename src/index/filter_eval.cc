/*
 * Evaluates a filter tree against the lookup tables of one index and returns the set of matching
 * rows. The overloads for a CoreIndex, a base and a delta first build a FilterIndex view, then
 * share one evaluator that narrows a running row set through the logical keys and the field
 * conditions. A field condition is answered from the id map, the value keys, the bit-sliced index
 * or the presence rows. Condition results stay within the candidates passed in, which is what lets
 * negation be a plain subtraction and lets operators be intersected. Evaluation over a CoreIndex
 * needs its lock held throughout.
 */
#include "index/filter_eval.h"

#include <cmath>
#include <utility>

#include "index/bsi.h"
#include "index/external_id.h"
#include "index/metadata_index.h"
#include "index/record_readers.h"

namespace brindlex {
namespace {

// Metadata fields with these names are never indexed: they select by
// external id.
bool is_id_field(std::string_view field) { return field == "id" || field == "_id"; }

// The empty test comes first because front() on an empty view is undefined; an empty key is an
// ordinary field name.
bool is_operator_key(std::string_view key) { return !key.empty() && key.front() == '$'; }

// A field counts as known if any of these sources has it. field_names is a pointer to a pointer
// and either level may be null, so both are tested before the set is read.
bool is_registered(const FilterIndex& index, std::string_view field) {
  return index.field_values.contains(field) || index.field_bsi.contains(field) || index.other_values.contains(field) ||
         (index.field_names != nullptr && *index.field_names != nullptr && (*index.field_names)->contains(field));
}

// Null means that no presence rows are recorded for the field, which callers treat as an empty
// set.
const RowSet* presence(const FilterIndex& index, std::string_view field) {
  const FieldRowSetMap& present = index.field_presence.get();
  auto it = present.find(field);
  return it == present.end() ? nullptr : &it->second;
}

// The field's value keys, or null when it has none.
const ValueKeyMap* field_keys(const FilterIndex& index, std::string_view field) {
  auto it = index.field_values.find(field);
  return it == index.field_values.end() ? nullptr : &it->second;
}

// The rows of one key, within the candidates when given.
RowSet key_rows(const ValueKeyMap& keys, std::string_view key, const RowSet* candidates) {
  auto it = keys.find(key);
  if (it == keys.end()) return {};
  return candidates != nullptr ? *it->second & *candidates : *it->second;
}

// Field absent or null: the candidates without the field's presence, once the
// field is known to the index at all.
RowSet null_rule(const FilterIndex& index, std::string_view field, const RowSet& candidates) {
  // An unknown field selects nothing here, so {"x": null} matches no row when the index has never
  // seen "x", although every row lacks it.
  if (!is_registered(index, field)) return {};
  const RowSet* present = presence(index, field);
  // With candidates {1, 2, 3} and presence {2} this gives {1, 3}. A known field without presence
  // rows is null or absent in all candidates.
  return present != nullptr ? candidates - *present : candidates;
}

// Equality with a number: the external id's text on "id", the exact integer
// key for large integers, the double otherwise. A number with no finite
// double (1e999) equals no stored value.
RowSet number_rule(const FilterIndex& index, std::string_view field, const JsonValue& number,
                   const RowSet& candidates) {
  // Ids are compared by the number's text, so this has to come before any numeric rule: on "id", 7
  // and 7.0 look up different ids.
  if (is_id_field(field)) return lookup_equal_rows(index, field, number, candidates);
  // Only nullopt falls through to the comparison as a double. An empty set is already a full
  // answer for a large integer, and going on could match a different integer that rounds to the
  // same double.
  if (std::optional<RowSet> rows = lookup_int_key_rows(index, field, number, candidates)) return std::move(*rows);
  if (std::optional<double> x = is_finite_number_text(number)) {
    return eval_numeric_compare(index, field, NumericCompare::Eq, *x, candidates);
  }
  return {};
}

// "$eq" and a bare value.
RowSet equality(const FilterIndex& index, std::string_view field, const JsonValue& value, const RowSet& candidates) {
  // Null needs its own rule because lookup_equal_rows returns nothing for it.
  if (value.is_null()) return null_rule(index, field, candidates);
  if (value.is_number()) return number_rule(index, field, value, candidates);
  return lookup_equal_rows(index, field, value, candidates);
}

// Subtracts the equal rows from the candidates, so rows without the field match too: with
// candidates {1, 2, 3} and "red" stored on row 2 alone, "$ne" "red" gives {1, 3}. Null is the
// exception, as it asks for rows where the field is present.
RowSet not_equal(const FilterIndex& index, std::string_view field, const JsonValue& value, const RowSet& candidates) {
  if (value.is_null()) {
    const RowSet* present = presence(index, field);
    return present != nullptr ? candidates & *present : RowSet();
  }
  // Follows the order of number_rule, so that "$ne" removes exactly the rows that "$eq" would
  // select. Id fields skip this branch and are looked up by text at the end.
  if (value.is_number() && !is_id_field(field)) {
    if (std::optional<RowSet> rows = lookup_int_key_rows(index, field, value, candidates)) {
      return candidates - *rows;
    }
    if (std::optional<double> x = is_finite_number_text(value)) {
      return eval_numeric_compare(index, field, NumericCompare::Ne, *x, candidates);
    }
    // A number with no finite double equals nothing stored, so no candidate is removed.
    return candidates;
  }
  return candidates - lookup_equal_rows(index, field, value, candidates);
}

// The union of the elements' conditions; a single value is a one-element
// list. Each element's rows lie within the candidates already.
RowSet any_of(const FilterIndex& index, std::string_view field, const JsonValue& operand, const RowSet& candidates) {
  if (!operand.is_array()) return eval_field_condition(index, field, operand, candidates);
  RowSet rows;
  // Elements are evaluated as bare conditions, so ["a", null] collects the rows holding "a" and
  // also those where a known field is null or absent. An empty array leaves the union empty.
  for (const JsonValue& element : operand.as_array()) rows |= eval_field_condition(index, field, element, candidates);
  return rows;
}

RowSet range(const FilterIndex& index, std::string_view field, NumericCompare op, const JsonValue& operand,
             const RowSet& candidates) {
  std::optional<double> x = is_finite_number_text(operand);
  // An operand beyond the range of a double selects nothing in either direction: {"$lt": 1e999} is
  // empty even though every stored number is smaller.
  return x ? eval_numeric_compare(index, field, op, *x, candidates) : RowSet();
}

// "$exists" reads null, false and numbers equal to 0 (-0 included) as false,
// every other operand as true.
bool exists_operand_truth(const JsonValue& operand) {
  switch (operand.kind()) {
    case JsonKind::Null: return false;
    case JsonKind::Bool: return operand.as_bool();
    case JsonKind::Number: return operand.number_as_double() != 0.0;
    default: return true;
  }
}

RowSet exists(const FilterIndex& index, std::string_view field, const JsonValue& operand, const RowSet& candidates) {
  // An unknown field gives no rows for both operands, so {"$exists": false} on a name the index
  // has never seen is empty.
  if (!is_registered(index, field)) return {};
  const RowSet* present = presence(index, field);
  if (exists_operand_truth(operand)) return present != nullptr ? candidates & *present : RowSet();
  // The mirror of the line above: a known field without presence rows is missing from all
  // candidates.
  return present != nullptr ? candidates - *present : candidates;
}

RowSet eval_operator(const FilterIndex& index, std::string_view field, std::string_view op, const JsonValue& operand,
                     const RowSet& candidates) {
  if (op == "$eq") return equality(index, field, operand, candidates);
  if (op == "$ne") return not_equal(index, field, operand, candidates);
  if (op == "$in") return any_of(index, field, operand, candidates);
  // Rows without the field are kept unless the list holds null, because any_of does not return
  // them otherwise. With an empty list nothing is subtracted and all candidates stay.
  if (op == "$nin") return candidates - any_of(index, field, operand, candidates);
  if (op == "$gt") return range(index, field, NumericCompare::Gt, operand, candidates);
  if (op == "$gte") return range(index, field, NumericCompare::Gte, operand, candidates);
  if (op == "$lt") return range(index, field, NumericCompare::Lt, operand, candidates);
  if (op == "$lte") return range(index, field, NumericCompare::Lte, operand, candidates);
  if (op == "$exists") return exists(index, field, operand, candidates);
  // The complement is taken within the candidates, not within the compared values: a row without
  // the field fails {"$gt": 5} and therefore passes {"$not": {"$gt": 5}}.
  if (op == "$not") return candidates - eval_field_condition(index, field, operand, candidates);
  // validate_operator refuses unknown operators, so a tree from parse_filter does not get here.
  return {};
}

// The cost table of filter_needs_candidates for one operator of a field.
bool operator_is_costly(std::string_view field, std::string_view op, const JsonValue& operand) {
  // Text and booleans need a single key lookup, whereas a number may go through the bit-sliced
  // index, which works over the candidates.
  if (op == "$eq" || op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") return operand.is_number();
  if (op == "$in") {
    // An id element costs one probe of the id map, whatever its kind.
    if (is_id_field(field)) return false;
    if (operand.is_number()) return true;
    if (!operand.is_array()) return false;
    for (const JsonValue& element : operand.as_array()) {
      // One number is enough, since it alone brings in the numeric comparison.
      if (element.is_number()) return true;
    }
    return false;
  }
  return true;  // "$ne", "$nin", "$not", "$exists" and unknown keys
}

bool condition_is_costly(std::string_view field, const JsonValue& condition) {
  switch (condition.kind()) {
    case JsonKind::Bool:
    case JsonKind::String: return false;
    // A number on an id field is looked up as text in the id map, which is cheap.
    case JsonKind::Number: return !is_id_field(field);
    case JsonKind::Null:
    case JsonKind::Array: return true;
    case JsonKind::Object: break;
  }
  // The operators of an object are all evaluated, so a single costly one makes the whole condition
  // costly.
  for (const JsonMember& op : condition.as_object()) {
    if (operator_is_costly(field, op.key, op.value)) return true;
  }
  return false;
}

// A function-local static is built once, even with several threads arriving together, and the
// reference stays valid after the call. It stands in for the maps of a base that has no side
// record.
const FieldRowSetMap& empty_field_row_sets() {
  static const FieldRowSetMap empty;
  return empty;
}

}  // namespace

FilterIndex filter_index(const CoreIndex& core) {
  core.lock.assert_held();
  // The braces fill the view by position, so the order has to follow the declaration of
  // FilterIndex. Passing &core lets lookup_equal_rows compare the id's text after a hash match,
  // and it is also why the lock must outlast the view.
  return {core.valid,      core.field_values, core.field_bsi, core.other_values,    core.field_presence,
          core.ext_to_int, nullptr,           &core,          core.typed_value_keys};
}

FilterIndex filter_index(const BaseSegment& base) {
  // The side record may be null. The maps it would supply are then empty and typed_value_keys is
  // 0, which turns lookup_int_key_rows off and sends integers to the comparison as doubles.
  const BaseSideRecord* side = base.side.get();
  return {base.valid,
          base.field_values,
          base.field_bsi,
          side != nullptr ? side->other_values : empty_field_row_sets(),
          side != nullptr ? PresenceOnUse(side->field_presence) : PresenceOnUse(empty_field_row_sets()),
          base.ext_to_int,
          nullptr,
          nullptr,
          side != nullptr ? side->typed_value_keys : 0};
}

FilterIndex filter_index(const DeltaSegment& delta) {
  // This view alone passes field_names, so a field that the delta knows only by name still counts
  // as registered for null and "$exists".
  return {delta.valid,      delta.field_values, delta.field_bsi, delta.other_values,    delta.field_presence,
          delta.ext_to_int, &delta.field_names, nullptr,         delta.typed_value_keys};
}

RowSet eval_filter_bitmap(const CoreIndex& core, const FilterValue& filter, const RowSet* candidates) {
  core.lock.assert_held();
  return eval_filter_bitmap(filter_index(core), filter.root(), candidates);
}

RowSet eval_filter_bitmap(const BaseSegment& base, const FilterValue& filter, const RowSet* candidates) {
  return eval_filter_bitmap(filter_index(base), filter.root(), candidates);
}

RowSet eval_filter_bitmap(const DeltaSegment& delta, const FilterValue& filter, const RowSet* candidates) {
  return eval_filter_bitmap(filter_index(delta), filter.root(), candidates);
}

// Applies "$and", then the fields, then "$or", then "$not", whatever order the keys have in the
// object. The running set only shrinks, so an empty one ends the work at once. Candidates, when
// given, should lie within the index's valid rows: absence rules and negations keep any candidate
// that the index has no data for.
RowSet eval_filter_bitmap(const FilterIndex& index, const JsonValue& filter, const RowSet* candidates) {
  if (!filter.is_object()) return {};
  const JsonObject& object = filter.as_object();
  RowSet running = candidates != nullptr ? *candidates : index.valid;

  if (const JsonValue* all = object.find("$and")) {
    if (!all->is_array()) return {};
    // Cheap children alone first; then the costly ones over what is left.
    for (const JsonValue& child : all->as_array()) {
      if (filter_needs_candidates(child)) continue;
      // A cheap child is evaluated over all valid rows and then intersected, because its lookups
      // gain little from a smaller set.
      running &= eval_filter_bitmap(index, child, nullptr);
      if (running.empty()) return running;
    }
    for (const JsonValue& child : all->as_array()) {
      if (!filter_needs_candidates(child)) continue;
      // Assignment is enough here, since the child starts from running and can only remove rows
      // from it. Costly children thus get the smallest set reached so far.
      running = eval_filter_bitmap(index, child, &running);
      if (running.empty()) return running;
    }
  }

  for (const JsonMember& member : object) {
    if (is_operator_key(member.key)) continue;
    // The result for one field becomes the candidates of the next: if "color" leaves {2, 5}, the
    // condition on "size" looks at those two rows only.
    running = eval_field_condition(index, member.key, member.value, running);
    if (running.empty()) return running;
  }

  if (const JsonValue* any = object.find("$or")) {
    if (!any->is_array()) return {};
    RowSet matched;
    // Children all start from the same running set, not from one another's results. An empty "$or"
    // array matches nothing, while an empty "$and" array leaves the rows as they were.
    for (const JsonValue& child : any->as_array()) matched |= eval_filter_bitmap(index, child, &running);
    running = std::move(matched);  // every child's rows lie within running
    if (running.empty()) return running;
  }

  if (const JsonValue* negated = object.find("$not")) {
    if (!negated->is_object()) return {};
    // The negated filter runs over all valid rows; those of its rows that are outside running have
    // no effect on the subtraction.
    running -= eval_filter_bitmap(index, *negated, nullptr);
  }
  return running;
}

RowSet eval_filter_segments(const BaseSegment& base, const DeltaSegment& delta, const FilterValue& filter,
                            const RowSet* candidates) {
  return eval_filter_segments(base, delta, filter.root(), candidates);
}

RowSet eval_filter_segments(const BaseSegment& base, const DeltaSegment& delta, const JsonValue& filter,
                            const RowSet* candidates) {
  // With no delta rows and no deletions the base alone gives the answer, which saves a second
  // evaluation and the union.
  if (delta.valid.empty() && delta.deleted_since_fold.empty()) {
    return eval_filter_bitmap(filter_index(base), filter, candidates);
  }
  RowSet rows;
  if (candidates != nullptr) {
    // Each segment may only judge its own rows. Say the base holds {1, 2}, the delta holds {3}
    // with color "red", and the candidates are {2, 3}: for {"color": {"$ne": "red"}} the base has
    // no color for row 3 and would wrongly keep it.
    RowSet in_base = *candidates & base.valid;
    RowSet in_delta = *candidates & delta.valid;
    rows = eval_filter_bitmap(filter_index(base), filter, &in_base);
    rows |= eval_filter_bitmap(filter_index(delta), filter, &in_delta);
  } else {
    rows = eval_filter_bitmap(filter_index(base), filter, nullptr);
    rows |= eval_filter_bitmap(filter_index(delta), filter, nullptr);
  }
  // Done after the union, so that a deleted row drops out whichever segment matched it.
  rows -= delta.deleted_since_fold;
  return rows;
}

// Tells the "$and" loop whether a child should wait for a narrowed set. {"color": "red"} gives
// false, {"size": 3} and {"size": {"$gt": 2}} give true. The answer changes the order of the work,
// not the rows selected, as long as the candidates are valid rows.
bool filter_needs_candidates(const JsonValue& filter) {
  if (!filter.is_object() || filter.as_object().empty()) return false;
  const JsonObject& object = filter.as_object();
  if (object.find("$or") != nullptr || object.find("$not") != nullptr) return true;
  if (const JsonValue* all = object.find("$and"); all != nullptr && all->is_array()) {
    for (const JsonValue& child : all->as_array()) {
      if (filter_needs_candidates(child)) return true;
    }
    return false;
  }
  for (const JsonMember& member : object) {
    if (!is_operator_key(member.key) && condition_is_costly(member.key, member.value)) return true;
  }
  return false;
}

RowSet eval_field_condition(const FilterIndex& index, std::string_view field, const JsonValue& condition,
                            const RowSet& candidates) {
  switch (condition.kind()) {
    case JsonKind::Null: return null_rule(index, field, candidates);
    case JsonKind::Bool:
    case JsonKind::String: return lookup_equal_rows(index, field, condition, candidates);
    case JsonKind::Number: return number_rule(index, field, condition, candidates);
    // validate_field_condition refuses a bare array, so a parsed filter does not reach this case.
    case JsonKind::Array: return {};
    case JsonKind::Object: break;
  }
  // Every operator sees the same candidates; no early stop inside one object.
  // Each result lies within the candidates, so the first one starts the
  // intersection (an empty object keeps every candidate).
  const JsonObject& ops = condition.as_object();
  if (ops.empty()) return candidates;
  RowSet rows = eval_operator(index, field, ops[0].key, ops[0].value, candidates);
  // For sizes 2, 4 and 7 on rows 1, 2 and 3, {"$gte": 3, "$lt": 5} intersects {2, 3} with {1, 2}
  // and leaves {2}.
  for (size_t i = 1; i < ops.size(); ++i) rows &= eval_operator(index, field, ops[i].key, ops[i].value, candidates);
  return rows;
}

RowSet lookup_equal_rows(const FilterIndex& index, std::string_view field, const JsonValue& value,
                         const RowSet& candidates) {
  // The text form serves the id lookup, where true finds the id "true" and a number finds the id
  // spelled the same way. Null, arrays and objects equal nothing here.
  std::string_view text;
  switch (value.kind()) {
    case JsonKind::Bool: text = value.as_bool() ? "true" : "false"; break;
    case JsonKind::Number: text = value.number_text(); break;
    case JsonKind::String: text = value.as_string(); break;
    default: return {};
  }
  if (is_id_field(field)) {
    const ExtToIntMap& ids = index.ext_to_int.get();
    auto it = ids.find(external_id_hash(text));
    if (it == ids.end()) return {};
    Row row = it->second;
    // Being in the id map is not enough: the row must also be valid in this index and among the
    // candidates, or the result would leave the caller's set.
    if (!index.valid.contains(row) || !candidates.contains(row)) return {};
    // The hash alone may name a different id; the CoreIndex can tell.
    if (index.core != nullptr && !external_id_equals(*index.core, row, text)) return {};
    return RowSet{row};
  }
  const ValueKeyMap* keys = field_keys(index, field);
  if (keys == nullptr) return {};
  switch (value.kind()) {
    case JsonKind::Bool: return key_rows(*keys, bool_value_key(index.typed_value_keys, value.as_bool()), &candidates);
    case JsonKind::String: return key_rows(*keys, value_key(index.typed_value_keys, text), &candidates);
    default: return {};  // a number has no key of its own; the number rule compares it
  }
}

std::optional<RowSet> lookup_int_key_rows(const FilterIndex& index, std::string_view field, const JsonValue& number,
                                          const RowSet& candidates) {
  // Returning nullopt means that this rule does not apply and the caller should compare as a
  // double; a returned set, even an empty one, is final.
  if (index.typed_value_keys == 0 || !number.is_number()) return std::nullopt;
  std::optional<ValueKey> key = number_text_int_key(number.number_text());
  if (!key) return std::nullopt;
  const ValueKeyMap* keys = field_keys(index, field);
  // The number has an integer key but the field has no keys at all, so the answer is an empty set
  // and not nullopt.
  return keys != nullptr ? key_rows(*keys, *key, &candidates) : RowSet();
}

RowSet eval_numeric_compare(const FilterIndex& index, std::string_view field, NumericCompare op, double x,
                            const RowSet& candidates) {
  auto it = index.field_bsi.find(field);
  // Without a bit-sliced index the field can still hold the number as a text key, so equality and
  // its complement have an answer. The ordering comparisons have nothing to compare and select no
  // rows.
  if (it == index.field_bsi.end()) {
    switch (op) {
      case NumericCompare::Eq: return lookup_number_text_rows(index, field, x, &candidates);
      case NumericCompare::Ne: return candidates - lookup_number_text_rows(index, field, x, &candidates);
      default: return {};
    }
  }
  const BitSlicedIndex& bsi = it->second;
  const uint64_t k = bsi_key(x);
  switch (op) {
    case NumericCompare::Eq: {
      RowSet rows = bsi_equals(bsi, x, candidates);
      // Equal rows come from two places, the bit-sliced values and the key for the number's text.
      // Leaving out either would lose matches.
      rows |= lookup_number_text_rows(index, field, x, &candidates);
      return rows;
    }
    // Goes through Eq so that both sources are subtracted. If Eq finds {2} among {1, 2, 3}, the
    // result is {1, 3}, whether or not row 3 has the field.
    case NumericCompare::Ne: return candidates - eval_numeric_compare(index, field, NumericCompare::Eq, x, candidates);
    case NumericCompare::Gt: return bsi_greater_than(bsi, x, candidates);
    case NumericCompare::Lt: return bsi_less_than(bsi, k, candidates);
    case NumericCompare::Gte: return bsi_at_least(bsi, k, candidates);
    case NumericCompare::Lte: return bsi_at_most(bsi, k, candidates);
  }
  return {};
}

RowSet lookup_number_text_rows(const FilterIndex& index, std::string_view field, double x, const RowSet* candidates) {
  const ValueKeyMap* keys = field_keys(index, field);
  // Null candidates leave the key's rows unrestricted; a field without keys gives an empty set.
  return keys != nullptr ? key_rows(*keys, number_text_value_key(x), candidates) : RowSet();
}

// Gives nullopt for anything that is not a number and for a number too large for a double. Callers
// turn that into no rows for equality and ranges, and into all candidates for "$ne".
std::optional<double> is_finite_number_text(const JsonValue& value) {
  if (!value.is_number()) return std::nullopt;
  double x = value.number_as_double();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

}  // namespace brindlex
