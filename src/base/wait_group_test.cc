// Tests of the one-time and counting events of the runtime.
#include "base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/notification.h"

namespace sv {
namespace {

using std::chrono::seconds;

TEST(WaitGroupTest, WaitEndsWhenEveryAddedTaskIsDone) {
  WaitGroup wg;
  wg.Wait();  // zero: at once
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  // Adding all eight before any worker starts keeps the count from touching zero while work
  // remains.
  wg.Add(8);
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      ++finished;
      wg.Done();
    });
  }
  // Returns only once each worker's Done has brought the count to zero, so all eight increments
  // are visible.
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : workers) t.join();
}

TEST(WaitGroupTest, WaitWithAContextEndsOnCancelAndDeadline) {
  FakeClock clock;
  struct Case {
    const char* name;
    std::function<void(Context&)> end;  // ends the context from another thread
  } cases[] = {
      {"cancel", [](Context& ctx) { ctx.Cancel(); }},
      {"deadline", [&](Context&) { clock.Advance(seconds(11)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitGroup wg;
    wg.Add();
    Context ctx = Context::Background(clock).WithTimeout(seconds(10));
    std::thread ender([&] {
      // Ending the context only after the waiter blocks checks that a sleeping Wait is woken, not
      // just that an already ended context is seen.
      clock.AwaitWaiters(1);
      c.end(ctx);
    });
    EXPECT_FALSE(wg.Wait(ctx));
    ender.join();
    // A wait that ended with the context leaves the count at one; the Done below then lets a fresh
    // wait succeed.
    EXPECT_EQ(wg.Count(), 1);
    wg.Done();
    EXPECT_TRUE(wg.Wait(Context::Background(clock)));
  }
}

TEST(WaitGroupTest, MoreDoneThanAddCountsFromZero) {
  WaitGroup wg;
  // Done on zero drives the count to -1, which is logged and reset to zero, so Add(2) and one Done
  // leave 1.
  wg.Done();
  EXPECT_EQ(wg.Count(), 0);
  wg.Add(2);
  wg.Done();
  EXPECT_EQ(wg.Count(), 1);
}

// The owner destroys the group as soon as Wait returns, while the last Done may still be
// returning: the sanitizers report any touch of the freed group.
TEST(WaitGroupTest, OwnerMayDestroyTheGroupOnceWaitReturns) {
  for (int i = 0; i < 200; ++i) {
    auto wg = std::make_unique<WaitGroup>();
    wg->Add();
    std::thread last([g = wg.get()] { g->Done(); });
    wg->Wait();
    // Destroyed right after Wait, while the thread's Done may still be returning from the group.
    wg.reset();
    last.join();
  }
}

TEST(NotificationTest, EveryWaitEndsOnceNotified) {
  Notification n;
  EXPECT_FALSE(n.HasBeenNotified());
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      n.Wait();
      ++woke;
    });
  }
  n.Notify();
  n.Notify();  // idempotent
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(n.HasBeenNotified());
  n.Wait();  // a later wait returns at once
  FakeClock clock;
  // Already notified, the context form returns true without waiting.
  EXPECT_TRUE(n.Wait(Context::Background(clock)));
}

TEST(NotificationTest, WaitWithAContextEndsAtTheDeadline) {
  FakeClock clock;
  Notification n;
  Context ctx = Context::Background(clock).WithTimeout(seconds(5));
  std::thread mover([&] {
    // Advancing by exactly the 5 s timeout, only after the waiter blocks, makes the deadline
    // itself end the wait.
    clock.AwaitWaiters(1);
    clock.Advance(seconds(5));
  });
  EXPECT_FALSE(n.Wait(ctx));
  mover.join();
  // Ending by deadline does not mark the notification.
  EXPECT_FALSE(n.HasBeenNotified());
}

TEST(NotificationTest, OwnerMayDestroyItOnceWaitReturns) {
  for (int i = 0; i < 200; ++i) {
    auto n = std::make_unique<Notification>();
    std::thread notifier([p = n.get()] { p->Notify(); });
    n->Wait();
    n.reset();
    notifier.join();
  }
}

}  // namespace
}  // namespace sv
