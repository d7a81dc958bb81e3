/*
 * Carries Python arguments into C++ values and C++ failures back into Python exceptions. A call's
 * arguments are first matched to its parameters as borrowed objects; the convert_* functions then
 * check and convert them one by one, and a failure passes through argument_error, which puts the
 * parameter name into a pending TypeError. Conversions report failure as false with the Python
 * error indicator set, so callers return at once without raising anything themselves. The module's
 * own exception types are made on first use and kept in function-local statics, which relies on
 * the interpreter lock being held.
 */
#include "api/py_errors.h"

#include <cstdlib>

namespace brindlex {
namespace {

constexpr const char* kRecoveryRequiredDoc =
    "The native handle can no longer be used and the collection must be reopened: a vacuum failed "
    "after its commit point, so recovery will publish the compacted snapshot and discard whatever "
    "this handle accepted since.";
constexpr const char* kTransientStateDoc =
    "The store was mid-transition (a vacuum was committing) and no coherent view could be opened; "
    "retry the operation.";
constexpr const char* kPanicDoc =
    "An internal invariant of the brindlex module failed. Derived from BaseException, so that "
    "`except Exception` does not swallow it.";
constexpr const char* kGenericPanicText = "internal invariant failure in the brindlex module";

// Returns a new reference, which the callers keep in a static. The throw leaves through
// guarded_call, which raises the panic exception in place of the Python error.
PyObject* create_exception_type(const char* qualified_name, const char* doc, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(qualified_name, doc, base, nullptr);
  if (type == nullptr) throw InvariantFailure("Failed to initialize new exception type.");
  return type;
}

// A str from UTF-8 bytes; engine texts may carry stray bytes (file names), and
// raising must not fail on them.
PyRef str_from_utf8(std::string_view text) {
  // Malformed bytes become U+FFFD, but the result can still be null when allocation fails, so
  // callers test it before use.
  return PyRef(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// TypeError "'{type name}' object cannot be converted to '{target}'".
bool conversion_type_error(PyObject* object, const char* target) {
  // The limited API keeps the type struct opaque, so the name is read as an attribute. If that
  // lookup fails, its own exception stays pending.
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "'%S' object cannot be converted to '%s'", name.get(), target);
  return false;
}

bool attribute_equals(PyObject* object, const char* attribute, const char* value) {
  PyRef got(PyObject_GetAttrString(object, attribute));
  // A missing attribute is an answer here, not an error. Left pending, it would surface later in a
  // call that succeeded.
  if (!got) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(got.get()) && PyUnicode_CompareWithASCIIString(got.get(), value) == 0;
}

// numpy's boolean scalar type, told by its name and module.
bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  // Both names are accepted because numpy releases differ in what this type calls itself.
  // Comparing names avoids importing numpy.
  return (attribute_equals(type, "__name__", "bool_") || attribute_equals(type, "__name__", "bool")) &&
         attribute_equals(type, "__module__", "numpy");
}

bool numpy_bool_value(PyObject* object, bool& out) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  // Looked up on the type, as the interpreter does for special methods, so the method is unbound
  // and the object is passed as its argument.
  PyRef method(PyObject_GetAttrString(type, "__bool__"));
  if (!method) {
    PyErr_Clear();
    PyRef name(PyObject_GetAttrString(type, "__name__"));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion", name.get());
    return false;
  }
  PyRef result(PyObject_CallFunctionObjArgs(method.get(), object, nullptr));
  if (!result) return false;
  if (!PyBool_Check(result.get())) return conversion_type_error(result.get(), "bool");
  out = result.get() == Py_True;
  return true;
}

bool extract_bool(PyObject* object, bool& out) {
  // True and False are singletons and bool cannot be subclassed, so identity is a full test.
  // Truthiness is not used: 1 and 0 are refused.
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  if (is_numpy_bool(object)) return numpy_bool_value(object, out);
  return conversion_type_error(object, "bool");
}

bool extract_u64(PyObject* object, uint64_t& out) {
  // Accepts integers and objects with __index__, so True gives 1, while 3.0 raises TypeError
  // instead of being truncated.
  PyRef index(PyNumber_Index(object));
  if (!index) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The error return equals the largest valid value, 18446744073709551615, so only a pending
  // exception tells the two apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool extract_f64(PyObject* object, double& out) {
  const double value = PyFloat_AsDouble(object);
  // -1.0 is also a valid argument, hence the second test.
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool extract_text_sequence(PyObject* object, NoneItems none_items, std::vector<std::optional<HeldBytes>>& out) {
  out.clear();
  // A string is a sequence of characters, never a sequence of texts.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence of strings");
    return false;
  }
  if (!PySequence_Check(object)) return conversion_type_error(object, "Sequence");
  const Py_ssize_t length = PySequence_Size(object);
  // The length only sizes the reservation; iteration decides how many items there are. An object
  // whose length fails can therefore still be converted, once that error is cleared.
  if (length < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<size_t>(length));
  }
  PyRef iterator(PyObject_GetIter(object));
  if (!iterator) return false;
  while (PyRef item{PyIter_Next(iterator.get())}) {
    // The slot is added before the None test so that positions match the input: "a", None, "b"
    // gives three entries with the middle one empty.
    std::optional<HeldBytes>& slot = out.emplace_back();
    if (none_items == NoneItems::Allowed && item.get() == Py_None) continue;
    if (!extract_text(item.get(), slot.emplace())) return false;
  }
  // PyIter_Next returns null both at the end and when the iterator raises; the error indicator
  // separates the two.
  return PyErr_Occurred() == nullptr;
}

}  // namespace

