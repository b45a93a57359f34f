/*
 * Exercises SorvelStats through its public calls: cumulative counting, non-blocking posts with
 * drop counts, a timed-out snapshot never answering a later one, and the installed counter sink.
 * Counting happens asynchronously on a Worker running Run, so reads poll Snapshot until the
 * expected total has arrived.
 */
#include "cloud/stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/error.h"
#include "base/fake_clock.h"
#include "base/worker.h"

namespace sv::cloud {
namespace {

using std::chrono::milliseconds;

// Waits (for real, briefly) until the worker has counted `total` names.
CounterMap SnapshotWithTotal(SorvelStats& stats, const Context& ctx, uint64_t total) {
  // Post only queues the name, so an early snapshot may predate the counting; after 2000 rounds an
  // empty map is returned, which fails the caller's equality check.
  for (int i = 0; i < 2000; ++i) {
    auto snap = stats.Snapshot(ctx, std::chrono::seconds(5));
    uint64_t sum = 0;
    if (snap) {
      for (const auto& [k, v] : *snap) sum += v;
      if (sum >= total) return *snap;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return {};
}

TEST(StatsTest, CountsAndSnapshotsAreCumulative) {
  SorvelStats stats;
  Context root;
  Worker w = Worker::Start(
      "Stats", [&](const Context& ctx) { stats.Run(ctx); }, root);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stats.Post("heartbeats"));
  ASSERT_TRUE(stats.Post("file_not_found"));
  CounterMap first = SnapshotWithTotal(stats, root, 4);
  EXPECT_EQ(first, (CounterMap{{"file_not_found", 1}, {"heartbeats", 3}}));

  // A snapshot is a copy: counts keep growing and are never reset by being read.
  ASSERT_TRUE(stats.Post("heartbeats"));
  CounterMap second = SnapshotWithTotal(stats, root, 5);
  EXPECT_EQ(second, (CounterMap{{"file_not_found", 1}, {"heartbeats", 4}}));
  // first is an earlier copy, so later counting leaves its value at 3.
  EXPECT_EQ(first.at("heartbeats"), 3u);
  w.Stop();
  w.Join();
  EXPECT_TRUE(w.Finished());
  EXPECT_FALSE(w.Panicked());
}

TEST(StatsTest, PostingNeverBlocksAndCountsDrops) {
  SorvelStats stats;  // no worker: nothing drains the queue
  auto posted = std::async(std::launch::async, [&] {
    int ok = 0;
    // Runs on another thread so a blocking Post would show as the 30 s wait timing out; of 1025
    // posts the first 1000 fill the queue and 25 are dropped.
    for (size_t i = 0; i < SorvelStats::kCounterQueueCapacity + 25; ++i) ok += stats.Post("x");
    return ok;
  });
  ASSERT_EQ(posted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(posted.get(), static_cast<int>(SorvelStats::kCounterQueueCapacity));
  EXPECT_EQ(stats.Dropped(), 25u);
  auto cs = stats.ChannelStatistics();
  EXPECT_EQ(cs.at("data").length, 1000u);
  EXPECT_EQ(cs.at("data").capacity, 1000u);
  EXPECT_TRUE(cs.at("data").full);
  EXPECT_EQ(cs.at("request").capacity, 1u);
  EXPECT_EQ(cs.at("response").capacity, 1u);
  EXPECT_FALSE(cs.at("request").full);
}

TEST(StatsTest, LateAnswerIsNeverTakenForAFreshSnapshot) {
  FakeClock clock;
  Context root = Context::Background(clock);
  SorvelStats stats;
  ASSERT_TRUE(stats.Post("a"));

  // No worker yet: the request stays unanswered and the wait ends after 250 ms of fake time.
  auto timed_out =
      std::async(std::launch::async, [&] { return stats.Snapshot(root, milliseconds(250)); });
  clock.AwaitWaiters(1);
  clock.Advance(milliseconds(249));
  // One ms short of the 250 ms limit, so the snapshot must still be waiting.
  EXPECT_EQ(timed_out.wait_for(milliseconds(20)), std::future_status::timeout);
  clock.Advance(milliseconds(1));
  EXPECT_FALSE(timed_out.get().has_value());

  // The worker now answers the stale request first (with "a" = 1), then counts more.
  Context run = root.WithCancel();
  // The stale request still fills the one-slot request queue, so the worker answers it first.
  Worker w = Worker::Start(
      "Stats", [&](const Context& ctx) { stats.Run(ctx); }, run);
  ASSERT_TRUE(stats.Post("a"));
  ASSERT_TRUE(stats.Post("b"));
  CounterMap fresh;
  for (int i = 0; i < 2000 && fresh.size() < 2; ++i) {
    auto s = stats.Snapshot(root, std::chrono::hours(1));
    // The fake clock no longer moves, so the one-hour wait cannot end by timing out; each result
    // must answer this call's own request number, not the stale one.
    ASSERT_TRUE(s.has_value());  // never the stale answer, never a timeout
    fresh = *s;
    if (fresh.size() < 2) std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(fresh, (CounterMap{{"a", 2}, {"b", 1}}));
  run.Cancel();
  w.Join();
}

TEST(StatsTest, InstalledSinkCountsErrorCodes) {
  SorvelStats stats;
  Context root;
  Worker w = Worker::Start(
      "Stats", [&](const Context& ctx) { stats.Run(ctx); }, root);
  InstallStatsCounterSink(stats);
  (void)NewAgentError("file_race_detected", "test");
  PostCounter("signal_sighup");
  UninstallStatsCounterSink();
  // Posted after uninstalling, so it must be absent from the exact map below.
  PostCounter("not_counted");
  CounterMap snap = SnapshotWithTotal(stats, root, 2);
  EXPECT_EQ(snap, (CounterMap{{"file_race_detected", 1}, {"signal_sighup", 1}}));
}

}  // namespace
}  // namespace sv::cloud
