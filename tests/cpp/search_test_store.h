// The store of the search tests: a handle's index parts over a fresh
// directory, with fold settings under which a republication never folds on
// its own within a test (unless a metadata field name is new), so each test
// decides where the base ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "index/insert_delete.h"
#include "index/published_view.h"
#include "index/republish.h"
#include "index_test_util.h"

namespace brindlex::test {

struct SearchStore {
  SearchStore() { parts = open_index_handle_parts(open_fresh(dir), 1000.0, 1'000'000); }
  CoreIndex& core() { return parts->core; }
  Shared<PublishedView> view() const { return parts->published_view_cell.load(); }

  // Inserts and republishes; answers the document's row.
  Row add(const std::string& id, const std::string& title, const std::string& content,
          const std::string& metadata = "{}") {
    const Row row = static_cast<Row>(core().doc_offsets.size());
    Status s = insert_document(core(), {id, content, title, metadata, nullptr}, true);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    republish(*parts);
    return row;
  }
  void remove(const std::string& id) {
    delete_by_external_id(core(), id);
    republish(*parts);
  }
  void fold() { fold_and_publish(*parts); }

  TempDir dir;
  std::shared_ptr<IndexHandleParts> parts;
};

}  // namespace brindlex::test
