// Small bounded key sets that override the known-file filters: a 2Q set of hash strings (the
// bloom invalidation cache) and an LRU set of inode numbers (the delta invalidation cache).
//
// TwoQueueSet follows the 2Q policy: new keys enter the recent queue (its target share of the
// size is `recent_ratio`); a key added again while recent or remembered in the ghost list (keys
// evicted from the recent queue, `ghost_ratio` of the size) moves to the frequent LRU queue.
// Contains() does not change recency.
//
// Thread safety: every method locks; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sv {

// An LRU-ordered key set with a capacity; used by both caches. Not locked.
template <typename K>
class LruKeys {
 public:
  size_t size() const { return index_.size(); }
  bool Contains(const K& k) const { return index_.count(k) != 0; }
  // Adds or refreshes `k`.
  void Touch(const K& k) {
    auto it = index_.find(k);
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front(k);
    index_.emplace(k, order_.begin());
  }
  bool Remove(const K& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }
  // Removes and returns the least recently used key. REQUIRES: size() > 0.
  K PopOldest() {
    K k = order_.back();
    index_.erase(k);
    order_.pop_back();
    return k;
  }
  void Clear() {
    order_.clear();
    index_.clear();
  }

 private:
  std::list<K> order_;
  std::unordered_map<K, typename std::list<K>::iterator> index_;
};

class TwoQueueSet {
 public:
  TwoQueueSet(size_t size, double recent_ratio, double ghost_ratio);
  void Add(std::string_view key);
  bool Contains(std::string_view key) const;
  size_t Len() const;
  void Purge();

 private:
  void EnsureSpace(bool recent_evict);

  const size_t size_;
  const size_t recent_target_;
  const size_t ghost_size_;
  mutable std::mutex mu_;
  LruKeys<std::string> recent_;
  LruKeys<std::string> frequent_;
  LruKeys<std::string> ghost_;
};

class LruInodeSet {
 public:
  explicit LruInodeSet(size_t size) : size_(size) {}
  void Add(uint64_t inode);
  bool Contains(uint64_t inode) const;
  size_t Len() const;
  void Purge();

 private:
  const size_t size_;
  mutable std::mutex mu_;
  LruKeys<uint64_t> keys_;
};

}  // namespace sv
