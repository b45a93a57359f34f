#include "base/clock.h"

#include <functional>

namespace sv {

bool RealClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          MonoTime until, std::stop_token stop,
                          const std::function<bool()>& ready) const {
  return cv.wait_until(lock, stop, until, ready);
}

bool Clock::SleepFor(Duration d, std::stop_token stop) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitUntil(lock, cv, MonotonicNow() + d, stop, [] { return false; });
  return !stop.stop_requested();
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace sv
