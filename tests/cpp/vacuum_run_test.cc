#include "vacuum/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/gates.h"
#include "api/maintenance.h"
#include "api/query_methods.h"
#include "index/filter.h"
#include "index/record_readers.h"
#include "search/search_driver.h"
#include "storage/integrity.h"
#include "storage/process_lock.h"
#include "storage/store_identity.h"
#include "store_handle_fixture.h"
#include "vacuum/journal.h"
#include "vacuum/recovery.h"
#include "vacuum_run_fixture.h"
#include "wal_test_util.h"

namespace brindlex {
namespace {

using test::HandleStore;
using test::ScopedEnv;
using test::ScopedHandle;
using test::TestDoc;

// The rows 0 .. n - 1.
RowSet dense_rows(uint64_t n) {
  RowSet rows;
  for (uint64_t r = 0; r < n; ++r) rows.add(static_cast<Row>(r));
  return rows;
}

// Inside the write gate, as the vacuum method runs it.
Result<bool> run_on(const Brindlex& h) {
  std::unique_lock gate(h.proc_lock->gate());
  const WalHandleParts wal = h.wal_parts();
  return run_vacuum({h.base_path, *h.index, *h.reader_mutex, *h.open_readers, *h.vacuum_epoch, wal, *h.proc_lock});
}

std::optional<VacuumJournal> journal_on_disk(const std::string& dir) {
  Result<std::optional<VacuumJournal>> read = read_vacuum_journal(dir);
  EXPECT_TRUE(read.ok());
  return read.ok() ? *read : std::nullopt;
}

// 40 documents in a handle, 15 of them deleted (the first, the last and a
// scatter in between); `live` keeps the others in insertion order.
struct DeletedStore {
  HandleStore store;
  ScopedHandle h;
  std::vector<TestDoc> live;

  explicit DeletedStore(const BrindlexOptions& options = test::syncing_options()) : h(store.open(options)) {
    const std::vector<TestDoc> docs = test::sample_docs(40);
    for (const TestDoc& d : docs) test::add_logged(*h, d);
    for (size_t i = 0; i < docs.size(); ++i) {
      if (i % 3 == 0 || i == 39 || i == 20) {
        test::delete_logged(*h, docs[i].id);
      } else {
        live.push_back(docs[i]);
      }
    }
  }
  const std::string& dir() const { return store.dir().path(); }
  CoreIndex& core() const { return h->index->core; }

