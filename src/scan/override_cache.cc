/*
 * Implements the override caches: a 2Q set of strings and an LRU set of inodes, each method
 * holding the object's mutex around unlocked LruKeys lists.
 */
#include "scan/override_cache.h"

#include <algorithm>

namespace sv {

// A size of 0 becomes 1; the fractions are truncated, so size 500 with 0.25 and 0.5 gives a recent
// target of 125 and a ghost capacity of 250.
TwoQueueSet::TwoQueueSet(size_t size, double recent_ratio, double ghost_ratio)
    : size_(std::max<size_t>(1, size)),
      recent_target_(static_cast<size_t>(static_cast<double>(size_) * recent_ratio)),
      ghost_size_(static_cast<size_t>(static_cast<double>(size_) * ghost_ratio)) {}

void TwoQueueSet::Add(std::string_view key_view) {
  const std::string key(key_view);
  std::lock_guard lock(mu_);
  if (frequent_.Contains(key)) {
    frequent_.Touch(key);
    return;
  }
  // A second add while still recent moves the key to frequent; the total is unchanged, so nothing
  // is evicted.
  if (recent_.Remove(key)) {
    frequent_.Touch(key);
    return;
  }
  if (ghost_.Remove(key)) {
    // Passing true means a recent queue exactly at its target is kept, and the oldest frequent key
    // is evicted instead.
    EnsureSpace(true);
    frequent_.Touch(key);
    return;
  }
  EnsureSpace(false);
  recent_.Touch(key);
}

void TwoQueueSet::EnsureSpace(bool recent_evict) {
  // Eviction starts only once recent plus frequent reach the size; ghost keys don't count.
  if (recent_.size() + frequent_.size() < size_) return;
  if (recent_.size() > 0 &&
      (recent_.size() > recent_target_ || (recent_.size() == recent_target_ && !recent_evict))) {
    // Keys evicted from recent are remembered in the ghost list, trimmed to its capacity; keys
    // evicted from frequent are dropped.
    ghost_.Touch(recent_.PopOldest());
    while (ghost_.size() > ghost_size_) ghost_.PopOldest();
    return;
  }
  if (frequent_.size() > 0) frequent_.PopOldest();
}

bool TwoQueueSet::Contains(std::string_view key_view) const {
  const std::string key(key_view);
  std::lock_guard lock(mu_);
  // Ghost keys are not members.
  return recent_.Contains(key) || frequent_.Contains(key);
}

size_t TwoQueueSet::Len() const {
  std::lock_guard lock(mu_);
  return recent_.size() + frequent_.size();
}

void TwoQueueSet::Purge() {
  std::lock_guard lock(mu_);
  recent_.Clear();
  frequent_.Clear();
  ghost_.Clear();
}

void LruInodeSet::Add(uint64_t inode) {
  std::lock_guard lock(mu_);
  // Touch and then trim, so a new inode past capacity evicts the least recently added or refreshed
  // one.
  keys_.Touch(inode);
  while (keys_.size() > size_) keys_.PopOldest();
}

bool LruInodeSet::Contains(uint64_t inode) const {
  std::lock_guard lock(mu_);
  return keys_.Contains(inode);
}

size_t LruInodeSet::Len() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void LruInodeSet::Purge() {
  std::lock_guard lock(mu_);
  keys_.Clear();
}

}  // namespace sv
