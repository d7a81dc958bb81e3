// The JSON reader and writer: any text either fails with a position inside
// it or reads into a tree whose compact text reads back into the same tree
// and writes the same text again.
#include <cstddef>
#include <cstdint>

#include "common/json.h"
#include "fuzz_util.h"

using namespace brindlex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  Result<JsonValue, JsonError> read = parse_json(text);
  if (!read.ok()) {
    fuzz::check(read.error().line >= 1 && read.error().column >= 1, "fault position");
    fuzz::check(!read.error().to_string().empty(), "fault text");
    return 0;
  }
  const std::string written = to_json(*read);
  JsonReader reader;
  Result<JsonValue, JsonError> again = reader.parse(written);
  fuzz::check(again.ok(), "the writer's text does not read back");
  fuzz::check(*again == *read, "the tree changed through the writer");
  fuzz::check(to_json(*again) == written, "the writer is not stable");
  if (read->is_number()) {
    fuzz::check(is_json_number(read->number_text()), "a number text the grammar refuses");
    fuzz::check(json_number_to_double(read->number_text()).has_value(), "a number without a double");
  }
  return 0;
}
