// Helpers of the index tests: a CoreIndex opened fresh over a temporary
// store directory, and a minimal document append that keeps the CoreIndex's
// row bookkeeping (the full insert lives elsewhere).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/file.h"
#include "index/core_index.h"
#include "index/data_files.h"
#include "index/external_id.h"
#include "test_support.h"

namespace brindlex::test {

// Creates the file when missing and sets its length (sparse when grown).
inline void make_file(const TempDir& dir, std::string_view name, uint64_t len) {
  Result<File> f = File::open(dir.file(name), {.read = true, .write = true, .create = true});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->set_len(len).ok());
}

// Python serves some tests as an independent oracle.
inline bool have_python() { return ::access("/usr/bin/python3", X_OK) == 0; }

// A writable store opened fresh in the directory.
inline CoreIndex open_fresh(const TempDir& dir) {
  EXPECT_TRUE(open_data_files(dir.path(), nullptr).ok());
  Result<CoreIndex> core = open_core_index(dir.path(), false);
  EXPECT_TRUE(core.ok()) << core.error().to_string();
  return std::move(core).value();
}

// Appends the records of a document as the next row and makes it live.
inline Row add_document(CoreIndex& core, std::string_view id, std::string_view content = "",
                        std::string_view title = "", std::string_view metadata = "{}") {
  Result<Row> row = next_row(core);
  EXPECT_TRUE(row.ok());
  Result<uint64_t> at = append_document_records(core, *row, {id, title, metadata, content});
  EXPECT_TRUE(at.ok()) << at.error().to_string();
  core.doc_offsets.push_back(*at);
  core.ext_to_int.mut()[external_id_hash(id)] = *row;
  core.valid.add(*row);
  return *row;
}

}  // namespace brindlex::test
