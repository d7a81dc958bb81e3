// A small extension module over src/api/py_errors.cc alone, built by
// test_errors.py at test time, so that the argument conversions, the mapping
// of engine errors and the call guard can be checked through a real
// interpreter before any method of the store exists. Every function takes one
// or more positional arguments and hands them to the unit under test.
#include <cstring>
#include <new>

#include "api/py_errors.h"

namespace brindlex {
namespace {

// Copies by explicit length, so NUL bytes inside the held text survive and a test can compare the
// converted result byte for byte. Null with a Python exception set if the allocation fails.
PyObject* bytes_of(const HeldBytes& held) {
  return PyBytes_FromStringAndSize(held.view().data(), static_cast<Py_ssize_t>(held.view().size()));
}

// The "O" format hands back a borrowed reference: the argument tuple owns the object, so callers
// must not release it. Any count of arguments other than one leaves a TypeError pending and gives
// null.
PyObject* one_argument(PyObject* args) {
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O", &object)) return nullptr;
  return object;
}

PyObject* text(PyObject*, PyObject* args) {
  // The explicit return type is needed because the body returns both nullptr and PyObject*, which
  // a lambda cannot deduce to one type.
  return guarded_call([&]() -> PyObject* {
    PyObject* object = one_argument(args);
    HeldBytes held;
    // The null test must come first: it keeps the conversion from running with no object, and
    // leaves the parser's TypeError as the exception the caller sees.
    if (object == nullptr || !convert_text(object, "text", held)) return nullptr;
    return bytes_of(held);
  });
}

PyObject* optional_text(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* object = one_argument(args);
    std::optional<HeldBytes> held;
    if (object == nullptr || !convert_optional(object, "title", held, convert_text)) return nullptr;
    // An empty optional answers None while an empty text answers b"", so a test can tell the two
    // apart.
    if (!held) Py_RETURN_NONE;
    return bytes_of(*held);
  });
}

PyObject* data(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* object = one_argument(args);
    HeldBytes held;
    if (object == nullptr || !convert_bytes(object, "data", held)) return nullptr;
    return bytes_of(held);
  });
}

PyObject* flag(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* object = one_argument(args);
    bool value = false;
    if (object == nullptr || !convert_bool(object, "flag", value)) return nullptr;
    return PyBool_FromLong(value);
  });
}

PyObject* count(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* object = one_argument(args);
    uint64_t value = 0;
    if (object == nullptr || !convert_u64(object, "limit", value)) return nullptr;
    // Converted as unsigned, so the upper half of the range stays positive: 18446744073709551615
    // comes back as itself, not as -1.
    return PyLong_FromUnsignedLongLong(value);
  });
}

PyObject* real(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* object = one_argument(args);
    double value = 0;
    if (object == nullptr || !convert_f64(object, "boost", value)) return nullptr;
    return PyFloat_FromDouble(value);
  });
}

// Shared body of texts and texts_or_none, which differ only in whether a None item is let through.
// It throws nothing away on success: each converted item becomes one list element in the same
// order, and an empty sequence gives an empty list.
PyObject* text_list(PyObject* args, NoneItems none_items) {
  PyObject* object = one_argument(args);
  std::vector<std::optional<HeldBytes>> items;
  if (object == nullptr || !convert_text_sequence(object, "ids", none_items, items)) return nullptr;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const std::optional<HeldBytes>& item : items) {
    // Both branches must yield a reference that element may drop, hence the release() on the None
    // side. PyList_Append takes a reference of its own, so dropping element at the end of each
    // pass is balanced.
    PyRef element(item ? bytes_of(*item) : PyRef::borrowed(Py_None).release());
    if (!element || PyList_Append(list.get(), element.get()) != 0) return nullptr;
  }
  // Gives ownership to the caller; until here the PyRef holds the list, so the early returns above
  // do not leak it.
  return list.release();
}

PyObject* texts(PyObject*, PyObject* args) {
  return guarded_call([&] { return text_list(args, NoneItems::Refused); });
}

PyObject* texts_or_none(PyObject*, PyObject* args) {
  return guarded_call([&] { return text_list(args, NoneItems::Allowed); });
}

struct KindName {
  const char* name;
  IoErrorKind kind;
};

