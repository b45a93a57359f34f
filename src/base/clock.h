// Time seams. Clock gives monotonic time for intervals, timers and deadlines, and wall time for
// what users see and for what is compared with file times. Every sleep and timed wait in the agent
// goes through a Clock so that tests can drive time by hand (see FakeClock in fake_clock.h).
//
// The cloud-corrected clock (wall time plus a correction learnt from heartbeat answers) lives in
// corrected_clock.h and is only for timestamps sent to the cloud.
//
// Thread safety: implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

namespace sv {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime MonotonicNow() const = 0;
  virtual WallTime WallNow() const = 0;
  // Blocks on `cv` (with `lock` held on entry and exit) until `ready()` is true, `stop` is
  // requested, or monotonic time reaches `until`. Returns ready(). Fake clocks wake these waits
  // when time is advanced. Spurious wake-ups are handled inside.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         MonoTime until, std::stop_token stop,
                         const std::function<bool()>& ready) const = 0;
  // Sleeps for `d` or until `stop` is requested; true when the full time passed.
  bool SleepFor(Duration d, std::stop_token stop = {}) const;

  int64_t WallNowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch())
        .count();
  }
};

// The process's real clocks.
class RealClock final : public Clock {
 public:
  MonoTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 MonoTime until, std::stop_token stop,
                 const std::function<bool()>& ready) const override;
};

// The shared real clock; production code receives it by reference from the wiring.
Clock& SystemClock();

}  // namespace sv
