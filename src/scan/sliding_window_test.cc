#include "scan/sliding_window.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/fake_clock.h"

namespace sv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A wall time on an exact window boundary, so tests can place events on either side of one.
WallTime Boundary() { return WallTime(seconds(1'700'000'000)); }

TEST(SlidingWindowCounterTest, CountAndAddStopsAtTheLimitWithinRetention) {
  FakeClock clock(Boundary());
  SlidingWindowCounter c(seconds(1), seconds(10), clock);
  const WallTime t = Boundary() + milliseconds(200);
  EXPECT_TRUE(c.CountAndAdd(t, 3));
  EXPECT_TRUE(c.CountAndAdd(t + seconds(2), 3));
  EXPECT_TRUE(c.CountAndAdd(t + seconds(4), 3));
  EXPECT_FALSE(c.CountAndAdd(t + seconds(5), 3));
  // Once the first event's window has left the retention period there is room again.
  EXPECT_TRUE(c.CountAndAdd(t + seconds(11), 3));
  EXPECT_FALSE(c.CountAndAdd(t + seconds(11), 3));
}

TEST(SlidingWindowCounterTest, WindowEdges) {
  FakeClock clock(Boundary());
  SlidingWindowCounter c(seconds(1), seconds(3), clock);
  // The last nanosecond of one window and the first of the next are different windows.
  c.AddEvent(Boundary() - std::chrono::nanoseconds(1));
  c.AddEvent(Boundary());
  c.AddEvent(Boundary() + milliseconds(999));
  auto [count, span] = c.CountWithSpan();
  EXPECT_EQ(count, 3);
  EXPECT_EQ(span, seconds(1));
  struct Case {
    Duration advance;
    int64_t count;
    Duration span;
  };
  // Retention 3 s: from now - 3 s (truncated) to now, inclusive of both windows.
  const std::vector<Case> cases = {
      {seconds(2), 3, seconds(1)},  // now = B+2 s: windows B-1 .. B+2
      {seconds(1), 2, seconds(0)},  // now = B+3 s: window B-1 dropped from the sum
      {seconds(3), 0, seconds(0)},  // now = B+6 s: everything outside
  };
  for (const auto& tc : cases) {
    clock.Advance(tc.advance);
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(clock.WallNow() - Boundary()).count());
    auto [n, s] = c.CountWithSpan();
    EXPECT_EQ(n, tc.count);
    EXPECT_EQ(s, tc.span);
    EXPECT_EQ(c.Count(), tc.count);
  }
}

TEST(SlidingWindowCounterTest, DecrementNeverGoesBelowZeroAndResetDropsAll) {
  FakeClock clock(Boundary());
  SlidingWindowCounter c(milliseconds(100), seconds(1), clock);
  c.AddEvent(Boundary());
  c.Decrement(Boundary());
  c.Decrement(Boundary());
  EXPECT_EQ(c.Count(), 0);
  c.AddEvent(Boundary());
  EXPECT_EQ(c.Count(), 1);
  c.Decrement(Boundary() + milliseconds(500));  // another window: nothing to take
  EXPECT_EQ(c.Count(), 1);
  c.AddEvent(Boundary() + milliseconds(50));
  c.Reset();
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.RetentionPeriod(), seconds(1));
}

TEST(SlidingWindowCounterTest, ConcurrentCountAndAddNeverExceedsTheLimit) {
  FakeClock clock(Boundary());
  SlidingWindowCounter c(seconds(1), seconds(60), clock);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (c.CountAndAdd(Boundary(), 100)) accepted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 100);
  EXPECT_EQ(c.Count(), 100);
}

}  // namespace
}  // namespace sv
