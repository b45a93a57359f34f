/*
 * Implements both caches as thin wrappers over TwoQueueCache, each behind its own mutex, with
 * every capacity passed through EffectiveCacheCapacity at construction and on Resize.
 */
#include "firewall/block_cache.h"

namespace sv::firewall {
namespace {

constexpr double kRecentRatio = 0.25;
constexpr double kGhostRatio = 0.5;

}  // namespace

// Examples: 3 and -5 become 10000, 4 stays 4, and 500 stays 500.
int64_t EffectiveCacheCapacity(int64_t capacity) {
  return capacity < 4 ? kDefaultBlockCacheCapacity : capacity;
}

BlockCache::BlockCache(const Clock& clock, int64_t capacity)
    : clock_(clock),
      cache_(static_cast<size_t>(EffectiveCacheCapacity(capacity)), kRecentRatio, kGhostRatio) {}

void BlockCache::Block(const std::string& address, Duration d) {
  // The clock is read before taking the lock, which keeps the locked section to the cache update.
  MonoTime expiry = clock_.MonotonicNow() + d;
  MutexLock lock(mu_);
  cache_.Add(address, expiry);
}

void BlockCache::BlockAll(const std::vector<std::string>& addresses, Duration ipv4_d,
                          Duration ipv6_d) {
  // One clock read serves the whole batch, so every address gets the same start time.
  MonoTime now = clock_.MonotonicNow();
  MutexLock lock(mu_);
  for (const std::string& a : addresses) {
    cache_.Add(a, now + (a.find(':') != std::string::npos ? ipv6_d : ipv4_d));
  }
}

bool BlockCache::IsBlocked(const std::string& address) {
  MonoTime now = clock_.MonotonicNow();
  MutexLock lock(mu_);
  std::optional<MonoTime> expiry = cache_.Get(address);
  if (!expiry) return false;
  // The comparison is strict: an entry whose expiry equals now still counts as blocked, so a
  // 0-second block holds until the clock moves.
  if (now > *expiry) {
    // Expired entries leave only when they are read or evicted, so Len may still count them.
    cache_.Remove(address);
    return false;
  }
  return true;
}

size_t BlockCache::Len() const {
  MutexLock lock(mu_);
  return cache_.Len();
}

void BlockCache::Resize(int64_t capacity) {
  size_t wanted = static_cast<size_t>(EffectiveCacheCapacity(capacity));
  MutexLock lock(mu_);
  if (wanted != cache_.Capacity()) cache_.Resize(wanted);
}

int64_t BlockCache::GetCapacity() const {
  MutexLock lock(mu_);
  return static_cast<int64_t>(cache_.Capacity());
}

AllTimeBlockCache::AllTimeBlockCache(int64_t capacity)
    : cache_(static_cast<size_t>(EffectiveCacheCapacity(capacity)), kRecentRatio, kGhostRatio) {}

int64_t AllTimeBlockCache::Increment(const std::string& address) {
  MutexLock lock(mu_);
  // The read and the write happen under one lock, so concurrent increments of one address are not
  // lost; an absent address starts from 0.
  int64_t count = cache_.Get(address).value_or(0) + 1;
  cache_.Add(address, count);
  return count;
}

int64_t AllTimeBlockCache::Get(const std::string& address) {
  MutexLock lock(mu_);
  return cache_.Get(address).value_or(0);
}

size_t AllTimeBlockCache::Len() const {
  MutexLock lock(mu_);
  return cache_.Len();
}

void AllTimeBlockCache::Resize(int64_t capacity) {
  size_t wanted = static_cast<size_t>(EffectiveCacheCapacity(capacity));
  MutexLock lock(mu_);
  if (wanted != cache_.Capacity()) cache_.Resize(wanted);
}

int64_t AllTimeBlockCache::GetCapacity() const {
  MutexLock lock(mu_);
  return static_cast<int64_t>(cache_.Capacity());
}

}  // namespace sv::firewall
