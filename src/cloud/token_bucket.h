// RetryTokenBucket: the client-side retry quota of the storage retryer. A retry takes tokens
// (5, or 10 after a timeout); a request that succeeds without retrying gives 1 back, and one that
// succeeds after retrying gives back what its last retry took. With the bucket empty, failures
// are not retried, so a struggling store is not hammered by every worker at once.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <mutex>

namespace sv {

class RetryTokenBucket {
 public:
  static constexpr int kDefaultCapacity = 500;
  static constexpr int kRetryCost = 5;
  static constexpr int kTimeoutRetryCost = 10;
  static constexpr int kNoRetryIncrement = 1;

  explicit RetryTokenBucket(int capacity = kDefaultCapacity)
      : capacity_(capacity), tokens_(capacity) {}

  // Takes `cost` tokens when that many are left; false (and nothing taken) otherwise.
  bool Acquire(int cost);
  // Gives tokens back, never above the capacity.
  void Release(int amount);
  int Available() const;

 private:
  mutable std::mutex mu_;
  const int capacity_;
  int tokens_;  // guarded by mu_
};

}  // namespace sv
