/*
 * Tests writing, decoding and verifying integrity.bin, the manifest that records a length and CRC
 * for snapshot.bin and for the used prefix of each data file. Expected bytes are assembled by hand
 * and checksummed with a test helper, so encoder and decoder are judged against an independent
 * layout rather than each other. The format tests work on strings in memory, while the fixture
 * tests put real files into a temporary store directory, write or forge a manifest, alter the
 * files and examine the report. In that report snapshot.bin comes first, then the manifest's
 * entries in their stored order, and errors hold one text per failed entry in that same order.
 */
#include "storage/integrity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "common/file.h"
#include "index/data_files.h"
#include "index_test_util.h"
#include "sidecar_test_util.h"

namespace brindlex {
namespace {

using test::put_le;
using test::random_text;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using test::zcrc;

// Input for the hand-built manifests, separate from ManifestEntry so that expected bytes owe
// nothing to the code under test. The crc covers the first len bytes of the named file, which may
// be longer than that.
struct Entry {
  std::string name;
  uint64_t len;
  uint32_t crc;
};

// Builds the body: 24 fixed bytes, then 20 bytes plus the name for each entry, so one "docs.bin"
// entry gives 24 + 28 = 52. The count is a parameter of its own so that a test can claim more
// entries than it supplies.
std::string hand_body(uint32_t version, uint64_t snap_len, uint32_t snap_crc, const std::vector<Entry>& entries,
                      uint64_t count) {
  std::string body;
  put_le(body, version, 4);
  put_le(body, snap_len, 8);
  put_le(body, snap_crc, 4);
  put_le(body, count, 8);
  for (const Entry& e : entries) {
    put_le(body, e.name.size(), 8);
    body += e.name;
    put_le(body, e.len, 8);
    put_le(body, e.crc, 4);
  }
  return body;
}

// Prepends the 16-byte header: 8 of magic, 4 of body length, 4 of body CRC. The CRC is taken from
// whatever body is passed, so damage done to the body beforehand still gets a matching CRC and has
// to be caught by parsing.
std::string hand_file(const std::string& body) {
  std::string f = "BVINTEG1";
  put_le(f, body.size(), 4);
  put_le(f, zcrc(body), 4);
  return f + body;
}

// The well-formed case, where the stored count equals the number of entries.
std::string hand_manifest(uint32_t version, uint64_t snap_len, uint32_t snap_crc, const std::vector<Entry>& entries) {
  return hand_file(hand_body(version, snap_len, snap_crc, entries, entries.size()));
}

TEST(IntegrityFormat, EncodeMatchesTheByteLayout) {
  IntegrityManifest m;
  // Every byte of these two values differs from its neighbours, so a wrong byte order or width
  // would show in the comparison.
  m.snapshot_len = 0x0102030405060708ULL;
  m.snapshot_crc = 0xA1B2C3D4u;
  std::vector<Entry> entries;
  for (size_t i = 0; i < kDataFileNames.size(); ++i) {
    // Length and CRC differ from entry to entry (7 and 0 for the first, 6007 and 0x66666666 for
    // the seventh), so exchanged entries or fields cannot go unnoticed.
    const Entry e{std::string(kDataFileNames[i]), 1000 * i + 7, 0x11111111u * static_cast<uint32_t>(i)};
    entries.push_back(e);
    m.entries.push_back({e.name, e.len, e.crc});
  }
  const std::string expected = hand_manifest(1, m.snapshot_len, m.snapshot_crc, entries);
  const std::string encoded = encode_integrity_manifest(m);
  EXPECT_EQ(encoded, expected);
  // The seven names total 86 characters: 24 + 7 * 20 + 86 = 250, and the 16-byte header makes 266.
  EXPECT_EQ(encoded.size(), 266u);  // a 250-byte body for the seven names
  ManifestRead back = decode_integrity_manifest(encoded);
  ASSERT_EQ(back.status, ManifestRead::Status::Present);
  EXPECT_EQ(back.manifest, m);
}

// Each case breaks one rule of the format. Those edited after hand_file fail on the header or its
// CRC; those built from a damaged body carry a correct CRC and must fail on the structure.
TEST(IntegrityFormat, DamagedManifestsAreNotSelfConsistent) {
  const std::vector<Entry> one = {{"docs.bin", 5, 0xdeadbeef}};
  const std::string good = hand_manifest(1, 9, 7, one);
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string bad_crc = good;
  // Byte 12 is the first byte of the stored CRC, after 8 of magic and 4 of length.
  bad_crc[12] ^= 1;
  std::string body_past_end = good;
  // Byte 8 is the low byte of the body length. It goes from 52 to 53 while the file still holds 52
  // body bytes.
  body_past_end[8] = static_cast<char>(body_past_end[8] + 1);
  // One byte less than the 24 fixed bytes, under a valid CRC, so only a minimum length check can
  // reject it.
  std::string short_body = hand_file(hand_body(1, 9, 7, {}, 0).substr(0, 23));
  // The 52-byte body loses its final byte, leaving three of the four CRC bytes of its only entry.
  std::string no_last_crc = hand_body(1, 9, 7, one, 1);
  no_last_crc.resize(no_last_crc.size() - 1);
  // The count promises one entry, whose name claims 1000 bytes while 8 follow. The decoder must
  // compare the length with what remains before taking the name.
  std::string name_too_long = hand_body(1, 9, 7, {}, 1);
  put_le(name_too_long, 1000, 8);
  name_too_long += "docs.bin";
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"15 bytes", good.substr(0, 15)},
      {"bad magic", bad_magic},
      {"bad self-CRC", bad_crc},
      {"body past the end", body_past_end},
      {"23-byte body", short_body},
      {"last entry lacks its CRC", hand_file(no_last_crc)},
      {"name not UTF-8", hand_manifest(1, 9, 7, {{"docs\xff.bin", 5, 1}})},
      {"name longer than the body", hand_file(name_too_long)},
      {"fewer entries than counted", hand_file(hand_body(1, 9, 7, one, 2))},
  };
  // All kinds of damage share one text, which varies only in the file size, so callers cannot tell
  // from it which check failed.
  for (const Case& c : cases) {
    ManifestRead r = decode_integrity_manifest(c.file);
    EXPECT_EQ(r.status, ManifestRead::Status::NotSelfConsistent) << c.what;
    EXPECT_EQ(r.text, "integrity.bin is present (" + std::to_string(c.file.size()) +
                          " bytes) but is not a self-consistent manifest (bad magic, bad self-CRC, or truncated)")
        << c.what;
  }
}

