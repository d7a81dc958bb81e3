/*
 * Checks the sidecars that tie snapshot.bin to its store: store.id holds a 16-byte identity, and
 * snapshot.witness repeats it with the snapshot's length and CRC. Expected bytes are put together
 * by hand and compared with what the encoders return and what write_snapshot_witness leaves on
 * disk. Verification then compares the sidecars with the snapshot and with a readable
 * integrity.bin, and returns a digest, nothing, or an error naming the mismatch. Operating system
 * failures come from a fault hook that stays set until it is cleared.
 */
#include "storage/store_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "common/file.h"
#include "index_test_util.h"
#include "sidecar_test_util.h"
#include "storage/integrity.h"

namespace brindlex {
namespace {

using test::put_le;
using test::random_text;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;
using test::zcrc;

// The file is 28 bytes: 8 of magic, 16 of identity and 4 of CRC. The CRC is computed before put_le
// appends it, so it covers the first 24 bytes.
std::string hand_store_id(std::string_view id16) {
  std::string f = "BXSTORE1";
  f += id16;
  put_le(f, zcrc(f), 4);
  return f;
}

// The file is 40 bytes: magic at 0, identity at 8, snapshot length at 24, snapshot CRC at 32, and
// at 36 a checksum of the 36 bytes before it. Passing a wrong field therefore still gives a
// witness with a valid checksum.
std::string hand_witness(std::string_view id16, uint64_t len, uint32_t crc) {
  std::string f = "BXSNAPW1";
  f += id16;
  put_le(f, len, 8);
  put_le(f, crc, 4);
  put_le(f, zcrc(f), 4);
  return f;
}

std::string as_string(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

class StoreIdentityTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test before its own reset of the hook, and without this the next
  // test would inherit the failures.
  void TearDown() override { set_fault_hook(nullptr); }
  std::string file(std::string_view name) const { return dir_.file(name); }
  void write(std::string_view name, std::string_view bytes) { write_bytes(file(name), bytes); }
  std::string read(std::string_view name) { return read_bytes(file(name)); }
  bool present(std::string_view name) { return exists(file(name)).value(); }
  // A store whose sidecars agree with a snapshot of `snapshot`.
  void make_consistent_store(std::string_view id16, std::string_view snapshot) {
    write("snapshot.bin", snapshot);
    write("store.id", hand_store_id(id16));
    // The sidecars are written directly, so the verification tests do not depend on
    // write_snapshot_witness being right.
    write("snapshot.witness", hand_witness(id16, snapshot.size(), zcrc(snapshot)));
  }
  // Gives the text of an expected InvalidData failure. If verification succeeds, it records a test
  // failure and returns a marker that matches no expected text, since there is no error to read.
  // Cases that end in NotFound call verify_snapshot_witness themselves.
  std::string verify_error() {
    auto r = verify_snapshot_witness(dir_.path());
    EXPECT_FALSE(r.ok());
    if (r.ok()) return "<verified>";
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData) << r.error().to_string();
    return r.error().to_string();
  }

