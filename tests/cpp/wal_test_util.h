// Helpers of the log tests: frames built by hand from the documented layout
// (CRC by zlib), a fault plan for the file layer's hook that counts the
// durability steps and fails the chosen one, the handle's log cells, and a
// look at the process's thread names.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "common/file.h"
#include "index_test_util.h"
#include "storage/wal.h"
#include "storage/wal_commit.h"
#include "storage/wal_flusher.h"

namespace brindlex::test {

inline std::string le_bytes(uint64_t v, int width) { return std::string(reinterpret_cast<const char*>(&v), width); }
inline std::string u32_bytes(uint32_t v) { return le_bytes(v, 4); }
inline std::string u64_bytes(uint64_t v) { return le_bytes(v, 8); }
inline std::string text_bytes(std::string_view s) { return u64_bytes(s.size()) + std::string(s); }

inline uint32_t zlib_crc(std::string_view bytes) {
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  return static_cast<uint32_t>(::crc32(0L, data, static_cast<uInt>(bytes.size())));
}
// A frame around `payload`, checksummed by zlib.
inline std::string frame_of(std::string_view payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  return "BWR2" + u32_bytes(n) + u32_bytes(zlib_crc(payload)) + std::string(payload);
}
// Payload bytes of an Add without title or skip list, and of a Delete.
inline std::string add_payload(std::string_view id, std::string_view content, std::string_view metadata = "{}") {
  return u32_bytes(0) + text_bytes(id) + text_bytes(content) + '\0' + text_bytes(metadata) + '\0';
}
inline std::string delete_payload(std::string_view id) { return u32_bytes(1) + text_bytes(id); }

inline WalEntry add_entry(std::string id, std::string content) {
  return {WalEntry::Add{std::move(id), std::move(content), std::nullopt, "{}", std::nullopt}};
}
inline WalEntry delete_entry(std::string id) { return {WalEntry::Delete{std::move(id)}}; }

inline std::string file_bytes(const std::string& path) {
  Result<std::string> bytes = read_file(path);
  EXPECT_TRUE(bytes.ok()) << bytes.error().to_string();
  return bytes.ok() ? *bytes : std::string();
}

// The fault hook: counts every durability step by kind and fails the chosen
// kind with `fail_errno`, after letting `fail_after` such steps pass.
struct FaultPlan {
  static inline std::atomic<int> counts[16];
  static inline std::atomic<int> fail_op{-1};
  static inline std::atomic<int> fail_errno{0};
  static inline std::atomic<int> fail_after{0};

  static int hook(FileOp op, std::string_view) {
    counts[static_cast<int>(op)].fetch_add(1);
    if (static_cast<int>(op) != fail_op.load()) return 0;
    if (fail_after.fetch_sub(1) > 0) return 0;
    return fail_errno.load();
  }
  static void install() {
    for (auto& c : counts) c.store(0);
    pass();
    set_fault_hook(hook);
  }
  static void fail(FileOp op, int code, int after = 0) {
    fail_errno.store(code);
    fail_after.store(after);
    fail_op.store(static_cast<int>(op));
  }
  static void pass() { fail_op.store(-1); }
  static int count(FileOp op) { return counts[static_cast<int>(op)].load(); }
};

// Runs `steps` while the files of this process may grow to `bytes` at most
// (RLIMIT_FSIZE, with SIGXFSZ ignored): the kernel takes what fits and
// refuses the rest with EFBIG, a real partial write.
template <class Steps>
auto with_file_size_limit(uint64_t bytes, Steps steps) {
  struct rlimit old_limit;
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = bytes;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto result = steps();
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, old_handler);
  return result;
}

// Every log test runs with the fault plan installed, over a temporary
// directory.
class WalFixture : public ::testing::Test {
 protected:
  void SetUp() override { FaultPlan::install(); }
  void TearDown() override { set_fault_hook(nullptr); }

  TempDir dir_;
};

// An interval no test outlasts.
inline constexpr uint64_t kHourMs = 3'600'000;

// The handle's cells that the log shares: writer cell, last sync, poison
// slot and, with a non-zero interval, the WalSyncState.
struct LogCells {
  std::shared_ptr<WalWriterCell> wal;
  std::shared_ptr<LastSync> last_sync;
  std::shared_ptr<PoisonSlot> poison;
  std::shared_ptr<WalSyncState> sync_state;
  uint64_t interval_ms = 0;

  static LogCells open(const std::string& path, uint64_t capacity, uint64_t interval_ms) {
    Result<File> file = open_wal_file(path);
    EXPECT_TRUE(file.ok()) << file.error().to_string();
    LogCells cells;
    cells.wal = std::make_shared<WalWriterCell>(WalWriter(std::move(file).value(), capacity));
    cells.last_sync = std::make_shared<LastSync>(WalClock::now());
    cells.poison = std::make_shared<PoisonSlot>();
    cells.interval_ms = interval_ms;
    if (interval_ms != 0) {
      cells.sync_state = std::make_shared<WalSyncState>(interval_ms, cells.wal, cells.last_sync, cells.poison);
    }
    return cells;
  }
  WalHandleParts parts() const { return {*wal, *last_sync, *poison, sync_state.get(), interval_ms}; }
  WalWriter& writer() const { return wal->writer; }
  // Moves the last sync back, so that the interval has passed.
  void age_last_sync(std::chrono::nanoseconds by) const { last_sync->at = WalClock::now() - by; }
  bool pending() const { return sync_state != nullptr && sync_state->sync_pending.load(); }
};

// Polls `done` until it holds or ten seconds have passed; answers whether it
// held. For what another thread does at its own pace.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Threads of this process named `name` (Linux keeps 15 bytes of a name).
inline int threads_named(std::string_view name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (struct dirent* ent = ::readdir(dir)) {
    if (ent->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + ent->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace brindlex::test
