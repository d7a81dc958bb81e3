// The integrity manifest `integrity.bin`: at every publication of a snapshot,
// the length and CRC-32 of `snapshot.bin` and of the used prefix of each of
// the seven data files. The data files are held against it at every writable
// open and by verify_integrity.
//
// Format (all integers little-endian, no padding):
//   offset 0   8 bytes  magic "BVINTEG1"
//          8   u32      body length B
//         12   u32      CRC-32 of the B body bytes
//         16   B bytes  body
// Body:
//   offset 0   u32      format_version, written as 1
//          4   u64      length of snapshot.bin
//         12   u32      CRC-32 of snapshot.bin
//         16   u64      entry count n
//         24            n entries back to back, each:
//                         u64 name length L, L bytes of UTF-8 file name
//                         (relative to the store directory), u64 covered
//                         length, u32 CRC-32 of the covered leading bytes
// The writer lists docs.bin, ids.bin, ids_offsets.bin, titles.bin,
// titles_offsets.bin, metadata.bin, meta_offsets.bin, covering the used
// length of each record file and slot_capacity * 8 bytes of each offset
// file: a 250-byte body, a 266-byte file. Bytes of a data file beyond its
// covered length (grown ahead, not yet used) are never described. Readers
// ignore file bytes after the body and body bytes after the n-th entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "index/index_lock.h"
#include "storage/store_identity.h"

namespace brindlex {

struct CoreIndex;

inline constexpr std::string_view kIntegrityMagic = "BVINTEG1";
inline constexpr uint32_t kIntegrityFormatVersion = 1;
inline constexpr size_t kIntegrityHeaderBytes = 16;
inline constexpr size_t kIntegrityBodyFixedBytes = 24;

struct ManifestEntry {
  std::string name;
  uint64_t covered_len = 0;
  uint32_t crc = 0;

  bool operator==(const ManifestEntry&) const = default;
};

struct IntegrityManifest {
  uint32_t format_version = kIntegrityFormatVersion;
  uint64_t snapshot_len = 0;
  uint32_t snapshot_crc = 0;
  std::vector<ManifestEntry> entries;  // in file order

  bool operator==(const IntegrityManifest&) const = default;
};

// The outcome of reading integrity.bin. A failure to read the file at all is
// an IoError instead.
struct ManifestRead {
  enum class Status { Absent, NotSelfConsistent, Present };
  Status status = Status::Absent;
  // NotSelfConsistent: the text naming the file's size.
  std::string text;
  // Present: the manifest.
  IntegrityManifest manifest;
};

// The check of one file against its entry.
struct FileCheck {
  std::string name;
  bool ok = false;
  uint64_t expected_len = 0;
  uint32_t expected_crc = 0;
  uint64_t actual_len = 0;
  uint32_t actual_crc = 0;

  bool operator==(const FileCheck&) const = default;
};

struct IntegrityReport {
  std::vector<FileCheck> files;     // in check order
  std::vector<std::string> errors;  // issue texts, in check order
  std::optional<uint32_t> format_version;
  bool ok = true;
  // A manifest file was found.
  bool verified = false;
  // The file was found but is not a self-consistent manifest.
  bool manifest_damaged = false;
};

// The bytes of integrity.bin for `manifest`.
std::string encode_integrity_manifest(const IntegrityManifest& manifest);
// Parses the bytes of an integrity.bin; never fails (damage is an outcome).
ManifestRead decode_integrity_manifest(std::string_view file);

// Writes integrity.bin for the data files of `core` and the current
// snapshot.bin of `dir`, through integrity.bin.tmp and a rename; the previous
// manifest stays in place on any failure. Takes `index_lock` shared only to
// copy the five used lengths; the files are read without engine locks.
// REQUIRES: the write gate (no writer changes the files meanwhile).
Status write_integrity_manifest(const std::string& dir, IndexLock& index_lock, const CoreIndex& core);

Result<ManifestRead> read_integrity_manifest(const std::string& dir);

// Holds snapshot.bin and every listed file against the manifest; with
// `skip_offset_files` the three offset files are left out. Damage is
// reported in the report; fails only when integrity.bin cannot be read for a
// reason other than its absence. `snapshot`, when given, is the length and
// CRC-32 of snapshot.bin as it stands, already known to the caller: when the
// manifest covers that length, snapshot.bin is not read again.
Result<IntegrityReport> verify_integrity_manifest(const std::string& dir, bool skip_offset_files,
                                                  const std::optional<SnapshotDigest>& snapshot = std::nullopt);

// Checks the file `name` of `dir` over `expected_len` bytes and appends its
// FileCheck (and an issue text when it does not match) to `report`. Only
// snapshot.bin and the seven data files are checked, each opened without
// following a symbolic link and without waiting; another name, or a file
// that is not a regular one, is an entry that could not be read.
void collect_integrity_issues(const std::string& dir, std::string_view name, uint64_t expected_len,
                              uint32_t expected_crc, IntegrityReport& report);

// The CRC-32 of the first `n` bytes of the file at `path` and how many bytes
// were read: fewer than `n` only when the file is shorter. n = 0 answers
// (0, 0) without opening the file.
Result<std::pair<uint32_t, uint64_t>> crc32_file_prefix(const std::string& path, uint64_t n);

// Deletes integrity.bin, ignoring every failure (a missing file included).
void remove_integrity_manifest(const std::string& dir);

}  // namespace brindlex
