// Store handles for the query-method and read-transaction tests: documents go
// in through the handle's CoreIndex under its index lock, then the view is
// republished, as the write methods do it; and search answers are compared
// field by field, scores bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/store_handle.h"
#include "index/insert_delete.h"
#include "index/pending_exception.h"
#include "index/republish.h"
#include "search/result_budget.h"
#include "search/search_bm25.h"
#include "search/search_driver.h"
#include "store_handle_fixture.h"

namespace brindlex::test {

class QueryHandle {
 public:
  // No sync interval: no flusher registration for these handles.
  explicit QueryHandle(BrindlexOptions options = {.wal_sync_interval_ms = 0}) : handle(store.open(options)) {}

  void add(const std::string& id, const std::string& content, std::optional<std::string> title = std::nullopt,
           const std::string& metadata = "{}") {
    std::unique_lock<IndexLock> lock(handle.index->index_lock);
    const std::optional<std::string_view> title_view = title ? std::optional<std::string_view>(*title) : std::nullopt;
    const Status inserted = insert_document(handle.index->core, {id, content, title_view, metadata, nullptr}, true);
    ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();
    republish(*handle.index);
  }
  void remove(const std::string& id) {
    std::unique_lock<IndexLock> lock(handle.index->index_lock);
    delete_by_external_id(handle.index->core, id);
    republish(*handle.index);
  }
  void fold() {
    std::unique_lock<IndexLock> lock(handle.index->index_lock);
    fold_and_publish(*handle.index);
  }
  uint64_t readers() const { return handle.open_readers->load(); }

  HandleStore store;  // before the handle, which it opens
  Brindlex handle;
};

// Options with every member set: the query, the defaults, then `tune`.
template <class Options>
Options options_for(std::string_view query, void (*tune)(Options&) = nullptr) {
  Options options{};
  options.query = query;
  if (tune != nullptr) tune(options);
  return options;
}
inline SearchOptions search_opts(std::string_view query, void (*tune)(SearchOptions&) = nullptr) {
  return options_for<SearchOptions>(query, tune);
}
inline SearchBm25Options bm25_opts(std::string_view query, void (*tune)(SearchBm25Options&) = nullptr) {
  return options_for<SearchBm25Options>(query, tune);
}

inline void expect_error(const PendingException& error, ExceptionType type, std::string_view message) {
  EXPECT_EQ(error.type, type);
  EXPECT_EQ(error.message, message);
}

// Waits until `done` holds, for at most a few seconds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

inline void expect_same_row(const SearchResultRow& got, const SearchResultRow& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(std::bit_cast<uint32_t>(got.score), std::bit_cast<uint32_t>(want.score)) << got.id;
  EXPECT_EQ(got.title, want.title);
  EXPECT_EQ(got.metadata_json, want.metadata_json);
  EXPECT_EQ(got.content, want.content);
  EXPECT_EQ(got.highlight, want.highlight);
}

// The method's answer equals the driver's, failures included.
inline void expect_same_answer(const Result<std::vector<SearchResultRow>, PendingException>& got,
                               const Result<std::vector<SearchResultRow>, BudgetExceeded>& want) {
  ASSERT_EQ(got.ok(), want.ok());
  if (!want.ok()) {
    EXPECT_EQ(got.error().type, ExceptionType::ValueError);
    EXPECT_EQ(got.error().message, want.error().message);
    return;
  }
  ASSERT_EQ(got->size(), want->size());
  for (size_t i = 0; i < want->size(); ++i) expect_same_row((*got)[i], (*want)[i]);
}

inline std::vector<std::string> ids_of(const std::vector<SearchResultRow>& rows) {
  std::vector<std::string> ids;
  for (const SearchResultRow& row : rows) ids.push_back(row.id);
  return ids;
}

}  // namespace brindlex::test
