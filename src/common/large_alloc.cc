#include "common/large_alloc.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>

namespace brindlex {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Whole huge pages: a partly used last one still costs one fault, where
// small pages would cost one per 4 KiB touched.
size_t mapped_length(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// The slots of one size. A slot is carved from the current block or taken
// from the free list, under a spin lock: the critical sections are a few
// instructions, and a writer rarely meets a reader freeing the same size.
struct FreeSlot {
  FreeSlot* next;
};

struct alignas(64) Pool {
  std::atomic<bool> locked{false};
  FreeSlot* free = nullptr;
  char* next = nullptr;  // the unused rest of the current block
  char* end = nullptr;
  char* populated = nullptr;  // the current block is populated below this
  size_t carved = 0;          // bytes of every block taken so far

  void lock() {
    while (locked.exchange(true, std::memory_order_acquire)) {
      while (locked.load(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
  }
  void unlock() { locked.store(false, std::memory_order_release); }
};

constexpr size_t kPools = kMaxPooledBytes / kPoolGrain;
// Never destroyed: slots may be freed by objects that outlive every static.
constinit Pool g_pools[kPools];

Pool& pool_of(size_t bytes) { return g_pools[(bytes - 1) / kPoolGrain]; }

// A fork while another thread holds a pool's lock would leave the child's
// copy locked for good: every lock is taken across the fork.
void lock_all_pools() {
  for (Pool& p : g_pools) p.lock();
}
void unlock_all_pools() {
  for (Pool& p : g_pools) p.unlock();
}
[[maybe_unused]] const bool g_fork_handlers = [] {
  pthread_atfork(lock_all_pools, unlock_all_pools, unlock_all_pools);
  return true;
}();

}  // namespace

void* map_large(size_t bytes) {
  const size_t length = mapped_length(bytes);
  if (length < bytes) return nullptr;
  // Reserves a huge page more than needed and trims the ends, so that the
  // mapping starts on a huge-page boundary on every kernel.
  const size_t reserved = length + kHugePage;
  void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (base + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (start > base) munmap(raw, start - base);
  const uintptr_t end = start + length;
  if (base + reserved > end) munmap(reinterpret_cast<void*>(end), base + reserved - end);
  void* p = reinterpret_cast<void*>(start);
  madvise(p, length, MADV_HUGEPAGE);  // a hint; small pages work the same
  return p;
}

void unmap_large(void* p, size_t bytes) { munmap(p, mapped_length(bytes)); }

namespace {

// A pool's blocks grow with it, so that a small index holds little memory it
// does not use: each new block is as large as all before it together, from
// 64 KiB up to a huge page. Huge pages are advised once the pool holds a
// huge page's worth (kPoolHugeFrom), so that the unused rest of its last
// block is at most what it holds: below that the blocks are small pages,
// past it the index's scattered reads of row sets, lists and texts would
// miss the TLB on every one of them, which costs a writer of a large index
// a tenth of its time and more.
constexpr size_t kPoolFirstBlock = size_t{64} << 10;
constexpr size_t kPoolHugeFrom = size_t{2} << 20;

// The pages of a block are populated in runs ahead of the slots carved from
// them: one call maps them all, where touching them would take a fault per
// 4 KiB page, and a fault costs many times a page's zeroing on a virtual
// machine. A run is as long as the slots the pool has handed out so far, in
// whole pages, from one page up to kPoolPopulateRun: most of the sixteen
// pools of a small index hand out a few KiB, which a full run would leave
// populated unused. Whole pages keep the start of every run page-aligned.
constexpr size_t kPoolPopulateRun = size_t{64} << 10;
constexpr size_t kPoolFirstRun = size_t{4} << 10;

size_t populate_run(const Pool& pool) {
  const size_t handed_out = pool.carved - static_cast<size_t>(pool.end - pool.next);
  return std::clamp(handed_out & ~(kPoolFirstRun - 1), kPoolFirstRun, kPoolPopulateRun);
}

size_t pool_block_length(size_t carved) {
  if (carved < kPoolFirstBlock) return kPoolFirstBlock;
  return carved < kHugePage ? carved : kHugePage;
}

// A new block of `length` bytes for a pool that holds `carved` bytes.
void* map_pool_block(size_t length, size_t carved) {
  if (carved >= kPoolHugeFrom) return map_large(length);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // A kernel that backs every aligned 2 MiB of anonymous memory with a huge
  // page would map the whole block at its first touch.
  (void)madvise(p, length, MADV_NOHUGEPAGE);  // a hint
  return p;
}

}  // namespace

void* pool_allocate(size_t bytes) {
  const size_t size = (bytes + kPoolGrain - 1) & ~(kPoolGrain - 1);
  Pool& pool = pool_of(size);
  pool.lock();
  if (FreeSlot* slot = pool.free) {
    FreeSlot* after = slot->next;
    pool.free = after;
    pool.unlock();
    // Freed slots are mostly cold: fetching the next one now overlaps the
    // miss of the next allocation's pop with this one's use.
    __builtin_prefetch(after, 1);
    return slot;
  }
  if (static_cast<size_t>(pool.end - pool.next) < size) {
    const size_t length = pool_block_length(pool.carved);
    void* block = map_pool_block(length, pool.carved);
    if (block == nullptr) {
      pool.unlock();
      throw std::bad_alloc();
    }
    pool.next = static_cast<char*>(block);
    pool.end = pool.next + length;
    pool.populated = pool.next;
    pool.carved += length;
  }
  void* slot = pool.next;
  pool.next += size;
  // The range to populate is claimed under the lock and populated after it,
  // so that other threads do not wait for the call; a slot of it touched
  // meanwhile takes its fault as before.
  char* populate_from = nullptr;
  size_t populate_bytes = 0;
  if (pool.next > pool.populated) {
    populate_from = pool.populated;
    populate_bytes = std::min<size_t>(populate_run(pool), static_cast<size_t>(pool.end - pool.populated));
    pool.populated += populate_bytes;
  }
  pool.unlock();
  if (populate_bytes != 0) (void)madvise(populate_from, populate_bytes, MADV_POPULATE_WRITE);  // a hint
  return slot;
}

void pool_free(void* p, size_t bytes) noexcept {
  Pool& pool = pool_of(bytes);
  auto* slot = static_cast<FreeSlot*>(p);
  pool.lock();
  slot->next = pool.free;
  pool.free = slot;
  pool.unlock();
}

}  // namespace brindlex
