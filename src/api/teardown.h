// Taking a store handle apart: leaving the process-wide registries, making
// the log records committed under a deferred sync durable, and freeing the
// heavy parts (the index with its maps, the views, the log writer) with the
// interpreter lock released, so that other interpreter threads keep running
// while large maps are unmapped.
//
// Parts that read transactions or a flusher pass still hold outlive the
// record until those let go. The teardown never takes the gate lock or the
// process lock, never checkpoints and never truncates or rewrites wal.bin:
// whatever the final sync does not cover stays in the log for the next open
// to replay.
//
// Fork: in a forked child the log writer and the handle's locks are the
// parent's (a thread of the parent may have held one at the fork, and the
// buffered records are the parent's to write), so the child takes neither
// the poison slot nor the WAL writer lock, warns of nothing and skips the
// final sync; dropping its copies of the parts closes only the child's
// descriptors and leaves the parent's locks in place.
#pragma once

#include <string_view>

#include "api/store_handle.h"

namespace brindlex {

// Standard-error warnings of the teardown; the message or the error's text
// follows, then a newline.
inline constexpr std::string_view kClosingPoisonedWarning = "Brindlex warning: closing poisoned handle: ";
inline constexpr std::string_view kDropSyncFailedWarning = "Brindlex warning: WAL sync failed during handle drop: ";

// The embedding interpreter's lock, let go of while the teardown syncs and
// frees. The Python layer implements it.
class InterpreterLock {
 public:
  // Makes sure the calling thread holds the lock (taking a thread state when
  // it has none), then releases it.
  virtual void release() = 0;
  // Takes the lock back and gives up a thread state that release() took.
  virtual void reacquire() = 0;

 protected:
  ~InterpreterLock() = default;
};

// Takes the record apart; runs exactly once per record. Failures are written
// to standard error as warnings and otherwise ignored. `interpreter` is the
// lock the caller holds, nullptr when there is none.
//
// Order: the GenerationRegistry entry is removed and the poison message
// copied with the caller's locks as they are; then, interpreter lock
// released: the poison warning; the final sync under the WAL writer lock,
// exclusive (writable handles only, when a sync is pending, bytes are
// buffered, or the poison message tells of a failed inline sync); the
// WalFlusherRegistry entry removed; the log writer, the index and the view
// cell dropped. Last, interpreter lock held again, the remaining cells.
//
// REQUIRES: `handle` was assembled by assemble_store_handle.
void close_handle(Brindlex handle, InterpreterLock* interpreter = nullptr);

}  // namespace brindlex
