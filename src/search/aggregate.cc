/*
 * Groups the rows a filter selects by one metadata field, keeps for each group the row with the
 * smallest or largest sort value, and answers a JSON array of those rows' projected objects.
 * aggregate_unique_core takes the gate and the index lock, then aggregate_filtered evaluates the
 * filter and picks one of two paths. row_scan parses every selected row, while value_map finds the
 * representatives from the indexes and parses only those. Both weigh their work against the
 * optional byte limit and give up with BudgetExceeded once it is passed.
 */
#include "search/aggregate.h"

#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <utility>

#include "common/hash.h"
#include "index/bsi.h"
#include "index/filter.h"
#include "index/filter_eval.h"
#include "index/record_readers.h"

namespace brindlex {
namespace {

// Metadata texts this short ("{}" and less) hold no member to group by.
constexpr size_t kMinGroupedMetadataBytes = 3;
// The bytes of "[]", and of one separating comma.
constexpr uint64_t kEmptyArrayBytes = 2;
constexpr uint64_t kSeparatorBytes = 1;

// For these names the row number is the sort value, even when the metadata has a member so called.
bool sort_by_row(std::string_view field) { return field == "id" || field == "_id"; }

BudgetExceeded over_budget() { return BudgetExceeded{kAggregateBudgetExceeded}; }

// A number's value for grouping and ordering: beyond the range of a double
// it counts as 0.
double number_value(const JsonValue& number) {
  const std::optional<double> x = json_number_to_double(number.number_text());
  return x && std::isfinite(*x) ? *x : 0.0;
}

// Numbers, strings, booleans, then everything else.
int value_class(JsonKind kind) {
  switch (kind) {
    case JsonKind::Number: return 0;
    case JsonKind::String: return 1;
    case JsonKind::Bool: return 2;
    default: return 3;
  }
}

// The keys of a row's group member: those of an array's elements in order
// (nested containers and nulls give none), else the value's own.
void append_row_group_keys(const JsonValue& value, std::vector<std::string>& keys) {
  if (!value.is_array()) {
    format_group_key(value, keys);
    return;
  }
  // An array of "a", 3 and null gives two keys; an empty one gives none, which leaves the row
  // without a group.
  for (const JsonValue& element : value.as_array()) format_group_key(element, keys);
}

// The members of projected objects: the group field and the output fields,
// each once, in ascending byte order, with their written keys.
class Projection {
 public:
  explicit Projection(const AggregateRequest& request) {
    std::vector<std::string> names = request.output_fields;
    names.push_back(request.group_by_field);
    std::sort(names.begin(), names.end());
    // unique drops only neighbouring duplicates, so it needs the sort above. Without it, an output
    // field that is also the group field would be written twice.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    members_.reserve(names.size());
    for (std::string& name : names) {
      std::string key;
      append_json_string(key, name);
      key.push_back(':');
      members_.push_back({std::move(name), std::move(key)});
    }
  }

  // The compact text of the object holding those members that the metadata
  // has, in key order.
  std::string write(const JsonObject& metadata) const {
    std::string out = "{";
    for (const Member& member : members_) {
      const JsonValue* value = metadata.find(member.name);
      if (value == nullptr) continue;
      // The text is longer than its opening brace only once a member has been written, so absent
      // members leave no stray comma.
      if (out.size() > 1) out.push_back(',');
      out += member.written_key;
      append_json(out, *value);
    }
    out.push_back('}');
    return out;
  }

 private:
  struct Member {
    std::string name;
    std::string written_key;  // the quoted name and ":"
  };
  std::vector<Member> members_;
};

// The array of the projected objects in the given order.
template <class Objects, class Text>
std::string write_array(const Objects& objects, Text text) {
  std::string out = "[";
  for (const auto& object : objects) {
    if (out.size() > 1) out.push_back(',');
    out += text(object);
  }
  out.push_back(']');
  return out;
}

// ---- Row scan ----

struct AggregateGroup {
  // Held by value, because the parsed metadata it comes from is gone when the scan moves to the
  // next row.
  JsonValue sort_value;
  std::string projected;
};

// The charge of the row scan's group table: 4 per array byte of the
// separators and brackets, plus every group's projected-object and
// sort-value weights.
class GroupBudget {
 public:
  explicit GroupBudget(uint64_t limit) : limit_(limit) {}

