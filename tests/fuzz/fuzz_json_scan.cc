// The JSON scanning functions: the counts of structural characters outside
// strings agree between one scan, a scan split at any point and a scan byte
// by byte, each with the state carried over; the quote-or-backslash search
// agrees with a plain loop.
#include <cstddef>
#include <cstdint>

#include "common/json_scan.h"
#include "fuzz_util.h"

using namespace brindlex;

namespace {

// One byte at a time, the state carried from byte to byte: never the block
// search of a longer scan.
JsonScanCounts bytewise(std::string_view bytes, uint8_t state) {
  JsonScanCounts total;
  total.state = state;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const JsonScanCounts one = scan_json_counts(bytes.substr(i, 1), total.state);
    total.commas += one.commas;
    total.containers += one.containers;
    total.colons += one.colons;
    total.state = one.state;
  }
  // An escape flag outside a literal counts as no state.
  if (total.state == kJsonScanEscaped) total.state = 0;
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t state = data[0] & 3;
  const std::string_view bytes = fuzz::as_text(data + 2, size - 2);
  const JsonScanCounts whole = scan_json_counts(bytes, state);
  fuzz::check(whole == bytewise(bytes, state), "counts differ from the byte-by-byte scan");

  const size_t cut = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
  const JsonScanCounts first = scan_json_counts(bytes.substr(0, cut), state);
  const JsonScanCounts second = scan_json_counts(bytes.substr(cut), first.state);
  fuzz::check(first.commas + second.commas == whole.commas &&
                  first.containers + second.containers == whole.containers &&
                  first.colons + second.colons == whole.colons && second.state == whole.state,
              "a split scan differs from the whole");

  const size_t from = cut;
  size_t expected = from;
  while (expected < bytes.size() && bytes[expected] != '"' && bytes[expected] != '\\') ++expected;
  fuzz::check(find_quote_or_backslash(bytes, from) == expected, "quote search differs from the loop");
  return 0;
}
