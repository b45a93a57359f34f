// The in-memory memory of temporary blocks: which addresses are blocked until when
// (BlockCache), and how often each address was blocked (AllTimeBlockCache). Both are bounded
// 2Q caches (recent ratio 0.25, ghost ratio 0.5): a flood of one-off addresses churns only the
// recent part and never grows memory past the capacity. A capacity below 4 means 10000.
//
// The kernel's set timeouts keep the real blocks in force; the block cache only spares the
// agent a second tool run for an address it knows is still blocked, so losing an entry (to
// eviction or a restart) costs one redundant add and nothing else.
//
// Expiry is on the injected clock's monotonic time.
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/two_queue_cache.h"

namespace sv::firewall {

inline constexpr int64_t kDefaultBlockCacheCapacity = 10000;

// Below 4 means the default.
int64_t EffectiveCacheCapacity(int64_t capacity);

class BlockCache {
 public:
  BlockCache(const Clock& clock, int64_t capacity);

  // Remembers `address` as blocked for `d` from now (d = 0 stores an entry already expired).
  void Block(const std::string& address, Duration d);
  // IPv6 addresses (text with a ':') get `ipv6_d`, every other one `ipv4_d`.
  void BlockAll(const std::vector<std::string>& addresses, Duration ipv4_d, Duration ipv6_d);
  // True while the entry's expiry is not past; an expired entry is dropped.
  bool IsBlocked(const std::string& address);
  size_t Len() const;
  // Applies the capacity (below 4 means 10000) only when it differs from the current one.
  void Resize(int64_t capacity);
  int64_t GetCapacity() const;

 private:
  const Clock& clock_;
  mutable Mutex mu_;
  TwoQueueCache<std::string, MonoTime> cache_ GUARDED_BY(mu_);
};

class AllTimeBlockCache {
 public:
  explicit AllTimeBlockCache(int64_t capacity);

  // Adds one to the address's count (0 when absent) and returns the new count.
  int64_t Increment(const std::string& address);
  int64_t Get(const std::string& address);
  size_t Len() const;
  void Resize(int64_t capacity);
  int64_t GetCapacity() const;

 private:
  mutable Mutex mu_;
  TwoQueueCache<std::string, int64_t> cache_ GUARDED_BY(mu_);
};

}  // namespace sv::firewall
