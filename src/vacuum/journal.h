// The vacuum's durable record of progress, its commit marker, the routine
// that replaces both on disk, and the failure injection of its stages.
//
// Files, in the store directory:
// - "vacuum.journal": one VacuumJournal as compact JSON (UTF-8, no white
//   space, no trailing newline), members in this order:
//     {"mode":"Rewrite","stage":"Preparing","created_at_epoch_ms":N,
//      "original_capacity":N,"desired_capacity":N}
//   mode and stage as their value's name, the numbers in plain decimal.
//   Rewritten whole at every stage through its temporary "vacuum.tmp".
// - "vacuum.intent.v2": the 25 bytes "brindlex-vacuum-intent-v2"; only its
//   existence is ever tested. Temporary "vacuum.intent.tmp".
// - "vacuum.intent": the legacy marker; nothing writes it, recovery looks for
//   it and removes it.
//
// A file of the vacuum exists when its metadata can be read (links followed);
// any failure to read the metadata, not only a missing file, counts as absent.
//
// The functions take no locks: the vacuum that writes the journal holds the
// write gate and the process lock; the journal is only ever replaced whole by
// a rename, so a reader without locks sees either the old or the new text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/store_files.h"
#include "index/settings.h"  // kVacuumFailStageSetting, which names the failpoints below

namespace brindlex {

inline constexpr std::string_view kVacuumIntentContent = "brindlex-vacuum-intent-v2";

// How the vacuum was asked to run; recorded, never branched on.
enum class VacuumMode : uint8_t { Rewrite = 0, InPlace = 1 };

// The last step a vacuum has completed. Recording ReplacingFiles is the
// commit point: from then on the vacuum only goes forward.
enum class VacuumStage : uint8_t {
  Preparing = 0,
  ReplacingFiles = 1,
  SlotsCompacted = 2,
  CommitIntentWritten = 3,
  FilesReplaced = 4,
  CommitReady = 5,
  SnapshotTempWritten = 6,
  SnapshotReplaced = 7,
  WalReset = 8,
};

// One record per vacuum, filled at its start; later stages change only
// `stage`, so the other fields survive every rewrite and roll-forward.
struct VacuumJournal {
  VacuumMode mode = VacuumMode::Rewrite;
  VacuumStage stage = VacuumStage::Preparing;
  // Wall-clock start, milliseconds since 1970-01-01 UTC.
  uint64_t created_at_epoch_ms = 0;
  // The index's row-slot capacity before the vacuum.
  uint64_t original_capacity = 0;
  // Live rows plus 1000: the capacity the new files are sized for.
  uint64_t desired_capacity = 0;

  bool operator==(const VacuumJournal&) const = default;
};

// The names the journal stores ("Rewrite", "WalReset").
std::string_view vacuum_mode_name(VacuumMode mode);
std::string_view vacuum_stage_name(VacuumStage stage);
// The name BRINDLEX_VACUUM_FAIL_STAGE is compared with ("wal-reset").
std::string_view vacuum_failpoint_name(VacuumStage stage);

// Whether the file's metadata can be read, following links.
bool vacuum_file_exists(const std::string& path);

// The temporary of replace_file_via_tmp: the file name's extension (the text
// after its last ".", unless that dot is the name's first character)
// replaced by "tmp", or ".tmp" appended to a name without one.
std::string replace_tmp_path(const std::string& path);

// Durably replaces the file at `path` with `bytes`: writes and syncs the
// temporary, renames it over the target, then syncs the directory. A failure
// leaves the temporary behind and, up to the rename, the old target intact.
Status replace_file_via_tmp(const std::string& path, std::string_view bytes);

// The journal's text.
std::string vacuum_journal_json(const VacuumJournal& journal);
// Decodes a journal text: an object with the five keys in any order (unknown
// keys skipped, a missing one refused) or an array of the five values in
// declared order; mode and stage as a name or as {"Name":null}; the numbers
// as non-negative integers that fit 64 bits. Any fault is InvalidData,
// "{message} at line {l} column {c}"; faults of the record rather than of its
// JSON are placed at the last character of the value.
Result<VacuumJournal> parse_vacuum_journal(std::string_view text);

// Serialises the record and replaces "vacuum.journal".
Status write_vacuum_journal(const std::string& dir, const VacuumJournal& journal);
// Nothing when there is no journal; the record; or an error when the journal
// exists but cannot be read (the read's own error) or decoded (InvalidData).
// An empty journal is such an error, not the absence of one.
Result<std::optional<VacuumJournal>> read_vacuum_journal(const std::string& dir);
// Whether a journal exists: read_vacuum_journal without the journal, the
// question a read-only log replay asks (VacuumJournalProbe).
Result<bool> vacuum_journal_present(const std::string& dir);

// Replaces "vacuum.intent.v2" with its 25 bytes.
Status write_vacuum_intent(const std::string& dir);
// Each deletes its file when it exists, then syncs the directory; a file
// that does not exist is success without trying.
Status remove_vacuum_intent(const std::string& dir);
Status remove_vacuum_journal(const std::string& dir);

// Interrupted "Injected vacuum failpoint at {failpoint name}" when
// BRINDLEX_VACUUM_FAIL_STAGE, read on every call and trimmed of White_Space,
// equals the stage's failpoint name ignoring ASCII case; else success.
Status vacuum_failpoint(VacuumStage stage);

// Sets journal.stage (kept even when the write fails), writes the journal,
// then runs the stage's failpoint: the journal shows the stage on disk
// before the failpoint can fire.
Status mark_vacuum_stage(const std::string& dir, VacuumJournal& journal, VacuumStage stage);

}  // namespace brindlex
