// The maintenance methods of a store handle: vacuum, refresh_readonly,
// verify_integrity, prewarm_delete_path, the fold and delta statistics, and
// the version half of storage_generation.
#pragma once

#include <cstdint>
#include <string>

#include "api/store_handle.h"
#include "common/io_error.h"
#include "index/pending_exception.h"
#include "storage/integrity.h"

namespace brindlex {

// true: compacted; false: nothing deleted, or deferred to open readers.
Result<bool, PendingException> vacuum_store(const Brindlex& handle);
// true: the handle reflects every record of wal.bin; false: reopen needed.
// A writable handle passes its write gate, which catches it up with the
// other writers of the store, and answers true.
Result<bool, PendingException> refresh_readonly(const Brindlex& handle);
Result<IntegrityReport, PendingException> verify_store_integrity(const Brindlex& handle, bool flush);
// true: the numeric indexes were cleaned of deleted rows.
Result<bool, PendingException> prewarm_delete_path(const Brindlex& handle);

struct FoldStats {
  uint64_t last_fold_cost_us = 0;
  uint64_t publish_cost_since_fold_us = 0;
  uint64_t fold_balance_x1000 = 0;
};
FoldStats debug_fold_stats(const Brindlex& handle);

struct DeltaStats {
  uint64_t doc_offsets_len = 0;
  uint64_t deleted_since_fold_len = 0;
};
DeltaStats debug_delta_stats(const Brindlex& handle);

// `.version` of the store directory as a signed 128-bit decimal: 0 when the
// file is missing or its text is not such a number; a read failure (text
// that is not UTF-8 included) is returned.
Result<__int128, IoError> read_store_version(const std::string& base_path);

}  // namespace brindlex