  TempDir dir_;
};

TEST_F(StoreIdentityTest, AtomicWriteReplacesTheTarget) {
  ASSERT_TRUE(write_file_atomically(dir_.path(), "side.car", "first").ok());
  EXPECT_EQ(read("side.car"), "first");
  // The leftover is longer than "second", so if it were overwritten without being cut, its tail
  // would end up in the target.
  write("side.car.tmp", "a much longer stale temporary file");
  ASSERT_TRUE(write_file_atomically(dir_.path(), "side.car", "second").ok());
  EXPECT_EQ(read("side.car"), "second");
  EXPECT_FALSE(present("side.car.tmp"));
}

// Creating, writing, syncing and renaming are made to fail in turn; after each, the target must
// still hold its old content in full.
TEST_F(StoreIdentityTest, AtomicWriteNeverLeavesAPartialTarget) {
  ASSERT_TRUE(write_file_atomically(dir_.path(), "side.car", "old content").ok());
  // A static variable can be used in the lambda without a capture, and it carries the current
  // operation into the hook.
  static FileOp failing;
  for (FileOp op : {FileOp::Create, FileOp::Write, FileOp::Sync, FileOp::Rename}) {
    failing = op;
    // The hook returns the errno to fail with, or 0 to let the operation go ahead.
    set_fault_hook([](FileOp o, std::string_view) { return o == failing ? EIO : 0; });
    Status s = write_file_atomically(dir_.path(), "side.car", "new content that never lands");
    set_fault_hook(nullptr);
    ASSERT_FALSE(s.ok()) << static_cast<int>(op);
    EXPECT_EQ(s.error().os_code(), EIO);
    EXPECT_EQ(read("side.car"), "old content") << static_cast<int>(op);
  }
  // The first write of a name that fails leaves no target at all.
  set_fault_hook([](FileOp o, std::string_view) { return o == FileOp::Sync ? ENOSPC : 0; });
  EXPECT_EQ(write_file_atomically(dir_.path(), "fresh.car", "x").error().os_code(), ENOSPC);
  set_fault_hook(nullptr);
  EXPECT_FALSE(present("fresh.car"));

  // The rename is done but not yet durable: the failure is still reported.
  set_fault_hook([](FileOp o, std::string_view) { return o == FileOp::SyncDir ? EIO : 0; });
  // Syncing the directory comes after the rename, so the new content is already visible. A caller
  // must not take an error to mean that the target is unchanged.
  EXPECT_EQ(write_file_atomically(dir_.path(), "side.car", "renamed").error().os_code(), EIO);
  set_fault_hook(nullptr);
  EXPECT_EQ(read("side.car"), "renamed");
}

TEST_F(StoreIdentityTest, EncodersMatchTheByteLayouts) {
  StoreIdRecord id;
  // The bytes run from 0xf0 to 0xff: all differ and all have the high bit set, so a swapped or
  // sign-extended byte would show.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xf0 + i);
  const std::string id16 = as_string(id);
  EXPECT_EQ(as_string(encode_store_id(id)), hand_store_id(id16));
  const auto witness = encode_snapshot_witness({id, 0x1122334455667788ULL, 0x99aabbccu});
  EXPECT_EQ(as_string(witness), hand_witness(id16, 0x1122334455667788ULL, 0x99aabbccu));
  // The body is the 40-byte witness without its last 4 bytes, which hold this very checksum.
  EXPECT_EQ(crc32_witness_body(witness), zcrc(as_string(witness).substr(0, 36)));
}

TEST_F(StoreIdentityTest, WitnessFromSnapshotBytes) {
  // The extra 5 bytes make the last read a short one, which the length and CRC must include.
  const std::string snapshot = random_text((3u << 20) + 5, 3);  // several 1 MiB reads
  write("snapshot.bin", snapshot);
  // With false, the digest is computed from snapshot.bin itself; this directory has no manifest.
  ASSERT_TRUE(write_snapshot_witness(dir_.path(), false).ok());

  const std::string store_id = read("store.id");
  ASSERT_EQ(store_id.size(), 28u);
  const std::string id16 = store_id.substr(8, 16);
  EXPECT_EQ(store_id, hand_store_id(id16));
  EXPECT_NE(id16, std::string(16, '\0'));
  const std::string witness = read("snapshot.witness");
  EXPECT_EQ(witness, hand_witness(id16, snapshot.size(), zcrc(snapshot)));
  EXPECT_FALSE(present("store.id.tmp"));
  EXPECT_FALSE(present("snapshot.witness.tmp"));

  // The outer result tells whether reading worked and the inner optional whether store.id exists,
  // hence the double dereference below.
  auto id = read_store_id(dir_.path());
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(id->has_value());
  EXPECT_EQ(as_string(**id), id16);

  // A second witness of the same snapshot is identical and keeps store.id.
  ASSERT_TRUE(write_snapshot_witness(dir_.path(), false).ok());
  // The identity is drawn once and then reused; a new one would leave earlier witnesses belonging
  // to another store.
  EXPECT_EQ(read("store.id"), store_id);
  EXPECT_EQ(read("snapshot.witness"), witness);

  auto digest = verify_snapshot_witness(dir_.path());
  ASSERT_TRUE(digest.ok()) << digest.error().to_string();
  ASSERT_TRUE(digest->has_value());
  EXPECT_EQ(**digest, (SnapshotDigest{snapshot.size(), zcrc(snapshot)}));

  // A new store draws a different identity.
  TempDir other;
  // Creating the file without writing to it gives an empty snapshot, which can be witnessed too.
  Result<File> f = File::open(other.file("snapshot.bin"), {.write = true, .create = true});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(write_snapshot_witness(other.path(), false).ok());
  EXPECT_NE(read_file(other.file("store.id")).value().substr(8, 16), id16);
}

TEST_F(StoreIdentityTest, WitnessFromFreshManifest) {
  // With true, the digest must come from integrity.bin. Its absence is reported as InvalidData,
  // not as NotFound.
  auto missing = write_snapshot_witness(dir_.path(), true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(missing.error().to_string(), "fresh integrity manifest missing for snapshot witness");

  write("integrity.bin", "BVINTEG1 damaged");
  EXPECT_EQ(write_snapshot_witness(dir_.path(), true).error().to_string(),
            "fresh integrity manifest missing for snapshot witness");
  // The manifest is checked before an identity is drawn, so a refused call does not leave a new
  // store.id behind.
  EXPECT_FALSE(present("store.id"));

  // The digest is the manifest's, whatever snapshot.bin holds.
  IntegrityManifest m;
  // There is no snapshot.bin in this test, so 4242 and the CRC can reach the witness just from the
  // manifest.
  m.snapshot_len = 4242;
  m.snapshot_crc = 0x5eed5eedu;
  write("integrity.bin", encode_integrity_manifest(m));
  ASSERT_TRUE(write_snapshot_witness(dir_.path(), true).ok());
  EXPECT_EQ(read("snapshot.witness"), hand_witness(read("store.id").substr(8, 16), 4242, 0x5eed5eedu));

  // Mode 0 needs snapshot.bin.
  auto no_snapshot = write_snapshot_witness(dir_.path(), false);
  // The valid manifest is still in place, but it is not used in place of the snapshot.
  ASSERT_FALSE(no_snapshot.ok());
  EXPECT_EQ(no_snapshot.error().kind(), IoErrorKind::NotFound);
}

TEST_F(StoreIdentityTest, DamagedStoreIdFailsReadersAndWriters) {
  auto none = read_store_id(dir_.path());
  // A missing store.id is no error, unlike a damaged one: it reads as an empty optional.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const std::string good = hand_store_id(std::string(16, 'i'));
  std::string bad_crc = good;
  // Byte 27 is the last of the CRC, so the magic and the length stay right and just the checksum
  // fails.
  bad_crc[27] ^= 0x40;
  std::string bad_magic = good;
  bad_magic[3] = 'x';
  // Lengths of 27 and 29 are both refused, so the size must be exactly 28. The changed magic also
  // makes the CRC wrong, yet it is reported as plain damage, which shows that the magic is tested
  // before the checksum.
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {good.substr(0, 27), "store.id is damaged"},
      {good + "!", "store.id is damaged"},
      {bad_magic, "store.id is damaged"},
      {bad_crc, "store.id checksum is damaged"},
  };
  // The snapshot exists, so the writer's failure below cannot come from a missing file.
  write("snapshot.bin", "s");
  for (const auto& c : cases) {
    write("store.id", c.bytes);
    auto r = read_store_id(dir_.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().to_string(), c.text);
    // The writer refuses as well; replacing a damaged identity with a new one would hide the
    // damage.
    EXPECT_EQ(write_snapshot_witness(dir_.path(), false).error().to_string(), c.text);
    // No witness exists here, yet the damage to store.id is what gets reported, not the missing
    // sidecar.
    EXPECT_EQ(verify_error(), c.text);
    EXPECT_FALSE(present("snapshot.witness"));
  }
}

TEST_F(StoreIdentityTest, VerifyWitnessAgainstItsStore) {
  const std::string id16(16, 'a');
  const std::string snapshot = "the snapshot bytes";

  // With neither sidecar there is nothing to check against, and the result is a success without a
  // digest.
  auto nothing = verify_snapshot_witness(dir_.path());
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());

