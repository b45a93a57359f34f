#include "base/wait_group.h"

#include "base/log.h"

namespace sv {

void WaitGroup::Add(int64_t n) {
  MutexLock lock(mu_);
  count_ += n;
  if (count_ < 0) {
    // More Done than Add: the caller's bookkeeping is broken. Logged, and counted from zero again
    // rather than taking the process down.
    LogError("wait group count below zero", {{"count", count_}});
    count_ = 0;
  }
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() const {
  UniqueMutexLock lock(mu_);
  zero_.wait(lock.native(), [&]() REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::Wait(const Context& ctx) const {
  UniqueMutexLock lock(mu_);
  return ctx.WaitUntil(lock.native(), zero_, MonoTime::max(),
                       [&]() REQUIRES(mu_) { return count_ == 0; });
}

int64_t WaitGroup::Count() const {
  MutexLock lock(mu_);
  return count_;
}

}  // namespace sv
