// integrity.bin: any bytes are an outcome, never a failure; a manifest read
// as present encodes into a file that reads back as the same manifest, and
// the check of a store directory against the file completes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "storage/integrity.h"

using namespace brindlex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const ManifestRead read = decode_integrity_manifest(bytes);
  if (read.status == ManifestRead::Status::Present) {
    const ManifestRead again = decode_integrity_manifest(encode_integrity_manifest(read.manifest));
    fuzz::check(again.status == ManifestRead::Status::Present && again.manifest == read.manifest,
                "a manifest changed through its encoding");
  } else if (read.status == ManifestRead::Status::NotSelfConsistent) {
    fuzz::check(!read.text.empty(), "damage without a text");
  }

  fuzz::ScratchDir dir;
  fuzz::write_file(dir.file(kIntegrityFile), bytes);
  fuzz::write_file(dir.file("snapshot.bin"), "not a snapshot");
  fuzz::write_file(dir.file("docs.bin"), std::string(64, 'd'));
  Result<IntegrityReport> report = verify_integrity_manifest(dir.path(), false);
  if (report.ok()) {
    fuzz::check(report->verified, "an existing manifest not verified");
    fuzz::check(report->ok == report->errors.empty(), "a report's verdict differs from its issues");
  }
  return 0;
}
