// The wait between two failed registrations: 5 s for the first, doubling with each further
// attempt, capped at 10 minutes, without jitter; and a plain retry loop over it.
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace sv {

// The delay for attempt `n`, counting from 0 (negative counts as 0).
Duration AuthBackoffDelay(int64_t attempt);

// What one authentication attempt reports to the retry loop.
struct AuthAttempt {
  bool ok = false;
  bool give_up = false;
};

// Calls `attempt` until it succeeds or gives up. Between two attempts it calls
// `wait(AuthBackoffDelay(n))` with n = 0, 1, 2, ...; a wait that returns false (the run was
// stopped) ends the loop. Returns the last attempt's report.
AuthAttempt RetryWithAuthBackoff(const std::function<AuthAttempt()>& attempt,
                                 const std::function<bool(Duration)>& wait);

}  // namespace sv
