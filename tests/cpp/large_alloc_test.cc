#include "common/large_alloc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace brindlex {
namespace {

struct Slot {
  unsigned char* p;
  size_t size;
  unsigned char fill;
};

Slot take(size_t size, unsigned char fill) {
  auto* p = static_cast<unsigned char*>(pool_allocate(size));
  std::memset(p, fill, size);
  return {p, size, fill};
}

bool intact(const Slot& s) {
  for (size_t i = 0; i < s.size; ++i) {
    if (s.p[i] != s.fill) return false;
  }
  return true;
}

// Random sizes of every pool, freed and taken again in random order: every
// live slot keeps its own bytes, so no two live slots overlap, and each is
// 16-byte aligned.
TEST(PoolAllocTest, LiveSlotsNeverOverlap) {
  std::mt19937 rng(11);
  std::vector<Slot> live;
  for (int step = 0; step < 20000; ++step) {
    if (!live.empty() && rng() % 3 == 0) {
      size_t k = rng() % live.size();
      ASSERT_TRUE(intact(live[k]));
      pool_free(live[k].p, live[k].size);
      live[k] = live.back();
      live.pop_back();
    } else {
      live.push_back(take(1 + rng() % kMaxPooledBytes, static_cast<unsigned char>(rng())));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(live.back().p) % kPoolGrain, 0u);
    }
  }
  for (const Slot& s : live) {
    EXPECT_TRUE(intact(s));
    pool_free(s.p, s.size);
  }
}

// A freed slot is taken again by the next request of its size class.
TEST(PoolAllocTest, FreedSlotIsReused) {
  void* a = pool_allocate(40);
  pool_free(a, 40);
  void* b = pool_allocate(33);  // the same 48-byte class
  EXPECT_EQ(a, b);
  pool_free(b, 33);
}

// Writers allocate while other threads free what they hand over, as readers
// release the last reference to a view's parts.
TEST(PoolAllocTest, FreesFromOtherThreads) {
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failed] {
      std::mt19937 rng(t);
      std::vector<Slot> mine;
      for (int i = 0; i < kRounds; ++i) {
        mine.push_back(take(1 + rng() % kMaxPooledBytes, static_cast<unsigned char>(t * 31 + i)));
        if (mine.size() > 64) {
          for (const Slot& s : mine) {
            if (!intact(s)) failed = true;
            pool_free(s.p, s.size);
          }
          mine.clear();
        }
      }
      for (const Slot& s : mine) pool_free(s.p, s.size);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed.load());
}

// A fork while another thread allocates leaves the child's pools usable.
TEST(PoolAllocTest, ChildOfForkAllocates) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork with allocating threads is not supported by the sanitizer runtimes";
#endif
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) pool_free(pool_allocate(64), 64);
  });
  for (int i = 0; i < 20; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);  // a pool left locked would hang the child
      void* p = pool_allocate(64);
      pool_free(p, 64);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  stop = true;
  busy.join();
}

struct Counted {
  static inline int alive = 0;
  explicit Counted(int v) : value(v) { ++alive; }
  Counted(const Counted& o) : value(o.value) { ++alive; }
  ~Counted() { --alive; }
  int value;
};

TEST(PoolAllocTest, PooledSharedObjectLivesWithItsLastHolder) {
  {
    std::shared_ptr<Counted> a = make_pooled<Counted>(7);
    std::shared_ptr<const Counted> b = a;
    EXPECT_EQ(Counted::alive, 1);
    a.reset();
    EXPECT_EQ(b->value, 7);
    EXPECT_EQ(Counted::alive, 1);
  }
  EXPECT_EQ(Counted::alive, 0);
}

