// The byte format of `wal.bin`: record frames, batch headers and the legacy
// entries of older logs. Reading a log is storage/wal_reader.h, writing it
// storage/wal.h.
//
// Records follow each other with no file header, padding or separator. A
// record (version 2, `WalRecordFrame`) is
//
//   offset  width  content
//   0       4      magic, the ASCII bytes "BWR2"
//   4       4      payload length N, u32 little-endian
//   8       4      CRC-32 of the N payload bytes, u32 little-endian
//   12      N      the WalEntry payload (storage/record_codec.h)
//
// so it occupies 12 + N bytes.
//
// A write of several records that must be applied all or nothing (a batch of
// adds, the deletes of a filter) is preceded by a batch header:
//
//   offset  width  content
//   0       4      magic, the ASCII bytes "BWB2"
//   4       4      record count K, u32 little-endian
//   8       8      byte length L of the K frames that follow, u64 little-endian
//   16      4      CRC-32 of bytes 4..16, u32 little-endian
//
// The K frames follow it directly and fill exactly L bytes. A batch whose L
// bytes do not all lie in the log was cut short by a crash before its write
// returned; a replay drops it whole. Logs written before batch headers
// existed hold none, and a write of one record never has one.
//
// Logs of older stores may begin with bare payloads (version 1: no magic,
// length or CRC); a payload begins with its variant tag 00 00 00 00 or
// 01 00 00 00, never with either magic, which is how a reader tells them
// apart at a record start.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/io_error.h"
#include "common/store_files.h"
#include "storage/record_codec.h"

namespace brindlex {

inline constexpr std::string_view kWalRecordMagic = "BWR2";
inline constexpr std::string_view kWalBatchMagic = "BWB2";
inline constexpr size_t kWalMagicBytes = 4;
inline constexpr size_t kWalFrameHeaderBytes = 12;
inline constexpr size_t kWalBatchHeaderBytes = 20;

// The length and checksum fields of a frame header.
struct WalFrameHeader {
  uint32_t payload_len = 0;
  uint32_t payload_crc = 0;
};

// The fields of a batch header.
struct WalBatchHeader {
  uint32_t records = 0;
  uint64_t bytes = 0;
};

// True when `bytes` begins with the frame magic.
bool starts_with_wal_magic(std::string_view bytes);
// True when `bytes` begins with the batch magic.
bool starts_with_wal_batch_magic(std::string_view bytes);
// The header of the frame that `bytes` begins with, or nothing when fewer than
// 12 bytes are given or they do not begin with the magic.
std::optional<WalFrameHeader> decode_wal_frame_header(std::string_view bytes);
// True when `payload` is N bytes whose CRC-32 is the header's.
bool wal_payload_matches(const WalFrameHeader& header, std::string_view payload);

// The 20 bytes of a batch header.
std::array<char, kWalBatchHeaderBytes> encode_wal_batch_header(const WalBatchHeader& batch);
// The batch header that `bytes` begins with, or nothing when fewer than 20
// bytes are given, they do not begin with the batch magic or the header's
// checksum does not match.
std::optional<WalBatchHeader> decode_wal_batch_header(std::string_view bytes);

// Decodes exactly one WalEntry from the N payload bytes of a frame. Errors
// (kind InvalidData, or UnexpectedEof when the payload ends early) carry the
// decoder's texts: "io error: unexpected end of file", "invalid value:
// integer `{tag}`, expected variant index 0 <= i < 2", "Slice had bytes
// remaining after deserialization", and those of bad optional flags and
// invalid UTF-8. The first form decodes over `entry` (partial after a
// failure).
Status decode_wal_record(std::string_view payload, WalEntry& entry);
Result<WalEntry> decode_wal_record(std::string_view payload);

}  // namespace brindlex
