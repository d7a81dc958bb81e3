#include "api/gates.h"

#include <optional>
#include <string>
#include <utility>

namespace brindlex {
namespace {

// The gate lock and then the process lock, in one mode, as one hold.
Result<GateHold, PendingException> lock_gates(const Brindlex& handle, bool exclusive) {
  static_assert(sizeof(ProcessLockHold) <= GateHold::kLocksBytes);
  Result<ProcessLockHold> locked = ProcessLock::lock_gate(handle.proc_lock, exclusive);
  if (!locked.ok()) return proc_lock_error(locked.error());
  return GateHold(std::move(locked).value());
}

}  // namespace

Result<void, PendingException> ensure_opened_here(const Brindlex& handle) {
  if (handle.opened_by == current_process_id()) return {};
  return PendingException{ExceptionType::OSError, std::string(kForkedHandleHead) +
                                                      std::to_string(handle.opened_by) +
                                                      std::string(kForkedHandleTail)};
}

Result<void, PendingException> ensure_healthy(const PoisonSlot& poison) {
  std::optional<std::string> message = poison.message();
  if (message) return PendingException{ExceptionType::RecoveryRequiredError, std::move(*message)};
  return {};
}

Result<GateHold, PendingException> acquire_read_gate(const Brindlex& handle) {
  BX_TRY(ensure_opened_here(handle));
  if (Result<void, PendingException> healthy = ensure_healthy(*handle.poison); !healthy.ok()) {
    return std::move(healthy).error();
  }
  if (handle.reads_take_no_lock) return GateHold();
  return lock_gates(handle, false);
}

Result<GateHold, PendingException> acquire_write_gate(const Brindlex& handle) {
  BX_TRY(ensure_opened_here(handle));
  if (Result<void, PendingException> healthy = ensure_healthy(*handle.poison); !healthy.ok()) {
    return std::move(healthy).error();
  }
  if (handle.open_readonly_wal) {
    return PendingException{ExceptionType::PermissionError, std::string(kReadOnlyHandleMessage)};
  }
  GateHold hold;
  if (!handle.assume_external_process_lock) {
    Result<GateHold, PendingException> locked = lock_gates(handle, true);
    if (!locked.ok()) return std::move(locked).error();
    hold = std::move(locked).value();
  }
  // Read with the locks held, while no other locking handle can be
  // checkpointing: a set byte is a publication that never finished.
  if (std::optional<uint8_t> flag = handle.proc_lock->publication_flag(); flag && *flag != 0) {
    hold.release_gate();
    return PendingException{ExceptionType::RecoveryRequiredError, std::string(kInterruptedCheckpointMessage)};
  }
  return hold;
}

ViewPin pin_published_view(const Brindlex& handle) {
  const PublishedViewCell& cell = handle.index->published_view_cell;
  if (handle.reads_take_no_lock) return pin_published_view(cell, *handle.reader_mutex, handle.open_readers);
  return pin_published_view(cell);
}

Result<GateHold, PendingException> HandleReadGate::acquire_read_gate() { return brindlex::acquire_read_gate(handle_); }

}  // namespace brindlex
