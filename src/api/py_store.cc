// Class `Brindlex`: the store handle as a Python type. An object holds the
// handle record that the constructor's open built, moved in whole, a borrow
// counter and its closing state; close() (or leaving a with block) tears the
// handle down at once, deallocation when it was not closed.
//
// Closing: close() marks the object closed, and from then on every method but
// close() and __exit__ raises ValueError "store is closed". The teardown runs
// once no call is in progress: at once when none is; else close() waits, with
// the interpreter lock released, for the calls that other threads are in. A
// close() made from inside a call of its own thread (argument conversions run
// Python code) cannot wait for that call: the last call to end tears the
// handle down. Read transactions of the handle hold shares of its index and
// keep answering until they are closed.
//
// Each method converts its arguments in signature order, then runs the
// engine function of the method (api/write_methods.h, query_methods.h,
// read_txn.h, maintenance.h), which passes the method's gate and releases
// everything it took, and builds the Python result. Methods whose engine work
// may take long run it with the interpreter lock released; get_content,
// exists, count, begin_read, storage_generation, prewarm_delete_path, the
// debug hooks and metadata_memory_weight keep it, waiting for their gate with
// it held.
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "api/maintenance.h"
#include "api/open_store.h"
#include "api/py_class_support.h"
#include "api/query_methods.h"
#include "api/read_txn.h"
#include "api/teardown.h"
#include "api/write_methods.h"
#include "index/data_files.h"
#include "search/result_budget.h"
#include "storage/generation_registry.h"
#include "storage/wal.h"

namespace brindlex {
namespace {

constexpr const char* kStoreClosed = "store is closed";

struct StoreObject {
  PyObject ob_base;
  Brindlex handle;
  // Calls in progress. Changed with the interpreter lock held; once `closed`
  // is set, also under `drain_mutex`, for a close() that waits without it.
  std::atomic<int64_t> borrows;
  // The fields below are guarded by the interpreter lock.
  // Set once, by close() or __exit__.
  bool closed;
  // A close() waits for the calls in progress to end and tears down itself.
  bool close_waiting;
  // The handle record was taken apart (moved out).
  bool torn_down;
  std::mutex drain_mutex;
  std::condition_variable drained;
};

// The interpreter lock as the teardown lets go of it while it syncs and
// frees: made sure of for this thread (a thread state is taken when the
// thread has none), released, and later taken back; taken back at the
// latest when the guard ends, so that a failure escaping the teardown meets
// the interpreter lock held.
class TeardownInterpreterLock final : public InterpreterLock {
 public:
  TeardownInterpreterLock() = default;
  TeardownInterpreterLock(const TeardownInterpreterLock&) = delete;
  TeardownInterpreterLock& operator=(const TeardownInterpreterLock&) = delete;
  ~TeardownInterpreterLock() {
    if (saved_ != nullptr) reacquire();
  }

  void release() override {
    ensured_ = PyGILState_Ensure();
    saved_ = PyEval_SaveThread();
  }
  void reacquire() override {
    PyEval_RestoreThread(std::exchange(saved_, nullptr));
    PyGILState_Release(ensured_);
  }

 private:
  PyGILState_STATE ensured_ = PyGILState_UNLOCKED;
  PyThreadState* saved_ = nullptr;
};

// REQUIRES: the interpreter lock held.
void tear_down(Brindlex handle) {
  TeardownInterpreterLock interpreter;
  close_handle(std::move(handle), &interpreter);
}

PyObject* none_or_raise(const Result<void, PendingException>& result) {
  if (!result.ok()) return raise_pending_exception(result.error());
  Py_RETURN_NONE;
}

PyObject* bool_or_raise(const Result<bool, PendingException>& result) {
  if (!result.ok()) return raise_pending_exception(result.error());
  return PyBool_FromLong(*result ? 1 : 0);
}

PyObject* u64_or_raise(const Result<uint64_t, PendingException>& result) {
  if (!result.ok()) return raise_pending_exception(result.error());
  return PyLong_FromUnsignedLongLong(*result);
}

// REQUIRES: the interpreter lock held; no call in progress.
void tear_down_store(StoreObject& store) {
  store.torn_down = true;
  tear_down(std::move(store.handle));
}

// A method call's borrow of a store object that is not closed: one count in
// its borrow counter and a strong reference, held until the call ends, so the
// handle is neither deallocated nor torn down while the call runs with the
// interpreter lock released. The borrows of one thread form a stack, through
// which close() sees whether it was called from inside a call of its own
// thread. The last borrow of a closed object that no close() waits for tears
// the handle down.
// REQUIRES (construction and destruction): the interpreter lock held.
class StoreBorrow {
 public:
  explicit StoreBorrow(PyObject* self)
      : self_(PyRef::borrowed(self)), store_(*reinterpret_cast<StoreObject*>(self)), below_(top_) {
    store_.borrows.fetch_add(1);
    top_ = this;
  }
  ~StoreBorrow() {
    top_ = below_;
    if (!store_.closed) {
      store_.borrows.fetch_sub(1);
      return;
    }
    int64_t left = 0;
    {
      const std::lock_guard<std::mutex> lock(store_.drain_mutex);
      left = store_.borrows.fetch_sub(1) - 1;
    }
    if (left != 0) return;
    if (store_.close_waiting) {
      store_.drained.notify_all();
    } else if (!store_.torn_down) {
      // A destructor has no caller to raise to.
      run_dealloc_step(reinterpret_cast<PyObject*>(Py_TYPE(self_.get())), [&] { tear_down_store(store_); });
    }
  }
  StoreBorrow(const StoreBorrow&) = delete;
  StoreBorrow& operator=(const StoreBorrow&) = delete;

