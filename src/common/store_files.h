// The catalogue of a store directory: the name of every file the engine
// creates, reads or removes there, the seven data files as an enum over one
// table of names, the path helper, and the status of the files whose
// replacement a reader must notice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace brindlex {

// The data files (their format: index/data_files.h), in the store's file
// order: each record file, then its offsets file if it has one. Every walk
// over them takes this order (the integrity manifest, the vacuum, the file
// status, the index's growth of its files) but the index's opening, mapping
// and syncing of them, which take kMappingOrder.
enum class DataFileId : uint8_t { Docs, Ids, IdsOffsets, Titles, TitlesOffsets, Metadata, MetaOffsets };
inline constexpr size_t kDataFileCount = 7;
constexpr size_t data_file_index(DataFileId id) { return static_cast<size_t>(id); }
// Every DataFileId, in file order.
inline constexpr std::array<DataFileId, kDataFileCount> kDataFileIds = [] {
  std::array<DataFileId, kDataFileCount> ids{};
  for (size_t i = 0; i < kDataFileCount; ++i) ids[i] = static_cast<DataFileId>(i);
  return ids;
}();

// The order in which the index opens, maps and syncs its data files: the
// metadata's offsets before its records, as the open and the checkpoint have
// always taken them (a fault that fails both reports the same file first).
inline constexpr std::array<DataFileId, kDataFileCount> kMappingOrder = {
    DataFileId::Docs,          DataFileId::Ids,         DataFileId::IdsOffsets, DataFileId::Titles,
    DataFileId::TitlesOffsets, DataFileId::MetaOffsets, DataFileId::Metadata};

inline constexpr std::string_view kDocsFile = "docs.bin";
inline constexpr std::string_view kIdsFile = "ids.bin";
inline constexpr std::string_view kIdsOffsetsFile = "ids_offsets.bin";
inline constexpr std::string_view kTitlesFile = "titles.bin";
inline constexpr std::string_view kTitlesOffsetsFile = "titles_offsets.bin";
inline constexpr std::string_view kMetadataFile = "metadata.bin";
inline constexpr std::string_view kMetaOffsetsFile = "meta_offsets.bin";

// The names by DataFileId, and so in file order.
inline constexpr std::array<std::string_view, kDataFileCount> kDataFileNames = {
    kDocsFile, kIdsFile, kIdsOffsetsFile, kTitlesFile, kTitlesOffsetsFile, kMetadataFile, kMetaOffsetsFile,
};

// A record file whose records are found through slots, and its offsets file.
// docs.bin has none: the index keeps the offsets of its records.
struct SlottedFile {
  DataFileId records;
  DataFileId offsets;
};
inline constexpr std::array<SlottedFile, 3> kSlottedFiles = {{
    {DataFileId::Ids, DataFileId::IdsOffsets},
    {DataFileId::Titles, DataFileId::TitlesOffsets},
    {DataFileId::Metadata, DataFileId::MetaOffsets},
}};

constexpr std::string_view data_file_name(DataFileId id) { return kDataFileNames[data_file_index(id)]; }
// The offsets file of a record file; none for docs.bin (and for an offsets
// file).
constexpr std::optional<DataFileId> offsets_file_of(DataFileId records) {
  for (const SlottedFile& slotted : kSlottedFiles) {
    if (slotted.records == records) return slotted.offsets;
  }
  return std::nullopt;
}
constexpr bool is_offset_file(DataFileId id) {
  for (const SlottedFile& slotted : kSlottedFiles) {
    if (slotted.offsets == id) return true;
  }
  return false;
}
// The four record files, in file order.
inline constexpr std::array<DataFileId, kDataFileCount - kSlottedFiles.size()> kRecordFiles = [] {
  std::array<DataFileId, kDataFileCount - kSlottedFiles.size()> records{};
  size_t n = 0;
  for (DataFileId id : kDataFileIds) {
    if (!is_offset_file(id)) records[n++] = id;
  }
  return records;
}();

// Runs `step`, a lambda with one template parameter ([&]<DataFileId kId>()
// or [&]<SlottedFile kSlotted>()), for each element of `kFiles` (kRecordFiles,
// kSlottedFiles, ...) in turn. The hot paths walk the files this way: each
// step is compiled for its own file, where a loop would choose the file's
// fields at run time.
template <const auto& kFiles, size_t kNext = 0, typename Step>
constexpr void for_each_file(Step&& step) {
  if constexpr (kNext < kFiles.size()) {
    step.template operator()<kFiles[kNext]>();
    for_each_file<kFiles, kNext + 1>(step);
  }
}
// The same with a step that answers a Status: the walk stops at the first
// failure and answers it.
template <const auto& kFiles, size_t kNext = 0, typename Step>
Status try_each_file(Step&& step) {
  if constexpr (kNext == kFiles.size()) {
    return {};
  } else {
    BX_TRY(step.template operator()<kFiles[kNext]>());
    return try_each_file<kFiles, kNext + 1>(step);
  }
}

