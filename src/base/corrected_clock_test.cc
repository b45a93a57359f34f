/*
 * Checks the process-wide clock correction: CorrectedNowMs adds it to the clock's wall
 * milliseconds, additions saturate at the int64 limits, and concurrent additions are all kept. The
 * correction is shared by every test in the process, so each test resets it to 0 when it ends.
 */
#include "base/corrected_clock.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "base/fake_clock.h"

namespace sv {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(CorrectedClockTest, AddsCorrectionToWallMs) {
  FakeClock clock(WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  SetClockCorrectionMs(0);
  EXPECT_EQ(GetNowMs(clock), 1'700'000'000'123);
  EXPECT_EQ(CorrectedNowMs(clock), 1'700'000'000'123);
  // AddClockCorrectionMs returns the new total: 0 + (-1500) = -1500.
  EXPECT_EQ(AddClockCorrectionMs(-1500), -1500);
  EXPECT_EQ(CorrectedNowMs(clock), 1'700'000'000'123 - 1500);
  // Only CorrectedNowMs applies the correction; GetNowMs still reads the fake clock's raw wall
  // time.
  EXPECT_EQ(GetNowMs(clock), 1'700'000'000'123) << "the host clock is never corrected";
  SetClockCorrectionMs(0);
}

TEST(CorrectedClockTest, SaturatingAdd) {
  struct Case {
    int64_t a, b, want;
  };
  // Overflowing sums clamp to kMax or kMin, while sums that fit stay exact. For example, kMin +
  // kMax = -1 does not overflow.
  const Case cases[] = {{1, 2, 3},        {kMax, 1, kMax}, {kMax - 1, 1, kMax}, {kMin, -1, kMin},
                        {kMin, kMax, -1}, {-5, 5, 0},      {kMax, kMax, kMax},  {kMin, kMin, kMin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.want);
  }
  // (kMax - 10) + 100 overflows, so the stored correction clamps to kMax. Adding that to the fake
  // clock's wall milliseconds clamps again, to kMax.
  SetClockCorrectionMs(kMax - 10);
  EXPECT_EQ(AddClockCorrectionMs(100), kMax);
  FakeClock clock;
  EXPECT_EQ(CorrectedNowMs(clock), kMax);
  SetClockCorrectionMs(0);
}

TEST(CorrectedClockTest, ConcurrentDeltasAllCount) {
  SetClockCorrectionMs(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) AddClockCorrectionMs(i % 2 ? 3 : -1);
    });
  }
  for (auto& t : threads) t.join();
  // Each thread adds +3 for its 500 odd i and -1 for its 500 even i, which is 1000 per thread.
  // With four threads that is 4000, and it holds only if no addition is lost.
  EXPECT_EQ(ClockCorrectionMs(), 4 * 500 * 2);
  SetClockCorrectionMs(0);
}

}  // namespace
}  // namespace sv
