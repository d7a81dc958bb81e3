// The health of a store handle: whether it may still do work, what takes
// that away, how each way out goes, and the one order of the handle's locks.
//
// A handle is in one of three states:
//   healthy      every gate lets calls through;
//   reload due   the index must be loaded afresh from the store before
//                anything reads it (ReloadDue); the handle leaves the state
//                by itself, at the first catch-up whose reload succeeds;
//   poisoned     the poison slot holds a message (PoisonSlot): every gate,
//                begin_read and verify_integrity refuse with
//                RecoveryRequiredError and that message until the handle is
//                closed. Nothing empties the slot; a later poison replaces
//                the message.
//
// What poisons a handle, and how each recovers (PoisonCause, in this order):
//   1 A background sync of wal.bin failed ("background WAL sync failed:
//     {error}"; storage/wal_flusher.h). No caller saw it, so it also waits in
//     the WalSyncState error slot, and the next commit fails with it and
//     poisons again with the same text. Recovery: the teardown writes out
//     and syncs what is still buffered; the reopen replays what reached
//     wal.bin.
//   2 A commit's own sync failed ("WAL sync failed: {error}", reason
//     WalSyncFailed; storage/wal_commit.h): records acknowledged under a
//     deferred sync may be in the buffer only. Recovery: the teardown tries
//     the sync once more, whatever is pending; the reopen replays the log.
//   3 A rollback of a failed write failed (kRollbackFailedText {error};
//     storage/wal_commit.h): the log may hold records the index never took,
//     or lack acknowledged ones. Recovery: the teardown makes the cut the
//     rollback owed (WalWriter::owe_cut); the reopen replays the log as cut.
//   4 A checkpoint failed once its publication began (kCheckpointPoisonText;
//     storage/checkpoint.h). The publication flag stays 1, so every writable
//     handle of the store refuses writes. Recovery: a writable reopen
//     finishes or undoes the publication (recover_checkpoint_pending) and
//     clears the flag.
//   5 A vacuum failed past its commit point (vacuum_commit_point_text;
//     vacuum/run.h): during the swap the vacuum poisons the handle itself,
//     before it releases the index lock and the reader mutex; after the swap
//     its caller does, once the journal shows the commit point passed. The
//     publication flag stays set. Recovery: a writable reopen rolls the
//     vacuum forward (vacuum/recovery.h) and clears the flag.
//   6 A catch-up's replay of other handles' log records failed part-way
//     (api/catch_up.h): the index holds records past the length the handle
//     followed. Recovery: the reopen loads the store afresh.
//
// What makes a reload due, and how it clears (api/catch_up.h): a failed
// allocation while a write changed or published the index
// (discard_damaged_index puts an empty index in its place), a write that
// left documents in the index that the log lacks (reload_store_index), or a
// failed allocation while a reload installed the new index. A read of a
// writable handle that meets the flag passes the write gate once first; the
// write gate's catch-up reloads before anything else and clears the flag
// once the reload is done, or fails the call and leaves it set. A read that
// still meets the flag fails with MemoryError kIndexReloadDueMessage.
//
// The poison's reader is ensure_healthy, which every gate calls before it
// takes a lock and again with its locks held; besides it only the teardown
// reads the slot, to warn of the poison and, for cause 2, to retry the sync.
//
// Lock order of the handle, outer to inner: a thread takes a lock only while
// it holds none that comes after it.
//   1 the gate lock (storage/process_lock.h);
//   2 the process lock on .proc_lock, the lock-file pool's mutex briefly
//     inside it;
//   3 the replay cursor's lock (a read-only handle's refresh);
//   4 the reader mutex;
//   5 the index lock;
//   6 the WAL writer lock, which is never taken with the reader mutex held;
//   7 `last_sync` (exclusive inside the WAL writer lock; the flusher reads
//     it shared, alone, before it takes the WAL writer lock);
//   8 the leaves, each held for one step with nothing taken inside: the
//     poison slot, the WalSyncState error slot, the ReclaimQueue mutex, the
//     GenerationRegistry mutex, the WalFlusherRegistry mutex, the mutex of a
//     decoded-terms cache and a read transaction's state lock.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "index/pending_exception.h"

namespace brindlex {

// The causes of a poison, numbered as in the list above.
enum class PoisonCause {
  BackgroundSyncFailed = 1,
  CommitSyncFailed = 2,
  RollbackFailed = 3,
  CheckpointInterrupted = 4,
  VacuumPastCommitPoint = 5,
  TailReplayFailed = 6,
};

// The handle's poison slot: empty while the handle is healthy; once it
// holds a message the handle refuses its gated calls for the rest of its
// life. A later failure replaces the message; nothing empties the slot.
class PoisonSlot {
 public:
  // Poisons the handle; a later failure replaces the message and reason.
  // The engine poisons through poison_handle, which names the cause.
  void store(std::string message, IoErrorReason reason = IoErrorReason::None);
  std::optional<std::string> message() const;
  // The poison as an error of kind Other; nothing while healthy.
  std::optional<IoError> error() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> message_;          // guarded by mutex_
  IoErrorReason reason_ = IoErrorReason::None;  // guarded by mutex_
  // Set, never cleared, once message_ holds a poison: the check of every
  // call passes a healthy handle without the mutex.
  std::atomic<bool> poisoned_{false};
};

// Poisons the handle with `message` for `cause`. The poison of a commit's
// own failed sync carries the reason WalSyncFailed, by which the teardown
// knows to retry the sync.
void poison_handle(PoisonSlot& slot, PoisonCause cause, std::string message);

// RecoveryRequiredError with a copy of the poison message when the handle is
// poisoned. Takes the slot's mutex alone and never changes the slot.
Result<void, PendingException> ensure_healthy(const PoisonSlot& poison);

// The handle's `reload_due`. Sequentially consistent: the flag is set with
// the index lock held exclusive before the index changes, so a read that
// takes the lock after that sees it.
class ReloadDue {
 public:
  bool due() const { return due_.load(std::memory_order_seq_cst); }
  void mark() { due_.store(true, std::memory_order_seq_cst); }
  void clear() { due_.store(false, std::memory_order_seq_cst); }

 private:
  std::atomic<bool> due_{false};
};

// MemoryError of a read on a handle due for a reload.
inline constexpr std::string_view kIndexReloadDueMessage =
    "Brindlex: an allocation failure left this handle's index to be reloaded from the store; the next call retries";

// MemoryError kIndexReloadDueMessage while the handle is due for a reload.
// REQUIRES: inside a gate, or the index lock held (the flag is set with it
// held exclusive).
Result<void, PendingException> ensure_index_loaded(const ReloadDue& reload_due);

}  // namespace brindlex
