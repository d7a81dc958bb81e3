// Allocators for the index's memory, which avoid page faults. A fresh 4 KiB
// page costs a fault at its first touch, and on a virtual machine a fault
// costs as much as inserting a document's worth of terms; an index of 64,000
// documents grows through tens of thousands of pages. Both allocators take
// their memory of a large index in blocks mapped on their own, aligned to
// 2 MiB and advised to the kernel for transparent huge pages, so that one
// fault maps 2 MiB. The advice is only a hint: a kernel without huge pages
// maps small pages, as the heap would.
//
// - LargeAllocator: arrays of at least kLargeAllocBytes bytes (the slot
//   arrays of the big hash maps) get a mapping each, which is unmapped when
//   they are freed. Smaller arrays come from the heap.
// - PoolAllocator: the millions of small shared parts of the index (row sets,
//   frequency lists, term texts with their reference counts) come from
//   process-wide pools of equal-sized slots, one pool per size, carved from
//   blocks that grow with the pool: from 64 KiB of small pages, doubling, to
//   2 MiB, advised for huge pages once the pool holds 2 MiB. A freed slot
//   goes back to its pool for reuse; the blocks live as long as the process.
//   Any thread may free, since the last holder of a shared part may be a
//   reader.
//
// Under the sanitizers both forward to the standard allocator, so that every
// object stays checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace brindlex {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kOwnAllocators = false;
#else
inline constexpr bool kOwnAllocators = true;
#endif

inline constexpr size_t kLargeAllocBytes = size_t{1} << 20;

// Maps at least `bytes` bytes of zeroed memory, 2 MiB-aligned; nullptr when
// the system refuses.
void* map_large(size_t bytes);
// Unmaps memory of map_large given the same size.
void unmap_large(void* p, size_t bytes);

template <class T>
class LargeAllocator {
 public:
  using value_type = T;

  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) {}  // NOLINT: rebinding converts implicitly

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (!kOwnAllocators || n * sizeof(T) < kLargeAllocBytes) return std::allocator<T>().allocate(n);
    void* p = map_large(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (!kOwnAllocators || n * sizeof(T) < kLargeAllocBytes) {
      std::allocator<T>().deallocate(p, n);
    } else {
      unmap_large(p, n * sizeof(T));
    }
  }

  template <class U>
  bool operator==(const LargeAllocator<U>&) const {
    return true;
  }
};

// Pooled slots are multiples of kPoolGrain bytes, up to kMaxPooledBytes.
inline constexpr size_t kPoolGrain = 16;
inline constexpr size_t kMaxPooledBytes = 256;

// A slot of at least `bytes` (1..kMaxPooledBytes) bytes, 16-byte aligned.
void* pool_allocate(size_t bytes);
// Returns a slot of pool_allocate given the same size.
void pool_free(void* p, size_t bytes) noexcept;

template <class T>
class PoolAllocator {
 public:
  using value_type = T;

  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) {}  // NOLINT: rebinding converts implicitly

  T* allocate(size_t n) {
    if (!pooled(n)) return std::allocator<T>().allocate(n);
    return static_cast<T*>(pool_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (!pooled(n)) {
      std::allocator<T>().deallocate(p, n);
    } else {
      pool_free(p, n * sizeof(T));
    }
  }

  template <class U>
  bool operator==(const PoolAllocator<U>&) const {
    return true;
  }

 private:
  static bool pooled(size_t n) {
    return kOwnAllocators && alignof(T) <= kPoolGrain && n <= kMaxPooledBytes / sizeof(T);
  }
};

// A shared object whose object and reference counts lie in one pooled slot.
template <class T, class... Args>
std::shared_ptr<T> make_pooled(Args&&... args) {
  return std::allocate_shared<T>(PoolAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace brindlex
