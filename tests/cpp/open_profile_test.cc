// The profile of a store open: the open records its whole time and its
// phases within it, and nothing but an open on the same thread changes it.
#include "index/open_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "api/open_store.h"
#include "api/snapshot_admission.h"
#include "api/teardown.h"
#include "api/write_methods.h"
#include "common/store_files.h"
#include "index_test_util.h"
#include "store_handle_fixture.h"

namespace brindlex {
namespace {

using test::open_ok;
using test::TempDir;

// A store whose documents all lie in snapshot.bin.
void write_store(const std::string& dir) {
  Brindlex h = open_ok(dir, {});
  for (int i = 0; i < 200; ++i) {
    const std::string id = "doc" + std::to_string(i);
    ASSERT_TRUE(add_document(h, id, "words of " + id, std::nullopt, "{}", std::nullopt).ok());
  }
  // Moves the logged documents into the snapshot, so that a later open has a snapshot to load and
  // no log to replay.
  ASSERT_TRUE(persist_store(h).ok());
  close_handle(std::move(h));
}

uint64_t phase_ns(const OpenProfile& profile, OpenPhase phase) { return profile.phase_ns[static_cast<size_t>(phase)]; }

TEST(OpenProfileTest, AnOpenRecordsItsPassAndMapsWithinItsWholeTime) {
  TempDir dir;
  write_store(dir.path());
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    Brindlex h = open_ok(dir.path(), {.open_readonly_wal = read_only});
    // Copied right after the open, because the next open on this thread overwrites it.
    const OpenProfile profile = last_open_profile();
    close_handle(std::move(h));
    EXPECT_GT(profile.open_ns, 0u);
    EXPECT_GT(phase_ns(profile, OpenPhase::kPass), 0u);
    uint64_t phases = 0;
    for (const uint64_t ns : profile.phase_ns) phases += ns;
    // The phases lie inside the open and must not overlap, so their sum cannot exceed the whole
    // time.
    EXPECT_LE(phases, profile.open_ns);
  }
}

TEST(OpenProfileTest, OnlyAnOpenOnTheSameThreadChangesTheProfile) {
  TempDir dir;
  write_store(dir.path());
  close_handle(open_ok(dir.path(), {.open_readonly_wal = true}));
  const OpenProfile before = last_open_profile();
  // A baseline of zeros would prove little, since a profile that was never filled would pass as
  // unchanged.
  ASSERT_GT(phase_ns(before, OpenPhase::kPass), 0u);

  // Each step does the work of an open, or part of it, yet must leave this thread's profile as it
  // was.
  const std::pair<const char*, std::function<void()>> others[] = {
      {"snapshot load outside an open",
       [&] { ASSERT_TRUE(load_snapshot_checked(store_file_path(dir.path(), "snapshot.bin"), std::nullopt).ok()); }},
      {"open on another thread", [&] {
         // Written by the other thread and read only after join, which orders the two. A value
         // above 0 shows that the open was recorded there, in that thread's own profile.
         uint64_t their_open_ns = 0;
         std::thread([&] {
           close_handle(open_ok(dir.path(), {.open_readonly_wal = true}));
           their_open_ns = last_open_profile().open_ns;
         }).join();
         EXPECT_GT(their_open_ns, 0u);
       }}};
  for (const auto& [name, step] : others) {
    SCOPED_TRACE(name);
    step();
    const OpenProfile after = last_open_profile();
    // Exact equality is right here: the times are stored numbers, not measured again.
    EXPECT_EQ(after.open_ns, before.open_ns);
    for (size_t i = 0; i < kOpenPhaseCount; ++i) EXPECT_EQ(after.phase_ns[i], before.phase_ns[i]) << i;
  }
}

}  // namespace
}  // namespace brindlex