  // Records the new weights of the group `key`, which the table holds
  // `groups` of after the change, when the total then stays within the limit.
  bool charge(std::string_view key, size_t groups, uint64_t projected, uint64_t sort) {
    // A refusal leaves the old weights already taken off the sums, so the budget must not be used
    // after one; row_scan stops at the first.
    auto [it, inserted] = weights_.try_emplace(key);
    if (!inserted) {
      // The sums saturate, so a group's old weight can exceed what is left of them; the minimum
      // keeps the subtraction from wrapping around.
      projected_sum_ -= std::min(projected_sum_, it->second.projected);
      sort_sum_ -= std::min(sort_sum_, it->second.sort);
    }
    const uint64_t projected_sum = weight_add(projected_sum_, projected);
    const uint64_t sort_sum = weight_add(sort_sum_, sort);
    // An array of n objects has n - 1 commas and two brackets, n + 1 bytes in all. Three groups
    // make 4 such bytes, charged 16.
    const uint64_t total = weight_add(weight_add(text_weight(weight_add(groups, 1)), projected_sum), sort_sum);
    if (total > limit_) return false;
    projected_sum_ = projected_sum;
    sort_sum_ = sort_sum;
    it->second = {projected, sort};
    return true;
  }

 private:
  struct Weights {
    uint64_t projected = 0;
    uint64_t sort = 0;
  };
  uint64_t limit_;
  StringMap<Weights> weights_;
  uint64_t projected_sum_ = 0;  // saturating
  uint64_t sort_sum_ = 0;       // saturating
};

// Keeps one entry per group key and replaces it when a row with a better sort value comes along. A
// row with an array as its group member can stand for several groups, and its object is then
// written once for each.
Result<std::string, BudgetExceeded> row_scan(const CoreIndex& core, const RowSet& rows,
                                             const AggregateRequest& request) {
  const std::optional<uint64_t> limit = request.max_result_bytes;
  const bool by_row = sort_by_row(request.sort_by_field);
  const Projection projection(request);
  std::optional<GroupBudget> budget;
  if (limit) budget.emplace(*limit);
  StringMap<AggregateGroup> groups;
  JsonReader reader;
  std::vector<std::string> keys;
  const JsonValue missing_sort_value;
  bool refused = false;

  rows.for_each([&](Row row) {
    // Weighed before the text is read and parsed, so one oversized row refuses the whole request,
    // even if it would have given no group.
    if (limit && metadata_weight(borrow_metadata(core, row)) > *limit) {
      refused = true;
      return false;
    }
    const std::string text = read_metadata(core, row);
    if (text.size() < kMinGroupedMetadataBytes) return true;
    Result<JsonValue, JsonError> parsed = reader.parse(text);
    if (!parsed.ok() || !parsed->is_object()) return true;
    const JsonObject& metadata = parsed->as_object();
    const JsonValue* group_value = metadata.find(request.group_by_field);
    if (group_value == nullptr) return true;
    keys.clear();
    append_row_group_keys(*group_value, keys);

    JsonValue row_number;
    const JsonValue* sort_value = &missing_sort_value;
    if (by_row) {
      // As a JSON number the row goes through the same comparison and weighing as a metadata
      // member, and row 10 sorts after row 9.
      row_number = JsonValue::number(std::to_string(row));
      sort_value = &row_number;
    } else if (const JsonValue* member = metadata.find(request.sort_by_field)) {
      sort_value = member;
    }

    // Built once per row, on the first group the row represents.
    std::optional<std::string> projected;
    uint64_t projected_weight = 0;
    uint64_t sort_weight = 0;
    // An array that repeats a value brings the row back to a group it has already met. Its sort
    // value then does no better than the stored one, so the repeat changes nothing.
    for (const std::string& key : keys) {
      auto it = groups.find(key);
      if (it != groups.end()) {
        // Descending replaces only on a greater value, ascending only on a smaller one. With 5
        // stored and descending order, 7 takes the group, while 5 and 3 are passed over.
        const std::weak_ordering c = compare_json_values(*sort_value, it->second.sort_value);
        // On equal sort values the earlier row stays.
        if (request.descending ? !(c > 0) : !(c < 0)) continue;
      }
      if (!projected) {
        projected = projection.write(metadata);
        if (budget) {
          projected_weight = metadata_weight(*projected);
          sort_weight = json_value_weight(*sort_value);
        }
      }
      const bool is_new = it == groups.end();
      // Charged before the table changes, so the count has to include a group about to be added.
      // For a replacement the count stays the same and the new weights take the place of the old.
      if (budget && !budget->charge(key, groups.size() + (is_new ? 1 : 0), projected_weight, sort_weight)) {
        refused = true;
        return false;
      }
      if (is_new) {
        // Copied rather than moved, since the row's next key may need the same object again.
        groups.emplace(key, AggregateGroup{*sort_value, *projected});
      } else {
        it->second = AggregateGroup{*sort_value, *projected};
      }
    }
    return true;
  });
  if (refused) return over_budget();

  std::vector<const AggregateGroup*> order;
  order.reserve(groups.size());
  for (const auto& [key, group] : groups) order.push_back(&group);
  // Groups with equal sort values stay in the order in which the table was walked.
  std::stable_sort(order.begin(), order.end(), [&](const AggregateGroup* a, const AggregateGroup* b) {
    const std::weak_ordering c = compare_json_values(a->sort_value, b->sort_value);
    return request.descending ? c > 0 : c < 0;
  });
  std::string out =
      write_array(order, [](const AggregateGroup* group) -> const std::string& { return group->projected; });
  // The charges above run only when a group is added or replaced, so for a scan without groups
  // this is the check that decides whether the empty array fits.
  if (limit && text_weight(out.size()) > *limit) return over_budget();
  return out;
}

// ---- Value map ----

struct ValueMapEntry {
  // The value from the sort field's bit-sliced index, or the row number when sorting by row.
  double sort_key;
  std::string projected;
};

Result<std::string, BudgetExceeded> value_map(const CoreIndex& core, const RowSet& rows,
                                              const AggregateRequest& request) {
  const std::optional<uint64_t> limit = request.max_result_bytes;
  const bool by_row = sort_by_row(request.sort_by_field);
  // This lookup and the next are dereferenced unchecked. They rely on value_map_path_applies
  // having answered true for the same rows and request.
  const BitSlicedIndex* sort_index = by_row ? nullptr : &core.field_bsi.find(request.sort_by_field)->second;
  const ValueKeyMap& value_keys = core.field_values.find(request.group_by_field)->second;

  std::vector<Row> representatives;
  for (const auto& [key, key_rows] : value_keys) {
    // The map covers the whole index, so each key's rows are cut down to the selected ones, and a
    // key left with none gives no group.
    RowSet g = *key_rows & rows;
    if (g.empty()) continue;
    if (sort_index != nullptr) {
      representatives.push_back(bsi_extreme_row(*sort_index, std::move(g), request.descending));
    } else {
      // Sorting by row makes the extreme row simply the last or the first; g is not empty here, so
      // both exist.
      representatives.push_back(request.descending ? *g.max() : *g.min());
    }
  }

  const Projection projection(request);
  std::vector<ValueMapEntry> entries;
  entries.reserve(representatives.size());
  JsonReader reader;
  // Starts with the two brackets; each entry after the first adds a comma. Three entries come to 4
  // bytes of punctuation, as in GroupBudget, but sort values are not charged on this path.
  uint64_t charged = text_weight(kEmptyArrayBytes);
  for (const Row row : representatives) {
    if (limit && metadata_weight(borrow_metadata(core, row)) > *limit) return over_budget();
    Result<JsonValue, JsonError> parsed = reader.parse(read_metadata(core, row));
    if (!parsed.ok() || !parsed->is_object()) continue;
    std::string projected = projection.write(parsed->as_object());
    // Every representative is a selected row, and the path requires all selected rows to have a
    // value in the sort index, so the dereference holds.
    const double sort_key = sort_index != nullptr ? *bsi_value(*sort_index, row) : static_cast<double>(row);
    if (limit) {
      if (!entries.empty()) charged = weight_add(charged, text_weight(kSeparatorBytes));
      charged = weight_add(charged, metadata_weight(projected));
      // Refuses as soon as the running charge passes the limit, before the remaining
      // representatives are parsed.
      if (charged > *limit) return over_budget();
    }
    entries.push_back({sort_key, std::move(projected)});
  }

  std::stable_sort(entries.begin(), entries.end(),
                   [](const ValueMapEntry& a, const ValueMapEntry& b) { return a.sort_key < b.sort_key; });
  // Reversing the ascending order turns ties around too: entries 1a, 2b, 2c come out as 2c, 2b,
  // 1a.
  if (request.descending) std::reverse(entries.begin(), entries.end());
  return write_array(entries, [](const ValueMapEntry& entry) -> const std::string& { return entry.projected; });
}

// The aggregation of the rows the filter selects.
// REQUIRES: the index lock held shared.
Result<std::string, BudgetExceeded> aggregate_filtered(const CoreIndex& core, const FilterValue& filter,
                                                       const AggregateRequest& request) {
  core.lock.assert_held();
  const RowSet rows = eval_filter_bitmap(core, filter);
  if (rows.empty()) {
    // The limit holds even for an empty answer: one below the weight of two brackets is refused.
    if (request.max_result_bytes && text_weight(kEmptyArrayBytes) > *request.max_result_bytes) {
      return over_budget();
    }
    return std::string("[]");
  }
  const AggregatePath path =
      value_map_path_applies(core, rows, request) ? AggregatePath::ValueMap : AggregatePath::RowScan;
  return aggregate_rows(core, rows, request, path);
}

}  // namespace

Result<std::string, PendingException> aggregate_unique_core(const AggregateStore& store,
                                                            const AggregateRequest& request) {
  // Declared in order of acquisition, so that every way out releases the
  // index lock, then the filter, then the gate.
  Result<GateHold, PendingException> gate = store.gate.acquire_read_gate();
  if (!gate.ok()) return std::move(gate).error();
  // Parsed before the index lock is taken, so the lock is not held during parsing and a malformed
  // filter returns without acquiring it.
  Result<FilterValue, std::string> filter = parse_filter(request.filter_json);
  if (!filter.ok()) return PendingException{ExceptionType::ValueError, std::move(filter).error()};
  std::shared_lock<IndexLock> index_lock(store.index_lock);
  // Has to stay between taking the index lock and the first use of the core below.
  BX_TRY(store.gate.recheck_after_index_lock());
  Result<std::string, BudgetExceeded> text = aggregate_filtered(store.core, *filter, request);
  // A passed budget reaches the caller as the same exception type as a malformed filter; only the
  // message tells them apart.
  if (!text.ok()) return PendingException{ExceptionType::ValueError, std::string(text.error().message)};
  return std::move(text).value();
}

// Whether value_map can serve these rows: it groups by field_values alone and takes sort values
// from the index without checking. One selected row that breaks either condition sends the whole
// request to row_scan.
bool value_map_path_applies(const CoreIndex& core, const RowSet& rows, const AggregateRequest& request) {
  core.lock.assert_held();
  if (const auto it = core.field_bsi.find(request.group_by_field);
      it != core.field_bsi.end() && it->second.existence().intersects(rows)) {
    // value_map never consults this index for its groups, so a selected row with an entry here
    // needs the scan.
    return false;
  }
  if (const auto it = core.other_values.find(request.group_by_field);
      it != core.other_values.end() && it->second.intersects(rows)) {
    return false;
  }
  if (!sort_by_row(request.sort_by_field)) {
    const auto it = core.field_bsi.find(request.sort_by_field);
    // A selected row without an indexed sort value would leave value_map dereferencing nothing.
    if (it == core.field_bsi.end() || !rows.is_subset_of(it->second.existence())) return false;
  }
  // value_map dereferences this entry too. Without one there is nothing to walk, and row_scan
  // works from the metadata instead.
  return core.field_values.contains(request.group_by_field);
}

// The path is taken as given. REQUIRES: value_map_path_applies true for these arguments when it is
// ValueMap, and the index lock held.
Result<std::string, BudgetExceeded> aggregate_rows(const CoreIndex& core, const RowSet& rows,
                                                   const AggregateRequest& request, AggregatePath path) {
  core.lock.assert_held();
  return path == AggregatePath::ValueMap ? value_map(core, rows, request) : row_scan(core, rows, request);
}

// The prefix keeps kinds apart, so the string "true" and the boolean true form different groups.
void format_group_key(const JsonValue& value, std::vector<std::string>& keys) {
  switch (value.kind()) {
    case JsonKind::Bool: keys.emplace_back(value.as_bool() ? "b:true" : "b:false"); return;
    // Keyed by the value as a double, not by its spelling: 1 and 1.0 share a group, and 1e999,
    // beyond the range, joins 0.
    case JsonKind::Number: keys.push_back("n:" + std::to_string(bsi_key(number_value(value)))); return;
    case JsonKind::String: keys.push_back("s:" + value.as_string()); return;
    case JsonKind::Null:
    case JsonKind::Array:
    case JsonKind::Object: return;
  }
}

std::weak_ordering compare_json_values(const JsonValue& a, const JsonValue& b) {
  const int class_a = value_class(a.kind());
  const int class_b = value_class(b.kind());
  // The class decides before any value is looked at: the number 9 sorts before the string "1", and
  // that before false.
  if (class_a != class_b) return class_a <=> class_b;
  switch (a.kind()) {
    case JsonKind::Number: {
      // Never NaN, so the partial order is total here; -0 equals 0.
      const double x = number_value(a);
      const double y = number_value(b);
      return x < y ? std::weak_ordering::less : y < x ? std::weak_ordering::greater : std::weak_ordering::equivalent;
    }
    case JsonKind::String: return a.as_string() <=> b.as_string();
    case JsonKind::Bool: return a.as_bool() <=> b.as_bool();
    // Nulls, arrays and objects all tie with one another, so among rows with such sort values the
    // group keeps the one it already has.
    default: return std::weak_ordering::equivalent;
  }
}

// Takes one structural character of the compact text. Closing brackets add a byte but no count,
// since each container is counted at its opening.
void JsonWeightCounter::mark(char c) {
  bytes = weight_add(bytes, 1);
  switch (c) {
    case ',': ++commas; break;
    case ':': ++colons; break;
    case '[':
    case '{': ++openings; break;
    default: break;
  }
}

void JsonWeightCounter::literal(std::string_view text) { bytes = weight_add(bytes, text.size()); }

void JsonWeightCounter::string(std::string_view text) { count_json_escaped_str(*this, text); }

// Weighs the counts as metadata_weight would for a text with these totals, without the text ever
// being built.
uint64_t JsonWeightCounter::weight() const {
  return metadata_weight(bytes, JsonScanCounts{.commas = commas, .containers = openings, .colons = colons});
}

void count_json_escaped_str(JsonWeightCounter& counter, std::string_view text) {
  // The quotes, then each byte as append_json_string writes it.
  uint64_t n = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // An escaped byte counts with the full length of its escape, so the total matches the written
    // text.
    n += json_escapes(c) ? json_escape(c).size() : 1;
  }
  counter.bytes = weight_add(counter.bytes, n);
}

// Walks the value with the counter in place of a writer. row_scan uses it to charge the sort value
// that a group keeps.
uint64_t json_value_weight(const JsonValue& value) {
  JsonWeightCounter counter;
  walk_json(value, counter);
  return counter.weight();
}

}  // namespace brindlex
