#include "base/fake_clock.h"

namespace sv {
namespace {

// Locks the caller's mutex and the clock's mutex together, always in that order, so a wait on the
// caller's condition variable releases both atomically with respect to notify: Advance changes
// time under the clock's mutex, hence a waiter cannot miss it between its check and its sleep.
class BothLocks {
 public:
  BothLocks(std::unique_lock<std::mutex>& outer, std::mutex& inner)
      : outer_(outer), inner_(inner) {}
  void lock() {
    outer_.lock();
    inner_.lock();
  }
  void unlock() {
    inner_.unlock();
    outer_.unlock();
  }

 private:
  std::unique_lock<std::mutex>& outer_;
  std::mutex& inner_;
};

}  // namespace

FakeClock::FakeClock(WallTime wall)
    : mono_ns_(int64_t{1'000'000'000} * 3600 * 24 * 1000),
      wall_ns_(
          std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count()) {}

MonoTime FakeClock::MonotonicNow() const {
  return MonoTime(std::chrono::nanoseconds(mono_ns_.load(std::memory_order_acquire)));
}

WallTime FakeClock::WallNow() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::nanoseconds(wall_ns_.load(std::memory_order_acquire))));
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          MonoTime until, std::stop_token stop,
                          const std::function<bool()>& ready) const {
  std::unique_lock<std::mutex> own(mu_);
  ++waiting_[&cv];
  ++waiter_count_;
  waiters_cv_.notify_all();
  own.release();  // from here mu_ is managed through `both`
  BothLocks both(lock, mu_);
  cv.wait(both, stop, [&] { return ready() || MonotonicNow() >= until; });
  bool result = ready();
  auto it = waiting_.find(&cv);
  if (--it->second == 0) waiting_.erase(it);
  --waiter_count_;
  mu_.unlock();
  return result;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    mono_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
    wall_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
    for (auto& [cv, n] : waiting_) cv->notify_all();
  }
  std::lock_guard lock(watch_mu_);
  for (auto& [id, wake] : watches_) wake();
}

AdvanceWatch FakeClock::WatchAdvance(std::function<void()> wake) const {
  std::lock_guard lock(watch_mu_);
  const uint64_t id = next_watch_++;
  watches_.emplace(id, std::move(wake));
  return AdvanceWatch(this, id);
}

void FakeClock::EndWatch(uint64_t id) const {
  std::lock_guard lock(watch_mu_);
  watches_.erase(id);
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
                 std::memory_order_release);
}

size_t FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return waiter_count_;
}

void FakeClock::AwaitWaiters(size_t n) const {
  std::unique_lock lock(mu_);
  waiters_cv_.wait(lock, [&] { return waiter_count_ >= n; });
}

}  // namespace sv
