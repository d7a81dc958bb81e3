/*
 * Checks the on-disk record of a vacuum's progress: its exact JSON text, what the parser takes and
 * refuses, how the file is replaced through a temporary, and how marking a stage combines with
 * failpoints. Tests work in a temporary directory held by the fixture. Fault hooks are plain
 * functions, so they share two globals with the tests: one selects the file step to fail, the
 * other logs steps in the order they were attempted. A test sets the failing step before it
 * installs the hook, and takes the hook out before it goes on to ordinary file work.
 */
#include "vacuum/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.h"
#include "index_test_util.h"

namespace brindlex {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The stages with their journal and failpoint names, written out here as the
// independent statement of both tables.
struct StageNames {
  VacuumStage stage;
  const char* json;
  const char* failpoint;
};
// The two names of a stage can't be derived from each other: SlotsCompacted pairs with
// post-slot-compaction and FilesReplaced with post-file-replace. A stage that is added or renamed
// must be changed here by hand, or the loops over this table won't cover it.
constexpr StageNames kStages[] = {
    {VacuumStage::Preparing, "Preparing", "preparing"},
    {VacuumStage::ReplacingFiles, "ReplacingFiles", "replacing-files"},
    {VacuumStage::SlotsCompacted, "SlotsCompacted", "post-slot-compaction"},
    {VacuumStage::CommitIntentWritten, "CommitIntentWritten", "post-intent-write"},
    {VacuumStage::FilesReplaced, "FilesReplaced", "post-file-replace"},
    {VacuumStage::CommitReady, "CommitReady", "commit-ready"},
    {VacuumStage::SnapshotTempWritten, "SnapshotTempWritten", "snapshot-temp-written"},
    {VacuumStage::SnapshotReplaced, "SnapshotReplaced", "snapshot-replaced"},
    {VacuumStage::WalReset, "WalReset", "wal-reset"},
};

// The variable holds the failpoint name of one stage. With it set, marking that stage fails, so
// the fixture clears it before each test.
constexpr const char* kFailStage = "BRINDLEX_VACUUM_FAIL_STAGE";

// A record with numbers of every width, the largest included.
VacuumJournal sample(VacuumStage stage = VacuumStage::SlotsCompacted) {
  // The fields are filled by position: mode, stage, creation time, original capacity, desired
  // capacity. The three numbers differ, so a swap of two of them shows up against kSampleText.
  return {VacuumMode::Rewrite, stage, 1700000000123u, 5000, 1042};
}
constexpr std::string_view kSampleText =
    R"({"mode":"Rewrite","stage":"SlotsCompacted","created_at_epoch_ms":1700000000123,)"
    R"("original_capacity":5000,"desired_capacity":1042})";

// Fails every file step of one kind with EIO, and records the steps seen.
FileOp g_failing_op;
// The log grows until it is cleared. SetUp empties it once per test, and a test with several
// hooked phases must clear it again before it compares.
std::vector<std::pair<FileOp, std::string>> g_steps;
// A nonzero return makes the step fail with that errno value, and zero lets it go ahead. The step
// is logged before the decision, so a refused step appears in the log too.
int fail_one_op(FileOp op, std::string_view path) {
  g_steps.emplace_back(op, std::string(path));
  return op == g_failing_op ? EIO : 0;
}
// Lets every step through and only logs it, for tests that compare the order of steps.
int record_steps(FileOp op, std::string_view path) {
  g_steps.emplace_back(op, std::string(path));
  return 0;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { g_steps.clear(); }
  // A failed ASSERT leaves a test early, possibly with a hook still installed. Removing it here
  // keeps the next test's file work from failing or being logged.
  void TearDown() override { set_fault_hook(nullptr); }

  // An ASSERT can't be used in a function that returns a value, so a failed read is recorded with
  // EXPECT and yields an empty string.
  std::string contents(std::string_view name) {
    Result<std::string> text = read_file(dir_.file(name));
    EXPECT_TRUE(text.ok()) << name;
    return text.ok() ? *text : std::string();
  }
  // This goes through the same replace function that the tests examine, so it also uses a
  // temporary beside the target, and its steps reach any installed hook. A failing ASSERT here
  // ends only the helper, not the calling test.
  void put(std::string_view name, std::string_view text) {
    ASSERT_TRUE(replace_file_via_tmp(dir_.file(name), text).ok());
  }
  // access() follows symbolic links, so a link to nothing counts as not present even though its
  // directory entry exists.
  bool present(std::string_view name) { return ::access(dir_.file(name).c_str(), F_OK) == 0; }

  TempDir dir_;
  // A null value means unset. Without this, a setting inherited from the shell would make the
  // stage-marking tests fail at the named stage.
  ScopedEnv no_failpoint_{kFailStage, nullptr};
};

// Runs both modes against each stage in the table, writing over the journal of the previous round.
// The text is compared before it is read back, so a writer and a reader that share the same
// mistake can't hide it.
TEST_F(JournalTest, WritesExactTextAndReadsBackEveryStageAndMode) {
  const struct {
    VacuumMode mode;
    const char* name;
  } modes[] = {{VacuumMode::Rewrite, "Rewrite"}, {VacuumMode::InPlace, "InPlace"}};
  for (const auto& m : modes) {
    for (const StageNames& s : kStages) {
      // 18446744073709551615 is 2^64 - 1, the largest 64-bit value, and 0 is the smallest. A
      // number passed through a double on the way would come back changed.
      const VacuumJournal journal{m.mode, s.stage, 0, 18446744073709551615u, 1000};
      const std::string expected = std::string(R"({"mode":")") + m.name + R"(","stage":")" + s.json +
                                   R"(","created_at_epoch_ms":0,"original_capacity":18446744073709551615,)"
                                   R"("desired_capacity":1000})";
      ASSERT_TRUE(write_vacuum_journal(dir_.path(), journal).ok());
      EXPECT_EQ(contents("vacuum.journal"), expected);
      // The rename moves the temporary onto the target, so a successful write leaves none behind.
      EXPECT_FALSE(present("vacuum.tmp"));
      Result<std::optional<VacuumJournal>> back = read_vacuum_journal(dir_.path());
      ASSERT_TRUE(back.ok()) << back.error().to_string();
      EXPECT_EQ(*back, journal) << expected;
      EXPECT_EQ(vacuum_stage_name(s.stage), s.json);
      EXPECT_EQ(vacuum_failpoint_name(s.stage), s.failpoint);
    }
  }
  ASSERT_TRUE(write_vacuum_journal(dir_.path(), sample()).ok());
  EXPECT_EQ(contents("vacuum.journal"), kSampleText);
}

