#include "index/reclaim.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "index/settings.h"

namespace brindlex {
namespace {

constexpr size_t kMaxQueuedItems = 64;
constexpr size_t kReclaimStackBytes = 2 << 20;

struct ReclaimQueue {
  std::mutex mutex;
  std::condition_variable ready;
  // Holds room for the bound, so that appending never allocates under the
  // mutex; the reclaim thread swaps in an equally reserved empty list.
  std::vector<RetiredItem> items;
};

std::atomic<bool> reclaim_thread_started{false};

ReclaimQueue* new_queue() {
  auto* queue = new ReclaimQueue();
  queue->items.reserve(kMaxQueuedItems);
  return queue;
}

ReclaimQueue& reclaim_queue();

// Holding the queue mutex across fork() means the child's copy of it is in a
// known state; the child then builds a fresh mutex and condition variable
// (no thread of the child waits on either) and, having no reclaim thread,
// lets its next deferred retirement start one. Queued items stay queued.
void before_fork() { reclaim_queue().mutex.lock(); }
void after_fork_in_parent() { reclaim_queue().mutex.unlock(); }
void after_fork_in_child() {
  ReclaimQueue& queue = reclaim_queue();
  new (&queue.mutex) std::mutex();
  new (&queue.ready) std::condition_variable();
  reclaim_thread_started.store(false, std::memory_order_relaxed);
}

// Created on first use and never destroyed: the reclaim thread may still be
// waiting on it when the process exits.
ReclaimQueue& reclaim_queue() {
  static ReclaimQueue* const queue = [] {
    ReclaimQueue* q = new_queue();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return q;
  }();
  return *queue;
}

// Releases the items one by one in queue order.
void release_in_order(std::vector<RetiredItem>& items) {
  for (RetiredItem& item : items) {
    RetiredItem released = std::move(item);
  }
  items.clear();
}

void* reclaim_loop(void*) {
  pthread_setname_np(pthread_self(), "brindlex-reclai");
  ReclaimQueue& queue = reclaim_queue();
  std::vector<RetiredItem> batch;
  batch.reserve(kMaxQueuedItems);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(queue.mutex);
      queue.ready.wait(hold, [&] { return !queue.items.empty(); });
      batch.swap(queue.items);
    }
    release_in_order(batch);
  }
}

// A failure to start is ignored: the queued items then stay queued, and once
// the queue is full every later item is released on the writer's thread.
void start_reclaim_thread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, kReclaimStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  pthread_create(&thread, &attr, reclaim_loop, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

void retire_view(RetiredItem item) {
  if (!defer_reclaim_enabled()) return;  // released here, as the item goes out of scope
  ReclaimQueue& queue = reclaim_queue();
  bool was_started = reclaim_thread_started.exchange(true, std::memory_order_acq_rel);
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(queue.mutex);
    if (queue.items.size() < kMaxQueuedItems) {
      queue.items.push_back(std::move(item));
      queued = true;
    }
  }
  if (queued) queue.ready.notify_one();
  // Started even when this item did not fit: a forked child may inherit a
  // full queue, which only its own thread can drain.
  if (!was_started) start_reclaim_thread();
  // An item that did not fit is released here, on the spot, outside the lock.
}

}  // namespace brindlex
