/*
 * Notify sets the guarded flag and wakes all waiters; both Wait forms sleep on the condition
 * variable until the flag is set.
 */
#include "base/notification.h"

namespace sv {

void Notification::Notify() {
  MutexLock lock(mu_);
  notified_ = true;
  cv_.notify_all();
}

bool Notification::HasBeenNotified() const {
  MutexLock lock(mu_);
  return notified_;
}

void Notification::Wait() const {
  UniqueMutexLock lock(mu_);
  cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return notified_; });
}

bool Notification::Wait(const Context& ctx) const {
  UniqueMutexLock lock(mu_);
  // The deadline is MonoTime::max, so only the notification or the context's end cuts this wait
  // short.
  return ctx.WaitUntil(lock.native(), cv_, MonoTime::max(),
                       [&]() REQUIRES(mu_) { return notified_; });
}

}  // namespace sv
