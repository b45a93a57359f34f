/*
 * Keeps the clock correction in one process-wide atomic and adds it to wall time with
 * SaturatingAdd, so extreme values clamp to the int64_t limits instead of wrapping.
 */
#include "base/corrected_clock.h"

#include <atomic>
#include <limits>

namespace sv {
namespace {
std::atomic<int64_t> correction_ms{0};
}  // namespace

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // Overflow needs a and b to share a sign, so the sign of b picks the limit: positive clamps to
  // max, otherwise to min.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t GetNowMs(const Clock& clock) { return clock.WallNowMs(); }

int64_t CorrectedNowMs(const Clock& clock) {
  return SaturatingAdd(clock.WallNowMs(), correction_ms.load(std::memory_order_acquire));
}

int64_t ClockCorrectionMs() { return correction_ms.load(std::memory_order_acquire); }

void SetClockCorrectionMs(int64_t ms) { correction_ms.store(ms, std::memory_order_release); }

int64_t AddClockCorrectionMs(int64_t delta_ms) {
  int64_t old = correction_ms.load(std::memory_order_acquire);
  int64_t next;
  do {
    next = SaturatingAdd(old, delta_ms);
  } while (!correction_ms.compare_exchange_weak(old, next, std::memory_order_acq_rel));
  return next;
}

}  // namespace sv
