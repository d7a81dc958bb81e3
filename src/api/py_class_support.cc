/*
 * Converts the Python arguments of the searches into engine options and the engine's rows back
 * into Python objects. The three search converters differ only in their own parameters: each hands
 * those names and their converters to one template, which lays out the whole signature, matches
 * the call against it and converts from left to right. Texts are stored in the call's record
 * first, and the options' views of them are set only after every argument has converted. The
 * remaining functions build Python texts and types, and create, free and report on objects.
 */
#include "api/py_class_support.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <span>
#include <string>

namespace brindlex {
namespace {

// A boost: any number, rounded to the nearest float, which must be finite.
bool convert_boost(PyObject* object, const char* name, double& out) {
  if (object == nullptr) return true;
  if (!convert_f64(object, name, out)) return false;
  // Only the outcome of the rounding is used: `out` keeps the double as converted.
  const Result<float, PendingException> boost = search_boost(out);
  if (!boost.ok()) {
    raise_pending_exception(boost.error());
    return false;
  }
  return true;
}

// The parameters every search takes: the query and the eight ResultOptions.
constexpr size_t kResultParams = 9;

// Matches the arguments of one search and converts them in signature order,
// raising the first failure: query, filter, limit, then the search's own
// `head` parameters (converted by `convert_head`), return_content,
// highlight, highlight_window, page, page_size, then its own `tail`
// parameters (`convert_tail`), and max_result_bytes. `method` names the call
// in argument-matching errors, as "Brindlex.search".
template <size_t kHead, size_t kTail, class ConvertHead, class ConvertTail>
bool convert_search_arguments(SearchOwner owner, const char* method, const std::array<const char*, kHead>& head,
                              const std::array<const char*, kTail>& tail, PyObject* args, PyObject* kwargs,
                              HeldBytes& query, std::optional<HeldBytes>& filter, ResultOptions& o,
                              ConvertHead&& convert_head, ConvertTail&& convert_tail) {
  // For search, with a head of 3 and a tail of 1, kParams is 13 and kBody is 6: the head takes
  // positions 3 to 5, the body 6 to 10, match_any 11 and max_result_bytes 12.
  constexpr size_t kParams = kResultParams + kHead + kTail;
  constexpr size_t kBody = 3 + kHead;  // return_content's position
  // One element more than there are parameters: the last stays null and ends the keyword list.
  std::array<const char*, kParams + 1> keywords{"query", "filter", "limit"};
  std::copy(head.begin(), head.end(), keywords.begin() + 3);
  const char* const body[] = {"return_content", "highlight", "highlight_window", "page", "page_size"};
  std::copy(std::begin(body), std::end(body), keywords.begin() + kBody);
  std::copy(tail.begin(), tail.end(), keywords.begin() + kBody + 5);
  keywords[kParams - 1] = "max_result_bytes";
  // "O|" and one "O" per optional parameter, then the call's name.
  static_assert(kParams - 1 <= 20);
  // The precision cuts the run of O's to the optional parameters: search on a store gives "O|",
  // twelve O's and ":Brindlex.search".
  char format[80];
  std::snprintf(format, sizeof format, "O|%.*s:%s.%s", static_cast<int>(kParams - 1), "OOOOOOOOOOOOOOOOOOOO",
                owner == SearchOwner::Store ? "Brindlex" : "BrindlexReadTxn", method);

  // A parameter that was not passed stays null, which convert_given and convert_boost take as
  // keeping the default.
  PyObject* a[kParams] = {};
  if (!match_arguments(args, kwargs, format, keywords.data(), a)) return false;
  const std::span<PyObject* const, kParams> at(a);
  // The chain stops at the first failure, with the outputs before it already written. `query` has
  // no default, and the format makes it required.
  return convert_text(a[0], "query", query) && convert_optional(a[1], "filter", filter, convert_text) &&
         convert_given(a[2], "limit", o.limit, convert_u64) && convert_head(at.template subspan<3, kHead>()) &&
         convert_given(a[kBody], "return_content", o.return_content, convert_bool) &&
         convert_given(a[kBody + 1], "highlight", o.highlight, convert_bool) &&
         convert_given(a[kBody + 2], "highlight_window", o.highlight_window, convert_u64) &&
         convert_optional(a[kBody + 3], "page", o.page, convert_u64) &&
         convert_optional(a[kBody + 4], "page_size", o.page_size, convert_u64) &&
         convert_tail(at.template subspan<kBody + 5, kTail>()) &&
         convert_optional(a[kParams - 1], "max_result_bytes", o.max_result_bytes, convert_u64);
}

// The conversion of a search's empty head or tail.
constexpr auto kNoOwnParameters = [](auto) { return true; };

// The tail of search and search_bm25: match_any.
auto match_any_tail(bool& match_any) {
  // The lambda holds a reference to the option, so it must not outlive the call's record.
  return [&match_any](std::span<PyObject* const, 1> a) {
    return convert_given(a[0], "match_any", match_any, convert_bool);
  };
}

// Absent content or highlight becomes None, so a hit has six items in every case. A conversion
// that fails leaves an empty item, for which tuple_of returns an empty reference.
PyRef hit_to_python(const SearchResultRow& row) {
  PyRef items[6] = {
      text_to_python(row.id),
      PyRef(PyFloat_FromDouble(static_cast<double>(row.score))),
      text_to_python(row.title),
      text_to_python(row.metadata_json),
      row.content ? text_to_python(*row.content) : PyRef::borrowed(Py_None),
      row.highlight ? text_to_python(*row.highlight) : PyRef::borrowed(Py_None),
  };
  return tuple_of(items);
}

}  // namespace

bool convert_search_call(SearchOwner owner, PyObject* args, PyObject* kwargs, SearchCall& out) {
  SearchOptions& o = out.options;
  auto head = [&](std::span<PyObject* const, 3> a) {
    return convert_given(a[0], "fuzzy_dist", o.fuzzy_dist, convert_u64) &&
           convert_boost(a[1], "title_boost", out.boosts.title_boost) &&
           convert_boost(a[2], "body_boost", out.boosts.body_boost);
  };
  if (!convert_search_arguments<3, 1>(owner, "search", {"fuzzy_dist", "title_boost", "body_boost"}, {"match_any"}, args,
                                      kwargs, out.query, out.filter, o.result, head, match_any_tail(o.match_any))) {
    return false;
  }
  // The view points into the text held by `out`, so the record must outlive any use of its
  // options. The filter and boosts stay beside the options in the record.
  o.query = out.query.view();
  return true;
}

// With no head, return_content follows `limit` directly, at position 3, and match_any stands at 8.
bool convert_search_bm25_call(SearchOwner owner, PyObject* args, PyObject* kwargs, SearchBm25Call& out) {
  SearchBm25Options& o = out.options;
  if (!convert_search_arguments<0, 1>(owner, "search_bm25", {}, {"match_any"}, args, kwargs, out.query, out.filter,
                                      o.result, kNoOwnParameters, match_any_tail(o.match_any))) {
    return false;
  }
  o.query = out.query.view();
  return true;
}

// With no tail, max_result_bytes follows page_size directly, at position 11.
bool convert_search_query_call(SearchOwner owner, PyObject* args, PyObject* kwargs, SearchQueryCall& out) {
  SearchQueryArgs& o = out.args;
  auto head = [&](std::span<PyObject* const, 3> a) {
    return convert_boost(a[0], "title_boost", out.boosts.title_boost) &&
           convert_boost(a[1], "body_boost", out.boosts.body_boost) &&
           convert_optional(a[2], "default_operator", out.default_operator, convert_text);
  };
  if (!convert_search_arguments<3, 0>(owner, "search_query", {"title_boost", "body_boost", "default_operator"}, {},
                                      args, kwargs, out.query, out.filter, o.result, head, kNoOwnParameters)) {
    return false;
  }
  o.query = out.query.view();
  o.default_operator = optional_view(out.default_operator);
  return true;
}

bool match_exit_arguments(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* const keywords[] = {"_exc_type", "_exc_value", "_traceback", nullptr};
  PyObject* ignored[3] = {};
  return match_arguments(args, kwargs, format, keywords, ignored);
}

// The NUL test runs on the converted text, so `out` is already filled when the path is refused.
bool convert_store_path(PyObject* object, const char* name, HeldBytes& out) {
  if (!convert_text(object, name, out)) return false;
  if (out.view().find('\0') == std::string_view::npos) return true;
  PyErr_Format(PyExc_ValueError, "embedded null character in %s", name);
  return false;
}

// The length is passed explicitly, so the text needs no terminator and may hold NUL bytes.
PyRef text_to_python(std::string_view text) {
  return PyRef(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// The pending exception is set aside first, because raising the failure would replace it and
// reporting clears the one that is set.
void report_dealloc_failure(PyObject* type, const char* text) noexcept {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  raise_panic(text);
  // The type, not the object: the hook may take a reference to what it is
  // given, and the object's count has already reached zero.
  PyErr_WriteUnraisable(type);
  // Gives the three references back; if nothing was pending they are null and no exception is left
  // set.
  PyErr_Restore(raw_type, raw_value, raw_traceback);
}

// The cell keeps the one reference and callers borrow it. After a failed build the cell is still
// null, so the next call tries again.
PyObject* type_from_spec(PyObject*& cell, PyType_Spec& spec, const char* class_name) {
  if (cell == nullptr) {
    cell = PyType_FromSpec(&spec);
    if (cell == nullptr) throw InvariantFailure(std::string("failed to create type object for ") + class_name);
  }
  return cell;
}

PyObject* alloc_object(PyObject* type) {
  PyTypeObject* heap_type = reinterpret_cast<PyTypeObject*>(type);
  return reinterpret_cast<allocfunc>(PyType_GetSlot(heap_type, Py_tp_alloc))(heap_type, 0);
}

// The type is read before the memory goes, and its reference is dropped last, since the free
// function is reached through it.
void free_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyObject* hits_to_python(const std::vector<SearchResultRow>& rows) { return list_of(rows, hit_to_python).release(); }

}  // namespace brindlex
