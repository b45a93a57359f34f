/*
 * Tests ActivityRouter with a fake clock. One test checks the length, capacity and fullness that
 * channelStats reports under each queue name. The others check the closer's order: wait for the
 * run, close `closed`, then drain and close the queues. The two item types the header only names
 * are defined here so the tests can make shared pointers to them.
 */
#include "agent/activity_router.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fake_clock.h"

namespace sv {
namespace scan {
struct CollatableFileState {
  int n = 0;
};
}  // namespace scan
struct ProtectSignalSample {};

namespace {

TEST(ActivityRouterTest, ChannelStatsNamesEveryQueue) {
  ActivityRouter r;
  ASSERT_TRUE(r.fileState.TrySend(std::make_shared<scan::CollatableFileState>()));
  ASSERT_TRUE(r.fileState.TrySend(std::make_shared<scan::CollatableFileState>()));
  for (size_t i = 0; i < ActivityRouter::kQueueCapacity; ++i) {
    ASSERT_TRUE(r.autoRemediation.TrySend(remediation::AutoRemediationResult{}));
  }
  auto stats = r.channelStats();
  ASSERT_EQ(stats.size(), 5u);
  struct Want {
    const char* name;
    size_t length, capacity;
    bool full;
  };
  // Each length follows from the sends above: two file states, and auto-remediation filled to its
  // capacity of 100, which makes it full. The queues nothing was sent to are empty.
  const Want wants[] = {
      {"closed", 0, 0, true},  // an unbuffered signal always counts as full
      {"collator", 2, 100, false},
      {"auto_remediation", 100, 100, true},
      {"protect_signal", 0, 100, false},
      {"queueing_tasks", 0, 100, false},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(stats.count(w.name));
    EXPECT_EQ(stats[w.name].length, w.length);
    EXPECT_EQ(stats[w.name].capacity, w.capacity);
    EXPECT_EQ(stats[w.name].full, w.full);
  }
}

TEST(ActivityRouterTest, CloserWaitsForTheRunThenLetsQueuesDrain) {
  FakeClock clock;
  ActivityRouter r;
  Context root = Context::Background(clock);
  Context run = root.WithCancel();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.fileState.TrySend(std::make_shared<scan::CollatableFileState>()));
  }
  Worker closer = r.StartCloser(run, clock);
  // Returns once the closer is blocked in its clock wait, so the check below sees the router while
  // the run still lives, not before the closer has started.
  clock.AwaitWaiters(1);
  EXPECT_FALSE(r.closed.Closed());  // nothing happens while the run lives

  run.Cancel();
  for (int i = 0; i < 5000 && !r.closed.Closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(r.closed.Closed());
  // The closer now polls the non-empty file-state queue every 10 ms.
  clock.AwaitWaiters(1);
  EXPECT_FALSE(r.fileState.Closed());
  // A consumer drains it: the queued items are still delivered, then the queue closes.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.fileState.TryReceive().has_value());
  // Wakes the 10 ms drain sleep. The queue is now empty, so it is closed, and the two other
  // queues, never filled, close without sleeping.
  clock.Advance(std::chrono::milliseconds(10));
  closer.Join();
  EXPECT_TRUE(r.fileState.Closed());
  EXPECT_TRUE(r.autoRemediation.Closed());
  EXPECT_TRUE(r.protectSignalSample.Closed());
  // Producers of an ended run fail quietly.
  EXPECT_FALSE(r.fileState.TrySend(std::make_shared<scan::CollatableFileState>()));
  EXPECT_FALSE(r.autoRemediation.Send(remediation::AutoRemediationResult{}, root));
}

TEST(ActivityRouterTest, UndrainedQueueIsClosedAfterOneSecond) {
  FakeClock clock;
  ActivityRouter r;
  ASSERT_TRUE(r.protectSignalSample.TrySend(std::make_shared<ProtectSignalSample>()));
  std::thread t([&] { r.CloseAndDrain(clock); });
  // The drain limit is one second past the start. After 99 steps of 10 ms the clock stands at 990
  // ms, still short of it, so the closer sleeps again; the 100th step below reaches the limit and
  // the queue is closed with its item still in it.
  for (int i = 0; i < 99; ++i) {
    clock.AwaitWaiters(1);
    EXPECT_FALSE(r.protectSignalSample.Closed());
    clock.Advance(std::chrono::milliseconds(10));
  }
  clock.AwaitWaiters(1);
  clock.Advance(std::chrono::milliseconds(10));
  t.join();
  EXPECT_TRUE(r.protectSignalSample.Closed());
  EXPECT_EQ(r.protectSignalSample.Len(), 1u);  // left for the receiver to see, then nullopt
}

}  // namespace
}  // namespace sv
