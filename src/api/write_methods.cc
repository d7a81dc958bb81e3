#include "api/write_methods.h"

#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/catch_up.h"
#include "api/gates.h"
#include "common/hash.h"
#include "common/saturating.h"
#include "index/admission.h"
#include "index/external_id.h"
#include "index/filter.h"
#include "index/filter_eval.h"
#include "index/insert_delete.h"
#include "index/record_readers.h"
#include "index/republish.h"
#include "storage/checkpoint.h"
#include "storage/record_codec.h"
#include "storage/wal.h"
#include "storage/wal_commit.h"

namespace brindlex {
namespace {

// Stored and logged for a document added without metadata.
constexpr std::string_view kNoMetadata = "{}";
constexpr std::string_view kBatchLengthMismatch = "ids and contents must have the same length";

PendingException value_error(std::string text) { return {ExceptionType::ValueError, std::move(text)}; }

// The OSError of a write that failed with `error` after its records were
// appended, once the log was taken back: `rollback` is how that went, and
// `committed` follows the error's text when it went well.
// An allocation failure (OutOfMemory) is a MemoryError, any other an OSError.
PendingException rolled_back_error(const IoError& error, const Status& rollback, std::string_view committed = {}) {
  const bool memory = error.kind() == IoErrorKind::OutOfMemory;
  PendingException raised{memory ? ExceptionType::MemoryError : ExceptionType::OSError, error.to_string()};
  if (!rollback.ok()) {
    raised.message += " (and rolling the WAL back failed: " + rollback.error().to_string() + ")";
  } else {
    raised.message += committed;
  }
  return raised;
}

// skip_index as the log and the insert take it: the names as given (an empty
// list stays present), and the set handed to insert_document, none when
// there is no name.
class SkipIndex {
 public:
  explicit SkipIndex(const std::optional<std::vector<std::string_view>>& given) {
    if (!given) return;
    names_.emplace(given->begin(), given->end());
    set_.insert(names_->begin(), names_->end());
  }
  std::optional<std::span<const std::string>> logged() const {
    if (!names_) return std::nullopt;
    return std::span<const std::string>(*names_);
  }
  const StringSet* skip_set() const { return set_.empty() ? nullptr : &set_; }

