// snapshot.bin in every layout: any bytes as the file either fail the load or
// load into a snapshot whose current-layout encoding loads again and encodes
// to as many bytes; the same bytes are also offered to each older layout's
// decoder directly, as the loader does when the current layout does not fit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "index/snapshot_data.h"
#include "storage/crc32.h"
#include "storage/record_codec.h"
#include "storage/snapshot_loader.h"
#include "storage/snapshot_writer.h"

using namespace brindlex;

namespace {

std::string encode(const SnapshotData& snapshot) {
  std::string out;
  StringSink sink(out);
  if (!write_snapshot_data(sink, snapshot_view_of(snapshot)).ok()) fuzz::fail("a string sink failed");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  (void)read_snapshot_v4(bytes);
  (void)read_snapshot_v3(bytes);
  (void)read_snapshot_v2(bytes);
  if (Result<SnapshotDataV1> v1 = read_snapshot_v1(bytes); v1.ok()) {
    (void)rebuild_bsi_from_snapshot(std::move(v1).value(), std::nullopt);
  }

  fuzz::ScratchDir dir;
  const std::string path = dir.file("snapshot.bin");
  fuzz::write_file(path, bytes);
  Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(path, true);
  if (!loaded.ok()) return 0;
  fuzz::check(loaded->has_value(), "an existing snapshot.bin loaded as absent");
  fuzz::check((*loaded)->crc_present && (*loaded)->crc == crc32(bytes), "the load's checksum is not the file's");

  const std::string first = encode((*loaded)->data);
  fuzz::write_file(path, first);
  Result<std::optional<LoadedSnapshot>> reloaded = load_snapshot(path, false);
  fuzz::check(reloaded.ok() && reloaded->has_value(), "a snapshot's own encoding does not load");
  // Maps are written in iteration order, which may differ between two equal
  // maps; the length of the encoding does not.
  fuzz::check(encode((*reloaded)->data).size() == first.size(), "a snapshot changed through its encoding");
  return 0;
}
