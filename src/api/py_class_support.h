// What the module's two classes share: their type objects, the borrow of an
// object for one call, the release of the interpreter lock around engine
// work, the conversion of the three searches' arguments, the building of
// their result lists, and the reporting of a failure inside deallocation.
//
// `Brindlex` objects hold a store handle record (api/store_handle.h),
// `BrindlexReadTxn` objects a read transaction record (api/read_txn.h); each
// also carries a borrow counter. The searches of both classes take the same
// arguments: they are converted in signature order and the first failure is
// raised before anything else happens. The boosts are rounded to float and
// refused when not finite as each is converted, so title_boost is tested
// before body_boost (or any later argument) is converted. Converted texts are
// held in the call's record, so the engine options' views stay valid with the
// interpreter lock released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/py_errors.h"
#include "api/query_methods.h"
#include "api/read_txn.h"

namespace brindlex {

// The type objects (borrowed references), each built from its PyType_Spec on
// first use, under the interpreter lock, and kept for the life of the
// process. A failure to build one throws InvariantFailure
// "failed to create type object for {class name}".
PyObject* store_type();
PyObject* read_txn_type();

// The type object of `spec` kept in `cell`: built on the first call, and a
// failure to build it throws InvariantFailure "failed to create type object
// for {class_name}".
PyObject* type_from_spec(PyObject*& cell, PyType_Spec& spec, const char* class_name);

// A new, zero-filled object of the heap type `type` through its alloc slot,
// or nullptr with the Python exception set.
PyObject* alloc_object(PyObject* type);

// A new BrindlexReadTxn object holding `txn`, or nullptr with the Python
// exception set; the record is dropped then, which gives its count back.
PyObject* new_read_txn_object(ReadTxn txn);

// A method call's shared borrow of its object: one count in the object's
// borrow counter and a strong reference, held until the call ends, so the
// object cannot be deallocated while the call runs with the interpreter lock
// released. No method takes an object exclusively, so a shared borrow is
// never refused and any number of calls may hold one at once. The type of
// `self` needs no check here: the interpreter's method descriptors refuse a
// self of another type before the method is entered.
class SharedBorrow {
 public:
  SharedBorrow(PyObject* self, std::atomic<int64_t>& counter) : self_(PyRef::borrowed(self)), counter_(counter) {
    counter_.fetch_add(1);
  }
  ~SharedBorrow() { counter_.fetch_sub(1); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  PyRef self_;
  std::atomic<int64_t>& counter_;
};

// Runs `body` with the interpreter lock released and returns its result,
// which is built before the lock is taken back. `body` touches no Python
// object.
template <class Body>
auto without_interpreter_lock(Body&& body) {
  ReleasedInterpreterLock released;
  return body();
}

// A parameter with a default other than None: not passed (nullptr) keeps the
// default; anything else, None included, goes through `convert`, one of
// py_errors.h's converters.
template <class T, class Convert>
bool convert_given(PyObject* object, const char* name, T& out, Convert convert) {
  return object == nullptr || convert(object, name, out);
}

// A store directory: a text as convert_text takes it, refused with
// ValueError "embedded null character in {name}" when it holds a NUL, which
// the file system would take as the end of a shorter path naming another
// directory.
bool convert_store_path(PyObject* object, const char* name, HeldBytes& out);

// The text of an optional parameter, absent when the caller passed None.
inline std::optional<std::string_view> optional_view(const std::optional<HeldBytes>& text) {
  if (!text) return std::nullopt;
  return text->view();
}

// A str from UTF-8 bytes of the engine; a stray byte of a damaged record
// becomes U+FFFD instead of failing the call.
PyRef text_to_python(std::string_view text);

// A tuple that takes over the given new references; empty (with the Python
// exception set) when one of them is empty, a failure to make it.
template <size_t N>
PyRef tuple_of(PyRef (&items)[N]) {
  for (const PyRef& item : items) {
    if (!item) return PyRef();
  }
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(N)));
  if (!tuple) return tuple;
  for (size_t i = 0; i < N; ++i) PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return tuple;
}

// A list sized up front and filled with `convert(item)` (a PyRef) in the
// items' order; empty with the Python exception set when a conversion fails.
template <class Items, class Convert>
PyRef list_of(const Items& items, Convert convert) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyRef converted = convert(item);
    if (!converted) return PyRef();
    PyList_SetItem(list.get(), i++, converted.release());
  }
  return list;
}

// Reports an internal invariant failure inside the deallocation of an object
// of `type` through the interpreter's unraisable-exception hook; there is no
// caller to raise it to. An exception already set (an object may be released
// while one propagates) is kept.
void report_dealloc_failure(PyObject* type, const char* text) noexcept;

