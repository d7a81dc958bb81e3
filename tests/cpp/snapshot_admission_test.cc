/*
 * Exercises the steps that decide whether a store directory may be opened: loading snapshot.bin
 * against its witness, holding it to the data files, checking the integrity manifest, and turning
 * replay errors into exceptions. A helper or fixture builds a real store with a checkpoint, the
 * tests damage its files on disk, run one step and compare the result, the captured stderr and the
 * files left behind. Expected messages are spelled out locally, so a change of wording fails here.
 * Order matters within a test: fingerprints and expected reports are taken after the damage but
 * before the step that may repair, refuse or set files aside.
 */
#include "api/snapshot_admission.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "handle_test_util.h"
#include "index/data_files.h"
#include "index/external_id.h"
#include "index/insert_delete.h"
#include "index/republish.h"
#include "index/settings.h"
#include "index_test_util.h"
#include "storage/generation_registry.h"
#include "storage/store_identity.h"
#include "storage/wal_replay.h"
#include "vacuum/journal.h"
#include "view_image.h"
#include "wal_test_util.h"

namespace brindlex {
namespace {

using test::file_bytes;
using test::ScopedEnv;
using test::TempDir;

// The texts the open prints and raises, spelled out here as the oracle.
std::string unreadable_text(const std::string& e) {
  return "Brindlex snapshot.bin exists but could not be read (" + e +
         "). Refusing to open: the WAL holds only the changes made SINCE this checkpoint, so rebuilding from it "
         "would silently drop every earlier commit. Restore snapshot.bin from a backup, or set "
         "BRINDLEX_ALLOW_SNAPSHOT_SALVAGE=1 to open from the WAL alone and accept that loss.";
}
// Ends in a newline because tests compare it with the whole of the captured stderr; the texts
// raised as exceptions have none.
std::string corrupt_warning(const std::string& e) {
  return "Warning: Brindlex snapshot.bin is corrupt or incompatible (" + e +
         "). BRINDLEX_ALLOW_SNAPSHOT_SALVAGE is set, so it is being IGNORED and the store rebuilt from wal.bin "
         "alone — everything committed before the last checkpoint IS LOST.\n";
}
std::string transient_text(const std::string& e) {
  return "Brindlex: checkpoint/vacuum publication changed the store while its read-only snapshot was loading (" + e +
         "). Retry.";
}
// `issues` is the already joined list and `count` the number of its entries; the two have to
// agree, as nothing here derives one from the other.
std::string fatal_text(size_t count, const std::string& issues) {
  return "Brindlex FATAL: refusing to open — on-disk integrity verification FAILED (" + std::to_string(count) +
         " issue(s)): " + issues +
         ". The committed source data does not match its checksums (hardware/storage corruption). Restore from a "
         "backup or replica.";
}
std::string repaired_warning(const std::string& names) {
  return "Brindlex Warning: derived offset table(s) [" + names +
         "] did not match the integrity manifest (typically concurrent multi-process access — note that avoiding "
         "write LOSS across processes still requires thread_safe=True). They were rebuilt from the verified "
         "source blobs and the store opened normally.\n";
}

using Handle = test::WritableHandle;

// A store with a checkpoint of a, b, c and, after it, a log that adds d and
// deletes a. Answers the log's entries.
std::vector<WalEntry> build_store(const std::string& dir) {
  // The handle is local, so it is closed on return and callers damage the files of a store that
  // nobody holds open.
  Handle h(dir);
  for (const char* id : {"a", "b", "c"}) h.log_and_apply(test::add_entry(id, std::string("text of ") + id));
  {
    // The gate is held for the checkpoint alone and let go at the end of the block, before the
    // next entries are logged.
    const auto gate = h.gate();
    EXPECT_TRUE(checkpoint(h.checkpoint_parts()).ok());
  }
  // Chosen so that the log alone gives a different store from checkpoint plus log. With the
  // checkpoint the live documents are b, c and d; from the log alone only d is live, since the
  // delete of a finds nothing to remove.
  std::vector<WalEntry> after = {test::add_entry("d", "later words"), test::delete_entry("a")};
  for (const WalEntry& e : after) h.log_and_apply(e);
  return after;
}

std::string snapshot_path(const TempDir& dir) { return dir.file(kSnapshotFile); }

// Rewrites an existing file in place rather than replacing it by a rename, and creates a missing
// one, which the marker files rely on. A failed ASSERT leaves only this helper; the calling test
// goes on.
void write_bytes(const std::string& path, const std::string& bytes) {
  Result<File> f = File::open(path, {.read = true, .write = true, .create = true, .truncate = true});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write_all(bytes.data(), bytes.size()).ok());
}

// Flips one byte of the file in place, keeping its length.
void flip_byte(const std::string& path, uint64_t at) {
  std::string bytes = file_bytes(path);
  // Guards the index below: an offset at or past the end fails the test instead of writing outside
  // the string.
  ASSERT_LT(at, bytes.size());
  // XOR with a nonzero constant changes the byte whatever its value, so the checksum is bound to
  // differ.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  write_bytes(path, bytes);
}

// Null both for a success and for a failure that carries an IoError, so a non-null answer proves
// the PendingException alternative. The pointer points into `r`, which has to outlive it; do not
// pass a temporary and keep the result.
const PendingException* pending_of(const Result<SnapshotAdmission, AdmissionFailure>& r) {
  return r.ok() ? nullptr : std::get_if<PendingException>(&r.error());
}

class SnapshotAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override { log_after_checkpoint_ = build_store(dir_.path()); }

