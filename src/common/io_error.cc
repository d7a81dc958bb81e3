/*
 * Turns errno codes into IoError values and IoError values into display text. The kind is derived
 * from the code when the error is built, and the code is kept beside it, so the text can still
 * name the exact OS error where several codes share one kind.
 */
#include "common/io_error.h"

#include <cerrno>
#include <cstring>

namespace brindlex {

IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    // Codes without a kind of their own, such as ENOSPC and EIO, all become Other; os_code() still
    // tells them apart.
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int code) {
  IoError e;
  e.kind_ = io_error_kind_from_errno(code);
  e.os_code_ = code;
  return e;
}

IoError IoError::last_os_error() { return from_errno(errno); }

std::string IoError::to_string() const {
  // Only from_errno sets os_code_, so an error without it carries its own message.
  if (!os_code_) return message_;
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(*os_code_, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(*os_code_) + ")";
}

}  // namespace brindlex
