/*
 * Acquire takes tokens all-or-nothing under a mutex, and Release refills them, capped at capacity.
 */
#include "cloud/token_bucket.h"

#include <algorithm>

namespace sv {

bool RetryTokenBucket::Acquire(int cost) {
  std::lock_guard lock(mu_);
  if (cost > tokens_) return false;
  tokens_ -= cost;
  return true;
}

void RetryTokenBucket::Release(int amount) {
  std::lock_guard lock(mu_);
  // Negative amounts add nothing.
  tokens_ = std::min(capacity_, tokens_ + std::max(amount, 0));
}

int RetryTokenBucket::Available() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

}  // namespace sv
