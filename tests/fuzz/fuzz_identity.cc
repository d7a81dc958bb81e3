// store.id and snapshot.witness: any bytes as the two sidecars (with or
// without a snapshot.bin and an integrity.bin beside them) either fail the
// check or yield the digest that the witness holds, and store.id either
// fails or reads as the identity it stores.
// Input: the parts of split_parts: store.id, snapshot.witness, snapshot.bin,
// integrity.bin.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/endian.h"
#include "fuzz_util.h"
#include "storage/integrity.h"
#include "storage/store_identity.h"

using namespace brindlex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::split_parts(data, size, 4);
  fuzz::ScratchDir dir;
  const std::string_view names[] = {kStoreIdFile, kSnapshotWitnessFile, "snapshot.bin", kIntegrityFile};
  for (size_t i = 0; i < 4; ++i) {
    if (parts[i]) fuzz::write_file(dir.file(names[i]), *parts[i]);
  }

  Result<std::optional<StoreIdRecord>> id = read_store_id(dir.path());
  if (id.ok()) {
    fuzz::check(id->has_value() == parts[0].has_value(), "store.id read as present when absent or the reverse");
    if (id->has_value()) {
      const auto encoded = encode_store_id(**id);
      fuzz::check(
          parts[0]->size() == encoded.size() && std::memcmp(parts[0]->data(), encoded.data(), encoded.size()) == 0,
          "an accepted store.id is not the encoding of its identity");
    }
  }

  Result<std::optional<SnapshotDigest>> digest = verify_snapshot_witness(dir.path());
  if (digest.ok() && digest->has_value()) {
    fuzz::check(parts[1].has_value() && parts[1]->size() == kSnapshotWitnessBytes, "a digest without a witness");
    const char* w = parts[1]->data();
    fuzz::check((*digest)->len == load_le<uint64_t>(w + 24) && (*digest)->crc == load_le<uint32_t>(w + 32),
                "a digest other than the witness's");
  }
  return 0;
}
