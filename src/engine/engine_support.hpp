#pragma once
// Small thread-safe holders the engine's shared fields are made of: each lock is held only for one
// read, store or swap, never across file reading, model calls or other long work.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/deferred_free.hpp"

namespace talvoreen::daemon {

// Lets go of a value taken out of a shared holder once its lock is released: a snapshot behind a
// shared pointer is dropped on the freeing thread (see deferred_free), anything else here.
template <class V>
void let_go(V&& value) {
  using T = std::decay_t<V>;
  if constexpr (requires(const T& p) { std::shared_ptr<const void>(p); }) {
    deferred_free::release(std::forward<V>(value));
  }
}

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
    std::optional<V> replaced;
    {
      std::lock_guard lock(mu_);
      auto it = map_.find(key);
      if (it == map_.end()) {
        map_.emplace(key, std::move(value));
        return;
      }
      replaced.emplace(std::exchange(it->second, std::move(value)));
    }
    let_go(std::move(*replaced));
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
    std::optional<V> erased;
    {
      std::lock_guard lock(mu_);
      auto it = map_.find(key);
      if (it == map_.end()) return false;
      erased.emplace(std::move(it->second));
      map_.erase(it);
    }
    let_go(std::move(*erased));
    return true;
  }
  void clear() {
    std::map<K, V> all;
    {
      std::lock_guard lock(mu_);
      all.swap(map_);
    }
    for (auto& item : all) let_go(std::move(item.second));
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }
  std::map<K, V> copy() const {
    std::lock_guard lock(mu_);
    return map_;
  }
  // The items whose key begins with `prefix` (keys that are texts), in key order.
  std::vector<std::pair<K, V>> with_prefix(const K& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<K, V>> out;
    for (auto it = map_.lower_bound(prefix); it != map_.end() && it->first.starts_with(prefix); ++it) {
      out.emplace_back(*it);
    }
    return out;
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
  // Takes `value` out; whether it was in.
  bool take(const T& value) {
    std::lock_guard lock(mu_);
    return set_.erase(value) > 0;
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
