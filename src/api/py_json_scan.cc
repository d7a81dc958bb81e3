/*
 * Offers JSON structure counts to Python for a bytes chunk, a single str or an iterable of str.
 * Each function runs inside guarded_call, matches and converts its arguments, scans the UTF-8 or
 * raw bytes and returns a tuple of counts. The chunk form also takes and returns the scanner
 * state, so a caller can pass the result of one chunk into the next; the text forms start at state
 * 0 and drop the final state.
 */
#include "api/py_json_scan.h"

#include <string_view>

#include "common/json_scan.h"

namespace brindlex {
namespace {

constexpr std::string_view kStateOutOfRange = "JSON scanner state must be in 0..=3";
constexpr std::string_view kTextsIsString = "scan_json_texts expects an iterable of strings, not a string";

JsonScanCounts scan(std::string_view bytes, uint8_t state) {
  // Short inputs keep the interpreter lock, as releasing and retaking it has a cost of its own.
  // Above the limit other Python threads can run during the scan, while the caller's HeldBytes
  // keeps the bytes alive.
  if (bytes.size() < kJsonScanUnlockedBytes) return scan_json_counts(bytes, state);
  ReleasedInterpreterLock unlocked;
  return scan_json_counts(bytes, state);
}

PyObject* three_counts(const JsonScanCounts& counts) {
  // Variadic arguments are not converted to the format's type, so the casts must match K exactly.
  return Py_BuildValue("(KKK)", static_cast<unsigned long long>(counts.commas),
                       static_cast<unsigned long long>(counts.containers),
                       static_cast<unsigned long long>(counts.colons));
}

// The `state` argument: any integer through __index__; every value outside
// 0 to 3, however large, is refused with the same ValueError.
bool convert_scanner_state(PyObject* object, uint8_t& out) {
  PyRef index(PyNumber_Index(object));
  if (!index) return argument_error("state");
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  // For 2**70 the call returns -1 with overflow 1 and no exception, so the check above lets it
  // through and it is refused here, as a plain -1 is.
  if (overflow != 0 || value < 0 || value > 3) {
    raise_pending_exception(PendingException{ExceptionType::ValueError, std::string(kStateOutOfRange)});
    return false;
  }
  out = static_cast<uint8_t>(value);
  return true;
}

PyObject* scan_json_chunk(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_call([&]() -> PyObject* {
    static const char* const keywords[] = {"data", "state", nullptr};
    PyObject* a[2] = {};
    if (!match_arguments(args, kwargs, "O|O:scan_json_chunk", keywords, a)) return nullptr;
    PyObject* const data_arg = a[0];
    PyObject* const state_arg = a[1];
    HeldBytes data;
    if (!convert_bytes(data_arg, "data", data)) return nullptr;
    uint8_t state = 0;
    // Omitting the state means 0, but an explicit None is converted like any other object and
    // raises TypeError.
    if (state_arg != nullptr && !convert_scanner_state(state_arg, state)) return nullptr;
    const JsonScanCounts counts = scan(data.view(), state);
    return Py_BuildValue("(KKKi)", static_cast<unsigned long long>(counts.commas),
                         static_cast<unsigned long long>(counts.containers),
                         static_cast<unsigned long long>(counts.colons), static_cast<int>(counts.state));
  });
}

PyObject* scan_json_text(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_call([&]() -> PyObject* {
    static const char* const keywords[] = {"text", nullptr};
    PyObject* a[1] = {};
    if (!match_arguments(args, kwargs, "O:scan_json_text", keywords, a)) return nullptr;
    PyObject* const text_arg = a[0];
    HeldBytes text;
    if (!convert_text(text_arg, "text", text)) return nullptr;
    return three_counts(scan(text.view(), 0));
  });
}

PyObject* scan_json_texts(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded_call([&]() -> PyObject* {
    static const char* const keywords[] = {"texts", nullptr};
    PyObject* a[1] = {};
    if (!match_arguments(args, kwargs, "O:scan_json_texts", keywords, a)) return nullptr;
    PyObject* const texts = a[0];
    // A str would otherwise iterate as single characters. Any other iterable is accepted,
    // generators included.
    if (PyUnicode_Check(texts)) {
      return raise_pending_exception(PendingException{ExceptionType::TypeError, std::string(kTextsIsString)});
    }
    PyRef iterator(PyObject_GetIter(texts));
    if (!iterator) return nullptr;
    JsonScanCounts sums;
    while (PyRef item{PyIter_Next(iterator.get())}) {
      HeldBytes text;
      // Called without a parameter name, so the TypeError has no argument prefix. One bad item
      // fails the whole call and the sums are dropped.
      if (!extract_text(item.get(), text)) return nullptr;
      // Starting each text at state 0 keeps one text from affecting the next.
      const JsonScanCounts counts = scan(text.view(), 0);
      sums.commas += counts.commas;
      sums.containers += counts.containers;
      sums.colons += counts.colons;
    }
    // Separates an iterator that raised from one that ended.
    if (PyErr_Occurred()) return nullptr;
    return three_counts(sums);
  });
}

}  // namespace

// The functions take a third argument for keywords, so they are cast through a generic function
// pointer, and METH_KEYWORDS makes the interpreter pass it. The null entry ends the table.
PyMethodDef json_scan_functions[] = {
    {"scan_json_chunk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_json_chunk)),
     METH_VARARGS | METH_KEYWORDS, "scan_json_chunk(data, state=0)\n--\n\n"},
    {"scan_json_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_json_text)),
     METH_VARARGS | METH_KEYWORDS, "scan_json_text(text)\n--\n\n"},
    {"scan_json_texts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_json_texts)),
     METH_VARARGS | METH_KEYWORDS, "scan_json_texts(texts)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brindlex
