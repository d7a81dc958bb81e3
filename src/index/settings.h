// Environment settings: the three readers through which every BRINDLEX_<NAME>
// variable is read, and the settings of the index and the search with their
// defaults and clamps.
//
// The readers cache nothing: each call reads the environment as it is then,
// so the caller decides when a setting is read (at open, on every call, once
// per process). glibc's getenv is not safe against a concurrent setenv, which
// Python's os.environ performs under the interpreter lock; so a call from
// Python takes an EnvironmentSnapshot at its start, while it holds that lock,
// and every setting the call reads later on its thread, with the lock
// released, comes from the snapshot: the environment as it was when the call
// began.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace brindlex {

// The environment's "BRINDLEX_..." entries, in force for the reads of the
// constructing thread until it is destroyed (snapshots nest). Only the list
// is copied: setenv copies each value it is given and never frees the
// entries it replaces or removes, so the texts stay valid. Every setting
// bears the prefix, so a call that reads several settings per document
// scans the whole environment once, at the snapshot.
// REQUIRES: construction where no setenv runs concurrently; destruction in
// reverse order of construction on the same thread.
class EnvironmentSnapshot {
 public:
  EnvironmentSnapshot();
  ~EnvironmentSnapshot();
  EnvironmentSnapshot(const EnvironmentSnapshot&) = delete;
  EnvironmentSnapshot& operator=(const EnvironmentSnapshot&) = delete;

  // The value of `name` in the snapshot, or nullptr.
  // REQUIRES: `name` starts with kSettingPrefix.
  const char* value(const char* name) const;

  static constexpr std::string_view kSettingPrefix = "BRINDLEX_";

 private:
  // Most environments set few settings; more take `spill`.
  static constexpr size_t kInline = 16;
  const char* inline_[kInline];
  std::vector<const char*> spill_;
  const char* const* entries_ = nullptr;
  size_t count_ = 0;
  const EnvironmentSnapshot* previous_;
};

// An unset variable, or one whose value is not valid UTF-8, gives `default_value`.
// Otherwise the value is trimmed of Unicode White_Space at both ends and:
// - env_bool: true exactly when it is, ASCII-case-insensitively, "1", "on",
//   "yes" or "true"; false for anything else, the empty value included (a set
//   variable never gives the default);
// - env_u64: an optional "+" and one or more ASCII digits that fit 64 bits,
//   else the default;
// - env_f64: a decimal number (optional sign, digits with an optional point,
//   optional exponent) or "inf", "infinity", "nan" in any case, rounded to the
//   nearest double (overflow to infinity, underflow to zero), else the
//   default. No range check: infinities and NaN come back as parsed.
bool env_bool(const char* name, bool default_value);
uint64_t env_u64(const char* name, uint64_t default_value);
double env_f64(const char* name, double default_value);

// The variable's value trimmed of White_Space, or nothing when it is unset or
// not valid UTF-8; for settings that name a choice rather than a number or a
// flag. The view points into the environment: use it at once.
std::optional<std::string_view> setting_text(const char* name);
// Whether s equals `lower`, an ASCII-lower-case text, with the ASCII letters
// of s folded to lower case (a length difference means unequal).
bool equals_ascii_lower(std::string_view s, std::string_view lower);

// Float to unsigned 64-bit with saturation: NaN and values below 1 give 0
// (after truncation toward zero), values from 2^64 up (+infinity) give 2^64 - 1.
uint64_t saturating_f64_to_u64(double value);

// Hard caps of the admission limits; the record readers cap what they read
// back at the same numbers.
inline constexpr uint64_t kMaxContentBytes = 100'000'000;
inline constexpr uint64_t kMaxFieldBytes = 10'000'000;

// A setting: its variable and the value it has when unset or unreadable
// (see the readers above). It stands for its variable's name where a name is
// wanted.
template <class T>
struct Setting {
  const char* name;
  T default_value;
  constexpr operator const char*() const { return name; }
};
// A setting without one default value: a choice that is unset by default
// (read by setting_text), or a number whose default the caller derives.
struct SettingName {
  const char* name;
  constexpr operator const char*() const { return name; }
};