TEST(IntegrityFormat, TrailingBytesAndNewerVersionsStillRead) {
  const std::vector<Entry> one = {{"docs.bin", 5, 0xdeadbeef}};
  // The 20 extra bytes are inside the length and CRC computed by hand_file, whereas the second
  // junk lies beyond the stated length. Neither may disturb the entries, and version 2 is reported
  // as read instead of being refused.
  std::string body = hand_body(2, 9, 7, one, 1) + "junk inside the body";
  std::string file = hand_file(body) + "junk after the body";
  ManifestRead r = decode_integrity_manifest(file);
  ASSERT_EQ(r.status, ManifestRead::Status::Present);
  EXPECT_EQ(r.manifest.format_version, 2u);
  EXPECT_EQ(r.manifest.snapshot_len, 9u);
  EXPECT_EQ(r.manifest.snapshot_crc, 7u);
  ASSERT_EQ(r.manifest.entries.size(), 1u);
  EXPECT_EQ(r.manifest.entries[0], (ManifestEntry{"docs.bin", 5, 0xdeadbeef}));

  // A huge entry count is not trusted for the allocation; the entries that
  // are there are read, and the missing ones make the manifest damaged.
  ManifestRead huge = decode_integrity_manifest(hand_file(hand_body(1, 0, 0, one, UINT64_MAX)));
  EXPECT_EQ(huge.status, ManifestRead::Status::NotSelfConsistent);
}

