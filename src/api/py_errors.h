// The Python boundary of the module, shared by every method and module
// function: owned references, the call guard, the release of the interpreter
// lock, the module's exception types, the raising of a PendingException, the
// mapping of engine errors (IoError) to Python exceptions, and the one rule by
// which arguments are converted.
//
// A call runs in this order: match the arguments to the parameter list
// (match_arguments, whose errors keep the interpreter's wording and name the
// call), convert each argument in
// signature order with the convert_* functions below, stopping at the first
// failure before anything else happens, then run the body, which returns its
// result or a PendingException. Everything runs inside guarded_call.
//
// Only functions of the CPython limited API are used (Py_LIMITED_API).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "index/pending_exception.h"
#include "index/settings.h"

namespace brindlex {

// An owned strong reference. Destroy it with the interpreter lock held.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (nullptr allowed).
  explicit PyRef(PyObject* owned) : object_(owned) {}
  static PyRef borrowed(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// A broken assumption inside the binding layer, never an expected error. The
// call guard raises it as the panic exception.
class InvariantFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets the panic exception (`panic_exception_type`) with `text`, or a generic
// text when there is none. A failure while doing so aborts the process.
void raise_panic(const char* text) noexcept;

// Runs the body of one call: `body` returns a new reference, or nullptr with a
// Python exception set. By the time a C++ exception escaping the body is
// caught here, unwinding has released the body's locks in reverse order and
// taken the interpreter lock back. A failed allocation is raised as
// MemoryError, which ordinary `except Exception` code handles; any other is
// an internal invariant failure, raised as the panic exception. Neither
// reaches the interpreter as a C++ exception.
template <class Body>
PyObject* guarded_call(Body&& body) noexcept {
  try {
    // The settings the call reads, with the interpreter lock released or
    // not, are those of the environment at this point.
    const EnvironmentSnapshot environment;
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    raise_panic(failure.what());
  } catch (...) {
    raise_panic(nullptr);
  }
  return nullptr;
}

// Releases the interpreter lock for the life of the guard. While it is
// released, no Python object may be touched.
class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock() : state_(PyEval_SaveThread()) {}
  ~ReleasedInterpreterLock() { PyEval_RestoreThread(state_); }
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

 private:
  PyThreadState* state_;
};

// The module's exception types and the panic type, each created on first use
// under the interpreter lock and never freed (borrowed references). Failing to
// create one throws InvariantFailure "Failed to initialize new exception type.".
PyObject* recovery_required_error_type();  // brindlex.RecoveryRequiredError(RuntimeError)
PyObject* transient_state_error_type();    // brindlex.TransientStateError(OSError)
PyObject* panic_exception_type();          // brindlex.PanicException(BaseException)

// The type object a PendingException is raised as (borrowed).
PyObject* exception_type_object(ExceptionType type);

// Raises `pending` with its message as the single argument, so str(e) is the
// message and an OSError keeps errno, strerror and filename None. Returns
// nullptr for the caller to hand back to the interpreter.
PyObject* raise_pending_exception(const PendingException& pending);

// match_arguments without the general parser: true when the call gives each
// parameter at most once, by position or by a str keyword, and every
// required one, with `out` filled; false, with no exception set, for any
// other call.
bool match_arguments_directly(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                              std::span<PyObject*> out);

// Matches the arguments of a call to its N parameters, each taken as an
// object: out[i] the borrowed argument of parameter i, nullptr for an optional
// one not given. `keywords` names the parameters, nullptr-terminated, and
// `format` is their PyArg_ParseTupleAndKeywords format: N "O" units, '|'
// before the optional ones, ':' and the call's name. The usual call is
// matched directly, at a small part of the general parser's cost; any other
// goes to PyArg_ParseTupleAndKeywords, which matches it or raises the
// interpreter's TypeError for it.
template <size_t N>
bool match_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                     PyObject* (&out)[N]) {
  if (match_arguments_directly(args, kwargs, format, keywords, out)) return true;
  std::fill(std::begin(out), std::end(out), nullptr);
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &out[I]...) != 0;
  }
  (std::make_index_sequence<N>());
}

// The bytes of an argument, read in place: a bytes object, or the UTF-8
// encoding of a str, kept alive by a strong reference so that the view stays
// valid with the interpreter lock released. Destroy it with the lock held.
class HeldBytes {
 public:
  HeldBytes() = default;
  // Takes over a reference to a bytes object (a subclass included).
  explicit HeldBytes(PyRef bytes);

  std::string_view view() const { return view_; }

 private:
  PyRef bytes_;
  std::string_view view_;
};

// Ends a failed conversion of parameter `name`: a pending TypeError is
// replaced by TypeError "argument '{name}': {its message}" with the original
// as its cause; any other exception is left as it is. Returns false.
bool argument_error(const char* name);

// A str (subclasses included) as its UTF-8 bytes, without the parameter-name
// prefix: anything else raises TypeError, a str that cannot be encoded (a lone
// surrogate) the interpreter's UnicodeEncodeError.
bool extract_text(PyObject* object, HeldBytes& out);

// The conversions by parameter kind. Each returns false with the Python
// exception set (TypeErrors prefixed by argument_error).
bool convert_text(PyObject* object, const char* name, HeldBytes& out);
// Only bytes and its subclasses; no other buffer.
bool convert_bytes(PyObject* object, const char* name, HeldBytes& out);
// Only True and False, and numpy's bool_ through its __bool__.
bool convert_bool(PyObject* object, const char* name, bool& out);
// Anything with __index__; negative or too large raises OverflowError.
bool convert_u64(PyObject* object, const char* name, uint64_t& out);
// Anything the interpreter converts to a double.
bool convert_f64(PyObject* object, const char* name, double& out);

// Whether the items of a sequence of texts may be None.
enum class NoneItems { Refused, Allowed };

// A sequence of texts: a str is refused, the object must pass the sequence
// check, and its items are taken by iteration (None items left empty where
// allowed). The first bad item stops the conversion.
bool convert_text_sequence(PyObject* object, const char* name, NoneItems none_items,
                           std::vector<std::optional<HeldBytes>>& out);

// A parameter whose default is None: not passed (nullptr) or None leaves `out`
// empty; any other value is converted by `convert`, a converter above.
template <class T, class Convert>
bool convert_optional(PyObject* object, const char* name, std::optional<T>& out, Convert convert) {
  out.reset();
  if (object == nullptr || object == Py_None) return true;
  if (convert(object, name, out.emplace())) return true;
  out.reset();
  return false;
}

}  // namespace brindlex
