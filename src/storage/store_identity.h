// The two sidecars that bind snapshot.bin to its store, and the atomic
// replacement through which every small sidecar reaches the disk.
//
// store.id, 28 bytes (integers little-endian):
//   offset 0   8 bytes   magic "BXSTORE1"
//          8   16 bytes  store id, from the system's secure random source
//         24   u32       CRC-32 of bytes 0..24
// Created with the first witness and kept unchanged from then on; a snapshot
// salvage deletes it, and the next publication draws a new identity.
//
// snapshot.witness, 40 bytes (integers little-endian):
//   offset 0   8 bytes   magic "BXSNAPW1"
//          8   16 bytes  store id, equal to bytes 8..24 of store.id
//         24   u64       length of snapshot.bin
//         32   u32       CRC-32 of the whole of snapshot.bin
//         36   u32       CRC-32 of bytes 0..36
// Rewritten after every publication of a snapshot; verified at every open
// before the snapshot is loaded, when its CRC becomes the digest that the
// loaded snapshot must match.
//
// All texts below have kind InvalidData, except "store.id randomness: {}"
// (kind Other); operating-system failures pass through with their own kinds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/store_files.h"

namespace brindlex {

inline constexpr std::string_view kStoreIdMagic = "BXSTORE1";
inline constexpr std::string_view kSnapshotWitnessMagic = "BXSNAPW1";
inline constexpr size_t kStoreIdFileBytes = 28;
inline constexpr size_t kSnapshotWitnessBytes = 40;
inline constexpr size_t kWitnessBodyBytes = 36;

// The 16-byte identity of a store.
using StoreIdRecord = std::array<uint8_t, 16>;

struct SnapshotWitness {
  StoreIdRecord store_id{};
  uint64_t snapshot_len = 0;
  uint32_t snapshot_crc = 0;

  bool operator==(const SnapshotWitness&) const = default;
};

// The length and CRC-32 that snapshot.bin must have.
struct SnapshotDigest {
  uint64_t len = 0;
  uint32_t crc = 0;

  bool operator==(const SnapshotDigest&) const = default;
};

// Writes `bytes` to `name` + ".tmp" in `dir` (created or truncated), flushes
// it to disk, renames it over `name` and flushes the directory, so the target
// holds either its old content or all of `bytes`, also across a power cut.
// The first failure is returned; a temporary left behind is overwritten by
// the next write.
Status write_file_atomically(const std::string& dir, std::string_view name, std::string_view bytes);

// The store id of `dir`, nothing when store.id does not exist.
Result<std::optional<StoreIdRecord>> read_store_id(const std::string& dir);

// Writes snapshot.witness for the current snapshot.bin, creating store.id
// first when it is missing. `from_manifest`: the snapshot's length and CRC
// come from the integrity.bin just written; otherwise snapshot.bin is read.
// On failure the previous witness stays in place (store.id may be new).
Status write_snapshot_witness(const std::string& dir, bool from_manifest);

// Nothing when neither sidecar exists; else checks both against each other,
// the length of snapshot.bin and a present integrity.bin, and answers the
// digest that snapshot.bin must have. The bytes of snapshot.bin are not read.
Result<std::optional<SnapshotDigest>> verify_snapshot_witness(const std::string& dir);

// Deletes snapshot.witness, then store.id, skipping a file whose metadata
// cannot be read; a failed delete is returned and stops there.
Status remove_witness_sidecars(const std::string& dir);

// The CRC-32 of the first 36 bytes of a witness.
uint32_t crc32_witness_body(std::span<const uint8_t, kSnapshotWitnessBytes> witness);

// The 28 bytes of store.id and the 40 bytes of snapshot.witness.
std::array<uint8_t, kStoreIdFileBytes> encode_store_id(const StoreIdRecord& id);
std::array<uint8_t, kSnapshotWitnessBytes> encode_snapshot_witness(const SnapshotWitness& witness);

}  // namespace brindlex