// Gives each test its own store directory, with helpers that write files directly and so bypass
// the manifest writer.
class IntegrityTest : public ::testing::Test {
 protected:
  // The fault hook is not part of the fixture object, so it must be cleared here even when an
  // assertion ends a test early. Otherwise later tests would inherit the failing rename.
  void TearDown() override { set_fault_hook(nullptr); }
  std::string file(std::string_view name) const { return dir_.file(name); }
  // Writes a manifest describing `entries` and a snapshot of `snapshot`.
  void put_manifest(const std::vector<Entry>& entries, std::string_view snapshot) {
    // Only the manifest is written. The snapshot text supplies its length and CRC, and a test that
    // needs snapshot.bin on disk creates it separately.
    write_bytes(file("integrity.bin"), hand_manifest(1, snapshot.size(), zcrc(snapshot), entries));
  }
  // Reads the file at the time of the call, so an entry made before a file is changed keeps
  // describing the old content.
  Entry entry_for(const std::string& name, uint64_t len) {
    return {name, len, zcrc(read_bytes(file(name)).substr(0, len))};
  }

  TempDir dir_;
};

TEST_F(IntegrityTest, CrcOfFilePrefix) {
  // The size is 2.5 MiB + 17 = 2621457 bytes, which leaves a partial last piece.
  const std::string content = random_text((5u << 20) / 2 + 17, 1);  // crosses the 1 MiB pieces
  write_bytes(file("blob"), content);
  // The lengths are a single byte, exactly one piece, one byte into the second piece, and the
  // whole file.
  for (uint64_t n : {uint64_t{1}, uint64_t{1} << 20, (uint64_t{1} << 20) + 1, uint64_t{content.size()}}) {
    auto r = crc32_file_prefix(file("blob"), n);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, zcrc(std::string_view(content).substr(0, n))) << n;
    EXPECT_EQ(r->second, n);
  }
  // Asking for 100 bytes too many is not an error: the result covers the bytes that exist and
  // returns their number, which is how a caller learns that the file is short.
  auto longer = crc32_file_prefix(file("blob"), content.size() + 100);
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(longer->first, zcrc(content));
  EXPECT_EQ(longer->second, content.size());

  auto none = crc32_file_prefix(file("missing"), 0);  // not opened
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (std::pair<uint32_t, uint64_t>{0, 0}));
  // One byte is enough to require the file, so here its absence does surface as an error.
  auto missing = crc32_file_prefix(file("missing"), 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

TEST_F(IntegrityTest, WriterDescribesUsedPrefixesAndSnapshot) {
  CoreIndex core = test::open_fresh(dir_);
  IndexLock lock;

  // An empty store: the blobs are covered over 0 bytes, the offset files
  // over slot capacity * 8; no snapshot.bin gives length and CRC 0.
  ASSERT_TRUE(write_integrity_manifest(dir_.path(), lock, core).ok());
  auto empty = read_integrity_manifest(dir_.path());
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->status, ManifestRead::Status::Present);
  EXPECT_EQ(empty->manifest.snapshot_len, 0u);
  EXPECT_EQ(empty->manifest.snapshot_crc, 0u);
  ASSERT_EQ(empty->manifest.entries.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    const ManifestEntry& e = empty->manifest.entries[i];
    EXPECT_EQ(e.name, kDataFileNames[i]);
    // The name decides which rule applies: the three offset files contain "offsets", the four
    // blobs do not.
    if (e.name.find("offsets") == std::string::npos) {
      EXPECT_EQ(e.covered_len, 0u) << e.name;
      EXPECT_EQ(e.crc, 0u) << e.name;
    } else {
      EXPECT_EQ(e.covered_len, core.slot_capacity * 8) << e.name;
    }
  }

  test::add_document(core, "doc-1", "first content", "a title", R"({"k":1})");
  test::add_document(core, "doc-2", "second content");
  const std::string snapshot = random_text(3000, 2);
  write_bytes(file("snapshot.bin"), snapshot);
  ASSERT_TRUE(write_integrity_manifest(dir_.path(), lock, core).ok());

  const uint64_t offsets = core.slot_capacity * 8;
  // The lengths come from the index counters and the CRCs from the files on disk. The order must
  // be that of kDataFileNames, because the whole manifest is compared byte for byte.
  const std::vector<Entry> expected = {
      entry_for("docs.bin", core.next_doc_offset), entry_for("ids.bin", core.ids_used_len),
      entry_for("ids_offsets.bin", offsets),       entry_for("titles.bin", core.titles_used_len),
      entry_for("titles_offsets.bin", offsets),    entry_for("metadata.bin", core.metadata_used_len),
      entry_for("meta_offsets.bin", offsets),
  };
  // Guards against an empty pass: with no live document bytes the docs.bin entry would be just
  // length 0 and CRC 0.
  EXPECT_GT(core.next_doc_offset, 0u);
  EXPECT_EQ(read_bytes(file("integrity.bin")), hand_manifest(1, snapshot.size(), zcrc(snapshot), expected));
  // The temporary file must be gone once it has been renamed over integrity.bin.
  EXPECT_FALSE(exists(file("integrity.bin.tmp")).value());

  // With false as the second argument the offset files are checked too, giving 1 + 7 = 8 results.
  auto report = verify_integrity_manifest(dir_.path(), false);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->ok);
  EXPECT_TRUE(report->verified);
  EXPECT_FALSE(report->manifest_damaged);
  EXPECT_EQ(report->format_version, 1u);
  EXPECT_TRUE(report->errors.empty());
  ASSERT_EQ(report->files.size(), 8u);
  // The fields are name, ok, expected length and CRC, then actual length and CRC.
  EXPECT_EQ(report->files[0],
            (FileCheck{"snapshot.bin", true, snapshot.size(), zcrc(snapshot), snapshot.size(), zcrc(snapshot)}));
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(report->files[i + 1].name, kDataFileNames[i]);
}