  TempDir dir_;
  std::vector<WalEntry> log_after_checkpoint_;
};

TEST_F(SnapshotAdmissionTest, IntactSnapshotIsAdmittedAgainstItsWitness) {
  // The arguments after the directory are: writable open, salvage allowed, and the fingerprints
  // saved earlier, which the writable opens of a store here pass as null.
  Result<SnapshotAdmission, AdmissionFailure> r = admit_snapshot(dir_.path(), true, false, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->salvaged);
  ASSERT_TRUE(r->snapshot.has_value());
  // a, b and c from the checkpoint. The later add of d and delete of a are in the log only, so
  // they do not show in the snapshot.
  EXPECT_EQ(r->snapshot->doc_offsets.size(), 3u);
  // The open rebuilds the id map from ids.bin: the stored one is read
  // through, its highest row kept for the checks against the files.
  EXPECT_TRUE(r->snapshot->ext_to_int.empty());
  EXPECT_EQ(r->snapshot->dropped_id_rows, 3u);
  // The digest the file was held to, which the integrity step reuses.
  const std::string bytes = file_bytes(snapshot_path(dir_));
  ASSERT_TRUE(r->digest.has_value());
  EXPECT_EQ(r->digest->len, bytes.size());
  // The expected CRC is computed over the whole file by the test helper, not taken from the
  // witness.
  EXPECT_EQ(r->digest->crc, test::zlib_crc(bytes));
}

TEST(SnapshotAdmissionEmptyStore, NoSnapshotOpensWithoutOneOnEitherKindOfHandle) {
  TempDir dir;
  // Taken of an empty directory: a missing snapshot.bin must not be mistaken for a publication by
  // the read-only pass, which has these fingerprints to compare with.
  StoreFileStatus saved = store_file_status(dir.path());
  for (bool writable : {true, false}) {
    Result<SnapshotAdmission, AdmissionFailure> r = admit_snapshot(dir.path(), writable, false, &saved);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->snapshot.has_value());
    EXPECT_FALSE(r->salvaged);
  }
}

TEST_F(SnapshotAdmissionTest, LoadCheckedHoldsTheFileToTheExpectedCrc) {
  const std::string path = snapshot_path(dir_);
  const uint32_t crc = test::zlib_crc(file_bytes(path));
  Result<std::optional<SnapshotData>> right = load_snapshot_checked(path, crc);
  ASSERT_TRUE(right.ok());
  EXPECT_TRUE(right->has_value());
  // Without an expected CRC there is nothing to hold the file to, and an intact one still loads.
  EXPECT_TRUE(load_snapshot_checked(path, std::nullopt)->has_value());
  // Flipping the lowest bit gives a CRC that is certainly not the file's. The absent file goes
  // through the same loop because an expected CRC says that a snapshot should be there: its
  // absence is a mismatch, not an empty store.
  for (const std::string& p : {path, dir_.file("absent.bin")}) {
    Result<std::optional<SnapshotData>> wrong = load_snapshot_checked(p, crc ^ 1u);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(wrong.error().to_string(), kWitnessDigestMismatchText);
  }
  // The counterpart of the loop above: with no expectation, absence is an ordinary success that
  // holds no snapshot.
  Result<std::optional<SnapshotData>> absent = load_snapshot_checked(dir_.file("absent.bin"), std::nullopt);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
}

// Each damage with the error text its check gives.
struct Damage {
  // `apply` is a plain function pointer, so the lambdas in the table cannot capture and get the
  // directory as an argument. `error` is only the inner reason; the text helpers above wrap it for
  // a refusal, a salvage or a transient failure.
  const char* name;
  void (*apply)(const TempDir& dir);
  std::string error;
};

