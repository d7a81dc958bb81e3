#include "storage/wal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "wal_test_util.h"

namespace brindlex {
namespace {

using namespace std::string_literals;
using test::FaultPlan;

class WalTest : public test::WalFixture {
 protected:
  WalWriter open_writer(uint64_t capacity) {
    Result<File> file = open_wal_file(path_);
    EXPECT_TRUE(file.ok()) << file.error().to_string();
    return WalWriter(std::move(file).value(), capacity);
  }
  std::string log() const { return test::file_bytes(path_); }

  std::string path_ = dir_.file("wal.bin");
};

TEST_F(WalTest, RecordLayoutMatchesHandBuiltBytes) {
  // The two records whose bytes are documented, byte for byte.
  const std::string add_ab = "BWR2"s + "\x22\0\0\0"s + "\xA6\x8F\xC4\x43"s + "\0\0\0\0"s + "\x01\0\0\0\0\0\0\0a"s +
                             "\x01\0\0\0\0\0\0\0b"s + "\0"s + "\x02\0\0\0\0\0\0\0{}"s + "\0"s;
  const std::string delete_a = "BWR2"s + "\x0D\0\0\0"s + "\x8A\xDA\x2C\xFF"s + "\x01\0\0\0"s + "\x01\0\0\0\0\0\0\0a"s;
  ASSERT_EQ(add_ab.size(), 46u);
  ASSERT_EQ(delete_a.size(), 25u);
  EXPECT_EQ(add_ab, test::frame_of(test::add_payload("a", "b")));
  EXPECT_EQ(delete_a, test::frame_of(test::delete_payload("a")));

  // A title and a skip list; an empty skip list is present with count 0.
  const std::vector<std::string> skip = {"x", "yy"};
  const std::vector<std::string> no_names;
  const std::string titled = test::u32_bytes(0) + test::text_bytes("id-1") + test::text_bytes("body é") + "\x01"s +
                             test::text_bytes("T") + test::text_bytes("{\"k\":1}") + "\x01"s + test::u64_bytes(2) +
                             test::text_bytes("x") + test::text_bytes("yy");
  const std::string empty_skip =
      test::add_payload("e", "").substr(0, 4 + 9 + 8 + 1 + 10) + "\x01"s + test::u64_bytes(0);

  WalWriter writer = open_writer(1 << 16);
  struct Case {
    Result<uint64_t> appended;
    std::string frame;
  };
  std::vector<Case> cases;
  cases.push_back({encode_wal_add_record(writer, {"a", "b", std::nullopt, "{}", std::nullopt}), add_ab});
  cases.push_back({encode_wal_record(writer, test::delete_entry("a")), delete_a});
  cases.push_back({encode_wal_add_record(writer, {"id-1", "body é", "T", "{\"k\":1}", skip}), test::frame_of(titled)});
  cases.push_back({encode_wal_add_record(writer, {"e", "", std::nullopt, "{}", no_names}), test::frame_of(empty_skip)});
  cases.push_back(
      {encode_wal_record(writer, {WalEntry::Add{"id-1", "body é", "T", "{\"k\":1}", skip}}), test::frame_of(titled)});
  std::string expected;
  for (const Case& c : cases) {
    ASSERT_TRUE(c.appended.ok()) << c.appended.error().to_string();
    EXPECT_EQ(*c.appended, c.frame.size());
    expected += c.frame;
  }
  // Nothing reaches the file before the buffer is written out.
  EXPECT_EQ(log(), "");
  EXPECT_EQ(writer.logical_len().value(), expected.size());
  ASSERT_TRUE(writer.sync_all().ok());
  EXPECT_EQ(log(), expected);
}

TEST_F(WalTest, DecodeRecordRoundTripsAndNamesEachFault) {
  const std::vector<std::string> skip = {"b", "a", "b"};
  const std::vector<WalEntry> entries = {
      test::add_entry("a", "b"),
      test::delete_entry("gone"),
      {WalEntry::Add{"x", "long content ☃", "title", "{\"n\":[1,2]}", skip}},
      {WalEntry::Add{"y", "", std::nullopt, "{}", std::vector<std::string>{}}},
  };
  for (const WalEntry& entry : entries) {
    std::string payload;
    encode_wal_entry(entry, payload);
    Result<WalEntry> back = decode_wal_record(payload);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, entry);
    // Every cut of the payload ends inside a field.
    for (size_t cut = 0; cut < payload.size(); ++cut) {
      Result<WalEntry> torn = decode_wal_record(std::string_view(payload).substr(0, cut));
      ASSERT_FALSE(torn.ok()) << cut;
      EXPECT_EQ(torn.error().kind(), IoErrorKind::UnexpectedEof) << cut;
      EXPECT_EQ(torn.error().to_string(), "io error: unexpected end of file") << cut;
    }
  }