// A caller that knows the length and CRC of snapshot.bin (the open, from its
// load) spares the verification reading it: the known digest is judged in
// place of the file's bytes, but only for the length the manifest covers.
TEST_F(IntegrityTest, KnownSnapshotDigestStandsInForTheFile) {
  put_manifest({}, "old");
  write_bytes(file("snapshot.bin"), "new");  // same length, other bytes
  const FileCheck old_check{"snapshot.bin", true, 3, zcrc("old"), 3, zcrc("old")};
  // The digest matches the manifest, so the check passes although the disk holds "new"; reading
  // the file would have failed it.
  auto known = verify_integrity_manifest(dir_.path(), false, SnapshotDigest{3, zcrc("old")});
  ASSERT_TRUE(known.ok());
  EXPECT_TRUE(known->ok);
  ASSERT_EQ(known->files.size(), 1u);
  EXPECT_EQ(known->files[0], old_check);

  const FileCheck read_check{"snapshot.bin", false, 3, zcrc("old"), 3, zcrc("new")};
  // No digest, or one for 4 bytes where the manifest covers 3, cannot replace the file. It is then
  // read, and the CRC of "new" gives the mismatch.
  for (const std::optional<SnapshotDigest>& digest :
       {std::optional<SnapshotDigest>(), std::optional<SnapshotDigest>(SnapshotDigest{4, zcrc("old")})}) {
    auto read = verify_integrity_manifest(dir_.path(), false, digest);
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->ok);
    ASSERT_EQ(read->files.size(), 1u);
    EXPECT_EQ(read->files[0], read_check);
  }
  // A digest that differs from the manifest's is reported as the file's would be.
  auto other = verify_integrity_manifest(dir_.path(), false, SnapshotDigest{3, zcrc("new")});
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->ok);
  EXPECT_EQ(other->files[0], read_check);
}