void raise_panic(const char* text) noexcept {
  try {
    PyObject* type = panic_exception_type();
    PyRef message = str_from_utf8(text != nullptr && *text != '\0' ? text : kGenericPanicText);
    // If the message cannot be built, the exception from that failure stays pending, so the caller
    // still returns with an error set.
    if (message) PyErr_SetObject(type, message.get());
  } catch (...) {
    // A second invariant failure while the first is being raised.
    std::abort();
  }
}

PyObject* recovery_required_error_type() {
  static PyObject* type = nullptr;
  // If creation throws, the pointer stays null and the next call tries again.
  if (type == nullptr) {
    type = create_exception_type("brindlex.RecoveryRequiredError", kRecoveryRequiredDoc, PyExc_RuntimeError);
  }
  return type;
}

PyObject* transient_state_error_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = create_exception_type("brindlex.TransientStateError", kTransientStateDoc, PyExc_OSError);
  }
  return type;
}

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = create_exception_type("brindlex.PanicException", kPanicDoc, PyExc_BaseException);
  return type;
}

PyObject* exception_type_object(ExceptionType type) {
  switch (type) {
    case ExceptionType::ValueError: return PyExc_ValueError;
    case ExceptionType::RecoveryRequiredError: return recovery_required_error_type();
    case ExceptionType::TimeoutError: return PyExc_TimeoutError;
    case ExceptionType::OSError: return PyExc_OSError;
    case ExceptionType::TransientStateError: return transient_state_error_type();
    case ExceptionType::TypeError: return PyExc_TypeError;
    case ExceptionType::UnicodeError: return PyExc_UnicodeError;
    case ExceptionType::PermissionError: return PyExc_PermissionError;
    case ExceptionType::FileNotFoundError: return PyExc_FileNotFoundError;
    case ExceptionType::ConnectionRefusedError: return PyExc_ConnectionRefusedError;
    case ExceptionType::ConnectionResetError: return PyExc_ConnectionResetError;
    case ExceptionType::ConnectionAbortedError: return PyExc_ConnectionAbortedError;
    case ExceptionType::BrokenPipeError: return PyExc_BrokenPipeError;
    case ExceptionType::FileExistsError: return PyExc_FileExistsError;
    case ExceptionType::BlockingIOError: return PyExc_BlockingIOError;
    case ExceptionType::InterruptedError: return PyExc_InterruptedError;
    case ExceptionType::MemoryError: return PyExc_MemoryError;
  }
  // Reached for a value outside the cases above; guarded_call turns it into the panic exception.
  throw InvariantFailure("unknown exception type");
}