// The data file of that name, if it is one.
std::optional<DataFileId> data_file_of(std::string_view name);
// Whether the name is that of one of the three offset files.
inline bool is_offset_file_name(std::string_view name) {
  const std::optional<DataFileId> id = data_file_of(name);
  return id.has_value() && is_offset_file(*id);
}

// One T per data file, indexed by DataFileId; a range-for visits them in
// file order.
template <typename T>
struct DataFileArray {
  std::array<T, kDataFileCount> items;

  constexpr T& operator[](DataFileId id) { return items[data_file_index(id)]; }
  constexpr const T& operator[](DataFileId id) const { return items[data_file_index(id)]; }
  constexpr auto begin() { return items.begin(); }
  constexpr auto end() { return items.end(); }
  constexpr auto begin() const { return items.begin(); }
  constexpr auto end() const { return items.end(); }
  friend bool operator==(const DataFileArray&, const DataFileArray&) = default;
};

// The published snapshot, and the log of what came after it.
inline constexpr std::string_view kSnapshotFile = "snapshot.bin";
inline constexpr std::string_view kWalFile = "wal.bin";
// The lock file that serialises processes, and the marker of the layout.
inline constexpr std::string_view kProcLockFile = ".proc_lock";
inline constexpr std::string_view kVersionFile = ".version";
// A checkpoint's publication in progress.
inline constexpr std::string_view kCheckpointPendingFile = "checkpoint.pending";
// The manifest of CRC-32s over the data files and the snapshot.
inline constexpr std::string_view kIntegrityFile = "integrity.bin";
// The two sidecars that bind snapshot.bin to its store.
inline constexpr std::string_view kStoreIdFile = "store.id";
inline constexpr std::string_view kSnapshotWitnessFile = "snapshot.witness";
// The vacuum's journal and intent marker; the intent's former name, which a
// recovery still removes.
inline constexpr std::string_view kVacuumJournalFile = "vacuum.journal";
inline constexpr std::string_view kVacuumIntentFile = "vacuum.intent.v2";
inline constexpr std::string_view kLegacyVacuumIntentFile = "vacuum.intent";
// Where a salvaged open sets the discarded snapshot.bin aside.
inline constexpr std::string_view kSalvagedSnapshotFile = "snapshot.bin.salvaged";

// Staging names: each is written whole, synced and renamed over its target.
inline constexpr std::string_view kTmpSuffix = ".tmp";
inline constexpr std::string_view kSnapshotTmpFile = "snapshot.bin.tmp";
inline constexpr std::string_view kCheckpointPendingTmpFile = "checkpoint.pending.tmp";
inline constexpr std::string_view kIntegrityTmpFile = "integrity.bin.tmp";
inline constexpr std::string_view kStoreIdTmpFile = "store.id.tmp";
inline constexpr std::string_view kSnapshotWitnessTmpFile = "snapshot.witness.tmp";
inline constexpr std::string_view kVacuumJournalTmpFile = "vacuum.tmp";
inline constexpr std::string_view kVacuumIntentTmpFile = "vacuum.intent.tmp";
// The vacuum's twins: each data file's rewrite, and the new snapshot, under
// the name with this suffix.
inline constexpr std::string_view kVacuumTwinSuffix = ".vac";
inline constexpr std::string_view kVacuumSnapshotFile = "snapshot.bin.vac";
// The placeholder file the vacuum run maps while the data files are swapped.
inline constexpr std::string_view kVacuumDummyFile = "vacuum_dummy.tmp";

// The path of a file of the store directory.
std::string store_file_path(const std::string& dir, std::string_view name);

// One entry of the store-file status. `modified`, `dev` and `ino` are set only
// for a present snapshot.bin: its modification time in nanoseconds and its
// identity, so that a replacement is seen even within one clock tick.
struct StoreFileStamp {
  bool present = false;
  std::optional<int64_t> modified;
  std::optional<uint64_t> dev;
  std::optional<uint64_t> ino;
  friend bool operator==(const StoreFileStamp&, const StoreFileStamp&) = default;
};

// The files whose change tells a reader that a checkpoint or vacuum ran.
struct StoreFileStatus {
  DataFileArray<StoreFileStamp> data;
  StoreFileStamp snapshot;
  StoreFileStamp checkpoint_pending;
  friend bool operator==(const StoreFileStatus&, const StoreFileStatus&) = default;
};

// A snapshot of the directory's file states; failures of the queries are
// folded into `present` (an unreadable checkpoint.pending counts as present).
StoreFileStatus store_file_status(const std::string& dir);

}  // namespace brindlex
