#include "storage/wal_replay.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/file.h"
#include "index/data_files.h"
#include "index/external_id.h"
#include "index/insert_delete.h"
#include "index/record_readers.h"
#include "vacuum/journal.h"
#include "view_image.h"
#include "wal_test_util.h"

namespace brindlex {
namespace {

using namespace std::string_literals;
using test::add_payload;
using test::delete_payload;
using test::FaultPlan;
using test::file_bytes;
using test::frame_of;
using test::ScopedEnv;
using test::TempDir;
using test::u32_bytes;
using test::u64_bytes;

const std::string kGenerationRace =
    "wal.bin changed checkpoint/vacuum generation during replay; retry with a fresh reader";

WalEntry add(std::string id, std::string content, std::optional<std::string> title = std::nullopt,
             std::string metadata = "{}", std::optional<std::vector<std::string>> skip = std::nullopt) {
  return {WalEntry::Add{std::move(id), std::move(content), std::move(title), std::move(metadata), std::move(skip)}};
}
WalEntry del(std::string id) { return {WalEntry::Delete{std::move(id)}}; }

// Every kind of change a log holds: titles, metadata of every value type,
// skip lists (empty, with duplicates), deletes, a re-add of a deleted id, a
// repeated add, a delete of an absent id, an empty id, and payloads larger
// than the read buffer, growing and shrinking.
std::vector<WalEntry> mixed_ops() {
  return {
      add("", "an empty id is an id like any other"),
      add("big", std::string(20'000, 'w') + " big", "Big"),
      add("bigger", "bigger " + std::string(300'000, 'v')),
      add("a", "the quick brown fox", "Fox", R"({"n":3,"s":"x","b":true})"),
      add("b", "jumps over the lazy dog", std::nullopt, R"({"n":-1.5,"tags":["p","q"],"z":null})"),
      add("c", "über naïve café", "Title C", R"({"n":7,"s":"y"})", std::vector<std::string>{"n", "n"}),
      del("b"),
      add("a", "a repeated add changes nothing"),
      del("nobody"),
      add("d", "fox and dog", "", R"({"s":"x"})", std::vector<std::string>{}),
      add("b", "b is back", "B", R"({"n":42})"),
      del("c"),
      add("e", "", std::nullopt, "{}"),
  };
}

// Appends the entries to the log at `path` through the real encoders (Adds
// through the borrowed-text encoder, Deletes through the owning one).
// Answers the offset at which each record starts and, last, the end.
std::vector<uint64_t> append_log(const std::string& path, const std::vector<WalEntry>& ops) {
  Result<File> file = open_wal_file(path);
  EXPECT_TRUE(file.ok()) << file.error().to_string();
  WalWriter writer(std::move(file).value(), 64);
  Result<uint64_t> at = writer.logical_len();
  EXPECT_TRUE(at.ok());
  std::vector<uint64_t> offsets{*at};
  for (const WalEntry& op : ops) {
    Result<uint64_t> n = std::holds_alternative<WalEntry::Add>(op.value)
                             ? encode_wal_add_record(writer, WalAddView::of(std::get<WalEntry::Add>(op.value)))
                             : encode_wal_record(writer, op);
    EXPECT_TRUE(n.ok()) << n.error().to_string();
    offsets.push_back(offsets.back() + *n);
  }
  EXPECT_TRUE(writer.flush_buffer().ok());
  return offsets;
}

void write_bytes(const std::string& path, std::string_view bytes) {
  Result<File> f = File::open(path, {.read = false, .write = true, .create = true, .truncate = true});
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  ASSERT_TRUE(f->write_all(bytes.data(), bytes.size()).ok());
}

// The oracle: the same operations done with the index's own insert and
// delete.
void apply_directly(CoreIndex& core, const std::vector<WalEntry>& ops) {
  for (const WalEntry& op : ops) {
    if (const auto* d = std::get_if<WalEntry::Delete>(&op.value)) {
      delete_by_external_id(core, d->id);
      continue;
    }
    const auto& a = std::get<WalEntry::Add>(op.value);
    std::optional<StringSet> skip;
    if (a.skip_index) skip.emplace(a.skip_index->begin(), a.skip_index->end());
    std::optional<std::string_view> title;
    if (a.title) title = *a.title;
    ASSERT_TRUE(insert_document(core, {a.id, a.content, title, a.metadata, skip ? &*skip : nullptr}, false).ok());
  }
}

// Everything the index answers, plus every row's stored texts and the
// deleted rows.
void expect_same_index(const CoreIndex& got, const CoreIndex& want) {
  EXPECT_EQ(test::core_image(got), test::core_image(want));
  EXPECT_EQ(got.deleted.to_vector(), want.deleted.to_vector());
  ASSERT_EQ(got.doc_offsets.size(), want.doc_offsets.size());
  for (Row r = 0; r < want.doc_offsets.size(); ++r) {
    EXPECT_EQ(read_external_id(got, r), read_external_id(want, r)) << r;
    EXPECT_EQ(read_content(got, r), read_content(want, r)) << r;
    EXPECT_EQ(read_title(got, r), read_title(want, r)) << r;
    EXPECT_EQ(read_metadata(got, r), read_metadata(want, r)) << r;
  }
}

// A store directory with its data files; each open gives a fresh, empty
// CoreIndex over them (the files' old records are simply overwritten).
class Store {
 public:
  Store() { EXPECT_TRUE(open_data_files(dir_.path(), nullptr).ok()); }
  CoreIndex open(bool read_only) const {
    Result<CoreIndex> core = open_core_index(dir_.path(), read_only);
    EXPECT_TRUE(core.ok()) << core.error().to_string();
    return std::move(core).value();
  }
  // The oracle index of the first `n` operations.
  CoreIndex oracle(const std::vector<WalEntry>& ops, size_t n) const {
    CoreIndex core = open(false);
    apply_directly(core, {ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(n)});
    return core;
  }
  const std::string& path() const { return dir_.path(); }
  std::string file(std::string_view name) const { return dir_.file(name); }
  std::string wal() const { return dir_.file("wal.bin"); }

 private:
  TempDir dir_;
};

Result<uint64_t> replay_read_only(const Store& store, CoreIndex& core, uint64_t start, const StoreFileStatus& saved) {
  return replay_wal_from(store.path(), core, false, start, saved, vacuum_journal_present);
}

// replay_wal as the open calls it.
Result<uint64_t> replay(const std::string& dir, CoreIndex& core, bool writable) {
  return replay_wal(dir, core, writable, vacuum_journal_present);
}

void expect_error(const Result<uint64_t>& r, IoErrorKind kind, const std::string& text) {
  ASSERT_FALSE(r.ok()) << "replayed to " << *r;
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().to_string(), text);
}

std::string corruption_text(uint64_t at, const std::string& reason) {
  const std::string gap(30, ' ');
  return "Brindlex wal.bin is corrupt at byte " + std::to_string(at) + " (" + reason +
         "). This is a complete record that" + gap +
         "failed verification, not an interrupted append, so records after it cannot be" + gap +
         "recovered either. The WAL has NOT been modified. Set BRINDLEX_ALLOW_WAL_SKIP=1" + gap +
         "to open with everything from that byte on DISCARDED.";
}

std::string truncation_warning(uint64_t at, const std::string& reason) {
  return "Warning: Brindlex wal.bin is corrupt or truncated near byte " + std::to_string(at) + " (" + reason +
         "). Truncating to the last valid entry.\n";
}

class WalReplayTest : public test::WalFixture {
 protected:
  void TearDown() override {
    set_replay_read_hook(nullptr);
    WalFixture::TearDown();
  }
  Store store_;
  ScopedEnv no_skip_{"BRINDLEX_ALLOW_WAL_SKIP", nullptr};
  ScopedEnv no_limit_{"BRINDLEX_MAX_WAL_BYTES", nullptr};
};

TEST_F(WalReplayTest, ReplayBuildsWhatDirectInsertsAndDeletesBuild) {
  const std::vector<WalEntry> ops = mixed_ops();
  const std::vector<uint64_t> offsets = append_log(store_.wal(), ops);
  const std::string log = file_bytes(store_.wal());
  CoreIndex oracle = store_.oracle(ops, ops.size());

  CoreIndex writable = store_.open(false);
  Result<uint64_t> end = replay(store_.path(), writable, true);
  ASSERT_TRUE(end.ok()) << end.error().to_string();
  EXPECT_EQ(*end, offsets.back());
  expect_same_index(writable, oracle);

  CoreIndex read_only = store_.open(true);
  end = replay(store_.path(), read_only, false);
  ASSERT_TRUE(end.ok()) << end.error().to_string();
  EXPECT_EQ(*end, offsets.back());
  expect_same_index(read_only, oracle);
  EXPECT_EQ(file_bytes(store_.wal()), log);
}

TEST_F(WalReplayTest, LegacyEntriesThenFramesReplayInOrder) {
  const std::vector<WalEntry> ops = {add("x", "old entry one"),
                                     add("y", "old entry two"),
                                     del("x"),
                                     add("", "an old entry of an empty id"),
                                     add("z", "framed"),
                                     del("y")};
  write_bytes(store_.wal(), add_payload("x", "old entry one") + add_payload("y", "old entry two") +
                                delete_payload("x") + add_payload("", "an old entry of an empty id"));
  const std::vector<uint64_t> offsets = append_log(store_.wal(), {ops.begin() + 4, ops.end()});
  CoreIndex oracle = store_.oracle(ops, ops.size());
  for (bool writable : {true, false}) {
    CoreIndex core = store_.open(!writable);
    Result<uint64_t> end = replay(store_.path(), core, writable);
    ASSERT_TRUE(end.ok()) << end.error().to_string();
    EXPECT_EQ(*end, offsets.back());
    expect_same_index(core, oracle);
  }
}

TEST_F(WalReplayTest, MissingOrEmptyLogReplaysNothing) {
  CoreIndex core = store_.open(false);
  EXPECT_EQ(*replay(store_.path(), core, true), 0u);  // empty wal.bin
  ASSERT_TRUE(remove_file(store_.wal()).ok());
  EXPECT_EQ(*replay(store_.path(), core, true), 0u);
  EXPECT_EQ(*replay_wal_from(store_.path(), core, true, 77, {}), 77u);
  EXPECT_FALSE(metadata(store_.wal()).ok());  // a writable replay creates nothing

  CoreIndex ro = store_.open(true);
  const StoreFileStatus saved = store_file_status(store_.path());
  EXPECT_EQ(*replay_read_only(store_, ro, 0, saved), 0u);
  expect_error(replay_read_only(store_, ro, 5, saved), IoErrorKind::Interrupted,
               "wal.bin disappeared during replay; reopen this reader");
  // Even with nothing to read, a read-only replay checks the generation.
  write_bytes(store_.file("checkpoint.pending"), "x");
  expect_error(replay_read_only(store_, ro, 0, saved), IoErrorKind::Interrupted, kGenerationRace);
  EXPECT_TRUE(ro.valid.empty());
}

// Cutting the log anywhere: a writable replay warns unless the cut falls on
// a record boundary, truncates to the last whole record and has applied
// exactly the whole records; a read-only replay stops there silently and
// leaves wal.bin as it is.
TEST_F(WalReplayTest, EveryTornTailCutIsDroppedAtTheLastWholeRecord) {
  const std::vector<WalEntry> ops = {add("a", "first", "T", R"({"n":1})"), del("a"),
                                     add("bb", "second document", std::nullopt, R"({"s":"v"})")};
  const std::vector<uint64_t> offsets = append_log(store_.wal(), ops);
  const std::string log = file_bytes(store_.wal());
  std::vector<test::IndexImage> oracles;
  for (size_t k = 0; k <= ops.size(); ++k) oracles.push_back(test::core_image(store_.oracle(ops, k)));

  for (uint64_t cut = 0; cut <= log.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    size_t whole = 0;
    while (whole < ops.size() && offsets[whole + 1] <= cut) ++whole;
    const uint64_t good = offsets[whole];
    const std::string torn = log.substr(0, cut);

    write_bytes(store_.wal(), torn);
    CoreIndex ro = store_.open(true);
    testing::internal::CaptureStderr();
    Result<uint64_t> end = replay(store_.path(), ro, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(end.ok()) << end.error().to_string();
    EXPECT_EQ(*end, good);
    EXPECT_EQ(test::core_image(ro), oracles[whole]);
    EXPECT_EQ(file_bytes(store_.wal()), torn);

    CoreIndex core = store_.open(false);
    testing::internal::CaptureStderr();
    end = replay(store_.path(), core, true);
    const std::string warned = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(end.ok()) << end.error().to_string();
    EXPECT_EQ(*end, good);
    EXPECT_EQ(test::core_image(core), oracles[whole]);
    EXPECT_EQ(file_bytes(store_.wal()), log.substr(0, good));
    if (cut == good) {
      EXPECT_EQ(warned, "");
    } else {
      EXPECT_EQ(
          warned.rfind("Warning: Brindlex wal.bin is corrupt or truncated near byte " + std::to_string(good) + " (", 0),
          0u)
          << warned;
    }
  }
}

struct DamageCase {
  const char* name;
  std::string damaged;  // the bytes that follow the good records
  std::string reason;
  bool complete;
};

// The damage follows the good records at `at`.
std::vector<DamageCase> damage_cases(uint64_t at) {
  const std::string intact = frame_of(delete_payload("later"));
  const std::string large = frame_of(add_payload("large", std::string(50'000, 'l')));
  std::string large_flipped = large;
  large_flipped[30'000] ^= 0x01;
  // A length that still fits the log, but not the reader's buffer.
  const std::string spanning = "BWR2" + u32_bytes(100'000 - 12) + u32_bytes(0) + std::string(100'000 - 12, 's');
  const std::string zeros_from = "zero bytes from byte " + std::to_string(at);
  const std::string wrapped =
      " \u2014 and an intact record follows it, so this is damage inside the log rather than an interrupted append";
  std::string flipped = frame_of(add_payload("q", "payload"));
  flipped.back() ^= 0x01;
  const std::string bad_tag = u32_bytes(2) + u64_bytes(1) + "q";
  const std::string huge_legacy = u32_bytes(0) + u64_bytes(uint64_t{1} << 40);
  return {
      {"stray bytes", "\x01\x02"s, "io error: failed to fill whole buffer", false},
      {"short header", "BWR2\x05\x00\x00"s, "truncated v2 WAL record header", false},
      {"payload past the end", "BWR2" + u32_bytes(100) + u32_bytes(0) + std::string(10, 'p'),
       "v2 WAL record length 100 exceeds 10 remaining bytes", false},
      {"legacy length over the budget", huge_legacy, "the size limit has been reached", false},
      {"crc mismatch", flipped + intact, "v2 WAL record CRC mismatch (silent corruption)", true},
      {"undecodable payload", frame_of(bad_tag) + intact,
       "v2 WAL record failed to decode: invalid value: integer `2`, expected variant index 0 <= i < 2", true},
      {"trailing payload bytes", frame_of(delete_payload("q") + "!"),
       "v2 WAL record failed to decode: Slice had bytes remaining after deserialization", true},
      {"garbage before an intact frame", "\x07\x00\x00\x00junk"s + intact,
       "invalid value: integer `7`, expected variant index 0 <= i < 2" + wrapped, true},
      {"torn frame before an intact frame", "BWR2" + u32_bytes(1000) + u32_bytes(0) + intact,
       "v2 WAL record length 1000 exceeds " + std::to_string(intact.size()) + " remaining bytes" + wrapped, true},
      {"large frame with a flipped byte", large_flipped + intact, "v2 WAL record CRC mismatch (silent corruption)",
       true},
      {"damaged length spanning the log", spanning, "v2 WAL record CRC mismatch (silent corruption)", true},
      // Zero bytes: too few for a record, a record's worth, many, then the
      // end or something else.
      {"a few zeros to the end", std::string(17, '\0'), "io error: failed to fill whole buffer", false},
      {"a record of zeros to the end", std::string(30, '\0'), zeros_from + " to the end of the log", false},
      {"zeros to the end", std::string(5000, '\0'), zeros_from + " to the end of the log", false},
      {"a record of zeros, then a byte", std::string(30, '\0') + "o",
       zeros_from + " to byte " + std::to_string(at + 30) + ", followed by non-zero bytes", true},
      {"zeros before an intact frame", std::string(70'000, '\0') + intact,
       zeros_from + " to byte " + std::to_string(at + 70'000) + ", followed by non-zero bytes", true},
      {"a few zeros before an intact frame", std::string(17, '\0') + intact,
       "the size limit has been reached" + wrapped, true},
  };
}

// Damage after two good records, by every handle kind: an incomplete record
// is a torn tail; a complete one fails the replay and leaves the log intact,
// unless BRINDLEX_ALLOW_WAL_SKIP makes it a torn tail too. The log a cut
// leaves replays to the same index, whole and without a warning.
TEST_F(WalReplayTest, DamageIsClassifiedAndHandledByItsClass) {
  const std::vector<WalEntry> ops = {add("a", "alpha"), add("b", "beta", "B")};
  const test::IndexImage want = test::core_image(store_.oracle(ops, ops.size()));
  const uint64_t good = append_log(store_.wal(), ops).back();
  for (const DamageCase& c : damage_cases(good)) {
    for (bool allow_skip : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (allow_skip ? ", skip allowed" : ""));
      ScopedEnv skip("BRINDLEX_ALLOW_WAL_SKIP", allow_skip ? "1" : nullptr);
      ASSERT_TRUE(remove_file(store_.wal()).ok());
      ASSERT_EQ(append_log(store_.wal(), ops).back(), good);
      {
        Result<File> f = File::open(store_.wal(), {.read = false, .append = true});
        ASSERT_TRUE(f->write_all(c.damaged.data(), c.damaged.size()).ok());
      }
      const std::string log = file_bytes(store_.wal());
      const bool fails = c.complete && !allow_skip;

      // The open's replay, whose index a failure drops, and a refresh's,
      // which applies nothing unless it succeeds.
      for (bool refresh : {false, true}) {
        SCOPED_TRACE(refresh ? "refresh" : "read-only open");
        CoreIndex ro = store_.open(true);
        testing::internal::CaptureStderr();
        Result<uint64_t> end = refresh ? replay_read_only(store_, ro, 0, store_file_status(store_.path()))
                                       : replay(store_.path(), ro, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (fails) {
          expect_error(end, IoErrorKind::InvalidData, corruption_text(good, c.reason));
          if (refresh) {
            EXPECT_TRUE(ro.valid.empty());
          }
        } else {
          ASSERT_TRUE(end.ok()) << end.error().to_string();
          EXPECT_EQ(*end, good);
          EXPECT_EQ(test::core_image(ro), want);
        }
        EXPECT_EQ(file_bytes(store_.wal()), log);
      }

      CoreIndex core = store_.open(false);
      testing::internal::CaptureStderr();
      Result<uint64_t> end = replay(store_.path(), core, true);
      const std::string warned = testing::internal::GetCapturedStderr();
      if (fails) {
        expect_error(end, IoErrorKind::InvalidData, corruption_text(good, c.reason));
        EXPECT_EQ(warned, "");
        EXPECT_EQ(file_bytes(store_.wal()), log);
      } else {
        ASSERT_TRUE(end.ok()) << end.error().to_string();
        EXPECT_EQ(*end, good);
        EXPECT_EQ(warned, truncation_warning(good, c.reason));
        EXPECT_EQ(file_bytes(store_.wal()), log.substr(0, good));
        EXPECT_EQ(test::core_image(core), want);
        for (bool writable : {false, true}) {
          SCOPED_TRACE(writable ? "writable, again" : "read-only, again");
          CoreIndex again = store_.open(!writable);
          testing::internal::CaptureStderr();
          end = replay(store_.path(), again, writable);
          EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
          ASSERT_TRUE(end.ok()) << end.error().to_string();
          EXPECT_EQ(*end, good);
          EXPECT_EQ(test::core_image(again), want);
          EXPECT_EQ(file_bytes(store_.wal()), log.substr(0, good));
        }
      }
    }
  }
}

TEST_F(WalReplayTest, FailedTruncationIsReturned) {
  append_log(store_.wal(), {add("a", "alpha")});
  {
    Result<File> f = File::open(store_.wal(), {.read = false, .append = true});
    ASSERT_TRUE(f->write_all("BWR2", 4).ok());
  }
  for (FileOp op : {FileOp::Resize, FileOp::Sync}) {
    CoreIndex core = store_.open(false);
    FaultPlan::fail(op, EIO);
    testing::internal::CaptureStderr();
    Result<uint64_t> end = replay(store_.path(), core, true);
    testing::internal::GetCapturedStderr();
    FaultPlan::pass();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().os_code(), EIO);
  }
}

// An insert that fails (here: reserving blocks of the offset files on a full
// disk) is a committed record that cannot be applied.
TEST_F(WalReplayTest, UnapplicableRecordFailsOrIsSkippedWithAWarning) {
  const std::vector<WalEntry> ops = {add("a", "alpha"), add("b", "beta"), add("c", "gamma"), del("a")};
  const std::vector<uint64_t> offsets = append_log(store_.wal(), ops);
  const std::string log = file_bytes(store_.wal());
  const std::string cause = "No space left on device (os error 28)";
  for (bool allow_skip : {false, true}) {
    SCOPED_TRACE(allow_skip ? "skip allowed" : "skip not allowed");
    ScopedEnv skip("BRINDLEX_ALLOW_WAL_SKIP", allow_skip ? "yes" : nullptr);
    CoreIndex core = store_.open(false);
    // The first two rows find their blocks reserved; the third row's slots
    // need blocks the disk no longer has.
    for (DataFileId id : kDataFileIds) core.files[id].reserved_to = is_offset_file(id) ? 16 : core.files[id].map.size();
    FaultPlan::fail(FileOp::Allocate, ENOSPC);
    testing::internal::CaptureStderr();
    Result<uint64_t> end = replay(store_.path(), core, true);
    const std::string warned = testing::internal::GetCapturedStderr();
    FaultPlan::pass();
    EXPECT_EQ(file_bytes(store_.wal()), log);
    if (!allow_skip) {
      const std::string gap(42, ' ');
      expect_error(end, IoErrorKind::InvalidData,
                   "Brindlex wal.bin record at byte " + std::to_string(offsets[2]) +
                       " is committed but could not be applied (" + cause + ")." + gap +
                       "The WAL has NOT been modified. Fix the cause (for example a lowered" + gap +
                       "BRINDLEX_MAX_* limit), or set BRINDLEX_ALLOW_WAL_SKIP=1 to open while" + gap +
                       "DISCARDING that acknowledged write.");
      EXPECT_EQ(warned, "");
      EXPECT_EQ(core.valid.to_vector(), (std::vector<Row>{0, 1}));  // applied before it, kept
    } else {
      ASSERT_TRUE(end.ok()) << end.error().to_string();
      EXPECT_EQ(*end, offsets.back());
      EXPECT_EQ(warned, "Warning: Brindlex wal.bin record at byte " + std::to_string(offsets[2]) +
                            " could not be applied (" + cause +
                            "); skipping it because BRINDLEX_ALLOW_WAL_SKIP is set. THIS DISCARDS AN "
                            "ACKNOWLEDGED WRITE.\n");
      EXPECT_EQ(core.valid.to_vector(), std::vector<Row>{1});  // c skipped, the delete after it applied
    }
  }
}

// A read that fails is no torn tail: the replay fails with the read's own
// error and the log stays as it was, however far the replay had got. The
// first record is larger than the read buffer: its second read is the
// checksum's, ahead of the buffer.
TEST_F(WalReplayTest, ReadErrorFailsTheReplayAndKeepsTheLog) {
  std::vector<WalEntry> ops{add("large", std::string(20'000, 'l'))};
  for (int i = 0; i < 200; ++i) ops.push_back(add("d" + std::to_string(i), std::string(300, 'x')));
  append_log(store_.wal(), ops);
  const std::string log = file_bytes(store_.wal());
  enum class Path { Writable, ReadOnlyOpen, Refresh };
  for (Path path : {Path::Writable, Path::ReadOnlyOpen, Path::Refresh}) {
    for (int reads_before : {0, 1, 3, 7}) {
      SCOPED_TRACE(std::string(path == Path::Writable       ? "writable"
                               : path == Path::ReadOnlyOpen ? "read-only open"
                                                            : "refresh") +
                   ", failing read " + std::to_string(reads_before));
      CoreIndex core = store_.open(path != Path::Writable);
      const StoreFileStatus saved = store_file_status(store_.path());
      FaultPlan::fail(FileOp::Read, EIO, reads_before);
      testing::internal::CaptureStderr();
      Result<uint64_t> end = path == Path::Refresh ? replay_read_only(store_, core, 0, saved)
                                                   : replay(store_.path(), core, path == Path::Writable);
      const std::string warned = testing::internal::GetCapturedStderr();
      FaultPlan::pass();
      expect_error(end, IoError::from_errno(EIO).kind(), IoError::from_errno(EIO).to_string());
      EXPECT_EQ(warned, "");
      EXPECT_EQ(file_bytes(store_.wal()), log);
      // A refresh applies nothing unless it succeeds.
      if (path == Path::Refresh) {
        EXPECT_TRUE(core.valid.to_vector().empty());
      }
    }
  }
}

TEST_F(WalReplayTest, LogBeyondTheSaneLimitIsRefused) {
  append_log(store_.wal(), {add("a", "b")});  // 46 bytes
  ScopedEnv limit("BRINDLEX_MAX_WAL_BYTES", "10");
  for (bool writable : {true, false}) {
    CoreIndex core = store_.open(!writable);
    expect_error(replay(store_.path(), core, writable), IoErrorKind::InvalidData,
                 "wal.bin exceeds sane limit: 46 bytes > 10 bytes");
  }
}

TEST_F(WalReplayTest, ReadOnlyReplayContinuesFromItsSavedOffset) {
  const std::vector<WalEntry> ops = mixed_ops();
  const size_t first = 4;
  append_log(store_.wal(), {ops.begin(), ops.begin() + first});
  const StoreFileStatus saved = store_file_status(store_.path());
  CoreIndex ro = store_.open(true);
  Result<uint64_t> offset = replay_read_only(store_, ro, 0, saved);
  ASSERT_TRUE(offset.ok()) << offset.error().to_string();
  EXPECT_EQ(test::core_image(ro), test::core_image(store_.oracle(ops, first)));

  // Nothing new: the same offset, nothing applied.
  EXPECT_EQ(*replay_read_only(store_, ro, *offset, saved), *offset);

  const std::vector<uint64_t> more = append_log(store_.wal(), {ops.begin() + first, ops.end()});
  EXPECT_EQ(more.front(), *offset);
  Result<uint64_t> next = replay_read_only(store_, ro, *offset, saved);
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  EXPECT_EQ(*next, more.back());
  expect_same_index(ro, store_.oracle(ops, ops.size()));

  // A writable replay from a saved offset applies only what follows it.
  CoreIndex core = store_.open(false);
  Result<uint64_t> tail = replay_wal_from(store_.path(), core, true, *offset, {});
  ASSERT_TRUE(tail.ok()) << tail.error().to_string();
  EXPECT_EQ(*tail, more.back());
  CoreIndex tail_oracle = store_.open(false);
  apply_directly(tail_oracle, {ops.begin() + first, ops.end()});
  EXPECT_EQ(test::core_image(core), test::core_image(tail_oracle));
}

// A reset log (shorter than the saved offset) and a peer's checkpoint are
// races; the index stays as it was.
TEST_F(WalReplayTest, ReadOnlyReplayFromAStaleOffsetIsARace) {
  const std::vector<uint64_t> offsets = append_log(store_.wal(), {add("a", "alpha"), add("b", "beta")});
  const StoreFileStatus saved = store_file_status(store_.path());
  CoreIndex ro = store_.open(true);

  write_bytes(store_.wal(), "");
  expect_error(replay_read_only(store_, ro, offsets.back(), saved), IoErrorKind::Interrupted,
               "wal.bin shrank during replay; reopen this reader");

  // The peer checkpointed (a new snapshot.bin), emptied the log and appended
  // past the old offset, which now lies inside a record.
  write_bytes(store_.file("snapshot.bin"), "new generation");
  append_log(store_.wal(), {add("c", std::string(200, 'c')), add("d", "delta")});
  expect_error(replay_read_only(store_, ro, offsets[1], saved), IoErrorKind::Interrupted, kGenerationRace);
  EXPECT_TRUE(ro.valid.empty());
  EXPECT_TRUE(ro.overlay.empty());
}

struct PeerChange {
  const char* name;
  std::function<void(const std::string& dir)> change;
  std::string error;  // the text the replay fails with
  bool race = true;
};

std::vector<PeerChange> peer_changes() {
  auto in = [](const std::string& dir, const char* name) { return dir + "/" + name; };
  return {
      {"checkpoint.pending appears", [in](const std::string& d) { write_bytes(in(d, "checkpoint.pending"), "p"); },
       kGenerationRace},
      {"snapshot.bin replaced",
       [in](const std::string& d) {
         write_bytes(in(d, "snapshot.tmp"), "next");
         ASSERT_TRUE(rename_file(in(d, "snapshot.tmp"), in(d, "snapshot.bin")).ok());
       },
       kGenerationRace},
      {"a data file disappears", [in](const std::string& d) { ASSERT_TRUE(remove_file(in(d, "titles.bin")).ok()); },
       kGenerationRace},
      {"vacuum.journal appears",
       [](const std::string& d) { ASSERT_TRUE(write_vacuum_journal(d, VacuumJournal{}).ok()); }, kGenerationRace},
      {"unreadable vacuum.journal", [in](const std::string& d) { write_bytes(in(d, "vacuum.journal"), ""); },
       "EOF while parsing a value at line 1 column 1", false},
      {"wal.bin reset", [in](const std::string& d) { write_bytes(in(d, "wal.bin"), ""); }, "SHRANK"},
  };
}

// A peer's publication between the fingerprint and the replay, and during
// the replay (after its last read, through the seam), fails the replay
// before anything is applied.
TEST_F(WalReplayTest, ReadOnlyReplayDetectsAPeersCheckpointOrVacuum) {
  static std::function<void(const std::string&)> during;
  const std::vector<WalEntry> ops = {add("a", "alpha"), del("a"), add("b", "beta")};
  for (const PeerChange& c : peer_changes()) {
    for (bool mid_replay : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (mid_replay ? ", during the replay" : ", before the replay"));
      Store store;
      write_bytes(store.file("snapshot.bin"), "snapshot");
      const std::vector<uint64_t> offsets = append_log(store.wal(), ops);
      const std::string log = file_bytes(store.wal());
      const StoreFileStatus saved = store_file_status(store.path());
      CoreIndex ro = store.open(true);
      if (mid_replay) {
        during = c.change;
        set_replay_read_hook([](const std::string& dir) { during(dir); });
      } else {
        c.change(store.path());
      }
      Result<uint64_t> end = replay_read_only(store, ro, 0, saved);
      set_replay_read_hook(nullptr);
      std::string want = c.error;
      if (want == "SHRANK") {
        // Before the replay, an empty log at offset 0 has nothing to read and
        // only the generation check runs, which the unchanged files pass.
        if (!mid_replay) {
          ASSERT_TRUE(end.ok()) << end.error().to_string();
          EXPECT_EQ(*end, 0u);
          continue;
        }
        want = "wal.bin shrank from " + std::to_string(offsets.back()) +
               " to 0 bytes during replay: a peer checkpointed while this read-only view was being assembled";
      }
      ASSERT_FALSE(end.ok());
      EXPECT_EQ(end.error().to_string(), want);
      EXPECT_EQ(end.error().reason() == IoErrorReason::ReplayRace, c.race);
      EXPECT_TRUE(ro.valid.empty());
      EXPECT_TRUE(ro.overlay.empty());
      if (want == c.error) {
        EXPECT_EQ(file_bytes(store.wal()), log);
      }
    }
  }
}

// A read-only open applies what it reads at once; an entry it cannot apply
// (here an id whose hash a stored id already holds) is reported as such
// only once the store is known unchanged, and as the race otherwise (here a
// vacuum journal that the probe finds).
TEST_F(WalReplayTest, ReadOnlyOpenReportsARaceBeforeAnEntryItCouldNotApply) {
  const std::vector<uint64_t> offsets = append_log(store_.wal(), {add("c", "gamma"), add("b", "beta")});
  const std::string apply_failed =
      "Brindlex wal.bin record at byte " + std::to_string(offsets[0]) + " is committed but could not be applied (";
  const struct {
    const char* name;
    VacuumJournalProbe probe;
    std::string error_start;
  } cases[] = {
      {"store unchanged", [](const std::string&) -> Result<bool> { return false; }, apply_failed},
      {"vacuum journal appeared", [](const std::string&) -> Result<bool> { return true; }, kGenerationRace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreIndex ro = store_.open(true);
    apply_directly(ro, {add("a", "alpha")});
    ro.ext_to_int.mut()[external_id_hash("c")] = 0;
    Result<uint64_t> end = replay_wal(store_.path(), ro, false, c.probe);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().to_string().substr(0, c.error_start.size()), c.error_start);
    EXPECT_EQ(end.error().reason() == IoErrorReason::ReplayRace, c.error_start == kGenerationRace);
  }
}

// A race is told by its reason: an error with a race's kind and text but
// built elsewhere is none.
TEST(WalReplayRace, OnlyTheReplaysOwnRacesCarryTheReason) {
  for (const char* text : {"wal.bin disappeared during replay; reopen this reader",
                           "wal.bin changed checkpoint/vacuum generation during replay; retry with a fresh reader"}) {
    EXPECT_EQ(IoError(IoErrorKind::Interrupted, text).reason(), IoErrorReason::None) << text;
  }
  EXPECT_EQ(IoError::from_errno(EINTR).reason(), IoErrorReason::None);
  const IoError race(IoErrorKind::Interrupted, "x", IoErrorReason::ReplayRace);
  const IoError copied = race;
  EXPECT_EQ(copied.reason(), IoErrorReason::ReplayRace);
  EXPECT_EQ(copied.to_string(), "x");
}

TEST(WalReplayIntact, FindsOnlyWholeChecksummedFramesInsideTheRange) {
  TempDir dir;
  const std::string path = dir.file("wal.bin");
  const std::string frame = frame_of(delete_payload("abc"));
  std::string corrupt = frame;
  corrupt[13] ^= 0x40;
  write_bytes(path, "xyz" + corrupt + "BWR" + frame + "tail");
  const uint64_t at = 3 + corrupt.size() + 3;
  auto follows = [&](uint64_t from, uint64_t to) {
    Result<bool> found = intact_record_follows(path, from, to);
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    return found.ok() && *found;
  };
  EXPECT_TRUE(follows(0, at + frame.size()));
  EXPECT_TRUE(follows(at, at + frame.size()));
  EXPECT_FALSE(follows(at + 1, at + frame.size() + 4));  // starts inside the frame
  EXPECT_FALSE(follows(0, at + frame.size() - 1));       // ends one byte short
  EXPECT_FALSE(follows(0, at));                          // only the corrupt frame
  EXPECT_FALSE(follows(at, at));
  // A log that cannot be read is no answer.
  EXPECT_EQ(intact_record_follows(dir.file("missing"), 0, 100).error().kind(), IoErrorKind::NotFound);
}

// The scan reads the log in pieces of 4 MiB: a frame whose header or payload
// straddles a piece boundary, and one larger than a piece, are found where
// they lie whole in the range, and only there.
TEST(WalReplayIntact, FramesAcrossAndBeyondThePieces) {
  TempDir dir;
  const std::string path = dir.file("wal.bin");
  constexpr uint64_t kPiece = uint64_t{4} << 20;
  const std::string small = frame_of(delete_payload("abc"));
  const std::string large = frame_of(add_payload("big", std::string(5 << 20, 'q')));
  for (uint64_t lead : {kPiece - 5, kPiece - 20, kPiece - 1000, uint64_t{7}}) {
    for (const std::string* f : {&small, &large}) {
      // Stray magics in the filler must not confuse the scan either.
      std::string filler(lead, 'z');
      for (size_t i = 0; i + 4 < filler.size(); i += 1 << 20) filler.replace(i, 4, "BWR2");
      write_bytes(path, filler + *f + "end");
      Result<bool> whole = intact_record_follows(path, 0, lead + f->size());
      ASSERT_TRUE(whole.ok()) << whole.error().to_string();
      EXPECT_TRUE(*whole) << lead << " " << f->size();
      Result<bool> cut = intact_record_follows(path, 0, lead + f->size() - 1);
      ASSERT_TRUE(cut.ok());
      EXPECT_FALSE(*cut) << lead << " " << f->size();
    }
  }
}

// Scans the log at `path` with the address space limited to what the
// process maps already plus less than one scan piece, then exits: 0 when the
// scan failed with OutOfMemory. `dir` goes first, as the process ends here.
[[noreturn]] void scan_under_address_limit(const std::string& dir, const std::string& path) {
  // Big blocks come from fresh mappings.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + (uint64_t{1} << 20);
  const rlimit cap{limit, RLIM_INFINITY};
  const bool limited = setrlimit(RLIMIT_AS, &cap) == 0;
  Result<bool> found = intact_record_follows(path, 0, 200);
  const rlimit uncapped{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &uncapped);
  (void)remove_dir_all(dir);
  std::_Exit(limited && !found.ok() && found.error().kind() == IoErrorKind::OutOfMemory ? 0 : 1);
}

// The scan cannot get its buffer and says so, rather than answering that
// nothing follows. The child is a fresh run of this binary (the threadsafe
// style), whose heap holds no block freed by earlier tests.
TEST(WalReplayIntact, AllocationFailureFailsTheScan) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators reserve their memory up front, so a limit of
  // the address space does not fail an allocation where glibc's would.
  GTEST_SKIP() << "an address-space limit does not fail the sanitizer allocator";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string path = dir.file("wal.bin");
  write_bytes(path, std::string(100, 'z') + frame_of(delete_payload("abc")));
  ASSERT_TRUE(intact_record_follows(path, 0, 200).value());
  EXPECT_EXIT(scan_under_address_limit(dir.path(), path), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brindlex
