/*
 * Writes and checks the two small files that tie a snapshot to its store. On the write side, the
 * snapshot's length and CRC are taken from a manifest or computed from its bytes, joined with the
 * store id, which is drawn if absent, and encoded into the witness. On the open side, the same
 * fields are decoded and cross-checked, and the digest is handed back for the loader to compare.
 * The functions share no memory, only the files in the directory, so the order in which those are
 * written and deleted matters.
 */
#include "storage/store_identity.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "common/store_files.h"
#include "storage/crc32.h"
#include "storage/integrity.h"

namespace brindlex {
namespace {

constexpr size_t kSnapshotReadPiece = size_t{1} << 20;

IoError invalid(const char* text) { return IoError(IoErrorKind::InvalidData, text); }

// Reads a sidecar that must be exactly `len` bytes long: nothing when it does
// not exist, `damaged` when its length is different (also when it grew while
// being read).
Result<std::optional<std::string>> read_sidecar(const std::string& path, size_t len, const char* damaged) {
  Result<File> opened = File::open(path, {});
  if (!opened.ok()) {
    // Only NotFound counts as absent. Other failures, such as a denied permission, must stay
    // errors, or write_snapshot_witness would take the store for one without an identity and draw
    // a new one.
    if (opened.error().kind() == IoErrorKind::NotFound) return std::optional<std::string>();
    return std::move(opened).error();
  }
  BX_ASSIGN_OR_RETURN(uint64_t size, opened->size());
  // Callers index the result at fixed offsets without bounds checks, so no other length may get
  // past this function.
  if (size != len) return invalid(damaged);
  std::string bytes(len, '\0');
  BX_TRY(opened->read_exact_at(bytes.data(), len, 0));
  char extra;
  // One byte is requested just past the expected end, at offset 28 for store.id; getting it means
  // the file is longer than the size taken above.
  BX_ASSIGN_OR_RETURN(size_t more, opened->read_at(&extra, 1, len));
  if (more != 0) return invalid(damaged);
  return std::optional<std::string>(std::move(bytes));
}

uint32_t crc32_of(const uint8_t* bytes, size_t len) { return crc32_update_plain(0, {bytes, len}); }

// The digest of snapshot.bin computed from its bytes.
Result<SnapshotDigest> digest_snapshot_file(const std::string& path) {
  BX_ASSIGN_OR_RETURN(File file, File::open(path, {}));
  SnapshotDigest d;
  BX_ASSIGN_OR_RETURN(d.len, file.size());
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(d.len, kSnapshotReadPiece)));
  Crc32State crc = crc32_state_new();
  // With 2,500,000 bytes the pieces are 1,048,576, 1,048,576 and 402,848. An empty snapshot has an
  // empty buffer and skips the loop, leaving the CRC of no bytes.
  for (uint64_t done = 0; done < d.len;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(d.len - done, buf.size()));
    // Exact reads: a file that shrank meanwhile fails instead of giving the
    // digest of fewer bytes than the length taken above.
    BX_TRY(file.read_exact_at(buf.data(), piece, done));
    crc.update({buf.data(), piece});
    done += piece;
  }
  d.crc = crc.value();
  return d;
}

// The digest of snapshot.bin as the integrity.bin just written records it.
Result<SnapshotDigest> digest_from_manifest(const std::string& dir) {
  BX_ASSIGN_OR_RETURN(ManifestRead read, read_integrity_manifest(dir));
  // The caller asked for the manifest's digest, so an absent one is an error and not a reason to
  // fall back to reading the snapshot.
  if (read.status != ManifestRead::Status::Present) {
    return invalid("fresh integrity manifest missing for snapshot witness");
  }
  return SnapshotDigest{read.manifest.snapshot_len, read.manifest.snapshot_crc};
}

Result<StoreIdRecord> new_store_id() {
  StoreIdRecord id;
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked. After 10 bytes, for instance,
  // the next call asks for the remaining 6 at offset 10.
  while (got < id.size()) {
    ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError(IoErrorKind::Other, "store.id randomness: " + IoError::last_os_error().to_string());
    }
    got += static_cast<size_t>(n);
  }
  return id;
}

// The view borrows its bytes. Passing a temporary array is fine only while the view is used within
// the same full expression, as both callers here do.
std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Status write_file_atomically(const std::string& dir, std::string_view name, std::string_view bytes) {
  const std::string target = store_file_path(dir, name);
  return replace_file(target, target + std::string(kTmpSuffix), bytes);
}

Result<std::optional<StoreIdRecord>> read_store_id(const std::string& dir) {
  BX_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                      read_sidecar(store_file_path(dir, kStoreIdFile), kStoreIdFileBytes, "store.id is damaged"));
  if (!bytes) return std::optional<StoreIdRecord>();
  const auto* b = reinterpret_cast<const uint8_t*>(bytes->data());
  if (std::string_view(*bytes).substr(0, 8) != kStoreIdMagic) return invalid("store.id is damaged");
  if (crc32_of(b, 24) != load_u32_le(b + 24)) return invalid("store.id checksum is damaged");
  StoreIdRecord id;
  std::memcpy(id.data(), b + 8, id.size());
  return std::optional<StoreIdRecord>(id);
}

