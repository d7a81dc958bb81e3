// The module functions that count JSON's structural characters outside
// strings (common/json_scan.h): scan_json_chunk(data, state=0),
// scan_json_text(text) and scan_json_texts(texts). They touch no store.
//
// Inputs of kJsonScanUnlockedBytes or more are scanned with the interpreter
// lock released (for scan_json_texts, each such item), so other Python threads
// run meanwhile; the call keeps the scanned object alive.
#pragma once

#include <cstddef>

#include "api/py_errors.h"

namespace brindlex {

inline constexpr size_t kJsonScanUnlockedBytes = 16384;

// The three functions in the order the module adds them, then a zero entry.
// Each entry's docstring carries the text signature.
extern PyMethodDef json_scan_functions[];

}  // namespace brindlex