// Several tests take entry 0 as their standard damage, with the witness still in place and the
// length unchanged. Add new entries at the end, or those tests change their meaning.
const std::vector<Damage>& damages() {
  static const std::vector<Damage> list = {
      {"bytes changed, length kept",
       [](const TempDir& d) { flip_byte(snapshot_path(d), file_bytes(snapshot_path(d)).size() / 2); },
       "snapshot.bin digest differs from snapshot.witness"},
      {"truncated", [](const TempDir& d) { ASSERT_EQ(::truncate(snapshot_path(d).c_str(), 10), 0); },
       "snapshot.bin length differs from snapshot.witness"},
      {"truncated, no witness",
       [](const TempDir& d) {
         // With the witness gone there is no recorded length or digest to compare, so the same cut
         // to 10 bytes is caught later, by the layout check, and gives a different text.
         ASSERT_TRUE(remove_witness_sidecars(d.path()).ok());
         ASSERT_EQ(::truncate(snapshot_path(d).c_str(), 10), 0);
       },
       "snapshot.bin does not contain one complete known layout"},
  };
  return list;
}

TEST(SnapshotAdmissionDamage, WritableOpenRefusesADamagedSnapshotWithoutTouchingIt) {
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    build_store(dir.path());
    damage.apply(dir);
    // Read after the damage: a refusal has to leave the damaged bytes as they are, for a restore
    // or a later salvage.
    const std::string before = file_bytes(snapshot_path(dir));
    // False for the entry that removes the witness itself, so the state before and after is
    // compared instead of expecting the file to exist.
    const bool had_witness = *exists(dir.file(kSnapshotWitnessFile));
    testing::internal::CaptureStderr();
    Result<SnapshotAdmission, AdmissionFailure> r = admit_snapshot(dir.path(), true, false, nullptr);
    // A refusal travels in the exception alone; nothing is printed as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const PendingException* e = pending_of(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, ExceptionType::OSError);
    EXPECT_EQ(e->message, unreadable_text(damage.error));
    EXPECT_EQ(file_bytes(snapshot_path(dir)), before);
    EXPECT_EQ(*exists(dir.file(kSnapshotWitnessFile)), had_witness);
  }
}

TEST(SnapshotAdmissionDamage, SalvageDropsTheWitnessAndTheLogAloneRebuildsTheStore) {
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    // Only the entries written after the checkpoint, which is all that a salvage can bring back.
    std::vector<WalEntry> log = build_store(dir.path());
    damage.apply(dir);
    const std::string damaged = file_bytes(snapshot_path(dir));
    // The permission goes through the environment and is read back with env_bool below, so the
    // setting's name and parsing are covered too.
    ScopedEnv salvage(kAllowSnapshotSalvageSetting, "1");
    testing::internal::CaptureStderr();
    Result<SnapshotAdmission, AdmissionFailure> r =
        admit_snapshot(dir.path(), true, env_bool(kAllowSnapshotSalvageSetting, false), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), corrupt_warning(damage.error));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->salvaged);
    EXPECT_FALSE(r->snapshot.has_value());
    EXPECT_FALSE(*exists(dir.file(kSnapshotWitnessFile)));
    EXPECT_FALSE(*exists(dir.file(kStoreIdFile)));
    // The discarded snapshot is set aside, so no later open loads it over
    // data files that the rebuilt store overwrites.
    EXPECT_FALSE(*exists(snapshot_path(dir)));
    EXPECT_EQ(file_bytes(dir.file(kSalvagedSnapshotFile)), damaged);

    // The rest of the open without a snapshot: the log alone.
    Handle rebuilt(dir.path());
    ASSERT_TRUE(replay_wal(dir.path(), rebuilt.index->core, true).ok());
    // Oracle: the log's entries inserted directly into an empty store.
    TempDir direct_dir;
    CoreIndex direct = test::open_fresh(direct_dir);
    // The delete of a has to succeed although a was never added here: its add was in the discarded
    // checkpoint.
    for (const WalEntry& e : log) ASSERT_TRUE(apply_wal_entry(direct, e, 0, false).ok());
    EXPECT_EQ(test::core_image(rebuilt.index->core), test::core_image(direct));
    // Only d is live. This keeps the image comparison above from passing on two empty stores.
    EXPECT_EQ(test::core_image(direct).live.size(), 1u);

    // The manifest described the discarded snapshot: the integrity step
    // removes it.
    ASSERT_TRUE(*exists(dir.file(kIntegrityFile)));
    const auto gate = rebuilt.gate();
    // The second argument is true here, after a salvage, and false in the fixture's run(). The
    // call succeeds and drops the manifest instead of refusing over files that no longer match it.
    EXPECT_TRUE(integrity_at_open(rebuilt.checkpoint_parts(), true, false, false, std::nullopt).ok());
    EXPECT_FALSE(*exists(dir.file(kIntegrityFile)));
  }
}