std::array<uint8_t, kStoreIdFileBytes> encode_store_id(const StoreIdRecord& id) {
  std::array<uint8_t, kStoreIdFileBytes> out;
  std::memcpy(out.data(), kStoreIdMagic.data(), 8);
  std::memcpy(out.data() + 8, id.data(), id.size());
  // Stored last because it covers the 8 magic and 16 id bytes before it.
  store_u32_le(out.data() + 24, crc32_of(out.data(), 24));
  return out;
}

uint32_t crc32_witness_body(std::span<const uint8_t, kSnapshotWitnessBytes> witness) {
  return crc32_of(witness.data(), kWitnessBodyBytes);
}

std::array<uint8_t, kSnapshotWitnessBytes> encode_snapshot_witness(const SnapshotWitness& witness) {
  std::array<uint8_t, kSnapshotWitnessBytes> out;
  std::memcpy(out.data(), kSnapshotWitnessMagic.data(), 8);
  std::memcpy(out.data() + 8, witness.store_id.data(), witness.store_id.size());
  store_u64_le(out.data() + 24, witness.snapshot_len);
  store_u32_le(out.data() + 32, witness.snapshot_crc);
  // The fields before it fill 8 + 16 + 8 + 4 = 36 bytes and must all be in place. The last four
  // bytes of the array are still unset here, but the CRC does not read them.
  store_u32_le(out.data() + 36, crc32_witness_body(out));
  return out;
}

Status write_snapshot_witness(const std::string& dir, bool from_manifest) {
  BX_ASSIGN_OR_RETURN(SnapshotDigest digest, from_manifest ? digest_from_manifest(dir)
                                                           : digest_snapshot_file(store_file_path(dir, kSnapshotFile)));
  // Comes after the digest, so a snapshot that cannot be read creates no store.id. A damaged
  // store.id ends the call here and is not replaced by a new identity.
  BX_ASSIGN_OR_RETURN(std::optional<StoreIdRecord> id, read_store_id(dir));
  if (!id) {
    BX_ASSIGN_OR_RETURN(id, new_store_id());
    BX_TRY(write_file_atomically(dir, kStoreIdFile, as_chars(encode_store_id(*id))));
  }
  return write_file_atomically(dir, kSnapshotWitnessFile,
                               as_chars(encode_snapshot_witness({*id, digest.len, digest.crc})));
}

Result<std::optional<SnapshotDigest>> verify_snapshot_witness(const std::string& dir) {
  BX_ASSIGN_OR_RETURN(std::optional<StoreIdRecord> id, read_store_id(dir));
  BX_ASSIGN_OR_RETURN(
      std::optional<std::string> bytes,
      read_sidecar(store_file_path(dir, kSnapshotWitnessFile), kSnapshotWitnessBytes, "snapshot.witness is damaged"));
  if (!id && !bytes) return std::optional<SnapshotDigest>();
  // Exactly one sidecar is an error; treating it as a store without a witness would let the loss
  // of one file switch the check off.
  if (!id || !bytes) return invalid("snapshot witness sidecar is missing");

  std::span<const uint8_t, kSnapshotWitnessBytes> w(reinterpret_cast<const uint8_t*>(bytes->data()),
                                                    kSnapshotWitnessBytes);
  if (std::string_view(*bytes).substr(0, 8) != kSnapshotWitnessMagic) return invalid("snapshot.witness is damaged");
  // Compared before the checksum, so altered id bytes are reported as another store's witness.
  if (std::memcmp(w.data() + 8, id->data(), id->size()) != 0) {
    return invalid("snapshot.witness belongs to another store");
  }
  if (crc32_witness_body(w) != load_u32_le(w.data() + 36)) return invalid("snapshot.witness checksum is damaged");
  const SnapshotDigest digest{load_u64_le(w.data() + 24), load_u32_le(w.data() + 32)};

  BX_ASSIGN_OR_RETURN(FileMeta snapshot, metadata(store_file_path(dir, kSnapshotFile)));
  // Catches a cut or extended snapshot without reading it; a change that keeps the length shows
  // only when the loader compares the returned CRC.
  if (snapshot.size != digest.len) return invalid("snapshot.bin length differs from snapshot.witness");

  BX_ASSIGN_OR_RETURN(ManifestRead manifest, read_integrity_manifest(dir));
  // A manifest that is not Present is passed over, since the witness alone still gives the digest.
  if (manifest.status == ManifestRead::Status::Present &&
      (manifest.manifest.snapshot_len != digest.len || manifest.manifest.snapshot_crc != digest.crc)) {
    return invalid("integrity.bin does not describe the files next to it: its snapshot digest differs from "
                   "snapshot.witness. If this is a stale manifest from an older interrupted checkpoint, DELETE "
                   "integrity.bin and reopen; snapshot.witness will still verify the actual snapshot bytes.");
  }
  return std::optional<SnapshotDigest>(digest);
}

Status remove_witness_sidecars(const std::string& dir) {
  for (std::string_view name : {kSnapshotWitnessFile, kStoreIdFile}) {
    const std::string path = store_file_path(dir, name);
    // Skipping what is already gone lets a repeated call finish a removal that stopped halfway.
    if (metadata(path).ok()) BX_TRY(remove_file(path));
  }
  return {};
}

}  // namespace brindlex
