// Tests of the clocks and of Context, which every timed wait goes through.
#include "base/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace sv {
namespace {

using std::chrono::seconds;

TEST(FakeClockTest, AdvanceMovesBothClocksAndSetWallOnlyWall) {
  FakeClock clock;
  MonoTime m0 = clock.MonotonicNow();
  int64_t w0 = clock.WallNowMs();
  // The default wall time, 1577836800 s, is 1577836800000 ms.
  EXPECT_EQ(w0, 1577836800000);
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.MonotonicNow() - m0, std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.WallNowMs(), w0 + 1500);
  // SetWall moves only wall time, so the monotonic difference stays at 1500 ms.
  clock.SetWall(WallTime(seconds(1000)));
  EXPECT_EQ(clock.WallNowMs(), 1000000);
  EXPECT_EQ(clock.MonotonicNow() - m0, std::chrono::milliseconds(1500));
}

TEST(FakeClockTest, SleepEndsOnlyWhenTimeComes) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.SleepFor(seconds(60)));
    woke = true;
  });
  // Advance comes only after the sleeper is inside its wait. Otherwise the sleeper could compute
  // its deadline after the clock had already moved.
  clock.AwaitWaiters(1);
  // 59 s is short of the 60 s deadline, so the sleeper must still be waiting.
  clock.Advance(seconds(59));
  EXPECT_FALSE(woke.load());
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, StopWakesEveryWait) {
  FakeClock clock;
  std::stop_source stop;
  std::vector<std::thread> sleepers;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 4; ++i) {
    sleepers.emplace_back([&] {
      // SleepFor returns false when the stop token ends the wait before its time.
      if (!clock.SleepFor(seconds(3600), stop.get_token())) ++stopped;
    });
  }
  clock.AwaitWaiters(4);
  stop.request_stop();
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(stopped.load(), 4);
}

TEST(FakeClockTest, AdvanceCallsTheWatchesUntilTheyEnd) {
  FakeClock clock;
  int first = 0, second = 0;
  AdvanceWatch a = clock.WatchAdvance([&] { ++first; });
  {
    AdvanceWatch b = clock.WatchAdvance([&] { ++second; });
    clock.Advance(seconds(1));
    // SetWall does not call the watch callbacks, so the counts stay at 1.
    clock.SetWall(WallTime(seconds(5)));  // wall time alone wakes no descriptor wait
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
  }
  clock.Advance(seconds(1));
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1) << "a destroyed watch is not called";

  // After the move, the watch is called once per Advance, not twice.
  AdvanceWatch moved = std::move(a);
  clock.Advance(seconds(1));
  EXPECT_EQ(first, 3) << "a moved watch stays registered once";
  moved.Reset();
  // A second Reset on an ended watch must do nothing.
  moved.Reset();
  clock.Advance(seconds(1));
  EXPECT_EQ(first, 3);

  // The real clock moves by itself: its watch never fires and ends harmlessly.
  AdvanceWatch real = SystemClock().WatchAdvance([&] { ++first; });
  real.Reset();
}

TEST(FakeClockTest, EndingAWatchWaitsForItsRunningCallback) {
  FakeClock clock;
  std::atomic<bool> in_callback{false}, release{false}, ended{false};
  AdvanceWatch watch = clock.WatchAdvance([&] {
    in_callback = true;
    while (!release) std::this_thread::yield();
  });
  // Advance runs the callback on this thread, while holding the clock's watch mutex.
  std::thread mover([&] { clock.Advance(seconds(1)); });
  while (!in_callback) std::this_thread::yield();
  std::thread ender([&] {
    watch.Reset();
    ended = true;
  });
  // If Reset did not wait for the running callback, ended would become true within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // gives Reset a chance to return
  EXPECT_FALSE(ended.load());
  release = true;
  ender.join();
  mover.join();
  EXPECT_TRUE(ended.load());
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(seconds(3600));
  // Cancelling the grandchild does not reach its parent.
  grandchild.Cancel();
  EXPECT_FALSE(child.Done());
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().code(), kContextCanceled);
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(root.Err().ok());
  // A context derived from a cancelled one is done from the start.
  Context late = child.WithCancel();
  EXPECT_TRUE(late.Done()) << "a child of an ended context starts ended";
}

TEST(ContextTest, DeadlinesTakeTheEarlierAndDriveSleep) {
  FakeClock clock;
  Context root = Context::Background(clock);
  Context outer = root.WithTimeout(seconds(10));
  Context inner = outer.WithTimeout(seconds(100));
  // The inner 100 s timeout is capped at the outer 10 s deadline.
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline()) << "a child never outlives its parent";
  std::atomic<bool> slept{true};
  std::thread sleeper([&] { slept = inner.Sleep(seconds(50)); });
  clock.AwaitWaiters(1);
  // 10 s reaches the shared deadline, so the 50 s sleep ends early and returns false.
  clock.Advance(seconds(10));
  sleeper.join();
  EXPECT_FALSE(slept.load()) << "the deadline ended the sleep early";
  EXPECT_EQ(inner.Err().code(), kContextDeadlineExceeded);
  // Deadlines stop at the context they are set on. The root has none, so it stays ok.
  EXPECT_TRUE(root.Err().ok());
}

TEST(ContextTest, CancelFromAnotherThreadWakesSleep) {
  Context root;
  Context ctx = root.WithCancel();
  std::thread sleeper([&] { EXPECT_FALSE(ctx.Sleep(seconds(3600))); });
  // Cancel may run before or after the sleeper starts waiting, and the test expects false in
  // either order.
  ctx.Cancel();
  sleeper.join();
}

TEST(ContextTest, ManyChildrenCreatedAndCancelledConcurrently) {
  Context root;
  Context run = root.WithCancel();
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Context c = run.WithCancel();
        // Cancelling half of the children, while other threads create more, stresses the parent's
        // child bookkeeping.
        if (i % 2) c.Cancel();
      }
      Context last = run.WithCancel();
      // Only run.Cancel below can end this hour-long sleep, which it does by reaching the child.
      last.Sleep(seconds(3600));
      if (last.Done()) ++ended;
    });
  }
  run.Cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), 4);
}

TEST(RealClockTest, UnboundedWaitEndsOnStop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  std::unique_lock lock(mu);
  // With MonoTime::max and a predicate that is never ready, only the stop token can end the wait.
  // The stop may come before the wait starts, and the wait must still return false.
  EXPECT_FALSE(
      SystemClock().WaitUntil(lock, cv, MonoTime::max(), stop.get_token(), [] { return false; }));
  stopper.join();
}

}  // namespace
}  // namespace sv