TEST_F(IntegrityTest, WriterRefusesFileShorterThanLiveRegion) {
  CoreIndex core = test::open_fresh(dir_);
  IndexLock lock;
  put_manifest({}, "old");
  const std::string before = read_bytes(file("integrity.bin"));
  const uint64_t size = metadata(file("ids.bin")).value().size;
  // Only the counter in memory grows, so the index now claims 10 bytes more than ids.bin has. The
  // error gives the present size first, then the needed one.
  core.ids_used_len = size + 10;
  Status s = write_integrity_manifest(dir_.path(), lock, core);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(s.error().to_string(), "integrity: ids.bin shorter than live region (" + std::to_string(size) + "/" +
                                       std::to_string(size + 10) + ")");
  // The refusal must come before the old manifest is replaced.
  EXPECT_EQ(read_bytes(file("integrity.bin")), before);

  // A failed rename leaves the previous manifest as well.
  core.ids_used_len = 0;
  // A nonzero return makes that operation fail with the given errno; 0 lets every other operation
  // proceed.
  set_fault_hook([](FileOp op, std::string_view) { return op == FileOp::Rename ? EIO : 0; });
  Status renamed = write_integrity_manifest(dir_.path(), lock, core);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().os_code(), EIO);
  EXPECT_EQ(read_bytes(file("integrity.bin")), before);
}

TEST_F(IntegrityTest, VerifyWithoutOrWithDamagedManifest) {
  auto absent = verify_integrity_manifest(dir_.path(), false);
  ASSERT_TRUE(absent.ok());
  // A missing manifest counts as ok, so a caller must look at verified to tell "nothing to check"
  // from "checked and good".
  EXPECT_TRUE(absent->ok);
  EXPECT_FALSE(absent->verified);
  EXPECT_FALSE(absent->manifest_damaged);
  EXPECT_FALSE(absent->format_version.has_value());
  EXPECT_TRUE(absent->files.empty());
  EXPECT_TRUE(absent->errors.empty());

  // One byte short of the 16-byte header.
  write_bytes(file("integrity.bin"), std::string(15, 'B'));
  auto damaged = verify_integrity_manifest(dir_.path(), false);
  ASSERT_TRUE(damaged.ok());
  EXPECT_FALSE(damaged->ok);
  EXPECT_TRUE(damaged->verified);
  EXPECT_TRUE(damaged->manifest_damaged);
  EXPECT_FALSE(damaged->format_version.has_value());
  EXPECT_TRUE(damaged->files.empty());
  ASSERT_EQ(damaged->errors.size(), 1u);
  EXPECT_EQ(damaged->errors[0],
            "integrity.bin is present (15 bytes) but is not a self-consistent manifest (bad magic, bad self-CRC, or "
            "truncated)");

  // A body length past a small file's end never leads to a large read.
  std::string header = "BVINTEG1";
  put_le(header, 0xffffffffu, 4);
  put_le(header, 0, 4);
  write_bytes(file("integrity.bin"), header + "xy");
  auto oversized = read_integrity_manifest(dir_.path());
  ASSERT_TRUE(oversized.ok());
  EXPECT_EQ(oversized->status, ManifestRead::Status::NotSelfConsistent);
  EXPECT_NE(oversized->text.find("(18 bytes)"), std::string::npos);

  // A manifest that cannot be read at all is a failure, not a report.
  ASSERT_TRUE(remove_file(file("integrity.bin")).ok());
  ASSERT_EQ(::mkdir(file("integrity.bin").c_str(), 0700), 0);
  auto unreadable = verify_integrity_manifest(dir_.path(), false);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().os_code(), EISDIR);
}

