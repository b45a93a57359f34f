/*
 * Tests timers and the wait set: one-shot and periodic firing, stop and re-arm, serving channels,
 * fairness, the context winning over ready cases, time limits, removal, and many producers feeding
 * one waiting thread. Fake-clock tests call AwaitWaiters before each Advance, so time moves only
 * while the waiter is blocked.
 */
#include "base/wait_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/timer.h"

namespace sv {
namespace {

using std::chrono::seconds;

TEST(TimerTest, FiresOnceAtItsTime) {
  FakeClock clock;
  Timer t(clock);
  EXPECT_FALSE(t.TryFire()) << "a disarmed timer never fires";
  t.Reset(seconds(10));
  clock.Advance(seconds(9));
  EXPECT_FALSE(t.TryFire());
  clock.Advance(seconds(1));
  EXPECT_TRUE(t.TryFire());
  EXPECT_FALSE(t.TryFire()) << "a firing is taken once";
  EXPECT_FALSE(t.Deadline().has_value());
}

TEST(TimerTest, PeriodicSkipsMissedPeriodsKeepingPhase) {
  FakeClock clock;
  MonoTime start = clock.MonotonicNow();
  auto t = Timer::Periodic(clock, seconds(10));
  // At 35 s three periods are due, yet only one firing is taken and the next deadline stays on the
  // 10 s grid at 40 s.
  clock.Advance(seconds(35));
  EXPECT_TRUE(t->TryFire());
  EXPECT_FALSE(t->TryFire()) << "missed periods are not a burst";
  EXPECT_EQ(*t->Deadline(), start + seconds(40));
  clock.Advance(seconds(5));
  EXPECT_TRUE(t->TryFire());
  EXPECT_EQ(*t->Deadline(), start + seconds(50));
}

TEST(TimerTest, StopAndResetDiscardPendingFiring) {
  FakeClock clock;
  Timer t(clock);
  t.Reset(seconds(1));
  clock.Advance(seconds(2));
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.TryFire());
  EXPECT_FALSE(t.Stop());
  t.Reset(seconds(1));
  clock.Advance(seconds(2));
  // Re-arming drops the firing that was already due.
  t.Reset(seconds(5));  // re-armed before the due firing was taken
  EXPECT_FALSE(t.TryFire());
}

// A waiter blocked on a timer that another thread re-arms wakes once, at the new time.
TEST(TimerTest, RearmFromAnotherThreadFiresOnceAtNewTime) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  Timer t(clock);
  t.Reset(seconds(10));
  MonoTime start = clock.MonotonicNow();
  std::atomic<int> fired{0};
  std::atomic<int64_t> fired_at{0};
  std::thread waiter([&] {
    while (t.Wait(ctx)) {
      fired_at = (clock.MonotonicNow() - start).count();
      ++fired;
    }
  });
  clock.AwaitWaiters(1);
  // Re-armed to 30 s while the waiter sleeps on the 10 s deadline.
  std::thread rearm([&] { t.Reset(seconds(30)); });
  rearm.join();
  clock.Advance(seconds(10));
  EXPECT_EQ(fired.load(), 0) << "the old time must not fire";
  clock.Advance(seconds(20));
  while (fired.load() == 0) std::this_thread::yield();
  // The firing at 30 s has been seen; a further 100 s before the cancel checks that no second
  // firing follows.
  clock.Advance(seconds(100));
  ctx.Cancel();
  waiter.join();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(fired_at.load(), std::chrono::nanoseconds(seconds(30)).count());
}

TEST(WaitSetTest, ServesReadyChannelAndPassesItem) {
  Context ctx;
  Channel<int> a(1), b(1);
  WaitSet ws(ctx);
  int got_a = 0, got_b = 0;
  size_t ia = ws.OnReceive<int>(a, [&](std::optional<int> v) { got_a = v.value_or(-1); });
  size_t ib = ws.OnReceive<int>(b, [&](std::optional<int> v) { got_b = v.value_or(-1); });
  ASSERT_TRUE(b.TrySend(5));
  EXPECT_EQ(ws.Wait(), ib);
  EXPECT_EQ(got_b, 5);
  EXPECT_EQ(got_a, 0);
  // Closing makes `a` ready with nothing in its slot, so its handler sees nullopt.
  a.Close();
  EXPECT_EQ(ws.Wait(), ia);
  EXPECT_EQ(got_a, -1) << "a closed channel's handler gets nullopt";
}

TEST(WaitSetTest, WakesOnSendFromAnotherThread) {
  Context ctx;
  Channel<int> ch(1);
  WaitSet ws(ctx);
  int got = 0;
  ws.OnReceive<int>(ch, [&](std::optional<int> v) { got = *v; });
  std::thread sender([&] { ASSERT_TRUE(ch.Send(42, ctx)); });
  EXPECT_EQ(ws.Wait(), 0u);
  sender.join();
  EXPECT_EQ(got, 42);
}

