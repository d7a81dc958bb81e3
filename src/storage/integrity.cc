#include "storage/integrity.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <shared_mutex>

#include "common/endian.h"
#include "common/file.h"
#include "common/store_files.h"
#include "common/utf8.h"
#include "index/core_index.h"
#include "storage/crc32.h"
#include "storage/store_identity.h"

namespace brindlex {
namespace {

constexpr size_t kEntryNameLenBytes = 8;
constexpr size_t kEntryTailBytes = 12;  // covered length and CRC
constexpr size_t kPrefixReadPiece = size_t{1} << 20;
// The reader reserves room for no more entries than fit in about 1 MiB,
// whatever the stored count says.
constexpr uint64_t kMaxReservedEntries = (uint64_t{1} << 20) / sizeof(ManifestEntry);

ManifestRead not_self_consistent(uint64_t file_size) {
  ManifestRead r;
  r.status = ManifestRead::Status::NotSelfConsistent;
  r.text = "integrity.bin is present (" + std::to_string(file_size) +
           " bytes) but is not a self-consistent manifest (bad magic, bad self-CRC, or truncated)";
  return r;
}

// The files a manifest may name: snapshot.bin and the seven data files. Any
// other name is a failed entry and is never opened, so a damaged or forged
// manifest cannot make the check read a file outside the store.
bool is_manifest_file_name(std::string_view name) { return name == kSnapshotFile || data_file_of(name).has_value(); }

std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08" PRIx32, v);
  return buf;
}

void append_u32(std::string& out, uint32_t v) {
  char b[4];
  store_u32_le(b, v);
  out.append(b, 4);
}

void append_u64(std::string& out, uint64_t v) {
  char b[8];
  store_u64_le(b, v);
  out.append(b, 8);
}

// The length of snapshot.bin, 0 when it does not exist.
Result<uint64_t> snapshot_len_or_zero(const std::string& path) {
  Result<FileMeta> meta = metadata(path);
  if (meta.ok()) return meta->size;
  if (meta.error().kind() == IoErrorKind::NotFound) return uint64_t{0};
  return std::move(meta).error();
}

}  // namespace

std::string encode_integrity_manifest(const IntegrityManifest& manifest) {
  std::string body;
  append_u32(body, manifest.format_version);
  append_u64(body, manifest.snapshot_len);
  append_u32(body, manifest.snapshot_crc);
  append_u64(body, manifest.entries.size());
  for (const ManifestEntry& e : manifest.entries) {
    append_u64(body, e.name.size());
    body += e.name;
    append_u64(body, e.covered_len);
    append_u32(body, e.crc);
  }
  std::string file(kIntegrityMagic);
  append_u32(file, static_cast<uint32_t>(body.size()));
  append_u32(file, crc32_update_plain(0, body));
  file += body;
  return file;
}

namespace {

// `file` holds at least the header and the body it announces, when the file
// has them; `size` is the file's size, which the text names.
ManifestRead decode_manifest(std::string_view file, uint64_t size) {
  if (file.size() < kIntegrityHeaderBytes || file.substr(0, 8) != kIntegrityMagic) return not_self_consistent(size);
  const uint64_t body_len = load_u32_le(file.data() + 8);
  if (kIntegrityHeaderBytes + body_len > file.size()) return not_self_consistent(size);
  std::string_view body = file.substr(kIntegrityHeaderBytes, body_len);
  if (crc32_update_plain(0, body) != load_u32_le(file.data() + 12)) return not_self_consistent(size);
  if (body.size() < kIntegrityBodyFixedBytes) return not_self_consistent(size);

  ManifestRead r;
  r.status = ManifestRead::Status::Present;
  IntegrityManifest& m = r.manifest;
  m.format_version = load_u32_le(body.data());
  m.snapshot_len = load_u64_le(body.data() + 4);
  m.snapshot_crc = load_u32_le(body.data() + 12);
  const uint64_t count = load_u64_le(body.data() + 16);
  m.entries.reserve(static_cast<size_t>(std::min(count, kMaxReservedEntries)));
  size_t pos = kIntegrityBodyFixedBytes;
  for (uint64_t i = 0; i < count; ++i) {
    if (body.size() - pos < kEntryNameLenBytes) return not_self_consistent(size);
    const uint64_t name_len = load_u64_le(body.data() + pos);
    pos += kEntryNameLenBytes;
    if (name_len > body.size() - pos) return not_self_consistent(size);
    std::string_view name = body.substr(pos, static_cast<size_t>(name_len));
    if (!is_valid_utf8(name)) return not_self_consistent(size);
    pos += name.size();
    if (body.size() - pos < kEntryTailBytes) return not_self_consistent(size);
    m.entries.push_back({std::string(name), load_u64_le(body.data() + pos), load_u32_le(body.data() + pos + 8)});
    pos += kEntryTailBytes;
  }
  return r;
}

}  // namespace

