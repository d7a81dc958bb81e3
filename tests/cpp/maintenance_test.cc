/*
 * Checks the maintenance calls on an open store handle: following the log, integrity reports,
 * early cleanup of deleted rows, the fold and delta counters, and the parse of the .version file.
 * Most tests open one or more handles on a temporary HandleStore, change the store through the
 * logged test helpers, then compare both the call's result and the state it leaves in the handle.
 * A second handle on the same store learns of a writer's records through refresh_readonly, so the
 * order of write, refresh and check matters. Calls answer with a Result, and its ok() is asserted
 * before the value is read.
 */
#include "api/maintenance.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/gates.h"
#include "index/bsi.h"
#include "storage/checkpoint.h"
#include "store_handle_fixture.h"
#include "vacuum/journal.h"
#include "vacuum_run_fixture.h"
#include "wal_test_util.h"

namespace brindlex {
namespace {

using test::HandleStore;
using test::ScopedEnv;
using test::ScopedHandle;
using test::TestDoc;

BrindlexOptions read_only_options() { return {.wal_sync_interval_ms = 0, .open_readonly_wal = true}; }

// Counts rows in the published view, not in the core index, so a refresh that replayed records
// without publishing them shows up as a stale count.
uint64_t view_count(const Brindlex& h) { return view_live_rows(*h.index->published_view_cell.load()).cardinality(); }

// The ASSERT here leaves only this helper: after a failed refresh the calling test still goes on
// to its next line.
void expect_refresh(const Brindlex& h, bool expected) {
  Result<bool, PendingException> refreshed = refresh_readonly(h);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message;
  EXPECT_EQ(*refreshed, expected);
}

// A read-only handle follows the writer's log until a publication replaces
// the snapshot it loaded against; a writable handle catches up with the
// other writers and answers true.
TEST(RefreshReadonlyTest, FollowsTheLogUntilAPublication) {
  HandleStore store;
  ScopedHandle writer{store.open(test::syncing_options())};
  ScopedHandle peer{store.open(test::syncing_options())};
  expect_refresh(*writer, true);
  ScopedHandle reader{store.open(read_only_options())};

  // True means the handle is in step with the store, not that something was replayed: the log is
  // still empty and the cursor stays at 0.
  expect_refresh(*reader, true);
  EXPECT_EQ(view_count(*reader), 0u);
  EXPECT_EQ(reader->replay_cursor->cursor.wal_offset, 0u);

  const std::vector<TestDoc> docs = test::sample_docs(3);
  for (const TestDoc& d : docs) test::add_logged(*writer, d);
  // Rows are numbered from 0 in the order of the adds, so this takes out row 1 and leaves rows 0
  // and 2 live.
  test::delete_logged(*writer, docs[1].id);
  expect_refresh(*reader, true);
  EXPECT_EQ(view_count(*reader), 2u);
  {
    // The core index is read under the shared index lock. The delete did not renumber anything, so
    // docs[2] is still row 2.
    std::shared_lock index_hold(reader->index->index_lock);
    EXPECT_EQ(read_content(reader->index->core, 2), docs[2].content);
  }
  // The cursor must stop exactly at the end of the log, so that the next refresh neither replays a
  // record twice nor skips one.
  EXPECT_EQ(reader->replay_cursor->cursor.wal_offset, writer->wal->writer.file_len().value());
  expect_refresh(*reader, true);
  EXPECT_EQ(view_count(*reader), 2u);

  // The writer's steps here pass no gate; its gate would raise the count.
  (void)writer->proc_lock->raise_change_count();
  expect_refresh(*peer, true);
  EXPECT_EQ(view_count(*peer), 2u);
  EXPECT_EQ(peer->wal->writer.followed_len(), writer->wal->writer.file_len().value());

  // The checkpoint moves the log's records into a new snapshot and empties the log. The reader's
  // cursor belongs to the old pair of files, so it can only be told to reopen.
  ASSERT_TRUE(test::checkpoint_handle(*writer).ok());
  expect_refresh(*reader, false);
  // The peer reloads the published store.
  test::add_logged(*writer, docs[1]);
  (void)writer->proc_lock->raise_change_count();
  expect_refresh(*peer, true);
  // Two documents were live and docs[1] has been added again, which makes three.
  EXPECT_EQ(view_count(*peer), 3u);
  // The registry is keyed by the handle's index lock. Equal generations show that the peer now
  // stands on the published snapshot and did not merely replay the new record onto its old one.
  EXPECT_EQ(GenerationRegistry::process().get(peer->index->index_lock), snapshot_generation(store.dir().path()));
}

// A vacuum journal left at Preparing makes every refresh a race: the reader
// must reopen once a writer has cleaned it up.
TEST(RefreshReadonlyTest, VacuumJournalMeansReopen) {
  HandleStore store;
  ScopedHandle writer{store.open(test::syncing_options())};
  ScopedHandle reader{store.open(read_only_options())};
  test::add_logged(*writer, {"a", "river", "", "{}"});
  ASSERT_TRUE(write_vacuum_journal(store.dir().path(), {}).ok());
  expect_refresh(*reader, false);
  // The log does hold the record of "a", but the refresh must stop before it replays anything:
  // neither the cursor nor the view moves.
  EXPECT_EQ(reader->replay_cursor->cursor.wal_offset, 0u);
  EXPECT_EQ(view_count(*reader), 0u);
}

// A damaged record inside the log is an OSError and leaves the cursor where
// it was.
TEST(RefreshReadonlyTest, DamagedLogRaises) {
  HandleStore store;
  ScopedHandle writer{store.open(test::syncing_options())};
  ScopedHandle reader{store.open(read_only_options())};
  test::add_logged(*writer, {"a", "river", "", "{}"});
  test::add_logged(*writer, {"b", "stone", "", "{}"});
  // Flip a payload byte of the first record; the second stays intact.
  std::string wal = test::file_bytes(store.dir().file(kWalFile));
  // The offset skips the first frame's header, so the damage falls in the payload. XOR with 0x40
  // flips one bit, so the byte is sure to differ from what it was.
  wal[kWalFrameHeaderBytes + 5] ^= 0x40;
  Result<File> f = File::open(store.dir().file(kWalFile), {.read = true, .write = true});
  // The whole image goes back at offset 0 with its old length, so the flipped bit is the only
  // difference in the file.
  ASSERT_TRUE(f.ok() && f->write_all_at(wal.data(), wal.size(), 0).ok());

  Result<bool, PendingException> refreshed = refresh_readonly(*reader);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().type, ExceptionType::OSError);
  EXPECT_EQ(reader->replay_cursor->cursor.wal_offset, 0u);
}

// A store that has had no checkpoint has no manifest to compare with. The report then says ok but
// not verified, so a caller who needs proof must read both flags.
TEST(VerifyStoreIntegrityTest, WithoutManifestNothingIsVerified) {
  HandleStore store;
  ScopedHandle h{store.open(test::syncing_options())};
  Result<IntegrityReport, PendingException> report = verify_store_integrity(*h, false);
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_TRUE(report->ok);
  EXPECT_FALSE(report->verified);
  EXPECT_FALSE(report->format_version.has_value());
  EXPECT_TRUE(report->errors.empty());
  EXPECT_TRUE(report->files.empty());
}

// Keeps the order of the report, since the tests compare whole lists and so check the order as
// well as the names.
std::vector<std::string> checked_names(const IntegrityReport& report) {
  std::vector<std::string> names;
  for (const FileCheck& f : report.files) names.push_back(f.name);
  return names;
}

// flush: a checkpoint, then every file checked. Without flush the offset
// files are left out exactly while the log holds records the manifest does
// not describe; damage is reported, not raised.
TEST(VerifyStoreIntegrityTest, FlushPublishesAndUnpublishedRecordsSkipTheOffsetFiles) {
  HandleStore store;
  ScopedHandle h{store.open(test::syncing_options())};
  for (const TestDoc& d : test::sample_docs(4)) test::add_logged(*h, d);
  Result<IntegrityReport, PendingException> flushed = verify_store_integrity(*h, true);
  ASSERT_TRUE(flushed.ok()) << flushed.error().message;
  EXPECT_TRUE(flushed->verified && flushed->ok);
  EXPECT_EQ(flushed->format_version, kIntegrityFormatVersion);
  // The snapshot, then the data files in file order; with the log not yet
  // in a snapshot, the record files alone.
  std::vector<std::string> all = {"snapshot.bin"};
  std::vector<std::string> records = {"snapshot.bin"};
  // Both expected lists come from the same walk over the file ids; they differ only in the offset
  // files.
  for (DataFileId id : kDataFileIds) {
    all.emplace_back(data_file_name(id));
    if (!is_offset_file(id)) records.emplace_back(data_file_name(id));
  }
  EXPECT_EQ(checked_names(*flushed), all);
  // The checkpoint has taken all four records into the snapshot, so the log must be empty again.
  EXPECT_EQ(test::file_bytes(store.dir().file(kWalFile)), "");

  // With an empty log the manifest describes all rows, so the offset files are checked even
  // without a flush.
  Result<IntegrityReport, PendingException> clean = verify_store_integrity(*h, false);
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(checked_names(*clean), all);

  // One record past the manifest is enough: the offset tables now hold a row it does not describe,
  // and checking them would report damage where there is none.
  test::add_logged(*h, {"late", "river", "", "{}"});
  Result<IntegrityReport, PendingException> pending = verify_store_integrity(*h, false);
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->ok);
  EXPECT_EQ(checked_names(*pending), records);

