// PresignedURLRateLimiter: how many upload URLs may be handed out in the last minute. One
// process-wide limiter, and one per stream connection (made when the connection is accepted and
// carried with its messages), each counting in one-second windows kept for 60 seconds.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "scan/sliding_window.h"

namespace sv::protect {

class PresignedURLRateLimiter {
 public:
  // `clock` must outlive the limiter.
  explicit PresignedURLRateLimiter(const Clock& clock)
      : clock_(clock), counter_(std::chrono::seconds(1), std::chrono::seconds(60), clock) {}

  // Refuses when `limit` is at most 0 or the events of the windows from 60 seconds ago to the
  // current one have reached it; otherwise records one event now and allows.
  bool Allow(int64_t limit) {
    if (limit <= 0) return false;
    return counter_.CountAndAdd(clock_.WallNow(), limit);
  }
  // Gives back one event of the current window, when it holds any.
  void Return() { counter_.Decrement(clock_.WallNow()); }

 private:
  const Clock& clock_;
  SlidingWindowCounter counter_;
};

}  // namespace sv::protect
