// PendingException: the failure value that a method body hands to the Python
// boundary, which raises it unchanged: an exception type and its message.
// Engine errors (IoError) and plain message texts become one of these only
// where the operation that produced them decides the Python exception.
#pragma once

#include <string>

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
};

struct PendingException {
  ExceptionType type;
  std::string message;

  bool operator==(const PendingException&) const = default;
};

}  // namespace brindlex
