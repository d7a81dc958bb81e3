#include "api/write_methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/gates.h"
#include "api/open_store.h"
#include "api/teardown.h"
#include "index/admission.h"
#include "index/filter.h"
#include "index/filter_eval.h"
#include "index/record_readers.h"
#include "search/search_driver.h"
#include "storage/checkpoint.h"
#include "storage/generation_registry.h"
#include "storage/process_lock.h"
#include "storage/wal.h"
#include "store_handle_fixture.h"
#include "wal_test_util.h"

namespace brindlex {
namespace {

using test::HandleStore;
using test::ScopedEnv;
using test::ScopedHandle;

// The file layer's fault hook: counts the durability steps on wal.bin and on
// every file, and fails steps of one kind on files whose path ends with a
// given name, `times` times (negative: every time).
struct FileFaults {
  static inline std::atomic<int> steps{0};
  static inline std::atomic<int> wal_syncs{0};
  static inline std::atomic<int> fail_op{-1};
  static inline std::atomic<int> fail_times{0};
  static inline std::atomic<int> fail_errno{0};
  static inline std::string fail_suffix;  // set only while no hook call runs

  static int hook(FileOp op, std::string_view path) {
    steps.fetch_add(1);
    if (op == FileOp::Sync && path.ends_with("/wal.bin")) wal_syncs.fetch_add(1);
    if (static_cast<int>(op) != fail_op.load() || !path.ends_with(fail_suffix)) return 0;
    if (fail_times.load() == 0) return 0;
    if (fail_times.load() > 0) fail_times.fetch_sub(1);
    return fail_errno.load();
  }
  static void reset() {
    steps = 0;
    wal_syncs = 0;
  }
  static void fail(FileOp op, std::string suffix, int code, int times = -1) {
    fail_op = -1;
    fail_suffix = std::move(suffix);
    fail_errno = code;
    fail_times = times;
    fail_op = static_cast<int>(op);
  }
  static void pass() { fail_op = -1; }
};

// The entries of wal.bin, read back frame by frame with the log's decoder.
std::vector<WalEntry> logged_entries(const HandleStore& store) {
  Result<std::string> read = read_file(store.dir().file(kWalFile));
  EXPECT_TRUE(read.ok());
  std::string_view bytes = read.ok() ? std::string_view(*read) : std::string_view();
  std::vector<WalEntry> entries;
  while (!bytes.empty()) {
    if (starts_with_wal_batch_magic(bytes)) {
      // The frames that follow are checked one by one below.
      std::optional<WalBatchHeader> batch = decode_wal_batch_header(bytes);
      if (!batch || bytes.size() < kWalBatchHeaderBytes + batch->bytes) {
        ADD_FAILURE() << "torn batch in wal.bin";
        break;
      }
      bytes.remove_prefix(kWalBatchHeaderBytes);
      continue;
    }
    std::optional<WalFrameHeader> header = decode_wal_frame_header(bytes);
    if (!header || bytes.size() < kWalFrameHeaderBytes + header->payload_len) {
      ADD_FAILURE() << "torn frame in wal.bin";
      break;
    }
    const std::string_view payload = bytes.substr(kWalFrameHeaderBytes, header->payload_len);
    EXPECT_TRUE(wal_payload_matches(*header, payload));
    Result<WalEntry> entry = decode_wal_record(payload);
    if (!entry.ok()) {
      ADD_FAILURE() << entry.error().to_string();
      break;
    }
    entries.push_back(std::move(entry).value());
    bytes.remove_prefix(kWalFrameHeaderBytes + header->payload_len);
  }
  return entries;
}

std::vector<std::string> logged_ids(const HandleStore& store) {
  std::vector<std::string> ids;
  for (const WalEntry& e : logged_entries(store)) {
    std::visit([&](const auto& change) { ids.push_back(change.id); }, e.value);
  }
  return ids;
}

uint64_t wal_size(const HandleStore& store) {
  Result<FileMeta> meta = metadata(store.dir().file(kWalFile));
  EXPECT_TRUE(meta.ok());
  return meta.ok() ? meta->size : 0;
}

WalEntry add_entry(std::string id, std::string content, std::optional<std::string> title = std::nullopt,
                   std::string metadata = "{}", std::optional<std::vector<std::string>> skip = std::nullopt) {
  return {WalEntry::Add{std::move(id), std::move(content), std::move(title), std::move(metadata), std::move(skip)}};
}
WalEntry delete_entry(std::string id) { return {WalEntry::Delete{std::move(id)}}; }

// The ids a search for `query` finds in the handle's published view.
std::set<std::string> search_ids(const Brindlex& handle, std::string_view query) {
  ViewPin pin = pin_published_view(handle);
  SearchOptions options;
  options.query = query;
  options.result.limit = 1000;
  Result<std::vector<SearchResultRow>, BudgetExceeded> rows =
      execute_search(*handle.index, pin.view(), options, SearchSettings{});
  EXPECT_TRUE(rows.ok());
  std::set<std::string> ids;
  if (rows.ok()) {
    for (const SearchResultRow& row : *rows) ids.insert(row.id);
  }
  return ids;
}

// The ids of the live rows of the published view.
std::set<std::string> live_ids(const Brindlex& handle) {
  ViewPin pin = pin_published_view(handle);
  std::shared_lock lock(handle.index->index_lock);
  std::set<std::string> ids;
  view_live_rows(pin.view()).for_each([&](Row row) { ids.insert(read_external_id(handle.index->core, row)); });
  return ids;
}

// The ids the filter selects over the handle's index.
std::set<std::string> filtered_ids(const Brindlex& handle, std::string_view filter_json) {
  Result<FilterValue, std::string> filter = parse_filter(filter_json);
  EXPECT_TRUE(filter.ok());
  std::set<std::string> ids;
  if (!filter.ok()) return ids;
  std::shared_lock lock(handle.index->index_lock);
  eval_filter_bitmap(handle.index->core, *filter).for_each([&](Row row) {
    ids.insert(read_external_id(handle.index->core, row));
  });
  return ids;
}

std::string stored_content(const Brindlex& handle, std::string_view id) {
  std::shared_lock lock(handle.index->index_lock);
  ExternalIdLookup found = lookup_external_id(handle.index->core, id);
  EXPECT_EQ(found.match, IdMatch::Present) << id;
  return read_content(handle.index->core, found.row);
}

void expect_error(const auto& result, ExceptionType type, std::string_view message) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().type, type);
  EXPECT_EQ(result.error().message, message);
}