  // One byte of a covered record changed.
  Result<File> ids = File::open(store.dir().file(kIdsFile), {.read = true, .write = true});
  ASSERT_TRUE(ids.ok() && ids->write_all_at("X", 1, 5).ok());
  Result<IntegrityReport, PendingException> damaged = verify_store_integrity(*h, false);
  ASSERT_TRUE(damaged.ok());
  EXPECT_FALSE(damaged->ok);
  // The late record is still in the log, so the offset files stay unchecked and the single error
  // comes from the ids file.
  EXPECT_EQ(damaged->errors.size(), 1u);
}

// Pins the order of the two refusals. A healthy read-only handle fails only when it asks for a
// flush, which needs the write gate.
TEST(VerifyStoreIntegrityTest, RefusalsComeFromHealthAndTheWriteGate) {
  HandleStore store;
  ScopedHandle reader{store.open(read_only_options())};
  Result<IntegrityReport, PendingException> flushed = verify_store_integrity(*reader, true);
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error(), (PendingException{ExceptionType::PermissionError, std::string(kReadOnlyHandleMessage)}));
  EXPECT_TRUE(verify_store_integrity(*reader, false).ok());

  reader->poison->store("poisoned for the test");
  // Once poisoned, the handle refuses both forms. With flush set the answer is no longer
  // PermissionError, which shows that health is checked before the gate.
  for (const bool flush : {false, true}) {
    Result<IntegrityReport, PendingException> refused = verify_store_integrity(*reader, flush);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (PendingException{ExceptionType::RecoveryRequiredError, "poisoned for the test"}));
  }
}

