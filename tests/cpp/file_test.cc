/*
 * Exercises the file layer on real files in a temporary directory: opening, positioned and
 * appended I/O, sizing, mapping, metadata and the operations on paths. Most results are checked
 * against a second source, such as a fresh read or fstat. The later tests install a fault hook,
 * which is told of an operation and its path before it takes effect and can make it fail with an
 * errno; they check the order of durability steps and what a failure leaves behind. The hooks are
 * plain functions that record into globals, so a test resets those before it counts or compares.
 */
#include "common/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "test_support.h"

namespace brindlex {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Unhook first: a hook left by a test that stopped at a failed ASSERT would otherwise see, and
    // could refuse, the removal below.
    set_fault_hook(nullptr);
    // remove_dir_all reports NotFound for an absent directory, so a test must leave dir_ itself in
    // place.
    EXPECT_TRUE(remove_dir_all(dir_).ok());
  }
  std::string path(const std::string& name) const { return tmp_.file(name); }

  // Replaces any earlier content. A failed ASSERT returns from this helper only; the calling test
  // goes on.
  void write_whole(const std::string& name, const std::string& content) {
    auto f = File::open(path(name), {.write = true, .create = true, .truncate = true});
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    ASSERT_TRUE(f->write_all_at(content.data(), content.size(), 0).ok());
  }
  // On failure the result is a marker that no test writes, so the caller's comparison fails too,
  // even where it expects an empty file.
  std::string read_whole(const std::string& name) {
    auto s = read_file(path(name));
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return s.ok() ? *s : std::string("<unreadable>");
  }

  test::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order, and this one reads tmp_.
  const std::string dir_ = tmp_.path();
};

