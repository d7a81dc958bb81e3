// Reading records back from the data files, the rebuild of the offset files
// from their record files, and the checks the store open makes between a
// loaded snapshot and the data files.
//
// The readers never fail: a record that is missing, out of bounds or longer
// than its fixed cap (kMaxFieldBytes, kMaxContentBytes: the ceilings of the
// admission limits, whatever the settings) reads as the reader's default. Every bound is checked against
// this handle's mappings without overflow, whatever the stored offsets and
// lengths hold. On a read-only handle the overlay is consulted first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "index/core_index.h"
#include "index/data_files.h"
#include "index/snapshot_data.h"

namespace brindlex {

enum class RecordKind { Id, Title, Metadata, Content };

// The stored bytes of a row's record, undecoded and borrowed from the mapping
// (or the overlay): nothing when the reader of that kind would answer its
// default. Valid until the index next changes.
// REQUIRES: the index lock held (shared at least).
std::optional<std::string_view> borrow_record(const CoreIndex& core, RecordKind kind, Row row);

// The readers: owned texts, invalid UTF-8 replaced by U+FFFD. Defaults: the
// empty text, "{}" for metadata. REQUIRES: the index lock held.
std::string read_external_id(const CoreIndex& core, Row row);
std::string read_title(const CoreIndex& core, Row row);
std::string read_metadata(const CoreIndex& core, Row row);
std::string read_content(const CoreIndex& core, Row row);

// Whether read_external_id(core, row) == id, without copying the stored id.
bool external_id_equals(const CoreIndex& core, Row row, std::string_view id);

// Rewrites one offset file from its record file: walks the records in
// [0, used) and points slot d at the d-th record; `rows` records are
// expected. Failures are InvalidData texts beginning "{name}_offsets rebuild:".
// Slots written before a failure stay written.
Status rebuild_offsets(const Mmap& records, uint64_t used, DataFile& offsets, uint64_t rows, std::string_view name);
// The three offset files, "ids", "titles", "metadata" in that order.
// REQUIRES: the index lock held exclusive; a writable handle.
Status rebuild_offset_tables(CoreIndex& core);

// Lowers the snapshot's used lengths of ids.bin, titles.bin and metadata.bin
// to the files' lengths where they exceed them. Answers nothing when nothing
// changed, else the report "ids.bin {}->{}, ..." of every change.
Result<std::optional<std::string>> clamp_side_lengths(SnapshotData& snapshot, const std::string& dir);

// Validates a loaded snapshot against the data files' lengths; failures are
// InvalidData.
Status check_snapshot_against_files(const SnapshotData& snapshot, const std::string& dir);

}  // namespace brindlex
