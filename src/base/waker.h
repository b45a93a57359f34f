// Waker: a generation counter that wait sets sleep on and sources (channels, timers) bump when
// their state changes. A waiter reads the generation, checks its sources without holding the
// waker's lock, then sleeps until the generation moves, so a change between the check and the
// sleep is never lost. Sources hold their own lock while calling Wake(); the waker never calls
// back into a source, so the lock order is always source -> waker.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "base/clock.h"

namespace sv {

class Waker {
 public:
  void Wake() {
    std::lock_guard lock(mu_);
    ++generation_;
    cv_.notify_all();
  }
  uint64_t Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  // Sleeps until the generation differs from `seen`, `stop` is requested or `until` (on
  // `clock`) is reached. True when the generation moved.
  bool WaitChange(uint64_t seen, const Clock& clock, MonoTime until, std::stop_token stop) {
    std::unique_lock lock(mu_);
    return clock.WaitUntil(lock, cv_, until, std::move(stop), [&] { return generation_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t generation_ = 0;
};

}  // namespace sv