  // What the reopened store must hold: the live documents at their old rows
  // or renumbered densely.
  std::vector<test::VacuumDoc> expected(bool compacted) const {
    const std::vector<TestDoc> docs = test::sample_docs(40);
    std::vector<test::VacuumDoc> out;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (i % 3 == 0 || i == 39 || i == 20) continue;
      out.push_back({compacted ? static_cast<Row>(out.size()) : static_cast<Row>(i), docs[i].id, docs[i].content});
    }
    return out;
  }
};

using Hit = std::tuple<std::string, float, std::string, std::string>;

std::vector<Hit> search_hits(const Brindlex& h, std::string_view query, std::optional<std::string_view> filter) {
  std::optional<FilterValue> parsed;
  if (filter) {
    Result<FilterValue, std::string> f = parse_filter(*filter);
    EXPECT_TRUE(f.ok());
    parsed = std::move(f).value();
  }
  SearchOptions options;
  options.query = query;
  options.result.filter = parsed ? &*parsed : nullptr;
  options.result.limit = 100;
  options.match_any = true;
  const Shared<PublishedView> view = h.index->published_view_cell.load();
  Result<std::vector<SearchResultRow>, BudgetExceeded> rows =
      execute_search(*h.index, *view, options, SearchSettings{});
  EXPECT_TRUE(rows.ok());
  std::vector<Hit> hits;
  if (rows.ok()) {
    for (const SearchResultRow& r : *rows) hits.emplace_back(r.id, r.score, r.title, r.metadata_json);
  }
  return hits;
}

struct SearchCase {
  std::string_view query;
  std::optional<std::string_view> filter;
};
constexpr SearchCase kSearches[] = {
    {"river", std::nullopt},
    {"stone garden window", std::nullopt},
    {"\"orbit meadow\"", std::nullopt},
    {"silver orbit", R"({"n": {"$gte": 8}})"},
    {"meadow copper harbor", R"({"tag": "stone"})"},
    {"lantern", R"({"tag": {"$in": ["river", "garden"]}})"},
    {"orbit river", R"({"extra": {"$exists": true}})"},
};

// The oracle of a compaction: a fresh store into which only the live
// documents were inserted, in order. Its record files must equal the
// vacuumed ones byte for byte, its offset files over the live slots, and
// every search must answer the same rows with the same scores.
TEST(VacuumRunTest, CompactsToWhatAFreshStoreOfTheLiveDocumentsHolds) {
  DeletedStore s;
  HandleStore fresh_store;
  ScopedHandle fresh{fresh_store.open(test::syncing_options())};
  for (const TestDoc& d : s.live) test::add_logged(*fresh, d);
  const uint64_t n = s.live.size();
  const uint64_t original_capacity = s.core().slot_capacity;
  ASSERT_GT(original_capacity, n + 1000);

  std::vector<std::vector<Hit>> before;
  for (const SearchCase& c : kSearches) before.push_back(search_hits(*s.h, c.query, c.filter));

  Result<bool, PendingException> vacuumed = vacuum_store(*s.h);
  ASSERT_TRUE(vacuumed.ok()) << vacuumed.error().message;
  EXPECT_TRUE(*vacuumed);

  const CoreIndex& core = s.core();
  const CoreIndex& oracle = fresh->index->core;
  EXPECT_EQ(core.valid, dense_rows(n));
  EXPECT_TRUE(core.deleted.empty());
  EXPECT_EQ(core.slot_capacity, n + 1000);
  EXPECT_EQ(core.doc_offsets, oracle.doc_offsets);
  EXPECT_EQ(core.doc_lengths, oracle.doc_lengths);
  EXPECT_EQ(core.doc_length_sum, oracle.doc_length_sum);
  EXPECT_EQ(core.ext_to_int, oracle.ext_to_int);
  EXPECT_EQ(core.next_doc_offset, oracle.next_doc_offset);
  EXPECT_EQ(core.ids_used_len, oracle.ids_used_len);
  EXPECT_EQ(core.titles_used_len, oracle.titles_used_len);
  EXPECT_EQ(core.metadata_used_len, oracle.metadata_used_len);
  EXPECT_TRUE(core.tf_postings_complete && core.doc_lengths_complete);
  EXPECT_EQ(core.typed_value_keys, 1u);
  for (Row r = 0; r < n; ++r) {
    std::shared_lock index_hold(s.h->index->index_lock);
    EXPECT_EQ(read_external_id(core, r), s.live[r].id);
    EXPECT_EQ(read_title(core, r), s.live[r].title);
    EXPECT_EQ(read_metadata(core, r), s.live[r].metadata);
    EXPECT_EQ(read_content(core, r), s.live[r].content);
  }

  for (DataFileId id : kRecordFiles) {
    const std::string_view name = data_file_name(id);
    EXPECT_TRUE(test::same_file_bytes(store_file_path(s.dir(), name), fresh_store.dir().file(name))) << name;
  }
  for (const SlottedFile& slotted : kSlottedFiles) {
    const std::string_view name = data_file_name(slotted.offsets);
    const std::string vac = test::file_bytes(store_file_path(s.dir(), name));
    const std::string ref = test::file_bytes(fresh_store.dir().file(name));
    ASSERT_EQ(vac.size(), (n + 1000) * 8) << name;
    EXPECT_EQ(vac.substr(0, n * 8), ref.substr(0, n * 8)) << name;
    EXPECT_EQ(vac.find_first_not_of('\0', n * 8), std::string::npos) << name;
  }

  for (size_t i = 0; i < std::size(kSearches); ++i) {
    const SearchCase& c = kSearches[i];
    const std::vector<Hit> hits = search_hits(*s.h, c.query, c.filter);
    EXPECT_FALSE(hits.empty()) << c.query;
    EXPECT_EQ(hits, search_hits(*fresh, c.query, c.filter)) << c.query;
    EXPECT_EQ(hits, before[i]) << c.query;
  }
  const Shared<PublishedView> view = s.h->index->published_view_cell.load();
  EXPECT_EQ(view_live_rows(*view), dense_rows(n));
  EXPECT_EQ(s.h->vacuum_epoch->load(), 1u);

  EXPECT_EQ(test::file_bytes(store_file_path(s.dir(), kWalFile)), "");
  test::expect_commit_finished(s.dir());
  EXPECT_TRUE(refuse_stale_checkpoint(s.h->index->index_lock, s.dir()).ok());

  // The next document takes row n, inside the offset files as they are.
  test::add_logged(*s.h, {"after", "river after vacuum", "", "{}"});
  EXPECT_EQ(core.ext_to_int.at(external_id_hash("after")), n);
  EXPECT_EQ(core.slot_capacity, n + 1000);

  s.h.close();
  std::vector<test::VacuumDoc> reopened = s.expected(true);
  reopened.push_back({static_cast<Row>(n), "after", "river after vacuum"});
  EXPECT_EQ(test::load_store(s.dir()).live, reopened);
}

// Nothing to compact, or a reader that would see its rows renumbered: false,
// and nothing is touched, the manifest included.
TEST(VacuumRunTest, DoesNothingWithoutDeletionsOrWithAnOpenReader) {
  for (const bool with_reader : {false, true}) {
    SCOPED_TRACE(with_reader ? "open reader" : "no deletions");
    HandleStore store;
    ScopedHandle h{store.open(test::syncing_options())};
    for (const TestDoc& d : test::sample_docs(6)) test::add_logged(*h, d);
    if (with_reader) {
      test::delete_logged(*h, "doc-2");
      h->open_readers->fetch_add(1);
    }
    ASSERT_TRUE(write_integrity_manifest(store.dir().path(), h->index->index_lock, h->index->core).ok());
    const test::DirImage before = test::dir_image(store.dir().path());

    Result<bool, PendingException> vacuumed = vacuum_store(*h);
    ASSERT_TRUE(vacuumed.ok());
    EXPECT_FALSE(*vacuumed);
    EXPECT_EQ(test::dir_image(store.dir().path()), before);
    EXPECT_EQ(h->vacuum_epoch->load(), 0u);
    EXPECT_EQ(h->index->core.deleted.cardinality(), with_reader ? 1u : 0u);
    if (with_reader) h->open_readers->fetch_sub(1);
  }
}

// A reader that counts itself in during the rewrite (here: when the first
// twin is created) and is still open when the drain ends.
std::atomic<uint64_t>* g_late_reader_counter = nullptr;
int count_in_late_reader(FileOp op, std::string_view path) {
  if (op == FileOp::Create && path.ends_with("/docs.bin.vac") && g_late_reader_counter != nullptr) {
    g_late_reader_counter->fetch_add(1);
    g_late_reader_counter = nullptr;
  }
  return 0;
}

// The vacuum defers: its files are gone, integrity.bin is written again and
// verifies, and the index, its view and the epoch are those from before.
TEST(VacuumRunTest, DefersWhenAReaderDoesNotDrainInTime) {
  ScopedEnv drain("BRINDLEX_VACUUM_DRAIN_MS", "0");
  DeletedStore s;
  const Shared<PublishedView> view_before = s.h->index->published_view_cell.load();
  const std::vector<Row> rows_before = s.core().valid.to_vector();

  g_late_reader_counter = s.h->open_readers.get();
  set_fault_hook(count_in_late_reader);
  Result<bool, PendingException> vacuumed = vacuum_store(*s.h);
  set_fault_hook(nullptr);
  ASSERT_TRUE(vacuumed.ok()) << vacuumed.error().message;
  EXPECT_FALSE(*vacuumed);
  ASSERT_EQ(s.h->open_readers->load(), 1u);

  test::expect_no_vacuum_files(s.dir());
  EXPECT_FALSE(journal_on_disk(s.dir()).has_value());
  Result<IntegrityReport> report = verify_integrity_manifest(s.dir(), false);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->verified && report->ok);
  EXPECT_EQ(s.core().valid.to_vector(), rows_before);
  EXPECT_EQ(s.core().deleted.cardinality(), 40 - s.live.size());
  EXPECT_EQ(s.h->index->published_view_cell.load(), view_before);
  EXPECT_EQ(s.h->vacuum_epoch->load(), 0u);

