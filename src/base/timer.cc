/*
 * Keeps one optional deadline under a mutex; every change goes through ChangedLocked, which
 * advances generation_ and wakes both condition-variable waiters and subscribed wakers. Wait and
 * TryFire take a due firing through FireLocked, which re-arms a periodic timer or disarms a
 * one-shot one.
 */
#include "base/timer.h"

#include <algorithm>

namespace sv {

std::unique_ptr<Timer> Timer::Periodic(const Clock& clock, Duration period) {
  auto t = std::make_unique<Timer>(clock);
  std::lock_guard lock(t->mu_);
  t->period_ = period;
  t->deadline_ = clock.MonotonicNow() + period;
  return t;
}

void Timer::Reset(Duration d) { ResetAt(clock_.MonotonicNow() + d); }

void Timer::ResetAt(MonoTime deadline) {
  std::lock_guard lock(mu_);
  deadline_ = deadline;
  ChangedLocked();
}

bool Timer::Stop() {
  std::lock_guard lock(mu_);
  bool was = deadline_.has_value();
  deadline_.reset();
  ChangedLocked();
  return was;
}

std::optional<MonoTime> Timer::Deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

void Timer::FireLocked() {
  if (period_ && *period_ > Duration::zero()) {
    MonoTime now = clock_.MonotonicNow();
    MonoTime next = *deadline_ + *period_;
    if (next <= now) {
      // Skip the missed periods in one step, keeping the phase.
      auto missed = (now - *deadline_) / *period_;
      next = *deadline_ + *period_ * (missed + 1);
    }
    deadline_ = next;
  } else {
    deadline_.reset();
  }
  ChangedLocked();
}

void Timer::ChangedLocked() {
  ++generation_;
  cv_.notify_all();
  for (auto& w : wakers_) w->Wake();
}

bool Timer::TryFire() {
  std::lock_guard lock(mu_);
  if (!DueLocked()) return false;
  FireLocked();
  return true;
}

bool Timer::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  while (!DueLocked()) {
    if (ctx.Done()) return false;
    uint64_t seen = generation_;
    MonoTime until = deadline_.value_or(MonoTime::max());
    // Sleeps until the deadline, a generation change from any re-arm or Stop, or the context's
    // end; the loop then rechecks all three.
    ctx.WaitUntil(lock, cv_, until, [&] { return generation_ != seen || DueLocked(); });
  }
  FireLocked();
  return true;
}

void Timer::Subscribe(std::shared_ptr<Waker> waker) {
  std::lock_guard lock(mu_);
  wakers_.push_back(std::move(waker));
}

void Timer::Unsubscribe(const Waker* waker) {
  std::lock_guard lock(mu_);
  std::erase_if(wakers_, [&](const std::shared_ptr<Waker>& w) { return w.get() == waker; });
}

}  // namespace sv
