/*
 * Implements ContentCache as a map from key to entry plus a list of keys ordered most recent
 * first. Each entry keeps its list iterator, so a hit moves its key to the front in constant time,
 * and eviction takes keys from the back.
 */
#include "monitor/content_cache.h"

namespace sv::monitor {

std::string ContentCache::Key(uint64_t inode, int64_t ctime_ms, int64_t size) {
  return std::to_string(inode) + ":" + std::to_string(ctime_ms) + ":" + std::to_string(size);
}

Result<ContentRecord> ContentCache::GetOrRead(const std::string& key,
                                              const std::function<Result<ContentRecord>()>& read) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) {
      order_.splice(order_.begin(), order_, it->second.pos);
      return it->second.record;
    }
    // Every miss is counted here, even when the read then fails.
    ++reads_;
  }
  Result<ContentRecord> fresh = read();
  if (!fresh.ok()) return fresh;
  std::lock_guard<std::mutex> lock(mu_);
  // The key is searched again because another caller may have added it while the lock was
  // released. Its record is then replaced instead of adding a second list node.
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second.record = fresh.value();
    order_.splice(order_.begin(), order_, it->second.pos);
    return fresh;
  }
  order_.push_front(key);
  map_.emplace(key, Entry{fresh.value(), order_.begin()});
  EvictLocked();
  return fresh;
}

void ContentCache::EvictLocked() {
  while (map_.size() > size_) {
    map_.erase(order_.back());
    order_.pop_back();
  }
}

void ContentCache::Resize(size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  // A size of 0 becomes 1, so the cache always holds at least one entry.
  size_ = size == 0 ? 1 : size;
  EvictLocked();
}

size_t ContentCache::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

uint64_t ContentCache::Reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

}  // namespace sv::monitor