  // Once the reader is gone the vacuum goes through.
  s.h->open_readers->fetch_sub(1);
  Result<bool, PendingException> again = vacuum_store(*s.h);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
}

// A reader that finishes within the drain time only delays the swap.
TEST(VacuumRunTest, DrainWaitsForAReaderThatFinishes) {
  ScopedEnv drain("BRINDLEX_VACUUM_DRAIN_MS", "20000");
  DeletedStore s;
  s.h->open_readers->fetch_add(1);
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s.h->open_readers->fetch_sub(1);
  });
  Result<bool> ran = run_on(*s.h);
  reader.join();
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  EXPECT_TRUE(*ran);
  EXPECT_EQ(s.core().valid, dense_rows(s.live.size()));
}

// A stopped vacuum: the error, whether the handle is poisoned, the stage on
// disk, and what the next writable open makes of the store.
struct StopCase {
  const char* setting;  // BRINDLEX_VACUUM_FAIL_STAGE
  const char* failpoint;
  VacuumStage stage;
  bool poisoned;
  bool swapped;  // the compacted index is installed in the handle
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.failpoint; }

class VacuumStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(VacuumStopTest, FailureAndRecovery) {
  const StopCase& c = GetParam();
  DeletedStore s;
  std::optional<ScopedEnv> fail;
  fail.emplace("BRINDLEX_VACUUM_FAIL_STAGE", c.setting);
  Result<bool, PendingException> vacuumed = vacuum_store(*s.h);
  ASSERT_FALSE(vacuumed.ok());
  const std::string injected = std::string("Injected vacuum failpoint at ") + c.failpoint;
  if (c.poisoned) {
    const std::string text = "Brindlex vacuum failed after its commit point (OSError: " + injected +
                             "). The next open will roll the compacted snapshot forward and reset the WAL, so this "
                             "handle is no longer usable and must be reopened; do not retry writes on it.";
    EXPECT_EQ(vacuumed.error(), (PendingException{ExceptionType::RecoveryRequiredError, text}));
    EXPECT_EQ(s.h->poison->message(), text);
    Result<GateHold, PendingException> gate = acquire_write_gate(*s.h);
    ASSERT_FALSE(gate.ok());
    EXPECT_EQ(gate.error(), (PendingException{ExceptionType::RecoveryRequiredError, text}));
  } else {
    EXPECT_EQ(vacuumed.error(), (PendingException{ExceptionType::OSError, injected}));
    EXPECT_FALSE(s.h->poison->message().has_value());
  }
  const std::optional<VacuumJournal> journal = journal_on_disk(s.dir());
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->stage, c.stage);
  EXPECT_EQ(s.h->vacuum_epoch->load(), c.swapped ? 1u : 0u);
  EXPECT_EQ(s.core().deleted.empty(), c.swapped);
  EXPECT_FALSE(vacuum_file_exists(store_file_path(s.dir(), kIntegrityFile)));
  // Past the commit point the publication flag stays set, as every writable
  // handle of the store sees it through its own mapping of .proc_lock, so
  // that none writes before a writable open has rolled the vacuum forward.
  const uint8_t flag = c.poisoned ? 1 : 0;
  EXPECT_EQ(s.h->proc_lock->publication_flag(), std::optional<uint8_t>(flag));
  EXPECT_EQ(ProcessLock::open(s.dir(), false, 5000, 50).value()->publication_flag(), std::optional<uint8_t>(flag));

  fail.reset();
  if (!c.poisoned) {
    EXPECT_TRUE(acquire_write_gate(*s.h).ok());
  }
  if (!c.poisoned && c.swapped) {
    // The commit published snapshot.bin, but the handle never recorded it.
    EXPECT_FALSE(refuse_stale_checkpoint(s.h->index->index_lock, s.dir()).ok());
  }
  s.h.close();
  ASSERT_TRUE(recover_vacuum_files(s.dir()).ok());
  test::expect_no_vacuum_files(s.dir());
  EXPECT_EQ(test::load_store(s.dir()).live, s.expected(c.stage != VacuumStage::Preparing));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, VacuumStopTest,
    ::testing::Values(StopCase{"preparing", "preparing", VacuumStage::Preparing, false, false},
                      StopCase{"replacing-files", "replacing-files", VacuumStage::ReplacingFiles, true, false},
                      StopCase{"post-slot-compaction", "post-slot-compaction", VacuumStage::SlotsCompacted, true, true},
                      StopCase{" Snapshot-Replaced ", "snapshot-replaced", VacuumStage::SnapshotReplaced, true, true},
                      StopCase{"wal-reset", "wal-reset", VacuumStage::WalReset, false, true}));

