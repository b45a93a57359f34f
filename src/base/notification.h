// Notification: a one-time event. Notify once; every Wait, earlier or later, then returns.
//
// Notify is the last touch the notifying thread makes: once a Wait has returned, the owner may
// destroy the notification while that Notify is still returning.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace sv {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Idempotent.
  void Notify() EXCLUDES(mu_);
  bool HasBeenNotified() const EXCLUDES(mu_);
  // Blocks until notified.
  void Wait() const EXCLUDES(mu_);
  // Blocks until notified or `ctx` ends; true when notified.
  bool Wait(const Context& ctx) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool notified_ GUARDED_BY(mu_) = false;
};

}  // namespace sv