  make_consistent_store(id16, snapshot);
  auto ok = verify_snapshot_witness(dir_.path());
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(**ok, (SnapshotDigest{snapshot.size(), zcrc(snapshot)}));

  const std::string witness = read("snapshot.witness");
  std::string flipped = witness;
  // Offset 32 follows 8 bytes of magic, 16 of identity and 8 of length. The witness checksum is
  // left as it was, so it no longer fits.
  flipped[32] ^= 0x01;  // the snapshot CRC field
  std::string other_magic = witness;
  other_magic[7] = '2';
  // The rows built by hand_witness carry valid checksums, so they fail on the foreign identity or
  // the length alone: the last one claims 19 bytes for a snapshot of 18.
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {witness + "x", "snapshot.witness is damaged"},
      {witness.substr(0, 39), "snapshot.witness is damaged"},
      {other_magic, "snapshot.witness is damaged"},
      {hand_witness(std::string(16, 'b'), snapshot.size(), zcrc(snapshot)),
       "snapshot.witness belongs to another store"},
      {flipped, "snapshot.witness checksum is damaged"},
      {hand_witness(id16, snapshot.size() + 1, zcrc(snapshot)), "snapshot.bin length differs from snapshot.witness"},
  };
  for (const auto& c : cases) {
    write("snapshot.witness", c.bytes);
    EXPECT_EQ(verify_error(), c.text);
  }

  // Either sidecar alone.
  ASSERT_TRUE(remove_file(file("snapshot.witness")).ok());
  // One sidecar without the other is an error, whichever is missing, while the absence of both was
  // accepted above.
  EXPECT_EQ(verify_error(), "snapshot witness sidecar is missing");
  write("snapshot.witness", witness);
  ASSERT_TRUE(remove_file(file("store.id")).ok());
  EXPECT_EQ(verify_error(), "snapshot witness sidecar is missing");

  // snapshot.bin missing: the failure of its metadata read.
  make_consistent_store(id16, snapshot);
  ASSERT_TRUE(remove_file(file("snapshot.bin")).ok());
  auto gone = verify_snapshot_witness(dir_.path());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), IoErrorKind::NotFound);
}