// Pages of [p, p + bytes) (p page-aligned) that are mapped into the process.
size_t resident_pages(const void* p, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> bits((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(p), bytes, bits.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char b : bits) n += b & 1;
  return n;
}

// In a fresh process, so that the pool starts empty: the slots of a size
// class are carved until a block of `block` bytes starts (blocks grow 64 KiB,
// 64 KiB, 128 KiB, ...), and on in it until a slot ends past its first
// `upto` bytes. The block's first `populated` bytes are then mapped in
// although only the slots were touched, and no page after them is. Exits 0
// when both hold.
[[noreturn]] void check_populated_run(size_t size, size_t block, size_t upto, size_t populated) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* previous = nullptr;
  char* start = nullptr;  // of the block of `block` bytes, once reached
  size_t carved = 0;
  for (;;) {
    char* slot = static_cast<char*>(pool_allocate(size));
    *slot = 1;
    if (start == nullptr && slot != previous + size) {
      const size_t length = carved < (size_t{64} << 10) ? size_t{64} << 10 : std::min(carved, size_t{2} << 20);
      carved += length;
      if (length == block) start = slot;
    }
    if (start != nullptr && static_cast<size_t>(slot + size - start) > upto) {
      const bool run_mapped = resident_pages(start, populated) == populated / page;
      const bool rest_unmapped = block == populated || resident_pages(start + populated, block - populated) == 0;
      std::_Exit(run_mapped && rest_unmapped ? 0 : 1);
    }
    previous = slot;
  }
}

// A block's pages are mapped in ahead of its slots, a run at a time.
TEST(PoolAllocTest, PopulatesPagesAheadOfTheSlots) {
  if (!kOwnAllocators) GTEST_SKIP() << "the sanitizer builds use the standard allocator";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A run is as long as the slots handed out before it, in whole pages, from
  // a page up to 64 KiB: the first block's runs grow 4, 4, 8, 16, 32 KiB.
  struct Case {
    size_t size, block, upto, populated;
  };
  for (const Case& c :
       {Case{48, 64 << 10, 0, 4 << 10}, Case{48, 64 << 10, 4 << 10, 8 << 10}, Case{48, 64 << 10, 8 << 10, 16 << 10},
        Case{48, 64 << 10, 16 << 10, 32 << 10}, Case{48, 64 << 10, 32 << 10, 64 << 10},
        Case{48, 512 << 10, 0, 64 << 10}, Case{256, 1 << 20, 0, 64 << 10}}) {
    SCOPED_TRACE(testing::Message() << c.size << "-byte slots, block of " << c.block << ", past " << c.upto);
    EXPECT_EXIT(check_populated_run(c.size, c.block, c.upto, c.populated), testing::ExitedWithCode(0), "");
  }
}

// The VmFlags line of the mapping of /proc/self/smaps that holds p; empty
// when none does.
std::string vm_flags_of(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

// In a fresh process: a small pool's block is mapped with huge pages
// refused, so that a kernel that backs aligned 2 MiB of anonymous memory
// with a huge page on its own does not map a whole block at its first slot.
TEST(PoolAllocTest, SmallPoolBlocksRefuseHugePages) {
  if (!kOwnAllocators) GTEST_SKIP() << "the sanitizer builds use the standard allocator";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string flags = vm_flags_of(pool_allocate(208));
        std::_Exit(flags.find(" nh") != std::string::npos ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// In a fresh process: the slots of a size class are carved until the pool
// holds 2 MiB. Every block until then refuses huge pages, and the next one
// is advised for them. Exits 0 when both hold.
[[noreturn]] void check_huge_pages_from_2_mib(size_t size) {
  char* previous = nullptr;
  size_t carved = 0;
  for (;;) {
    char* slot = static_cast<char*>(pool_allocate(size));
    if (slot != previous + size) {
      const std::string flags = vm_flags_of(slot);
      const bool huge = carved >= (size_t{2} << 20);
      if (flags.find(huge ? " hg" : " nh") == std::string::npos) std::_Exit(1);
      if (huge) std::_Exit(0);
      carved += carved < (size_t{64} << 10) ? size_t{64} << 10 : carved;
    }
    previous = slot;
  }
}

TEST(PoolAllocTest, PoolsOfTwoMiBTakeHugePages) {
  if (!kOwnAllocators) GTEST_SKIP() << "the sanitizer builds use the standard allocator";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (size_t size : {48, 208, 256}) {
    SCOPED_TRACE(testing::Message() << size << "-byte slots");
    EXPECT_EXIT(check_huge_pages_from_2_mib(size), testing::ExitedWithCode(0), "");
  }
}

// A vector past the threshold keeps its contents through growth, in 2 MiB
// aligned mappings of its own.
TEST(LargeAllocTest, GrowsThroughMappings) {
  std::vector<uint32_t, LargeAllocator<uint32_t>> v;
  for (uint32_t i = 0; i < 3'000'000; ++i) v.push_back(i * 2654435761u);
  for (uint32_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i * 2654435761u);
  if (kOwnAllocators) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % (size_t{2} << 20), 0u);
  }
}

}  // namespace
}  // namespace brindlex