TEST_F(IntegrityTest, VerifyReportsEachKindOfMismatch) {
  const std::string snapshot = "snapshot bytes";
  write_bytes(file("snapshot.bin"), snapshot);
  write_bytes(file("docs.bin"), "0123456789");
  write_bytes(file("ids.bin"), "abcdefgh");
  write_bytes(file("titles.bin"), "title bytes");
  write_bytes(file("ids_offsets.bin"), std::string(16, '\1'));
  // The entries are computed now, before the files are altered below. Their order differs from
  // kDataFileNames and titles_offsets.bin is left out, so the report is seen to follow the
  // manifest and not the fixed list.
  put_manifest({entry_for("docs.bin", 6),
                entry_for("ids.bin", 8),
                entry_for("titles.bin", 11),
                {"metadata.bin", 0, 0},
                entry_for("ids_offsets.bin", 16),
                {"meta_offsets.bin", 4, 0x0badf00d}},
               snapshot);

  // Longer than covered: still verifies. Cut below it: the new size is
  // what was got. Changed inside: the CRC differs.
  write_bytes(file("docs.bin"), "012345 and appended");
  const uint32_t ids_crc = zcrc("abcdefgh");
  // Cut from 8 bytes to 3, so both length and CRC differ.
  write_bytes(file("ids.bin"), "abc");
  // Still 11 bytes long, so the CRC alone reveals the change.
  write_bytes(file("titles.bin"), "tiXle bytes");

  auto r = verify_integrity_manifest(dir_.path(), false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->verified);
  ASSERT_EQ(r->files.size(), 7u);
  const char* const names[] = {"snapshot.bin", "docs.bin",        "ids.bin",         "titles.bin",
                               "metadata.bin", "ids_offsets.bin", "meta_offsets.bin"};
  const bool oks[] = {true, true, false, false, true, true, false};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(r->files[i].name, names[i]);
    EXPECT_EQ(r->files[i].ok, oks[i]) << names[i];
  }
  EXPECT_EQ(r->files[2], (FileCheck{"ids.bin", false, 8, ids_crc, 3, zcrc("abc")}));
  // metadata.bin does not exist: with covered length 0 it is never opened.
  EXPECT_EQ(r->files[4], (FileCheck{"metadata.bin", true, 0, 0, 0, 0}));
  // This file is missing as well, but 4 covered bytes force an open. The failure is recorded as an
  // entry with actual length and CRC 0, and the other checks still run.
  EXPECT_EQ(r->files[6], (FileCheck{"meta_offsets.bin", false, 4, 0x0badf00d, 0, 0}));

  char ids_text[128], titles_text[128];
  // The eight-digit padding matters: a CRC with leading zeros must keep them, as in 0badf00d.
  std::snprintf(ids_text, sizeof ids_text, "ids.bin: expected len=8 crc=%08x, got len=3 crc=%08x", ids_crc,
                zcrc("abc"));
  std::snprintf(titles_text, sizeof titles_text, "titles.bin: expected len=11 crc=%08x, got len=11 crc=%08x",
                zcrc("title bytes"), zcrc("tiXle bytes"));
  ASSERT_EQ(r->errors.size(), 3u);
  EXPECT_EQ(r->errors[0], ids_text);
  EXPECT_EQ(r->errors[1], titles_text);
  EXPECT_EQ(r->errors[2],
            "meta_offsets.bin: named by integrity.bin (len=4 crc=0badf00d) but could not be read (No such file or "
            "directory (os error 2))");

  // Without the offset files: snapshot.bin and the four blobs only.
  auto skipped = verify_integrity_manifest(dir_.path(), true);
  ASSERT_TRUE(skipped.ok());
  std::vector<std::string> got;
  for (const FileCheck& f : skipped->files) got.push_back(f.name);
  EXPECT_EQ(got, (std::vector<std::string>{"snapshot.bin", "docs.bin", "ids.bin", "titles.bin", "metadata.bin"}));
  // The meta_offsets.bin error disappears with its check, leaving those for ids.bin and
  // titles.bin.
  EXPECT_EQ(skipped->errors.size(), 2u);
}

