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

}  // namespace sv

namespace sv {

AuthAttempt RetryWithAuthBackoff(const std::function<AuthAttempt()>& attempt,
                                 const std::function<bool(Duration)>& wait) {
  for (int64_t n = 0;; ++n) {
    AuthAttempt a = attempt();
    if (a.ok || a.give_up) return a;
    if (!wait(AuthBackoffDelay(n))) return a;
  }
}

}  // namespace sv