  const struct {
    std::string payload;
    std::string error;
  } faults[] = {
      {"", "io error: unexpected end of file"},
      {"\x01\0\0"s, "io error: unexpected end of file"},
      {test::u32_bytes(2) + test::text_bytes("a"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {test::delete_payload("a") + "x", "Slice had bytes remaining after deserialization"},
      {test::u32_bytes(0) + test::text_bytes("a") + test::text_bytes("b") + "\x02"s,
       "tag for enum is not valid, found 2"},
      {test::u32_bytes(1) + test::text_bytes("\xff"),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& f : faults) {
    Result<WalEntry> got = decode_wal_record(f.payload);
    ASSERT_FALSE(got.ok()) << f.error;
    EXPECT_EQ(got.error().to_string(), f.error);
  }
}

// Reads a log in memory with the frame helpers, as far as whole, intact
// frames go; answers the entries and the offset after the last of them.
std::pair<std::vector<WalEntry>, size_t> read_frames(std::string_view log) {
  std::vector<WalEntry> entries;
  size_t at = 0;
  while (at < log.size()) {
    std::optional<WalFrameHeader> header = decode_wal_frame_header(log.substr(at));
    if (!header || log.size() - at - kWalFrameHeaderBytes < header->payload_len) break;
    std::string_view payload = log.substr(at + kWalFrameHeaderBytes, header->payload_len);
    if (!wal_payload_matches(*header, payload)) break;
    Result<WalEntry> entry = decode_wal_record(payload);
    if (!entry.ok()) break;
    entries.push_back(std::move(entry).value());
    at += kWalFrameHeaderBytes + header->payload_len;
  }
  return {entries, at};
}

TEST_F(WalTest, FramesReadBackUpToATornTail) {
  const std::vector<WalEntry> entries = {test::add_entry("a", "first"), test::delete_entry("a"),
                                         test::add_entry("b", std::string(300, 'z'))};
  WalWriter writer = open_writer(1 << 16);
  std::vector<size_t> ends;
  for (const WalEntry& e : entries) {
    ASSERT_TRUE(encode_wal_record(writer, e).ok());
    ends.push_back(writer.logical_len().value());
  }
  ASSERT_TRUE(writer.sync_all().ok());
  const std::string bytes = log();

  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    auto [read, end] = read_frames(std::string_view(bytes).substr(0, cut));
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    ASSERT_EQ(read.size(), whole) << cut;
    EXPECT_EQ(end, whole == 0 ? 0 : ends[whole - 1]) << cut;
    for (size_t i = 0; i < whole; ++i) EXPECT_EQ(read[i], entries[i]);
  }

  // A flipped payload byte fails the checksum; a legacy payload has no magic.
  std::string flipped = bytes;
  flipped[kWalFrameHeaderBytes + 3] ^= 0x01;
  EXPECT_EQ(read_frames(flipped).first.size(), 0u);
  std::string legacy;
  encode_wal_entry(entries[0], legacy);
  EXPECT_FALSE(starts_with_wal_magic(legacy));
  EXPECT_FALSE(decode_wal_frame_header(legacy).has_value());
  EXPECT_FALSE(decode_wal_frame_header(std::string_view(bytes).substr(0, 11)).has_value());
}

TEST_F(WalTest, BufferedWriterKeepsAppendOrder) {
  // Frames of 46, 25 and 115 bytes through a 64-byte buffer: the first stays
  // buffered, the second's payload no longer fits and pushes the buffer out,
  // the third's payload is larger than the buffer and goes to the file.
  WalWriter writer = open_writer(64);
  const std::vector<WalEntry> entries = {test::add_entry("a", "b"), test::delete_entry("a"),
                                         test::add_entry("c", std::string(70, 'x'))};
  const struct {
    uint64_t file;
    uint64_t buffered;
  } after[] = {{0, 46}, {58, 13}, {186, 0}};
  std::string expected;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string payload;
    encode_wal_entry(entries[i], payload);
    expected += test::frame_of(payload);
    ASSERT_TRUE(encode_wal_record(writer, entries[i]).ok());
    EXPECT_EQ(writer.file_len().value(), after[i].file) << i;
    EXPECT_EQ(writer.buffered_bytes(), after[i].buffered) << i;
    EXPECT_EQ(writer.logical_len().value(), expected.size()) << i;
  }
  EXPECT_EQ(log(), expected);

  // Unbuffered: every piece goes to the file at once.
  ASSERT_TRUE(writer.truncate_file(0).ok());
  WalWriter unbuffered = open_writer(0);
  ASSERT_TRUE(encode_wal_record(unbuffered, entries[0]).ok());
  EXPECT_EQ(unbuffered.buffered_bytes(), 0u);
  EXPECT_EQ(log(), expected.substr(0, 46));
}

TEST_F(WalTest, FailedWriteOutKeepsOnlyTheUnwrittenBytes) {
  WalWriter writer = open_writer(4096);
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(encode_wal_record(writer, test::add_entry("id" + std::to_string(i), "content")).ok());
  }
  ASSERT_EQ(writer.file_len().value(), 0u);
  const uint64_t total = writer.buffered_bytes();

