#include "base/clock.h"

#include <functional>

namespace sv {

bool RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          MonoTime until, std::stop_token stop,
                          const std::function<bool()>& ready) const {
  // A wait with no time limit must not turn MonoTime::max() into an absolute timeout: the
  // conversion to the wait's own clock can overflow.
  if (until == MonoTime::max()) {
    cv.wait(lock, stop, ready);
  } else {
    cv.wait_until(lock, stop, until, ready);
  }
  // The library answers false on a stop even when the predicate holds; callers want ready().
  return ready();
}

bool Clock::SleepFor(Duration d, std::stop_token stop) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitUntil(lock, cv, MonotonicNow() + d, stop, [] { return false; });
  return !stop.stop_requested();
}

AdvanceWatch Clock::WatchAdvance(std::function<void()>) const { return AdvanceWatch(); }

void Clock::EndWatch(uint64_t) const {}

void AdvanceWatch::Reset() {
  if (clock_ != nullptr) std::exchange(clock_, nullptr)->EndWatch(id_);
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace sv
