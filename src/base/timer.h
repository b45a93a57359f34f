// Timer: a one-shot or periodic timer on a Clock that any thread may re-arm, disarm or wait on.
//
// A firing is taken by exactly one waiter (Wait, TryFire or a wait set), like a receive from a Go
// timer's channel. Re-arming (Reset/ResetAt) replaces the deadline and discards a firing not yet
// taken, so a timer re-armed from another thread fires once, at the new time. A periodic timer
// re-arms itself one period after each firing it hands out, skipping periods that were missed
// (a slow taker sees one firing, not a burst).
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/waker.h"

namespace sv {

class Timer {
 public:
  // A disarmed timer.
  explicit Timer(const Clock& clock) : clock_(clock) {}
  // A periodic timer whose first firing is one period from now. REQUIRES: period > 0.
  static std::unique_ptr<Timer> Periodic(const Clock& clock, Duration period);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Reset(Duration d);
  void ResetAt(MonoTime deadline);
  // Disarms; true when the timer was armed.
  bool Stop();
  std::optional<MonoTime> Deadline() const;

  // Takes the firing if the timer is due: true once per firing.
  bool TryFire();
  // Blocks until the timer fires (true) or the context ends (false). The context must use the
  // timer's clock.
  bool Wait(const Context& ctx);

  void Subscribe(std::shared_ptr<Waker> waker);
  void Unsubscribe(const Waker* waker);

 private:
  bool DueLocked() const { return deadline_ && clock_.MonotonicNow() >= *deadline_; }
  void FireLocked();
  void ChangedLocked();

  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<MonoTime> deadline_;
  std::optional<Duration> period_;
  uint64_t generation_ = 0;  // moves on every re-arm so waiters recompute their wake-up time
  std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace sv
