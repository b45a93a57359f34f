/*
 * Runs one select-style wait over channel and timer cases. Each case's poll takes a ready event
 * and its fire runs the handler. WaitUntil scans from next_ so ready cases are served in turn,
 * then sleeps on the shared waker until the nearest timer, context deadline or limit.
 */
#include "base/wait_set.h"

#include <algorithm>

namespace sv {

WaitSet::WaitSet(Context ctx) : ctx_(std::move(ctx)) {}

WaitSet::~WaitSet() {
  for (auto& c : cases_) c.unsubscribe(waker_.get());
}

size_t WaitSet::OnTimer(Timer& timer, std::function<void()> handler) {
  Case c;
  c.poll = [&timer] { return timer.TryFire(); };
  c.fire = std::move(handler);
  c.due = [&timer] { return timer.Deadline(); };
  c.unsubscribe = [&timer](const Waker* w) { timer.Unsubscribe(w); };
  timer.Subscribe(waker_);
  return AddCase(std::move(c));
}

size_t WaitSet::AddCase(Case c) {
  cases_.push_back(std::move(c));
  return cases_.size() - 1;
}

void WaitSet::Remove(size_t index) {
  if (index >= cases_.size() || !cases_[index].active) return;
  cases_[index].active = false;
  cases_[index].unsubscribe(waker_.get());
}

size_t WaitSet::WaitUntil(MonoTime until) {
  const Clock& clock = ctx_.clock();
  for (;;) {
    // Read before the context check and the polls, so a source that changes after them counts as a
    // new generation for WaitChange.
    uint64_t seen = waker_->Generation();
    if (ctx_.Done()) return kDone;
    const size_t n = cases_.size();
    for (size_t k = 0; k < n; ++k) {
      size_t i = (next_ + k) % n;
      Case& c = cases_[i];
      if (!c.active || !c.poll()) continue;
      // With two ready cases, serving 0 sets next_ to 1, so the next call serves 1 first.
      next_ = (i + 1) % n;
      c.fire();
      return i;
    }
    MonoTime now = clock.MonotonicNow();
    if (now >= until) return kTimeout;
    MonoTime wake = until;
    if (auto d = ctx_.Deadline()) wake = std::min(wake, *d);
    for (auto& c : cases_) {
      if (!c.active || !c.due) continue;
      if (auto d = c.due()) wake = std::min(wake, *d);
    }
    waker_->WaitChange(seen, clock, wake, ctx_.StopToken());
  }
}

}  // namespace sv