PyObject* raise_pending_exception(const PendingException& pending) {
  PyObject* type = exception_type_object(pending.type);
  PyRef message = str_from_utf8(pending.message);
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

HeldBytes::HeldBytes(PyRef bytes) : bytes_(std::move(bytes)) {
  // The view points into the buffer of the bytes object, not into this wrapper, so it survives a
  // move of the HeldBytes. The reference must not be null.
  view_ = std::string_view(PyBytes_AsString(bytes_.get()), static_cast<size_t>(PyBytes_Size(bytes_.get())));
}

bool argument_error(const char* name) {
  // Needs a pending exception. Others, such as OverflowError or UnicodeEncodeError, keep their
  // type and text.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  // Fetching also clears the indicator, which must be done before PyObject_Str runs below.
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  // The fetched value may not be an instance yet; it has to be one to carry a traceback and serve
  // as a cause.
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  PyRef type(raw_type);
  PyRef cause(raw_value);
  PyRef traceback(raw_traceback);
  if (traceback) PyException_SetTraceback(cause.get(), traceback.get());
  PyRef text(PyObject_Str(cause.get()));
  if (!text) return false;
  // For the integer 3 passed as `text`, this reads: argument 'text': 'int' object cannot be
  // converted to 'str'.
  PyRef message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return false;
  PyRef wrapped(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!wrapped) return false;
  // PyException_SetCause takes over the reference, hence release(); without it the cause would be
  // decremented twice.
  PyException_SetCause(wrapped.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, wrapped.get());
  return false;
}

bool extract_text(PyObject* object, HeldBytes& out) {
  if (!PyUnicode_Check(object)) return conversion_type_error(object, "str");
  PyRef encoded(PyUnicode_AsUTF8String(object));
  if (!encoded) return false;
  out = HeldBytes(std::move(encoded));
  return true;
}

bool match_arguments_directly(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                              std::span<PyObject*> out) {
  // Counts the units before '|' or ':', so "O|O:scan_json_chunk" gives 1.
  size_t required = 0;
  while (format[required] == 'O') ++required;
  const Py_ssize_t positional = PyTuple_Size(args);
  if (positional < 0) {
    PyErr_Clear();
    return false;
  }
  const size_t given = static_cast<size_t>(positional);
  // Too many positional arguments; the general parser words the error.
  if (given > out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = i < given ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
  if (kwargs != nullptr) {
    // A keyword names a parameter after the positional ones; the search
    // starts after the last one named, since callers mostly keep the order.
    const size_t named = out.size() - given;
    size_t next = 0;
    Py_ssize_t at = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &at, &key, &value)) {
      if (!PyUnicode_Check(key)) return false;
      size_t k = 0;
      while (k < named && PyUnicode_CompareWithASCIIString(key, keywords[given + (next + k) % named]) != 0) ++k;
      // Also taken when a keyword repeats a parameter already given by position, since those names
      // are not searched.
      if (k == named) return false;
      const size_t parameter = given + (next + k) % named;
      if (out[parameter] != nullptr) return false;
      out[parameter] = value;
      next = (next + k + 1) % named;
    }
  }
  // Parameters before `given` were filled by position, so only the later required ones can be
  // missing.
  for (size_t i = given; i < required; ++i) {
    if (out[i] == nullptr) return false;
  }
  return true;
}

bool convert_text(PyObject* object, const char* name, HeldBytes& out) {
  // argument_error returns false on every path, so the expression is true only when the extraction
  // succeeded.
  return extract_text(object, out) || argument_error(name);
}

bool convert_bytes(PyObject* object, const char* name, HeldBytes& out) {
  if (!PyBytes_Check(object)) {
    conversion_type_error(object, "bytes");
    return argument_error(name);
  }
  // Shares the caller's object without copying; the added reference keeps its buffer alive.
  out = HeldBytes(PyRef::borrowed(object));
  return true;
}

bool convert_bool(PyObject* object, const char* name, bool& out) {
  return extract_bool(object, out) || argument_error(name);
}

bool convert_u64(PyObject* object, const char* name, uint64_t& out) {
  // A value out of range, such as -1, raises OverflowError, which passes through without the
  // parameter name.
  return extract_u64(object, out) || argument_error(name);
}

bool convert_f64(PyObject* object, const char* name, double& out) {
  return extract_f64(object, out) || argument_error(name);
}

bool convert_text_sequence(PyObject* object, const char* name, NoneItems none_items,
                           std::vector<std::optional<HeldBytes>>& out) {
  // An error from a bad item names the parameter, not the item's position.
  return extract_text_sequence(object, none_items, out) || argument_error(name);
}

}  // namespace brindlex
