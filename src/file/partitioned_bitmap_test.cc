/*
 * Drives PartitionedBitmap with a FakeClock: tests advance fake time and then poll in real time
 * until the rotation worker has acted. Before each Advance they wait until the worker is blocked
 * in the clock's wait. That way the advance is seen by a waiting worker instead of racing with it.
 */
#include "file/partitioned_bitmap.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fake_clock.h"

namespace sv {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class PartitionedBitmapTest : public ::testing::Test {
 protected:
  std::unique_ptr<PartitionedBitmap> New(Duration window) {
    return std::make_unique<PartitionedBitmap>(window, clock_, Context::Background(clock_));
  }
  // Waits (for real, briefly) until the worker has made `n` rotations and sits in its wait.
  void AwaitRotations(const PartitionedBitmap& b, uint64_t n) {
    // Polls for up to about five seconds of real time before the assertion fails.
    for (int i = 0; i < 5000 && b.Rotations() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(b.Rotations(), n);
    // Also waits until the worker is back in its wait, so the next Advance does not race with it.
    clock_.AwaitWaiters(1);
  }
  FakeClock clock_;
};

TEST_F(PartitionedBitmapTest, KeyIsKnownForOneToTwoWindows) {
  auto b = New(seconds(10));
  // The worker must be waiting before time moves, or the Rotations check below could race.
  clock_.AwaitWaiters(1);
  b->Add(1);
  clock_.Advance(seconds(9));
  EXPECT_EQ(b->Rotations(), 0u);  // the worker has no reason to wake yet

  clock_.Advance(seconds(1));
  AwaitRotations(*b, 1);
  EXPECT_TRUE(b->Contains(1));  // now in the previous generation
  b->Add(2);
  EXPECT_EQ(b->GetCardinality(), 2u);

  // Key 1 was only in previous_, so this rotation drops it.
  clock_.Advance(seconds(10));
  AwaitRotations(*b, 2);
  EXPECT_FALSE(b->Contains(1));
  EXPECT_TRUE(b->Contains(2));

  clock_.Advance(seconds(10));
  AwaitRotations(*b, 3);
  EXPECT_FALSE(b->Contains(2));
  EXPECT_EQ(b->GetCardinality(), 0u);
  b->Close();
  // The second Close checks that it is idempotent.
  b->Close();
}

TEST_F(PartitionedBitmapTest, ShorterWindowCountsFromTheLastRotation) {
  auto b = New(seconds(100));
  clock_.AwaitWaiters(1);
  // Trace: the window is set at t=10 s and due stays 0 + 20 = 20 s, so t=19 s gives no rotation
  // and t=20 s does.
  clock_.Advance(seconds(10));
  b->SetTimeWindow(seconds(20));
  EXPECT_EQ(b->TimeWindow(), seconds(20));
  clock_.AwaitWaiters(1);
  clock_.Advance(seconds(9));
  EXPECT_EQ(b->Rotations(), 0u);
  clock_.Advance(seconds(1));  // 20 s since start, not 20 s since the change
  AwaitRotations(*b, 1);

  // A window already overdue when set rotates at once.
  clock_.Advance(seconds(15));
  // After the rotation at t=20 s, t=35 s is 15 s later, already past a 5 s window, so the wake
  // alone triggers the rotation.
  b->SetTimeWindow(seconds(5));
  AwaitRotations(*b, 2);
}

TEST_F(PartitionedBitmapTest, NonPositiveWindowMeansFortyEightHours) {
  EXPECT_EQ(HighThroughputWindow(0), hours(48));
  EXPECT_EQ(HighThroughputWindow(-5), hours(48));
  EXPECT_EQ(HighThroughputWindow(3600), hours(1));
  auto b = New(Duration::zero());
  EXPECT_EQ(b->TimeWindow(), hours(48));
  // Sanitize applies to SetTimeWindow as well as to the constructor.
  b->SetTimeWindow(-seconds(1));
  EXPECT_EQ(b->TimeWindow(), hours(48));
  clock_.AwaitWaiters(1);
  clock_.Advance(hours(47));
  EXPECT_EQ(b->Rotations(), 0u);
  clock_.Advance(hours(1));
  AwaitRotations(*b, 1);
}

TEST_F(PartitionedBitmapTest, FiguresSumBothGenerations) {
  auto b = New(hours(1));
  EXPECT_EQ(b->GetSizeInBytes(), 8u);  // one empty bitmap
  b->Add(1);
  b->Add(2);
  b->Rotate();
  // 0x30000 lies in a different 64K chunk than 1 and 2, so current_ holds it alone in one
  // container.
  b->Add(0x30000);
  EXPECT_EQ(b->GetCardinality(), 3u);
  // current: 8 + (2 + 2); previous: 8 + (4 + 2)
  EXPECT_EQ(b->GetSizeInBytes(), 12u + 14u);
  EXPECT_TRUE(b->Contains(2));
  EXPECT_TRUE(b->Contains(0x30000));
  EXPECT_FALSE(b->Contains(3));
}

TEST_F(PartitionedBitmapTest, ParentContextEndsTheWorker) {
  Context parent = Context::Background(clock_).WithCancel();
  PartitionedBitmap b(seconds(10), clock_, parent);
  clock_.AwaitWaiters(1);
  parent.Cancel();
  // Cancelling the parent ends the worker's wait; the clock's waiter count falling to 0 shows the
  // loop has returned.
  for (int i = 0; i < 5000 && clock_.Waiters() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(clock_.Waiters(), 0u);
  clock_.Advance(seconds(30));
  // With no worker left, advancing past the window never rotates.
  EXPECT_EQ(b.Rotations(), 0u);
}

}  // namespace
}  // namespace sv