 private:
  std::optional<std::vector<std::string>> names_;
  StringSet set_;
};

// What the log phase leaves for the rest of a write.
struct LoggedChange {
  // The logical length of wal.bin before the first append: where a failed
  // apply takes the log back to.
  uint64_t base = 0;
  bool checkpoint_due = false;
};

// append(writer), where a failed allocation fails the append as any other
// failure does, so that the log is taken back.
template <class Append>
Result<uint64_t> append_or_out_of_memory(WalWriter& writer, Append& append) {
  try {
    return append(writer);
  } catch (const std::bad_alloc&) {
    return IoError(IoErrorKind::OutOfMemory, "out of memory while logging the change");
  }
}

// The log phase, under the WAL writer lock held exclusive: the appends that
// `append` makes (stopping at its first failure; it answers the bytes it
// appended), one commit, which writes them out to wal.bin, and on any
// failure of those the rollback to the length before. The index is not
// touched here, so a record reaches the index only once it is committed.
// REQUIRES: inside the write gate, which caught the handle up; no index lock
// held.
template <class Append>
Result<LoggedChange, PendingException> log_change(const Brindlex& handle, Append&& append) {
  handle.proc_lock->gate().assert_held_exclusive();
  handle.index->index_lock.assert_not_held();
  const WalHandleParts wal = handle.wal_parts();
  std::unique_lock lock(wal.wal.lock);
  WalWriter& writer = wal.wal.writer;
  // The logical length without a look at the file (a system call per
  // write): the write gate caught the handle up, so wal.bin ends at the
  // followed length, every commit leaves the buffer empty, and the gate and
  // the process lock (or the caller, with assume_external_process_lock) keep
  // every other writer out until the call is done.
  const uint64_t base = writer.followed_len();
  Result<uint64_t> appended = append_or_out_of_memory(writer, append);
  Status logged = appended.ok() ? commit_wal_append(wal) : Status(std::move(appended).error());
  if (!logged.ok()) return rolled_back_error(logged.error(), roll_back_wal(wal, base));
  const uint64_t len = saturating_add(base, *appended);
  writer.set_followed_len(len);
  return LoggedChange{base, handle.auto_persist_wal && len >= handle.persist_wal_threshold_bytes};
}

// Cuts the log back to `target` after an apply failed.
// REQUIRES: no index lock held (the WAL writer lock is never taken inside it).
Status roll_back_log(const Brindlex& handle, uint64_t target) {
  handle.index->index_lock.assert_not_held();
  const WalHandleParts wal = handle.wal_parts();
  std::unique_lock lock(wal.wal.lock);
  return roll_back_wal(wal, target);
}

// The steps of an apply where a failed allocation leaves the index unusable,
// as the MemoryError names them.
constexpr std::string_view kChangeOutOfMemory = "out of memory while the index was being changed";
constexpr std::string_view kPublishOutOfMemory = "out of memory while the change was being published";

// Runs `change` on the index, then publishes the result when it answers
// true, with the index lock held exclusive. A failed allocation that escapes
// either (after an insert's commit point the index may hold part of a
// document, and a hash table whose growth failed is corrupt; a publication
// may stop half done) discards the index (discard_damaged_index) and answers
// the step it failed in; nothing when all went well.
// REQUIRES: inside the write gate, the change logged; no index lock held.
template <class Change>
std::optional<std::string_view> change_and_publish(const Brindlex& handle, Change&& change) {
  handle.proc_lock->gate().assert_held_exclusive();
  handle.index->index_lock.assert_not_held();
  IndexHandleParts& index = *handle.index;
  std::unique_lock lock(index.index_lock);
  std::string_view step = kChangeOutOfMemory;
  try {
    if (change(index.core)) {
      step = kPublishOutOfMemory;
      republish(index);
    }
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    discard_damaged_index(handle);
  }
  return step;
}

// After a failed apply left the index unusable, the log taken back to where
// it was before the change (`rollback`: how that went): the store is loaded
// afresh (reload_store_index) and the call fails with `failure()`'s error,
// the reload's outcome added, nothing of it done. Only a failed rollback,
// which poisoned the handle, reloads nothing. The text is made last, once the
// handle agrees with the store again.
// REQUIRES: inside the write gate; no engine lock held.
template <class Failure>
PendingException fail_and_reload(const Brindlex& handle, const Status& rollback, Failure&& failure) {
  handle.proc_lock->gate().assert_held_exclusive();
  handle.index->index_lock.assert_not_held();
  Result<void, PendingException> reloaded;
  if (rollback.ok()) reloaded = reload_store_index(handle);
  const IoError error = failure();
  std::string text = error.to_string();
  if (rollback.ok()) {
    text += reloaded.ok() ? "; the index was reloaded from the store"
                          : "; reloading the index from the store failed (" + reloaded.error().message +
                                "), and the next call retries it";
  }
  return rolled_back_error(IoError(error.kind(), std::move(text)), rollback);
}

// fail_and_reload after change_and_publish discarded the index in `step`:
// a MemoryError.
PendingException fail_discarded(const Brindlex& handle, std::string_view step, uint64_t base) {
  return fail_and_reload(handle, roll_back_log(handle, base),
                         [&] { return IoError(IoErrorKind::OutOfMemory, std::string(step)); });
}

// Takes the log back to `target` and, when `kept` documents of a failed
// batch stay in the index, appends and commits their records again
// (`append`), as a failed allocation fails any other append. Answers whether
// the kept documents are logged; when not, the log is back at `target` and
// the index holds documents that it lacks. Fails when a rollback fails,
// which poisons the handle.
// REQUIRES: no index lock held.
template <class Append>
Result<bool> relog_prefix(const Brindlex& handle, uint64_t target, size_t kept, Append&& append) {
  handle.index->index_lock.assert_not_held();
  const WalHandleParts wal = handle.wal_parts();
  std::unique_lock lock(wal.wal.lock);
  BX_TRY(roll_back_wal(wal, target));
  if (kept == 0) return true;
  WalWriter& writer = wal.wal.writer;
  Result<uint64_t> appended = append_or_out_of_memory(writer, append);
  Status logged = appended.ok() ? commit_wal_append(wal) : Status(std::move(appended).error());
  if (logged.ok()) {
    writer.set_followed_len(*appended > UINT64_MAX - target ? UINT64_MAX : target + *appended);
    return true;
  }
  BX_TRY(roll_back_wal(wal, target));
  return false;
}

Result<void, PendingException> run_checkpoint(const Brindlex& handle) {
  const WalHandleParts wal = handle.wal_parts();
  if (Status done = checkpoint({handle.base_path, *handle.index, wal, *handle.proc_lock}); !done.ok()) {
    return io_error_to_py_exception(done.error());
  }
  return {};
}

// The checkpoint phase: runs with the gate held and no engine lock. A failure
// leaves the change in effect; the call still reports it.
Result<void, PendingException> checkpoint_if_due(const Brindlex& handle, const LoggedChange& logged) {
  if (!logged.checkpoint_due) return {};
  return run_checkpoint(handle);
}

// Appends the records of `count` entries, behind a batch header when there
// are several, so that a replay applies them all or none. `entry(k)` is the
// k-th entry (a WalAddView or a WalEntry); `appended(k, bytes)` hears of the
// bytes appended up to and including the k-th record. Answers the bytes
// appended in all.
template <class EntryAt, class Appended>
Result<uint64_t> append_records(WalWriter& writer, size_t count, EntryAt&& entry, Appended&& appended) {
  auto encode = [&](size_t k) {
    if constexpr (std::is_same_v<std::decay_t<decltype(entry(k))>, WalAddView>) {
      return encode_wal_add_record(writer, entry(k));
    } else {
      return encode_wal_record(writer, entry(k));
    }
  };
  uint64_t total = 0;
  if (count > 1) {
    uint64_t bytes = 0;
    for (size_t k = 0; k < count; ++k) bytes += wal_frame_bytes(entry(k));
    if (count > UINT32_MAX) return IoError(IoErrorKind::InvalidInput, "a WAL batch holds at most 4294967295 records");
    BX_ASSIGN_OR_RETURN(total, append_wal_batch_header(writer, {static_cast<uint32_t>(count), bytes}));
  }
  for (size_t k = 0; k < count; ++k) {
    BX_ASSIGN_OR_RETURN(const uint64_t size, encode(k));
    total += size;
    appended(k, total);
  }
  return total;
}

void ignore_progress(size_t, uint64_t) {}

// Logs the Delete entries in order, applies them and publishes once, then
// the checkpoint phase.
// REQUIRES: inside the write gate; every entry a Delete.
Result<void, PendingException> log_and_apply_deletes(const Brindlex& handle, std::span<const WalEntry> deletes) {
  handle.proc_lock->gate().assert_held_exclusive();
  auto append = [&](WalWriter& writer) {
    return append_records(
        writer, deletes.size(), [&](size_t k) -> const WalEntry& { return deletes[k]; }, ignore_progress);
  };
  BX_ASSIGN_OR_RETURN(const LoggedChange logged, log_change(handle, append));
  if (std::optional<std::string_view> damaged = change_and_publish(handle, [&](CoreIndex& core) {
        for (const WalEntry& entry : deletes) delete_by_external_id(core, std::get<WalEntry::Delete>(entry.value).id);
        return true;
      })) {
    return fail_discarded(handle, *damaged, logged.base);
  }
  return checkpoint_if_due(handle, logged);
}

}  // namespace

Result<void, PendingException> add_document(const Brindlex& handle, std::string_view id, std::string_view content,
                                            std::optional<std::string_view> title,
                                            std::optional<std::string_view> metadata,
                                            const std::optional<std::vector<std::string_view>>& skip_index) {
  BX_ASSIGN_OR_RETURN(GateHold gate, acquire_write_gate(handle));
  const std::string_view meta = metadata.value_or(kNoMetadata);
  IndexHandleParts& index = *handle.index;
  JsonValue object;  // the metadata as admission read it
  {
    // Admission first: a document that could never be added is refused even
    // when its id is already present.
    std::shared_lock lock(index.index_lock);
    if (std::optional<std::string> refused = admit_document(index.core, id, content.size(), title, meta, &object)) {
      return value_error(std::move(*refused));
    }
    if (find_row_by_external_id(index.core, id)) return {};
  }

  const SkipIndex skip(skip_index);
  const WalAddView record{id, content, title, meta, skip.logged()};
  auto append = [&](WalWriter& writer) { return encode_wal_add_record(writer, record); };
  BX_ASSIGN_OR_RETURN(const LoggedChange logged, log_change(handle, append));
  const DocumentInput doc{id, content, title, meta, skip.skip_set(), &object};
  Status inserted;
  // A failed insert (an allocation failure before the commit point among
  // them) leaves the index as it was.
  if (std::optional<std::string_view> damaged = change_and_publish(handle, [&](CoreIndex& core) {
        inserted = insert_document(core, doc, true);
        return inserted.ok();
      })) {
    return fail_discarded(handle, *damaged, logged.base);
  }
  if (!inserted.ok()) return rolled_back_error(inserted.error(), roll_back_log(handle, logged.base));
  return checkpoint_if_due(handle, logged);
}

Result<void, PendingException> add_batch_core(const Brindlex& handle, std::span<const std::string_view> ids,
                                              std::span<const std::string_view> contents,
                                              const std::optional<std::vector<std::optional<std::string_view>>>& titles,
                                              const std::optional<std::vector<std::string_view>>& metadatas,
                                              const std::optional<std::vector<std::string_view>>& skip_index) {
  if (ids.size() != contents.size()) return value_error(std::string(kBatchLengthMismatch));
  BX_ASSIGN_OR_RETURN(GateHold gate, acquire_write_gate(handle));
  // Elements beyond the batch are ignored; missing ones mean no title and
  // no metadata.
  auto title_of = [&](size_t i) -> std::optional<std::string_view> {
    if (titles && i < titles->size()) return (*titles)[i];
    return std::nullopt;
  };
  auto metadata_of = [&](size_t i) -> std::string_view {
    return metadatas && i < metadatas->size() ? (*metadatas)[i] : kNoMetadata;
  };

  // The documents to add, in batch order: every one admitted, then a later
  // repeat of an id in the batch and an id already present left out.
  std::vector<size_t> kept;
  kept.reserve(ids.size());
  // The metadata objects as admission read them, which the insert takes.
  std::vector<JsonValue> objects(ids.size());
  IndexHandleParts& index = *handle.index;
  {
    std::shared_lock lock(index.index_lock);
    absl::flat_hash_set<std::string_view, FxStringHash> seen;
    seen.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      if (std::optional<std::string> refused =
              admit_document(index.core, ids[i], contents[i].size(), title_of(i), metadata_of(i), &objects[i])) {
        return value_error(std::move(*refused));
      }
      if (!seen.insert(ids[i]).second || find_row_by_external_id(index.core, ids[i])) continue;
      kept.push_back(i);
    }
  }