  // Whether this thread is inside a call on `store`.
  static bool held_by_this_thread(const StoreObject& store) {
    for (const StoreBorrow* borrow = top_; borrow != nullptr; borrow = borrow->below_) {
      if (&borrow->store_ == &store) return true;
    }
    return false;
  }

 private:
  PyRef self_;
  StoreObject& store_;
  const StoreBorrow* below_;
  static thread_local const StoreBorrow* top_;
};

thread_local const StoreBorrow* StoreBorrow::top_ = nullptr;

// Runs one method on the handle of `self`, with `self` borrowed for the call;
// a closed object raises ValueError "store is closed" instead.
template <class Body>
PyObject* store_call(PyObject* self, Body&& body) {
  return guarded_call([&]() -> PyObject* {
    StoreObject& store = *reinterpret_cast<StoreObject*>(self);
    if (store.closed) {
      PyErr_SetString(PyExc_ValueError, kStoreClosed);
      return nullptr;
    }
    StoreBorrow borrow(self);
    return body(store.handle);
  });
}

// A converted sequence of texts, and views over its items.
struct TextList {
  std::vector<std::optional<HeldBytes>> held;
  std::vector<std::string_view> views;
};

bool convert_text_list(PyObject* object, const char* name, TextList& out) {
  if (!convert_text_sequence(object, name, NoneItems::Refused, out.held)) return false;
  out.views.reserve(out.held.size());
  for (const std::optional<HeldBytes>& item : out.held) out.views.push_back(item->view());
  return true;
}

// A converted sequence of texts whose items may be None, and views over its
// items (None: absent).
struct TitleList {
  std::vector<std::optional<HeldBytes>> held;
  std::vector<std::optional<std::string_view>> views;
};

bool convert_title_list(PyObject* object, const char* name, TitleList& out) {
  if (!convert_text_sequence(object, name, NoneItems::Allowed, out.held)) return false;
  out.views.reserve(out.held.size());
  for (const std::optional<HeldBytes>& item : out.held) out.views.push_back(optional_view(item));
  return true;
}

// The views of an optional sequence, as the engine takes them.
std::optional<std::vector<std::string_view>> optional_views(const std::optional<TextList>& list) {
  if (!list) return std::nullopt;
  return list->views;
}

// --- constructor and deallocation ---------------------------------------------

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_call([&]() -> PyObject* {
    static const char* const keywords[] = {
        "storage_path",      "wal_sync_interval_ms", "proc_lock_timeout_ms", "assume_external_process_lock",
        "open_readonly_wal", "non_blocking_reads",   "auto_persist_wal",     nullptr};
    PyObject* a[7] = {};
    if (!match_arguments(args, kwargs, "O|OOOOOO:Brindlex", keywords, a)) return nullptr;
    HeldBytes path;
    BrindlexOptions options;
    if (!convert_store_path(a[0], "storage_path", path) ||
        !convert_optional(a[1], "wal_sync_interval_ms", options.wal_sync_interval_ms, convert_u64) ||
        !convert_optional(a[2], "proc_lock_timeout_ms", options.proc_lock_timeout_ms, convert_u64) ||
        !convert_given(a[3], "assume_external_process_lock", options.assume_external_process_lock, convert_bool) ||
        !convert_given(a[4], "open_readonly_wal", options.open_readonly_wal, convert_bool) ||
        !convert_given(a[5], "non_blocking_reads", options.non_blocking_reads, convert_bool) ||
        !convert_given(a[6], "auto_persist_wal", options.auto_persist_wal, convert_bool)) {
      return nullptr;
    }
    Result<Brindlex, PendingException> opened = open_store(path.view(), options);
    if (!opened.ok()) return raise_pending_exception(opened.error());
    PyObject* self = alloc_object(reinterpret_cast<PyObject*>(type));
    if (self == nullptr) {
      // The allocation's MemoryError stays set while the handle is torn down.
      tear_down(std::move(opened).value());
      return nullptr;
    }
    StoreObject* store = reinterpret_cast<StoreObject*>(self);
    new (&store->handle) Brindlex(std::move(opened).value());
    new (&store->borrows) std::atomic<int64_t>(0);
    store->closed = false;
    store->close_waiting = false;
    store->torn_down = false;
    new (&store->drain_mutex) std::mutex();
    new (&store->drained) std::condition_variable();
    return self;
  });
}

// Runs when the last reference goes; no call can be running then, since
// every call holds a reference. Read transactions of the handle hold shares
// of its parts, not the object, so they do not delay this. A closed handle
// was torn down already.
void store_dealloc(PyObject* self) {
  StoreObject* store = reinterpret_cast<StoreObject*>(self);
  if (!store->torn_down) {
    run_dealloc_step(reinterpret_cast<PyObject*>(Py_TYPE(self)), [&] { tear_down_store(*store); });
  }
  store->drained.~condition_variable();
  store->drain_mutex.~mutex();
  store->handle.~Brindlex();
  store->borrows.~atomic();
  free_object(self);
}

// --- closing --------------------------------------------------------------------

// `close`: the first call marks the object closed and tears the handle down
// once no call is in progress; later calls do nothing.
PyObject* close_store(PyObject* self) {
  StoreObject& store = *reinterpret_cast<StoreObject*>(self);
  if (store.closed) Py_RETURN_NONE;
  store.closed = true;
  // Called from inside a call on this object: that call's end tears down.
  if (StoreBorrow::held_by_this_thread(store)) Py_RETURN_NONE;
  if (store.borrows.load() != 0) {
    store.close_waiting = true;
    {
      ReleasedInterpreterLock released;
      std::unique_lock<std::mutex> lock(store.drain_mutex);
      store.drained.wait(lock, [&] { return store.borrows.load() == 0; });
    }
    store.close_waiting = false;
  }
  tear_down_store(store);
  Py_RETURN_NONE;
}

PyObject* method_close(PyObject* self, PyObject*) {
  return guarded_call([&]() -> PyObject* { return close_store(self); });
}

PyObject* method_enter(PyObject* self, PyObject*) {
  return store_call(self, [&](const Brindlex&) -> PyObject* { return PyRef::borrowed(self).release(); });
}

// Closes the handle and returns False, so that an exception raised in the
// with block propagates; the three arguments are accepted and ignored. A
// handle closed inside the block is left as it is.
PyObject* method_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_call([&]() -> PyObject* {
    if (!match_exit_arguments(args, kwargs, "|OOO:Brindlex.__exit__")) return nullptr;
    PyRef closed(close_store(self));
    if (!closed) return nullptr;
    Py_RETURN_FALSE;
  });
}