bool env_bool(const Setting<bool>& setting);
uint64_t env_u64(const Setting<uint64_t>& setting);
double env_f64(const Setting<double>& setting);

// Every setting the engine reads, with its default; where and when each is
// read is said at its reader.
// The index and the search (their readers below).
inline constexpr Setting<uint64_t> kMaxContentBytesSetting{"BRINDLEX_MAX_CONTENT_BYTES", kMaxContentBytes};
inline constexpr Setting<uint64_t> kMaxFieldBytesSetting{"BRINDLEX_MAX_FIELD_BYTES", kMaxFieldBytes};
inline constexpr Setting<double> kCapacityGrowthSetting{"BRINDLEX_CAPACITY_GROWTH", 1.5};
inline constexpr Setting<uint64_t> kReverseReuseMaxCapacitySetting{"BRINDLEX_REVERSE_REUSE_MAX_CAPACITY", 1'000'000};
inline constexpr Setting<uint64_t> kMaxDocsFileBytesSetting{"BRINDLEX_MAX_DOCS_FILE_BYTES", 68'719'476'736};  // 64 GiB
inline constexpr Setting<uint64_t> kMaxSideFileBytesSetting{"BRINDLEX_MAX_SIDE_FILE_BYTES", 17'179'869'184};  // 16 GiB
inline constexpr Setting<uint64_t> kMaxOffsetSlotsSetting{"BRINDLEX_MAX_OFFSET_SLOTS", 100'000'000};
inline constexpr Setting<double> kFoldBalanceSetting{"BRINDLEX_FOLD_BALANCE", 4.0};
inline constexpr Setting<uint64_t> kFoldMinDeltaSetting{"BRINDLEX_FOLD_MIN_DELTA", 256};
inline constexpr Setting<bool> kDeferReclaimSetting{"BRINDLEX_DEFER_RECLAIM", false};
inline constexpr Setting<bool> kEnableWandSetting{"BRINDLEX_ENABLE_WAND", false};
inline constexpr Setting<bool> kDisableTfPostingsSetting{"BRINDLEX_DISABLE_TF_POSTINGS", false};
inline constexpr Setting<bool> kDisablePhraseRerankSetting{"BRINDLEX_DISABLE_PHRASE_RERANK", false};
inline constexpr Setting<uint64_t> kPhraseRerankMultSetting{"BRINDLEX_PHRASE_RERANK_MULT", 2};
inline constexpr SettingName kDeferredPhrasePoolSetting{"BRINDLEX_DEFERRED_PHRASE_POOL"};
// The log and the snapshot: storage/wal_replay.h, storage/snapshot_loader.h.
inline constexpr Setting<uint64_t> kMaxWalBytesSetting{"BRINDLEX_MAX_WAL_BYTES", 17'179'869'184};  // 16 GiB
inline constexpr Setting<bool> kAllowWalSkipSetting{"BRINDLEX_ALLOW_WAL_SKIP", false};
inline constexpr Setting<uint64_t> kMaxSnapshotBytesSetting{"BRINDLEX_MAX_SNAPSHOT_BYTES", 17'179'869'184};  // 16 GiB
// The log's writer and flusher, the checkpoint's failpoint and the process
// lock: api/store_handle.h, storage/wal_flusher.h, storage/checkpoint.h,
// storage/process_lock.h.
inline constexpr Setting<uint64_t> kWalBufferBytesSetting{"BRINDLEX_WAL_BUFFER_BYTES", 4'194'304};  // 4 MiB
inline constexpr Setting<uint64_t> kWalSyncIntervalMsSetting{"BRINDLEX_WAL_SYNC_INTERVAL_MS", 250};
inline constexpr Setting<uint64_t> kPersistWalThresholdBytesSetting{"BRINDLEX_PERSIST_WAL_THRESHOLD_BYTES",
                                                                    268'435'456};
inline constexpr Setting<uint64_t> kWalFlusherTickMsSetting{"BRINDLEX_WAL_FLUSHER_TICK_MS", 20};
inline constexpr SettingName kPersistFailStageSetting{"BRINDLEX_PERSIST_FAIL_STAGE"};
inline constexpr Setting<uint64_t> kProcLockTimeoutMsSetting{"BRINDLEX_PROC_LOCK_TIMEOUT_MS", 5000};
inline constexpr Setting<uint64_t> kProcLockSleepBackoffUsSetting{"BRINDLEX_PROC_LOCK_SLEEP_BACKOFF_US", 50};
// The open's admission of the snapshot: api/snapshot_admission.h.
inline constexpr Setting<bool> kAllowSnapshotSalvageSetting{"BRINDLEX_ALLOW_SNAPSHOT_SALVAGE", false};
inline constexpr Setting<bool> kAllowIntegrityRepairSetting{"BRINDLEX_ALLOW_INTEGRITY_REPAIR", true};
// The vacuum: vacuum/run.h, vacuum/journal.h.
inline constexpr Setting<bool> kVacuumInPlaceSetting{"BRINDLEX_VACUUM_IN_PLACE", false};
inline constexpr Setting<uint64_t> kVacuumDrainMsSetting{"BRINDLEX_VACUUM_DRAIN_MS", 1000};
inline constexpr SettingName kVacuumFailStageSetting{"BRINDLEX_VACUUM_FAIL_STAGE"};

// Read on every admission check and every insert that checks limits.
// content limit = min(BRINDLEX_MAX_CONTENT_BYTES, kMaxContentBytes): the
// setting can lower the limit, never raise it.
uint64_t content_limit();
// field limit (id, title, metadata) = min(BRINDLEX_MAX_FIELD_BYTES, kMaxFieldBytes).
uint64_t field_limit();

// Read once per handle when its CoreIndex is opened.
// BRINDLEX_CAPACITY_GROWTH, raised to 1.05 when smaller or NaN.
double capacity_growth();
// BRINDLEX_REVERSE_REUSE_MAX_CAPACITY.
uint64_t reverse_reuse_max_capacity();

// Read at every writable open.
// BRINDLEX_MAX_DOCS_FILE_BYTES.
uint64_t max_docs_file_bytes();
// BRINDLEX_MAX_SIDE_FILE_BYTES.
uint64_t max_side_file_bytes();
// BRINDLEX_MAX_OFFSET_SLOTS.
uint64_t max_offset_slots();

// OK when the file `file` of `size` bytes is within its sane `limit`;
// otherwise InvalidData "{file} exceeds sane limit: {size} bytes > {limit} bytes".
Status check_size_limit(std::string_view file, uint64_t size, uint64_t limit);

// Read once per handle at open by the store handle.
// BRINDLEX_FOLD_BALANCE, clamped into 0.05 .. 1000; NaN stays NaN.
double fold_balance();
// BRINDLEX_FOLD_MIN_DELTA; 0 becomes 1.
uint64_t fold_min_delta();

// BRINDLEX_DEFER_RECLAIM, read by the first call in the process (the first
// retirement of a view) and kept until the process ends.
bool defer_reclaim_enabled();

// Read on every call of the search that uses them.
// BRINDLEX_ENABLE_WAND: every BM25 top-k selection with k > 0.
bool enable_wand();
// BRINDLEX_DISABLE_TF_POSTINGS: every search_bm25 call whose index has usable
// term-frequency postings.
bool disable_tf_postings();
// BRINDLEX_DISABLE_PHRASE_RERANK: every search call.
bool disable_phrase_rerank();
// BRINDLEX_PHRASE_RERANK_MULT: every search call.
uint64_t phrase_rerank_mult();
// BRINDLEX_DEFERRED_PHRASE_POOL (default max(rerank_pool, 1)): every search
// call that takes the deferred re-rank.
uint64_t deferred_phrase_pool(uint64_t rerank_pool);

}  // namespace brindlex
