// Document admission and lookup by external id: the checks every added
// document passes before anything is logged, and the presence test by id.
// Both read the CoreIndex under the index lock held shared and change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/row_set.h"
#include "index/core_index.h"

namespace brindlex {

// The first size that exceeds its limit (content_limit() and field_limit(),
// read on every call), checked in the order content, id,
// title (when given), metadata: "document {what} is {n} bytes, exceeds the
// {limit}-byte limit". Nothing when all fit (a length equal to its limit fits).
std::optional<std::string> check_document_size_limits(uint64_t id_len, uint64_t content_len,
                                                      std::optional<uint64_t> title_len, uint64_t metadata_len);

// How an external id stands against ext_to_int.
enum class IdMatch {
  Absent,     // no entry for its hash
  Present,    // a live row holds exactly this id
  Collision,  // a live row with the same hash holds a different id
};
struct ExternalIdLookup {
  IdMatch match = IdMatch::Absent;
  Row row = 0;  // the entry's row, unless Absent
};
// REQUIRES: the index lock held (shared at least).
ExternalIdLookup lookup_external_id(const CoreIndex& core, std::string_view id);

// Nothing when the document may be added (an id already present included),
// else the message to raise: a size limit, metadata that is not a readable
// JSON object (the text "{}" and the empty text are admitted unparsed), or a
// hash collision with a different live id. When `parsed` is given, the
// metadata object read on the way is left there (null when none was read),
// for the insert to take instead of reading the text again.
// REQUIRES: the index lock held shared.
std::optional<std::string> admit_document(const CoreIndex& core, std::string_view id, uint64_t content_len,
                                          std::optional<std::string_view> title, std::string_view metadata,
                                          JsonValue* parsed = nullptr);

// Whether a live row holds exactly this id.
// REQUIRES: the index lock held shared.
bool find_row_by_external_id(const CoreIndex& core, std::string_view id);

}  // namespace brindlex