// --- write methods --------------------------------------------------------------

PyObject* method_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    static const char* const keywords[] = {"id", "content", "title", "metadata", "skip_index", nullptr};
    PyObject* a[5] = {};
    if (!match_arguments(args, kwargs, "OO|OOO:Brindlex.add", keywords, a)) return nullptr;
    HeldBytes id;
    HeldBytes content;
    std::optional<HeldBytes> title;
    std::optional<HeldBytes> metadata;
    std::optional<TextList> skip_index;
    if (!convert_text(a[0], "id", id) || !convert_text(a[1], "content", content) ||
        !convert_optional(a[2], "title", title, convert_text) ||
        !convert_optional(a[3], "metadata", metadata, convert_text) ||
        !convert_optional(a[4], "skip_index", skip_index, convert_text_list)) {
      return nullptr;
    }
    const std::optional<std::vector<std::string_view>> skip = optional_views(skip_index);
    return none_or_raise(without_interpreter_lock([&] {
      return add_document(handle, id.view(), content.view(), optional_view(title), optional_view(metadata), skip);
    }));
  });
}

PyObject* method_add_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    static const char* const keywords[] = {"ids", "contents", "titles", "metadatas", "skip_index", nullptr};
    PyObject* a[5] = {};
    if (!match_arguments(args, kwargs, "OO|OOO:Brindlex.add_batch", keywords, a)) return nullptr;
    TextList ids;
    TextList contents;
    // Not an optional<TitleList> through convert_optional: GCC 12 reports
    // that one's empty payload as maybe uninitialized.
    TitleList titles;
    const bool titles_given = a[2] != nullptr && a[2] != Py_None;
    std::optional<TextList> metadatas;
    std::optional<TextList> skip_index;
    if (!convert_text_list(a[0], "ids", ids) || !convert_text_list(a[1], "contents", contents) ||
        (titles_given && !convert_title_list(a[2], "titles", titles)) ||
        !convert_optional(a[3], "metadatas", metadatas, convert_text_list) ||
        !convert_optional(a[4], "skip_index", skip_index, convert_text_list)) {
      return nullptr;
    }
    const std::optional<std::vector<std::optional<std::string_view>>> title_views =
        titles_given ? std::optional(titles.views) : std::nullopt;
    const std::optional<std::vector<std::string_view>> metadata_views = optional_views(metadatas);
    const std::optional<std::vector<std::string_view>> skip = optional_views(skip_index);
    return none_or_raise(without_interpreter_lock(
        [&] { return add_batch_core(handle, ids.views, contents.views, title_views, metadata_views, skip); }));
  });
}

