/*
 * Counts, for each SAPI and PHP version pair, how often an opcache invalidation was granted. The
 * pair is keyed by an XXH64 hash of "sapi:php" in a 2Q cache, and the count is capped at
 * kMaxInvalidationsPerContent. NotifyOnDiskContent purges every count when the content hash
 * differs from the last one it saw.
 */
#include "protect/opcache_tracker.h"

#include <xxhash.h>

#include <string>

namespace sv::protect {

OpcacheInvalidationTracker::OpcacheInvalidationTracker() : counts_(128, 0.25, 0.5) {}

bool OpcacheInvalidationTracker::ShouldInvalidate(std::string_view sapi, std::string_view php) {
  std::string key_text;
  key_text.reserve(sapi.size() + 1 + php.size());
  key_text.append(sapi).append(":").append(php);
  const uint64_t key = XXH64(key_text.data(), key_text.size(), 0);
  std::lock_guard lock(mu_);
  const int count = counts_.Get(key).value_or(0);
  // A pair evicted from the cache starts again from 0, so it can be granted again.
  if (count >= kMaxInvalidationsPerContent) return false;
  counts_.Add(key, count + 1);
  return true;
}

void OpcacheInvalidationTracker::NotifyOnDiskContent(std::string_view content) {
  const uint64_t hash = XXH64(content.data(), content.size(), 0);
  std::lock_guard lock(mu_);
  // The first call always purges, because seen_content_ starts false, even when the hash equals
  // the initial 0.
  if (seen_content_ && hash == last_content_hash_) return;
  last_content_hash_ = hash;
  seen_content_ = true;
  counts_.Purge();
}

}  // namespace sv::protect
