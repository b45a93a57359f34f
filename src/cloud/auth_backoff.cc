/*
 * Computes the back-off delay and drives registration attempts through hooks the caller supplies,
 * so the waiting, the events and the clock stay outside this loop.
 */
#include "cloud/auth_backoff.h"

#include <chrono>

namespace sv {

Duration AuthBackoffDelay(int64_t attempt) {
  constexpr auto kFirst = std::chrono::seconds(5);
  constexpr auto kCap = std::chrono::minutes(10);
  if (attempt < 0) attempt = 0;
  // 5 s × 2^7 already passes the cap; stopping there keeps the shift from overflowing.
  if (attempt >= 7) return kCap;
  const auto d = kFirst * (int64_t{1} << attempt);
  return d < kCap ? Duration(d) : Duration(kCap);
}

AuthAttempt RetryWithAuthBackoff(const Clock& clock, const AuthRetryHooks& hooks) {
  int64_t step = 0;
  for (;;) {
    AuthAttempt a = hooks.attempt();
    if (a.ok || a.give_up) return a;
    if (hooks.on_retry) hooks.on_retry();
    // An event the waiter already handled (kOther) leaves `again` false, so another wait follows
    // on the next step. For example, kOther during the 20 s wait makes the next wait 40 s.
    for (bool again = false; !again;) {
      switch (hooks.wait(clock.MonotonicNow() + AuthBackoffDelay(step++))) {
        case AuthWaitEnd::kDelayPassed:
          if (hooks.on_delay_passed) hooks.on_delay_passed();
          again = true;
          break;
        case AuthWaitEnd::kStopped:
          return a;
        case AuthWaitEnd::kReload:
          if (hooks.on_reload) hooks.on_reload();
          // Back to step 0, so the wait after the next failure is 5 s again.
          step = 0;
          again = true;
          break;
        case AuthWaitEnd::kOther:
          break;
      }
    }
  }
}

}  // namespace sv