  const SkipIndex skip(skip_index);
  auto record_of = [&](size_t k) {
    const size_t i = kept[k];
    return WalAddView{ids[i], contents[i], title_of(i), metadata_of(i), skip.logged()};
  };
  // The first `count` documents kept, as one batch.
  auto append_first = [&](size_t count) {
    return [&, count](WalWriter& writer) { return append_records(writer, count, record_of, ignore_progress); };
  };
  // Built before the log phase: a failed allocation between it and the
  // insert would leave records logged that no one takes back.
  std::vector<DocumentInput> docs;
  docs.reserve(kept.size());
  for (size_t i : kept) {
    docs.push_back({ids[i], contents[i], title_of(i), metadata_of(i), skip.skip_set(), &objects[i]});
  }
  // Committed even when nothing is left to append.
  BX_ASSIGN_OR_RETURN(const LoggedChange logged, log_change(handle, append_first(kept.size())));
  if (kept.empty()) return {};

  BatchInsert result;
  // Published also after a failed insert: the documents inserted before it
  // stay, so they must become visible.
  if (std::optional<std::string_view> damaged = change_and_publish(handle, [&](CoreIndex& core) {
        result = insert_documents(core, docs, true);
        return true;
      })) {
    return fail_discarded(handle, *damaged, logged.base);
  }
  const size_t inserted = result.done;
  const Status& failed = result.status;
  if (!failed.ok()) {
    // The batch's header announced every document: the log is taken back
    // and logs the inserted ones again as a batch of their own.
    Result<bool> relogged = relog_prefix(handle, logged.base, inserted, append_first(inserted));
    if (!relogged.ok()) return rolled_back_error(failed.error(), Status(std::move(relogged).error()));
    // The index holds documents that the log lacks: none of the batch stays.
    if (!*relogged) return fail_and_reload(handle, Status(), [&] { return failed.error(); });
    return rolled_back_error(
        failed.error(), Status(),
        " (the first " + std::to_string(inserted) + " document(s) of the batch were committed; the rest were not)");
  }
  return checkpoint_if_due(handle, logged);
}

