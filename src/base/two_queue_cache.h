// TwoQueueCache: a fixed-size 2Q cache. New keys enter a small "recent" LRU list; a key used a
// second time moves to the "frequent" LRU list; keys pushed out of the recent list are remembered
// (without their values) in a "ghost" list, and a ghost key that comes back goes straight to the
// frequent list. One-off keys therefore cannot push out keys that are used again and again.
//
// Sizes: `size` entries in all; the recent list holds up to size * recent_ratio of them while the
// cache is full; the ghost list remembers up to size * ghost_ratio keys.
//
// Peek and Keys read without changing the order; Remove forgets a key; Resize changes the
// capacity and Capacity reads it.
//
// Thread safety: none; callers serialise access.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sv {

template <typename K, typename V>
class TwoQueueCache {
 public:
  // REQUIRES: size > 0, ratios in [0, 1].
  TwoQueueCache(size_t size, double recent_ratio, double ghost_ratio)
      : recent_ratio_(recent_ratio),
        ghost_ratio_(ghost_ratio),
        size_(size),
        recent_size_(static_cast<size_t>(static_cast<double>(size) * recent_ratio)),
        ghost_size_(static_cast<size_t>(static_cast<double>(size) * ghost_ratio)) {}

  // The value of `key`; a hit in the recent list promotes the key to the frequent list.
  std::optional<V> Get(const K& key) {
    if (auto it = frequent_.find(key); it != frequent_.end()) {
      frequent_.Touch(it);
      return it->second->second;
    }
    if (auto it = recent_.find(key); it != recent_.end()) {
      V value = it->second->second;
      recent_.Erase(it);
      frequent_.PushFront(key, value);
      return value;
    }
    return std::nullopt;
  }

  void Add(const K& key, V value) {
    if (auto it = frequent_.find(key); it != frequent_.end()) {
      it->second->second = std::move(value);
      frequent_.Touch(it);
      return;
    }
    if (auto it = recent_.find(key); it != recent_.end()) {
      recent_.Erase(it);
      frequent_.PushFront(key, std::move(value));
      return;
    }
    if (auto it = ghost_.find(key); it != ghost_.end()) {
      EnsureSpace(true);
      ghost_.Erase(it);
      frequent_.PushFront(key, std::move(value));
      return;
    }
    EnsureSpace(false);
    recent_.PushFront(key, std::move(value));
  }

  // The value of `key` without counting it as a use.
  std::optional<V> Peek(const K& key) const {
    if (auto it = frequent_.find(key); it != frequent_.end()) return it->second->second;
    if (auto it = recent_.find(key); it != recent_.end()) return it->second->second;
    return std::nullopt;
  }

  // Removes `key` (and forgets it as a ghost); true when it held a value.
  bool Remove(const K& key) {
    if (auto it = ghost_.find(key); it != ghost_.end()) ghost_.Erase(it);
    if (auto it = frequent_.find(key); it != frequent_.end()) {
      frequent_.Erase(it);
      return true;
    }
    if (auto it = recent_.find(key); it != recent_.end()) {
      recent_.Erase(it);
      return true;
    }
    return false;
  }

  // The keys held, frequent list first, each from the least to the most recently used; the
  // order of the cache does not change.
  std::vector<K> Keys() const {
    std::vector<K> keys;
    keys.reserve(Len());
    frequent_.AppendKeysOldestFirst(keys);
    recent_.AppendKeysOldestFirst(keys);
    return keys;
  }

  // Changes the capacity, keeping the ratios; the least recently used entries leave until the
  // rest fits. REQUIRES: size > 0.
  void Resize(size_t size) {
    size_ = size;
    recent_size_ = static_cast<size_t>(static_cast<double>(size) * recent_ratio_);
    ghost_size_ = static_cast<size_t>(static_cast<double>(size) * ghost_ratio_);
    while (recent_.size() + frequent_.size() > size_) {
      if (recent_.size() > 0 && (recent_.size() > recent_size_ || frequent_.size() == 0)) {
        recent_.PopBack();
      } else {
        frequent_.PopBack();
      }
    }
    while (ghost_.size() > ghost_size_) ghost_.PopBack();
  }
  size_t Capacity() const { return size_; }

  void Purge() {
    recent_.Clear();
    frequent_.Clear();
    ghost_.Clear();
  }
  size_t Len() const { return recent_.size() + frequent_.size(); }

 private:
  // An LRU list with an index: front is the most recently used.
  template <typename T>
  class Lru {
   public:
    using List = std::list<std::pair<K, T>>;
    using Index = std::unordered_map<K, typename List::iterator>;
    typename Index::iterator find(const K& key) { return index_.find(key); }
    typename Index::const_iterator find(const K& key) const { return index_.find(key); }
    typename Index::const_iterator end() const { return index_.end(); }
    void AppendKeysOldestFirst(std::vector<K>& out) const {
      for (auto it = list_.rbegin(); it != list_.rend(); ++it) out.push_back(it->first);
    }
    typename Index::iterator end() { return index_.end(); }
    void Touch(typename Index::iterator it) { list_.splice(list_.begin(), list_, it->second); }
    void Erase(typename Index::iterator it) {
      list_.erase(it->second);
      index_.erase(it);
    }
    void PushFront(const K& key, T value) {
      list_.emplace_front(key, std::move(value));
      index_[key] = list_.begin();
    }
    // Removes the least recently used entry and returns its key.
    K PopBack() {
      K key = list_.back().first;
      index_.erase(key);
      list_.pop_back();
      return key;
    }
    void Clear() {
      list_.clear();
      index_.clear();
    }
    size_t size() const { return list_.size(); }

   private:
    List list_;
    Index index_;
  };
  struct Nothing {};

  void EnsureSpace(bool ghost_hit) {
    if (recent_.size() + frequent_.size() < size_) return;
    if (recent_.size() > 0 &&
        (recent_.size() > recent_size_ || (recent_.size() == recent_size_ && !ghost_hit))) {
      const K key = recent_.PopBack();
      if (ghost_size_ == 0) return;
      if (ghost_.size() >= ghost_size_) ghost_.PopBack();
      ghost_.PushFront(key, Nothing{});
      return;
    }
    frequent_.PopBack();
  }

  double recent_ratio_;
  double ghost_ratio_;
  size_t size_;
  size_t recent_size_;
  size_t ghost_size_;
  Lru<V> recent_;
  Lru<V> frequent_;
  Lru<Nothing> ghost_;
};

}  // namespace sv