// Deletes that left their rows in the numeric indexes: the first call takes
// them out, the second finds nothing to do.
TEST(PrewarmDeletePathTest, RemovesDeletedRowsFromNumericIndexesOnce) {
  // Set before the store opens. The assertions on the core index further down confirm that the
  // deletes left rows behind; without such rows the cleanup would have nothing to prove.
  ScopedEnv reuse("BRINDLEX_REVERSE_REUSE_MAX_CAPACITY", "0");
  HandleStore store;
  ScopedHandle h{store.open(test::syncing_options())};
  Result<bool, PendingException> idle = prewarm_delete_path(*h);
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(*idle);

  const std::vector<TestDoc> docs = test::sample_docs(8);
  for (const TestDoc& d : docs) test::add_logged(*h, d);
  test::delete_logged(*h, docs[2].id);
  test::delete_logged(*h, docs[5].id);
  // A reference into the handle's index, so the checks after the call read the state that the call
  // changed.
  CoreIndex& core = h->index->core;
  ASSERT_TRUE(core.bsi_may_hold_deleted);
  ASSERT_TRUE(core.field_bsi.at("n").existence().contains(2));
  // Row 3 survives the deletes of rows 2 and 5; its value is kept to show that the cleanup leaves
  // other rows alone.
  const std::optional<double> kept = bsi_value(core.field_bsi.at("n"), 3);

  Result<bool, PendingException> cleaned = prewarm_delete_path(*h);
  ASSERT_TRUE(cleaned.ok());
  EXPECT_TRUE(*cleaned);
  EXPECT_FALSE(core.bsi_may_hold_deleted);
  // The difference holds rows that are indexed but no longer valid. It must be empty for every
  // numeric field, not just "n".
  for (const auto& [field, index] : core.field_bsi) {
    EXPECT_EQ(index.existence() - core.valid, RowSet()) << field;
  }
  // Eight documents less two deletes leave six rows.
  EXPECT_EQ(core.field_bsi.at("n").existence().cardinality(), 6u);
  EXPECT_EQ(bsi_value(core.field_bsi.at("n"), 3), kept);

  Result<bool, PendingException> again = prewarm_delete_path(*h);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST(PrewarmDeletePathTest, ReadOnlyHandleIsRefused) {
  HandleStore store;
  ScopedHandle reader{store.open(read_only_options())};
  Result<bool, PendingException> refused = prewarm_delete_path(*reader);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().type, ExceptionType::PermissionError);
}