// The journal a vacuum starts with: the mode from BRINDLEX_VACUUM_IN_PLACE,
// the start time and both capacities. A run stopped there leaves the handle
// able to vacuum again.
TEST(VacuumRunTest, JournalRecordsModeTimeAndCapacities) {
  ScopedEnv in_place("BRINDLEX_VACUUM_IN_PLACE", "1");
  std::optional<ScopedEnv> fail;
  fail.emplace("BRINDLEX_VACUUM_FAIL_STAGE", "preparing");
  DeletedStore s;
  const uint64_t capacity = s.core().slot_capacity;
  const auto ms = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const uint64_t before = ms();
  ASSERT_FALSE(run_on(*s.h).ok());
  const uint64_t after = ms();
  const std::optional<VacuumJournal> journal = journal_on_disk(s.dir());
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->mode, VacuumMode::InPlace);
  EXPECT_EQ(journal->stage, VacuumStage::Preparing);
  EXPECT_EQ(journal->original_capacity, capacity);
  EXPECT_EQ(journal->desired_capacity, s.live.size() + 1000);
  EXPECT_GE(journal->created_at_epoch_ms, before);
  EXPECT_LE(journal->created_at_epoch_ms, after);

  fail.reset();
  Result<bool, PendingException> again = vacuum_store(*s.h);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_TRUE(*again);
  test::expect_commit_finished(s.dir());
}