// The message is the text of strerror and then the code, for example "No such file or directory
// (os error 2)" for ENOENT on Linux.
void expect_os_error(const IoError& e, int code, IoErrorKind kind) {
  EXPECT_EQ(e.os_code(), code);
  EXPECT_EQ(e.kind(), kind);
  EXPECT_EQ(e.to_string(), std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

TEST_F(FileTest, OpenModes) {
  auto missing = File::open(path("a"), {});
  ASSERT_FALSE(missing.ok());
  expect_os_error(missing.error(), ENOENT, IoErrorKind::NotFound);

  write_whole("a", "hello");
  // create_new fails on a file that exists, where create would open it.
  auto again = File::open(path("a"), {.write = true, .create_new = true});
  ASSERT_FALSE(again.ok());
  expect_os_error(again.error(), EEXIST, IoErrorKind::AlreadyExists);

  // create keeps the content, truncate drops it.
  {
    auto f = File::open(path("a"), {.write = true, .create = true});
    ASSERT_TRUE(f.ok());
  }
  EXPECT_EQ(read_whole("a"), "hello");
  {
    auto f = File::open(path("a"), {.write = true, .truncate = true});
    ASSERT_TRUE(f.ok());
  }
  EXPECT_EQ(read_whole("a"), "");

  auto ro = File::open(path("a"), {});
  ASSERT_TRUE(ro.ok());
  // Close-on-exec keeps the descriptor from leaking into programs that the process starts.
  EXPECT_TRUE(::fcntl(ro->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(ro->path(), path("a"));
  auto w = ro->write_all_at("x", 1, 0);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().os_code(), EBADF);

  // Creating without write access, or asking for no access at all, is an invalid set of options.
  // The last check shows that the first of these left no file behind.
  EXPECT_EQ(File::open(path("b"), {.create = true}).error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(File::open(path("b"), {.read = false}).error().kind(), IoErrorKind::InvalidInput);
  EXPECT_FALSE(exists(path("b")).value());
}

TEST_F(FileTest, ReadWriteAtOffsets) {
  auto f = File::open(path("f"), {.write = true, .create = true});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write_all_at("abcdef", 6, 0).ok());
  ASSERT_TRUE(f->write_all_at("XY", 2, 10).ok());  // leaves a zero gap
  EXPECT_EQ(f->size().value(), 12u);

  char buf[12];
  ASSERT_TRUE(f->read_exact_at(buf, 12, 0).ok());
  EXPECT_EQ(std::string(buf, 12), std::string("abcdef\0\0\0\0XY", 12));

  // The file has 12 bytes, so only 4 of the 5 wanted from offset 8 exist. Reaching the end is no
  // kernel error, hence a kind without an os_code.
  auto short_read = f->read_exact_at(buf, 5, 8);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_read.error().os_code(), std::nullopt);

  // read_at may return less than asked for: from offset 9 it gets bytes 9 to 11, and at the end or
  // past it 0, without an error.
  EXPECT_EQ(f->read_at(buf, 12, 9).value(), 3u);
  EXPECT_EQ(f->read_at(buf, 12, 12).value(), 0u);
  EXPECT_EQ(f->read_at(buf, 12, 1000).value(), 0u);
}

TEST_F(FileTest, AppendGoesToTheEnd) {
  // append is enough to write with; write itself is not set.
  auto a = File::open(path("log"), {.read = false, .append = true, .create = true});
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a->write_all("one,", 4).ok());
  // Another handle extends the file; the appending one still writes at the end.
  auto other = File::open(path("log"), {.write = true});
  // Lands right behind the 4 bytes of "one,". If the appending handle wrote at an offset of its
  // own, still 4, the next write would cover these bytes.
  ASSERT_TRUE(other->write_all_at("two,", 4, 4).ok());
  ASSERT_TRUE(a->write_all("three", 5).ok());
  EXPECT_EQ(read_whole("log"), "one,two,three");
}

TEST_F(FileTest, SetLenAndAllocate) {
  auto f = File::open(path("g"), {.write = true, .create = true});
  ASSERT_TRUE(f.ok());
  constexpr uint64_t kLen = 1 << 20;
  ASSERT_TRUE(f->set_len(kLen).ok());
  struct stat st;
  ASSERT_EQ(::fstat(f->fd(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kLen);
  // st_blocks counts units of 512 bytes on Linux, whatever the block size of the file system.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, kLen);  // a hole

  // allocate_range backs its range only and keeps the length.
  ASSERT_TRUE(f->allocate_range(kLen / 2, kLen / 4).ok());
  ASSERT_EQ(::fstat(f->fd(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kLen);
  // kLen is 1 MiB, so 256 KiB from offset 512 KiB are backed. The upper bound of 512 KiB leaves
  // room for rounding and for blocks of the file system's own, yet would catch backing from the
  // start of the file to the end of the range.
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kLen / 4);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, kLen / 2);
  // The end of this range, UINT64_MAX - 10 + 20, would wrap round to 9 in 64 bits; it must be
  // refused, not taken for a small range.
  EXPECT_EQ(f->allocate_range(UINT64_MAX - 10, 20).error().os_code(), EFBIG);

  // allocate backs the holes below the old end as well as the new bytes.
  ASSERT_TRUE(f->allocate(2 * kLen).ok());
  ASSERT_EQ(::fstat(f->fd(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 2 * kLen);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 2 * kLen);

  // File offsets are signed 64-bit values, so the kernel has no way to express this length.
  EXPECT_EQ(f->set_len(UINT64_MAX).error().os_code(), EFBIG);
  EXPECT_EQ(f->allocate(UINT64_MAX).error().os_code(), EFBIG);
  ASSERT_TRUE(f->allocate(100).ok());  // never shrinks
  EXPECT_EQ(f->size().value(), 2 * kLen);
  ASSERT_TRUE(f->set_len(100).ok());
  EXPECT_EQ(f->size().value(), 100u);
  ASSERT_TRUE(f->sync().ok());
  ASSERT_TRUE(f->sync_data().ok());
  ASSERT_TRUE(f->close().ok());
  EXPECT_FALSE(f->is_open());
}

TEST_F(FileTest, MapReadWriteFlushAndRemap) {
  auto f = File::open(path("m"), {.write = true, .create = true});
  ASSERT_TRUE(f.ok());

  // mmap rejects a length of zero, so an empty file gives a mapping with a null pointer, which can
  // still be flushed and later remapped.
  auto empty = Mmap::map(*f, Mmap::Access::ReadWrite);
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->data(), nullptr);
  EXPECT_TRUE(empty->flush().ok());

  ASSERT_TRUE(f->allocate(3 * 4096 + 10).ok());
  // A mapping does not grow with its file; remap picks up the new length, here starting from an
  // empty mapping.
  ASSERT_TRUE(empty->remap(*f).ok());
  Mmap m = std::move(*empty);
  // The size is the exact file length, 12298 bytes, not rounded up to whole pages.
  ASSERT_EQ(m.size(), 3u * 4096 + 10);
  std::memcpy(m.mutable_data() + 5000, "mapped", 6);
  // msync wants a start on a page boundary, and with pages of 4096 bytes 5000 lies 904 bytes into
  // the second. The flush after this one starts at the last byte, so just 1 of its 1000 bytes is
  // inside the mapping.
  ASSERT_TRUE(m.flush(5000, 6).ok());             // an unaligned range
  ASSERT_TRUE(m.flush(m.size() - 1, 1000).ok());  // clamped to the mapping
  char buf[6];
  ASSERT_TRUE(f->read_exact_at(buf, 6, 5000).ok());
  EXPECT_EQ(std::string(buf, 6), "mapped");

  // A read-only mapping sees writes made through the file.
  auto ro = Mmap::map(*f, Mmap::Access::ReadOnly);
  ASSERT_TRUE(ro.ok());
  ASSERT_TRUE(f->write_all_at("file", 4, 100).ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ro->data()) + 100, 4), "file");

  // A failed remap keeps the old mapping: a write-only descriptor can't be mapped.
  auto wo = File::open(path("m"), {.read = false, .write = true});
  ASSERT_TRUE(wo.ok());
  // Grows the file to 32768 bytes, so that a remap which had taken effect would show in m.size(),
  // expected below to be still 12298.
  ASSERT_TRUE(wo->allocate(8 * 4096).ok());
  auto failed = m.remap(*wo);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_code(), EACCES);
  EXPECT_EQ(m.size(), 3u * 4096 + 10);
  EXPECT_EQ(std::memcmp(m.data() + 5000, "mapped", 6), 0);

  // A writable map of a read-only descriptor is refused.
  auto rofile = File::open(path("m"), {});
  auto bad = Mmap::map(*rofile, Mmap::Access::ReadWrite);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().os_code(), EACCES);
}