std::string os_text(int code) { return IoError::from_errno(code).to_string(); }

using Ids = std::vector<std::string_view>;
using Titles = std::vector<std::optional<std::string_view>>;

class WriteMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileFaults::pass();
    FileFaults::reset();
    set_fault_hook(FileFaults::hook);
  }
  void TearDown() override { set_fault_hook(nullptr); }

  // Every commit syncs, so the durability steps of a call are its own.
  // The step counts start after the open.
  ScopedHandle open(BrindlexOptions options = {.wal_sync_interval_ms = 0}) {
    Brindlex handle = store_.open(options);
    FileFaults::reset();
    return ScopedHandle(std::move(handle));
  }

  HandleStore store_;
};

TEST_F(WriteMethodsTest, AddLogsMetadataAndSkipListsAsGiven) {
  ScopedHandle h = open();
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> k{"k"};
  ASSERT_TRUE(add_document(*h, "no-meta", "alpha", std::nullopt, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(add_document(*h, "empty-meta", "alpha", "Title", "", std::nullopt).ok());
  ASSERT_TRUE(add_document(*h, "skip-none", "alpha", std::nullopt, R"({"k":"v"})", none).ok());
  ASSERT_TRUE(add_document(*h, "skip-k", "alpha", std::nullopt, R"({"k":"v"})", k).ok());

  EXPECT_EQ(logged_entries(store_),
            (std::vector<WalEntry>{
                add_entry("no-meta", "alpha"), add_entry("empty-meta", "alpha", "Title", ""),
                add_entry("skip-none", "alpha", std::nullopt, R"({"k":"v"})", std::vector<std::string>{}),
                add_entry("skip-k", "alpha", std::nullopt, R"({"k":"v"})", std::vector<std::string>{"k"})}));
  // An empty skip list indexes every field; a named field is not indexed.
  EXPECT_EQ(filtered_ids(*h, R"({"k":"v"})"), std::set<std::string>{"skip-none"});
  EXPECT_EQ(search_ids(*h, "alpha"), (std::set<std::string>{"no-meta", "empty-meta", "skip-none", "skip-k"}));
}

TEST_F(WriteMethodsTest, AdmissionRunsBeforeTheLookup) {
  ScopedHandle h = open();
  ASSERT_TRUE(add_document(*h, "a", "alpha", std::nullopt, std::nullopt, std::nullopt).ok());
  const uint64_t before = wal_size(store_);
  Result<void, PendingException> again = add_document(*h, "a", "alpha", std::nullopt, "[1]", std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().type, ExceptionType::ValueError);
  EXPECT_TRUE(again.error().message.starts_with("document metadata is not a JSON object")) << again.error().message;
  EXPECT_EQ(wal_size(store_), before);
}

// A checkpoint that fails after the add leaves the document logged and
// visible; a repeated add then writes nothing although the log is past the
// threshold, which the next real add shows by checkpointing.
TEST_F(WriteMethodsTest, FailedCheckpointKeepsTheAddAndADuplicateWritesNothing) {
  ScopedEnv threshold("BRINDLEX_PERSIST_WAL_THRESHOLD_BYTES", "1");
  ScopedHandle h = open();
  {
    ScopedEnv fail(kPersistFailStageSetting, "manifest-removed");
    expect_error(add_document(*h, "a", "alpha", std::nullopt, std::nullopt, std::nullopt), ExceptionType::OSError,
                 "Injected persist failpoint at manifest-removed");
  }
  EXPECT_EQ(search_ids(*h, "alpha"), std::set<std::string>{"a"});
  EXPECT_EQ(logged_entries(store_), std::vector<WalEntry>{add_entry("a", "alpha")});

  const uint64_t before = wal_size(store_);
  FileFaults::reset();
  ASSERT_TRUE(add_document(*h, "a", "other", std::nullopt, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(wal_size(store_), before);
  EXPECT_EQ(FileFaults::steps, 0);
  EXPECT_EQ(stored_content(*h, "a"), "alpha");

  ASSERT_TRUE(add_document(*h, "b", "beta", std::nullopt, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(wal_size(store_), 0u);
  EXPECT_EQ(live_ids(*h), (std::set<std::string>{"a", "b"}));
}

TEST_F(WriteMethodsTest, AddBatchKeepsFirstOccurrencesAndCommitsOnce) {
  ScopedHandle h = open();
  ASSERT_TRUE(add_document(*h, "p", "old", std::nullopt, std::nullopt, std::nullopt).ok());
  FileFaults::reset();
  const Ids ids{"a", "a", "p", "b"};
  const Ids contents{"x", "y", "z", "w"};
  ASSERT_TRUE(add_batch_core(*h, ids, contents, std::nullopt, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(logged_entries(store_),
            (std::vector<WalEntry>{add_entry("p", "old"), add_entry("a", "x"), add_entry("b", "w")}));
  EXPECT_EQ(stored_content(*h, "a"), "x");
  EXPECT_EQ(stored_content(*h, "p"), "old");
  EXPECT_EQ(live_ids(*h), (std::set<std::string>{"p", "a", "b"}));
  EXPECT_EQ(FileFaults::wal_syncs, 1);
}

// A batch with nothing left to append still commits, and runs no
// checkpoint although the log is past the threshold.
TEST_F(WriteMethodsTest, AddBatchWithNothingToAddStillCommitsOnce) {
  ScopedEnv threshold("BRINDLEX_PERSIST_WAL_THRESHOLD_BYTES", "1");
  ScopedHandle h = open();
  {
    ScopedEnv fail(kPersistFailStageSetting, "manifest-removed");
    ASSERT_FALSE(add_document(*h, "p", "old", std::nullopt, std::nullopt, std::nullopt).ok());
  }
  const uint64_t before = wal_size(store_);
  ASSERT_GT(before, 0u);
  const Ids present{"p"};
  for (const Ids& ids : {Ids{}, present}) {
    FileFaults::reset();
    ASSERT_TRUE(add_batch_core(*h, ids, ids, std::nullopt, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(wal_size(store_), before);
    EXPECT_EQ(FileFaults::wal_syncs, 1) << ids.size();
  }
  EXPECT_EQ(stored_content(*h, "p"), "old");
}

TEST_F(WriteMethodsTest, AddBatchFillsMissingTitlesAndMetadata) {
  ScopedHandle h = open();
  const std::vector<std::string_view> skip{"s"};
  const Ids ids{"a", "b", "c"};
  const Ids contents{"x", "y", "z"};
  ASSERT_TRUE(add_batch_core(*h, ids, contents, Titles{std::nullopt, "Tb"}, Ids{R"({"k":1})"}, skip).ok());
  // Elements beyond the batch are not looked at ("[1]" would be refused).
  ASSERT_TRUE(add_batch_core(*h, Ids{"d"}, Ids{"w"}, Titles{"Td", "extra"}, Ids{"{}", "[1]"}, std::nullopt).ok());
  const std::vector<std::string> s{"s"};
  EXPECT_EQ(
      logged_entries(store_),
      (std::vector<WalEntry>{add_entry("a", "x", std::nullopt, R"({"k":1})", s), add_entry("b", "y", "Tb", "{}", s),
                             add_entry("c", "z", std::nullopt, "{}", s), add_entry("d", "w", "Td")}));
  EXPECT_EQ(filtered_ids(*h, R"({"k":1})"), std::set<std::string>{"a"});
}

TEST_F(WriteMethodsTest, AddBatchRefusedByAdmissionWritesNothing) {
  ScopedHandle h = open();
  const Ids ids{"a", "b", "c", "d"};
  const Ids contents{"x", "y", "z", "w"};
  Result<void, PendingException> added =
      add_batch_core(*h, ids, contents, std::nullopt, Ids{"{}", "{}", "{}", "[1]"}, std::nullopt);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().type, ExceptionType::ValueError);
  EXPECT_EQ(wal_size(store_), 0u);
  EXPECT_EQ(FileFaults::steps, 0);
  EXPECT_TRUE(live_ids(*h).empty());
}

// Argument errors come before the gate; everything else meets it.
TEST_F(WriteMethodsTest, RefusingHandlesCheckArgumentsFirst) {
  struct Case {
    BrindlexOptions options;
    bool poisoned;
    ExceptionType refusal;
    std::string_view message;
  };
  const Case cases[] = {
      {{.open_readonly_wal = true}, false, ExceptionType::PermissionError, kReadOnlyHandleMessage},
      {{.wal_sync_interval_ms = 0}, true, ExceptionType::RecoveryRequiredError, "poisoned for the test"},
  };
  for (const Case& c : cases) {
    ScopedHandle h = open(c.options);
    if (c.poisoned) h->poison->store(std::string(c.message));
    const Ids two{"a", "b"};
    const Ids one{"x"};
    expect_error(add_batch_core(*h, two, one, std::nullopt, std::nullopt, std::nullopt), ExceptionType::ValueError,
                 "ids and contents must have the same length");
    Result<uint64_t, PendingException> bad_filter = delete_by_filter(*h, "{not json");
    ASSERT_FALSE(bad_filter.ok());
    EXPECT_EQ(bad_filter.error().type, ExceptionType::ValueError);
    EXPECT_TRUE(bad_filter.error().message.starts_with("Invalid Filter JSON: ")) << bad_filter.error().message;

    expect_error(add_document(*h, "a", "x", std::nullopt, std::nullopt, std::nullopt), c.refusal, c.message);
    expect_error(add_batch_core(*h, one, one, std::nullopt, std::nullopt, std::nullopt), c.refusal, c.message);
    expect_error(delete_document(*h, "a"), c.refusal, c.message);
    expect_error(delete_by_filter(*h, "{}"), c.refusal, c.message);
    expect_error(persist_store(*h), c.refusal, c.message);
  }
  EXPECT_EQ(wal_size(store_), 0u);
}

// docs.bin starts at its minimum length, so a content of that length makes
// the insert grow the file, which the hook refuses.
const std::string& oversized_content() {
  static const std::string* content = new std::string(kDocsFileMinBytes, 'q');
  return *content;
}

TEST_F(WriteMethodsTest, AddBatchInsertFailureKeepsThePrefix) {
  struct Case {
    size_t failing;  // index of the document whose insert fails
    std::vector<std::string> kept;
  };
  for (const Case& c : {Case{2, {"pre", "a", "b"}}, Case{0, {"pre"}}}) {
    HandleStore store;
    ScopedHandle h(store.open({.wal_sync_interval_ms = 0}));
    ASSERT_TRUE(add_document(*h, "pre", "alpha", std::nullopt, std::nullopt, std::nullopt).ok());
    Ids ids{"a", "b", "c", "d"};
    Ids contents{"alpha", "alpha", "alpha", "alpha"};
    contents[c.failing] = oversized_content();
    FileFaults::fail(FileOp::Resize, "/docs.bin", ENOSPC);
    expect_error(add_batch_core(*h, ids, contents, std::nullopt, std::nullopt, std::nullopt), ExceptionType::OSError,
                 os_text(ENOSPC) + " (the first " + std::to_string(c.kept.size() - 1) +
                     " document(s) of the batch were committed; the rest were not)");
    FileFaults::pass();
    const std::set<std::string> kept(c.kept.begin(), c.kept.end());
    EXPECT_EQ(search_ids(*h, "alpha"), kept);
    EXPECT_EQ(logged_ids(store), c.kept);
    // The log goes on after the kept records.
    ASSERT_TRUE(add_document(*h, "e", "alpha", std::nullopt, std::nullopt, std::nullopt).ok());
    EXPECT_EQ(logged_ids(store).back(), "e");
    EXPECT_EQ(logged_ids(store).size(), c.kept.size() + 1);
  }
}

TEST_F(WriteMethodsTest, AddInsertFailureRollsTheLogBack) {
  ScopedHandle h = open();
  ASSERT_TRUE(add_document(*h, "pre", "alpha", std::nullopt, std::nullopt, std::nullopt).ok());
  const uint64_t before = wal_size(store_);
  FileFaults::fail(FileOp::Resize, "/docs.bin", ENOSPC);
  expect_error(add_document(*h, "big", oversized_content(), std::nullopt, std::nullopt, std::nullopt),
               ExceptionType::OSError, os_text(ENOSPC));
  FileFaults::pass();
  EXPECT_EQ(wal_size(store_), before);
  EXPECT_EQ(live_ids(*h), std::set<std::string>{"pre"});
  EXPECT_FALSE(h->poison->message());
}

// A rollback that cannot cut the refused record off poisons the handle: its
// later gated calls refuse, and the teardown cuts the record off once the
// fault has passed, so that a reopen does not bring the refused document
// back.
TEST_F(WriteMethodsTest, FailedRollbackPoisonsAndTheRefusedDocumentStaysOut) {
  {
    ScopedHandle h = open();
    ASSERT_TRUE(add_document(*h, "pre", "alpha", std::nullopt, std::nullopt, std::nullopt).ok());
    // Growing docs.bin fails the insert; cutting wal.bin fails the rollback.
    FileFaults::fail(FileOp::Resize, "", ENOSPC);
    expect_error(add_document(*h, "big", oversized_content(), std::nullopt, std::nullopt, std::nullopt),
                 ExceptionType::OSError,
                 os_text(ENOSPC) + " (and rolling the WAL back failed: " + os_text(ENOSPC) + ")");
    FileFaults::pass();
    EXPECT_EQ(h->poison->message(), "WAL rollback failed: " + os_text(ENOSPC));
    Result<void, PendingException> refused =
        add_document(*h, "after", "alpha", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().type, ExceptionType::RecoveryRequiredError);
    EXPECT_EQ(live_ids(*h), std::set<std::string>{"pre"});
  }
  // What a reopen replays.
  EXPECT_EQ(logged_ids(store_), std::vector<std::string>{"pre"});
}

// A write of several records puts a batch header (checked here against the
// documented layout, CRC by zlib) in front of them; a write of one does not.
TEST_F(WriteMethodsTest, SeveralRecordsOfOneCallFollowABatchHeader) {
  ScopedHandle h = open();
  const std::string wal = store_.dir().file(kWalFile);
  auto header_at = [&](uint64_t at, uint32_t records, uint64_t bytes) {
    const std::string log = test::file_bytes(wal);
    ASSERT_GE(log.size(), at + 20);
    const std::string fields = test::u32_bytes(records) + test::u64_bytes(bytes);
    EXPECT_EQ(log.substr(at, 20), "BWB2" + fields + test::u32_bytes(test::zlib_crc(fields)));
    EXPECT_EQ(log.size(), at + 20 + bytes);
  };
  ASSERT_TRUE(
      add_batch_core(*h, Ids{"a", "b", "c"}, Ids{"alpha", "beta", "gamma"}, std::nullopt, std::nullopt, std::nullopt)
          .ok());
  // Frames of 12 header bytes and a payload of 30 + |id| + |content| + |{}|.
  const uint64_t three = (12 + 33 + 5) + (12 + 33 + 4) + (12 + 33 + 5);
  header_at(0, 3, three);
  ASSERT_TRUE(add_batch_core(*h, Ids{"d"}, Ids{"delta"}, std::nullopt, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(test::file_bytes(wal).substr(20 + three, 4), "BWR2");
  ASSERT_TRUE(delete_document(*h, "d").ok());
  const uint64_t before_filter = wal_size(store_);
  ASSERT_EQ(delete_by_filter(*h, "{}").value(), 3u);
  // Three Deletes of a one-byte id: 12 + 13 bytes each.
  header_at(before_filter, 3, 3 * 25);
  EXPECT_EQ(logged_ids(store_), (std::vector<std::string>{"a", "b", "c", "d", "d", "a", "b", "c"}));
}

// A failed commit is taken back out of the log (and poisons the handle);
// when the rollback fails as well, both texts are reported.
TEST_F(WriteMethodsTest, CommitFailureRollsBack) {
  struct Case {
    int failing_syncs;
    std::string message;
  };
  const std::string eio = os_text(EIO);
  for (const Case& c : {Case{1, eio}, Case{-1, eio + " (and rolling the WAL back failed: " + eio + ")"}}) {
    HandleStore store;
    ScopedHandle h(store.open({.wal_sync_interval_ms = 0}));
    ASSERT_TRUE(add_document(*h, "pre", "alpha", std::nullopt, std::nullopt, std::nullopt).ok());
    const uint64_t before = wal_size(store);
    FileFaults::fail(FileOp::Sync, "/wal.bin", EIO, c.failing_syncs);
    expect_error(delete_document(*h, "pre"), ExceptionType::OSError, c.message);
    FileFaults::pass();
    EXPECT_EQ(wal_size(store), before);
    EXPECT_EQ(live_ids(*h), std::set<std::string>{"pre"});
    EXPECT_TRUE(h->poison->message());
  }
}

TEST_F(WriteMethodsTest, DeleteLogsOnlyPresentIds) {
  ScopedHandle h = open();
  ASSERT_TRUE(add_document(*h, "a", "alpha", std::nullopt, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(add_document(*h, "b", "alpha", std::nullopt, std::nullopt, std::nullopt).ok());
  FileFaults::reset();
  ASSERT_TRUE(delete_document(*h, "absent").ok());
  EXPECT_EQ(FileFaults::steps, 0);
  ASSERT_TRUE(delete_document(*h, "a").ok());
  EXPECT_EQ(logged_entries(store_),
            (std::vector<WalEntry>{add_entry("a", "alpha"), add_entry("b", "alpha"), delete_entry("a")}));
  EXPECT_EQ(search_ids(*h, "alpha"), std::set<std::string>{"b"});
}

TEST_F(WriteMethodsTest, DeleteByFilterDeletesTheSelectedLiveDocuments) {
  ScopedHandle h = open();
  Result<uint64_t, PendingException> none = delete_by_filter(*h, "{}");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(FileFaults::steps, 0);

  const Ids ids{"a", "b", "c", "d"};
  const Ids contents{"alpha", "alpha", "alpha", "alpha"};
  const Ids metadatas{R"({"k":1})", R"({"k":2})", R"({"k":1})", R"({"k":1})"};
  ASSERT_TRUE(add_batch_core(*h, ids, contents, std::nullopt, metadatas, std::nullopt).ok());
  ASSERT_TRUE(delete_document(*h, "d").ok());
  Result<uint64_t, PendingException> ones = delete_by_filter(*h, R"({"k":1})");
  ASSERT_TRUE(ones.ok());
  EXPECT_EQ(*ones, 2u);
  EXPECT_EQ(live_ids(*h), std::set<std::string>{"b"});
  Result<uint64_t, PendingException> all = delete_by_filter(*h, "{}");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, 1u);
  EXPECT_TRUE(search_ids(*h, "alpha").empty());
  EXPECT_EQ(logged_ids(store_), (std::vector<std::string>{"a", "b", "c", "d", "d", "a", "c", "b"}));
}

TEST_F(WriteMethodsTest, PersistEmptiesTheLog) {
  ScopedHandle h = open();
  ASSERT_TRUE(add_document(*h, "a", "alpha", std::nullopt, std::nullopt, std::nullopt).ok());
  ASSERT_GT(wal_size(store_), 0u);
  ASSERT_TRUE(persist_store(*h).ok());
  EXPECT_EQ(wal_size(store_), 0u);
  EXPECT_TRUE(metadata(store_.dir().file("snapshot.bin")).ok());
  EXPECT_EQ(search_ids(*h, "alpha"), std::set<std::string>{"a"});
}

// With the threshold at 1 every write that appended checkpoints before it
// returns, unless the handle does not persist automatically.
TEST_F(WriteMethodsTest, CheckpointThreshold) {
  ScopedEnv threshold("BRINDLEX_PERSIST_WAL_THRESHOLD_BYTES", "1");
  for (const bool auto_persist : {true, false}) {
    HandleStore store;
    ScopedHandle h(store.open({.wal_sync_interval_ms = 0, .auto_persist_wal = auto_persist}));
    uint64_t last = 0;
    auto expect_log = [&](const char* step) {
      const uint64_t now = wal_size(store);
      if (auto_persist) {
        EXPECT_EQ(now, 0u) << step;
      } else {
        EXPECT_GT(now, last) << step;
      }
      last = now;
    };
    ASSERT_TRUE(add_document(*h, "a", "alpha", std::nullopt, std::nullopt, std::nullopt).ok());
    expect_log("add");
    ASSERT_TRUE(add_batch_core(*h, Ids{"b", "c"}, Ids{"x", "y"}, std::nullopt, std::nullopt, std::nullopt).ok());
    expect_log("add_batch");
    ASSERT_TRUE(delete_document(*h, "a").ok());
    expect_log("delete");
    ASSERT_TRUE(delete_by_filter(*h, "{}").ok());
    expect_log("delete_by_filter");
    EXPECT_EQ(metadata(store.dir().file("snapshot.bin")).ok(), auto_persist);
  }
}

// The threshold is met exactly when the logical length after the write
// (file plus buffered bytes, earlier records included) reaches it, whether
// the commits synced or left their records buffered. Records of "a", "b",
// "c" and "d" with a one-byte content and no title or metadata occupy 46
// bytes each, the batch header of "b" and "c" 20, the Delete of "a" 25.
TEST_F(WriteMethodsTest, CheckpointIsDueAtTheLogicalLengthAfterTheWrite) {
  using Write = std::function<Result<void, PendingException>(const Brindlex&)>;
  const Write writes[] = {
      [](const Brindlex& h) { return add_document(h, "a", "x", std::nullopt, std::nullopt, std::nullopt); },
      [](const Brindlex& h) {
        return add_batch_core(h, Ids{"b", "c", "b"}, Ids{"x", "y", "z"}, std::nullopt, std::nullopt, std::nullopt);
      },
      [](const Brindlex& h) { return delete_document(h, "a"); },
      [](const Brindlex& h) { return add_document(h, "d", "x", std::nullopt, std::nullopt, std::nullopt); },
  };
  const uint64_t length_after[] = {46, 158, 183, 229};
  for (const uint64_t interval : {uint64_t{0}, uint64_t{1'000'000}}) {
    for (size_t last = 0; last < std::size(writes); ++last) {
      for (const uint64_t beyond : {uint64_t{0}, uint64_t{1}}) {
        SCOPED_TRACE("interval " + std::to_string(interval) + ", write " + std::to_string(last) + ", threshold +" +
                     std::to_string(beyond));
        const std::string at = std::to_string(length_after[last] + beyond);
        ScopedEnv threshold("BRINDLEX_PERSIST_WAL_THRESHOLD_BYTES", at.c_str());
        HandleStore store;
        ScopedHandle h(store.open({.wal_sync_interval_ms = interval}));
        for (size_t i = 0; i <= last; ++i) ASSERT_TRUE(writes[i](*h).ok());
        const bool checkpointed = metadata(store.dir().file("snapshot.bin")).ok();
        EXPECT_EQ(checkpointed, beyond == 0);
        Result<uint64_t> logical = h->wal->writer.logical_len();
        ASSERT_TRUE(logical.ok());
        EXPECT_EQ(*logical, checkpointed ? 0 : length_after[last]);
      }
    }
  }
}

// Appends `records` to wal.bin as another writer of the store does: inside
// its own exclusive hold, which raises the store's change count.
void append_as_other_writer(const HandleStore& store, const std::vector<WalAddView>& records) {
  Result<std::shared_ptr<ProcessLock>> other_lock = ProcessLock::open(store.dir().path(), false, 1, 1);
  ASSERT_TRUE(other_lock.ok());
  Result<ProcessLockHold> hold = ProcessLock::lock_gate(*other_lock, true);
  ASSERT_TRUE(hold.ok());
  Result<File> file = open_wal_file(store.dir().file(kWalFile));
  ASSERT_TRUE(file.ok());
  WalWriter other(std::move(file).value(), 0);
  for (const WalAddView& record : records) ASSERT_TRUE(encode_wal_add_record(other, record).ok());
}

// Records another writer appended to wal.bin between two writes of a handle
// are replayed into its index before the next write: that write appends after
// them, its checkpoint publishes them, and a rollback keeps them.
TEST_F(WriteMethodsTest, RecordsAppendedByAnotherWriterAreCaughtUpBeforeTheNextWrite) {
  struct Case {
    const char* name;
    uint64_t threshold;
    bool insert_fails;
  };
  // The handle's records "a" and "c" and the other writer's "b" occupy 46
  // bytes each.
  const Case cases[] = {
      {"threshold reached by the other's record", 138, false},
      {"rollback after the other's record", 1'000'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv threshold("BRINDLEX_PERSIST_WAL_THRESHOLD_BYTES", std::to_string(c.threshold).c_str());
    HandleStore store;
    ScopedHandle h(store.open({.wal_sync_interval_ms = 0}));
    ASSERT_TRUE(add_document(*h, "a", "x", std::nullopt, std::nullopt, std::nullopt).ok());
    append_as_other_writer(store, {{"b", "y", std::nullopt, "{}", std::nullopt}});
    ASSERT_EQ(wal_size(store), 92u);
    std::string content = "x";
    if (c.insert_fails) {
      content = oversized_content();
      FileFaults::fail(FileOp::Resize, "/docs.bin", ENOSPC);
      expect_error(add_document(*h, "c", content, std::nullopt, std::nullopt, std::nullopt), ExceptionType::OSError,
                   os_text(ENOSPC));
    } else {
      ASSERT_TRUE(add_document(*h, "c", content, std::nullopt, std::nullopt, std::nullopt).ok());
    }
    FileFaults::pass();
    EXPECT_EQ(stored_content(*h, "b"), "y");
    const std::set<std::string> live =
        c.insert_fails ? std::set<std::string>{"a", "b"} : std::set<std::string>{"a", "b", "c"};
    EXPECT_EQ(live_ids(*h), live);
    // Published by the checkpoint, or still in the log after the rollback.
    EXPECT_EQ(metadata(store.dir().file("snapshot.bin")).ok(), !c.insert_fails);
    const std::vector<std::string> logged =
        c.insert_fails ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{};
    EXPECT_EQ(logged_ids(store), logged);
  }
}

// A catch-up whose replay of another writer's records fails part-way leaves
// the records before the failure in the index, past the length the handle
// followed: it poisons the handle, which refuses every later call, and only a
// reopen, which loads the store afresh, brings the store back.
TEST_F(WriteMethodsTest, ACatchUpThatFailsPartWayPoisonsTheHandleUntilAReopen) {
  {
    ScopedHandle h = open();
    ASSERT_TRUE(add_document(*h, "a", "x", std::nullopt, std::nullopt, std::nullopt).ok());
    append_as_other_writer(store_, {{"b", "y", std::nullopt, "{}", std::nullopt},
                                    {"c", oversized_content(), std::nullopt, "{}", std::nullopt}});
    // Growing docs.bin for "c", the record at byte 92, fails its replay.
    FileFaults::fail(FileOp::Resize, "/docs.bin", ENOSPC);
    Result<void, PendingException> failed = add_document(*h, "d", "x", std::nullopt, std::nullopt, std::nullopt);
    FileFaults::pass();
    ASSERT_FALSE(failed.ok());
    const PendingException poison = failed.error();
    EXPECT_EQ(poison.type, ExceptionType::RecoveryRequiredError);
    EXPECT_TRUE(poison.message.starts_with("Brindlex: replaying another writer's log records failed ("));
    EXPECT_TRUE(poison.message.ends_with(
        "); this handle's index may hold part of them, so it must be reopened before it is used again."))
        << poison.message;
    EXPECT_NE(poison.message.find("record at byte 92 "), std::string::npos);
    EXPECT_NE(poison.message.find(os_text(ENOSPC)), std::string::npos);
    EXPECT_EQ(live_ids(*h), (std::set<std::string>{"a", "b"}));
    expect_error(delete_document(*h, "a"), poison.type, poison.message);
    expect_error(acquire_read_gate(*h), poison.type, poison.message);
  }
  EXPECT_EQ(logged_ids(store_), (std::vector<std::string>{"a", "b", "c"}));
  Result<Brindlex, PendingException> reopened = open_store(store_.dir().path(), {.wal_sync_interval_ms = 0});
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  ScopedHandle h(std::move(reopened).value());
  EXPECT_EQ(live_ids(*h), (std::set<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(add_document(*h, "d", "x", std::nullopt, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(live_ids(*h), (std::set<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace brindlex