// Looked up by name in raise_kind; a kind without a row here cannot be raised from a test and ends
// in KeyError instead.
constexpr KindName kKinds[] = {
    {"NotFound", IoErrorKind::NotFound},
    {"PermissionDenied", IoErrorKind::PermissionDenied},
    {"ConnectionRefused", IoErrorKind::ConnectionRefused},
    {"ConnectionReset", IoErrorKind::ConnectionReset},
    {"ConnectionAborted", IoErrorKind::ConnectionAborted},
    {"NotConnected", IoErrorKind::NotConnected},
    {"AddrInUse", IoErrorKind::AddrInUse},
    {"AddrNotAvailable", IoErrorKind::AddrNotAvailable},
    {"BrokenPipe", IoErrorKind::BrokenPipe},
    {"AlreadyExists", IoErrorKind::AlreadyExists},
    {"WouldBlock", IoErrorKind::WouldBlock},
    {"InvalidInput", IoErrorKind::InvalidInput},
    {"InvalidData", IoErrorKind::InvalidData},
    {"TimedOut", IoErrorKind::TimedOut},
    {"WriteZero", IoErrorKind::WriteZero},
    {"Interrupted", IoErrorKind::Interrupted},
    {"Unsupported", IoErrorKind::Unsupported},
    {"UnexpectedEof", IoErrorKind::UnexpectedEof},
    {"OutOfMemory", IoErrorKind::OutOfMemory},
    {"Other", IoErrorKind::Other},
};

// raise_kind(kind_name, message, by_kind): the IoError raised through
// os_error_for_io_kind when by_kind is true, else io_error_to_py_exception.
PyObject* raise_kind(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    const char* name = nullptr;
    const char* message = nullptr;
    // An int and not a bool, because the "p" format writes a whole int through the pointer.
    int by_kind = 0;
    if (!PyArg_ParseTuple(args, "ssp", &name, &message, &by_kind)) return nullptr;
    for (const KindName& k : kKinds) {
      if (std::strcmp(k.name, name) != 0) continue;
      const IoError error(k.kind, message);
      return raise_pending_exception(by_kind ? os_error_for_io_kind(error) : io_error_to_py_exception(error));
    }
    // KeyError is not among the types in kTypes, so a misspelt name in a test cannot pass for one
    // of those exceptions.
    PyErr_SetString(PyExc_KeyError, name);
    return nullptr;
  });
}

// raise_errno(code, by_kind): as raise_kind for an operating-system error.
PyObject* raise_errno(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    int code = 0;
    int by_kind = 0;
    if (!PyArg_ParseTuple(args, "ip", &code, &by_kind)) return nullptr;
    // The code is passed on unchecked, so a test can also try numbers that no system error uses.
    const IoError error = IoError::from_errno(code);
    return raise_pending_exception(by_kind ? os_error_for_io_kind(error) : io_error_to_py_exception(error));
  });
}

PyObject* raise_recovery(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    const char* message = nullptr;
    // The "s" format refuses text with an embedded NUL and lends a pointer into the argument,
    // which stays valid while the call holds args.
    if (!PyArg_ParseTuple(args, "s", &message)) return nullptr;
    return raise_pending_exception(recovery_required_error(message));
  });
}

PyObject* raise_transient(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "s", &message)) return nullptr;
    return raise_pending_exception(transient_state_error(message));
  });
}

struct TypeName {
  const char* name;
  ExceptionType type;
};

// Serves both raise_type and type_names, so a test that loops over the names reaches each row,
// including rows added later.
constexpr TypeName kTypes[] = {
    {"ValueError", ExceptionType::ValueError},
    {"RecoveryRequiredError", ExceptionType::RecoveryRequiredError},
    {"TimeoutError", ExceptionType::TimeoutError},
    {"OSError", ExceptionType::OSError},
    {"TransientStateError", ExceptionType::TransientStateError},
    {"TypeError", ExceptionType::TypeError},
    {"UnicodeError", ExceptionType::UnicodeError},
    {"PermissionError", ExceptionType::PermissionError},
    {"FileNotFoundError", ExceptionType::FileNotFoundError},
    {"ConnectionRefusedError", ExceptionType::ConnectionRefusedError},
    {"ConnectionResetError", ExceptionType::ConnectionResetError},
    {"ConnectionAbortedError", ExceptionType::ConnectionAbortedError},
    {"BrokenPipeError", ExceptionType::BrokenPipeError},
    {"FileExistsError", ExceptionType::FileExistsError},
    {"BlockingIOError", ExceptionType::BlockingIOError},
    {"InterruptedError", ExceptionType::InterruptedError},
};