// Members may come in any order, and unknown ones are skipped whatever their value. The record may
// also be an array in field order, and a mode or stage may be an object with its name as the
// single key and null as the value.
TEST_F(JournalTest, ReadsEveryFormTheReaderAllows) {
  const VacuumJournal in_place_reset{VacuumMode::InPlace, VacuumStage::WalReset, 1700000000123u, 5000, 1042};
  const struct {
    const char* text;
    VacuumJournal expected;
  } cases[] = {
      {R"({"desired_capacity":1042,"stage":"SlotsCompacted","original_capacity":5000,)"
       R"("mode":"Rewrite","created_at_epoch_ms":1700000000123})",
       sample()},
      {R"({"future":{"a":[1,2,{"b":null}]},"mode":"Rewrite","stage":"SlotsCompacted","x":"y",)"
       R"("created_at_epoch_ms":1700000000123,"original_capacity":5000,"desired_capacity":1042,"z":-1.5e9})",
       sample()},
      {" \r\n\t[ \"Rewrite\" , \"SlotsCompacted\" ,\n1700000000123, 5000,1042 ]\n\n", sample()},
      {R"(["InPlace",{"WalReset":null},1700000000123,5000,1042])", in_place_reset},
      {R"({"mode":{"InPlace":null},"stage":{"WalReset":null},"created_at_epoch_ms":1700000000123,)"
       R"("original_capacity":5000,"desired_capacity":1042})",
       in_place_reset},
  };
  for (const auto& c : cases) {
    Result<VacuumJournal> parsed = parse_vacuum_journal(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
  // The same through the file.
  put("vacuum.journal", cases[3].text);
  // Case 3 is used because it combines the array form with a stage written as an object, neither
  // of which the writer produces.
  Result<std::optional<VacuumJournal>> back = read_vacuum_journal(dir_.path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, in_place_reset);
}

// Syntax faults point at the offending place, while a well-formed text of the wrong shape is
// reported at the last character of its value. For example, ["Rewrite","Preparing",1,2] is 27
// characters long and gives column 27; two leading spaces make it 29, and trailing blanks change
// nothing.
TEST_F(JournalTest, RefusesDamagedTextsAsInvalidDataWithPosition) {
  const struct {
    // The texts are std::string because some are built at run time. Half of the 128-character
    // sample ends right after the key created_at_epoch_ms, at character 64, so the end of the text
    // is column 65. In the last case the object is one level and the 127 brackets bring the depth
    // to 128; the refused bracket stands at 5 + 127 = 132.
    std::string text;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {std::string(kSampleText.substr(0, kSampleText.size() / 2)), "EOF while parsing an object at line 1 column 65"},
      {R"(["Rewrite","Preparing",1,2])",
       "invalid length 4, expected struct VacuumJournal with 5 elements at line 1 column 27"},
      {"[\n  \"Rewrite\",\n  \"Preparing\",\n  1,\n  2\n]\n",
       "invalid length 4, expected struct VacuumJournal with 5 elements at line 6 column 1"},
      {"  [\"Rewrite\",\"Preparing\",1,2]  \n\n",
       "invalid length 4, expected struct VacuumJournal with 5 elements at line 1 column 29"},
      {R"(["Rewrite","Preparing",1,2,3,4])", "trailing characters at line 1 column 31"},
      {R"(["Rewrite","Preparing",1,2,3]x)", "trailing characters at line 1 column 30"},
      {R"({"mode":"Rewrite","stage":"wal-reset","created_at_epoch_ms":1,"original_capacity":2,)"
       R"("desired_capacity":3})",
       "unknown variant `wal-reset`, expected one of `Preparing`, `ReplacingFiles`, `SlotsCompacted`, "
       "`CommitIntentWritten`, `FilesReplaced`, `CommitReady`, `SnapshotTempWritten`, `SnapshotReplaced`, "
       "`WalReset` at line 1 column 105"},
      {R"(["rewrite","Preparing",1,2,3])",
       "unknown variant `rewrite`, expected one of `Rewrite`, `InPlace` at line 1 column 29"},
      {R"(["Rewrite",{"Preparing":1},1,2,3])", "invalid type: number `1`, expected unit variant at line 1 column 33"},
      {R"(["Rewrite",{"Preparing":null,"WalReset":null},1,2,3])",
       "invalid length 2, expected map with a single key at line 1 column 52"},
      {R"(["Rewrite",8,1,2,3])", "invalid type: number `8`, expected enum VacuumStage at line 1 column 19"},
      {R"({"mode":"Rewrite","stage":"Preparing","created_at_epoch_ms":1,"original_capacity":2})",
       "missing field `desired_capacity` at line 1 column 84"},
      {R"(["Rewrite","Preparing",-1,2,3])", "invalid value: number `-1`, expected u64 at line 1 column 30"},
      {R"(["Rewrite","Preparing",1.0,2,3])", "invalid value: number `1.0`, expected u64 at line 1 column 31"},
      {R"(["Rewrite","Preparing",1e3,2,3])", "invalid value: number `1e3`, expected u64 at line 1 column 31"},
      {R"(["Rewrite","Preparing",18446744073709551616,2,3])",
       "invalid value: number `18446744073709551616`, expected u64 at line 1 column 48"},
      {R"(["Rewrite","Preparing","1",2,3])", "invalid type: string \"1\", expected u64 at line 1 column 31"},
      {R"("Rewrite")", "invalid type: string \"Rewrite\", expected struct VacuumJournal at line 1 column 9"},
      {"null", "invalid type: null, expected struct VacuumJournal at line 1 column 4"},
      // An unknown member is skipped, but must still be valid JSON.
      {R"({"x":[1,],"mode":"Rewrite"})", "trailing comma at line 1 column 9"},
      {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    Result<VacuumJournal> parsed = parse_vacuum_journal(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    // Syntax and shape faults share one error kind, so a caller can tell a damaged journal from a
    // failed read without looking at the message.
    EXPECT_EQ(parsed.error().kind(), IoErrorKind::InvalidData) << c.text;
    EXPECT_EQ(parsed.error().to_string(), c.message) << c.text;
  }
}

// Separates three outcomes: success without a value when there is no journal, InvalidData when its
// text is damaged, and the system's own error when it can't be read.
TEST_F(JournalTest, ReadTellsAbsentFromUnreadableJournal) {
  Result<std::optional<VacuumJournal>> none = read_vacuum_journal(dir_.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // A link to nothing has no readable metadata: absent, like a missing file.
  ASSERT_EQ(::symlink(dir_.file("gone").c_str(), dir_.file("vacuum.journal").c_str()), 0);
  none = read_vacuum_journal(dir_.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Removal tests existence through the link as well, so it succeeds here. The link is then
  // deleted directly, because symlink() below fails if the name is still taken.
  EXPECT_TRUE(remove_vacuum_journal(dir_.path()).ok());
  EXPECT_TRUE(remove_file(dir_.file("vacuum.journal")).ok());

  // A link to a journal is followed.
  put("real.journal", kSampleText);
  ASSERT_EQ(::symlink(dir_.file("real.journal").c_str(), dir_.file("vacuum.journal").c_str()), 0);
  Result<std::optional<VacuumJournal>> linked = read_vacuum_journal(dir_.path());
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, sample());
  EXPECT_TRUE(remove_file(dir_.file("vacuum.journal")).ok());

  // An empty journal is a damaged one, not the absence of one.
  put("vacuum.journal", "");
  Result<std::optional<VacuumJournal>> empty = read_vacuum_journal(dir_.path());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), IoErrorKind::InvalidData);
  EXPECT_TRUE(remove_file(dir_.file("vacuum.journal")).ok());

  // A read failure keeps its own error.
  ASSERT_EQ(::mkdir(dir_.file("vacuum.journal").c_str(), 0777), 0);
  // A directory has metadata, so it passes for an existing journal, and it is the read that fails.
  // The expected EISDIR shows that the system error isn't turned into InvalidData.
  Result<std::optional<VacuumJournal>> unreadable = read_vacuum_journal(dir_.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().os_code(), EISDIR);
  ASSERT_EQ(::rmdir(dir_.file("vacuum.journal").c_str()), 0);

  // A store path below a regular file: no metadata, so no journal, and
  // nothing to remove.
  put("plain", "x");
  // The journal path here has a regular file as its parent, so looking it up fails. That counts as
  // absence for reading and for both removals.
  none = read_vacuum_journal(dir_.file("plain"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(remove_vacuum_journal(dir_.file("plain")).ok());
  EXPECT_TRUE(remove_vacuum_intent(dir_.file("plain")).ok());
}

TEST_F(JournalTest, IntentIsExactly25BytesAndRemovalsTestExistence) {
  ASSERT_TRUE(write_vacuum_intent(dir_.path()).ok());
  // The marker has no line end: 8 + 1 + 6 + 1 + 6 + 1 + 2 = 25 bytes.
  EXPECT_EQ(contents("vacuum.intent.v2"), "brindlex-vacuum-intent-v2");
  EXPECT_EQ(contents("vacuum.intent.v2").size(), 25u);
  // Only the last extension is replaced, so this temporary has a different name from the journal's
  // vacuum.tmp and the two can't overwrite each other.
  EXPECT_FALSE(present("vacuum.intent.tmp"));
  ASSERT_TRUE(write_vacuum_journal(dir_.path(), sample()).ok());
  // This name is a prefix of the current intent's name. Neither removal may touch it, which the
  // checks below confirm after each one.
  put("vacuum.intent", "legacy");

  // A delete that fails on an existing file is reported and leaves it.
  g_failing_op = FileOp::Remove;
  set_fault_hook(fail_one_op);
  // The hook fails the Remove step before the file is deleted, so the error comes back and the
  // file is still there.
  Status refused = remove_vacuum_intent(dir_.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), EIO);
  EXPECT_TRUE(present("vacuum.intent.v2"));
  set_fault_hook(nullptr);

  // The deletion is made durable before the caller goes on.
  g_steps.clear();
  // The log was cleared first because the refused removal above had left its own Remove entry in
  // it.
  set_fault_hook(record_steps);
  ASSERT_TRUE(remove_vacuum_intent(dir_.path()).ok());
  set_fault_hook(nullptr);
  const std::vector<std::pair<FileOp, std::string>> expected = {{FileOp::Remove, dir_.file("vacuum.intent.v2")},
                                                                {FileOp::SyncDir, dir_.path()}};
  EXPECT_EQ(g_steps, expected);
  EXPECT_FALSE(present("vacuum.intent.v2"));
  EXPECT_TRUE(present("vacuum.journal"));
  EXPECT_TRUE(present("vacuum.intent"));
  ASSERT_TRUE(remove_vacuum_journal(dir_.path()).ok());
  EXPECT_FALSE(present("vacuum.journal"));
  EXPECT_TRUE(present("vacuum.intent"));

  // Absent files: success without a delete being tried.
  g_steps.clear();
  // The failing step is still Remove, so a delete attempted on a missing file would both return
  // EIO and leave a log entry.
  set_fault_hook(fail_one_op);
  EXPECT_TRUE(remove_vacuum_intent(dir_.path()).ok());
  EXPECT_TRUE(remove_vacuum_journal(dir_.path()).ok());
  EXPECT_TRUE(g_steps.empty());
}

// Only a dot inside the last path component starts an extension. The dot in /s.d is ignored, a
// leading dot belongs to the name, and a trailing dot is an empty extension that gets replaced.
TEST_F(JournalTest, TemporaryPathReplacesTheExtension) {
  const struct {
    const char* path;
    const char* tmp;
  } cases[] = {
      {"/s/vacuum.journal", "/s/vacuum.tmp"},
      {"/s/vacuum.intent.v2", "/s/vacuum.intent.tmp"},
      {"/s/.proc_lock", "/s/.proc_lock.tmp"},
      {"/s.d/plain", "/s.d/plain.tmp"},
      {"/s/name.", "/s/name.tmp"},
      {"name.bin", "name.tmp"},
      {"plain", "plain.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_tmp_path(c.path), c.tmp) << c.path;
}

TEST_F(JournalTest, ReplaceSyncsTheTemporaryBeforeTheRenameAndTheDirectoryAfter) {
  // The temporary for vacuum.tmp is vacuum.tmp itself, so this call leaves the 100 bytes under
  // exactly the name that the next replace will use.
  put("vacuum.tmp", std::string(100, 'z'));  // a longer stale temporary is truncated
  set_fault_hook(record_steps);
  ASSERT_TRUE(replace_file_via_tmp(dir_.file("vacuum.journal"), "new").ok());
  set_fault_hook(nullptr);
  const std::string tmp = dir_.file("vacuum.tmp");
  // Without the Sync before the Rename, a crash could leave the new name on incomplete data;
  // without the SyncDir, the rename itself might be lost. Rename is logged under its source path
  // and SyncDir under the directory.
  const std::vector<std::pair<FileOp, std::string>> expected = {
      {FileOp::Create, tmp}, {FileOp::Write, tmp},           {FileOp::Sync, tmp},
      {FileOp::Rename, tmp}, {FileOp::SyncDir, dir_.path()},
  };
  EXPECT_EQ(g_steps, expected);
  EXPECT_EQ(contents("vacuum.journal"), "new");
  EXPECT_FALSE(present("vacuum.tmp"));
}

TEST_F(JournalTest, FailedReplaceLeavesTheOldTargetIntact) {
  const struct {
    FileOp op;
    // A failed Create leaves nothing behind. The later steps fail once the temporary exists, and
    // it isn't cleaned up.
    bool tmp_left;
  } cases[] = {
      {FileOp::Create, false},
      {FileOp::Write, true},
      {FileOp::Sync, true},
      {FileOp::Rename, true},
  };
  for (const auto& c : cases) {
    // Each round starts from a complete journal at CommitReady, written while no hook is
    // installed.
    ASSERT_TRUE(write_vacuum_journal(dir_.path(), sample(VacuumStage::CommitReady)).ok());
    g_failing_op = c.op;
    set_fault_hook(fail_one_op);
    VacuumJournal journal = sample(VacuumStage::CommitReady);
    // The stage is changed in the caller's record before the write is tried, so memory and disk
    // disagree after a failure.
    Status s = mark_vacuum_stage(dir_.path(), journal, VacuumStage::SnapshotTempWritten);
    set_fault_hook(nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().os_code(), EIO);
    // The caller's record keeps the new stage; the file keeps the old one.
    EXPECT_EQ(journal.stage, VacuumStage::SnapshotTempWritten);
    Result<std::optional<VacuumJournal>> back = read_vacuum_journal(dir_.path());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, sample(VacuumStage::CommitReady)) << static_cast<int>(c.op);
    EXPECT_EQ(present("vacuum.tmp"), c.tmp_left) << static_cast<int>(c.op);
    if (c.op == FileOp::Rename) {
      // Written completely, never renamed: what a crash before the rename leaves.
      EXPECT_EQ(contents("vacuum.tmp"), vacuum_journal_json(journal));
    }
    (void)remove_file(dir_.file("vacuum.tmp"));
  }
  // A failed directory sync comes after the rename: the new text is in place
  // but not known durable, and the failure is reported.
  g_failing_op = FileOp::SyncDir;
  set_fault_hook(fail_one_op);
  // The rename has already happened when this step fails, so an error from replace doesn't prove
  // that the old content is still there.
  Status s = replace_file_via_tmp(dir_.file("vacuum.intent.v2"), "x");
  set_fault_hook(nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_code(), EIO);
  EXPECT_EQ(contents("vacuum.intent.v2"), "x");
}

// The variable is matched against failpoint names, not journal names, so CommitReady doesn't fire.
// Trimming covers Unicode spaces as well as ASCII ones, and a value with a stray 0xff byte matches
// nothing.
TEST_F(JournalTest, FailpointMatchesTrimmedNameIgnoringAsciiCase) {
  const struct {
    const char* value;     // nullptr: unset
    const char* fires_at;  // failpoint name of the stage that fails, or nullptr
  } cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"commit-ready", "commit-ready"},
      {" Commit-Ready ", "commit-ready"},
      {"\t\nWAL-RESET\r\n", "wal-reset"},
      {"\xe3\x80\x80post-slot-compaction\xc2\xa0", "post-slot-compaction"},  // U+3000, U+00A0
      {"CommitReady", nullptr},
      {"WalReset", nullptr},
      {"commit-ready-", nullptr},
      {"commit ready", nullptr},
      {"commit-readY\xff", nullptr},
      {"\xff"
       "preparing",
       nullptr},
      {"PREPARING", "preparing"},
  };
  for (const auto& c : cases) {
    // The value changes on each round within one process, so the variable has to be read at each
    // call and not remembered from the first.
    ScopedEnv env(kFailStage, c.value);
    for (const StageNames& s : kStages) {
      Status status = vacuum_failpoint(s.stage);
      // Each value is tried at every stage, which shows that it fires at its own stage and at no
      // other.
      const bool fires = c.fires_at != nullptr && std::string_view(c.fires_at) == s.failpoint;
      ASSERT_EQ(!status.ok(), fires) << (c.value ? c.value : "(unset)") << " at " << s.failpoint;
      if (fires) {
        EXPECT_EQ(status.error().kind(), IoErrorKind::Interrupted);
        EXPECT_EQ(status.error().to_string(), std::string("Injected vacuum failpoint at ") + s.failpoint);
      }
    }
  }
}

// A failpoint stands for a crash just after a stage was recorded. The journal must already hold
// the new stage when the error is returned, unlike a failed write, where the file keeps the old
// one.
TEST_F(JournalTest, MarkRecordsTheStageBeforeItsFailpointFires) {
  VacuumJournal journal{VacuumMode::InPlace, VacuumStage::SlotsCompacted, 42, 7, 1003};
  ASSERT_TRUE(mark_vacuum_stage(dir_.path(), journal, VacuumStage::CommitIntentWritten).ok());
  EXPECT_EQ(journal.stage, VacuumStage::CommitIntentWritten);
  {
    ScopedEnv env(kFailStage, " Commit-Ready ");
    // The variable is already set here, but it names another stage, so this mark succeeds.
    ASSERT_TRUE(mark_vacuum_stage(dir_.path(), journal, VacuumStage::FilesReplaced).ok());
    Status s = mark_vacuum_stage(dir_.path(), journal, VacuumStage::CommitReady);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), "Injected vacuum failpoint at commit-ready");
  }
  // The file holds CommitReady although marking it returned an error. The mode and the numbers 42,
  // 7 and 1003 come through all the marks unchanged.
  Result<std::optional<VacuumJournal>> back = read_vacuum_journal(dir_.path());
  ASSERT_TRUE(back.ok());
  const VacuumJournal expected{VacuumMode::InPlace, VacuumStage::CommitReady, 42, 7, 1003};
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(journal, expected);
}

}  // namespace
}  // namespace brindlex
