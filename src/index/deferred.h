// Values derived from an index that are built when a call first needs them
// instead of when the index is opened: the id map, the field presence map and
// the field-name set of a freshly opened store, which most searches never
// read.
//
// A DeferredCell holds the recipe and, once built, the value; every holder
// of a deferred map shares one cell, so the CoreIndex and the bases
// published from it build the value once between them. The recipe owns
// everything it reads (copies, shared parts, its own mappings of files), so
// the first use may come from a reader that holds no index lock, and from
// many threads at once: one builds while the others wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/table_copy.h"

namespace brindlex {

template <class T>
class DeferredCell {
 public:
  explicit DeferredCell(std::function<T()> build) : build_(std::move(build)) {}

  const T& get() const {
    std::call_once(once_, [&] {
      value_.emplace(build_());
      build_ = nullptr;  // lets go of the recipe's inputs
      built_.store(true, std::memory_order_release);
    });
    return *value_;
  }
  bool built() const { return built_.load(std::memory_order_acquire); }
  // The value moved out.
  // REQUIRES: the caller holds the only reference to the cell.
  T take() {
    get();
    return std::move(*value_);
  }

 private:
  mutable std::once_flag once_;
  mutable std::function<T()> build_;
  mutable std::optional<T> value_;
  mutable std::atomic<bool> built_{false};
};

// A copy of a value, in the form that an allocation failure part way leaves
// destructible where the value is a hash table (table_copy.h).
template <class T>
T copy_deferred_value(const T& value) {
  if constexpr (HashTable<T>) {
    return copy_table(value);
  } else {
    return value;
  }
}

// The cell's value for a holder that is about to change it and then drop the
// cell: moved out when `cell` is its only reference, else copied.
// REQUIRES: the caller owns `cell` exclusively (the index lock held exclusive).
template <class T>
T settle_deferred(std::shared_ptr<DeferredCell<T>>& cell) {
  std::shared_ptr<DeferredCell<T>> held = std::move(cell);
  if (held.use_count() == 1) {
    // Pairs with the release decrement of a holder that just let go.
    std::atomic_thread_fence(std::memory_order_acquire);
    return held->take();
  }
  return copy_deferred_value(held->get());
}

// A T held in place, or deferred to a cell that the holders copied from this
// one share: reads build it first, mut() settles it into this holder for a
// writer.
template <class T>
class Deferred {
 public:
  Deferred() = default;
  explicit Deferred(T value) : value_(std::move(value)) {}
  Deferred(const Deferred& other) : value_(copy_deferred_value(other.value_)), pending_(other.pending_) {}
  Deferred& operator=(const Deferred& other) {
    if (this != &other) {
      value_ = copy_deferred_value(other.value_);
      pending_ = other.pending_;
    }
    return *this;
  }
  Deferred(Deferred&&) = default;
  Deferred& operator=(Deferred&&) = default;

  // A value that `build` makes on first use.
  static Deferred from_recipe(std::function<T()> build) {
    Deferred d;
    d.pending_ = std::make_shared<DeferredCell<T>>(std::move(build));
    return d;
  }
  // Whether the value exists yet (a deferred one once something read it).
  bool built() const { return pending_ == nullptr || pending_->built(); }

  const T& get() const { return pending_ ? pending_->get() : value_; }
  // REQUIRES: the index lock held exclusive.
  T& mut() {
    if (pending_) value_ = settle_deferred(pending_);
    return value_;
  }
  void set(T value) {
    value_ = std::move(value);
    pending_.reset();
  }

 private:
  T value_{};
  std::shared_ptr<DeferredCell<T>> pending_;
};

// A map held by value (the field presence map) that may be deferred. Copies
// of a deferred map share its cell; copies of a built one copy the map.
template <class Map>
class DeferredMap {
 public:
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;
  using value_type = typename Map::value_type;
  using iterator = typename Map::const_iterator;
  using const_iterator = typename Map::const_iterator;

  DeferredMap() = default;
  DeferredMap(Map&& map) : held_(std::move(map)) {}  // NOLINT: a map converts implicitly
  DeferredMap& operator=(Map&& map) {
    held_.set(std::move(map));
    return *this;
  }
  static DeferredMap deferred(std::function<Map()> build) {
    DeferredMap m;
    m.held_ = Deferred<Map>::from_recipe(std::move(build));
    return m;
  }
  bool built() const { return held_.built(); }

  const Map& get() const { return held_.get(); }
  operator const Map&() const { return get(); }  // NOLINT: reads see the map itself
  Map& mut() { return held_.mut(); }

  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  template <class K>
  const_iterator find(const K& key) const {
    return get().find(key);
  }
  template <class K>
  bool contains(const K& key) const {
    return get().contains(key);
  }
  template <class K>
  const mapped_type& at(const K& key) const {
    return get().at(key);
  }
  void clear() { held_.set(Map()); }

  friend bool operator==(const DeferredMap& a, const DeferredMap& b) { return a.get() == b.get(); }

 private:
  Deferred<Map> held_;
};

// An object shared through a pointer to const (the field-name set) that may
// be deferred: get(), * and -> build it first. Copies of a deferred one
// share its cell; copies of a built one share the object.
template <class T>
class DeferredShared {
 public:
  using Pointer = std::shared_ptr<const T>;

  DeferredShared() = default;
  DeferredShared(Pointer p) : held_(std::move(p)) {}  // NOLINT: a pointer converts implicitly
  DeferredShared& operator=(Pointer p) {
    held_.set(std::move(p));
    return *this;
  }
  static DeferredShared deferred(std::function<Pointer()> build) {
    DeferredShared d;
    d.held_ = Deferred<Pointer>::from_recipe(std::move(build));
    return d;
  }
  bool built() const { return held_.built(); }

  operator const Pointer&() const { return held_.get(); }  // NOLINT: reads see the pointer itself
  const T* get() const { return held_.get().get(); }
  const T& operator*() const { return *get(); }
  const T* operator->() const { return get(); }
  // The pointer itself, for make_mut.
  Pointer& mut() { return held_.mut(); }

  friend bool operator==(const DeferredShared& a, std::nullptr_t) { return a.get() == nullptr; }
  friend bool operator==(const DeferredShared& a, const DeferredShared& b) { return a.get() == b.get(); }

 private:
  Deferred<Pointer> held_;
};

}  // namespace brindlex