PyObject* method_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    static const char* const keywords[] = {"id", nullptr};
    PyObject* a[1] = {};
    if (!match_arguments(args, kwargs, "O:Brindlex.delete", keywords, a)) return nullptr;
    PyObject* const id_arg = a[0];
    HeldBytes id;
    if (!convert_text(id_arg, "id", id)) return nullptr;
    return none_or_raise(without_interpreter_lock([&] { return delete_document(handle, id.view()); }));
  });
}

PyObject* method_delete_by_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    static const char* const keywords[] = {"filter_json", nullptr};
    PyObject* a[1] = {};
    if (!match_arguments(args, kwargs, "O:Brindlex.delete_by_filter", keywords, a)) return nullptr;
    PyObject* const filter_arg = a[0];
    HeldBytes filter;
    if (!convert_text(filter_arg, "filter_json", filter)) return nullptr;
    return u64_or_raise(without_interpreter_lock([&] { return delete_by_filter(handle, filter.view()); }));
  });
}

PyObject* method_persist(PyObject* self, PyObject*) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    return none_or_raise(without_interpreter_lock([&] { return persist_store(handle); }));
  });
}

// --- query methods --------------------------------------------------------------

PyObject* method_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    SearchCall call;
    if (!convert_search_call(SearchOwner::Store, args, kwargs, call)) return nullptr;
    return run_search([&] { return store_search(handle, optional_view(call.filter), call.options, call.boosts); });
  });
}

PyObject* method_search_bm25(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    SearchBm25Call call;
    if (!convert_search_bm25_call(SearchOwner::Store, args, kwargs, call)) return nullptr;
    return run_search([&] { return store_search_bm25(handle, optional_view(call.filter), call.options); });
  });
}

PyObject* method_search_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    SearchQueryCall call;
    if (!convert_search_query_call(SearchOwner::Store, args, kwargs, call)) return nullptr;
    return run_search([&] { return store_search_query(handle, optional_view(call.filter), call.args, call.boosts); });
  });
}

PyObject* method_get_content(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    static const char* const keywords[] = {"id", "max_result_bytes", nullptr};
    PyObject* a[2] = {};
    if (!match_arguments(args, kwargs, "O|O:Brindlex.get_content", keywords, a)) return nullptr;
    HeldBytes id;
    std::optional<uint64_t> max_result_bytes;
    if (!convert_text(a[0], "id", id) || !convert_optional(a[1], "max_result_bytes", max_result_bytes, convert_u64)) {
      return nullptr;
    }
    const Result<std::optional<std::string>, PendingException> content =
        store_get_content(handle, id.view(), max_result_bytes);
    if (!content.ok()) return raise_pending_exception(content.error());
    if (!content.value()) Py_RETURN_NONE;
    return text_to_python(*content.value()).release();
  });
}

// `record_to_python`: (id, content, title, metadata_json).
PyRef record_to_python(const RetrievedRecord& record) {
  PyRef items[4] = {text_to_python(record.id), text_to_python(record.content), text_to_python(record.title),
                    text_to_python(record.metadata_json)};
  return tuple_of(items);
}

PyObject* method_retrieve_items(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    static const char* const keywords[] = {"filter_json", "max_result_bytes", nullptr};
    PyObject* a[2] = {};
    if (!match_arguments(args, kwargs, "O|O:Brindlex.retrieve_items", keywords, a)) return nullptr;
    HeldBytes filter;
    std::optional<uint64_t> max_result_bytes;
    if (!convert_text(a[0], "filter_json", filter) ||
        !convert_optional(a[1], "max_result_bytes", max_result_bytes, convert_u64)) {
      return nullptr;
    }
    const Result<std::vector<RetrievedRecord>, PendingException> records =
        without_interpreter_lock([&] { return store_retrieve_items(handle, filter.view(), max_result_bytes); });
    if (!records.ok()) return raise_pending_exception(records.error());
    return list_of(*records, record_to_python).release();
  });
}

