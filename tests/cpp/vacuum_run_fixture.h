// Helpers of the vacuum run and maintenance tests: documents put into a
// store handle the way the write road does it (log record committed, then
// the CoreIndex changed and republished), a small deterministic corpus, and
// file comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/store_handle.h"
#include "common/file.h"
#include "index/data_files.h"
#include "index/insert_delete.h"
#include "index/record_readers.h"
#include "index/republish.h"
#include "storage/wal.h"
#include "storage/wal_commit.h"
#include "vacuum/commit.h"
#include "vacuum/journal.h"
#include "vacuum_commit_test_util.h"

namespace brindlex::test {

struct TestDoc {
  std::string id;
  std::string content;
  std::string title;
  std::string metadata;
};

// The write road of `add`: the log record committed (and the log's end
// followed, as a write method leaves it), then the insert and the
// republication.
inline void add_logged(const Brindlex& handle, const TestDoc& doc) {
  {
    std::lock_guard<std::shared_mutex> wal_hold(handle.wal->lock);
    const WalEntry entry{WalEntry::Add{doc.id, doc.content, doc.title, doc.metadata, std::nullopt}};
    ASSERT_TRUE(encode_wal_record(handle.wal->writer, entry).ok());
    ASSERT_TRUE(commit_wal_append(handle.wal_parts()).ok());
    handle.wal->writer.set_followed_len(handle.wal->writer.file_len().value());
  }
  std::lock_guard<IndexLock> index_hold(handle.index->index_lock);
  Status inserted = insert_document(handle.index->core, {doc.id, doc.content, doc.title, doc.metadata, nullptr}, true);
  ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();
  republish(*handle.index);
}

inline void delete_logged(const Brindlex& handle, const std::string& id) {
  {
    std::lock_guard<std::shared_mutex> wal_hold(handle.wal->lock);
    ASSERT_TRUE(encode_wal_record(handle.wal->writer, {WalEntry::Delete{id}}).ok());
    ASSERT_TRUE(commit_wal_append(handle.wal_parts()).ok());
    handle.wal->writer.set_followed_len(handle.wal->writer.file_len().value());
  }
  std::lock_guard<IndexLock> index_hold(handle.index->index_lock);
  delete_by_external_id(handle.index->core, id);
  republish(*handle.index);
}

// Documents with overlapping vocabularies, a title on most, and metadata
// with a numeric field, a string field, an occasional field and a null.
inline std::vector<TestDoc> sample_docs(int n) {
  static const char* const kWords[] = {"river",   "stone",  "garden", "window", "silver", "orbit",
                                       "lantern", "meadow", "copper", "harbor", "quiet",  "ember"};
  std::vector<TestDoc> docs;
  for (int i = 0; i < n; ++i) {
    std::string content;
    for (int w = 0; w < 3 + i % 7; ++w) {
      if (!content.empty()) content += ' ';
      content += kWords[(i * 5 + w * w + w) % 12];
    }
    const std::string title = i % 4 == 3 ? "" : std::string(kWords[(i * 7) % 12]) + " " + kWords[(i + 3) % 12];
    std::string metadata = "{\"n\":" + std::to_string(i * 3 % 17) + ",\"tag\":\"" + kWords[i % 5] + "\"";
    if (i % 4 == 1) metadata += ",\"extra\":\"v\"";
    if (i % 6 == 0) metadata += ",\"gone\":null";
    metadata += "}";
    docs.push_back({"doc-" + std::to_string(i), content, title, metadata});
  }
  return docs;
}

// Whether the two files have the same bytes, compared in 1 MiB chunks.
inline bool same_file_bytes(const std::string& a, const std::string& b) {
  Result<File> fa = File::open(a, {});
  Result<File> fb = File::open(b, {});
  if (!fa.ok() || !fb.ok() || *fa->size() != *fb->size()) return false;
  std::string ca(1 << 20, '\0'), cb(1 << 20, '\0');
  for (uint64_t at = 0;; at += ca.size()) {
    const Result<size_t> na = fa->read_at(ca.data(), ca.size(), at);
    const Result<size_t> nb = fb->read_at(cb.data(), cb.size(), at);
    if (!na.ok() || !nb.ok() || *na != *nb) return false;
    if (*na == 0) return true;
    if (ca.compare(0, *na, cb, 0, *nb) != 0) return false;
  }
}

}  // namespace brindlex::test
