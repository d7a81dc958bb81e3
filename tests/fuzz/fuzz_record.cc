// The record decoder, as the log reads it: a framed payload (decoded whole)
// and a legacy entry (streamed with a read budget, as long as its decoding
// consumes). An entry that decodes re-encodes to its announced size and
// decodes back into the same entry; a framed payload re-encodes to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "storage/record_codec.h"
#include "storage/wal.h"

using namespace brindlex;

namespace {

void check_round_trip(const WalEntry& entry) {
  std::string encoded;
  encode_wal_entry(entry, encoded);
  fuzz::check(encoded.size() == entry.encoded_size(), "encoded_size differs from the encoding");
  Result<WalEntry> again = decode_wal_record(encoded);
  fuzz::check(again.ok(), "an encoded entry does not decode");
  fuzz::check(*again == entry, "the entry changed through its encoding");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  Result<WalEntry> framed = decode_wal_record(bytes);
  if (framed.ok()) {
    check_round_trip(*framed);
    std::string encoded;
    encode_wal_entry(*framed, encoded);
    fuzz::check(encoded == bytes, "a payload that decodes is not the encoding of its entry");
  }

  MemoryReader reader(bytes);
  RecordDecoder streamed(reader, size + 1024);
  WalEntry legacy;
  if (decode_record(streamed, legacy).ok()) {
    check_round_trip(legacy);
    fuzz::check(reader.position() == legacy.encoded_size(), "a legacy entry consumed other than its size");
  }
  return 0;
}
