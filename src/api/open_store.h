// Opening a store directory: the sequence that turns the directory into a
// ready store handle. It takes the store's locks, rolls an interrupted
// checkpoint or vacuum forward or back, admits the snapshot, maps the data
// files, loads the index, replays the log, sets up the log writer and its
// background sync, and checks the integrity manifest. A read-only open
// repairs nothing and refuses with TransientStateError whenever it sees a
// writer publish while it loads.
#pragma once

#include <string_view>

#include "api/store_handle.h"
#include "common/io_error.h"
#include "index/pending_exception.h"

namespace brindlex {

// The finished handle, or the exception to raise; never a half-built handle:
// everything taken is released before an error returns, the lock guard last.
// Runs with the caller's interpreter lock held throughout.
Result<Brindlex, PendingException> open_store(std::string_view path, const BrindlexOptions& options);

}  // namespace brindlex