PyObject* method_aggregate_unique(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    static const char* const keywords[] = {"filter_json", "group_by_field",   "sort_by_field", "output_fields",
                                           "descending",  "max_result_bytes", nullptr};
    PyObject* a[6] = {};
    if (!match_arguments(args, kwargs, "OOOO|OO:Brindlex.aggregate_unique", keywords, a)) return nullptr;
    HeldBytes filter;
    HeldBytes group_by;
    HeldBytes sort_by;
    TextList output_fields;
    AggregateRequest request;
    if (!convert_text(a[0], "filter_json", filter) || !convert_text(a[1], "group_by_field", group_by) ||
        !convert_text(a[2], "sort_by_field", sort_by) || !convert_text_list(a[3], "output_fields", output_fields) ||
        !convert_given(a[4], "descending", request.descending, convert_bool) ||
        !convert_optional(a[5], "max_result_bytes", request.max_result_bytes, convert_u64)) {
      return nullptr;
    }
    request.filter_json = filter.view();
    request.group_by_field = group_by.view();
    request.sort_by_field = sort_by.view();
    request.output_fields.assign(output_fields.views.begin(), output_fields.views.end());
    const Result<std::string, PendingException> text =
        without_interpreter_lock([&] { return store_aggregate_unique(handle, request); });
    if (!text.ok()) return raise_pending_exception(text.error());
    return text_to_python(*text).release();
  });
}

PyObject* method_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    static const char* const keywords[] = {"filter_json", nullptr};
    PyObject* a[1] = {};
    if (!match_arguments(args, kwargs, "O:Brindlex.exists", keywords, a)) return nullptr;
    PyObject* const filter_arg = a[0];
    HeldBytes filter;
    if (!convert_text(filter_arg, "filter_json", filter)) return nullptr;
    return bool_or_raise(store_exists(handle, filter.view()));
  });
}

PyObject* method_count(PyObject* self, PyObject*) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* { return u64_or_raise(store_count(handle)); });
}

PyObject* method_begin_read(PyObject* self, PyObject*) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    Result<ReadTxn, PendingException> txn = begin_read(handle);
    if (!txn.ok()) return raise_pending_exception(txn.error());
    return new_read_txn_object(std::move(txn).value());
  });
}

// --- maintenance methods --------------------------------------------------------

PyObject* method_vacuum(PyObject* self, PyObject*) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    return bool_or_raise(without_interpreter_lock([&] { return vacuum_store(handle); }));
  });
}

PyObject* method_refresh_readonly(PyObject* self, PyObject*) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    return bool_or_raise(without_interpreter_lock([&] { return refresh_readonly(handle); }));
  });
}

// A dict of the keys and values in this order; empty with the Python
// exception set when a value is empty (a failure to make it) or the dict
// cannot be filled.
template <size_t N>
PyRef dict_of(const char* const (&keys)[N], PyRef (&values)[N]) {
  PyRef dict(PyDict_New());
  if (!dict) return dict;
  for (size_t i = 0; i < N; ++i) {
    if (!values[i] || PyDict_SetItemString(dict.get(), keys[i], values[i].get()) != 0) return PyRef();
  }
  return dict;
}

PyRef bool_to_python(bool value) { return PyRef::borrowed(value ? Py_True : Py_False); }

PyRef file_check_to_python(const FileCheck& file) {
  static const char* const keys[6] = {"name", "ok", "expected_len", "expected_crc", "actual_len", "actual_crc"};
  PyRef values[6] = {text_to_python(file.name),
                     bool_to_python(file.ok),
                     PyRef(PyLong_FromUnsignedLongLong(file.expected_len)),
                     PyRef(PyLong_FromUnsignedLong(file.expected_crc)),
                     PyRef(PyLong_FromUnsignedLongLong(file.actual_len)),
                     PyRef(PyLong_FromUnsignedLong(file.actual_crc))};
  return dict_of(keys, values);
}

// The dict of verify_integrity: ok, verified, format_version, errors, files,
// in this order.
PyRef integrity_report_to_python(const IntegrityReport& report) {
  static const char* const keys[5] = {"ok", "verified", "format_version", "errors", "files"};
  PyRef values[5] = {
      bool_to_python(report.ok), bool_to_python(report.verified),
      report.format_version ? PyRef(PyLong_FromUnsignedLong(*report.format_version)) : PyRef::borrowed(Py_None),
      list_of(report.errors, text_to_python), list_of(report.files, file_check_to_python)};
  return dict_of(keys, values);
}

PyObject* method_verify_integrity(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    static const char* const keywords[] = {"flush", nullptr};
    PyObject* a[1] = {};
    if (!match_arguments(args, kwargs, "|O:Brindlex.verify_integrity", keywords, a)) return nullptr;
    PyObject* const flush_arg = a[0];
    bool flush = false;
    if (!convert_given(flush_arg, "flush", flush, convert_bool)) return nullptr;
    const Result<IntegrityReport, PendingException> report =
        without_interpreter_lock([&] { return verify_store_integrity(handle, flush); });
    if (!report.ok()) return raise_pending_exception(report.error());
    return integrity_report_to_python(*report).release();
  });
}

