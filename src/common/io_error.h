// IoError: the engine's one error value, a kind plus either a message text or
// an operating-system error code. Engine code returns it inside a Result and
// never throws across subsystem boundaries; only the Python layer raises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace brindlex {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// What a caller tells errors apart by where the kind alone does not; the
// message texts are for people and are never compared.
enum class IoErrorReason : uint8_t {
  None,
  // The store's files changed under a read-only replay (a checkpoint, vacuum
  // or log reset of another handle); a fresh reader can retry.
  ReplayRace,
  // Another handle published a snapshot since this handle loaded its own.
  StaleHandle,
  // A commit's own sync of the log failed: records it acknowledged may still
  // be buffered only.
  WalSyncFailed,
};

class IoError {
 public:
  // An error of the program's own, with its message text.
  IoError(IoErrorKind kind, std::string message, IoErrorReason reason = IoErrorReason::None)
      : kind_(kind), reason_(reason), message_(std::move(message)) {}

  // An operating-system error from errno; the kind follows from the code.
  static IoError from_errno(int code);
  // The current errno.
  static IoError last_os_error();

  IoErrorKind kind() const { return kind_; }
  IoErrorReason reason() const { return reason_; }
  std::optional<int> os_code() const { return os_code_; }
  // The message text of an own error (empty for an OS error).
  const std::string& message() const { return message_; }

  // The display text: the message, or "{strerror text} (os error {n})".
  std::string to_string() const;

 private:
  IoError() = default;
  IoErrorKind kind_ = IoErrorKind::Other;
  IoErrorReason reason_ = IoErrorReason::None;
  std::optional<int> os_code_;
  std::string message_;
};

IoErrorKind io_error_kind_from_errno(int code);

// Expected-style result: a value or an error (IoError unless said otherwise).
template <class T, class E = IoError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }

  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace brindlex

// Returns the error of a Result-valued expression from the enclosing function.
#define BX_TRY(expr)                                                    \
  do {                                                                  \
    auto bx_try_result_ = (expr);                                       \
    if (!bx_try_result_.ok()) return std::move(bx_try_result_).error(); \
  } while (0)

#define BX_CONCAT_INNER_(a, b) a##b
#define BX_CONCAT_(a, b) BX_CONCAT_INNER_(a, b)
// Declares `lhs` from the value of a Result, or returns its error.
#define BX_ASSIGN_OR_RETURN(lhs, expr) BX_ASSIGN_OR_RETURN_IMPL_(BX_CONCAT_(bx_result_, __LINE__), lhs, expr)
#define BX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