// raise_type(type_name, message): a PendingException of the named type; the
// message may hold any bytes.
PyObject* raise_type(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    const char* name = nullptr;
    const char* message = nullptr;
    Py_ssize_t length = 0;
    // "y#" takes bytes with their length instead of text, so the message may hold NULs or invalid
    // UTF-8.
    if (!PyArg_ParseTuple(args, "sy#", &name, &message, &length)) return nullptr;
    for (const TypeName& t : kTypes) {
      if (std::strcmp(t.name, name) == 0) {
        // Built from pointer and length: b"a\x00b" keeps its three bytes, where the pointer alone
        // would stop after "a".
        return raise_pending_exception(PendingException{t.type, std::string(message, static_cast<size_t>(length))});
      }
    }
    PyErr_SetString(PyExc_KeyError, name);
    return nullptr;
  });
}

// Needs no guarded_call, since the C API calls here report failure by a null or nonzero result and
// do not throw.
PyObject* type_names(PyObject*, PyObject*) {
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const TypeName& t : kTypes) {
    PyRef name(PyUnicode_FromString(t.name));
    if (!name || PyList_Append(list.get(), name.get()) != 0) return nullptr;
  }
  return list.release();
}

// panic(text): an invariant failure with a text; panic(None): one without.
PyObject* panic(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* object = one_argument(args);
    if (object == nullptr) return nullptr;
    // An int carries no text and derives from no exception class, so only a catch-all handler can
    // take it.
    if (object == Py_None) throw 42;
    HeldBytes held;
    if (!convert_text(object, "text", held)) return nullptr;
    // The text is copied into the exception because held is destroyed while the stack unwinds.
    throw InvariantFailure(std::string(held.view()));
  });
}

// out_of_memory(): an allocation that fails inside the call.
PyObject* out_of_memory(PyObject*, PyObject*) {
  // Thrown by hand, so the guard meets the type a failing new throws without memory running out.
  // The return type must be spelled out, as a body that only throws would deduce void.
  return guarded_call([]() -> PyObject* { throw std::bad_alloc(); });
}

PyObject* exception_types(PyObject*, PyObject*) {
  return guarded_call([]() -> PyObject* {
    // "O" adds a reference for the tuple to own. Callers unpack by position: recovery, transient,
    // panic.
    return Py_BuildValue("(OOO)", recovery_required_error_type(), transient_state_error_type(),
                         panic_exception_type());
  });
}

// released_call(callable): calls it after the interpreter lock was released
// and taken back, so a test sees the guard restore the thread state.
PyObject* released_call(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* callable = one_argument(args);
    if (callable == nullptr) return nullptr;
    { ReleasedInterpreterLock unlocked; }
    // The scope above has already closed, so the lock is held again, as PyObject_CallObject
    // requires. If the callable raises, its null result and pending exception pass straight
    // through.
    return PyObject_CallObject(callable, nullptr);
  });
}

// The all-null last row ends the table; without it the interpreter would read past the array.
// METH_NOARGS functions get null as their second parameter, which is why those leave it unnamed.
PyMethodDef probe_functions[] = {
    {"text", text, METH_VARARGS, nullptr},
    {"optional_text", optional_text, METH_VARARGS, nullptr},
    {"data", data, METH_VARARGS, nullptr},
    {"flag", flag, METH_VARARGS, nullptr},
    {"count", count, METH_VARARGS, nullptr},
    {"real", real, METH_VARARGS, nullptr},
    {"texts", texts, METH_VARARGS, nullptr},
    {"texts_or_none", texts_or_none, METH_VARARGS, nullptr},
    {"raise_kind", raise_kind, METH_VARARGS, nullptr},
    {"raise_errno", raise_errno, METH_VARARGS, nullptr},
    {"raise_recovery", raise_recovery, METH_VARARGS, nullptr},
    {"raise_transient", raise_transient, METH_VARARGS, nullptr},
    {"raise_type", raise_type, METH_VARARGS, nullptr},
    {"type_names", type_names, METH_NOARGS, nullptr},
    {"panic", panic, METH_VARARGS, nullptr},
    {"out_of_memory", out_of_memory, METH_NOARGS, nullptr},
    {"exception_types", exception_types, METH_NOARGS, nullptr},
    {"released_call", released_call, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 says the module keeps global state and cannot be set up again per sub-interpreter.
// Not const, because PyModule_Create takes a mutable pointer, and static because the module refers
// to it for its whole life.
PyModuleDef probe_module = {PyModuleDef_HEAD_INIT, "errors_probe", nullptr, -1, probe_functions,
                            nullptr,               nullptr,        nullptr, nullptr};

}  // namespace
}  // namespace brindlex

// Stands outside the namespaces with C linkage, as the importer looks up PyInit_ followed by the
// module's name; renaming the module means changing both this and the name in probe_module.
PyMODINIT_FUNC PyInit_errors_probe() { return PyModule_Create(&brindlex::probe_module); }