  // An injected failure writes nothing and keeps every byte.
  FaultPlan::fail(FileOp::Write, ENOSPC);
  Status refused = writer.flush_buffer();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "No space left on device (os error 28)");
  EXPECT_EQ(writer.buffered_bytes(), total);
  FaultPlan::pass();

  // A file size limit makes the kernel take part of the buffer and then
  // refuse the rest: the part it took leaves the buffer.
  Status partial = test::with_file_size_limit(300, [&] { return writer.flush_buffer(); });
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().os_code(), EFBIG);
  EXPECT_EQ(writer.file_len().value(), 300u);
  EXPECT_EQ(writer.buffered_bytes(), total - 300);
  EXPECT_EQ(writer.logical_len().value(), total);

  ASSERT_TRUE(writer.sync_all().ok());
  auto [read, end] = read_frames(log());
  EXPECT_EQ(read.size(), 20u);
  EXPECT_EQ(end, total);
}

TEST_F(WalTest, OversizedPayloadIsRefusedBeforeAnyWrite) {
  WalWriter writer = open_writer(64);
  // A view can claim a length without the memory behind it: the refusal
  // comes from the exact size, before anything is encoded.
  const std::string_view huge(path_.data(), size_t{1} << 32);
  Result<uint64_t> refused = encode_wal_add_record(writer, {"a", huge, std::nullopt, "{}", std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(writer.logical_len().value(), 0u);
}

TEST_F(WalTest, FirstCreationSyncsTheDirectory) {
  Result<File> created = open_wal_file(path_);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(FaultPlan::count(FileOp::SyncDir), 1);
  Result<File> again = open_wal_file(path_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(FaultPlan::count(FileOp::SyncDir), 1);
  // Opened for appending: writes land at the end whatever the position.
  ASSERT_TRUE(created->write_all("ab", 2).ok());
  ASSERT_TRUE(again->write_all("cd", 2).ok());
  EXPECT_EQ(log(), "abcd");
  FaultPlan::fail(FileOp::Create, EACCES);
  EXPECT_EQ(open_wal_file(dir_.file("other.bin")).error().os_code(), EACCES);
  // A creation whose name could not be made durable is taken back.
  FaultPlan::fail(FileOp::SyncDir, EIO);
  EXPECT_EQ(open_wal_file(dir_.file("other.bin")).error().os_code(), EIO);
  EXPECT_FALSE(exists(dir_.file("other.bin")).value());
}

TEST_F(WalTest, ForkedChildCannotWriteTheParentsLog) {
  WalWriter writer = open_writer(1 << 16);
  ASSERT_TRUE(encode_wal_record(writer, test::add_entry("a", "b")).ok());
  ASSERT_TRUE(writer.flush_buffer().ok());
  ASSERT_TRUE(encode_wal_record(writer, test::delete_entry("a")).ok());
  ASSERT_EQ(writer.file_len().value(), 46u);
  ASSERT_EQ(writer.buffered_bytes(), 25u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    if (!writer.inherited_by_fork()) failures |= 1;
    if (writer.flush_buffer().ok() || writer.sync_file().ok() || writer.sync_all().ok()) failures |= 2;
    if (writer.truncate_file(0).ok() || writer.check_owner().ok()) failures |= 4;
    // A large record would bypass the buffer; it must not reach the file either.
    if (encode_wal_record(writer, test::add_entry("big", std::string(1 << 17, 'q'))).ok()) failures |= 8;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(writer.inherited_by_fork());
  EXPECT_EQ(log().size(), 46u);
  ASSERT_TRUE(writer.sync_all().ok());
  EXPECT_EQ(log(), test::frame_of(test::add_payload("a", "b")) + test::frame_of(test::delete_payload("a")));
}

}  // namespace
}  // namespace brindlex
