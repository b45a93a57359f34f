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
#include <utility>

namespace sv {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock;

// A registration made by Clock::WatchAdvance; destroying it ends the registration. Movable.
class AdvanceWatch {
 public:
  AdvanceWatch() = default;
  AdvanceWatch(const Clock* clock, uint64_t id) : clock_(clock), id_(id) {}
  ~AdvanceWatch() { Reset(); }
  AdvanceWatch(AdvanceWatch&& other) noexcept
      : clock_(std::exchange(other.clock_, nullptr)), id_(other.id_) {}
  AdvanceWatch& operator=(AdvanceWatch&& other) noexcept {
    if (this != &other) {
      Reset();
      clock_ = std::exchange(other.clock_, nullptr);
      id_ = other.id_;
    }
    return *this;
  }
  // Ends the registration; once it returns the callback is not running and is never called again.
  void Reset();

 private:
  const Clock* clock_ = nullptr;
  uint64_t id_ = 0;
};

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
  // For waits that cannot go through WaitUntil (poll, epoll, libcurl) and take their timeout from
  // this clock: `wake` is called each time this clock's time is moved by hand, so the wait can end
  // and look at the time again instead of waking at intervals. The real clock moves by itself and
  // never calls it. `wake` runs on the thread moving time and must only signal (write an eventfd,
  // wake a curl handle); it must not touch the clock or the watch.
  [[nodiscard]] virtual AdvanceWatch WatchAdvance(std::function<void()> wake) const;

  int64_t WallNowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch())
        .count();
  }

 protected:
  friend class AdvanceWatch;
  // Ends the registration `id` of WatchAdvance (see AdvanceWatch::Reset).
  virtual void EndWatch(uint64_t id) const;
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
