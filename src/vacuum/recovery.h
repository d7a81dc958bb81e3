// What the open does about a vacuum that did not finish: roll it forward,
// clean it up, or refuse. The journal (journal.h) decides:
//
//   journal          meaning                       writable open      read-only open
//   none             no vacuum, or one finished    leftovers removed  loads
//   Preparing (0)    stopped before its commit     cleaned up         refused
//                    point: old files intact
//   1 .. 7           committed: the data files     rolled forward     refused
//                    may be any mix of old and new
//   WalReset (8)     only bookkeeping left         witness rewritten, refused
//                                                  cleaned up
//   unreadable       cannot be read or parsed      cleaned up         refused
//
// vacuum.intent.v2 exists from CommitIntentWritten until the commit's
// cleanup. Without a valid journal beside it the open cannot tell how far the
// vacuum got, so every writable open fails closed until someone removes it.
//
// Two passes: recover_vacuum_files works on the directory alone before the
// snapshot is loaded; recover_vacuum runs on the assembled handle and acts
// only on a journal that appeared after the first pass. A writable handle's
// reload runs the first pass too (recover_vacuum_for_reload).
#pragma once

#include <string>
#include <string_view>

#include "common/io_error.h"
#include "vacuum/commit.h"

namespace brindlex {

inline constexpr std::string_view kIntentWithoutJournalText =
    "vacuum intent exists without valid vacuum journal (fail closed)";
// Followed by the display text of the journal's read or parse error.
inline constexpr std::string_view kCorruptJournalWithIntentText =
    "corrupt vacuum journal with intent present (fail closed): ";
// The TransientStateError of a read-only open that finds a vacuum journal.
inline constexpr std::string_view kVacuumCommittingText =
    "Brindlex: a vacuum is committing on this store; a read-only handle cannot"
    "                  open a coherent view right now. Retry.";

// The writable open's first pass over `dir`, run after the checkpoint
// recovery and before any snapshot or data file is loaded:
// - no journal: fails closed (InvalidData kIntentWithoutJournalText) while
//   vacuum.intent.v2 exists; else removes the legacy intent and the leftovers;
// - unreadable journal: fails closed (InvalidData kCorruptJournalWithIntentText
//   and the error's text) while vacuum.intent.v2 exists; else removes the
//   legacy intent, the journal and the leftovers;
// - Preparing: removes the leftovers, the intent and the journal;
// - stages 1 to 7: moves every twin still present over its data file, and
//   snapshot.bin.vac over snapshot.bin, syncs the directory, empties an
//   existing wal.bin, then does what WalReset does;
// - WalReset: rewrites the witness from snapshot.bin, removes the intent, the
//   leftovers and the journal.
// A failed removal of the legacy intent or of an unreadable journal is
// ignored; every other failure is returned, a failed removal of
// vacuum.intent.v2 included, with the journal kept so that the next open
// finishes the cleanup. After success no journal is left.
// REQUIRES: the process lock held "write" (or the caller's own exclusion).
Status recover_vacuum_files(const std::string& dir);

// The journal check of a writable open: whether a journal at stages 1 to 7 is
// present (the open's vacuum_in_flight). An unreadable journal counts as none.
bool vacuum_commit_in_flight(const std::string& dir);

// The journal check of a read-only open: true when the open must be refused
// (TransientStateError kVacuumCommittingText) because vacuum.journal is
// present, readable or not, at any stage. A failure to find out whether it
// exists is returned. Takes no lock.
Result<bool> vacuum_journal_refuses_read_only(const std::string& dir);

// The vacuum recovery of a writable handle that reloads the store inside its
// write gate, which holds the locks the open holds. True when the store may
// be loaded: there is no journal (nothing is done), or
// recover_vacuum_files did its work on a journal at Preparing or WalReset,
// or on one that cannot be read. False, touching nothing, on a journal at
// stages 1 to 7: a writable handle meets one only past the publication flag
// that such a vacuum sets, and its roll-forward is the open's. Failures are
// recover_vacuum_files's.
// REQUIRES: as recover_vacuum_files.
Result<bool> recover_vacuum_for_reload(const std::string& dir);

// The writable open's second pass on the assembled handle: nothing without a
// journal; Preparing is cleaned up, WalReset finished as the first pass
// finishes it (the witness rewritten for the new snapshot.bin, then the
// cleanup), a journal at stages 1 to 7 is committed through commit_vacuum
// with the record as read. A journal that cannot be read is returned as the
// error; so is every failure of the cleanup.
// REQUIRES: as commit_vacuum.
Status recover_vacuum(const VacuumCommitParts& handle);

}  // namespace brindlex
