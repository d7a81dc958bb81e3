/*
 * Recomputes facts that a CoreIndex keeps in more than one place and compares them, describing in
 * text the first disagreement found. Each check_ helper reads the index without changing it and
 * returns an empty string when its rule holds, so a result can be passed straight up.
 * check_index_invariants gathers the helpers' results under the held lock, and
 * index_invariants_hold turns them into a bool. The scope decides how much is recomputed: the
 * whole scope derives maps and sums again, the other leans on the live delta and on counts.
 */
#include "index/index_invariants.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "index/insert_delete.h"
#include "index/stored_terms.h"

namespace brindlex {
namespace {

// The number in the text is whatever the caller found telling, a row, a count or a capacity:
// broken("x", 7) gives "x (at 7)".
std::string broken(std::string_view what, std::optional<uint64_t> at = std::nullopt) {
  std::string text(what);
  if (at) text += " (at " + std::to_string(*at) + ")";
  return text;
}

std::string check_rows(const CoreIndex& core) {
  const uint64_t rows = core.doc_offsets.size();
  if (core.slot_capacity <= rows) return broken("slot_capacity is not above the row count", core.slot_capacity);
  if (core.valid.intersects(core.deleted)) {
    return broken("a row is both valid and deleted", core.valid.and_cardinality(core.deleted));
  }
  for (const RowSet* set : {&core.valid, &core.deleted}) {
    // Rows are numbered from 0, so the highest member speaks for the whole set: with 3 rows
    // allocated, 2 passes and 3 fails. An empty set has no maximum and passes.
    std::optional<Row> last = set->max();
    if (last && *last >= rows) return broken("a valid or deleted row was never allocated", *last);
  }
  return {};
}

std::string check_id_map(const CoreIndex& core, InvariantScope scope) {
  // Calling get() on an unbuilt map would build it, and a map derived just now has nothing to
  // disagree with.
  if (!core.ext_to_int.built()) return {};
  const ExtToIntMap& ids = core.ext_to_int.get();
  // A row whose stored id cannot be read (a damaged table that the open
  // repairs next) has no entry.
  if (ids.size() > core.valid.cardinality()) return broken("ext_to_int has more entries than live rows", ids.size());
  // A vacuum install leaves the old live delta for the fold to replace: the
  // whole check reads no delta.
  if (scope == InvariantScope::kWhole) {
    if (ids != derived_id_map(core)) return broken("ext_to_int differs from the stored ids of the live rows");
    return {};
  }
  std::string failure;
  std::string scratch;
  core.delta.valid.for_each([&](Row row) {
    std::optional<uint64_t> hash = stored_id_hash(core, row, scratch);
    if (!hash) return true;
    auto it = ids.find(*hash);
    if (it == ids.end() || it->second != row) failure = broken("ext_to_int lacks the id hash of a live row", row);
    return failure.empty();
  });
  return failure;
}

std::string check_numeric_indexes(const CoreIndex& core) {
  // While this flag is set, deletes leave their rows in the numeric indexes
  // (delete_by_external_id), so finding one there proves nothing.
  if (core.bsi_may_hold_deleted) return {};
  for (const auto& [field, index] : core.field_bsi) {
    if (index.existence().intersects(core.deleted)) return broken("field_bsi holds a deleted row of field " + field);
  }
  return {};
}

// Each term's frequency list as long as its row set, for every term of
// `terms` (the live delta's, or the index's changed ones).
template <class Terms>
std::string check_frequencies(const CoreIndex& core, TextField f, const Terms& terms) {
  const StoredPostings& postings = core.text[f].postings;
  const StoredTfPostings& tf = core.text[f].tf_postings;
  for (const auto& entry : terms) {
    const std::string_view text = *entry.first;
    Shared<RowSet> rows = postings.find_shared(text);
    Shared<TfList> list = tf.find_shared(text);
    if (rows == nullptr) continue;  // waiting to be posted
    // Only lengths are compared, not the frequencies: a term in rows 2, 5 and 9 needs a list of
    // exactly three.
    if (list == nullptr || list->size() != rows->cardinality()) {
      return broken("the frequency list of a term is not as long as its row set: " + std::string(text));
    }
  }
  return {};
}

template <class V>
std::string check_hidden_count(const StoredTermMap<V>& map) {
  if (map.stored() == nullptr) return {};
  const StoredTerms& stored = *map.stored();
  const std::vector<bool> hidden = stored.hidden_by(map.changed());
  size_t counted = 0;
  // An entry counts only if it is hidden by a changed term and also holds a value of this map's
  // kind, so the two maps of a text field can have different counts.
  for (uint32_t i = 0; i < stored.entry_count(); ++i) counted += hidden[i] && stored.template has<V>(i);
  if (counted != map.hidden()) return broken("a term map's count of hidden stored terms is wrong", map.hidden());
  return {};
}

std::string check_terms(const CoreIndex& core, InvariantScope scope) {
  for (TextField f : kTextFields) {
    if (scope == InvariantScope::kWhole) {
      if (std::string failure = check_hidden_count(core.text[f].postings); !failure.empty()) return failure;
      if (std::string failure = check_hidden_count(core.text[f].tf_postings); !failure.empty()) return failure;
    }
    // The hidden counts above are checked even when frequencies are incomplete; only the length
    // comparison depends on this flag.
    if (!core.tf_postings_complete) continue;
    std::string failure = scope == InvariantScope::kWhole ? check_frequencies(core, f, core.text[f].postings.changed())
                                                          : check_frequencies(core, f, core.delta.text[f].postings);
    if (!failure.empty()) return failure;
  }
  return {};
}

std::string check_lengths(const CoreIndex& core, InvariantScope scope) {
  if (!core.doc_lengths_complete) return {};
  if (core.doc_lengths.size() != core.doc_offsets.size()) return broken("doc_lengths has not one length per row");
  // Deleted rows keep their length entry but leave the sum: lengths 4, 7 and 5 with row 1 deleted
  // must give 9.
  if (scope == InvariantScope::kWhole && core.doc_length_sum != sum_doc_lengths(core, core.valid)) {
    return broken("doc_length_sum is not the sum of the live rows' lengths", core.doc_length_sum);
  }
  return {};
}

// Tests one direction only. The set may hold further names, since note_field_names adds a key
// whatever its value, null included.
template <class Map>
std::string check_names_of(const FieldNameSet& names, const Map& fields) {
  for (const auto& entry : fields) {
    if (!names.contains(entry.first)) return broken("field_names lacks the field " + std::string(entry.first));
  }
  return {};
}

// Whether each field's rows in `a` that are live are its live rows in `b`:
// a delete leaves the value maps' rows in place, the numeric indexes' not
// always, and readers intersect with valid.
bool covers_live_rows(const FieldRowSetMap& a, const FieldRowSetMap& b, const RowSet& valid) {
  for (const auto& [field, rows] : a) {
    auto it = b.find(field);
    const RowSet live = rows & valid;
    // A field missing from `b` is fine as long as none of its rows is live. Fields found only in
    // `b` go unseen, which is why check_fields calls this both ways round.
    if (it == b.end() ? !live.empty() : live != (it->second & valid)) return false;
  }
  return true;
}

std::string check_fields(const CoreIndex& core, InvariantScope scope) {
  if (core.field_names.built()) {
    const FieldNameSet& names = *core.field_names;
    for (std::string failure : {check_names_of(names, core.field_values.get()), check_names_of(names, core.field_bsi),
                                check_names_of(names, core.other_values)}) {
      if (!failure.empty()) return failure;
    }
  }
  if (scope == InvariantScope::kWhole && core.field_presence.built()) {
    const FieldRowSetMap derived = derived_field_presence(core);
    if (!covers_live_rows(core.field_presence, derived, core.valid) ||
        !covers_live_rows(derived, core.field_presence, core.valid)) {
      return broken("field_presence differs from the union of the field's value sets on the live rows");
    }
  }
  return {};
}

}  // namespace

std::string check_index_invariants(const CoreIndex& core, InvariantScope scope) {
  core.lock.assert_held();
  // The braced list runs all six checks before the loop looks at a result. Their order therefore
  // decides which failure is reported, and a check cannot count on an earlier one having passed.
  for (std::string failure : {check_rows(core), check_id_map(core, scope), check_numeric_indexes(core),
                              check_terms(core, scope), check_lengths(core, scope), check_fields(core, scope)}) {
    if (!failure.empty()) return failure;
  }
  return {};
}

bool index_invariants_hold(const CoreIndex& core, InvariantScope scope) {
  const std::string failure = check_index_invariants(core, scope);
  if (failure.empty()) return true;
  std::fprintf(stderr, "index invariant broken: %s\n", failure.c_str());
  return false;
}

}  // namespace brindlex