// The fold balance as read at open, times 1000, truncated and saturated.
TEST(DebugStatsTest, FoldStats) {
  struct Case {
    const char* balance;
    uint64_t x1000;
  };
  // Unset gives the default of 4, shown as 4000. 0.0625 becomes 62.5 and is cut to 62, nan becomes
  // 0, and 5000 would be 5,000,000 but stops at the cap of 1,000,000.
  for (const Case& c : {Case{nullptr, 4000}, Case{"0.0625", 62}, Case{"nan", 0}, Case{"5000", 1'000'000}}) {
    SCOPED_TRACE(c.balance == nullptr ? "unset" : c.balance);
    // Must come before the open, which is when the balance is read. A null value stands for an
    // unset variable, and the scope ends with each round.
    ScopedEnv balance("BRINDLEX_FOLD_BALANCE", c.balance);
    HandleStore store;
    ScopedHandle h{store.open(test::syncing_options())};
    const FoldStats fresh = debug_fold_stats(*h);
    EXPECT_EQ(fresh.fold_balance_x1000, c.x1000);
    EXPECT_EQ(fresh.last_fold_cost_us, 0u);
    EXPECT_EQ(fresh.publish_cost_since_fold_us, 0u);
  }
  HandleStore store;
  ScopedHandle h{store.open(test::syncing_options())};
  // Plants a cost by hand, so that the fold below has something to reset: 17 must become 0.
  h->index->publish_cost_since_fold_us.store(17);
  EXPECT_EQ(debug_fold_stats(*h).publish_cost_since_fold_us, 17u);
  {
    std::lock_guard<IndexLock> hold(h->index->index_lock);
    fold_and_publish(*h->index);
  }
  const FoldStats folded = debug_fold_stats(*h);
  // At least 1 is demanded even though this index is empty and quick to fold, which keeps 0 for a
  // store that has not folded yet.
  EXPECT_GE(folded.last_fold_cost_us, 1u);
  EXPECT_EQ(folded.publish_cost_since_fold_us, 0u);
}