TEST_F(IntegrityTest, NamesOutsideTheStoreAreNeverOpened) {
  write_bytes(file("snapshot.bin"), "s");
  // This file is a sibling of the store directory, not inside it, so the test removes it itself.
  const std::string outside = dir_.path() + "-outside";
  write_bytes(outside, "secret");
  // For a store at /tmp/t1 this gives "../t1-outside", which really leads to the file. Its length
  // and CRC are stated correctly, so nothing but the name can fail the entry.
  const std::string escaping = "../" + outside.substr(outside.rfind('/') + 1);
  // The explicit length 14 keeps the embedded NUL. Cut at that NUL, the name would become
  // snapshot.bin, whose single byte matches the entry, so the full name has to be judged.
  put_manifest({{escaping, 6, zcrc("secret")}, {std::string("snapshot.bin\0x", 14), 1, zcrc("s")}}, "s");
  auto r = verify_integrity_manifest(dir_.path(), false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  ASSERT_EQ(r->files.size(), 3u);
  EXPECT_TRUE(r->files[0].ok);
  EXPECT_FALSE(r->files[1].ok);
  EXPECT_FALSE(r->files[2].ok);
  EXPECT_NE(r->errors[0].find("could not be read (not a file name of the store directory)"), std::string::npos);
  (void)remove_file(outside);
}

// Only snapshot.bin and the seven data files are checked, and only as
// regular files of the store: a symbolic link to a file outside (whose
// length and CRC the entry names) is not followed, a FIFO is neither waited
// for nor read, a directory fails, and a regular file of the store under
// another name is never opened. Each is a failed entry; the others verify.
TEST_F(IntegrityTest, OnlyRegularStoreFilesAreRead) {
  write_bytes(file("snapshot.bin"), "s");
  const std::string outside = dir_.path() + "-outside";
  write_bytes(outside, "secret");
  // The link, the FIFO and the directory stand under accepted data file names, so the name check
  // passes and the file type must decide.
  ASSERT_EQ(::symlink(outside.c_str(), file("docs.bin").c_str()), 0);
  ASSERT_EQ(::mkfifo(file("ids.bin").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(file("titles.bin").c_str(), 0700), 0);
  write_bytes(file("other.bin"), "secret");
  write_bytes(file("metadata.bin"), "meta");
  put_manifest({{"docs.bin", 6, zcrc("secret")},
                {"ids.bin", 6, zcrc("secret")},
                {"titles.bin", 6, zcrc("secret")},
                {"other.bin", 6, zcrc("secret")},
                entry_for("metadata.bin", 4)},
               "s");
  // Opening a FIFO for reading normally blocks until a writer appears, so verification runs on its
  // own thread where the wait can be limited.
  std::future<Result<IntegrityReport>> verified =
      std::async(std::launch::async, [&] { return verify_integrity_manifest(dir_.path(), false); });
  // A future from std::async waits for its task when destroyed, so the test could not end while
  // that open stayed blocked.
  if (verified.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the blocked open of the FIFO return before failing.
    const int writer = ::open(file("ids.bin").c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "verification waited for the writer of a FIFO";
    verified.wait();
    if (writer >= 0) ::close(writer);
  }
  Result<IntegrityReport> r = verified.get();
  (void)remove_file(outside);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  ASSERT_EQ(r->files.size(), 6u);
  const struct {
    const char* name;
    bool ok;
    const char* reason;  // inside the issue text, for a failed entry
  } expected[] = {{"snapshot.bin", true, nullptr},
                  {"docs.bin", false, "(os error 40)"},  // ELOOP: the link is not followed
                  {"ids.bin", false, "(not a regular file)"},
                  {"titles.bin", false, "(not a regular file)"},
                  {"other.bin", false, "(not a file name of the store directory)"},
                  {"metadata.bin", true, nullptr}};
  // Errors exist only for failed entries, so they need their own index: docs.bin is files[1] but
  // errors[0], and other.bin is files[4] but errors[3].
  size_t issue = 0;
  for (size_t i = 0; i < r->files.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(r->files[i].name, expected[i].name);
    EXPECT_EQ(r->files[i].ok, expected[i].ok);
    if (expected[i].ok) continue;
    // A file that was refused reports zeros, not the size or CRC of what the name leads to.
    EXPECT_EQ(r->files[i].actual_len, 0u);
    EXPECT_EQ(r->files[i].actual_crc, 0u);
    ASSERT_LT(issue, r->errors.size());
    EXPECT_NE(r->errors[issue].find(expected[i].reason), std::string::npos) << r->errors[issue];
    ++issue;
  }
  // Four failures must have used up all the errors; a surplus text would show here.
  EXPECT_EQ(issue, r->errors.size());
}

TEST_F(IntegrityTest, RemoveIgnoresEveryFailure) {
  // The call must cope with a store that has no manifest.
  remove_integrity_manifest(dir_.path());  // nothing there
  put_manifest({}, "");
  remove_integrity_manifest(dir_.path());
  EXPECT_FALSE(exists(file("integrity.bin")).value());
}

}  // namespace
}  // namespace brindlex
