// The index level of the tests: a CoreIndex opened fresh over a temporary
// store directory, a minimal document append that keeps its row bookkeeping
// (the full insert lives elsewhere), and IndexStore, a handle's index parts
// driven through the real insert, delete and republication.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/file.h"
#include "index/core_index.h"
#include "index/data_files.h"
#include "index/external_id.h"
#include "index/insert_delete.h"
#include "index/published_view.h"
#include "index/republish.h"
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

// A handle's index parts over a fresh store directory. By default a
// republication never folds on its own within a test (unless a metadata
// field name is new), so each test decides where the base ends.
class IndexStore {
 public:
  struct Settings {
    double fold_balance = 1000.0;
    uint64_t fold_min_delta = 1'000'000;
    // false: no term frequencies, as in a store loaded from a legacy snapshot.
    bool tf_postings = true;
    uint32_t typed_value_keys = 1;
  };

  IndexStore() : IndexStore(Settings{}) {}
  explicit IndexStore(const Settings& settings) {
    CoreIndex core = open_fresh(dir);
    if (!settings.tf_postings) core.tf_postings_complete = false;
    core.typed_value_keys = settings.typed_value_keys;
    core.delta.typed_value_keys = settings.typed_value_keys;
    parts = open_index_handle_parts(std::move(core), settings.fold_balance, settings.fold_min_delta);
  }

  CoreIndex& core() { return parts->core; }
  Shared<PublishedView> view() const { return parts->published_view_cell.load(); }

  // Inserts without publishing; answers the document's row.
  Row insert(const DocumentInput& doc, bool check_limits = true) {
    const Row row = static_cast<Row>(core().doc_offsets.size());
    const Status s = insert_document(core(), doc, check_limits);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return row;
  }
  // Inserts and republishes; answers the document's row.
  Row add(const std::string& id, const std::string& title, const std::string& content,
          const std::string& metadata = "{}") {
    const Row row = insert({id, content, title, metadata, nullptr});
    publish();
    return row;
  }
  // Deletes and republishes.
  void remove(std::string_view id) {
    delete_by_external_id(core(), id);
    publish();
  }
  void publish() { republish(*parts); }
  void fold() { fold_and_publish(*parts); }

  TempDir dir;
  std::shared_ptr<IndexHandleParts> parts;
};

}  // namespace brindlex::test
