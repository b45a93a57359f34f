// WaitSet: one wait over several sources, like Go's select. Cases are receives from channels and
// firings of timers; the wait also ends when the wait set's context ends, and optionally at a
// time limit. Wait() runs the handler of exactly one ready case (outside every lock) and returns
// its index; when several are ready they are served in turn, so none starves. A closed channel
// is always ready and its handler receives nullopt; remove it from the set (or stop waiting)
// once it has closed. Signals reach a wait set through their notification channel
// (os/signal_thread.h).
//
// Usage:
//   WaitSet ws(ctx);
//   ws.OnReceive(requests, [&](std::optional<Request> r) { ... });
//   ws.OnTimer(tick, [&] { ... });
//   while (ws.Wait() != WaitSet::kDone) {}
//
// The wait set subscribes to its sources until it is destroyed; the sources must outlive it.
// Thread safety: one thread waits on a wait set at a time; sources may change from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/timer.h"
#include "base/waker.h"

namespace sv {

class WaitSet {
 public:
  static constexpr size_t kDone = std::numeric_limits<size_t>::max();
  static constexpr size_t kTimeout = kDone - 1;

  explicit WaitSet(Context ctx);
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  template <typename T>
  size_t OnReceive(Channel<T>& ch, std::function<void(std::optional<T>)> handler) {
    auto slot = std::make_shared<std::optional<T>>();
    Case c;
    c.poll = [&ch, slot] { return ch.Poll(*slot) != ChannelPoll::kEmpty; };
    c.fire = [slot, handler = std::move(handler)] {
      std::optional<T> v = std::move(*slot);
      slot->reset();
      handler(std::move(v));
    };
    c.unsubscribe = [&ch](const Waker* w) { ch.Unsubscribe(w); };
    ch.Subscribe(waker_);
    return AddCase(std::move(c));
  }

  size_t OnTimer(Timer& timer, std::function<void()> handler);

  // Disables a case: it is never served again.
  void Remove(size_t index);

  // Waits for one case and runs its handler. Returns its index, or kDone when the context ended
  // first (a ready case is not served once the context has ended).
  size_t Wait() { return WaitUntil(MonoTime::max()); }
  // Same, or kTimeout once the clock reaches `until`.
  size_t WaitUntil(MonoTime until);

 private:
  struct Case {
    std::function<bool()> poll;                    // takes the event if ready
    std::function<void()> fire;                    // runs the handler with what poll took
    std::function<std::optional<MonoTime>()> due;  // for timers: when to look again
    std::function<void(const Waker*)> unsubscribe;
    bool active = true;
  };
  size_t AddCase(Case c);

  Context ctx_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::vector<Case> cases_;
  size_t next_ = 0;  // where the next scan starts, for fairness
};

}  // namespace sv
