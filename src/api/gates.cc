#include "api/gates.h"

#include "api/catch_up.h"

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
  return PendingException{ExceptionType::OSError, std::string(kForkedHandleHead) + std::to_string(handle.opened_by) +
                                                      std::string(kForkedHandleTail)};
}

Result<GateHold, PendingException> acquire_read_gate(const Brindlex& handle) {
  BX_TRY(ensure_opened_here(handle));
  BX_TRY(ensure_healthy(*handle.poison));
  if (handle.reads_take_no_lock) {
    // The write gate reloads the index a failed write left unusable; the
    // query checks the flag again once it holds the index lock or its pin.
    if (handle.reload_due->due()) BX_TRY(acquire_write_gate(handle));
    return GateHold();
  }
  BX_ASSIGN_OR_RETURN(GateHold hold, lock_gates(handle, false));
  if (store_moved(handle)) {
    // Another handle wrote (or a failed write left the index to be
    // reloaded): the write gate catches this one up, briefly, and the query
    // then answers from the store as it stood when it began.
    hold.release_gate();
    BX_TRY(acquire_write_gate(handle));
    BX_ASSIGN_OR_RETURN(hold, lock_gates(handle, false));
  }
  // A vacuum that held the write gate meanwhile may have failed mid-swap and
  // poisoned the handle; its files are not to be read. A write that failed
  // meanwhile may have left the index to be reloaded.
  BX_TRY(ensure_healthy(*handle.poison));
  BX_TRY(ensure_index_loaded(*handle.reload_due));
  return hold;
}

Result<GateHold, PendingException> acquire_write_gate(const Brindlex& handle) {
  BX_TRY(ensure_opened_here(handle));
  BX_TRY(ensure_healthy(*handle.poison));
  if (handle.open_readonly_wal) {
    return PendingException{ExceptionType::PermissionError, std::string(kReadOnlyHandleMessage)};
  }
  GateHold hold;
  if (handle.assume_external_process_lock) {
    // The caller keeps other processes out; the threads of this handle are
    // kept apart here, or one thread's rollback could cut another's record.
    hold = GateHold(ProcessLock::lock_gate_only(handle.proc_lock));
  } else {
    Result<GateHold, PendingException> locked = lock_gates(handle, true);
    if (!locked.ok()) return std::move(locked).error();
    hold = std::move(locked).value();
  }
  // Poisoned while this call waited for the locks (a vacuum that failed
  // mid-swap): the files are not to be written.
  BX_TRY(ensure_healthy(*handle.poison));
  // Read with the locks held, while no other locking handle can be
  // checkpointing: a set byte is a publication that never finished.
  if (std::optional<uint8_t> flag = handle.proc_lock->publication_flag(); flag && *flag != 0) {
    hold.release_gate();
    return PendingException{ExceptionType::RecoveryRequiredError, std::string(kInterruptedCheckpointMessage)};
  }
  BX_TRY(catch_up_with_store(handle));
  return hold;
}

ViewPin pin_published_view(const Brindlex& handle) {
  const PublishedViewCell& cell = handle.index->published_view_cell;
  if (handle.reads_take_no_lock) return pin_published_view(cell, *handle.reader_mutex, handle.open_readers);
  return pin_published_view(cell);
}

Result<void, PendingException> recheck_lock_free_read(const Brindlex& handle) {
  if (!handle.reads_take_no_lock) return {};
  BX_TRY(ensure_healthy(*handle.poison));
  return ensure_index_loaded(*handle.reload_due);
}

Result<GateHold, PendingException> HandleReadGate::acquire_read_gate() { return brindlex::acquire_read_gate(handle_); }

Result<void, PendingException> HandleReadGate::recheck_after_index_lock() { return recheck_lock_free_read(handle_); }

}  // namespace brindlex
