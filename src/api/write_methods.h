// The methods that change a store: add, add_batch, delete, delete_by_filter
// and persist. A document write passes the write gate, admits the document
// and looks its id up under the index lock held shared, appends and commits
// the log record under the WAL writer lock, and only then applies the change
// under the index lock held exclusive and publishes it; a checkpoint follows
// once the log has grown past its threshold. A failure before the index
// changes leaves the log as long as it was before the call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/store_handle.h"
#include "common/io_error.h"
#include "index/pending_exception.h"

namespace brindlex {

// `metadata` nullopt is stored and logged as "{}".
Result<void, PendingException> add_document(const Brindlex& handle, std::string_view id, std::string_view content,
                                            std::optional<std::string_view> title,
                                            std::optional<std::string_view> metadata,
                                            const std::optional<std::vector<std::string_view>>& skip_index);

// ValueError "ids and contents must have the same length" before the gate
// when the two differ in length. Every document is admitted before anything
// is written; a repeated id in the batch and an id already present are
// skipped. An insert that fails keeps the documents inserted before it,
// logged and published, and the OSError says how many they are.
Result<void, PendingException> add_batch_core(const Brindlex& handle, std::span<const std::string_view> ids,
                                              std::span<const std::string_view> contents,
                                              const std::optional<std::vector<std::optional<std::string_view>>>& titles,
                                              const std::optional<std::vector<std::string_view>>& metadatas,
                                              const std::optional<std::vector<std::string_view>>& skip_index);

Result<void, PendingException> delete_document(const Brindlex& handle, std::string_view id);

// Parses the filter before the gate; the number of documents deleted.
Result<uint64_t, PendingException> delete_by_filter(const Brindlex& handle, std::string_view filter_json);

Result<void, PendingException> persist_store(const Brindlex& handle);

}  // namespace brindlex
