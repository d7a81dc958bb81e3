#include "storage/wal_replay.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "common/dcheck.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/store_files.h"
#include "index/index_invariants.h"
#include "index/insert_delete.h"
#include "index/settings.h"
#include "storage/wal.h"

namespace brindlex {

namespace {

constexpr std::string_view kGenerationRace =
    "wal.bin changed checkpoint/vacuum generation during replay; retry with a fresh reader";
constexpr std::string_view kDisappearedRace = "wal.bin disappeared during replay; reopen this reader";
constexpr std::string_view kShrankRace = "wal.bin shrank during replay; reopen this reader";

std::atomic<ReplayReadHook> g_read_hook{nullptr};

IoError race(std::string_view text) {
  return IoError(IoErrorKind::Interrupted, std::string(text), IoErrorReason::ReplayRace);
}

// One line on standard error, written in one piece so that lines of
// concurrent writers do not interleave.
void warn(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string blanks(size_t n) { return std::string(n, ' '); }

IoError corruption_error(uint64_t at, const std::string& reason) {
  const std::string gap = blanks(30);
  return IoError(IoErrorKind::InvalidData,
                 "Brindlex wal.bin is corrupt at byte " + std::to_string(at) + " (" + reason +
                     "). This is a complete record that" + gap +
                     "failed verification, not an interrupted append, so records after it cannot be" + gap +
                     "recovered either. The WAL has NOT been modified. Set " + kAllowWalSkipSetting.name + "=1" + gap +
                     "to open with everything from that byte on DISCARDED.");
}

IoError apply_error(uint64_t at, const std::string& cause) {
  const std::string gap = blanks(42);
  return IoError(IoErrorKind::InvalidData, "Brindlex wal.bin record at byte " + std::to_string(at) +
                                               " is committed but could not be applied (" + cause + ")." + gap +
                                               "The WAL has NOT been modified. Fix the cause (for example a lowered" +
                                               gap + "BRINDLEX_MAX_* limit), or set " + kAllowWalSkipSetting.name +
                                               "=1 to open while" + gap + "DISCARDING that acknowledged write.");
}

// A read-only replay whose start lies at or past the log's length `len`:
// nothing to read, but a log shorter than the start means it was reset.
Result<uint64_t> nothing_past_start(const std::string& dir, const StoreFileStatus& saved,
                                    VacuumJournalProbe journal_present, uint64_t start, uint64_t len) {
  BX_TRY(check_replay_generation(dir, saved, journal_present));
  if (len < start) return race(kShrankRace);
  return start;
}

}  // namespace

ReplayReadHook set_replay_read_hook(ReplayReadHook hook) {
  return g_read_hook.exchange(hook, std::memory_order_acq_rel);
}

Status check_replay_generation(const std::string& dir, const StoreFileStatus& saved,
                               VacuumJournalProbe journal_present) {
  const StoreFileStatus now = store_file_status(dir);
  if (now != saved) return race(kGenerationRace);
  if (now.checkpoint_pending.present) return race(kGenerationRace);
  BX_ASSIGN_OR_RETURN(const bool journal, journal_present(dir));
  if (journal) return race(kGenerationRace);
  return {};
}

Status apply_wal_entry(CoreIndex& index, const WalEntry& entry, uint64_t offset, bool allow_skip) {
  index.lock.assert_held_exclusive();
  if (const auto* del = std::get_if<WalEntry::Delete>(&entry.value)) {
    delete_by_external_id(index, del->id);
    return {};
  }
  const auto& add = std::get<WalEntry::Add>(entry.value);
  std::optional<StringSet> skip;
  if (add.skip_index.has_value()) skip.emplace(add.skip_index->begin(), add.skip_index->end());
  std::optional<std::string_view> title;
  if (add.title.has_value()) title = *add.title;
  // Limits were checked when the record was admitted; a lowered setting
  // must not refuse what was acknowledged.
  Status inserted = insert_document(index, {add.id, add.content, title, add.metadata, skip ? &*skip : nullptr}, false);
  if (inserted.ok()) return {};
  if (!allow_skip) return apply_error(offset, inserted.error().to_string());
  warn("Warning: Brindlex wal.bin record at byte " + std::to_string(offset) + " could not be applied (" +
       inserted.error().to_string() + "); skipping it because " + kAllowWalSkipSetting.name +
       " is set. THIS DISCARDS AN ACKNOWLEDGED WRITE.");
  return {};
}

Status apply_wal_batch(const std::string& dir, CoreIndex& index, const std::vector<CollectedWalEntry>& entries,
                       const StoreFileStatus& saved, VacuumJournalProbe journal_present, bool allow_skip) {
  index.lock.assert_held_exclusive();
  BX_TRY(check_replay_generation(dir, saved, journal_present));
  for (const CollectedWalEntry& e : entries) BX_TRY(apply_wal_entry(index, e.entry, e.offset, allow_skip));
  return {};
}

namespace {

// When a read-only replay applies what it reads: as it reads it, to the
// index of an open, which a failed open drops; or once every check has
// passed, to the index of a live handle.
enum class ReadOnlyApply { AsRead, AfterChecks };

Result<uint64_t> replay_log(const std::string& dir, CoreIndex& index, bool writable, uint64_t start,
                            const StoreFileStatus& saved, VacuumJournalProbe journal_present,
                            ReadOnlyApply read_only_apply) {
  const std::string path = store_file_path(dir, kWalFile);
  Result<FileMeta> meta = metadata(path);
  if (!meta.ok()) {
    if (meta.error().kind() != IoErrorKind::NotFound) return std::move(meta).error();
    if (writable) return start;
    BX_TRY(check_replay_generation(dir, saved, journal_present));
    if (start > 0) return race(kDisappearedRace);
    return start;
  }
  if (!writable && start >= meta->size) return nothing_past_start(dir, saved, journal_present, start, meta->size);

  // Writable: a torn tail is cut off through this handle.
  BX_ASSIGN_OR_RETURN(File file, File::open(path, {.read = true, .write = writable}));
  // Bytes appended after this point belong to the next replay.
  BX_ASSIGN_OR_RETURN(const uint64_t end, file.size());
  BX_TRY(check_size_limit(kWalFile, end, env_u64(kMaxWalBytesSetting)));
  const bool allow_skip = env_bool(kAllowWalSkipSetting);
  if (start > 0 && start >= end) {
    if (writable) return start;
    return nothing_past_start(dir, saved, journal_present, start, end);
  }

  WalRecordReader reader(file, start, end);
  uint64_t last_good = start;
  // Entries applied as they are read leave the memory of one record's
  // entries to the next, still warm; collected ones take fresh memory each.
  const bool apply_as_read = writable || read_only_apply == ReadOnlyApply::AsRead;
  std::vector<CollectedWalEntry> collected;
  std::vector<CollectedWalEntry> entries;  // of one record, or of one batch
  WalDamage damage;
  for (;;) {
    BX_ASSIGN_OR_RETURN(const WalRead read, reader.next(entries, damage));
    if (read == WalRead::End) break;
    if (read == WalRead::Entries) {
      if (apply_as_read) {
        for (const CollectedWalEntry& e : entries) {
          Status applied = apply_wal_entry(index, e.entry, e.offset, allow_skip);
          if (applied.ok()) continue;
          // Entries read past a peer's checkpoint need not apply: the race
          // is the news.
          if (!writable) BX_TRY(check_replay_generation(dir, saved, journal_present));
          return std::move(applied).error();
        }
      } else {
        for (CollectedWalEntry& e : entries) collected.push_back(std::move(e));
      }
      last_good = reader.position();
      continue;
    }
    const uint64_t at = reader.record_start();
    if (damage.complete && !allow_skip) {
      // A read-only reader whose offset predates a peer's checkpoint reads
      // whatever now lies there: the race, not the damage, is the news.
      if (!writable) BX_TRY(check_replay_generation(dir, saved, journal_present));
      return corruption_error(at, damage.reason);
    }
    if (!writable) break;
    warn("Warning: Brindlex wal.bin is corrupt or truncated near byte " + std::to_string(last_good) + " (" +
         damage.reason + "). Truncating to the last valid entry.");
    // Cut and synced before the open goes on, so that records appended
    // from now on follow the last good record and no replay meets the
    // torn bytes again.
    BX_TRY(file.set_len(last_good));
    BX_TRY(file.sync());
    return last_good;
  }
  if (writable) return last_good;

  if (ReplayReadHook hook = g_read_hook.load(std::memory_order_acquire)) hook(dir);
  // A peer's checkpoint empties the log; entries read from its old bytes
  // may belong to a generation the snapshot already holds.
  uint64_t now_len = 0;
  if (Result<FileMeta> now = metadata(path); now.ok()) {
    now_len = now->size;
  } else if (now.error().kind() != IoErrorKind::NotFound) {
    return std::move(now).error();
  }
  if (now_len < end) {
    return race("wal.bin shrank from " + std::to_string(end) + " to " + std::to_string(now_len) +
                " bytes during replay: a peer checkpointed while this read-only view was being assembled");
  }
  BX_TRY(apply_wal_batch(dir, index, collected, saved, journal_present, allow_skip));
  return last_good;
}

}  // namespace

Result<uint64_t> replay_wal(const std::string& dir, CoreIndex& index, bool writable,
                            VacuumJournalProbe journal_present) {
  index.lock.assert_held_exclusive();
  if (writable) return replay_wal_from(dir, index, true, 0, StoreFileStatus{});
  Result<uint64_t> replayed =
      replay_log(dir, index, false, 0, store_file_status(dir), journal_present, ReadOnlyApply::AsRead);
  BX_DCHECK(!replayed.ok() || index_invariants_hold(index, InvariantScope::kWhole));
  return replayed;
}

Result<uint64_t> replay_wal_from(const std::string& dir, CoreIndex& index, bool writable, uint64_t start,
                                 const StoreFileStatus& saved, VacuumJournalProbe journal_present) {
  index.lock.assert_held_exclusive();
  Result<uint64_t> replayed =
      replay_log(dir, index, writable, start, saved, journal_present, ReadOnlyApply::AfterChecks);
  BX_DCHECK(!replayed.ok() || index_invariants_hold(index, InvariantScope::kWhole));
  return replayed;
}

}  // namespace brindlex
