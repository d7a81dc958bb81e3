/*
 * Decides whether a document may be added, and answers whether an id is present. Admission runs
 * from sizes to metadata to the external id, and the first check that fails supplies the message.
 * Both admission and the presence test rest on lookup_external_id, which finds a candidate row by
 * hash and then compares the id itself.
 */
#include "index/admission.h"

#include "index/external_id.h"
#include "index/metadata_index.h"
#include "index/record_readers.h"
#include "index/settings.h"

namespace brindlex {
namespace {

std::string too_large(std::string_view what, uint64_t len, uint64_t limit) {
  return "document " + std::string(what) + " is " + std::to_string(len) + " bytes, exceeds the " +
         std::to_string(limit) + "-byte limit";
}

}  // namespace

std::optional<std::string> check_document_size_limits(uint64_t id_len, uint64_t content_len,
                                                      std::optional<uint64_t> title_len, uint64_t metadata_len) {
  // Each limit is read once per call, so the comparison and the message agree on its value.
  uint64_t content_max = content_limit();
  uint64_t field_max = field_limit();
  if (content_len > content_max) return too_large("content", content_len, content_max);
  if (id_len > field_max) return too_large("id", id_len, field_max);
  if (title_len && *title_len > field_max) return too_large("title", *title_len, field_max);
  if (metadata_len > field_max) return too_large("metadata", metadata_len, field_max);
  return std::nullopt;
}

ExternalIdLookup lookup_external_id(const CoreIndex& core, std::string_view id) {
  core.lock.assert_held();
  auto it = core.ext_to_int.find(external_id_hash(id));
  // The map is keyed by hash, so a hit shows only that the hashes agree; the row's own id must
  // still be compared.
  if (it == core.ext_to_int.end()) return {};
  Row row = it->second;
  return {external_id_equals(core, row, id) ? IdMatch::Present : IdMatch::Collision, row};
}

std::optional<std::string> admit_document(const CoreIndex& core, std::string_view id, uint64_t content_len,
                                          std::optional<std::string_view> title, std::string_view metadata,
                                          JsonValue* parsed_out) {
  core.lock.assert_held();
  std::optional<uint64_t> title_len;
  if (title) title_len = title->size();
  // Sizes are checked before parsing, so metadata over its limit is never parsed.
  if (auto message = check_document_size_limits(id.size(), content_len, title_len, metadata.size())) {
    return message;
  }
  if (!metadata.empty() && metadata != "{}") {
    Result<JsonValue, std::string> parsed = parse_metadata_object(metadata);
    if (!parsed.ok()) {
      return "document metadata is not a JSON object this index can read (" + parsed.error() +
             "); it would be stored but silently excluded from every metadata filter";
    }
    // Written before the collision test, so it may be filled even when the document is then
    // refused.
    if (parsed_out != nullptr) *parsed_out = std::move(parsed).value();
  }
  // The map has one entry per hash, so a second id with the same hash could not be held beside the
  // live one.
  if (lookup_external_id(core, id).match == IdMatch::Collision) return hash_collision_message(id);
  return std::nullopt;
}

bool find_row_by_external_id(const CoreIndex& core, std::string_view id) {
  core.lock.assert_held();
  // A collision counts as not found: the row under that hash belongs to another id.
  return lookup_external_id(core, id).match == IdMatch::Present;
}

}  // namespace brindlex
