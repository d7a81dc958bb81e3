// The extension module `brindlex`: its initialisation export and what
// importing it creates.
//
// Names are added in this order, each also appended to `__all__`: the classes
// Brindlex and BrindlexReadTxn, the exception types RecoveryRequiredError and
// TransientStateError, then the functions _downgrade_snapshot_to_legacy_v3,
// scan_json_chunk, scan_json_text and scan_json_texts. Nothing else happens
// at import: no thread starts, no setting is read, no file is touched.
//
// The module is single-phase and may be created once per process. m_size is 0
// (not -1) so that a fresh initialisation, from a second interpreter or after
// the module left sys.modules, calls the export again, which refuses it with
// ImportError instead of copying the first module's dictionary: the exception
// types and the engine's process-wide state belong to one interpreter.
#include <string>

#include "api/py_class_support.h"
#include "api/py_errors.h"
#include "api/py_json_scan.h"
#include "storage/process_lock.h"
#include "storage/snapshot_legacy.h"

namespace brindlex {
namespace {

// A test-only function: rewrites <base>/snapshot.bin in the older V3 layout,
// so that tests can make a genuine legacy store and prove that it still opens
// and scores. The engine never uses it. Runs with the interpreter lock held,
// inside the store's write gate.
PyObject* downgrade_snapshot_to_legacy_v3_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_call([&]() -> PyObject* {
    static const char* const keywords[] = {"base", nullptr};
    PyObject* a[1] = {};
    if (!match_arguments(args, kwargs, "O:_downgrade_snapshot_to_legacy_v3", keywords, a)) return nullptr;
    PyObject* const base_arg = a[0];
    HeldBytes base;
    if (!convert_store_path(base_arg, "base", base)) return nullptr;
    const Result<void, DowngradeFailure> done = downgrade_snapshot_to_legacy_v3(std::string(base.view()));
    if (done.ok()) Py_RETURN_NONE;
    // A failed lock raises as a write gate's would; a failed load (a missing
    // snapshot: "no snapshot") is a plain OSError; a failed write raises by
    // its kind.
    const DowngradeFailure& failure = done.error();
    switch (failure.step) {
      case DowngradeStep::Lock: return raise_pending_exception(proc_lock_error(failure.error));
      case DowngradeStep::Load: return raise_pending_exception(io_error_to_py_exception(failure.error));
      case DowngradeStep::Write: break;
    }
    return raise_pending_exception(os_error_for_io_kind(failure.error));
  });
}

PyMethodDef downgrade_function = {
    "_downgrade_snapshot_to_legacy_v3", as_cfunction(downgrade_snapshot_to_legacy_v3_function), kArgs,
    "_downgrade_snapshot_to_legacy_v3(base)\n--\n\n"
    "Test only: rewrites <base>/snapshot.bin from the current layout into the older V3 layout, so that tests "
    "can produce a genuine legacy store and prove that it still opens and scores. The engine never uses it."};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "brindlex", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The process's one module; set once its initialisation completed.
PyObject* created_module = nullptr;

// Sets `value` (a new reference, nullptr when making it failed) as the
// module's attribute `name` and appends the name to `__all__`.
bool add_name(PyObject* module, PyObject* all, const char* name, PyRef value) {
  if (!value) return false;
  PyRef name_object(PyUnicode_FromString(name));
  if (!name_object || PyList_Append(all, name_object.get()) != 0) return false;
  return PyObject_SetAttrString(module, name, value.get()) == 0;
}

bool init_module(PyObject* module) {
  PyRef all(PyList_New(0));
  if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  PyRef module_name(PyUnicode_FromString(module_def.m_name));
  if (!module_name) return false;
  if (!add_name(module, all.get(), "Brindlex", PyRef::borrowed(store_type())) ||
      !add_name(module, all.get(), "BrindlexReadTxn", PyRef::borrowed(read_txn_type())) ||
      !add_name(module, all.get(), "RecoveryRequiredError", PyRef::borrowed(recovery_required_error_type())) ||
      !add_name(module, all.get(), "TransientStateError", PyRef::borrowed(transient_state_error_type())) ||
      !add_name(module, all.get(), downgrade_function.ml_name,
                PyRef(PyCFunction_NewEx(&downgrade_function, nullptr, module_name.get())))) {
    return false;
  }
  for (PyMethodDef* def = json_scan_functions; def->ml_name != nullptr; ++def) {
    if (!add_name(module, all.get(), def->ml_name, PyRef(PyCFunction_NewEx(def, nullptr, module_name.get())))) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace brindlex

PyMODINIT_FUNC PyInit_brindlex() {
  using namespace brindlex;
  return guarded_call([]() -> PyObject* {
    if (created_module != nullptr) {
      PyErr_SetString(PyExc_ImportError, "the brindlex module may be initialised only once per interpreter process");
      return nullptr;
    }
    PyRef module(PyModule_Create(&module_def));
    if (!module || !init_module(module.get())) return nullptr;
    created_module = PyRef::borrowed(module.get()).release();
    return module.release();
  });
}