TEST(WaitSetTest, ServesBusySourcesInTurn) {
  Context ctx;
  Channel<int> a(10), b(10);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a.TrySend(i));
    ASSERT_TRUE(b.TrySend(i));
  }
  WaitSet ws(ctx);
  int na = 0, nb = 0;
  ws.OnReceive<int>(a, [&](std::optional<int>) { ++na; });
  ws.OnReceive<int>(b, [&](std::optional<int>) { ++nb; });
  // Both channels stay ready and the scan start moves past each served case, so ten waits
  // alternate five and five.
  for (int i = 0; i < 10; ++i) ws.Wait();
  EXPECT_EQ(na, 5);
  EXPECT_EQ(nb, 5);
}

TEST(WaitSetTest, ContextStopWakesWaitAndWinsOverReadyCases) {
  Context root;
  Context ctx = root.WithCancel();
  Channel<int> ch(1);
  WaitSet ws(ctx);
  ws.OnReceive<int>(ch, [](std::optional<int>) {});
  std::thread stopper([&] { ctx.Cancel(); });
  EXPECT_EQ(ws.Wait(), WaitSet::kDone);
  stopper.join();
  ASSERT_TRUE(ch.TrySend(1));
  // A ready item does not matter once the context has ended: the context is checked before any
  // poll.
  EXPECT_EQ(ws.Wait(), WaitSet::kDone);
}

// Timers, the deadline of the context and the time limit all run on the fake clock.
TEST(WaitSetTest, TimersAndLimitsOnFakeClock) {
  FakeClock clock;
  Context ctx = Context::Background(clock).WithTimeout(seconds(100));
  Timer tick(clock), other(clock);
  tick.Reset(seconds(10));
  other.Reset(seconds(50));
  WaitSet ws(ctx);
  std::vector<size_t> order;
  std::atomic<int> results{0};
  size_t it = ws.OnTimer(tick, [] {});
  size_t io = ws.OnTimer(other, [] {});
  std::thread waiter([&] {
    // The limit falls at 5 s, before any timer is due.
    order.push_back(ws.WaitUntil(clock.MonotonicNow() + seconds(5)));
    ++results;
    for (int i = 0; i < 3; ++i) {
      order.push_back(ws.Wait());
      ++results;
    }
  });
  // Move time to each event only once the waiter sits in its wait again.
  const int kSteps[] = {5, 5, 40, 50};
  // The clock reaches 5, 10, 50 and 100 s: the limit, then tick, then other, then the context's
  // 100 s timeout.
  for (int i = 0; i < 4; ++i) {
    clock.AwaitWaiters(1);
    clock.Advance(seconds(kSteps[i]));
    while (results.load() < i + 1) std::this_thread::yield();
  }
  waiter.join();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], WaitSet::kTimeout);
  EXPECT_EQ(order[1], it);
  EXPECT_EQ(order[2], io);
  EXPECT_EQ(order[3], WaitSet::kDone) << "the context's deadline ends the wait";
}

TEST(WaitSetTest, RemovedCaseIsNotServed) {
  Context ctx;
  Channel<int> a(1), b(1);
  WaitSet ws(ctx);
  size_t ia = ws.OnReceive<int>(a, [](std::optional<int>) {});
  size_t ib = ws.OnReceive<int>(b, [](std::optional<int>) {});
  a.Close();
  // A closed channel stays ready; once removed, it no longer shadows b.
  ws.Remove(ia);
  ASSERT_TRUE(b.TrySend(1));
  EXPECT_EQ(ws.Wait(), ib);
  // With nothing ready and a limit of now, the wait returns kTimeout without sleeping.
  EXPECT_EQ(ws.WaitUntil(ctx.clock().MonotonicNow()), WaitSet::kTimeout);
}

// Producers feed two channels while one thread selects over both until both close: every item is
// received exactly once and no wake-up is lost.
TEST(WaitSetTest, ConcurrentProducersNoLostItemsOrWakeups) {
  constexpr int kItems = 4000;
  Context ctx;
  Channel<int> a(4), b(4);
  std::vector<int> seen(2 * kItems, 0);
  int open = 2;
  WaitSet ws(ctx);
  size_t ia = 0, ib = 0;
  // The index is known only after OnReceive returns, so each handler reads it through a reference
  // to ia or ib.
  auto handler = [&](size_t& index) {
    return [&](std::optional<int> v) {
      if (v) {
        ++seen[*v];
      } else {
        --open;
        // Disabling a closed channel keeps it from being served again, since it would stay ready
        // forever.
        ws.Remove(index);
      }
    };
  };
  ia = ws.OnReceive<int>(a, handler(ia));
  ib = ws.OnReceive<int>(b, handler(ib));
  std::thread pa([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(a.Send(i, ctx));
    a.Close();
  });
  std::thread pb([&] {
    // Values of b start at kItems, so each item has its own slot in seen.
    for (int i = kItems; i < 2 * kItems; ++i) ASSERT_TRUE(b.Send(i, ctx));
    b.Close();
  });
  while (open > 0) ws.Wait();
  pa.join();
  pb.join();
  for (int i = 0; i < 2 * kItems; ++i) ASSERT_EQ(seen[i], 1) << i;
}

}  // namespace
}  // namespace sv