// Runs one step of a deallocation, reporting a failure inside it.
template <class Step>
void run_dealloc_step(PyObject* type, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& failure) {
    report_dealloc_failure(type, failure.what());
  } catch (...) {
    report_dealloc_failure(type, nullptr);
  }
}

// Frees an object of a heap type through the type's free slot and drops the
// reference the object held to its type.
void free_object(PyObject* self);

// A method entry of either kind (with arguments, or METH_NOARGS) as a
// method table takes it.
template <class Function>
PyCFunction as_cfunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The flags of a method that takes arguments by position or keyword.
inline constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// Whose method is called; it names the call in argument-matching errors.
enum class SearchOwner { Store, ReadTxn };

// The parameter lists of the three searches, shared by the text signatures
// of both classes' methods (string literals, so that each docstring is one
// literal: "search($self, " BRINDLEX_SEARCH_PARAMS ")\n--\n\n..."). Each is
// the list of ResultOptions around the search's own parameters, which stand
// after `limit` and before `max_result_bytes`.
#define BRINDLEX_RESULT_PARAMS_HEAD "query, filter=None, limit=10, "
#define BRINDLEX_RESULT_PARAMS_BODY \
  "return_content=False, highlight=False, highlight_window=30, page=None, page_size=None, "
#define BRINDLEX_RESULT_PARAMS_TAIL "max_result_bytes=None"
#define BRINDLEX_SEARCH_PARAMS                                                                              \
  BRINDLEX_RESULT_PARAMS_HEAD "fuzzy_dist=0, title_boost=1.0, body_boost=1.0, " BRINDLEX_RESULT_PARAMS_BODY \
                              "match_any=False, " BRINDLEX_RESULT_PARAMS_TAIL
#define BRINDLEX_SEARCH_BM25_PARAMS \
  BRINDLEX_RESULT_PARAMS_HEAD BRINDLEX_RESULT_PARAMS_BODY "match_any=False, " BRINDLEX_RESULT_PARAMS_TAIL
#define BRINDLEX_SEARCH_QUERY_PARAMS                                                                                 \
  BRINDLEX_RESULT_PARAMS_HEAD "title_boost=1.0, body_boost=1.0, default_operator=None, " BRINDLEX_RESULT_PARAMS_BODY \
      BRINDLEX_RESULT_PARAMS_TAIL

// The parameters of both classes' __exit__, accepted and ignored.
#define BRINDLEX_EXIT_PARAMS "_exc_type=None, _exc_value=None, _traceback=None"

// Matches the arguments of an __exit__ call (`format` names the call, as
// "|OOO:Brindlex.__exit__"); false with the Python exception set.
bool match_exit_arguments(PyObject* args, PyObject* kwargs, const char* format);

// The converted arguments of one call of `search`.
struct SearchCall {
  HeldBytes query;
  std::optional<HeldBytes> filter;
  SearchOptions options;
  SearchBoosts boosts;
};

// The converted arguments of one call of `search_bm25`.
struct SearchBm25Call {
  HeldBytes query;
  std::optional<HeldBytes> filter;
  SearchBm25Options options;
};

// The converted arguments of one call of `search_query`.
struct SearchQueryCall {
  HeldBytes query;
  std::optional<HeldBytes> filter;
  std::optional<HeldBytes> default_operator;
  SearchQueryArgs args;
  SearchBoosts boosts;
};

// Each matches and converts the arguments of one call; false with the
// Python exception set.
bool convert_search_call(SearchOwner owner, PyObject* args, PyObject* kwargs, SearchCall& out);
bool convert_search_bm25_call(SearchOwner owner, PyObject* args, PyObject* kwargs, SearchBm25Call& out);
bool convert_search_query_call(SearchOwner owner, PyObject* args, PyObject* kwargs, SearchQueryCall& out);

// `hit_to_python` over the rows, in their order: a list of (id, score,
// title, metadata_json, content or None, highlight or None). The score is the
// row's float widened exactly to a double.
PyObject* hits_to_python(const std::vector<SearchResultRow>& rows);

// Runs one search body with the interpreter lock released, then raises its
// failure or returns its rows as the list of hits_to_python.
template <class Body>
PyObject* run_search(Body&& body) {
  const Result<std::vector<SearchResultRow>, PendingException> rows = without_interpreter_lock(body);
  if (!rows.ok()) return raise_pending_exception(rows.error());
  return hits_to_python(rows.value());
}

}  // namespace brindlex
