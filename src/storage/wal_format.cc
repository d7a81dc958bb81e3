/*
 * Converts WAL frame and batch headers between raw bytes and structs. Both decoders test size and
 * magic before loading a field. A frame header comes back with its checksum unverified, because
 * that covers the payload, which wal_payload_matches compares once the caller has it.
 */
#include "storage/wal_format.h"

#include <cstring>

#include "common/endian.h"
#include "storage/crc32.h"

namespace brindlex {

namespace {

constexpr size_t kBatchCheckedBytes = 12;  // count and length

}  // namespace

// substr stops at the end of the view, so input shorter than four bytes compares unequal and is
// not read past its end.
bool starts_with_wal_magic(std::string_view bytes) { return bytes.substr(0, kWalMagicBytes) == kWalRecordMagic; }

bool starts_with_wal_batch_magic(std::string_view bytes) { return bytes.substr(0, kWalMagicBytes) == kWalBatchMagic; }

std::optional<WalFrameHeader> decode_wal_frame_header(std::string_view bytes) {
  if (bytes.size() < kWalFrameHeaderBytes || !starts_with_wal_magic(bytes)) return std::nullopt;
  return WalFrameHeader{load_u32_le(bytes.data() + 4), load_u32_le(bytes.data() + 8)};
}

bool wal_payload_matches(const WalFrameHeader& header, std::string_view payload) {
  return payload.size() == header.payload_len && crc32(payload) == header.payload_crc;
}

std::array<char, kWalBatchHeaderBytes> encode_wal_batch_header(const WalBatchHeader& batch) {
  std::array<char, kWalBatchHeaderBytes> out;
  std::memcpy(out.data(), kWalBatchMagic.data(), kWalMagicBytes);
  store_u32_le(out.data() + 4, batch.records);
  store_u64_le(out.data() + 8, batch.bytes);
  // Computed over the encoded bytes in `out`, so both fields must be stored first; the magic stays
  // outside the checksum.
  store_u32_le(out.data() + 16, crc32(std::string_view(out.data() + 4, kBatchCheckedBytes)));
  return out;
}

std::optional<WalBatchHeader> decode_wal_batch_header(std::string_view bytes) {
  if (bytes.size() < kWalBatchHeaderBytes || !starts_with_wal_batch_magic(bytes)) return std::nullopt;
  // The size test above keeps bytes 4 to 19 in bounds here.
  if (crc32(bytes.substr(4, kBatchCheckedBytes)) != load_u32_le(bytes.data() + 16)) return std::nullopt;
  return WalBatchHeader{load_u32_le(bytes.data() + 4), load_u64_le(bytes.data() + 8)};
}

Status decode_wal_record(std::string_view payload, WalEntry& entry) { return decode_wal_entry(payload, entry); }
Result<WalEntry> decode_wal_record(std::string_view payload) { return decode_wal_entry(payload); }

}  // namespace brindlex
