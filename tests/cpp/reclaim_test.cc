#include "index/reclaim.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "index/insert_delete.h"
#include "index/republish.h"
#include "index_test_util.h"
#include "view_image.h"

namespace brindlex {
namespace {

using namespace std::chrono_literals;

// The setting is read once per process, by the first retirement, and the
// reclaim thread lives until the process ends: every scenario runs in a
// freshly started process of its own (a death test in the "threadsafe"
// style re-executes the test binary), which exits 0 when all its checks pass.
#define RUN_IN_FRESH_PROCESS(scenario)                         \
  do {                                                         \
    GTEST_FLAG_SET(death_test_style, "threadsafe");            \
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), ""); \
  } while (0)

// Ends the scenario's process with a message when a check fails.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(1);
  }
}

bool reclaim_thread_exists() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    found |= name == "brindlex-reclai";
  }
  closedir(tasks);
  return found;
}

// Where and when retired views are released: each view built here reports
// the releasing thread through its deleter, and may block its release until
// the gate opens (to stall the reclaim thread).
struct ReleaseLog {
  std::mutex mutex;
  std::condition_variable changed;
  int on_caller = 0;
  int elsewhere = 0;
  bool gate_open = true;
  std::thread::id caller = std::this_thread::get_id();

  void released(bool blocks) {
    std::unique_lock<std::mutex> hold(mutex);
    if (blocks) changed.wait(hold, [&] { return gate_open; });
    (std::this_thread::get_id() == caller ? on_caller : elsewhere)++;
    changed.notify_all();
  }
  bool wait_for(int elsewhere_count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, 10s, [&] { return elsewhere >= elsewhere_count; });
  }
  void set_gate(bool open) {
    std::lock_guard<std::mutex> hold(mutex);
    gate_open = open;
    changed.notify_all();
  }
};

Shared<PublishedView> logged_view(ReleaseLog& log, bool blocks = false) {
  return Shared<PublishedView>(new PublishedView(), [&log, blocks](const PublishedView* v) {
    log.released(blocks);
    delete v;
  });
}

void off_releases_on_the_spot() {
  unsetenv("BRINDLEX_DEFER_RECLAIM");
  ReleaseLog log;
  for (int i = 0; i < 10; ++i) {
    retire_view(logged_view(log));
    retire_view(new_empty_delta_segment());
  }
  require(log.on_caller == 10 && log.elsewhere == 0, "every view released by the caller");
  require(!reclaim_thread_exists(), "no reclaim thread");
  // Read once: turning the setting on later changes nothing.
  setenv("BRINDLEX_DEFER_RECLAIM", "1", 1);
  retire_view(logged_view(log));
  require(log.on_caller == 11 && !reclaim_thread_exists(), "the setting is read by the first retirement only");
  std::_Exit(0);
}

void zero_is_off() {
  setenv("BRINDLEX_DEFER_RECLAIM", "0", 1);
  ReleaseLog log;
  retire_view(logged_view(log));
  require(log.on_caller == 1 && !reclaim_thread_exists(), "\"0\" keeps reclaim on the caller");
  std::_Exit(0);
}

void on_releases_on_the_reclaim_thread() {
  setenv("BRINDLEX_DEFER_RECLAIM", "1", 1);
  ReleaseLog log;
  require(!reclaim_thread_exists(), "no thread before the first retirement");
  // A view a reader still holds stays valid; the thread drops only the
  // queue's reference.
  Shared<PublishedView> held = logged_view(log);
  retire_view(held);
  retire_view(new_empty_delta_segment());
  for (int i = 0; i < 5; ++i) retire_view(logged_view(log));
  require(log.wait_for(5), "queued views released");
  require(log.on_caller == 0 && log.elsewhere == 5, "released off the caller's thread");
  require(reclaim_thread_exists(), "the thread is named brindlex-reclai");
  require(held.use_count() == 1, "only the reader's reference is left");
  held.reset();
  require(log.on_caller == 1, "the reader's drop frees the view on the reader's thread");
  std::_Exit(0);
}

void full_queue_releases_on_the_caller() {
  setenv("BRINDLEX_DEFER_RECLAIM", "1", 1);
  ReleaseLog log;
  log.set_gate(false);
  // The first item stalls the reclaim thread in its release.
  retire_view(logged_view(log, /*blocks=*/true));
  std::this_thread::sleep_for(100ms);  // the thread takes it out and blocks
  for (int i = 0; i < 64; ++i) retire_view(logged_view(log));
  require(log.on_caller == 0, "64 items fit the queue");
  retire_view(logged_view(log));
  retire_view(new_empty_delta_segment());
  require(log.on_caller == 1, "the 65th is released by the caller");
  log.set_gate(true);
  require(log.wait_for(65), "the stalled item and the 64 queued are released by the thread");
  require(log.on_caller == 1, "nothing more on the caller");
  std::_Exit(0);
}