TEST_F(SnapshotAdmissionTest, ReadOnlyOpenNeverSalvagesAndRefusesWithOSErrorWhenNothingPublished) {
  damages()[0].apply(dir_);
  // Taken after the damage, so the damage itself does not look like a publication by another
  // process. Taken before it, the rewritten snapshot.bin could turn the expected OSError into a
  // transient failure.
  StoreFileStatus saved = store_file_status(dir_.path());
  for (bool salvage : {false, true}) {
    ScopedEnv setting(kAllowSnapshotSalvageSetting, salvage ? "1" : "0");
    // Salvage would remove or move files, which a read-only handle must not do; allowing it
    // therefore changes neither the refusal nor the sidecars checked below.
    Result<SnapshotAdmission, AdmissionFailure> r = admit_snapshot(dir_.path(), false, salvage, &saved);
    const PendingException* e = pending_of(r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, ExceptionType::OSError);
    EXPECT_EQ(e->message, unreadable_text(damages()[0].error));
    EXPECT_TRUE(*exists(dir_.file(kSnapshotWitnessFile)));
    EXPECT_TRUE(*exists(dir_.file(kStoreIdFile)));
  }
}

TEST(SnapshotAdmissionDamage, ReadOnlyOpenSeesAPublicationAsTransient) {
  const std::string e = damages()[0].error;
  // Each `publish` leaves one trace that a concurrent checkpoint or vacuum can leave, applied
  // between the fingerprints and the open.
  struct Case {
    const char* name;
    void (*publish)(const TempDir& dir);
  };
  const Case cases[] = {
      {"checkpoint.pending", [](const TempDir& d) { write_bytes(d.file(kCheckpointPendingFile), "x"); }},
      {"vacuum.journal, unreadable as a journal",
       [](const TempDir& d) { write_bytes(d.file(kVacuumJournalFile), "not json"); }},
      // A peer's checkpoint replaced snapshot.bin after the fingerprints
      // were taken (same bytes, a new file).
      {"snapshot.bin replaced",
       [](const TempDir& d) {
         write_bytes(d.file("snapshot.next"), file_bytes(snapshot_path(d)));
         ASSERT_TRUE(rename_file(d.file("snapshot.next"), snapshot_path(d)).ok());
       }},
      {"titles.bin removed", [](const TempDir& d) { ASSERT_TRUE(remove_file(d.file(kTitlesFile)).ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    build_store(dir.path());
    damages()[0].apply(dir);
    StoreFileStatus saved = store_file_status(dir.path());
    // Confirms that the fingerprints are stable at first, so that whatever the open notices comes
    // from `publish`.
    EXPECT_FALSE(fingerprints_changed(dir.path(), saved));
    c.publish(dir);
    // Salvage is allowed, yet the publication wins: the load may have failed only because files
    // were changing, so the caller is told to retry and the witness stays.
    Result<SnapshotAdmission, AdmissionFailure> r = admit_snapshot(dir.path(), false, true, &saved);
    const PendingException* pending = pending_of(r);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->type, ExceptionType::TransientStateError);
    EXPECT_EQ(pending->message, transient_text(e));
    EXPECT_TRUE(*exists(dir.file(kSnapshotWitnessFile)));
  }
}

TEST_F(SnapshotAdmissionTest, ReadOnlyOpenHandsAFailedPendingLookToTheCaller) {
  damages()[0].apply(dir_);
  StoreFileStatus saved = store_file_status(dir_.path());
  // A link to itself: its existence cannot be established.
  ASSERT_EQ(::symlink(kCheckpointPendingFile.data(), dir_.file(kCheckpointPendingFile).c_str()), 0);
  Result<SnapshotAdmission, AdmissionFailure> r = admit_snapshot(dir_.path(), false, false, &saved);
  ASSERT_FALSE(r.ok());
  // The other alternative of the failure: the I/O error is handed on as it is, not turned into a
  // PendingException. The link target is relative and so resolves in the link's own directory,
  // which makes a loop and gives ELOOP.
  const IoError* look = std::get_if<IoError>(&r.error());
  ASSERT_NE(look, nullptr);
  EXPECT_EQ(look->os_code(), ELOOP);
}

TEST_F(SnapshotAdmissionTest, StorageValidationClampsTrackedLengthsBeyondTheFiles) {
  for (bool writable : {true, false}) {
    // Always admitted as writable; only the validation below varies. The second pass starts with
    // ids.bin already cut to 3 bytes and is still admitted, because admission holds snapshot.bin
    // to its witness and not to the data files. Its tracked length is therefore the full one
    // again.
    Result<SnapshotAdmission, AdmissionFailure> r = admit_snapshot(dir_.path(), true, false, nullptr);
    ASSERT_TRUE(r.ok());
    SnapshotAdmission admission = std::move(r).value();
    ASSERT_TRUE(admission.snapshot.has_value());
    const uint64_t ids_used = admission.snapshot.value().ids_used_len;
    // Makes sure that cutting to 3 bytes really leaves the tracked length beyond the file;
    // otherwise there would be nothing to clamp.
    ASSERT_GT(ids_used, 3u);
    ASSERT_EQ(::truncate(dir_.file(kIdsFile).c_str(), 3), 0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(validate_snapshot_storage(dir_.path(), admission, writable, false, false).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: Brindlex snapshot.bin referenced file lengths beyond the on-disk bytes after recovery. "
              "Clamping tracked lengths: ids.bin " +
                  std::to_string(ids_used) + "->3.\n");
    // The length is lowered inside the admission that was passed in, and the snapshot is kept:
    // clamping is no salvage.
    EXPECT_EQ(admission.snapshot->ids_used_len, 3u);
    EXPECT_FALSE(admission.salvaged);
  }
}

TEST_F(SnapshotAdmissionTest, StorageValidationRefusesOrSalvagesASnapshotTheFilesCannotHold) {
  ASSERT_EQ(::truncate(dir_.file(kDocsFile).c_str(), 0), 0);
  // A new admission for each part, since validation may change the one it gets. Every call has to
  // come before the salvaging validation at the end, which moves snapshot.bin away.
  const auto admitted = [&] { return std::move(admit_snapshot(dir_.path(), true, false, nullptr)).value(); };
  SnapshotAdmission read_only = admitted();
  // A read-only open and one with a vacuum in flight do not check.
  EXPECT_TRUE(validate_snapshot_storage(dir_.path(), read_only, false, false, false).ok());
  EXPECT_TRUE(validate_snapshot_storage(dir_.path(), read_only, true, true, false).ok());
  // The snapshot survives both calls although docs.bin is empty, which shows that the check was
  // skipped and not passed.
  EXPECT_TRUE(read_only.snapshot.has_value());

  SnapshotAdmission refused = admitted();
  const uint64_t next = refused.snapshot->next_doc_offset;
  const std::string e = "snapshot next_doc_offset " + std::to_string(next) + " exceeds docs.bin length 0";
  Result<void, PendingException> refusal = validate_snapshot_storage(dir_.path(), refused, true, false, false);
  ASSERT_FALSE(refusal.ok());
  EXPECT_EQ(refusal.error().type, ExceptionType::OSError);
  EXPECT_EQ(refusal.error().message,
            "Brindlex snapshot.bin does not match the data files (" + e +
                "). Refusing to open: discarding the checkpoint would rebuild the store from the WAL suffix and "
                "drop every commit before it. Restore the data directory from a backup, or set "
                "BRINDLEX_ALLOW_SNAPSHOT_SALVAGE=1 to open from the WAL alone and accept that loss.");

  // That this admission still works shows that the refusal above left snapshot.bin and its witness
  // in place.
  SnapshotAdmission salvaged = admitted();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(validate_snapshot_storage(dir_.path(), salvaged, true, false, true).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: Brindlex snapshot.bin failed storage validation (" + e +
                "). BRINDLEX_ALLOW_SNAPSHOT_SALVAGE is set, so it is being IGNORED and the store rebuilt from "
                "wal.bin alone — everything committed before the last checkpoint IS LOST.\n");
  EXPECT_TRUE(salvaged.salvaged);
  EXPECT_FALSE(salvaged.snapshot.has_value());
  // Set aside with the witness that describes it, as on a failed load.
  EXPECT_FALSE(*exists(dir_.file(kSnapshotWitnessFile)));
  EXPECT_FALSE(*exists(dir_.file(kStoreIdFile)));
  EXPECT_FALSE(*exists(dir_.file(kSnapshotFile)));
  EXPECT_TRUE(*exists(dir_.file(kSalvagedSnapshotFile)));
}

TEST(ReplayErrorToPy, RacesAreTransientAndEverythingElseIsOSError) {
  const std::string race_text = "wal.bin shrank during replay; reopen this reader";
  // Kind, text and reason are varied against each other: `interrupted` shares the kind but has no
  // race reason, and `race_text_alone` shares kind and text. Only the ReplayRace reason makes the
  // error transient.
  const IoError race(IoErrorKind::Interrupted, race_text, IoErrorReason::ReplayRace);
  const IoError damage(IoErrorKind::InvalidData, "wal.bin record at byte 12 failed its checksum");
  const IoError interrupted(IoErrorKind::Interrupted, "Injected persist failpoint at wal-reset");
  // The reason decides, never the text.
  const IoError race_text_alone(IoErrorKind::Interrupted, race_text);
  EXPECT_EQ(replay_error_to_py(race), (PendingException{ExceptionType::TransientStateError, race.to_string()}));
  EXPECT_EQ(replay_error_to_py(damage), (PendingException{ExceptionType::OSError, damage.to_string()}));
  EXPECT_EQ(replay_error_to_py(interrupted), (PendingException{ExceptionType::OSError, interrupted.to_string()}));
  EXPECT_EQ(replay_error_to_py(race_text_alone), (PendingException{ExceptionType::OSError, race_text}));
}

TEST(IntegrityFileLists, ClassifyFailedFileNames) {
  IntegrityReport report;
  // Each pair is a file name and whether it passed; the failed names come back in the order of the
  // report.
  report.files = {{"docs.bin", true}, {"ids_offsets.bin", false}, {"snapshot.bin", false}, {"ids.bin", true}};
  EXPECT_EQ(collect_failed_files(report), (std::vector<std::string>{"ids_offsets.bin", "snapshot.bin"}));
  struct Case {
    std::vector<std::string> names;
    bool derived, snapshot, derived_or_snapshot;
  };
  // An empty list counts as only derived, there being no name against it, so a true answer does
  // not prove that something failed. Names match as a whole: neither a longer name such as
  // ids_offsets.bin.old nor a shortened one such as ids_offsets is accepted. The snapshot lookup
  // is true wherever the name stands and whatever else failed.
  const Case cases[] = {
      {{}, true, false, true},
      {{"ids_offsets.bin", "titles_offsets.bin", "meta_offsets.bin"}, true, false, true},
      {{"snapshot.bin", "meta_offsets.bin"}, false, true, true},
      {{"snapshot.bin"}, false, true, true},
      {{"meta_offsets.bin", "docs.bin"}, false, false, false},
      {{"snapshot.bin", "titles.bin"}, false, true, false},
      {{"ids_offsets.bin.old"}, false, false, false},
      {{"ids_offsets"}, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(only_derived_offsets(c.names), c.derived);
    EXPECT_EQ(find_snapshot_file(c.names), c.snapshot);
    EXPECT_EQ(only_derived_or_snapshot(c.names), c.derived_or_snapshot);
  }
}

// A store whose checkpoint left an empty log, held open by a writable
// handle as at the end of its open.
class IntegrityAtOpenTest : public ::testing::Test {
 public:  // the damage table reaches the helpers through a reference
  void SetUp() override { fresh_store(); }

  void fresh_store() {
    // The old handle has to go before the directory it has files open in; assigning a new `dir_`
    // first would remove that directory under it.
    handle_.reset();
    dir_ = std::make_unique<TempDir>();
    handle_ = std::make_unique<Handle>(dir_->path());
    for (const char* id : {"a", "b", "c"}) {
      handle_->log_and_apply(test::add_entry(id, std::string("text of ") + id));
    }
    const auto gate = handle_->gate();
    ASSERT_TRUE(checkpoint(handle_->checkpoint_parts()).ok());
    // A precondition of the tests: with records in the log the integrity step leaves the offset
    // files out, and their damage would go unseen.
    ASSERT_TRUE(file_bytes(file(kWalFile)).empty());
  }
  std::string file(std::string_view name) const { return dir_->file(name); }

  // Overwrites the slot of `row` in an offset file on disk; the handle's
  // shared mapping sees it.
  void damage_slot(std::string_view file, Row row, uint64_t value) {
    // The parameter hides the member function of the same name, hence `this->`. The file is opened
    // without truncation, so the other slots keep their values.
    Result<File> f = File::open(this->file(file), {.read = true, .write = true});
    ASSERT_TRUE(f.ok());
    uint8_t bytes[8];
    store_u64_le(bytes, value);
    // Slots are 8 bytes wide: row 1 covers bytes 8 to 15. The row is widened before the
    // multiplication so that the offset is computed in 64 bits.
    ASSERT_TRUE(f->write_all_at(bytes, 8, uint64_t{row} * 8).ok());
  }
  // The open built its id map and first view from the damaged table.
  void rebuild_as_the_open_did() {
    // Held over both steps, so the map and the view published from it belong together.
    std::lock_guard<IndexLock> hold(handle_->index->index_lock);
    rebuild_id_hash_map(handle_->index->core);
    fold_and_publish(*handle_->index);
  }
  // Uses EXPECT and falls back to an empty report because gtest's ASSERT macros need a function
  // that returns void.
  IntegrityReport report(bool skip_offsets) {
    Result<IntegrityReport> r = verify_integrity_manifest(dir_->path(), skip_offsets);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : IntegrityReport{};
  }
  // Mind the order: `wal_nonempty` comes first here but after `skip` in the call. run(true)
  // therefore means records in the log, and run(false, true) a vacuum in flight.
  Result<void, PendingException> run(bool wal_nonempty = false, bool skip = false) {
    const auto gate = handle_->gate();
    return integrity_at_open(handle_->checkpoint_parts(), false, skip, wal_nonempty, std::nullopt);
  }

  // Outlives the handle (members are destroyed in reverse order).
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Handle> handle_;
};

TEST_F(IntegrityAtOpenTest, DamagedIdsOffsetsAreRebuiltFromTheirRecordFile) {
  const std::string intact = file_bytes(file(kIdsOffsetsFile));
  // Slot 1 belongs to b. With a wrong offset there, the map rebuilt on the next line can no longer
  // find b, so the damage is in memory as well as on disk.
  damage_slot(kIdsOffsetsFile, 1, 2);
  rebuild_as_the_open_did();
  const uint64_t b = external_id_hash("b");
  // Preconditions: b is really lost from the map, and ids_offsets.bin is the only file that fails.
  // Without them the checks after the repair would prove nothing.
  ASSERT_FALSE(handle_->index->core.ext_to_int.contains(b));
  ASSERT_EQ(collect_failed_files(report(false)), std::vector<std::string>{"ids_offsets.bin"});

  testing::internal::CaptureStderr();
  Result<void, PendingException> r = run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), repaired_warning("ids_offsets.bin"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(file_bytes(file(kIdsOffsetsFile)), intact);
  // The checkpoint wrote a manifest that describes the rebuilt tables.
  IntegrityReport after = report(false);
  EXPECT_TRUE(after.verified);
  EXPECT_TRUE(after.ok);
  const CoreIndex& core = handle_->index->core;
  ASSERT_TRUE(core.ext_to_int.contains(b));
  EXPECT_EQ(core.ext_to_int.at(b), 1u);
  // The view readers load must carry the repaired map too; correcting only the core would leave
  // them with the one published from the damaged table.
  EXPECT_EQ(handle_->index->published_view_cell.load()->base->ext_to_int, core.ext_to_int);
  EXPECT_EQ(read_external_id(core, 1), "b");
}

TEST_F(IntegrityAtOpenTest, AllThreeOffsetTablesAreRepairedTogether) {
  const std::string intact[] = {file_bytes(file(kIdsOffsetsFile)), file_bytes(file(kTitlesOffsetsFile)),
                                file_bytes(file(kMetaOffsetsFile))};
  // A different row in each table, so a repair that fixes just one table or one row cannot pass.
  // The warning names all three in a single message.
  damage_slot(kIdsOffsetsFile, 2, 7);
  damage_slot(kTitlesOffsetsFile, 0, 9);
  damage_slot(kMetaOffsetsFile, 1, 1);
  testing::internal::CaptureStderr();
  Result<void, PendingException> r = run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            repaired_warning("ids_offsets.bin, titles_offsets.bin, meta_offsets.bin"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(file_bytes(file(kIdsOffsetsFile)), intact[0]);
  EXPECT_EQ(file_bytes(file(kTitlesOffsetsFile)), intact[1]);
  EXPECT_EQ(file_bytes(file(kMetaOffsetsFile)), intact[2]);
}

TEST_F(IntegrityAtOpenTest, RepairTurnedOffRefusesWithTheFatalText) {
  damage_slot(kIdsOffsetsFile, 1, 2);
  const std::string damaged = file_bytes(file(kIdsOffsetsFile));
  // Taken before the run to get the exact issue text that the refusal has to quote.
  const IntegrityReport expected = report(false);
  ASSERT_EQ(expected.errors.size(), 1u);
  // The tests above leave this setting alone and get a repair; "0" turns the same damage into a
  // refusal.
  ScopedEnv off(kAllowIntegrityRepairSetting, "0");
  testing::internal::CaptureStderr();
  Result<void, PendingException> r = run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().type, ExceptionType::OSError);
  EXPECT_EQ(r.error().message, fatal_text(1, expected.errors[0]));
  EXPECT_EQ(file_bytes(file(kIdsOffsetsFile)), damaged);
}

TEST_F(IntegrityAtOpenTest, MismatchesBeyondTheOffsetTablesAreRefusedUnrepaired) {
  struct Case {
    const char* name;
    void (*damage)(IntegrityAtOpenTest& t);
    std::string prefix;  // of the refusal, up to the issue list
  };
  // Three kinds of refusal. If only the snapshot and derived tables differ, the manifest is said
  // not to describe its neighbours; a damaged source file such as docs.bin is fatal, with or
  // without a bad offset table beside it; a manifest that fails its own check is reported as
  // itself.
  const Case cases[] = {
      {"snapshot.bin and meta_offsets.bin",
       [](IntegrityAtOpenTest& t) {
         flip_byte(t.file(kSnapshotFile), 40);
         t.damage_slot(kMetaOffsetsFile, 1, 1);
       },
       "Brindlex: refusing to open — integrity.bin does not describe the files next to it (2 issue(s)): "},
      {"docs.bin", [](IntegrityAtOpenTest& t) { flip_byte(t.file(kDocsFile), 5); },
       "Brindlex FATAL: refusing to open — on-disk integrity verification FAILED (1 issue(s)): "},
      {"docs.bin and ids_offsets.bin",
       [](IntegrityAtOpenTest& t) {
         flip_byte(t.file(kDocsFile), 5);
         t.damage_slot(kIdsOffsetsFile, 1, 2);
       },
       "Brindlex FATAL: refusing to open — on-disk integrity verification FAILED (2 issue(s)): "},
      {"integrity.bin", [](IntegrityAtOpenTest& t) { flip_byte(t.file(kIntegrityFile), 20); },
       "Brindlex: refusing to open — integrity.bin itself is damaged: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an undamaged store, since a refusal leaves the previous damage on disk.
    fresh_store();
    c.damage(*this);
    const std::string offsets_before = file_bytes(file(kMetaOffsetsFile));
    const IntegrityReport expected = report(false);
    // Repair is allowed explicitly, so the refusal can only come from which files failed.
    ScopedEnv allow(kAllowIntegrityRepairSetting, "1");
    testing::internal::CaptureStderr();
    Result<void, PendingException> r = run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().type, ExceptionType::OSError);
    std::string issues;
    // Joins the errors as the message does: two errors x and y give "x; y", with no separator in
    // front of the first.
    for (const std::string& e : expected.errors) issues += (issues.empty() ? "" : "; ") + e;
    ASSERT_FALSE(issues.empty());
    // Only the prefix and the issue list are compared; the advice that follows them in the message
    // is left open.
    EXPECT_EQ(r.error().message.substr(0, c.prefix.size() + issues.size()), c.prefix + issues);
    EXPECT_EQ(file_bytes(file(kMetaOffsetsFile)), offsets_before);
  }
}

TEST_F(IntegrityAtOpenTest, OpensWithoutVerdictWhenNothingIsToBeChecked) {
  damage_slot(kIdsOffsetsFile, 1, 2);
  const std::string damaged = file_bytes(file(kIdsOffsetsFile));
  testing::internal::CaptureStderr();
  // Records in the log: the offset files are left out.
  EXPECT_TRUE(run(true).ok());
  // A vacuum in flight: no verification at all, even of docs.bin.
  flip_byte(file(kDocsFile), 5);
  EXPECT_TRUE(run(false, true).ok());
  // No manifest.
  ASSERT_TRUE(remove_file(file(kIntegrityFile)).ok());
  // Both damages are still on disk, but without a manifest there are no checksums to hold the
  // files to.
  EXPECT_TRUE(run().ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // None of the three calls repaired the table either.
  EXPECT_EQ(file_bytes(file(kIdsOffsetsFile)), damaged);
}

TEST_F(IntegrityAtOpenTest, AVerificationThatCannotRunWarnsAndOpens) {
  ASSERT_TRUE(remove_file(file(kIntegrityFile)).ok());
  // A directory under the manifest's name is present but cannot be read as a file, so verification
  // ends in an error instead of finding no manifest. That only warns, unlike a manifest that can
  // be read and proves damaged, which is refused.
  ASSERT_TRUE(create_dir_all(file(kIntegrityFile)).ok());
  const Result<IntegrityReport> direct = verify_integrity_manifest(dir_->path(), false);
  ASSERT_FALSE(direct.ok());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(run().ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Brindlex Warning: integrity verification could not run: " + direct.error().to_string() + "\n");
}

TEST_F(IntegrityAtOpenTest, ARepairWhoseCheckpointFailsRefuses) {
  const std::string intact = file_bytes(file(kIdsOffsetsFile));
  damage_slot(kIdsOffsetsFile, 1, 2);
  // Set after the fixture has made its own checkpoint, so the failure hits the one that the repair
  // runs.
  ScopedEnv fail(kPersistFailStageSetting, "manifest-removed");
  testing::internal::CaptureStderr();
  Result<void, PendingException> r = run();
  // The warning about a finished repair must not appear when the new tables could not be
  // persisted.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (PendingException{ExceptionType::OSError,
                                         "Brindlex: derived offset tables were rebuilt but re-persisting them "
                                         "failed: Injected persist failpoint at manifest-removed"}));
  // The rebuilt tables stay in the files; the refusal keeps the handle
  // from opening on them.
  EXPECT_EQ(file_bytes(file(kIdsOffsetsFile)), intact);
}

TEST_F(IntegrityAtOpenTest, ARebuildThatFailsWarnsAndFailsClosed) {
  damage_slot(kIdsOffsetsFile, 1, 2);
  const IntegrityReport expected = report(false);
  // The tracked length ends inside the last id record: the walk cannot
  // account for every row.
  const uint64_t used = --handle_->index->core.ids_used_len;
  testing::internal::CaptureStderr();
  Result<void, PendingException> r = run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Brindlex Warning: could not repair derived offset tables (ids_offsets rebuild: record at byte " +
                std::to_string(used - 4) + " runs past blob length " + std::to_string(used) + "); failing closed.\n");
  ASSERT_FALSE(r.ok());
  // The refusal has the same text as with repair turned off; the reason the rebuild failed is only
  // in the warning.
  EXPECT_EQ(r.error().message, fatal_text(1, expected.errors[0]));
}

}  // namespace
}  // namespace brindlex
