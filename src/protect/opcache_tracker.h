// OpcacheInvalidationTracker: decides whether a configuration reply tells a PHP installation
// (identified by its SAPI and PHP version) to invalidate its opcache, so that a changed on-disk
// loader is picked up without every request of a busy host recompiling it. Each SAPI and version
// pair is told at most 11 times per loader content; a new loader content starts the count again.
// The counts live in a 2Q cache of 128 entries, so the many pairs of a shared host cannot grow it.
//
// Thread safety: both operations may be called from any thread (one mutex).
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/two_queue_cache.h"

namespace sv::protect {

class OpcacheInvalidationTracker {
 public:
  static constexpr int kMaxInvalidationsPerContent = 11;

  OpcacheInvalidationTracker();

  bool ShouldInvalidate(std::string_view sapi, std::string_view php);
  // Called whenever loader content is written; a content other than the last one seen empties
  // the counts.
  void NotifyOnDiskContent(std::string_view content);

 private:
  std::mutex mu_;
  TwoQueueCache<uint64_t, int> counts_;  // guarded by mu_
  uint64_t last_content_hash_ = 0;       // guarded by mu_
  bool seen_content_ = false;            // guarded by mu_
};

}  // namespace sv::protect
