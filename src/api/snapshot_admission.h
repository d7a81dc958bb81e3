// The open's trust decisions about what it finds on disk: whether
// snapshot.bin is admitted, refused, or discarded in favour of a rebuild
// from wal.bin alone (salvage); what a read-only open concludes when loading
// fails while a writer may be publishing; how a log-replay failure is
// reported; and, at the end of a writable open, whether integrity.bin is
// removed, verified, used to repair the derived offset tables, or the reason
// to refuse the open.
//
// The rule is to fail closed: a snapshot that cannot be read or does not
// agree with the data files refuses the open unless
// BRINDLEX_ALLOW_SNAPSHOT_SALVAGE is set, and a manifest mismatch refuses it
// unless it touches only offset tables that the append-only record files can
// rebuild. Every data-losing or repairing decision prints one warning line
// to standard error; printing never fails the open.
//
// These functions work on the parts of the store handle they are given;
// none keeps state. They run inside the open, under its lock guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/io_error.h"
#include "index/pending_exception.h"
#include "index/record_readers.h"
#include "index/settings.h"  // kAllowSnapshotSalvageSetting and kAllowIntegrityRepairSetting
#include "index/snapshot_data.h"
#include "storage/checkpoint.h"
#include "storage/integrity.h"
#include "storage/store_identity.h"

namespace brindlex {

inline constexpr std::string_view kWitnessDigestMismatchText = "snapshot.bin digest differs from snapshot.witness";

// How an admission step failed: the exception the open raises, or the error
// of a failed existence look, which the open maps to the OSError subclass of
// its kind as it does for its own looks.
using AdmissionFailure = std::variant<PendingException, IoError>;

// What survived admission and storage validation.
struct SnapshotAdmission {
  std::optional<SnapshotData> snapshot;
  // The snapshot was discarded under salvage; only on a writable open.
  bool salvaged = false;
  // The witness digest that the loaded snapshot.bin was held to: its length
  // and CRC-32, when a witness named them.
  std::optional<SnapshotDigest> digest;
};

// load_snapshot on `path`, with the checksum computed exactly when
// `expected_crc` is given, and without the stored ext_to_int, which the
// install rebuilds (IdMapLoad::kRowBoundOnly). With an expected CRC the data
// is admitted only when its CRC equals it, else InvalidData
// kWitnessDigestMismatchText (also for an absent snapshot.bin). Load errors
// are returned unchanged.
Result<std::optional<SnapshotData>> load_snapshot_checked(const std::string& path,
                                                          std::optional<uint32_t> expected_crc);

// Whether store_file_status of `dir`, taken now, differs from `saved`.
bool fingerprints_changed(const std::string& dir, const StoreFileStatus& saved);

// Verifies the witness, then loads snapshot.bin against its digest. On a
// failure: a writable open with `salvage_allowed` warns, removes the witness
// sidecars, sets snapshot.bin aside as kSalvagedSnapshotFile (a failure of
// either raises OSError) and goes on without a snapshot, `salvaged` set; a
// writable open without it refuses with OSError; a read-only open never
// salvages: TransientStateError when
// checkpoint.pending or vacuum.journal exists or the store files no longer
// have the status `saved` (the fingerprints a read-only open took before the
// load; nullptr on a writable open), else the writable refusal. The caller
// reads BRINDLEX_ALLOW_SNAPSHOT_SALVAGE once per open and passes it here and
// to validate_snapshot_storage.
Result<SnapshotAdmission, AdmissionFailure> admit_snapshot(const std::string& dir, bool writable, bool salvage_allowed,
                                                           const StoreFileStatus* saved);

// Storage validation of an admitted snapshot (nothing to do without one).
// Clamps tracked lengths beyond the files (with a warning), on every open;
// then, on a writable open without `vacuum_in_flight`, checks the snapshot
// against the data files: refuses with OSError, or with `salvage_allowed`
// warns, removes the witness sidecars and sets snapshot.bin aside as on a
// failed load, reopens the data files without a snapshot, drops it and sets
// `salvaged`.
// REQUIRES: on a writable open, open_data_files has run.
Result<void, PendingException> validate_snapshot_storage(const std::string& dir, SnapshotAdmission& admission,
                                                         bool writable, bool vacuum_in_flight, bool salvage_allowed);

// TransientStateError for a replay race (reason ReplayRace), MemoryError for
// an allocation that failed (OutOfMemory), else OSError; the message is the
// error's display text.
PendingException replay_error_to_py(const IoError& error);

// The names of the files whose check failed, in report order.
std::vector<std::string> collect_failed_files(const IntegrityReport& report);
// Every name is ids_offsets.bin, titles_offsets.bin or meta_offsets.bin.
bool only_derived_offsets(const std::vector<std::string>& names);
// Some name is snapshot.bin.
bool find_snapshot_file(const std::vector<std::string>& names);
// Every name is snapshot.bin or one of the three offset files.
bool only_derived_or_snapshot(const std::vector<std::string>& names);

// The OSError refusing an open whose manifest did not verify: damaged
// manifest, stale manifest, or failed verification, in that order.
PendingException integrity_refusal_message(bool stale_manifest, const IntegrityReport& report);
// The OSError of a repair whose checkpoint failed.
PendingException offsets_repersist_failed(const IoError& error);

// The integrity step at the end of a writable open, after
// record_loaded_generation. `salvaged`: integrity.bin is removed (failure
// ignored). Else `skip_verification` (vacuum in flight): nothing. Else the
// manifest is verified, the offset files left out when `wal_nonempty`. A
// verification that cannot run warns; a missing or matching manifest passes.
// A mismatch confined to the offset tables is repaired when
// BRINDLEX_ALLOW_INTEGRITY_REPAIR (default true, read here) allows: the
// tables are rebuilt from their record files under the index lock held
// exclusive, the id map is rebuilt, and a checkpoint writes a manifest that
// describes them. Anything else refuses with OSError; tearing the handle
// down after a refusal is the caller's.
// `snapshot`: the length and CRC-32 of snapshot.bin as it stands, when the
// caller knows them, so that the verification does not read it again.
// REQUIRES: the open's lock guard; no engine lock held.
Result<void, PendingException> integrity_at_open(const CheckpointHandleParts& handle, bool salvaged,
                                                 bool skip_verification, bool wal_nonempty,
                                                 const std::optional<SnapshotDigest>& snapshot);

}  // namespace brindlex