// --- storage_generation ---------------------------------------------------------

// A signed 128-bit integer as a Python int.
PyRef i128_to_python(__int128 value) {
  if (value >= INT64_MIN && value <= INT64_MAX) return PyRef(PyLong_FromLongLong(static_cast<long long>(value)));
  PyRef high(PyLong_FromLongLong(static_cast<long long>(value >> 64)));
  PyRef low(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
  PyRef shift(PyLong_FromLong(64));
  if (!high || !low || !shift) return PyRef();
  PyRef shifted(PyNumber_Lshift(high.get(), shift.get()));
  if (!shifted) return shifted;
  return PyRef(PyNumber_Or(shifted.get(), low.get()));
}

// An integer attribute value as a signed 128-bit integer, through __index__;
// out of range raises OverflowError.
bool python_to_i128(PyObject* object, __int128& out) {
  PyRef index(PyNumber_Index(object));
  if (!index) return false;
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (small == -1 && PyErr_Occurred()) return false;
  if (overflow == 0) {
    out = small;
    return true;
  }
  // Beyond 64 bits: the high half by an arithmetic shift, the low 64 bits by
  // a mask.
  PyRef shift(PyLong_FromLong(64));
  PyRef mask(PyLong_FromUnsignedLongLong(UINT64_MAX));
  if (!shift || !mask) return false;
  PyRef high(PyNumber_Rshift(index.get(), shift.get()));
  PyRef low(PyNumber_And(index.get(), mask.get()));
  if (!high || !low) return false;
  const long long high_value = PyLong_AsLongLongAndOverflow(high.get(), &overflow);
  if (high_value == -1 && PyErr_Occurred()) return false;
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to a signed 128-bit integer");
    return false;
  }
  const unsigned long long low_value = PyLong_AsUnsignedLongLong(low.get());
  if (low_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = (static_cast<__int128>(high_value) << 64) | static_cast<__int128>(low_value);
  return true;
}

// One field of a stat result as a new int: st_dev, st_ino and st_size
// through an unsigned 64-bit integer, the two times through a signed 128-bit
// one.
PyRef stat_field(PyObject* stat, const char* name, bool is_time) {
  PyRef value(PyObject_GetAttrString(stat, name));
  if (!value) return value;
  if (is_time) {
    __int128 time = 0;
    if (!python_to_i128(value.get(), time)) return PyRef();
    return i128_to_python(time);
  }
  PyRef index(PyNumber_Index(value.get()));
  if (!index) return index;
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyRef();
  return PyRef(PyLong_FromUnsignedLongLong(number));
}

// `stat_store_file`: (st_dev, st_ino, st_size, st_mtime_ns, st_ctime_ns) of a
// file of the store directory, None when it is missing.
PyRef stat_store_file(const std::string& base_path, PyObject* os_stat, std::string_view name) {
  const std::string path = store_file_path(base_path, name);
  PyRef path_object(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "strict"));
  if (!path_object) {
    PyErr_Clear();
    PyErr_SetString(PyExc_UnicodeError, "non-Unicode store path");
    return PyRef();
  }
  PyRef stat(PyObject_CallFunctionObjArgs(os_stat, path_object.get(), nullptr));
  if (!stat) {
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return stat;
    PyErr_Clear();
    return PyRef::borrowed(Py_None);
  }
  // In this order; the first missing attribute or failed conversion raises.
  static const char* const names[5] = {"st_dev", "st_ino", "st_size", "st_mtime_ns", "st_ctime_ns"};
  PyRef fields[5];
  for (size_t i = 0; i < 5; ++i) {
    fields[i] = stat_field(stat.get(), names[i], i >= 3);
    if (!fields[i]) return PyRef();
  }
  return tuple_of(fields);
}

// (version, (stat of wal.bin, stat of snapshot.bin)). The interpreter's own
// os.stat runs in this call, beside the read of the version, so the stats
// carry the exact file identity (device and inode).
PyObject* method_storage_generation(PyObject* self, PyObject*) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    PyRef os(PyImport_ImportModule("os"));
    if (!os) return nullptr;
    PyRef os_stat(PyObject_GetAttrString(os.get(), "stat"));
    if (!os_stat) return nullptr;
    PyRef wal = stat_store_file(handle.base_path, os_stat.get(), kWalFile);
    if (!wal) return nullptr;
    PyRef snapshot = stat_store_file(handle.base_path, os_stat.get(), kSnapshotFile);
    if (!snapshot) return nullptr;
    const Result<__int128, IoError> version = read_store_version(handle.base_path);
    if (!version.ok()) return raise_pending_exception(os_error_for_io_kind(version.error()));
    PyRef version_object = i128_to_python(*version);
    if (!version_object) return nullptr;
    PyRef stats(PyTuple_Pack(2, wal.get(), snapshot.get()));
    if (!stats) return nullptr;
    return PyTuple_Pack(2, version_object.get(), stats.get());
  });
}