// A child forked while the reclaim thread works gets a usable queue of its
// own: its retirements neither deadlock nor stay queued forever.
void forked_child_reclaims() {
  setenv("BRINDLEX_DEFER_RECLAIM", "1", 1);
  ReleaseLog log;
  retire_view(logged_view(log));
  require(log.wait_for(1), "parent's thread runs");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) retire_view(new_empty_delta_segment());
  });
  for (int i = 0; i < 20; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      ReleaseLog child_log;
      child_log.caller = std::this_thread::get_id();
      alarm(10);  // a deadlock ends the child with SIGALRM
      // The inherited queue may be full; the child's own thread drains it,
      // and then takes the child's items.
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (child_log.elsewhere < 3 && std::chrono::steady_clock::now() < deadline) {
        retire_view(logged_view(child_log));
        std::this_thread::sleep_for(1ms);
      }
      _exit(child_log.wait_for(3) && reclaim_thread_exists() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child retired and reclaimed");
  }
  stop = true;
  churn.join();
  std::_Exit(0);
}

// A view pinned before a series of folds keeps answering as it did, while a
// reader thread reads it and the folds retire it to the reclaim thread, which
// drops the queue's reference to it.
void pinned_view_survives_deferred_retirement() {
  setenv("BRINDLEX_DEFER_RECLAIM", "1", 1);
  test::IndexStore store({.fold_balance = 4.0, .fold_min_delta = 256});
  std::shared_ptr<IndexHandleParts>& parts = store.parts;
  auto add = [&](int i) {
    std::string id = "doc-" + std::to_string(i);
    require(
        insert_document(parts->core, {id, "word" + std::to_string(i % 5) + " common", "t", R"({"n":2})", nullptr}, true)
            .ok(),
        "insert");
  };
  for (int i = 0; i < 50; ++i) add(i);
  republish(*parts);
  Shared<PublishedView> pinned = parts->published_view_cell.load();
  const test::IndexImage image = test::view_image(*pinned);
  const test::RawViewImage raw = test::raw_view_image(*pinned);
  std::atomic<bool> stop{false};
  std::atomic<bool> reader_saw_change{false};
  std::thread reader([&] {
    while (!stop) reader_saw_change = reader_saw_change || test::view_image(*pinned) != image;
  });
  for (int fold = 0; fold < 80; ++fold) {
    add(100 + fold);
    delete_by_external_id(parts->core, "doc-" + std::to_string(fold % 50));
    fold_and_publish(*parts);
  }
  stop = true;
  reader.join();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pinned.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  require(pinned.use_count() == 1, "the reclaim thread dropped the queue's reference");
  require(reclaim_thread_exists(), "folds started the reclaim thread");
  require(!reader_saw_change && test::view_image(*pinned) == image, "the pinned view answers as before");
  require(test::raw_view_image(*pinned) == raw, "the pinned view's parts are unchanged");
  require(test::view_image(*parts->published_view_cell.load()) == test::core_image(parts->core),
          "the current view answers as the index");
  std::_Exit(0);
}

TEST(ReclaimTest, OffByDefaultAndReadOnce) { RUN_IN_FRESH_PROCESS(off_releases_on_the_spot); }
TEST(ReclaimTest, ZeroMeansOff) { RUN_IN_FRESH_PROCESS(zero_is_off); }
TEST(ReclaimTest, OnReleasesOnTheReclaimThread) { RUN_IN_FRESH_PROCESS(on_releases_on_the_reclaim_thread); }
TEST(ReclaimTest, FullQueueReleasesOnTheCaller) { RUN_IN_FRESH_PROCESS(full_queue_releases_on_the_caller); }
TEST(ReclaimTest, ForkedChildReclaims) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators are not fork-safe while other threads
  // allocate: a child inherits a size-class lock that one of the parent's
  // threads held, and the child's reclaim thread blocks on it for good.
  // glibc's malloc takes its locks around fork.
  GTEST_SKIP() << "fork with freeing threads is not supported by the sanitizer allocator";
#endif
  RUN_IN_FRESH_PROCESS(forked_child_reclaims);
}
TEST(ReclaimTest, PinnedViewSurvivesDeferredRetirement) {
  RUN_IN_FRESH_PROCESS(pinned_view_survives_deferred_retirement);
}

}  // namespace
}  // namespace brindlex
