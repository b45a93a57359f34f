// The cloud-corrected clock: wall time in milliseconds plus one process-wide correction (signed
// milliseconds) learnt from heartbeat answers. Only timestamps sent to the cloud use it; times
// compared with file times use the host's wall clock.
//
// The correction starts at 0, lives for the process and is read and changed atomically.
// Additions saturate at the limits of int64_t instead of wrapping.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace sv {

// Unix time in milliseconds.
int64_t GetNowMs(const Clock& clock);
// Unix time in milliseconds plus the correction (saturating).
int64_t CorrectedNowMs(const Clock& clock);

int64_t ClockCorrectionMs();
void SetClockCorrectionMs(int64_t ms);
// Adds a drift delta to the correction; returns the new correction.
int64_t AddClockCorrectionMs(int64_t delta_ms);

// a + b, clamped to the range of int64_t.
int64_t SaturatingAdd(int64_t a, int64_t b);

}  // namespace sv