TEST_F(StoreIdentityTest, VerifyWitnessAgainstTheManifest) {
  const std::string id16(16, 'm');
  const std::string snapshot = "snapshot";
  make_consistent_store(id16, snapshot);

  IntegrityManifest m;
  m.snapshot_len = snapshot.size();
  m.snapshot_crc = zcrc(snapshot);
  write("integrity.bin", encode_integrity_manifest(m));
  EXPECT_TRUE(verify_snapshot_witness(dir_.path()).ok());

  // One bit of the manifest's digest is flipped and the manifest encoded anew, so it is well
  // formed and merely disagrees. The witness still matches the snapshot, so this error comes from
  // the manifest alone.
  m.snapshot_crc ^= 1;
  write("integrity.bin", encode_integrity_manifest(m));
  EXPECT_EQ(verify_error(),
            "integrity.bin does not describe the files next to it: its snapshot digest differs from "
            "snapshot.witness. If this is a stale manifest from an older interrupted checkpoint, DELETE "
            "integrity.bin and reopen; snapshot.witness will still verify the actual snapshot bytes.");

  // A damaged manifest does not stop the witness check.
  write("integrity.bin", "damaged");
  auto digest = verify_snapshot_witness(dir_.path());
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(**digest, (SnapshotDigest{snapshot.size(), zcrc(snapshot)}));
}

TEST_F(StoreIdentityTest, RemoveSidecars) {
  EXPECT_TRUE(remove_witness_sidecars(dir_.path()).ok());  // neither exists
  make_consistent_store(std::string(16, 'r'), "s");

  // The hook fails the removal of snapshot.witness alone. Removing store.id would have worked, so
  // its presence afterwards proves that the witness goes first and that a failure ends the call.
  set_fault_hook([](FileOp o, std::string_view path) {
    return o == FileOp::Remove && path.ends_with("snapshot.witness") ? EACCES : 0;
  });
  Status failed = remove_witness_sidecars(dir_.path());
  set_fault_hook(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_code(), EACCES);
  EXPECT_TRUE(present("store.id"));  // not attempted after the failure

  // Both files are still there after the failed call, so a repeated call finishes the removal.
  ASSERT_TRUE(remove_witness_sidecars(dir_.path()).ok());
  EXPECT_FALSE(present("snapshot.witness"));
  EXPECT_FALSE(present("store.id"));
  EXPECT_TRUE(present("snapshot.bin"));
  // Without sidecars the remaining snapshot is accepted again, with no digest to report.
  EXPECT_FALSE(verify_snapshot_witness(dir_.path())->has_value());
}

}  // namespace
}  // namespace brindlex
