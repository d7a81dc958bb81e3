// How a writable handle follows the other writers of its store.
//
// Several handles, in one process or in several, may write one store; each
// keeps its own index over the shared data files, and only one at a time
// holds the write gate. Every exclusive hold raises the store's change count
// (storage/process_lock.h) before it changes anything, so when the count
// stands where this handle's last look left it, no other handle changed the
// store and nothing is examined. Otherwise the handle compares wal.bin with
// the length it last left the log at or read it up to
// (WalWriter::followed_len), with one fstat of its open log file:
// - the same: nothing happened since; the call goes on;
// - longer: other handles appended records; they are replayed from the
//   followed length into the index (the replay of an open), published, and
//   the followed length moves to the end of what was replayed;
// - unlinked or shorter: another handle checkpointed or vacuumed, which puts
//   a new empty wal.bin in place of the old one; the handle loads the
//   snapshot, the data files and the whole log afresh, as a writable open
//   does, and installs the result in place of its index. It first finishes
//   what a vacuum that failed past its commit point left, as the open's
//   recovery does (a journal due for a roll-forward refuses the call with
//   RecoveryRequiredError), and it never salvages a snapshot.
// Only then does the call write, so it appends to the log after the last
// record of every other handle, and its records land in the data files
// after theirs: the index it writes from describes every byte there.
//
// A failed catch-up fails the call, which writes nothing. A tail replay that
// failed part-way leaves entries applied that the followed length does not
// cover, so it poisons the handle (cause 6 of storage/handle_health.h); a
// failed reload leaves the handle as it was, unless an allocation failed once
// the new index was being installed: the handle is then due for a reload.
//
// A handle due for a reload (Brindlex::reload_due) holds an index that no
// read may answer from: an empty one in place of an index that a failed
// allocation damaged (discard_damaged_index), or one holding documents that
// the log lacks. Every catch-up reloads it first, whatever the log shows, and
// fails the call while it cannot; a read that meets the flag with no reload
// of its own fails with MemoryError kIndexReloadDueMessage
// (ensure_index_loaded, storage/handle_health.h).
#pragma once

#include "api/store_handle.h"
#include "index/pending_exception.h"

namespace brindlex {

// Brings the handle up to date as described above. Nothing on a read-only
// handle.
// REQUIRES: inside the write gate; no engine lock held.
Result<void, PendingException> catch_up_with_store(const Brindlex& handle);

// Whether the handle has something to catch up with (or cannot tell: its
// log file cannot be examined), a reload due included. False on a read-only
// handle.
// REQUIRES: inside the read gate or the write gate.
bool store_moved(const Brindlex& handle);

// Puts an empty index with the same data files in place of one that a failed
// allocation left unusable (it may hold part of a document, and a hash table
// whose growth failed is corrupt) and marks the handle due for a reload. The
// damaged index is never read or destroyed again: it is leaked. Takes no
// allocation.
// REQUIRES: inside the write gate; the index lock held exclusive.
void discard_damaged_index(const Brindlex& handle);

// Loads the store afresh in place of an index that a write left unusable
// (discarded, or holding documents that the log lacks), as a catch-up after
// another handle's checkpoint does. On failure the handle stays due for a
// reload, and transactions begun before it are made stale (ValueError on
// their next call) rather than read the unusable index.
// REQUIRES: inside the write gate, the log taken back; no engine lock held.
Result<void, PendingException> reload_store_index(const Brindlex& handle);

}  // namespace brindlex