ManifestRead decode_integrity_manifest(std::string_view file) { return decode_manifest(file, file.size()); }

namespace {

// The CRC-32 of the first `n` bytes of `file` (n > 0) and how many were read.
Result<std::pair<uint32_t, uint64_t>> crc32_open_file_prefix(const File& file, uint64_t n) {
  const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, kPrefixReadPiece));
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(piece);
  // Every CRC kernel gives the same value; the fastest one keeps the check
  // of a large store at disk speed.
  Crc32State crc = crc32_state_new();
  uint64_t done = 0;
  while (done < n) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, piece));
    BX_ASSIGN_OR_RETURN(size_t got, file.read_at(buf.get(), want, done));
    if (got == 0) break;
    crc.update({buf.get(), got});
    done += got;
  }
  return std::pair<uint32_t, uint64_t>{crc.value(), done};
}

// crc32_file_prefix for a file that a manifest names: a symbolic link is not
// followed, a FIFO or device is not waited for, and anything but a regular
// file fails.
Result<std::pair<uint32_t, uint64_t>> crc32_listed_file_prefix(const std::string& path, uint64_t n) {
  if (n == 0) return std::pair<uint32_t, uint64_t>{0, 0};
  BX_ASSIGN_OR_RETURN(File file, File::open(path, {.no_follow = true, .non_blocking = true}));
  BX_ASSIGN_OR_RETURN(FileMeta meta, file.metadata());
  if (!meta.is_file) return IoError(IoErrorKind::InvalidInput, "not a regular file");
  return crc32_open_file_prefix(file, n);
}

}  // namespace

Result<std::pair<uint32_t, uint64_t>> crc32_file_prefix(const std::string& path, uint64_t n) {
  if (n == 0) return std::pair<uint32_t, uint64_t>{0, 0};
  BX_ASSIGN_OR_RETURN(File file, File::open(path, {}));
  return crc32_open_file_prefix(file, n);
}

Status write_integrity_manifest(const std::string& dir, IndexLock& index_lock, const CoreIndex& core) {
  // The live length of each data file: a record file's used length, an
  // offsets file's slot capacity.
  DataFileArray<uint64_t> covered;
  {
    std::shared_lock lock(index_lock);
    for (DataFileId id : kDataFileIds) {
      covered[id] = is_offset_file(id) ? core.slot_capacity * 8 : used_length(core, id);
    }
  }

  IntegrityManifest m;
  m.entries.reserve(kDataFileCount);
  for (DataFileId id : kDataFileIds) {
    const std::string_view name = data_file_name(id);
    const uint64_t len = covered[id];
    BX_ASSIGN_OR_RETURN(auto crc_and_read, crc32_file_prefix(store_file_path(dir, name), len));
    if (crc_and_read.second < len) {
      return IoError(IoErrorKind::Other, "integrity: " + std::string(name) + " shorter than live region (" +
                                             std::to_string(crc_and_read.second) + "/" + std::to_string(len) + ")");
    }
    m.entries.push_back({std::string(name), len, crc_and_read.first});
  }
  const std::string snapshot_path = store_file_path(dir, kSnapshotFile);
  BX_ASSIGN_OR_RETURN(m.snapshot_len, snapshot_len_or_zero(snapshot_path));
  BX_ASSIGN_OR_RETURN(auto snapshot_crc, crc32_file_prefix(snapshot_path, m.snapshot_len));
  m.snapshot_crc = snapshot_crc.first;

  return write_file_atomically(dir, kIntegrityFile, encode_integrity_manifest(m));
}

