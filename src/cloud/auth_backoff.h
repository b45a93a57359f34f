// The registration retry loop: the wait between two failed registrations is 5 s for the first,
// doubling with each further wait, capped at 10 minutes, without jitter. Every wait, whatever
// ends it, uses up one step; a reload (SIGHUP) goes back to the first step and registers again
// at once; a wait that runs its full time is followed by the configuration re-read, then the
// next attempt; the end of the run stops the loop.
//
// RetryWithAuthBackoff blocks the calling thread (the agent's main line of control) in the
// hooks' waits; it keeps no state of its own between calls. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"

namespace sv {

// The delay for attempt `n`, counting from 0 (negative counts as 0).
Duration AuthBackoffDelay(int64_t attempt);

// What one authentication attempt reports to the retry loop.
struct AuthAttempt {
  bool ok = false;
  bool give_up = false;
};

// What ended one back-off wait.
enum class AuthWaitEnd {
  kDelayPassed,  // the deadline came
  kStopped,      // the run ended: stop retrying
  kReload,       // a reload was asked for
  kOther,        // another event, already handled by the waiter
};

struct AuthRetryHooks {
  std::function<AuthAttempt()> attempt;
  // Called once after each failed attempt that will be retried, before its waits.
  std::function<void()> on_retry;
  // Waits until the loop clock's monotonic time `until`, or an event, and says which.
  std::function<AuthWaitEnd(MonoTime until)> wait;
  // After a wait that ran its full time, before the next attempt.
  std::function<void()> on_delay_passed;
  // After a reload request, before the next attempt.
  std::function<void()> on_reload;
};

// Attempts until one succeeds or gives up, or a wait reports the end of the run (then the
// last failed attempt is returned).
AuthAttempt RetryWithAuthBackoff(const Clock& clock, const AuthRetryHooks& hooks);

}  // namespace sv