// --- the rest -------------------------------------------------------------------

PyObject* method_prewarm_delete_path(PyObject* self, PyObject*) {
  return store_call(self,
                    [&](const Brindlex& handle) -> PyObject* { return bool_or_raise(prewarm_delete_path(handle)); });
}

PyObject* method_debug_fold_stats(PyObject* self, PyObject*) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    const FoldStats stats = debug_fold_stats(handle);
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(stats.last_fold_cost_us),
                         static_cast<unsigned long long>(stats.publish_cost_since_fold_us),
                         static_cast<unsigned long long>(stats.fold_balance_x1000));
  });
}

PyObject* method_debug_delta_stats(PyObject* self, PyObject*) {
  return store_call(self, [&](const Brindlex& handle) -> PyObject* {
    const DeltaStats stats = debug_delta_stats(handle);
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(stats.doc_offsets_len),
                         static_cast<unsigned long long>(stats.deleted_since_fold_len));
  });
}

PyObject* method_metadata_memory_weight(PyObject* self, PyObject* args, PyObject* kwargs) {
  return store_call(self, [&](const Brindlex&) -> PyObject* {
    static const char* const keywords[] = {"metadata_json", nullptr};
    PyObject* a[1] = {};
    if (!match_arguments(args, kwargs, "O:Brindlex.metadata_memory_weight", keywords, a)) return nullptr;
    PyObject* const text_arg = a[0];
    HeldBytes text;
    if (!convert_text(text_arg, "metadata_json", text)) return nullptr;
    return PyLong_FromUnsignedLongLong(metadata_weight(text.view()));
  });
}