Result<ManifestRead> read_integrity_manifest(const std::string& dir) {
  Result<File> opened = File::open(store_file_path(dir, kIntegrityFile), {});
  if (!opened.ok()) {
    if (opened.error().kind() == IoErrorKind::NotFound) return ManifestRead{};
    return std::move(opened).error();
  }
  const File& file = *opened;
  BX_ASSIGN_OR_RETURN(uint64_t size, file.size());
  if (size < kIntegrityHeaderBytes) return not_self_consistent(size);
  // Only the header and the body it announces are read (at most the file's
  // size): bytes after the body are ignored anyway.
  char header[kIntegrityHeaderBytes];
  BX_TRY(file.read_exact_at(header, sizeof header, 0));
  const uint64_t wanted = std::min<uint64_t>(size, kIntegrityHeaderBytes + uint64_t{load_u32_le(header + 8)});
  std::string bytes(static_cast<size_t>(wanted), '\0');
  BX_TRY(file.read_exact_at(bytes.data(), bytes.size(), 0));
  return decode_manifest(bytes, size);
}

namespace {

// Appends the FileCheck of `name` to `report`, `got` being the CRC-32 and the
// length read of its first `expected_len` bytes, or the failure to read them.
void record_integrity_check(std::string_view name, uint64_t expected_len, uint32_t expected_crc,
                            const Result<std::pair<uint32_t, uint64_t>>& got, IntegrityReport& report) {
  const std::string expected = "len=" + std::to_string(expected_len) + " crc=" + hex8(expected_crc);
  if (!got.ok()) {
    report.ok = false;
    report.errors.push_back(std::string(name) + ": named by integrity.bin (" + expected + ") but could not be read (" +
                            got.error().to_string() + ")");
    report.files.push_back({std::string(name), false, expected_len, expected_crc, 0, 0});
    return;
  }
  const auto [crc, len] = *got;
  const bool ok = len == expected_len && crc == expected_crc;
  if (!ok) {
    report.ok = false;
    report.errors.push_back(std::string(name) + ": expected " + expected + ", got len=" + std::to_string(len) +
                            " crc=" + hex8(crc));
  }
  report.files.push_back({std::string(name), ok, expected_len, expected_crc, len, crc});
}

}  // namespace

void collect_integrity_issues(const std::string& dir, std::string_view name, uint64_t expected_len,
                              uint32_t expected_crc, IntegrityReport& report) {
  Result<std::pair<uint32_t, uint64_t>> got =
      is_manifest_file_name(name) ? crc32_listed_file_prefix(store_file_path(dir, name), expected_len)
                                  : Result<std::pair<uint32_t, uint64_t>>(
                                        IoError(IoErrorKind::InvalidInput, "not a file name of the store directory"));
  record_integrity_check(name, expected_len, expected_crc, got, report);
}

Result<IntegrityReport> verify_integrity_manifest(const std::string& dir, bool skip_offset_files,
                                                  const std::optional<SnapshotDigest>& snapshot) {
  BX_ASSIGN_OR_RETURN(ManifestRead read, read_integrity_manifest(dir));
  IntegrityReport report;
  switch (read.status) {
    case ManifestRead::Status::Absent: return report;
    case ManifestRead::Status::NotSelfConsistent:
      report.errors.push_back(std::move(read.text));
      report.ok = false;
      report.verified = true;
      report.manifest_damaged = true;
      return report;
    case ManifestRead::Status::Present: break;
  }
  const IntegrityManifest& m = read.manifest;
  report.format_version = m.format_version;
  report.verified = true;
  if (snapshot && snapshot->len == m.snapshot_len) {
    record_integrity_check(kSnapshotFile, m.snapshot_len, m.snapshot_crc,
                           std::pair<uint32_t, uint64_t>{snapshot->crc, snapshot->len}, report);
  } else {
    collect_integrity_issues(dir, kSnapshotFile, m.snapshot_len, m.snapshot_crc, report);
  }
  for (const ManifestEntry& e : m.entries) {
    if (skip_offset_files && is_offset_file_name(e.name)) continue;
    collect_integrity_issues(dir, e.name, e.covered_len, e.crc, report);
  }
  return report;
}

void remove_integrity_manifest(const std::string& dir) {
  // The removal is made durable (best effort) so that a crash cannot bring
  // back a manifest of the files that the caller is about to change.
  if (remove_file(store_file_path(dir, kIntegrityFile)).ok()) (void)sync_dir(dir);
}

}  // namespace brindlex