TEST_F(FileTest, MetadataByPathAndByFd) {
  write_whole("meta", "12345");
  // A stamp with nanoseconds that a seconds-only clock would lose.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 987654321}};
  // times[0] is the access time and times[1] the modification time. Their nanoseconds differ, so
  // mixing up the two would fail the checks on mtime_ns.
  ASSERT_EQ(::utimensat(AT_FDCWD, path("meta").c_str(), times, 0), 0);
  ASSERT_EQ(::symlink(path("meta").c_str(), path("link").c_str()), 0);

  auto by_path = metadata(path("link"));  // follows the link
  ASSERT_TRUE(by_path.ok());
  EXPECT_EQ(by_path->size, 5u);
  // One signed 64-bit count of nanoseconds: 1700000000987654321 here, against a limit of about
  // 9.2e18.
  EXPECT_EQ(by_path->mtime_ns, 1700000000LL * 1'000'000'000 + 987654321);
  EXPECT_TRUE(by_path->is_file);
  EXPECT_FALSE(by_path->is_dir);

  auto f = File::open(path("meta"), {});
  auto by_fd = f->metadata();
  ASSERT_TRUE(by_fd.ok());
  // Device and inode number together identify a file, so the path through the link and the
  // descriptor reached the same one.
  EXPECT_EQ(by_fd->dev, by_path->dev);
  EXPECT_EQ(by_fd->ino, by_path->ino);
  EXPECT_EQ(by_fd->mtime_ns, by_path->mtime_ns);

  auto d = metadata(dir_);
  EXPECT_TRUE(d->is_dir);
  EXPECT_FALSE(d->is_file);

  EXPECT_TRUE(exists(path("meta")).value());
  EXPECT_FALSE(exists(path("nope")).value());
  // A path that runs through a regular file counts as absent, not as a failed query.
  EXPECT_FALSE(exists(path("meta/child")).value());  // ENOTDIR
  expect_os_error(metadata(path("nope")).error(), ENOENT, IoErrorKind::NotFound);
}

TEST_F(FileTest, RenameLinkCopyRemove) {
  write_whole("old", "old content");
  write_whole("new", "new content");
  ASSERT_TRUE(rename_file(path("new"), path("old")).ok());
  EXPECT_EQ(read_whole("old"), "new content");
  EXPECT_FALSE(exists(path("new")).value());
  EXPECT_EQ(rename_file(path("new"), path("old")).error().kind(), IoErrorKind::NotFound);

  ASSERT_TRUE(hard_link(path("old"), path("twin")).ok());
  EXPECT_EQ(metadata(path("twin"))->ino, metadata(path("old"))->ino);
  // Unlike rename_file, hard_link does not replace a name that exists.
  expect_os_error(hard_link(path("old"), path("twin")).error(), EEXIST, IoErrorKind::AlreadyExists);

  // Larger than the copy buffer and not a multiple of it.
  std::string big(200'003, '\0');
  // The fixed seed gives the same bytes in each run. Varied bytes reveal a chunk that is lost,
  // repeated or misplaced, which a constant fill could hide.
  std::mt19937 rng(3);
  for (char& c : big) c = static_cast<char>(rng());
  write_whole("big", big);
  // Longer than the source on purpose: without truncation the last 99,997 bytes would remain as
  // 'z'.
  write_whole("dest", std::string(300'000, 'z'));  // replaced, not overlaid
  auto copied = copy_file(path("big"), path("dest"));
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, big.size());
  EXPECT_EQ(read_whole("dest"), big);
  EXPECT_EQ(copy_file(path("absent"), path("dest2")).error().kind(), IoErrorKind::NotFound);
  // A missing source must be noticed before the destination is created, or an empty dest2 would
  // stay behind.
  EXPECT_FALSE(exists(path("dest2")).value());

  ASSERT_TRUE(remove_file(path("twin")).ok());
  EXPECT_FALSE(exists(path("twin")).value());
  EXPECT_EQ(remove_file(path("twin")).error().kind(), IoErrorKind::NotFound);
}

TEST_F(FileTest, DirectoryTree) {
  // Makes all three levels in one call, and the trailing slash is accepted.
  ASSERT_TRUE(create_dir_all(path("a/b/c/")).ok());
  ASSERT_TRUE(create_dir_all(path("a/b")).ok());  // existing is fine
  EXPECT_TRUE(metadata(path("a/b/c"))->is_dir);
  write_whole("a/file", "x");
  // An existing path is accepted only if it is a directory.
  EXPECT_EQ(create_dir_all(path("a/file")).error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_FALSE(create_dir_all(path("a/file/sub")).ok());

  write_whole("a/b/z", "");
  write_whole("a/b/.hidden", "");
  auto names = list_dir(path("a/b"));
  ASSERT_TRUE(names.ok());
  // Names come back sorted, though z was made before .hidden. Dot files are included, "." and ".."
  // are not, and a subdirectory is listed without its contents.
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "c", "z"}));
  EXPECT_EQ(list_dir(path("none")).error().kind(), IoErrorKind::NotFound);
  EXPECT_FALSE(list_dir(path("a/file")).ok());

  // A link out of the tree is removed, not followed.
  ASSERT_TRUE(create_dir_all(path("outside")).ok());
  write_whole("outside/keep", "kept");
  ASSERT_EQ(::symlink(path("outside").c_str(), path("a/b/c/out").c_str()), 0);
  ASSERT_TRUE(sync_dir(path("a/b")).ok());
  ASSERT_TRUE(remove_dir_all(path("a")).ok());
  EXPECT_FALSE(exists(path("a")).value());
  EXPECT_EQ(read_whole("outside/keep"), "kept");
  EXPECT_EQ(remove_dir_all(path("a")).error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(sync_dir(path("a")).error().kind(), IoErrorKind::NotFound);
}

// A write blocked on a full FIFO and hit by signals (installed without
// SA_RESTART, so the kernel answers EINTR) still delivers every byte.
TEST_F(FileTest, WritesRetryAfterSignals) {
  // The handler has nothing to do but exist: the default action of SIGUSR1 would end the process
  // instead of interrupting the write.
  struct sigaction sa = {};
  sa.sa_handler = [](int) {};
  struct sigaction old;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // The read end is opened first and without blocking. A blocking open of one end of a FIFO waits
  // for the other, and both are opened on this thread.
  int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto writer = File::open(path("fifo"), {.read = false, .write = true});
  ASSERT_TRUE(writer.ok());

  // More than a pipe holds by default on Linux, 64 KiB, so the writer blocks until the loop below
  // drains it.
  const std::string data(1 << 20, 'q');
  std::atomic<bool> done{false};
  Status result;
  // result is not atomic: the new thread fills it, and this thread reads it only after the join.
  std::thread t([&] {
    result = writer->write_all(data.data(), data.size());
    done = true;
  });
  // Nothing is read during these rounds, so the signals, about 2 ms apart, find the writer waiting
  // on a full pipe. pthread_kill aims at that thread; a signal to the whole process could be
  // handled by another. The handle stays valid until the join, even if the thread has finished.
  for (int i = 0; i < 20 && !done; ++i) {
    ::usleep(2000);
    ::pthread_kill(t.native_handle(), SIGUSR1);
  }
  std::string got;
  char buf[65536];
  // The reader doesn't block, so a read without data may only mean that the pipe is empty for now.
  // The loop ends when a read finds nothing although done was set before it began.
  for (;;) {
    bool finished = done;  // read before the drain, so nothing written is missed
    ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (finished) {
      break;
    } else {
      ::usleep(100);
    }
  }
  t.join();
  ::close(reader);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(got, data);
}

// The fault hook: fail the n-th durability step of an atomic replacement
// (write a temporary, sync it, rename it over the target, sync the directory)
// and check the error and that the target holds the old or the new content.
int g_steps_seen = 0;
// Zero-based number of the step to fail; -1 matches none, so all of them pass.
int g_fail_at = -1;
// Indexed by g_steps_seen, which goes back to zero before each counted run.
FileOp g_seen_ops[16];
// Compares the count from before the increment: with g_fail_at at 2, the third step gets EIO.
// Returning 0 lets an operation go ahead.
int fail_nth_step(FileOp op, std::string_view) {
  g_seen_ops[g_steps_seen] = op;
  return g_steps_seen++ == g_fail_at ? EIO : 0;
}

TEST_F(FileTest, FaultHookFailsTheChosenStep) {
  auto replace = [&](const std::string& content) { return replace_file(path("t"), path("t.tmp"), content); };
  // Creates the target before the hook is set, so that the counted runs all replace an existing
  // file.
  ASSERT_TRUE(replace("v0").ok());

  g_steps_seen = 0;
  g_fail_at = -1;
  EXPECT_EQ(set_fault_hook(fail_nth_step), nullptr);
  ASSERT_TRUE(replace("v1").ok());
  // The order is what makes the replacement durable. If the rename came before the sync of the
  // bytes, a crash could leave the target's name on incomplete content; the directory sync then
  // secures the rename itself.
  const FileOp expected[] = {FileOp::Create, FileOp::Write, FileOp::Sync, FileOp::Rename, FileOp::SyncDir};
  ASSERT_EQ(g_steps_seen, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g_seen_ops[i], expected[i]) << i;

  for (int n = 0; n < 5; ++n) {
    g_steps_seen = 0;
    g_fail_at = n;
    // The steps 0 to 4 try "v2" to "v6", so new content can't be mistaken for the "v1" already
    // there.
    std::string next = "v" + std::to_string(n + 2);
    auto st = replace(next);
    ASSERT_FALSE(st.ok()) << n;
    expect_os_error(st.error(), EIO, IoErrorKind::Other);
    // A failure ends the replacement at once: with n at 1 the write fails, the count is 2, and no
    // further operation reaches the hook.
    EXPECT_EQ(g_steps_seen, n + 1);
    // Before the rename the target is untouched; the directory sync fails after it.
    g_fail_at = -1;
    std::string now = read_whole("t");
    // An error does not prove that the old content is still there: with n at 4 the call reports
    // EIO, yet the target already holds "v6".
    EXPECT_EQ(now, n < 4 ? "v1" : next) << n;
    if (n == 4) {
      ASSERT_TRUE(replace("v1").ok());
    }
  }
  EXPECT_EQ(set_fault_hook(nullptr), fail_nth_step);
}

std::vector<std::pair<FileOp, std::string>> g_steps;
// Copies the path, so that the record does not depend on the view staying valid after the call.
int record_step(FileOp op, std::string_view p) {
  g_steps.emplace_back(op, std::string(p));
  return 0;
}

// Each step of a replacement names the file it acts on; empty bytes write
// nothing, and either sync leaves the new bytes, and no temporary, behind.
TEST_F(FileTest, ReplaceFileStepsAndTheirPaths) {
  const std::string target = path("r.json"), tmp = path("r.tmp");
  struct Case {
    std::string bytes;
    TmpSync sync;
  };
  for (const Case& c : {Case{"content", TmpSync::Full}, Case{"", TmpSync::Data}, Case{"x", TmpSync::Data}}) {
    write_whole("r.json", "old");
    g_steps.clear();
    // Installed just around the call under test, so that the setup and the checks add no steps to
    // the record.
    set_fault_hook(record_step);
    ASSERT_TRUE(replace_file(target, tmp, c.bytes, c.sync).ok()) << c.bytes;
    set_fault_hook(nullptr);
    std::vector<std::pair<FileOp, std::string>> expected = {{FileOp::Create, tmp}};
    if (!c.bytes.empty()) expected.emplace_back(FileOp::Write, tmp);
    // Both values of TmpSync are reported as FileOp::Sync, so the expected steps depend on c.bytes
    // alone.
    expected.insert(expected.end(), {{FileOp::Sync, tmp}, {FileOp::Rename, tmp}, {FileOp::SyncDir, dir_}});
    EXPECT_EQ(g_steps, expected) << c.bytes;
    EXPECT_EQ(read_whole("r.json"), c.bytes);
    EXPECT_FALSE(exists(tmp).value());
  }
}

TEST(ParentDirTest, NamesTheHoldingDirectory) {
  // A bare name lies in ".", and the parent of "/name" keeps its slash. A trailing slash separates
  // an empty last name, so "a/" gives "a".
  const std::pair<std::string, std::string> cases[] = {
      {"name", "."}, {"/name", "/"}, {"/a/name", "/a"}, {"a/b/name", "a/b"}, {"a/", "a"}, {"", "."},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(parent_dir(path), parent) << path;
}

std::vector<std::pair<FileOp, std::string>> g_refused;
// EROFS is an error that this writable directory does not give by itself, so a failure that
// carries it comes from the hook.
int record_and_refuse(FileOp op, std::string_view p) {
  g_refused.emplace_back(op, std::string(p));
  return EROFS;
}

// Makes one call after another while the hook refuses them, then compares the record with a list
// in the same order. Each refused call must reach the hook exactly once and before it changes
// anything; a new call needs its entry at the matching place in the list.
TEST_F(FileTest, FaultHookCoversEveryDurabilityStep) {
  g_refused.clear();
  set_fault_hook(record_and_refuse);
  auto f = File::open(path("x"), {});
  EXPECT_EQ(f.error().kind(), IoErrorKind::NotFound);  // a plain open is no step
  EXPECT_EQ(File::open(path("x"), {.write = true, .create = true}).error().os_code(), EROFS);
  set_fault_hook(nullptr);
  write_whole("x", "data");
  // The handle and the mapping are made while no hook is set, as their own operations can't be
  // tried without them.
  auto w = File::open(path("x"), {.write = true});
  auto m = Mmap::map(*w, Mmap::Access::ReadWrite);
  set_fault_hook(record_and_refuse);
  EXPECT_FALSE(w->write_all_at("a", 1, 0).ok());
  EXPECT_FALSE(w->write_all("a", 1).ok());
  EXPECT_FALSE(w->set_len(0).ok());
  // allocate can change the length and is recorded as Resize; allocate_range keeps it and is
  // recorded as Allocate.
  EXPECT_FALSE(w->allocate(10).ok());
  EXPECT_FALSE(w->allocate_range(0, 4).ok());
  EXPECT_FALSE(w->sync().ok());
  EXPECT_FALSE(w->sync_data().ok());
  // A flush is recorded with an empty path, unlike the operations on a File.
  EXPECT_FALSE(m->flush().ok());
  // Operations that take two paths report the first one, the source.
  EXPECT_FALSE(rename_file(path("x"), path("y")).ok());
  EXPECT_FALSE(hard_link(path("x"), path("y")).ok());
  EXPECT_FALSE(copy_file(path("x"), path("y")).ok());
  EXPECT_FALSE(remove_file(path("x")).ok());
  EXPECT_FALSE(remove_dir_all(path("x")).ok());
  EXPECT_FALSE(create_dir_all(path("d")).ok());
  EXPECT_FALSE(sync_dir(dir_).ok());
  char byte;
  EXPECT_EQ(w->read_at(&byte, 1, 0).error().os_code(), EROFS);
  EXPECT_FALSE(w->read_exact_at(&byte, 1, 0).ok());
  set_fault_hook(nullptr);

  const std::vector<std::pair<FileOp, std::string>> expected = {
      {FileOp::Create, path("x")}, {FileOp::Write, path("x")},  {FileOp::Write, path("x")},
      {FileOp::Resize, path("x")}, {FileOp::Resize, path("x")}, {FileOp::Allocate, path("x")},
      {FileOp::Sync, path("x")},   {FileOp::Sync, path("x")},   {FileOp::FlushMap, ""},
      {FileOp::Rename, path("x")}, {FileOp::Link, path("x")},   {FileOp::Copy, path("x")},
      {FileOp::Remove, path("x")}, {FileOp::Remove, path("x")}, {FileOp::Create, path("d")},
      {FileOp::SyncDir, dir_},     {FileOp::Read, path("x")},   {FileOp::Read, path("x")},
  };
  EXPECT_EQ(g_refused, expected);
  // Nothing was touched.
  EXPECT_EQ(read_whole("x"), "data");
  EXPECT_FALSE(exists(path("y")).value());
  EXPECT_FALSE(exists(path("d")).value());
}

std::vector<std::string> g_synced_dirs;
int record_dir_syncs(FileOp op, std::string_view p) {
  if (op == FileOp::SyncDir) g_synced_dirs.emplace_back(p);
  return 0;
}

// Each directory create_dir_all makes is synced into its parent, once: a
// second call, which makes none, syncs nothing.
TEST_F(FileTest, CreatedDirectoriesAreSyncedIntoTheirParents) {
  g_synced_dirs.clear();
  set_fault_hook(record_dir_syncs);
  ASSERT_TRUE(create_dir_all(path("n/m/")).ok());
  // The directory that is synced is the one holding the new entry: dir_ for n, then n for m. The
  // trailing slash adds no third step.
  EXPECT_EQ(g_synced_dirs, (std::vector<std::string>{dir_, path("n")}));
  g_synced_dirs.clear();
  ASSERT_TRUE(create_dir_all(path("n/m")).ok());
  EXPECT_TRUE(g_synced_dirs.empty());
}

// The cached process id follows forks: a child sees its own id, never the
// parent's, and so does a grandchild.
TEST(ProcessIdTest, FollowsForks) {
  // Asking before the fork leaves the parent's id in the memory that the child inherits, so a
  // stale cache would show there.
  const pid_t parent = current_process_id();
  ASSERT_EQ(parent, ::getpid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child answers through its exit status, since a failed EXPECT would be recorded only in its
  // own copy of the memory. _exit also skips the exit handlers and stdio buffers inherited from
  // the parent.
  if (child == 0) {
    bool ok = current_process_id() == ::getpid() && current_process_id() != parent;
    const pid_t grandchild = ::fork();
    if (grandchild == 0) _exit(current_process_id() == ::getpid() ? 0 : 1);
    int status = 0;
    // The test for grandchild > 0 comes before waitpid: a failed fork gives -1, which waitpid
    // would take to mean any child.
    ok = ok && grandchild > 0 && ::waitpid(grandchild, &status, 0) == grandchild && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so this must hold first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(current_process_id(), parent);
}

}  // namespace
}  // namespace brindlex
