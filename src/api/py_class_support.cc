#include "api/py_class_support.h"

#include <string>

namespace brindlex {
namespace {

// A boost: any number, rounded to the nearest float, which must be finite.
bool convert_boost(PyObject* object, const char* name, double& out) {
  if (object == nullptr) return true;
  if (!convert_f64(object, name, out)) return false;
  const Result<float, PendingException> boost = search_boost(out);
  if (!boost.ok()) {
    raise_pending_exception(boost.error());
    return false;
  }
  return true;
}

const char* pick(SearchOwner owner, const char* store_format, const char* txn_format) {
  return owner == SearchOwner::Store ? store_format : txn_format;
}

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
  static const char* const keywords[] = {
      "query",     "filter",           "limit", "fuzzy_dist", "title_boost", "body_boost",       "return_content",
      "highlight", "highlight_window", "page",  "page_size",  "match_any",   "max_result_bytes", nullptr};
  PyObject* a[13] = {};
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, pick(owner, "O|OOOOOOOOOOOO:Brindlex.search", "O|OOOOOOOOOOOO:BrindlexReadTxn.search"),
          const_cast<char**>(keywords), &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10],
          &a[11], &a[12])) {
    return false;
  }
  SearchOptions& o = out.options;
  if (!convert_text(a[0], "query", out.query) || !convert_optional(a[1], "filter", out.filter, convert_text) ||
      !convert_given(a[2], "limit", o.limit, convert_u64) ||
      !convert_given(a[3], "fuzzy_dist", o.fuzzy_dist, convert_u64) ||
      !convert_boost(a[4], "title_boost", out.boosts.title_boost) ||
      !convert_boost(a[5], "body_boost", out.boosts.body_boost) ||
      !convert_given(a[6], "return_content", o.return_content, convert_bool) ||
      !convert_given(a[7], "highlight", o.highlight, convert_bool) ||
      !convert_given(a[8], "highlight_window", o.highlight_window, convert_u64) ||
      !convert_optional(a[9], "page", o.page, convert_u64) ||
      !convert_optional(a[10], "page_size", o.page_size, convert_u64) ||
      !convert_given(a[11], "match_any", o.match_any, convert_bool) ||
      !convert_optional(a[12], "max_result_bytes", o.max_result_bytes, convert_u64)) {
    return false;
  }
  o.query = out.query.view();
  return true;
}

bool convert_search_bm25_call(SearchOwner owner, PyObject* args, PyObject* kwargs, SearchBm25Call& out) {
  static const char* const keywords[] = {"query",     "filter",           "limit", "return_content",
                                         "highlight", "highlight_window", "page",  "page_size",
                                         "match_any", "max_result_bytes", nullptr};
  PyObject* a[10] = {};
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, pick(owner, "O|OOOOOOOOO:Brindlex.search_bm25", "O|OOOOOOOOO:BrindlexReadTxn.search_bm25"),
          const_cast<char**>(keywords), &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9])) {
    return false;
  }
  SearchBm25Options& o = out.options;
  if (!convert_text(a[0], "query", out.query) || !convert_optional(a[1], "filter", out.filter, convert_text) ||
      !convert_given(a[2], "limit", o.limit, convert_u64) ||
      !convert_given(a[3], "return_content", o.return_content, convert_bool) ||
      !convert_given(a[4], "highlight", o.highlight, convert_bool) ||
      !convert_given(a[5], "highlight_window", o.highlight_window, convert_u64) ||
      !convert_optional(a[6], "page", o.page, convert_u64) ||
      !convert_optional(a[7], "page_size", o.page_size, convert_u64) ||
      !convert_given(a[8], "match_any", o.match_any, convert_bool) ||
      !convert_optional(a[9], "max_result_bytes", o.max_result_bytes, convert_u64)) {
    return false;
  }
  o.query = out.query.view();
  return true;
}

bool convert_search_query_call(SearchOwner owner, PyObject* args, PyObject* kwargs, SearchQueryCall& out) {
  static const char* const keywords[] = {"query",          "filter",     "limit",
                                         "title_boost",    "body_boost", "default_operator",
                                         "return_content", "highlight",  "highlight_window",
                                         "page",           "page_size",  "max_result_bytes",
                                         nullptr};
  PyObject* a[12] = {};
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          pick(owner, "O|OOOOOOOOOOO:Brindlex.search_query", "O|OOOOOOOOOOO:BrindlexReadTxn.search_query"),
          const_cast<char**>(keywords), &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8], &a[9], &a[10],
          &a[11])) {
    return false;
  }
  SearchQueryArgs& o = out.args;
  if (!convert_text(a[0], "query", out.query) || !convert_optional(a[1], "filter", out.filter, convert_text) ||
      !convert_given(a[2], "limit", o.limit, convert_u64) ||
      !convert_boost(a[3], "title_boost", out.boosts.title_boost) ||
      !convert_boost(a[4], "body_boost", out.boosts.body_boost) ||
      !convert_optional(a[5], "default_operator", out.default_operator, convert_text) ||
      !convert_given(a[6], "return_content", o.return_content, convert_bool) ||
      !convert_given(a[7], "highlight", o.highlight, convert_bool) ||
      !convert_given(a[8], "highlight_window", o.highlight_window, convert_u64) ||
      !convert_optional(a[9], "page", o.page, convert_u64) ||
      !convert_optional(a[10], "page_size", o.page_size, convert_u64) ||
      !convert_optional(a[11], "max_result_bytes", o.max_result_bytes, convert_u64)) {
    return false;
  }
  o.query = out.query.view();
  o.default_operator = optional_view(out.default_operator);
  return true;
}

bool match_exit_arguments(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* const keywords[] = {"_exc_type", "_exc_value", "_traceback", nullptr};
  PyObject* ignored[3] = {};
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &ignored[0], &ignored[1],
                                     &ignored[2]) != 0;
}

bool convert_store_path(PyObject* object, const char* name, HeldBytes& out) {
  if (!convert_text(object, name, out)) return false;
  if (out.view().find('\0') == std::string_view::npos) return true;
  PyErr_Format(PyExc_ValueError, "embedded null character in %s", name);
  return false;
}

PyRef text_to_python(std::string_view text) {
  return PyRef(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

void report_dealloc_failure(PyObject* type, const char* text) noexcept {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  raise_panic(text);
  // The type, not the object: the hook may take a reference to what it is
  // given, and the object's count has already reached zero.
  PyErr_WriteUnraisable(type);
  PyErr_Restore(raw_type, raw_value, raw_traceback);
}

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

void free_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyObject* hits_to_python(const std::vector<SearchResultRow>& rows) { return list_of(rows, hit_to_python).release(); }

}  // namespace brindlex