// The live delta's rows since the last fold.
TEST(DebugStatsTest, DeltaStats) {
  HandleStore store;
  ScopedHandle h{store.open(test::syncing_options())};
  // Without metadata fields no new field name forces a fold.
  for (const char* id : {"a", "b", "c"}) test::add_logged(*h, {id, "river stone", "", "{}"});
  test::delete_logged(*h, "a");
  DeltaStats stats = debug_delta_stats(*h);
  // The deleted row still counts among the three added ones; the delete is counted separately and
  // does not lower this number.
  EXPECT_EQ(stats.doc_offsets_len, 3u);
  EXPECT_EQ(stats.deleted_since_fold_len, 1u);
  {
    std::lock_guard<IndexLock> hold(h->index->index_lock);
    fold_and_publish(*h->index);
  }
  stats = debug_delta_stats(*h);
  EXPECT_EQ(stats.doc_offsets_len, 0u);
  EXPECT_EQ(stats.deleted_since_fold_len, 0u);
}

// The shift is done unsigned because 2^127 does not fit the signed type; taking 1 away first makes
// the cast exact.
__int128 i128_max() { return static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1); }

TEST(ReadStoreVersionTest, ParsesATrimmedSignedDecimal) {
  struct Case {
    std::string_view text;
    __int128 version;
  };
  // White space around the number is trimmed, Unicode spaces included; then come at most one sign
  // and ASCII digits only. Text that breaks this or leaves the __int128 range gives 0, not an
  // error. The literal with the spaces is split before "12" because a hex escape would otherwise
  // swallow those digits.
  const Case cases[] = {
      {" 42\n", 42},
      {"-3", -3},
      {"4.0", 0},
      {"+7", 7},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"+-1", 0},
      {"4 2", 0},
      {"0x10", 0},
      {"007", 7},
      {"\xc2\xa0\xe2\x80\x83"
       "12\t\r\n",
       12},                     // no-break space, em space
      {"\xd9\xa4\xd9\xa2", 0},  // Arabic-Indic digits
      {"170141183460469231731687303715884105727", i128_max()},
      {"170141183460469231731687303715884105728", 0},
      {"-170141183460469231731687303715884105728", -i128_max() - 1},
      {"-170141183460469231731687303715884105729", 0},
      {"999999999999999999999999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // A fresh directory for each case, so no .version of an earlier case can be read by mistake.
    test::TempDir dir;
    Result<File> f = File::open(dir.file(".version"), {.write = true, .create = true});
    ASSERT_TRUE(f.ok() && f->write_all(c.text.data(), c.text.size()).ok());
    Result<__int128, IoError> version = read_store_version(dir.path());
    ASSERT_TRUE(version.ok()) << version.error().to_string();
    // Compared inside EXPECT_TRUE, so the test needs no printer for __int128; the trace names the
    // failing case.
    EXPECT_TRUE(*version == c.version);
  }
}

TEST(ReadStoreVersionTest, MissingIsZeroAndOtherFailuresAreErrors) {
  test::TempDir dir;
  Result<__int128, IoError> missing = read_store_version(dir.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(*missing == 0);

  Result<File> f = File::open(dir.file(".version"), {.write = true, .create = true});
  // The byte 0xff occurs in no UTF-8 text. Such a file is an error, unlike readable text that is
  // no number, which gives 0.
  ASSERT_TRUE(f.ok() && f->write_all("4\xff", 2).ok());
  Result<__int128, IoError> not_utf8 = read_store_version(dir.path());
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().kind(), IoErrorKind::InvalidData);

  test::TempDir other;
  // A directory in the file's place exists but cannot be read as a file, so it must not pass for a
  // missing version.
  ASSERT_TRUE(create_dir_all(other.file(".version")).ok());
  EXPECT_FALSE(read_store_version(other.path()).ok());
}

}  // namespace
}  // namespace brindlex
