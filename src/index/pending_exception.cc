/*
 * Wraps engine errors and message texts as plain values: nothing here raises, and the caller picks
 * the Python type by the function it calls. Both IoError conversions carry the same to_string()
 * text, so they differ only in the type.
 */
#include "index/pending_exception.h"

#include <utility>

namespace brindlex {

PendingException io_error_to_py_exception(const IoError& error) {
  return PendingException{ExceptionType::OSError, error.to_string()};
}

PendingException os_error_for_io_kind(const IoError& error) {
  ExceptionType type = ExceptionType::OSError;
  switch (error.kind()) {
    case IoErrorKind::NotFound: type = ExceptionType::FileNotFoundError; break;
    case IoErrorKind::PermissionDenied: type = ExceptionType::PermissionError; break;
    case IoErrorKind::ConnectionRefused: type = ExceptionType::ConnectionRefusedError; break;
    case IoErrorKind::ConnectionReset: type = ExceptionType::ConnectionResetError; break;
    case IoErrorKind::ConnectionAborted: type = ExceptionType::ConnectionAbortedError; break;
    case IoErrorKind::BrokenPipe: type = ExceptionType::BrokenPipeError; break;
    case IoErrorKind::AlreadyExists: type = ExceptionType::FileExistsError; break;
    case IoErrorKind::WouldBlock: type = ExceptionType::BlockingIOError; break;
    case IoErrorKind::TimedOut: type = ExceptionType::TimeoutError; break;
    case IoErrorKind::Interrupted: type = ExceptionType::InterruptedError; break;
    // A kind without a case of its own, such as InvalidData, keeps the OSError set at the top, so
    // the switch needs no entry for it.
    default: break;
  }
  return PendingException{type, error.to_string()};
}

// The text is taken by value and moved into the message.
PendingException recovery_required_error(std::string text) {
  return PendingException{ExceptionType::RecoveryRequiredError, std::move(text)};
}

PendingException transient_state_error(std::string text) {
  return PendingException{ExceptionType::TransientStateError, std::move(text)};
}

}  // namespace brindlex
