#pragma once
// Small thread-safe holders the engine's shared fields are made of: each lock is held only for one
// read, store or swap, never across file reading, model calls or other long work.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace talvoreen::daemon {

// A value replaced whole; readers get an immutable snapshot they may keep.
template <class T>
class SnapshotSlot {
 public:
  using Ptr = std::shared_ptr<const T>;
  Ptr load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(Ptr v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  Ptr exchange(Ptr v) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(v));
  }

 private:
  mutable std::mutex mu_;  // guards value_
  Ptr value_;
};

// A map whose every lookup and store of one record is indivisible. Concurrent misses may both
// compute a value; the later store wins.
template <class K, class V>
class LockedMap {
 public:
  std::optional<V> get(const K& key) const {
    std::lock_guard lock(mu_);
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const K& key, V value) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }
  // The stored value, or the one `make()` gives, stored first.
  template <class F>
  V get_or_emplace(const K& key, F&& make) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(key, make()).first;
    return it->second;
  }
  bool erase(const K& key) {
    std::lock_guard lock(mu_);
    return map_.erase(key) > 0;
  }
  void clear() {
    std::lock_guard lock(mu_);
    map_.clear();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  std::map<K, V> copy() const {
    std::lock_guard lock(mu_);
    return map_;
  }

 private:
  mutable std::mutex mu_;  // guards map_
  std::map<K, V> map_;
};

// A set that many threads add to; readers work on a copy, and take() swaps in an empty set so
// that every addition lands either in the taken set or in the new one.
template <class T>
class LockedSet {
 public:
  bool add(T value) {
    std::lock_guard lock(mu_);
    return set_.insert(std::move(value)).second;
  }
  std::set<T> copy() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  std::set<T> take() {
    std::lock_guard lock(mu_);
    return std::exchange(set_, {});
  }
  bool empty() const {
    std::lock_guard lock(mu_);
    return set_.empty();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return set_.size();
  }

 private:
  mutable std::mutex mu_;  // guards set_
  std::set<T> set_;
};

}  // namespace talvoreen::daemon