PyMethodDef store_methods[] = {
    {"add", as_cfunction(method_add), kArgs,
     "add($self, id, content, title=None, metadata=None, skip_index=None)\n--\n\n"},
    {"add_batch", as_cfunction(method_add_batch), kArgs,
     "add_batch($self, ids, contents, titles=None, metadatas=None, skip_index=None)\n--\n\n"
     "Adds many documents in one call, for speed: the whole batch is processed natively, without coming back "
     "to Python for each document."},
    {"delete", as_cfunction(method_delete), kArgs, "delete($self, id)\n--\n\n"},
    {"delete_by_filter", as_cfunction(method_delete_by_filter), kArgs, "delete_by_filter($self, filter_json)\n--\n\n"},
    {"persist", as_cfunction(method_persist), METH_NOARGS, "persist($self)\n--\n\n"},
    {"search", as_cfunction(method_search), kArgs,
     "search($self, " BRINDLEX_SEARCH_PARAMS ")\n--\n\n"
     "Ranked full-text search. Returns a list of tuples (id, score, title, metadata_json, content or None, "
     "highlight or None).\n\n"
     "highlight: build a snippet in which the matched terms are wrapped in <em> and </em>.\n"
     "highlight_window: the number of words in the snippet (default 30), centred where the query terms match "
     "most densely.\n"
     "max_result_bytes: an optional budget on a weighted estimate of the Python and JSON memory of the result "
     "(not a count of bytes on a wire); leave it out for unrestricted reads."},
    {"search_bm25", as_cfunction(method_search_bm25), kArgs,
     "search_bm25($self, " BRINDLEX_SEARCH_BM25_PARAMS ")\n--\n\n"
     "max_result_bytes: the same weighted memory budget as in search; it does not limit the exact serialised "
     "length."},
    {"search_query", as_cfunction(method_search_query), kArgs,
     "search_query($self, " BRINDLEX_SEARCH_QUERY_PARAMS ")\n--\n\n"
     "Boolean full-text search in the BX-Q1 query language: + (must), - (must not), quoted phrases, AND, OR, NOT, "
     "parentheses, title: and body: scoping, ^ boosts. The result has the shape of search's.\n\n"
     "default_operator: how adjacent bare terms combine, \"or\" (the default) or \"and\".\n"
     "max_result_bytes: an optional budget on a weighted memory estimate of the result."},
    {"get_content", as_cfunction(method_get_content), kArgs,
     "get_content($self, id, max_result_bytes=None)\n--\n\n"
     "max_result_bytes: bounds the estimated memory of the returned content, an allowance larger than its raw "
     "UTF-8 bytes."},
    {"retrieve_items", as_cfunction(method_retrieve_items), kArgs,
     "retrieve_items($self, filter_json, max_result_bytes=None)\n--\n\n"
     "Returns (id, content, title, metadata_json) of every item that matches the filter.\n\n"
     "max_result_bytes: bounds the weighted memory of all returned records, content and metadata included."},
    {"aggregate_unique", as_cfunction(method_aggregate_unique), kArgs,
     "aggregate_unique($self, filter_json, group_by_field, sort_by_field, output_fields, descending=True, "
     "max_result_bytes=None)\n--\n\n"
     "Aggregates the matching items to one per value of the grouping field.\n\n"
     "max_result_bytes: bounds the weighted memory of the result, not the exact length of the returned JSON "
     "text."},
    {"exists", as_cfunction(method_exists), kArgs, "exists($self, filter_json)\n--\n\n"},
    {"count", as_cfunction(method_count), METH_NOARGS, "count($self)\n--\n\n"},
    {"begin_read", as_cfunction(method_begin_read), METH_NOARGS,
     "begin_read($self)\n--\n\n"
     "Opens a read transaction pinned to the current committed snapshot; it never blocks. Its queries see "
     "exactly that point in time, whatever is written later, until it is closed or dropped. While it is open it "
     "defers vacuum, so close it promptly. A handle poisoned by a failed post-commit vacuum raises "
     "RecoveryRequiredError here, as every method does."},
    {"vacuum", as_cfunction(method_vacuum), METH_NOARGS,
     "vacuum($self)\n--\n\n"
     "Compacts the store, reclaiming the space of deleted documents. Returns True when it compacted and False "
     "when it did nothing, because nothing was deleted or because it deferred to an open read transaction. The "
     "compaction reads under the shared index lock, so read transactions and lock-free searches keep answering; "
     "only the file swap and the install of the renumbered index take the index lock exclusively."},
    {"refresh_readonly", as_cfunction(method_refresh_readonly), METH_NOARGS,
     "refresh_readonly($self)\n--\n\n"
     "Brings a read-only handle up to date by replaying only the part of the log appended since its last "
     "replay. Returns True when the handle is current, False when a peer persisted or vacuumed and the handle "
     "must be reopened; on a writable handle it returns False."},
    {"verify_integrity", as_cfunction(method_verify_integrity), kArgs,
     "verify_integrity($self, flush=False)\n--\n\n"
     "Checks the store against integrity.bin. With flush False it verifies the last committed state on disk "
     "and detects damage at rest; with flush True it first persists a fresh manifest and verifies it as read "
     "back. Returns a dict with the keys ok, verified, format_version, errors and files."},
    {"storage_generation", as_cfunction(method_storage_generation), METH_NOARGS,
     "storage_generation($self)\n--\n\n"
     "The interpreter's os.stat is called in the same native call as the read of the version, to keep the exact "
     "file identity (file id and volume number)."},
    {"prewarm_delete_path", as_cfunction(method_prewarm_delete_path), METH_NOARGS,
     "prewarm_delete_path($self)\n--\n\n"},
    {"_debug_fold_stats", as_cfunction(method_debug_fold_stats), METH_NOARGS,
     "_debug_fold_stats($self)\n--\n\n"
     "Test hook: the inputs of the adaptive fold decision (last fold cost in microseconds, publish cost since "
     "the fold in microseconds, fold balance times 1000)."},
    {"_debug_delta_stats", as_cfunction(method_debug_delta_stats), METH_NOARGS, "_debug_delta_stats($self)\n--\n\n"},
    {"close", as_cfunction(method_close), METH_NOARGS,
     "close($self)\n--\n\n"
     "Closes the store at once: syncs the log, releases the locks, unmaps and closes the files. Closing twice is "
     "harmless; every other method of a closed store raises ValueError. Read transactions opened from it keep "
     "answering until they are closed."},
    {"__enter__", as_cfunction(method_enter), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(method_exit), kArgs, "__exit__($self, " BRINDLEX_EXIT_PARAMS ")\n--\n\n"},
    {"metadata_memory_weight", as_cfunction(method_metadata_memory_weight), kArgs,
     "metadata_memory_weight($self, metadata_json)\n--\n\n"
     "The quote-aware estimated memory charge of one metadata JSON text, so that a caller can share one result "
     "budget across several native searches without scanning large texts again in Python."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot store_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(store_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {Py_tp_methods, store_methods},
    // The constructor's text signature; the class docstring is empty.
    {Py_tp_doc,
     const_cast<char*>("Brindlex(storage_path, wal_sync_interval_ms=None, proc_lock_timeout_ms=None, "
                       "assume_external_process_lock=False, open_readonly_wal=False, non_blocking_reads=False, "
                       "auto_persist_wal=True)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec store_spec = {"brindlex.Brindlex", static_cast<int>(sizeof(StoreObject)), 0, Py_TPFLAGS_DEFAULT,
                          store_slots};

}  // namespace

PyObject* store_type() {
  static PyObject* type = nullptr;
  return type_from_spec(type, store_spec, "Brindlex");
}

}  // namespace brindlex
