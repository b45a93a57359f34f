// The hourly limit on uploads that signal analysis asks for: a token bucket on the monotonic
// clock. With N uploads an hour it refills one token every 3600/N seconds and holds at most
// (N / 100) * 10 tokens (integer division), starting full; so N below 100 refuses every upload.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace sv::protect {

class UploadLimiter {
 public:
  // REQUIRES: hourly_limit > 0.
  UploadLimiter(const Clock& clock, int64_t hourly_limit)
      : clock_(clock),
        interval_(std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(3600.0 / static_cast<double>(hourly_limit)))),
        burst_((hourly_limit / 100) * 10),
        tokens_(static_cast<double>(burst_)),
        last_(clock.MonotonicNow()) {}

  // Takes one token; false when none is left.
  bool Allow() {
    std::lock_guard lock(mu_);
    const MonoTime now = clock_.MonotonicNow();
    if (now > last_ && interval_.count() > 0) {
      const double gained =
          static_cast<double>((now - last_).count()) / static_cast<double>(interval_.count());
      tokens_ = std::min(static_cast<double>(burst_), tokens_ + gained);
    }
    last_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

  int64_t Burst() const { return burst_; }

 private:
  const Clock& clock_;
  const Duration interval_;
  const int64_t burst_;
  std::mutex mu_;
  double tokens_;  // guarded by mu_
  MonoTime last_;  // guarded by mu_
};

}  // namespace sv::protect