Result<void, PendingException> delete_document(const Brindlex& handle, std::string_view id) {
  BX_ASSIGN_OR_RETURN(GateHold gate, acquire_write_gate(handle));
  {
    std::shared_lock lock(handle.index->index_lock);
    if (!find_row_by_external_id(handle.index->core, id)) return {};
  }
  const WalEntry record{WalEntry::Delete{std::string(id)}};
  return log_and_apply_deletes(handle, std::span(&record, 1));
}

Result<uint64_t, PendingException> delete_by_filter(const Brindlex& handle, std::string_view filter_json) {
  Result<FilterValue, std::string> filter = parse_filter(filter_json);
  if (!filter.ok()) return value_error(std::move(filter).error());
  BX_ASSIGN_OR_RETURN(GateHold gate, acquire_write_gate(handle));

  // The live ids the filter selects, in ascending row order.
  std::vector<WalEntry> deletes;
  {
    const CoreIndex& core = handle.index->core;
    std::shared_lock lock(handle.index->index_lock);
    eval_filter_bitmap(core, *filter).for_each([&](Row row) {
      std::string id = read_external_id(core, row);
      if (!id.empty() && core.ext_to_int.contains(external_id_hash(id))) {
        deletes.push_back({WalEntry::Delete{std::move(id)}});
      }
    });
  }
  if (deletes.empty()) return uint64_t{0};
  BX_TRY(log_and_apply_deletes(handle, deletes));
  return uint64_t{deletes.size()};
}

Result<void, PendingException> persist_store(const Brindlex& handle) {
  BX_ASSIGN_OR_RETURN(GateHold gate, acquire_write_gate(handle));
  return run_checkpoint(handle);
}

}  // namespace brindlex
