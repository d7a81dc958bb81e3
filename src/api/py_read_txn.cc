// Class `BrindlexReadTxn`: a read transaction as a Python type. Objects are
// made only by Brindlex.begin_read; calling the class raises TypeError. An
// object holds the transaction record (api/read_txn.h) and a borrow counter;
// deallocation drops the record, which gives its count back when it is
// still open.
//
// count and __enter__ keep the interpreter lock; close and __exit__ release
// it for the close, which may drop the last share of a closed store's index;
// the three searches convert their arguments with it held and release it for
// the transaction check, the filter and the driver.
#include <new>
#include <utility>

#include "api/py_class_support.h"
#include "api/read_txn.h"

namespace brindlex {
namespace {

struct ReadTxnObject {
  PyObject ob_base;
  ReadTxn txn;
  std::atomic<int64_t> borrows;
};

// Runs one method on the record of `self`, with `self` borrowed for the call.
template <class Body>
PyObject* txn_call(PyObject* self, Body&& body) {
  return guarded_call([&]() -> PyObject* {
    ReadTxnObject& object = *reinterpret_cast<ReadTxnObject*>(self);
    SharedBorrow borrow(self, object.borrows);
    return body(object.txn);
  });
}

PyObject* read_txn_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for BrindlexReadTxn");
  return nullptr;
}

// `drop_read_txn`: the record's destructor gives back the count of a
// transaction that is still open, once, then drops its shares of the index,
// the view and the two cells.
void read_txn_dealloc(PyObject* self) {
  ReadTxnObject* object = reinterpret_cast<ReadTxnObject*>(self);
  run_dealloc_step(reinterpret_cast<PyObject*>(Py_TYPE(self)), [&] { object->txn.~ReadTxn(); });
  object->borrows.~atomic();
  free_object(self);
}

PyObject* method_count(PyObject* self, PyObject*) {
  return txn_call(self, [&](ReadTxn& txn) -> PyObject* {
    const Result<uint64_t, PendingException> count = txn_count(txn);
    if (!count.ok()) return raise_pending_exception(count.error());
    return PyLong_FromUnsignedLongLong(*count);
  });
}

PyObject* method_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return txn_call(self, [&](ReadTxn& txn) -> PyObject* {
    SearchCall call;
    if (!convert_search_call(SearchOwner::ReadTxn, args, kwargs, call)) return nullptr;
    return run_search([&] { return txn_search(txn, optional_view(call.filter), call.options, call.boosts); });
  });
}

PyObject* method_search_bm25(PyObject* self, PyObject* args, PyObject* kwargs) {
  return txn_call(self, [&](ReadTxn& txn) -> PyObject* {
    SearchBm25Call call;
    if (!convert_search_bm25_call(SearchOwner::ReadTxn, args, kwargs, call)) return nullptr;
    return run_search([&] { return txn_search_bm25(txn, optional_view(call.filter), call.options); });
  });
}

PyObject* method_search_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return txn_call(self, [&](ReadTxn& txn) -> PyObject* {
    SearchQueryCall call;
    if (!convert_search_query_call(SearchOwner::ReadTxn, args, kwargs, call)) return nullptr;
    return run_search([&] { return txn_search_query(txn, optional_view(call.filter), call.args, call.boosts); });
  });
}

// With the interpreter lock released: the record's shares may be the last of
// a closed store's index, whose drop unmaps and closes the data files.
void close_without_interpreter_lock(ReadTxn& txn) {
  without_interpreter_lock([&] { close_read_txn(txn); });
}

PyObject* method_close(PyObject* self, PyObject*) {
  return txn_call(self, [&](ReadTxn& txn) -> PyObject* {
    close_without_interpreter_lock(txn);
    Py_RETURN_NONE;
  });
}

PyObject* method_enter(PyObject* self, PyObject*) {
  return txn_call(self, [&](ReadTxn&) -> PyObject* { return PyRef::borrowed(self).release(); });
}

// Closes the transaction and returns False, so that an exception raised in
// the with block propagates; the three arguments are accepted and ignored.
PyObject* method_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return txn_call(self, [&](ReadTxn& txn) -> PyObject* {
    if (!match_exit_arguments(args, kwargs, "|OOO:BrindlexReadTxn.__exit__")) return nullptr;
    close_without_interpreter_lock(txn);
    Py_RETURN_FALSE;
  });
}

PyMethodDef read_txn_methods[] = {
    {"count", as_cfunction(method_count), METH_NOARGS,
     "count($self)\n--\n\n"
     "The live document count of the pinned snapshot: rows valid in its base or its delta, less the deletes "
     "recorded since the last fold."},
    {"search", as_cfunction(method_search), kArgs,
     "search($self, " BRINDLEX_SEARCH_PARAMS ")\n--\n\n"
     "max_result_bytes: an optional weighted estimate of the result's memory, not an exact byte limit."},
    {"search_bm25", as_cfunction(method_search_bm25), kArgs,
     "search_bm25($self, " BRINDLEX_SEARCH_BM25_PARAMS ")\n--\n\n"
     "max_result_bytes: an optional weighted estimate of the result's memory, not an exact byte limit."},
    {"search_query", as_cfunction(method_search_query), kArgs,
     "search_query($self, " BRINDLEX_SEARCH_QUERY_PARAMS ")\n--\n\n"
     "max_result_bytes: an optional weighted estimate of the result's memory, not an exact byte limit."},
    {"close", as_cfunction(method_close), METH_NOARGS,
     "close($self)\n--\n\n"
     "Releases the pinned snapshot; closing twice is harmless. Afterwards the transaction no longer defers "
     "vacuum."},
    {"__enter__", as_cfunction(method_enter), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(method_exit), kArgs, "__exit__($self, " BRINDLEX_EXIT_PARAMS ")\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot read_txn_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(read_txn_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(read_txn_dealloc)},
    {Py_tp_methods, read_txn_methods},
    {Py_tp_doc,
     const_cast<char*>("A long-lived read transaction, opened by Brindlex.begin_read: a stable point-in-time "
                       "snapshot pinned across many queries. Scoring runs lock-free over the pinned snapshot, so "
                       "it never blocks the writer, which keeps committing new snapshots while the transaction "
                       "keeps its own. While it is open it defers vacuum (which renumbers ids): close it, or use "
                       "it as a context manager, promptly.")},
    {0, nullptr},
};

PyType_Spec read_txn_spec = {"brindlex.BrindlexReadTxn", static_cast<int>(sizeof(ReadTxnObject)), 0, Py_TPFLAGS_DEFAULT,
                             read_txn_slots};

}  // namespace

PyObject* read_txn_type() {
  static PyObject* type = nullptr;
  return type_from_spec(type, read_txn_spec, "BrindlexReadTxn");
}

PyObject* new_read_txn_object(ReadTxn txn) {
  PyObject* self = alloc_object(read_txn_type());
  if (self == nullptr) return nullptr;
  ReadTxnObject* object = reinterpret_cast<ReadTxnObject*>(self);
  new (&object->txn) ReadTxn(std::move(txn));
  new (&object->borrows) std::atomic<int64_t>(0);
  return self;
}

}  // namespace brindlex
