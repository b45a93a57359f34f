// FakeClock: a Clock whose time moves only when a test says so. Advance(d) moves monotonic and
// wall time together and wakes every timed wait whose time came; SetWall sets wall time alone.
// Waits also end on their stop token and on their own notifications, as with the real clock.
//
// Advance also calls the callbacks registered through WatchAdvance, after the timed waits are
// woken, so waits on descriptors (poll, epoll, libcurl) notice the new time at once.
//
// AwaitWaiters(n) lets a test block (for real, briefly) until n threads sit in timed waits, so it
// can advance time only once the code under test is waiting, instead of sleeping.
//
// Thread safety: every method may be called from any thread. The `ready` predicate of a wait is
// called with the clock's lock held: it may read the clock (reads are lock-free) but must not
// call Advance, SetWall or AwaitWaiters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

#include "base/clock.h"

namespace sv {

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic point and at the given wall time (default: 2020-01-01 UTC).
  explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1577836800)));

  MonoTime MonotonicNow() const override;
  WallTime WallNow() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 MonoTime until, std::stop_token stop,
                 const std::function<bool()>& ready) const override;

  AdvanceWatch WatchAdvance(std::function<void()> wake) const override;

  void Advance(Duration d);
  void SetWall(WallTime t);
  // Number of threads currently inside WaitUntil.
  size_t Waiters() const;
  // Blocks until at least n threads are inside WaitUntil.
  void AwaitWaiters(size_t n) const;

 protected:
  void EndWatch(uint64_t id) const override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable waiters_cv_;
  // Every condition variable a waiter sleeps on, with the number of waiters on it.
  mutable std::map<std::condition_variable_any*, size_t> waiting_;
  mutable size_t waiter_count_ = 0;
  // Held while the watch callbacks run, so that ending a watch waits for its running callback.
  mutable std::mutex watch_mu_;
  mutable std::map<uint64_t, std::function<void()>> watches_;
  mutable uint64_t next_watch_ = 1;
  std::atomic<int64_t> mono_ns_;
  std::atomic<int64_t> wall_ns_;
};

}  // namespace sv
