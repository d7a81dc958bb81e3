#include "api/maintenance.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "api/gates.h"
#include "common/file.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "index/bsi.h"
#include "index/data_files.h"
#include "index/republish.h"
#include "index/settings.h"
#include "storage/checkpoint.h"
#include "storage/generation_registry.h"
#include "storage/handle_health.h"
#include "storage/wal_replay.h"
#include "vacuum/journal.h"
#include "vacuum/run.h"

namespace brindlex {
namespace {

// A journal from the commit point up to the replaced snapshot: the data
// files on disk are already the new ones, the handle's state is not.
bool past_commit_point(const std::string& dir) {
  Result<std::optional<VacuumJournal>> journal = read_vacuum_journal(dir);
  if (!journal.ok() || !journal->has_value()) return false;
  const VacuumStage stage = (*journal)->stage;
  return stage >= VacuumStage::ReplacingFiles && stage <= VacuumStage::SnapshotReplaced;
}

// A signed 128-bit decimal with an optional "+" or "-" and nothing else;
// nothing when the text is not one or its value is out of range.
std::optional<__int128> parse_i128(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  using u128 = unsigned __int128;
  const u128 limit = (u128{1} << 127) - (negative ? 0 : 1);
  u128 magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // -2^127 has no positive counterpart: negate in unsigned arithmetic.
  return negative ? static_cast<__int128>(u128{0} - magnitude) : static_cast<__int128>(magnitude);
}

}  // namespace

Result<bool, PendingException> vacuum_store(const Brindlex& handle) {
  Result<GateHold, PendingException> gate = acquire_write_gate(handle);
  if (!gate.ok()) return std::move(gate).error();
  {
    std::lock_guard<std::mutex> readers(*handle.reader_mutex);
    if (handle.open_readers->load() != 0) return false;
  }
  {
    std::shared_lock<IndexLock> shared(handle.index->index_lock);
    if (handle.index->core.deleted.empty()) return false;
  }
  const WalHandleParts wal = handle.wal_parts();
  Result<bool> ran = run_vacuum({handle.base_path, *handle.index, *handle.reader_mutex, *handle.open_readers,
                                 *handle.vacuum_epoch, wal, *handle.proc_lock});
  if (ran.ok()) return *ran;
  if (!past_commit_point(handle.base_path)) {
    // The files on disk are a coherent store (the old one, or the new one
    // once the log was emptied): other handles may write again.
    handle.proc_lock->set_publication_flag(0);
    return io_error_to_py_exception(ran.error());
  }
  // The publication flag stays set until a writable open rolls forward.
  std::string text = vacuum_commit_point_text(ran.error());
  poison_handle(*handle.poison, PoisonCause::VacuumPastCommitPoint, text);
  return recovery_required_error(std::move(text));
}

Result<bool, PendingException> refresh_readonly(const Brindlex& handle) {
  if (!handle.open_readonly_wal) {
    // The write gate catches a writable handle up with the other writers.
    BX_TRY(acquire_write_gate(handle));
    return true;
  }
  ReplayCursorCell& cell = *handle.replay_cursor;
  std::unique_lock<std::shared_mutex> cursor_hold(cell.lock);
  ReplayCursor& cursor = cell.cursor;
  if (!cursor.active || !cursor.fingerprints) return false;
  // Another handle's checkpoint or vacuum has published: the log no longer
  // continues what this handle loaded.
  if (snapshot_generation(handle.base_path) != cursor.snapshot) return false;
  std::unique_lock<IndexLock> exclusive(handle.index->index_lock);
  Result<uint64_t> replayed = replay_wal_from(handle.base_path, handle.index->core, false, cursor.wal_offset,
                                              *cursor.fingerprints, vacuum_journal_present);
  if (!replayed.ok()) {
    if (replayed.error().reason() == IoErrorReason::ReplayRace) return false;
    return io_error_to_py_exception(replayed.error());
  }
  if (*replayed != cursor.wal_offset) {
    republish(*handle.index);
    exclusive.unlock();
    cursor.wal_offset = *replayed;
  }
  return true;
}

Result<IntegrityReport, PendingException> verify_store_integrity(const Brindlex& handle, bool flush) {
  BX_TRY(ensure_opened_here(handle));
  BX_TRY(ensure_healthy(*handle.poison));
  Result<IntegrityReport> report = IoError(IoErrorKind::Other, "");
  if (flush) {
    Result<GateHold, PendingException> gate = acquire_write_gate(handle);
    if (!gate.ok()) return std::move(gate).error();
    const WalHandleParts wal = handle.wal_parts();
    if (Status published = checkpoint({handle.base_path, *handle.index, wal, *handle.proc_lock}); !published.ok()) {
      return io_error_to_py_exception(published.error());
    }
    report = verify_integrity_manifest(handle.base_path, false);
  } else {
    std::shared_lock<IndexLock> shared(handle.index->index_lock);
    bool unpublished = false;
    {
      std::shared_lock<std::shared_mutex> wal_hold(handle.wal->lock);
      const Result<uint64_t> file_len = handle.wal->writer.file_len();
      unpublished = (file_len.ok() && *file_len != 0) || handle.wal->writer.buffered_bytes() != 0;
    }
    // Records not yet in the snapshot may have written rows past the slots
    // the manifest covers.
    report = verify_integrity_manifest(handle.base_path, unpublished);
  }
  if (!report.ok()) return io_error_to_py_exception(report.error());
  return std::move(report).value();
}

Result<bool, PendingException> prewarm_delete_path(const Brindlex& handle) {
  Result<GateHold, PendingException> gate = acquire_write_gate(handle);
  if (!gate.ok()) return std::move(gate).error();
  std::unique_lock<IndexLock> exclusive(handle.index->index_lock);
  CoreIndex& core = handle.index->core;
  if (!core.bsi_may_hold_deleted) return false;
  for (auto& entry : core.field_bsi) {
    BitSlicedIndex& index = entry.second;
    const RowSet stale = index.existence() - core.valid;
    stale.for_each([&index](Row row) { bsi_remove(index, row); });
  }
  core.bsi_may_hold_deleted = false;
  return true;
}

FoldStats debug_fold_stats(const Brindlex& handle) {
  const IndexHandleParts& index = *handle.index;
  return {.last_fold_cost_us = index.last_fold_cost_us.load(),
          .publish_cost_since_fold_us = index.publish_cost_since_fold_us.load(),
          .fold_balance_x1000 = saturating_f64_to_u64(index.fold_balance * 1000.0)};
}

DeltaStats debug_delta_stats(const Brindlex& handle) {
  std::shared_lock<IndexLock> shared(handle.index->index_lock);
  const DeltaSegment& delta = handle.index->core.delta;
  return {.doc_offsets_len = delta.doc_offsets.size(),
          .deleted_since_fold_len = delta.deleted_since_fold.cardinality()};
}

Result<__int128, IoError> read_store_version(const std::string& base_path) {
  Result<std::string> text = read_file(store_file_path(base_path, kVersionFile));
  if (!text.ok()) {
    if (text.error().kind() == IoErrorKind::NotFound) return __int128{0};
    return std::move(text).error();
  }
  if (!is_valid_utf8(*text)) return IoError(IoErrorKind::InvalidData, ".version is not valid UTF-8");
  return parse_i128(trim_white_space(*text)).value_or(0);
}

}  // namespace brindlex
