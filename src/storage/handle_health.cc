/*
 * Turns a handle's poison, or a reload that is due, into the exception its calls fail with.
 */
#include "storage/handle_health.h"

#include <utility>

namespace brindlex {

void PoisonSlot::store(std::string message, IoErrorReason reason) {
  std::lock_guard<std::mutex> hold(mutex_);
  message_ = std::move(message);
  reason_ = reason;
  // Pairs with the acquire loads in message() and error(): a reader that sees true then takes the
  // mutex and finds text and reason from one store.
  poisoned_.store(true, std::memory_order_release);
}

std::optional<std::string> PoisonSlot::message() const {
  if (!poisoned_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard<std::mutex> hold(mutex_);
  return message_;
}

std::optional<IoError> PoisonSlot::error() const {
  if (!poisoned_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard<std::mutex> hold(mutex_);
  if (!message_) return std::nullopt;
  return IoError(IoErrorKind::Other, *message_, reason_);
}

void poison_handle(PoisonSlot& slot, PoisonCause cause, std::string message) {
  // A failed background sync gets None too; only the commit's own failure is marked.
  slot.store(std::move(message),
             cause == PoisonCause::CommitSyncFailed ? IoErrorReason::WalSyncFailed : IoErrorReason::None);
}

Result<void, PendingException> ensure_healthy(const PoisonSlot& poison) {
  std::optional<std::string> message = poison.message();
  if (message) return PendingException{ExceptionType::RecoveryRequiredError, std::move(*message)};
  return {};
}

Result<void, PendingException> ensure_index_loaded(const ReloadDue& reload_due) {
  // Only reads the flag, so calls keep failing here until clear() runs.
  if (!reload_due.due()) return {};
  return PendingException{ExceptionType::MemoryError, std::string(kIndexReloadDueMessage)};
}

}  // namespace brindlex
