#include "protect/log_monitor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "base/json_writer.h"
#include "base/worker.h"

namespace sv::protect {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class LogMonitorTest : public ::testing::Test {
 protected:
  LogMonitorTest() : monitor_(clock_, [this] { return limits_; }) {}
  ~LogMonitorTest() override { StopWorker(); }

  void StartWorker() {
    worker_ = Worker::Start(
        "LogMonitor", [this](const Context& ctx) { monitor_.Run(ctx); },
        Context::Background(clock_));
  }
  void StopWorker() {
    worker_.Stop();
    worker_.Join();
  }
  // A snapshot through the request queue; optionally purging (with an acknowledgement when
  // `ack` is given).
  std::vector<LogEntry> Snapshot(bool purge = false, std::shared_ptr<Channel<bool>> ack = nullptr,
                                 std::shared_ptr<Channel<bool>> result = nullptr) {
    // Inputs already queued are taken first: one wait serves one case, and the worker serves
    // its cases in turn.
    for (Context wait = Context().WithTimeout(seconds(10));
         monitor_.InputStats().length > 0 && !wait.Done();) {
      wait.Sleep(std::chrono::milliseconds(1));
    }
    auto response = std::make_shared<Channel<std::vector<LogEntry>>>(1);
    LogMonitorRequest r{purge, response, ack, result};
    Context wait = Context().WithTimeout(seconds(10));
    while (!monitor_.Request(r)) {
      if (wait.Done()) return {};
      wait.Sleep(std::chrono::milliseconds(1));
    }
    return response->Receive(wait).value_or(std::vector<LogEntry>{});
  }
  static AgentError Err(std::string_view text) { return MakeAgentError("e", text); }

  FakeClock clock_;
  LogMonitorLimits limits_;
  LogMonitor monitor_;
  Worker worker_;
};

// A flood of failures while the worker is busy costs the posters nothing: the queue stays at
// its capacity, the rest is dropped and counted.
TEST_F(LogMonitorTest, FloodStaysBounded) {
  CounterCapture counters;
  int accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    accepted += monitor_.Post("flood_" + std::to_string(i % 70), Err("x")) ? 1 : 0;
  }
  EXPECT_EQ(accepted, static_cast<int>(LogMonitor::kInputCapacity));
  EXPECT_EQ(counters.Count("log_monitor_input_dropped"), 4000);
  EXPECT_EQ(monitor_.InputStats().length, LogMonitor::kInputCapacity);

  StartWorker();
  std::vector<LogEntry> snap = Snapshot();
  EXPECT_EQ(snap.size(), static_cast<size_t>(LogMonitor::kDefaultEntryLimit));
  int64_t total = 0;
  for (const LogEntry& e : snap) {
    EXPECT_LE(e.recent.size(), static_cast<size_t>(LogMonitor::kDefaultContextLimit));
    total += e.count;
  }
  EXPECT_LE(total, 1000);
}

TEST_F(LogMonitorTest, GroupsByMessageKeepingTheLatestContexts) {
  StartWorker();
  for (int i = 1; i <= 6; ++i) {
    clock_.Advance(seconds(1));
    monitor_.Post(NewLogMonitorInput("same", "ctx" + std::to_string(i), Err(std::to_string(i))));
    Snapshot();  // taken at this clock reading
  }
  auto snap = Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].count, 6);
  ASSERT_EQ(snap[0].recent.size(), 5u);
  EXPECT_EQ(snap[0].recent.front().context, "ctx2");
  EXPECT_EQ(snap[0].recent.back().error, "e: 6");
  EXPECT_EQ(snap[0].last_seen - snap[0].first_seen, 5000);
  JsonWriter w;
  snap[0].recent.back().ToJson(w);
  EXPECT_EQ(w.Take(), R"({"context":"Y3R4Ng==","error":"e: 6"})");
}

// The 51st distinct message evicts the least recently seen one.
TEST_F(LogMonitorTest, EvictsTheLeastRecentlySeen) {
  StartWorker();
  for (int i = 0; i < 50; ++i) {
    clock_.Advance(seconds(1));
    monitor_.Post("m" + std::to_string(i), Err(""));
    Snapshot();  // seen at this clock reading
  }
  clock_.Advance(seconds(1));
  monitor_.Post("m0", Err(""));  // m1 is now the least recently seen
  Snapshot();
  clock_.Advance(seconds(1));
  monitor_.Post("m50", Err(""));
  auto snap = Snapshot();
  ASSERT_EQ(snap.size(), 50u);
  std::set<std::string> names;
  for (const LogEntry& e : snap) names.insert(e.message);
  EXPECT_TRUE(names.contains("m0"));
  EXPECT_FALSE(names.contains("m1"));
  EXPECT_TRUE(names.contains("m50"));
}

TEST_F(LogMonitorTest, PurgesOnlyWhatWasTakenAndOnlyWhenAcknowledged) {
  CounterCapture counters;
  StartWorker();
  monitor_.Post("a", Err(""));
  ASSERT_EQ(Snapshot().size(), 1u);

  // No acknowledgement within 250 ms: nothing is purged.
  auto ack = std::make_shared<Channel<bool>>(1);
  auto result = std::make_shared<Channel<bool>>(1);
  ASSERT_EQ(Snapshot(true, ack, result).size(), 1u);
  std::optional<bool> purged;
  for (Context wait = Context().WithTimeout(seconds(10)); !purged && !wait.Done();
       wait.Sleep(std::chrono::milliseconds(1))) {
    clock_.Advance(LogMonitor::kAckWait);
    purged = result->TryReceive();
  }
  EXPECT_EQ(purged, std::optional<bool>(false));
  EXPECT_EQ(counters.Count("log_monitor_purge_snapshot_timeout"), 1);
  ASSERT_EQ(Snapshot().size(), 1u);

  // Acknowledged: the snapshot's entries go.
  ASSERT_TRUE(ack->TrySend(true));
  ASSERT_EQ(Snapshot(true, ack, result).size(), 1u);
  EXPECT_EQ(result->Receive(Context().WithTimeout(seconds(10))), std::optional<bool>(true));
  EXPECT_EQ(Snapshot().size(), 0u);

  // Without an acknowledgement queue the purge is immediate.
  monitor_.Post("b", Err(""));
  ASSERT_EQ(Snapshot(true, nullptr, result).size(), 1u);
  EXPECT_EQ(result->Receive(Context().WithTimeout(seconds(10))), std::optional<bool>(true));
  EXPECT_EQ(Snapshot().size(), 0u);
  EXPECT_EQ(counters.Count("log_monitor_purged"), 2);
}

TEST_F(LogMonitorTest, EntriesUnseenForADayExpire) {
  StartWorker();
  monitor_.Post("old", Err(""));
  ASSERT_EQ(Snapshot().size(), 1u);  // seen at this clock reading
  for (int h = 0; h < 23; ++h) clock_.Advance(hours(1));
  monitor_.Post("young", Err(""));
  ASSERT_EQ(Snapshot().size(), 2u);
  std::vector<LogEntry> snap;
  for (int h = 0; h < 3; ++h) {
    clock_.Advance(hours(1));
    snap = Snapshot();
  }
  Context wait = Context().WithTimeout(seconds(10));
  while (snap.size() != 1 && !wait.Done()) {
    wait.Sleep(std::chrono::milliseconds(2));
    snap = Snapshot();
  }
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].message, "young");
}

}  // namespace
}  // namespace sv::protect