// Fails every deletion of one data file, or its twin's rename once.
std::atomic<int> g_faults{0};
std::string_view g_fault_suffix;
FileOp g_fault_op = FileOp::Remove;
bool g_fault_once = false;
int fail_data_file_step(FileOp op, std::string_view path) {
  if (op != g_fault_op || !path.ends_with(g_fault_suffix)) return 0;
  if (g_fault_once && g_faults.load() > 0) return 0;
  g_faults.fetch_add(1);
  return EBUSY;
}

// Runs the vacuum of the store with fail_data_file_step failing `op` on the
// file ending in `suffix`, once or every time.
Result<bool> run_with_data_file_fault(const Brindlex& h, FileOp op, std::string_view suffix, bool once) {
  g_faults = 0;
  g_fault_op = op;
  g_fault_suffix = suffix;
  g_fault_once = once;
  set_fault_hook(fail_data_file_step);
  Result<bool> ran = run_on(h);
  set_fault_hook(nullptr);
  return ran;
}

// A vacuum that is refused, or fails before its commit point, leaves
// integrity.bin as it was: the files it describes have not changed. A
// completed one leaves the publication flag clear.
TEST(VacuumRunTest, VacuumBeforeTheCommitPointKeepsTheManifest) {
  enum class Failure { StaleHandle, Preparing, Rewrite, Completed };
  for (const Failure failure : {Failure::StaleHandle, Failure::Preparing, Failure::Rewrite, Failure::Completed}) {
    SCOPED_TRACE(static_cast<int>(failure));
    DeletedStore s;
    ASSERT_TRUE(write_integrity_manifest(s.dir(), s.h->index->index_lock, s.core()).ok());
    const std::string manifest = test::file_bytes(store_file_path(s.dir(), kIntegrityFile));
    std::optional<ScopedEnv> fail;
    if (failure == Failure::StaleHandle) {
      // Another handle published a snapshot since this one loaded the store.
      ASSERT_TRUE(write_file_atomically(s.dir(), kSnapshotFile, "published by a peer").ok());
    }
    if (failure == Failure::Preparing) fail.emplace("BRINDLEX_VACUUM_FAIL_STAGE", "preparing");
    if (failure == Failure::Rewrite) {
      g_faults = 0;
      g_fault_op = FileOp::Create;
      g_fault_suffix = "/titles.bin.vac";
      g_fault_once = false;
      set_fault_hook(fail_data_file_step);
    }
    Result<bool, PendingException> vacuumed = vacuum_store(*s.h);
    set_fault_hook(nullptr);
    EXPECT_EQ(s.h->proc_lock->publication_flag(), std::optional<uint8_t>(0));
    if (failure == Failure::Completed) {
      ASSERT_TRUE(vacuumed.ok()) << vacuumed.error().message;
      Result<IntegrityReport> report = verify_integrity_manifest(s.dir(), false);
      ASSERT_TRUE(report.ok());
      EXPECT_TRUE(report->verified && report->ok);
      EXPECT_NE(test::file_bytes(store_file_path(s.dir(), kIntegrityFile)), manifest);
      continue;
    }
    ASSERT_FALSE(vacuumed.ok());
    EXPECT_EQ(vacuumed.error().type, ExceptionType::OSError);
    EXPECT_FALSE(s.h->poison->message().has_value());
    EXPECT_EQ(test::file_bytes(store_file_path(s.dir(), kIntegrityFile)), manifest);
  }
}

