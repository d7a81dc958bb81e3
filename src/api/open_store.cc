#include "api/open_store.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/snapshot_admission.h"
#include "api/teardown.h"
#include "common/abandon.h"
#include "common/file.h"
#include "index/core_index.h"
#include "index/data_files.h"
#include "index/insert_delete.h"
#include "index/open_profile.h"
#include "index/record_readers.h"
#include "index/settings.h"
#include "storage/checkpoint.h"
#include "storage/generation_registry.h"
#include "storage/process_lock.h"
#include "storage/snapshot_loader.h"
#include "storage/wal.h"
#include "storage/wal_replay.h"
#include "vacuum/journal.h"
#include "vacuum/recovery.h"

namespace brindlex {
namespace {

template <class T>
using OpenResult = Result<T, PendingException>;
using OpenStatus = Result<void, PendingException>;
using ErrorMapping = PendingException (*)(const IoError&);

// The open reports engine errors in one of two forms, chosen per step: by
// kind (os_error_for_io_kind) or as a plain OSError (io_error_to_py_exception).
template <class T>
OpenResult<T> mapped(Result<T> result, ErrorMapping map) {
  if (!result.ok()) return map(result.error());
  return std::move(result).value();
}
OpenStatus mapped(Status status, ErrorMapping map) {
  if (!status.ok()) return map(status.error());
  return {};
}

// The refusal of a read-only open whose loading overlapped a publication.
constexpr std::string_view kPublishedWhileLoadingText =
    "Brindlex: checkpoint/vacuum publication changed the store while this read-only handle was loading; its view "
    "may mix generations. Retry.";

// The store directory: a writable open creates it and any missing parent; a
// read-only open creates nothing and fails by kind, as the creation would,
// where no directory is.
OpenStatus ensure_store_dir(const std::string& dir, bool writable) {
  if (writable) return mapped(create_dir_all(dir), os_error_for_io_kind);
  BX_ASSIGN_OR_RETURN(const FileMeta meta, mapped(metadata(dir), os_error_for_io_kind));
  if (!meta.is_dir) return os_error_for_io_kind(IoError::from_errno(EEXIST));
  return {};
}

// The lock file as the handle's ProcessLock, with the resolved timeout and
// back-off. Any failure is the operating system's text as a plain OSError.
OpenResult<std::shared_ptr<ProcessLock>> open_lock_object(const std::string& dir, const BrindlexOptions& options) {
  return mapped(ProcessLock::open(dir, options.open_readonly_wal, proc_lock_timeout_ms(options.proc_lock_timeout_ms),
                                  proc_lock_backoff_us()),
                io_error_to_py_exception);
}

// The gate lock and the process lock, both exclusive, for the whole open of
// a writable handle that takes its own locks; the gate lock alone when the
// caller keeps other processes out (nothing else can hold it yet: the
// handle's checks of the write gate then hold at the open too); otherwise a
// hold of nothing.
OpenResult<ProcessLockHold> take_open_locks(const std::shared_ptr<ProcessLock>& lock, const BrindlexOptions& options) {
  if (options.open_readonly_wal) return ProcessLockHold();
  if (options.assume_external_process_lock) return ProcessLock::hold_gate_alone(lock);
  Result<ProcessLockHold> hold = ProcessLock::lock_gate(lock, true);
  if (!hold.ok()) return proc_lock_error(hold.error());
  return std::move(hold).value();
}

// A writable open rolls an interrupted checkpoint forward or back, then an
// interrupted vacuum, and clears the publication flag that either left set.
// A read-only open repairs nothing and refuses while a checkpoint publishes.
OpenStatus recover_interrupted_publications(const std::string& dir, bool writable, ProcessLock& lock) {
  if (!writable) {
    BX_ASSIGN_OR_RETURN(const bool pending, mapped(checkpoint_pending_exists(dir), os_error_for_io_kind));
    if (pending) return transient_state_error(std::string(kCheckpointPublishingText));
    return {};
  }
  BX_TRY(mapped(recover_checkpoint_pending(dir), os_error_for_io_kind));
  BX_TRY(mapped(recover_vacuum_files(dir), os_error_for_io_kind));
  lock.set_publication_flag(0);
  return {};
}

// The journal check after the vacuum recovery. Writable: whether a committed
// vacuum is in flight (possible only without the process lock). Read-only:
// refuses while any journal file is present; answers false.
OpenResult<bool> check_vacuum_journal(const std::string& dir, bool writable) {
  if (writable) return vacuum_commit_in_flight(dir);
  BX_ASSIGN_OR_RETURN(const bool refuses, mapped(vacuum_journal_refuses_read_only(dir), os_error_for_io_kind));
  if (refuses) return transient_state_error(std::string(kVacuumCommittingText));
  return false;
}

OpenResult<SnapshotAdmission> admit(const std::string& dir, bool writable, bool salvage_allowed,
                                    const StoreFileStatus* fingerprints) {
  Result<SnapshotAdmission, AdmissionFailure> admitted = admit_snapshot(dir, writable, salvage_allowed, fingerprints);
  if (admitted.ok()) return std::move(admitted).value();
  // A failed existence look is reported by its kind, as the open's own looks.
  if (const IoError* look = std::get_if<IoError>(&admitted.error())) return os_error_for_io_kind(*look);
  return std::get<PendingException>(std::move(admitted).error());
}

// The slots the installed rows occupy: one past the highest row of `valid`
// and of the deleted set, 0 when both are empty.
uint64_t installed_slot_count(const CoreIndex& core) {
  const std::optional<Row> live = core.valid.max();
  const std::optional<Row> deleted = core.deleted.max();
  if (!live && !deleted) return 0;
  return uint64_t{1} + std::max(live.value_or(0), deleted.value_or(0));
}

// The snapshot's structures become the index's; the files get room for its
// rows and the next title and metadata record; the derived maps follow,
// built when a call first needs them.
// REQUIRES: the index is not shared yet.
Status install_admitted_snapshot(CoreIndex& core, SnapshotData&& snapshot) {
  install_snapshot(core, std::move(snapshot));
  BX_TRY(ensure_slot_capacity(core, installed_slot_count(core)));
  BX_TRY(ensure_titles_capacity(core, 0));
  BX_TRY(ensure_metadata_capacity(core, 0));
  // Times what the open still does for the maps; a map built lazily is paid
  // by the first call that reads it, not here.
  const OpenPhaseTimer derived(OpenPhase::kDerivedMaps);
  defer_derived_maps(core);
  return {};
}

// Validates and sizes the data files (writable only) against the admitted
// snapshot, opens the index and installs the snapshot that survived.
OpenResult<CoreIndex> load_index(const std::string& dir, bool writable, SnapshotAdmission& admission,
                                 bool vacuum_in_flight, bool salvage_allowed) {
  if (writable) {
    // A vacuum in flight has replaced the files the snapshot describes.
    const SnapshotData* sizing = admission.snapshot && !vacuum_in_flight ? &*admission.snapshot : nullptr;
    BX_TRY(mapped(open_data_files(dir, sizing), io_error_to_py_exception));
  }
  BX_TRY(validate_snapshot_storage(dir, admission, writable, vacuum_in_flight, salvage_allowed));
  BX_ASSIGN_OR_RETURN(CoreIndex core, mapped(open_core_index(dir, !writable), io_error_to_py_exception));
  if (admission.snapshot) {
    BX_TRY(mapped(install_admitted_snapshot(core, std::move(*admission.snapshot)), io_error_to_py_exception));
    admission.snapshot.reset();
  }
  return core;
}

// A read-only open that loaded while a checkpoint or vacuum published may
// hold a mix of two generations.
OpenStatus check_read_only_publication(const std::string& dir, const StoreFileStatus& fingerprints) {
  bool published = fingerprints_changed(dir, fingerprints);
  if (!published) {
    Result<std::optional<VacuumJournal>> journal = read_vacuum_journal(dir);
    published = journal.ok() && journal->has_value();
  }
  if (!published) {
    BX_ASSIGN_OR_RETURN(published, mapped(checkpoint_pending_exists(dir), os_error_for_io_kind));
  }
  if (published) return transient_state_error(std::string(kPublishedWhileLoadingText));
  return {};
}

// docs.bin for reading: what a read-only handle holds in place of a file of
// the writer's that it cannot open.
Result<File> probe_docs_file(const std::string& dir) { return File::open(store_file_path(dir, kDocsFile), {}); }

// wal.bin for appending (writable, created when missing) or for reading; a
// read-only handle never writes through it, so docs.bin serves when wal.bin
// cannot be opened.
OpenResult<File> open_log_file(const std::string& dir, bool writable) {
  const std::string path = store_file_path(dir, kWalFile);
  if (writable) return mapped(open_wal_file(path), os_error_for_io_kind);
  Result<File> wal = File::open(path, {});
  if (wal.ok()) return std::move(wal).value();
  return mapped(probe_docs_file(dir), os_error_for_io_kind);
}

// The second vacuum pass of a writable open: completes a journal that
// appeared after the first pass.
OpenStatus recover_vacuum_on_handle(const Brindlex& handle) {
  const WalHandleParts wal = handle.wal_parts();
  return mapped(recover_vacuum({handle.base_path, *handle.index, wal}), io_error_to_py_exception);
}

// The integrity step of a writable open, after its generation is recorded.
// The digest the loaded snapshot.bin was held to spares reading it again
// while the file is still the one loaded (`loaded`: its generation then).
OpenStatus verify_integrity_on_handle(const Brindlex& handle, bool salvaged, bool skip_verification, bool wal_nonempty,
                                      const std::optional<SnapshotDigest>& digest,
                                      const std::optional<SnapshotGeneration>& loaded) {
  const WalHandleParts wal = handle.wal_parts();
  std::optional<SnapshotDigest> known;
  if (digest && loaded && snapshot_generation(handle.base_path) == loaded) known = digest;
  return integrity_at_open({handle.base_path, *handle.index, wal, *handle.proc_lock}, salvaged, skip_verification,
                           wal_nonempty, known);
}

}  // namespace

namespace {

Result<void, PendingException> load_into(const std::string& dir, bool writable, bool salvage_allowed,
                                         LoadedIndex& loaded) {
  BX_ASSIGN_OR_RETURN(loaded.vacuum_in_flight, check_vacuum_journal(dir, writable));
  // A read-only open compares the store's files with these after loading,
  // and its refreshes compare with them later.
  if (!writable) loaded.fingerprints = store_file_status(dir);

  loaded.generation = snapshot_generation(dir);
  BX_ASSIGN_OR_RETURN(SnapshotAdmission admission,
                      admit(dir, writable, salvage_allowed, loaded.fingerprints ? &*loaded.fingerprints : nullptr));
  loaded.salvaged = admission.salvaged;
  loaded.digest = admission.digest;
  BX_ASSIGN_OR_RETURN(loaded.core, load_index(dir, writable, admission, loaded.vacuum_in_flight, salvage_allowed));

  // With records in the log the offset tables already hold rows that the
  // manifest never saw, so the integrity step leaves them out.
  Result<uint64_t> wal_len = file_len_or_zero(store_file_path(dir, kWalFile));
  loaded.wal_nonempty = wal_len.ok() && *wal_len != 0;
  Result<uint64_t> replayed = replay_wal(dir, loaded.core, writable, vacuum_journal_present);
  if (!replayed.ok()) return replay_error_to_py(replayed.error());
  loaded.wal_end = *replayed;
  return {};
}

}  // namespace

Result<LoadedIndex, PendingException> load_store_index(const std::string& dir, bool writable, bool salvage_allowed) {
  LoadedIndex loaded;
  try {
    BX_TRY(load_into(dir, writable, salvage_allowed, loaded));
  } catch (const std::bad_alloc&) {
    // The index may hold a hash table whose growth failed.
    abandon(loaded.core);
    throw;
  }
  return loaded;
}

Result<Brindlex, PendingException> open_store(std::string_view path, const BrindlexOptions& options) {
  const OpenProfileScope profile;
  const std::string dir(path);
  const bool writable = !options.open_readonly_wal;

  BX_TRY(ensure_store_dir(dir, writable));
  BX_ASSIGN_OR_RETURN(std::shared_ptr<ProcessLock> lock, open_lock_object(dir, options));
  // Declared before every other part of the open, so that on every path it
  // is released last: the process lock first, then the gate lock.
  BX_ASSIGN_OR_RETURN(ProcessLockHold guard, take_open_locks(lock, options));

  BX_TRY(recover_interrupted_publications(dir, writable, *lock));
  BX_ASSIGN_OR_RETURN(LoadedIndex loaded, load_store_index(dir, writable, env_bool(kAllowSnapshotSalvageSetting)));
  CoreIndex& core = loaded.core;
  const bool vacuum_in_flight = loaded.vacuum_in_flight;
  std::optional<StoreFileStatus>& fingerprints = loaded.fingerprints;
  if (!writable) BX_TRY(check_read_only_publication(dir, *fingerprints));

  ReplayCursor cursor;
  if (!writable) {
    cursor = {.active = true,
              .fingerprints = std::move(fingerprints),
              .wal_offset = loaded.wal_end,
              .snapshot = std::move(loaded.generation)};
  }
  BX_ASSIGN_OR_RETURN(File wal_file, open_log_file(dir, writable));

  Brindlex handle = assemble_store_handle({.base_path = dir,
                                           .proc_lock = lock,
                                           .core = std::move(core),
                                           .replay_cursor = std::move(cursor),
                                           .wal_file = std::move(wal_file)},
                                          options);
  // From here a failure takes the record apart (leaving both process-wide
  // registries) before the guard lets other writers in.
  if (writable) {
    if (OpenStatus recovered = recover_vacuum_on_handle(handle); !recovered.ok()) {
      close_handle(std::move(handle), nullptr);
      return std::move(recovered).error();
    }
  }
  record_loaded_generation(handle.index->index_lock, handle.base_path);
  if (writable) {
    OpenStatus verified = verify_integrity_on_handle(handle, loaded.salvaged, vacuum_in_flight, loaded.wal_nonempty,
                                                     loaded.digest, loaded.generation);
    if (!verified.ok()) {
      close_handle(std::move(handle), nullptr);
      return std::move(verified).error();
    }
  }
  return handle;
}

}  // namespace brindlex
