// The gates every method of a store handle passes before it reads or changes
// the store, the health check they begin with, and the pinning of the view a
// query scores.
//
// A gate decides whether the call may run at all (a poisoned handle refuses
// everything, a read-only handle refuses writes, a lock file that marks an
// interrupted checkpoint refuses writes) and takes the locks that serialise
// the handle's work: the in-process gate lock, then the process lock on
// .proc_lock. The caller keeps the hold for the whole call; it is released
// on every way out, after the call's own engine locks (and a query's pin),
// the process lock first, then the gate lock. A refusal never changes the
// handle; passing a gate of a writable handle may catch it up with the
// writes of other handles of the store first.
//
// The gate lock and the process lock come first in the handle's lock order
// (storage/handle_health.h), which also lists what poisons a handle.
#pragma once

#include <string_view>

#include "api/store_handle.h"
#include "common/io_error.h"
#include "index/pending_exception.h"
#include "index/published_view.h"
#include "index/read_gate.h"

namespace brindlex {

// PermissionError of the write gate of a read-only handle (111 bytes).
inline constexpr std::string_view kReadOnlyHandleMessage =
    "this Brindlex handle was opened read-only (open_readonly_wal=True) and cannot                  modify the store";
// OSError of every gate of a handle used in a forked child; the opener's
// process id follows the head, then the tail.
inline constexpr std::string_view kForkedHandleHead = "this handle was opened by process ";
inline constexpr std::string_view kForkedHandleTail = "; a forked child must open its own handle";
// RecoveryRequiredError of the write gate while the publication flag is set
// (100 bytes).
inline constexpr std::string_view kInterruptedCheckpointMessage =
    "Brindlex: an interrupted checkpoint needs a writable reopen before this handle can modify the store.";

// OSError kForkedHandleHead {pid} kForkedHandleTail in any process but the
// one that opened the handle. A forked child shares the parent's mappings,
// log and lock files: a write through them would land where the parent
// writes next, and a read would see a copy of the index that nothing keeps
// current. Called first by both gates (so by vacuum too), begin_read and
// verify_integrity; takes no lock, since a thread of the parent may have
// held any of the handle's at the fork.
Result<void, PendingException> ensure_opened_here(const Brindlex& handle);

// The health check; then, when the handle's reads take no lock, an empty hold
// (the query answers from the handle's view as of its last catch-up), after
// the write gate passed once when the handle is due for a reload
// (api/catch_up.h);
// otherwise the gate lock shared (waiting as long as needed) and the process
// lock in mode "read", and the health check again with both held (a vacuum
// that held the write gate meanwhile may have failed mid-swap). A failed
// process lock gives the gate lock back and fails with proc_lock_error's
// TimeoutError or OSError. On a writable handle whose store another handle
// changed (api/catch_up.h) the hold is given back and the write gate passed
// once, which catches the handle up (its failure is the call's), before the
// read gate is taken again; a reload due again by then fails the call
// (ensure_index_loaded).
Result<GateHold, PendingException> acquire_read_gate(const Brindlex& handle);

// On a handle whose reads take no lock: the health check once more, after
// the query took the index lock or pinned its view, and ensure_index_loaded.
// A vacuum whose swap fails poisons the handle before it releases them, so a
// query that waited for them never reads half-swapped files; a write that
// discards a damaged index marks the reload due with the index lock held. Nothing on other handles, whose
// read gate already checked with its locks held.
Result<void, PendingException> recheck_lock_free_read(const Brindlex& handle);

// The health check (so a poisoned read-only handle fails with
// RecoveryRequiredError); PermissionError kReadOnlyHandleMessage on a
// read-only handle, taking no lock; the gate lock exclusive, and unless
// assume_external_process_lock also the process lock in mode "write",
// failing as the read gate does. Then, with the locks held, the health check
// again, and a set publication flag releases the hold and fails with
// RecoveryRequiredError kInterruptedCheckpointMessage: a checkpoint, or a
// vacuum past its commit point, began and did not finish, here or in another
// process, and only a writable reopen rolls it forward or back. Last the
// handle catches up with what other handles wrote (api/catch_up.h); a
// failure there releases the hold and is returned.
Result<GateHold, PendingException> acquire_write_gate(const Brindlex& handle);

// Pins the current published view for one query. When the handle's reads
// take no lock the pin also counts in `open_readers`, taken under the reader
// mutex together with the view so that the vacuum's reader drain sees it;
// otherwise the query's read gate excludes the vacuum and nothing is
// counted. Dropping the pin (before the gate is released) gives the count
// back without the mutex.
ViewPin pin_published_view(const Brindlex& handle);

// The handle's read gate as the engine's operations that pass it themselves
// (aggregation) see it.
class HandleReadGate final : public ReadGate {
 public:
  explicit HandleReadGate(const Brindlex& handle) : handle_(handle) {}
  Result<GateHold, PendingException> acquire_read_gate() override;
  Result<void, PendingException> recheck_after_index_lock() override;

 private:
  const Brindlex& handle_;
};

}  // namespace brindlex