// Every file operation, in order, while a reader counts itself in during
// the rewrite (count_in_late_reader).
std::vector<std::pair<FileOp, std::string>> g_ops;
int log_ops_with_late_reader(FileOp op, std::string_view path) {
  g_ops.emplace_back(op, std::string(path));
  return count_in_late_reader(op, path);
}
int find_op(FileOp op, std::string_view suffix, int from = 0) {
  for (int i = from; i < static_cast<int>(g_ops.size()); ++i) {
    if (g_ops[i].first == op && g_ops[i].second.ends_with(suffix)) return i;
  }
  return -1;
}

// A deferring vacuum writes integrity.bin again only once the pages of the
// data files and the log are on disk, as a checkpoint does: the manifest
// never describes bytes that a power cut could take back.
TEST(VacuumRunTest, DeferralSyncsTheFilesBeforeTheManifest) {
  ScopedEnv drain("BRINDLEX_VACUUM_DRAIN_MS", "0");
  DeletedStore s({.wal_sync_interval_ms = 60'000});
  test::add_logged(*s.h, {"late", "acknowledged, its sync deferred", "", "{}"});
  g_ops.clear();
  g_late_reader_counter = s.h->open_readers.get();
  set_fault_hook(log_ops_with_late_reader);
  Result<bool, PendingException> vacuumed = vacuum_store(*s.h);
  set_fault_hook(nullptr);
  s.h->open_readers->fetch_sub(1);
  ASSERT_TRUE(vacuumed.ok()) << vacuumed.error().message;
  EXPECT_FALSE(*vacuumed);
  const int cleaned = find_op(FileOp::Remove, "/vacuum.journal");
  const int manifest = find_op(FileOp::Create, "/integrity.bin.tmp", cleaned);
  ASSERT_TRUE(cleaned >= 0 && manifest > cleaned);
  for (std::string_view name : {"/docs.bin", "/ids.bin", "/meta_offsets.bin", "/wal.bin"}) {
    SCOPED_TRACE(name);
    const int synced = find_op(FileOp::Sync, name, cleaned);
    EXPECT_TRUE(synced > cleaned && synced < manifest);
  }
  const int mapped = find_op(FileOp::FlushMap, "", cleaned);
  EXPECT_TRUE(mapped > cleaned && mapped < manifest);
}

// A query started while the vacuum holds its locks (the gates in the
// default mode, the reader mutex and the index lock with non_blocking_reads)
// whose swap then fails half-way: the handle is poisoned before any of them
// is released, so the query is refused instead of reading the placeholders.
struct SwapQueries {
  const Brindlex* handle = nullptr;
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes;  // one per query, set when it ends
  std::mutex mutex;
};
SwapQueries* g_swap_queries = nullptr;

// At the deletion of docs.bin (the swap has begun; every lock is held) the
// queries start and get time to block; every rename of ids.bin.vac fails,
// so the swap stops with docs.bin replaced and the other files not.
int start_queries_in_the_swap(FileOp op, std::string_view path) {
  if (op == FileOp::Remove && path.ends_with("/docs.bin") && g_swap_queries != nullptr) {
    SwapQueries& q = *std::exchange(g_swap_queries, nullptr);
    auto record = [&q](std::string outcome) {
      std::lock_guard<std::mutex> hold(q.mutex);
      q.outcomes.push_back(std::move(outcome));
    };
    auto describe = [](const auto& result) {
      if (!result.ok()) return result.error().message;
      return std::string("answered");
    };
    q.threads.emplace_back([&q, record, describe] { record(describe(store_count(*q.handle))); });
    q.threads.emplace_back([&q, record, describe] {
      SearchBm25Options options;
      options.query = "river";
      options.match_any = true;
      record(describe(store_search_bm25(*q.handle, std::nullopt, options)));
    });
    q.threads.emplace_back(
        [&q, record, describe] { record(describe(store_get_content(*q.handle, "doc-1", std::nullopt))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (op == FileOp::Rename && path.ends_with("/ids.bin.vac")) return EBUSY;
  return 0;
}

TEST(VacuumRunTest, FailedSwapPoisonsBeforeQueriesRun) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non_blocking_reads" : "default");
    BrindlexOptions options = test::syncing_options();
    options.non_blocking_reads = non_blocking;
    DeletedStore s(options);
    SwapQueries queries;
    queries.handle = &*s.h;
    g_swap_queries = &queries;
    set_fault_hook(start_queries_in_the_swap);
    Result<bool, PendingException> vacuumed = vacuum_store(*s.h);
    set_fault_hook(nullptr);
    for (std::thread& t : queries.threads) t.join();
    ASSERT_FALSE(vacuumed.ok());
    EXPECT_EQ(vacuumed.error().type, ExceptionType::RecoveryRequiredError);
    ASSERT_EQ(queries.outcomes.size(), 3u);
    for (const std::string& outcome : queries.outcomes) EXPECT_EQ(outcome, vacuumed.error().message);
    EXPECT_EQ(s.h->vacuum_epoch->load(), 0u);
  }
}

// A data file that cannot be deleted fails the run after 22 attempts with
// the path in the text; the commit point is behind it, so the handle is
// poisoned and the next open finishes the vacuum.
TEST(VacuumRunTest, DataFileThatCannotBeRemovedFailsAfterRetries) {
  DeletedStore s;
  Result<bool> ran = run_with_data_file_fault(*s.h, FileOp::Remove, "/titles.bin", false);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(ran.error().message(),
            "Failed to remove old DB file " + store_file_path(s.dir(), kTitlesFile) + " after retries");
  EXPECT_EQ(g_faults.load(), 22);
  EXPECT_EQ(journal_on_disk(s.dir())->stage, VacuumStage::ReplacingFiles);
  s.h.close();
  ASSERT_TRUE(recover_vacuum_files(s.dir()).ok());
  EXPECT_EQ(test::load_store(s.dir()).live, s.expected(true));
}

// A rename that fails once is retried from the existence test and succeeds.
TEST(VacuumRunTest, RenameThatFailsOnceIsRetried) {
  DeletedStore s;
  Result<bool> ran = run_with_data_file_fault(*s.h, FileOp::Rename, "/meta_offsets.bin.vac", true);
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  EXPECT_TRUE(*ran);
  EXPECT_EQ(g_faults.load(), 1);
  test::expect_commit_finished(s.dir());
}

// A vacuum of a store whose every row was deleted leaves an empty store
// with 1000 slots of headroom.
TEST(VacuumRunTest, StoreWithoutLiveRowsBecomesEmpty) {
  HandleStore store;
  ScopedHandle h{store.open(test::syncing_options())};
  for (const TestDoc& d : test::sample_docs(5)) test::add_logged(*h, d);
  for (const TestDoc& d : test::sample_docs(5)) test::delete_logged(*h, d.id);
  Result<bool, PendingException> vacuumed = vacuum_store(*h);
  ASSERT_TRUE(vacuumed.ok()) << vacuumed.error().message;
  EXPECT_TRUE(*vacuumed);
  EXPECT_TRUE(h->index->core.valid.empty());
  EXPECT_TRUE(h->index->core.doc_offsets.empty());
  EXPECT_EQ(h->index->core.slot_capacity, 1000u);
  for (const SlottedFile& slotted : kSlottedFiles) {
    const std::string_view name = data_file_name(slotted.offsets);
    EXPECT_EQ(test::file_bytes(store.dir().file(name)), std::string(8000, '\0')) << name;
  }
  test::add_logged(*h, {"first", "river", "", "{}"});
  EXPECT_EQ(h->index->core.ext_to_int.at(external_id_hash("first")), 0u);
}

}  // namespace
}  // namespace brindlex
