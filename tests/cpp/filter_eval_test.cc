/*
 * Tests filter evaluation over a metadata index mainly by comparison with a reference evaluator
 * that reads the parsed metadata directly. A store wrapper sends each insert and delete both to
 * the real index and to that reference, so the two number their rows alike and their row sets can
 * be compared. A fixed table and a seeded generator supply the filters, which run over the mutable
 * core index and over the published base and delta segments, before and after folds and deletes.
 * The remaining tests pin value rules, null handling, cost classification, malformed shapes and id
 * matching on small fixed stores.
 */
#include "index/filter_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "index/filter.h"
#include "index/insert_delete.h"
#include "index/republish.h"
#include "index_test_util.h"

namespace brindlex {
namespace {

// A text that does not parse is recorded as a test failure, and the empty filter stands in for it,
// so the calling test carries on instead of reading a missing value.
FilterValue filter(std::string_view text) {
  Result<FilterValue, std::string> parsed = parse_filter(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
  if (!parsed.ok()) return parse_filter("{}").value();
  return std::move(parsed).value();
}

// Unlike filter(), this skips filter validation, so tests can hand the evaluator shapes that
// parse_filter would refuse.
JsonValue json(std::string_view text) {
  Result<JsonValue, JsonError> v = parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : JsonValue();
}

// ---------------------------------------------------------------------------
// The oracle: each live row's stored metadata parsed and the filter applied
// to it as the language defines it, with no index involved.

// The integer value of a number text: an integer literal that fits 64 bits
// (signed, else unsigned), else a finite whole double below 1e38 in
// magnitude, converted exactly.
std::optional<__int128> oracle_integer(std::string_view text) {
  // Only a leading minus is dropped, so a fraction point or an exponent stays in the digits and
  // makes the literal test below fail. "1.0" and "1e2" therefore take the double path.
  std::string_view digits = text.substr(text.starts_with('-') ? 1 : 0);
  bool literal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  // UINT64_MAX has 20 digits, so a longer literal cannot fit 64 bits, and 20 digits cannot
  // overflow the 128-bit accumulator. "100000000000000000000" has 21 digits and goes through
  // double, as "1e20" does, and both give the same integer.
  if (literal && digits.size() <= 20) {
    unsigned __int128 mag = 0;
    for (char c : digits) mag = mag * 10 + static_cast<unsigned>(c - '0');
    bool negative = text.starts_with('-');
    // The bound is inclusive because the smallest signed 64-bit value is exactly -2^63. A
    // magnitude beyond it falls through to the double path.
    if (negative && mag <= (static_cast<unsigned __int128>(1) << 63)) return -static_cast<__int128>(mag);
    if (!negative && mag <= UINT64_MAX) return static_cast<__int128>(mag);
  }
  // Going through double rounds first: "9007199254740993.0" becomes 9007199254740992, whereas the
  // same number without ".0" was returned exactly above.
  std::optional<double> d = json_number_to_double(text);
  // The 1e38 limit keeps the cast below defined, since a signed 128-bit integer holds magnitudes
  // up to about 1.7e38. Infinity, fractions and larger values have no integer value here.
  if (!d || !std::isfinite(*d) || std::trunc(*d) != *d || std::fabs(*d) >= 1e38) return std::nullopt;
  return static_cast<__int128>(*d);
}

// From 2^53 on, different integers can share one double: 9007199254740992 and 9007199254740993
// both convert to 9007199254740992.0.
constexpr __int128 kTwo53 = static_cast<__int128>(1) << 53;

// Both bounds are inclusive because 2^53 itself already shares its double with 2^53 + 1. A value
// with no integer reading counts as not large.
bool is_large_integer(std::optional<__int128> n) { return n && (*n >= kTwo53 || *n <= -kTwo53); }

// One stored document as the oracle remembers it. The skip set is kept beside the metadata because
// a skipped field still counts as present, although its value cannot be matched.
struct OracleRow {
  std::string id;
  std::optional<JsonObject> metadata;  // none: empty, "{}" or not an object
  StringSet skip;
  bool live = true;
};

// Reference evaluator that scans the rows and works on parsed JSON. The typed flag selects between
// two sets of equality rules: with it, strings and booleans stay apart and large integers compare
// exactly; without it, true equals "true" and numbers compare as doubles.
class Oracle {
 public:
  explicit Oracle(bool typed) : typed_(typed) {}

  void insert(Row row, std::string_view id, std::string_view metadata, const StringSet& skip) {
    // The row number is the index into the vector. Rows are expected to arrive without gaps,
    // because a slot created merely by this resize would already count as live.
    if (rows_.size() <= row) rows_.resize(row + 1);
    OracleRow& r = rows_[row];
    r.id = std::string(id);
    r.skip = skip;
    r.live = true;
    Result<JsonValue, JsonError> parsed = parse_json(metadata);
    // Text that is not JSON, or JSON that is not an object such as "[1]", gives a new row no
    // metadata. The row still exists and can be selected by negations and null tests.
    if (parsed.ok() && parsed->is_object()) {
      r.metadata = parsed->as_object();
      // The name is registered even when the value is null or the field is skipped. Null and
      // existence tests depend on this registry, not just on the row at hand.
      for (const JsonMember& m : *r.metadata) known_.insert(m.key);
    }
  }
  // The row keeps its slot, and its field names stay in known_, so deleting the last document with
  // a field does not turn that field into an unknown one.
  void remove(Row row) { rows_[row].live = false; }

  RowSet select(const JsonValue& f) const {
    RowSet out;
    for (Row r = 0; r < rows_.size(); ++r) {
      // Liveness is tested here and nowhere deeper, so a negation inside the filter cannot bring a
      // deleted row back.
      if (rows_[r].live && matches(f, rows_[r])) out.add(r);
    }
    return out;
  }

 private:
  // Both names address the external id. Metadata members that happen to have these names are never
  // consulted, which is why value() and known() turn them away.
  static bool is_id(std::string_view field) { return field == "id" || field == "_id"; }

  // Some document of the store, live or deleted, has had the field.
  bool known(std::string_view field) const { return !is_id(field) && known_.contains(field); }

  // A null pointer means the field is absent, while a stored JSON null comes back as a pointer to
  // a null value. present() treats the two alike.
  static const JsonValue* value(const OracleRow& r, std::string_view field) {
    if (is_id(field) || !r.metadata) return nullptr;
    return r.metadata->find(field);
  }
  static bool present(const OracleRow& r, std::string_view field) {
    const JsonValue* v = value(r, field);
    return v != nullptr && !v->is_null();
  }
  // The value as the index saw it: skipped fields are unindexed.
  static const JsonValue* indexed(const OracleRow& r, std::string_view field) {
    // Equality and range tests read through this, whereas present() uses value(). A row that skips
    // "sk" and stores "x" there thus satisfies {"$exists":true} but not {"sk":"x"}.
    return r.skip.contains(field) ? nullptr : value(r, field);
  }

  // Gives the text an id is compared with. A number keeps its source spelling, so the query 5
  // matches the id "5" but not "5.0". Null, arrays and objects must be ruled out by the caller,
  // since anything else is read as a string.
  static std::string_view text_of(const JsonValue& q) {
    if (q.is_bool()) return q.as_bool() ? "true" : "false";
    if (q.is_number()) return q.number_text();
    return q.as_string();
  }

  // A string or boolean query against one stored value or array element.
  bool scalar_equal(const JsonValue& v, const JsonValue& q) const {
    // With untyped keys a boolean and its spelled-out string are interchangeable in both
    // directions: the query "true" finds a stored true, and the query true finds a stored "true".
    if (q.is_string()) {
      return (v.is_string() && v.as_string() == q.as_string()) ||
             (!typed_ && v.is_bool() && q.as_string() == (v.as_bool() ? "true" : "false"));
    }
    return (v.is_bool() && v.as_bool() == q.as_bool()) ||
           (!typed_ && v.is_string() && v.as_string() == (q.as_bool() ? "true" : "false"));
  }

  // A number query against one stored number (a finite one only).
  bool number_equal(const JsonValue& v, const JsonValue& q) const {
    // A string never equals a number, in either key mode: the query 1 does not find a stored "1".
    if (!v.is_number()) return false;
    std::optional<double> dv = json_number_to_double(v.number_text());
    // A stored number that overflows double, such as 1e999, cannot be found by any number query.
    if (!dv || !std::isfinite(*dv)) return false;
    std::optional<__int128> nq = oracle_integer(q.number_text());
    // Typed mode compares large query integers exactly: 9007199254740993 does not match a stored
    // 9007199254740992, although their doubles are equal. A stored value without an integer
    // reading is nullopt and so differs from the query.
    if (typed_ && is_large_integer(nq)) return oracle_integer(v.number_text()) == nq;
    // Comparing doubles makes 1 equal 1.0 and -0 equal 0. The query's double is known to be
    // finite, because equal() has already rejected the others.
    return *dv == *json_number_to_double(q.number_text());
  }

  // Applies the test to a scalar, or to the top-level elements of an array. Nested arrays are
  // passed on whole and fail the scalar tests, so [[1]] does not match 1, and an empty array
  // matches nothing.
  bool any_element(const JsonValue* v, auto&& pred) const {
    if (v == nullptr) return false;
    if (!v->is_array()) return pred(*v);
    for (const JsonValue& e : v->as_array()) {
      if (pred(e)) return true;
    }
    return false;
  }

  bool equal(std::string_view field, const JsonValue& q, const OracleRow& r) const {
    // A null query selects rows where the field is absent or null, provided some document has had
    // the field. For an unknown field, and for "id", it selects nothing. It goes through
    // present(), so a skipped field holding a value does not pass as null.
    if (q.is_null()) return known(field) && !present(r, field);
    // An array or object operand equals nothing, not even an identical stored value. The "$ne"
    // form, which negates this result, therefore matches.
    if (q.is_array() || q.is_object()) return false;
    if (is_id(field)) return r.id == text_of(q);
    const JsonValue* v = indexed(r, field);
    if (q.is_number()) {
      std::optional<double> x = json_number_to_double(q.number_text());
      // A query such as 1e999 equals nothing, so {"$ne":1e999} selects all live rows.
      if (!std::isfinite(*x)) return false;
      return any_element(v, [&](const JsonValue& e) { return number_equal(e, q); });
    }
    return any_element(v, [&](const JsonValue& e) { return scalar_equal(e, q); });
  }

  // Range tests see a bare stored number only. Arrays are not opened, unlike in equality: [1,"y"]
  // matches 1 but not {"$gte":1}. An "id" field has no indexed value and never satisfies a range.
  bool compare(std::string_view field, std::string_view op, const JsonValue& q, const OracleRow& r) const {
    if (!q.is_number()) return false;
    // Ranges compare as doubles in both key modes, so the exact rule for large integers does not
    // apply here: 9007199254740993 is not greater than 9007199254740992.
    double x = *json_number_to_double(q.number_text());
    const JsonValue* v = indexed(r, field);
    if (!std::isfinite(x) || v == nullptr || !v->is_number()) return false;
    double y = *json_number_to_double(v->number_text());
    if (!std::isfinite(y)) return false;
    if (op == "$gt") return y > x;
    if (op == "$gte") return y >= x;
    if (op == "$lt") return y < x;
    // The caller passes just the four range operators, so what is left here is "$lte".
    return y <= x;
  }

  bool member_of(std::string_view field, const JsonValue& operand, const OracleRow& r) const {
    // An operand that is not a list is read as a condition of its own, so {"$in":3} acts like
    // equality with 3.
    if (!operand.is_array()) return condition(field, operand, r);
    for (const JsonValue& e : operand.as_array()) {
      if (condition(field, e, r)) return true;
    }
    // An empty list has no member to match, which makes {"$in":[]} select nothing and its negation
    // {"$nin":[]} select all live rows.
    return false;
  }

  bool op_matches(std::string_view field, std::string_view op, const JsonValue& q, const OracleRow& r) const {
    if (op == "$eq") return equal(field, q, r);
    // "$ne" with null is not the plain negation. On an unknown field equality with null is false,
    // so negating it would select all rows, whereas present() selects none.
    if (op == "$ne") return q.is_null() ? present(r, field) : !equal(field, q, r);
    if (op == "$in") return member_of(field, q, r);
    if (op == "$nin") return !member_of(field, q, r);
    if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") return compare(field, op, q, r);
    if (op == "$exists") {
      // The operand is read as a truth value: 0.5 and 2 ask for presence, while 0, -0, null and
      // strings ask for absence.
      bool want = q.is_bool() ? q.as_bool() : q.is_number() ? *json_number_to_double(q.number_text()) != 0.0 : false;
      // An unknown field satisfies neither form, so {"missing":{"$exists":false}} selects nothing.
      // The same holds for "id", which known() always refuses.
      return known(field) && present(r, field) == want;
    }
    // This is a plain negation, so a field the index has never seen satisfies
    // {"$not":{"$exists":true}} even though {"$exists":false} would not select it.
    if (op == "$not") return !condition(field, q, r);
    return false;
  }

  bool condition(std::string_view field, const JsonValue& c, const OracleRow& r) const {
    // A bare value is shorthand for equality. An object is a conjunction of operators, so
    // {"$gte":1,"$lte":1} needs both to hold, and an object without operators holds for any row.
    if (!c.is_object()) return equal(field, c, r);
    for (const JsonMember& op : c.as_object()) {
      if (!op_matches(field, op.key, op.value, r)) return false;
    }
    return true;
  }

  bool matches(const JsonValue& f, const OracleRow& r) const {
    // The conjuncts of a filter object are tested in turn, and the first that fails decides. "{}"
    // has none and so matches each row it is asked about.
    if (!f.is_object()) return false;
    for (const JsonMember& m : f.as_object()) {
      if (m.key == "$and" || m.key == "$or") {
        if (!m.value.is_array()) return false;
        // These starting values settle the empty lists: {"$and":[]} matches everything and
        // {"$or":[]} matches nothing.
        bool any = false, all = true;
        for (const JsonValue& e : m.value.as_array()) {
          bool hit = matches(e, r);
          any |= hit;
          all &= hit;
        }
        if (!(m.key == "$and" ? all : any)) return false;
      } else if (m.key == "$not") {
        // An operand that is not an object fails the whole filter; it is not taken as an empty
        // condition and negated.
        if (!m.value.is_object() || matches(m.value, r)) return false;
      } else if (!m.key.starts_with('$') && !condition(m.key, m.value, r)) {
        return false;
      }
    }
    return true;
  }

  bool typed_;
  std::vector<OracleRow> rows_;
  StringSet known_;
};

// ---------------------------------------------------------------------------
// A store driven through the real insert, delete and republication, mirrored
// in the oracle.

class Store : public test::IndexStore {
 public:
  // Folds only when asked for or when a new field name appears.
  Store(bool typed) : IndexStore({.typed_value_keys = typed ? 1u : 0u}), oracle_(typed) {}

  // Lets the comparison run the same filter over the mirrored rows.
  const Oracle& oracle() const { return oracle_; }

  Row add(std::string_view id, std::string_view metadata, const StringSet& skip = {}) {
    // The row number returned by the real insert is the one the oracle files the document under.
    // Without this shared numbering the row sets of the two sides could not be compared.
    const Row row = insert({id, "", std::nullopt, metadata, skip.empty() ? nullptr : &skip}, false);
    oracle_.insert(row, id, metadata, skip);
    // Publishing after each add lets a view taken next include the new row, as expect_agreement
    // requires.
    publish();
    return row;
  }

  void remove(std::string_view id) {
    // The row number has to be looked up while the id is still mapped, because the oracle knows
    // rows and not ids. A missing id fails the assertion, which leaves this function before either
    // side is changed.
    auto it = core().ext_to_int.find(external_id_hash(id));
    ASSERT_NE(it, core().ext_to_int.end()) << id;
    oracle_.remove(it->second);
    IndexStore::remove(id);
  }

 private:
  Oracle oracle_;
};

// The CoreIndex after a restart: its image installed in a freshly opened
// index (as a checkpoint would hand it over) and the derived maps rebuilt.
CoreIndex reopen(CoreIndex& core, const std::string& dir) {
  // The image is taken from the core first, while its contents are complete. Afterwards the core
  // has given up its data files, so callers must finish evaluating over it before they call this.
  SnapshotData snap;
  assign_image(core, snap);
  snap.typed_value_keys = core.typed_value_keys;
  core.files = DataFiles();  // unmapped and closed, as at the end of a handle
  // The snapshot receives its own open data files here, before it is moved into the reopened
  // index.
  EXPECT_TRUE(open_data_files(dir, &snap).ok());
  Result<CoreIndex> reopened = open_core_index(dir, false);
  EXPECT_TRUE(reopened.ok()) << reopened.error().to_string();
  install_snapshot(*reopened, std::move(snap));
  // The three rebuilds follow the snapshot's installation because they derive their contents from
  // it. Null and existence tests on the reopened index depend on the field names and presence
  // restored here.
  rebuild_id_hash_map(*reopened);
  rebuild_field_presence_map(*reopened);
  rebuild_field_name_set(*reopened);
  return std::move(reopened).value();
}

// ---------------------------------------------------------------------------
// Generated documents and filters.

// Stored values: every kind, the edge numbers of the key rules, arrays with
// and without indexable elements.
const std::vector<std::string> kStoredValues = {R"("x")",
                                                R"("y")",
                                                R"("true")",
                                                R"("")",
                                                R"("\u0000z")",
                                                R"("1")",
                                                "true",
                                                "false",
                                                "null",
                                                "1",
                                                "1.0",
                                                "-0",
                                                "0",
                                                "2.5",
                                                "-3",
                                                "1e2",
                                                "100",
                                                "9007199254740992",
                                                "9007199254740993",
                                                "-9007199254740992",
                                                "1e20",
                                                "100000000000000000000",
                                                "1e999",
                                                "1e40",
                                                "0.1",
                                                R"(["x",1,true,null,[1],{}])",
                                                "[]",
                                                R"(["y",2.5])",
                                                "[1.0]",
                                                "[-0.0]",
                                                "[9007199254740993]",
                                                "[null,{}]",
                                                R"([false,"1"])",
                                                "[1e999]",
                                                "{}",
                                                R"({"k":1})"};

// Filter operands: scalars that hit and miss the stored values and ids.
const std::vector<std::string> kOperands = {R"("x")",
                                            R"("y")",
                                            R"("true")",
                                            R"("")",
                                            R"("\u0000z")",
                                            R"("1")",
                                            R"("d3")",
                                            R"("5")",
                                            "true",
                                            "false",
                                            "null",
                                            "1",
                                            "1.0",
                                            "-0",
                                            "0",
                                            "2.5",
                                            "-3",
                                            "100",
                                            "9007199254740992",
                                            "9007199254740993",
                                            "9007199254740993.0",
                                            "1e16",
                                            "1e20",
                                            "1e999",
                                            "0.1",
                                            "5",
                                            "5.0",
                                            "-9007199254740992"};

// "missing" is never generated as a metadata field, so it exercises unknown names. "nul" is stored
// only as null by the generator, and "sk" is skipped for about half of the documents.
const std::vector<std::string> kFields = {"a", "b", "c", "sk", "", "id", "_id", "missing", "nul"};

// 1e999 and -1e999 overflow double and must select nothing in a range, while 1e308 is still finite
// and is a valid bound.
const std::vector<std::string> kNumbers = {
    "1", "-0", "0", "2.5", "-3", "100", "0.1", "1e20", "1e999", "9007199254740992", "-1e999", "1e308"};

// Produces JSON text for documents and filters from one seeded random stream. The output depends
// on the order of the calls, so an added or moved draw changes all that is generated after it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // The result lies in 0 to n - 1. n must be at least 1, since n - 1 would wrap around at zero.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  const std::string& pick(const std::vector<std::string>& v) { return v[below(v.size())]; }

  // A metadata object over fields a, b, c, sk, "" (plus "id"/"_id", which
  // are never indexed, and "nul", only ever null).
  std::string metadata() {
    std::string out = "{";
    auto field = [&](std::string_view name, const std::string& v) {
      // A length above one means that something already follows the opening brace, so a comma is
      // due.
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(name) + "\":" + v;
    };
    for (const char* name : {"a", "b", "c", "sk", "", "id", "_id"}) {
      // Leaving fields out at random yields rows where a known field is absent, which null,
      // "$exists" and "$ne" tests need.
      if (chance(0.6)) field(name, pick(kStoredValues));
    }
    if (chance(0.3)) field("nul", "null");
    return out + "}";
  }

  std::string operand_list() {
    std::string out = "[";
    // The list has zero to three entries, so empty "$in" and "$nin" lists occur as well.
    for (size_t i = 0, n = below(4); i < n; ++i) out += (i ? "," : "") + pick(kOperands);
    return out + "]";
  }

  // Returns a bare operand or an object with one or two operators. The depth limits nested "$not":
  // condition(1) may contain one, whose own condition(0) can draw cases 0 to 5 only.
  std::string condition(int depth) {
    if (chance(0.4)) return pick(kOperands);
    std::string out = "{";
    for (size_t i = 0, n = 1 + below(2); i < n; ++i) {
      if (i) out += ",";
      switch (below(depth > 0 ? 7 : 6)) {
        case 0: out += std::string(chance(0.5) ? R"("$eq":)" : R"("$ne":)") + pick(kOperands); break;
        case 1: {
          static const std::vector<std::string> kRange = {"$gt", "$gte", "$lt", "$lte"};
          out += "\"" + pick(kRange) + "\":" + pick(kNumbers);
          break;
        }
        // About one operand in five is a bare scalar instead of a list, to cover the path that
        // treats it as a condition.
        case 2: out += R"("$in":)" + (chance(0.8) ? operand_list() : pick(kOperands)); break;
        case 3: out += R"("$nin":)" + (chance(0.8) ? operand_list() : pick(kOperands)); break;
        case 4: {
          // Mixes booleans with numbers and null, since "$exists" reads its operand as a truth
          // value: 0.5 counts as true, -0 as false.
          static const std::vector<std::string> kTruth = {"true", "false", "null", "0", "2", "0.5", "-0"};
          out += R"("$exists":)" + pick(kTruth);
          break;
        }
        // Takes the operand from the numeric table, which adds -1e999 and 1e308 to the values that
        // case 0 can draw.
        case 5: out += R"("$eq":)" + pick(kNumbers); break;
        case 6: out += R"("$not":)" + condition(depth - 1); break;
      }
    }
    return out + "}";
  }

  std::string filter(int depth) {
    std::string out = "{";
    // Few conjuncts and wide "$or"s, so that most filters select some rows
    // but not all.
    for (size_t i = 0, n = depth == 2 ? 1 + below(2) : below(3); i < n; ++i) {
      if (i) out += ",";
      // At depth 0 the kind is fixed to a field condition, which ends the recursion. Otherwise
      // five of eight outcomes are fields, and one each goes to "$and", "$or" and "$not".
      size_t kind = depth > 0 ? below(8) : 0;
      if (kind == 5 || kind == 6) {
        out += std::string(kind == 5 ? R"("$and":[)" : R"("$or":[)");
        // "$and" takes zero to two parts and "$or" one to three, so the generator makes empty
        // conjunctions but no empty disjunctions; the hand-written table covers those.
        const size_t m = kind == 5 ? below(3) : 1 + below(3);
        for (size_t j = 0; j < m; ++j) out += (j ? "," : "") + filter(depth - 1);
        out += "]";
      } else if (kind == 7) {
        out += R"("$not":)" + filter(depth - 1);
      } else {
        out += "\"" + pick(kFields) + "\":" + condition(1);
      }
    }
    return out + "}";
  }

 private:
  std::mt19937 rng_;
};

// Hand-written filters: each operator and the edge cases of the language.
const std::vector<std::string> kFilterTable = {"{}",
                                               R"({"$and":[]})",
                                               R"({"$or":[]})",
                                               R"({"$not":{}})",
                                               R"({"a":"x"})",
                                               R"({"a":true})",
                                               R"({"a":"true"})",
                                               R"({"a":1})",
                                               R"({"a":-0})",
                                               R"({"a":null})",
                                               R"({"missing":null})",
                                               R"({"nul":null})",
                                               R"({"nul":{"$exists":false}})",
                                               R"({"missing":{"$exists":false}})",
                                               R"({"a":{"$exists":0}})",
                                               R"({"a":{"$exists":2}})",
                                               R"({"a":{"$exists":0.5}})",
                                               R"({"a":{"$exists":null}})",
                                               R"({"a":{"$ne":null}})",
                                               R"({"a":{"$ne":"x"}})",
                                               R"({"a":{"$ne":1}})",
                                               R"({"a":{"$ne":1e999}})",
                                               R"({"a":{"$gt":1}})",
                                               R"({"a":{"$gte":1}})",
                                               R"({"a":{"$lt":1}})",
                                               R"({"a":{"$lte":1}})",
                                               R"({"a":{"$gte":1,"$lte":1}})",
                                               R"({"a":{"$gt":1,"$lt":1}})",
                                               R"({"a":{"$gt":-1e999}})",
                                               R"({"a":{"$lte":1e308}})",
                                               R"({"a":{"$gt":0,"$lt":1e21}})",
                                               R"({"a":9007199254740993})",
                                               R"({"a":9007199254740992})",
                                               R"({"a":9007199254740993.0})",
                                               R"({"a":1e20})",
                                               R"({"a":1e999})",
                                               R"({"a":{"$eq":1e999}})",
                                               R"({"a":{"$in":[1e999]}})",
                                               R"({"a":{"$gt":1e999}})",
                                               R"({"a":{"$nin":[1e999]}})",
                                               R"({"a":{"$in":[]}})",
                                               R"({"a":{"$nin":[]}})",
                                               R"({"a":{"$in":["x",1,null,true]}})",
                                               R"({"a":{"$nin":["x",2.5]}})",
                                               R"({"a":{"$in":3}})",
                                               R"({"a":{"$not":{"$gt":1}}})",
                                               R"({"a":{"$not":"x"}})",
                                               R"({"a":{"$not":{"$exists":true}}})",
                                               R"({"id":"d3"})",
                                               R"({"_id":"d4"})",
                                               R"({"id":5})",
                                               R"({"id":5.0})",
                                               R"({"id":true})",
                                               R"({"id":{"$gt":1}})",
                                               R"({"id":null})",
                                               R"({"id":{"$exists":true}})",
                                               R"({"id":{"$exists":false}})",
                                               R"({"id":{"$ne":"d3"}})",
                                               R"({"id":{"$in":["d1","d2",5]}})",
                                               R"({"id":{"$nin":["d1"]}})",
                                               R"({"id":{"$ne":null}})",
                                               R"({"sk":"x"})",
                                               R"({"sk":null})",
                                               R"({"sk":{"$exists":true}})",
                                               R"({"sk":{"$ne":"x"}})",
                                               R"({"":"x"})",
                                               R"({"":null})",
                                               R"({"$or":[{"a":"x"},{"b":{"$gt":1}}],"c":{"$ne":null}})",
                                               R"({"$and":[{"a":{"$ne":null}},{"b":"x"},{"c":1}],"$not":{"a":"y"}})",
                                               R"({"$and":[{"$or":[{"a":1},{"id":"d2"}]},{"b":{"$exists":true}}]})",
                                               R"({"$not":{"$or":[{"a":null},{"b":null}]}})",
                                               R"({"a":"x","$and":{"b":1}})"};

std::vector<FilterValue> all_filters() {
  std::vector<FilterValue> out;
  for (const std::string& text : kFilterTable) {
    // Table entries that the parser refuses are left out without a failure. The generated filters
    // below must all parse.
    if (Result<FilterValue, std::string> f = parse_filter(text); f.ok()) out.push_back(std::move(f).value());
  }
  Generator gen(7);
  // The target counts the table's full size, so an entry refused above is replaced by one more
  // generated filter.
  while (out.size() < kFilterTable.size() + 600) {
    std::string text = gen.filter(2);
    Result<FilterValue, std::string> f = parse_filter(text);
    EXPECT_TRUE(f.ok()) << text << ": " << (f.ok() ? "" : f.error());
    if (f.ok()) out.push_back(std::move(f).value());
  }
  return out;
}

// Every filter over the CoreIndex and over the current view equals the oracle;
// so does every filter restricted to a sample of candidates.
void expect_agreement(Store& store, const std::vector<FilterValue>& filters, const char* state) {
  // Holding one view for the whole comparison keeps base and delta from the same publication.
  Shared<PublishedView> view = store.view();
  RowSet live = view_live_rows(*view);
  // If the view and the core disagree on the live rows, the comparisons below would say nothing
  // about filters. The assertion returns from this helper, not from the calling test.
  ASSERT_EQ(live, store.core().valid) << state;
  RowSet candidates;
  // The fixed seed makes the candidate sample repeatable for a given set of live rows, so a
  // failure can be reproduced.
  Generator pick(11);
  live.for_each([&](Row r) {
    if (pick.chance(0.5)) candidates.add(r);
  });
  for (const FilterValue& f : filters) {
    const std::string text = to_json(f.root());
    RowSet want = store.oracle().select(f.root());
    EXPECT_EQ(eval_filter_bitmap(store.core(), f).to_vector(), want.to_vector()) << state << " core " << text;
    EXPECT_EQ(eval_filter_segments(*view->base, *view->delta, f).to_vector(), want.to_vector())
        << state << " view " << text;
    // Candidates may narrow the answer but must not change it otherwise: the expected set is the
    // unrestricted answer intersected with the sample.
    RowSet want_in = want & candidates;
    EXPECT_EQ(eval_filter_bitmap(store.core(), f, &candidates), want_in) << state << " core+candidates " << text;
    EXPECT_EQ(eval_filter_segments(*view->base, *view->delta, f, &candidates), want_in)
        << state << " view+candidates " << text;
  }
}

// Rows 0 to 2 get the ids "5", "5.0" and "true", and later rows get "d3", "d4" and so on. The
// operands 5, 5.0, true and "d3" can therefore hit an id.
std::string doc_id(int i) {
  // A few ids that numbers and booleans name.
  static const char* kSpecial[] = {"5", "5.0", "true"};
  return i < 3 ? kSpecial[i] : "d" + std::to_string(i);
}

// The parameter chooses typed or untyped value keys for the whole store.
class FilterEvalDifferential : public ::testing::TestWithParam<bool> {};

TEST_P(FilterEvalDifferential, CoreAndViewsAgreeWithTheStoredMetadata) {
  const bool typed = GetParam();
  Store store(typed);
  // A different seed for each mode gives the two runs different documents, while the filters are
  // the same in both.
  Generator gen(typed ? 1 : 2);
  const StringSet skip_sk = {"sk"};
  const std::vector<FilterValue> filters = all_filters();

  // Base rows, folded; then rows that stay in the delta (every field name is
  // known by then, so republication does not fold on its own).
  for (int i = 0; i < 150; ++i) store.add(doc_id(i), gen.metadata(), gen.chance(0.5) ? skip_sk : StringSet{});
  // These two rows carry no fields. They check that such rows still appear in negations and in
  // null tests on known fields.
  store.add("d-notjson", "not json");
  store.add("d-array", "[1]");
  store.fold();
  for (int i = 150; i < 230; ++i) store.add(doc_id(i), gen.metadata(), gen.chance(0.5) ? skip_sk : StringSet{});
  // Guards the setup: if the later rows had been folded already, the base and delta paths would
  // not be tested together.
  ASSERT_FALSE(store.view()->delta->valid.empty());
  expect_agreement(store, filters, "before a fold");

  // Deletes in the base and in the delta, before a fold.
  for (int i = 0; i < 230; i += 7) store.remove(doc_id(i));
  // Confirms that deletions of base rows are still pending in the delta, the state this comparison
  // is meant to cover.
  ASSERT_FALSE(store.view()->delta->deleted_since_fold.empty());
  expect_agreement(store, filters, "after deletes");

  store.fold();
  // After a fold the base alone must answer, so the delta may hold neither rows nor pending
  // deletions.
  ASSERT_TRUE(store.view()->delta->valid.empty() && store.view()->delta->deleted_since_fold.empty());
  expect_agreement(store, filters, "after a fold");

  // Deletes after the fold, and a deleted id added again: the base still
  // maps the id to its old row.
  for (int i = 3; i < 230; i += 11) {
    // Multiples of seven were removed in the earlier pass, and removing them again would trip the
    // lookup assertion in remove(). The index 14 is one that both sequences reach.
    if (i % 7 != 0) store.remove(doc_id(i));
  }
  // Ids 7 and 14 were deleted in the first pass and are absent from the second, so both are free
  // to be added again. They get new rows and new metadata.
  store.add(doc_id(7), gen.metadata());
  store.add(doc_id(14), gen.metadata(), skip_sk);
  expect_agreement(store, filters, "after deletes past a fold");
}

// The generator names the two instances after their key mode, so a failure report shows which one
// broke.
INSTANTIATE_TEST_SUITE_P(KeyModes, FilterEvalDifferential, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TypedKeys" : "UntypedKeys"; });

// A field named in skip_index whose only value is null still registers the
// field, so a null test finds the rows without a value wherever the rows sit:
// the CoreIndex, a base, a delta, and a store reopened from its image.
TEST(FilterEvalTest, SkippedNullFieldIsRegisteredInEveryIndex) {
  Store store(true);
  const StringSet skip = {"s"};
  Row a = store.add("a", R"({"s":null})", skip);  // first sight of "s": folds into the base
  Row b = store.add("b", R"({"t":1})");           // new name "t": folds again
  Row c = store.add("c", R"({"s":null})", skip);  // stays in the delta
  Row d = store.add("d", R"({"t":2})");
  Shared<PublishedView> view = store.view();
  // Checks the layout that the test relies on: one row with the skipped null in the base and one
  // in the delta.
  ASSERT_TRUE(view->base->valid.contains(a) && view->delta->valid.contains(c));

  struct Case {
    const char* filter;
    RowSet want;
  };
  // "s" is known but has no value in any row, so null and {"$exists":false} select all four rows,
  // while {"$exists":true} and {"$ne":null} select none.
  const std::vector<Case> cases = {
      {R"({"s":null})", {a, b, c, d}}, {R"({"s":{"$exists":false}})", {a, b, c, d}}, {R"({"s":{"$exists":true}})", {}},
      {R"({"s":{"$ne":null}})", {}},   {R"({"s":{"$in":[null]}})", {a, b, c, d}},
  };
  // Each index answers for the rows it holds.
  auto check = [&](const char* state, const RowSet& rows, auto&& eval) {
    // The expected set is cut down to the rows held by the index under test, so one table serves
    // the partial indexes and the complete ones.
    for (const Case& k : cases) EXPECT_EQ(eval(filter(k.filter)), k.want & rows) << state << " " << k.filter;
  };
  const RowSet all = {a, b, c, d};
  check("core", all, [&](const FilterValue& f) { return eval_filter_bitmap(store.core(), f); });
  check("view", all, [&](const FilterValue& f) { return eval_filter_segments(*view->base, *view->delta, f); });
  check("base before the fold", view->base->valid,
        [&](const FilterValue& f) { return eval_filter_bitmap(*view->base, f); });
  check("delta", view->delta->valid, [&](const FilterValue& f) { return eval_filter_bitmap(*view->delta, f); });
  store.fold();
  // The lambdas capture view by reference, so after this assignment the base they read is the
  // folded one, which must answer for all four rows.
  view = store.view();
  check("base", all, [&](const FilterValue& f) { return eval_filter_bitmap(*view->base, f); });
  // This comes after all checks on the store's core, because reopen() takes away that core's data
  // files.
  CoreIndex reopened = reopen(store.core(), store.dir.path());
  check("reopened", all, [&](const FilterValue& f) { return eval_filter_bitmap(reopened, f); });
  Shared<PublishedView> reopened_view = build_full_view(reopened);
  check("reopened view", all,
        [&](const FilterValue& f) { return eval_filter_segments(*reopened_view->base, *reopened_view->delta, f); });
}

// The value rules spelled out on a fixed store, in both key modes, for every
// index instance: CoreIndex, base after a fold, and delta.
TEST(FilterEvalTest, ValueRules) {
  // The documents pair values that are easily confused: 1, 1.0, "1" and [1,"y"]; true and "true";
  // two neighbouring integers at 2^53; an absent field and one that is null.
  const std::vector<std::pair<const char*, const char*>> docs = {{"5", R"({"n":1,"b":true,"big":1})"},
                                                                 {"5.0", R"({"n":1.0,"b":"true"})"},
                                                                 {"p", R"({"n":[1,"y"],"big":9007199254740993})"},
                                                                 {"q", R"({"n":-0,"big":9007199254740992})"},
                                                                 {"r", R"({"n":"1","nul":null})"},
                                                                 {"s", "{}"},
                                                                 {"t", R"({"n":0,"big":1e20})"}};
  struct Case {
    const char* filter;
    std::vector<const char*> typed;
    std::vector<const char*> untyped;
  };
  // The lists differ where keys merge. For 9007199254740993.0, typed keys find only "q": the
  // fraction makes the query go through double, which rounds it to 9007199254740992. Untyped keys
  // compare doubles, so "p" and "q" both match.
  const std::vector<Case> cases = {
      {R"({"n":1})", {"5", "5.0", "p"}, {"5", "5.0", "p"}},
      {R"({"n":-0})", {"q", "t"}, {"q", "t"}},
      {R"({"n":"1"})", {"r"}, {"r"}},
      {R"({"b":true})", {"5"}, {"5", "5.0"}},
      {R"({"b":"true"})", {"5.0"}, {"5", "5.0"}},
      {R"({"big":9007199254740993})", {"p"}, {"p", "q"}},
      {R"({"big":9007199254740992})", {"q"}, {"p", "q"}},
      {R"({"big":9007199254740993.0})", {"q"}, {"p", "q"}},
      {R"({"big":100000000000000000000})", {"t"}, {"t"}},
      {R"({"n":{"$gte":1,"$lte":1}})", {"5", "5.0"}, {"5", "5.0"}},
      {R"({"n":{"$gt":1}})", {}, {}},
      {R"({"n":{"$lt":1}})", {"q", "t"}, {"q", "t"}},
      {R"({"n":null})", {"s"}, {"s"}},
      {R"({"nul":null})", {"5", "5.0", "p", "q", "r", "s", "t"}, {"5", "5.0", "p", "q", "r", "s", "t"}},
      {R"({"missing":null})", {}, {}},
      {R"({"missing":{"$exists":false}})", {}, {}},
      {R"({"n":{"$exists":0}})", {"s"}, {"s"}},
      {R"({"n":{"$exists":0.5}})", {"5", "5.0", "p", "q", "r", "t"}, {"5", "5.0", "p", "q", "r", "t"}},
      {R"({"n":{"$ne":null}})", {"5", "5.0", "p", "q", "r", "t"}, {"5", "5.0", "p", "q", "r", "t"}},
      {R"({"n":{"$in":[]}})", {}, {}},
      {R"({"n":{"$nin":[]}})", {"5", "5.0", "p", "q", "r", "s", "t"}, {"5", "5.0", "p", "q", "r", "s", "t"}},
      {R"({"n":{"$in":[null,"1"]}})", {"r", "s"}, {"r", "s"}},
      {R"({"n":1e999})", {}, {}},
      {R"({"n":{"$ne":1e999}})", {"5", "5.0", "p", "q", "r", "s", "t"}, {"5", "5.0", "p", "q", "r", "s", "t"}},
      {R"({"n":{"$gt":1e999}})", {}, {}},
      {R"({"id":5})", {"5"}, {"5"}},
      {R"({"id":5.0})", {"5.0"}, {"5.0"}},
      {R"({"_id":{"$in":["p",5]}})", {"5", "p"}, {"5", "p"}},
      {R"({"id":{"$gt":0}})", {}, {}},
      {R"({"id":null})", {}, {}},
      {R"({"id":{"$exists":true}})", {}, {}},
      {R"({"$or":[]})", {}, {}},
      {R"({"$not":{}})", {}, {}},
      {R"({"big":{"$ne":1},"$or":[{"n":0},{"b":{"$exists":true}}]})", {"5.0", "q", "t"}, {"5.0", "q", "t"}},
  };
  for (bool typed : {true, false}) {
    Store store(typed);
    store.add("first", R"({"n":2,"b":false,"big":2,"nul":null})");  // registers every field, then folds
    std::map<std::string, Row> rows;
    for (auto [id, metadata] : docs) rows[id] = store.add(id, metadata);
    // The helper row has served its purpose once the field names are known. Deleting it leaves
    // just the listed documents live, so it must not turn up in any answer.
    store.remove("first");
    Shared<PublishedView> before_fold = store.view();
    // All listed documents must sit in the delta; only then can the delta alone be expected to
    // give the full answer below.
    ASSERT_EQ(before_fold->delta->valid.cardinality(), docs.size());
    // The earlier view is held across the fold, so the loop can test the unfolded delta and the
    // folded base side by side.
    store.fold();
    Shared<PublishedView> folded = store.view();
    for (const Case& c : cases) {
      RowSet want;
      // Ids are translated to row numbers through the map filled by the adds; at() throws on an id
      // that was never added.
      for (const char* id : typed ? c.typed : c.untyped) want.add(rows.at(id));
      const FilterValue f = filter(c.filter);
      const char* mode = typed ? " (typed keys)" : " (untyped keys)";
      EXPECT_EQ(eval_filter_bitmap(store.core(), f), want) << c.filter << mode;
      EXPECT_EQ(eval_filter_bitmap(*before_fold->delta, f), want) << c.filter << mode << " delta";
      EXPECT_EQ(eval_filter_segments(*before_fold->base, *before_fold->delta, f), want) << c.filter << mode;
      EXPECT_EQ(eval_filter_bitmap(*folded->base, f), want) << c.filter << mode << " base";
    }
  }
}

TEST(FilterEvalTest, NeedsCandidatesFollowsTheCostTable) {
  struct Case {
    const char* filter;
    bool costly;
  };
  // String, boolean and id equality are cheap, while number equality, null, negation and "$exists"
  // are costly. One costly part makes the whole condition costly: ["x","y"] in "$in" is cheap, but
  // ["x",2] is not.
  const std::vector<Case> cases = {
      {"{}", false},
      {R"({"a":"x","b":true})", false},
      {R"({"a":1})", true},
      {R"({"id":1,"_id":2})", false},
      {R"({"a":null})", true},
      {R"({"a":{"$eq":"x","$gt":"y"}})", false},  // range with a non-number: cheap (selects nothing)
      {R"({"a":{"$eq":1}})", true},
      {R"({"id":{"$lt":1}})", true},
      {R"({"a":{"$in":["x","y"]}})", false},
      {R"({"a":{"$in":["x",2]}})", true},
      {R"({"a":{"$in":2}})", true},
      {R"({"id":{"$in":[1,2]}})", false},
      {R"({"a":{"$ne":"x"}})", true},
      {R"({"a":{"$nin":[]}})", true},
      {R"({"a":{"$exists":true}})", true},
      {R"({"a":{"$not":"x"}})", true},
      {R"({"$or":[]})", true},
      {R"({"$not":{}})", true},
      {R"({"$and":[{"a":"x"}],"b":1})", false},  // "$and" decides; the fields are not looked at
      {R"({"$and":[{"a":"x"},{"b":{"$ne":1}}]})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_needs_candidates(json(c.filter)), c.costly) << c.filter;
  // A root that is not an object is not costly. These last shapes are passed as raw JSON to the
  // cost function, without going through parse_filter.
  EXPECT_FALSE(filter_needs_candidates(json("[1]")));
  // An "$and" that is not a list is passed over and the other fields decide: the number 1 inside
  // it does not count here, and "b":"x" is cheap. In the next line "b":1 makes the filter costly.
  EXPECT_FALSE(filter_needs_candidates(json(R"({"$and":{"a":1},"b":"x"})")));
  EXPECT_TRUE(filter_needs_candidates(json(R"({"$and":{"a":"x"},"b":1})")));
  // An object whose key is not an operator counts as costly, even though its value is a string.
  EXPECT_TRUE(filter_needs_candidates(json(R"({"a":{"eq":"x"}})")));
}

// Shapes that validation refuses select nothing rather than fail.
TEST(FilterEvalTest, RefusedShapesSelectNothing) {
  Store store(true);
  store.add("a", R"({"f":"x","g":[1,2]})");
  store.add("b", R"({"f":"y"})");
  // Evaluating through this index object allows raw JSON as the filter, so the evaluator itself
  // meets the malformed shapes.
  const FilterIndex index = filter_index(store.core());
  for (const char* text : {"[1]", "null", "\"x\"", R"({"$and":{}})", R"({"$or":{"f":"x"}})", R"({"$not":[]})",
                           R"({"g":[1,2]})", R"({"f":{"$foo":1}})", R"({"f":{"$eq":["x"]}})", R"({"f":{"$gt":"a"}})"}) {
    EXPECT_TRUE(eval_filter_bitmap(index, json(text), nullptr).empty()) << text;
  }
  // Equality with an array selects nothing, so its negation selects both rows. They are numbered 0
  // and 1 in the order they were added.
  EXPECT_EQ(eval_filter_bitmap(index, json(R"({"f":{"$ne":["x"]}})"), nullptr), (RowSet{0, 1}));
  // An unknown top-level "$" key is ignored and does not fail the filter, so the remaining
  // condition on "f" picks row 0 alone.
  EXPECT_EQ(eval_filter_bitmap(index, json(R"({"$nor":[],"f":"x"})"), nullptr), (RowSet{0}));
}

// Over the CoreIndex the stored id confirms an "id" match; the segments,
// which read no record, trust the hash.
TEST(FilterEvalTest, IdMatchOverTheCoreIndexComparesTheStoredId) {
  Store store(true);
  Row row = store.add("doc", "{}");
  // The ordinary case first: hash and stored id agree, so the row is found.
  EXPECT_EQ(eval_filter_bitmap(store.core(), filter(R"({"id":"doc"})")), RowSet{row});
  // A hash entry whose row holds another id: what a colliding id would meet.
  store.core().ext_to_int.mut()[external_id_hash("other")] = row;
  // The hash lookup leads to the row, but its stored id is "doc", so the match must be dropped.
  EXPECT_TRUE(eval_filter_bitmap(store.core(), filter(R"({"id":"other"})")).empty());
  // The negated form must keep the row for the same reason: a hash hit alone does not make it
  // equal to "other".
  EXPECT_EQ(eval_filter_bitmap(store.core(), filter(R"({"_id":{"$ne":"other"}})")), RowSet{row});
}

TEST(FilterEvalTest, IsFiniteNumberText) {
  EXPECT_EQ(is_finite_number_text(json("1.50")), 1.5);
  EXPECT_EQ(is_finite_number_text(json("-0")), 0.0);
  // The comparison above cannot tell -0.0 from 0.0, since they compare equal, so the sign bit is
  // checked separately.
  EXPECT_TRUE(std::signbit(*is_finite_number_text(json("-0"))));
  // Overflow to infinity in either direction yields no value, as do the string "1" and the boolean
  // below, which are not numbers at all.
  EXPECT_EQ(is_finite_number_text(json("1e999")), std::nullopt);
  EXPECT_EQ(is_finite_number_text(json("-1e999")), std::nullopt);
  EXPECT_EQ(is_finite_number_text(json(R"("1")")), std::nullopt);
  EXPECT_EQ(is_finite_number_text(json("true")), std::nullopt);
}

}  // namespace
}  // namespace brindlex
