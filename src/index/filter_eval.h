// Filter evaluation: a validated filter (filter.h) turned into the rows it
// selects, from the metadata maps of an index alone (no record is read except
// the stored id that confirms an "id" match over the CoreIndex).
//
// One algorithm serves the three index kinds that hold rows: the writer's
// CoreIndex and the BaseSegment and DeltaSegment of a published view. They
// differ only in what FilterIndex captures: which rows are live, what
// registers a field (a DeltaSegment also counts every name of its
// FieldNameSet), and whether an "id" match is checked against the stored id
// (CoreIndex only; segments take no lock and read no record).
//
// Candidates: an optional row set, a subset of the index's live rows; without
// it the live rows take its place. Every result is a new set owned by the
// caller and a subset of the candidates (or of the live rows).
//
// Work order: the children of "$and" that are direct key lookups run first
// over all live rows, so that the costly ones (numeric scans, complements,
// presence tests) start from the narrowed running set; evaluation stops as
// soon as the running set is empty.
//
// Evaluation never fails. Shapes that validation refuses select nothing (a
// filter that is not an object, "$and"/"$or" not an array, "$not" not an
// object, an array as a field condition, an unknown operator).
//
// REQUIRES: over a CoreIndex, the index lock held shared at least for the
// evaluation and for as long as the rows are used. Segments of a pinned view
// are immutable and may be evaluated on any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/row_set.h"
#include "index/core_index.h"
#include "index/filter.h"
#include "index/segments.h"

namespace brindlex {

// A map that evaluation reads only where a rule needs it: held as it is, or
// as a holder that builds it on first use (deferred.h), which is then built
// only by a filter that needs it.
template <class Map, class Holder>
class MapOnUse {
 public:
  MapOnUse(const Map& map) : map_(&map) {}              // NOLINT: converts implicitly
  MapOnUse(const Holder& holder) : holder_(&holder) {}  // NOLINT: converts implicitly
  const Map& get() const { return map_ != nullptr ? *map_ : holder_->get(); }

 private:
  const Map* map_ = nullptr;
  const Holder* holder_ = nullptr;
};

using PresenceOnUse = MapOnUse<FieldRowSetMap, DeferredMap<FieldRowSetMap>>;
using IdsOnUse = MapOnUse<ExtToIntMap, SharedMap<ExtToIntMap>>;

// The parts of one index that evaluation reads.
struct FilterIndex {
  const RowSet& valid;
  const FieldValueMap& field_values;
  const BsiFieldMap& field_bsi;
  const FieldRowSetMap& other_values;
  PresenceOnUse field_presence;
  IdsOnUse ext_to_int;
  // A DeltaSegment's FieldNameSet, which registers every field of the store
  // with the delta; null for the other kinds.
  const DeferredShared<FieldNameSet>* field_names;
  // The CoreIndex whose stored ids confirm an "id" match; null for segments.
  const CoreIndex* core;
  uint32_t typed_value_keys;
};

FilterIndex filter_index(const CoreIndex& core);
FilterIndex filter_index(const BaseSegment& base);
FilterIndex filter_index(const DeltaSegment& delta);

// The rows of the index that the filter selects.
RowSet eval_filter_bitmap(const CoreIndex& core, const FilterValue& filter, const RowSet* candidates = nullptr);
RowSet eval_filter_bitmap(const BaseSegment& base, const FilterValue& filter, const RowSet* candidates = nullptr);
RowSet eval_filter_bitmap(const DeltaSegment& delta, const FilterValue& filter, const RowSet* candidates = nullptr);
// The same over a filter object (or any value: one that is not an object
// selects nothing), the form "$and", "$or" and "$not" recurse through.
RowSet eval_filter_bitmap(const FilterIndex& index, const JsonValue& filter, const RowSet* candidates);

// The rows live in the view of (base, delta) that the filter selects:
// (base's rows ∪ delta's rows) − delta.deleted_since_fold, or the base's
// alone while the delta is empty.
RowSet eval_filter_segments(const BaseSegment& base, const DeltaSegment& delta, const FilterValue& filter,
                            const RowSet* candidates = nullptr);
RowSet eval_filter_segments(const BaseSegment& base, const DeltaSegment& delta, const JsonValue& filter,
                            const RowSet* candidates);

// Whether a child of "$and" is costly enough to be evaluated with the running
// set as candidates, after the cheap ones. Changes only the order of work.
bool filter_needs_candidates(const JsonValue& filter);

// One field's condition: a bare value (equality; null: field absent or null)
// or an operator object, whose operators are intersected, each evaluated
// against `candidates`.
RowSet eval_field_condition(const FilterIndex& index, std::string_view field, const JsonValue& condition,
                            const RowSet& candidates);

// Equality with a string or boolean through its ValueKey (which also matches
// arrays holding the value), or, on "id" and "_id", with the external id
// equal to the value's text (a number's text as written). Null, arrays and
// objects select nothing.
RowSet lookup_equal_rows(const FilterIndex& index, std::string_view field, const JsonValue& value,
                         const RowSet& candidates);

// Equality with an integer of magnitude 2^53 or more, through its exact
// "#int:" key; nothing when the index has no typed keys or the number is not
// such an integer (it then compares as a double).
std::optional<RowSet> lookup_int_key_rows(const FilterIndex& index, std::string_view field, const JsonValue& number,
                                          const RowSet& candidates);

enum class NumericCompare { Eq, Ne, Gt, Gte, Lt, Lte };

// The field compared with the finite double x through its BitSlicedIndex;
// "$eq" and "$ne" also see array elements through their "#num:" keys, the
// range operators see single numbers only.
RowSet eval_numeric_compare(const FilterIndex& index, std::string_view field, NumericCompare op, double x,
                            const RowSet& candidates);

// The rows whose field holds an array element equal to the finite double x.
RowSet lookup_number_text_rows(const FilterIndex& index, std::string_view field, double x, const RowSet* candidates);

// For a number value, the double its text reads as when that is finite;
// nothing for 1e999 and the like, and for every other kind of value.
std::optional<double> is_finite_number_text(const JsonValue& value);

}  // namespace brindlex
