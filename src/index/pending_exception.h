// PendingException: the failure value that a method body hands to the Python
// boundary, which raises it unchanged: an exception type and its message.
// Engine errors (IoError) and plain message texts become one of these only
// where the operation that produced them decides the Python exception.
#pragma once

#include <string>

#include "common/io_error.h"

namespace brindlex {

// The Python exception a PendingException is raised as.
enum class ExceptionType {
  ValueError,
  RecoveryRequiredError,
  TimeoutError,
  OSError,
  TransientStateError,
  TypeError,
  UnicodeError,
  PermissionError,
  // The OSError subclasses that IoError kinds map to (besides TimeoutError
  // and PermissionError above).
  FileNotFoundError,
  ConnectionRefusedError,
  ConnectionResetError,
  ConnectionAbortedError,
  BrokenPipeError,
  FileExistsError,
  BlockingIOError,
  InterruptedError,
  // An allocation that failed inside a write (raised as MemoryError).
  MemoryError,
};

struct PendingException {
  ExceptionType type;
  std::string message;

  bool operator==(const PendingException&) const = default;
};

// Plain OSError with the error's display text: the common form of an engine
// failure inside a method body.
PendingException io_error_to_py_exception(const IoError& error);
// The OSError subclass chosen by the error's kind, with its display text.
PendingException os_error_for_io_kind(const IoError& error);
PendingException recovery_required_error(std::string text);
PendingException transient_state_error(std::string text);

}  // namespace brindlex
