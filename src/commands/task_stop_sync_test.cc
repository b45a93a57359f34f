/*
 * Tests the stop_sync handler against a real RunningTaskRegistry driven by a fake clock. Each test
 * registers running commands and runs the handler on its own thread. When syncs are expected to
 * end, the test waits for the handler to block on the clock, then advances it by the wind-down
 * period so the join can finish. The checks cover which contexts are cancelled, the terminated
 * count, and whether the settings produce a response.
 */
#include "commands/task_stop_sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fake_clock.h"
#include "commands/task_processor.h"

namespace sv::commands {
namespace {

class StopSyncTest : public ::testing::Test {
 protected:
  // Registers a command and returns its context.
  Context Add(const std::string& id, const std::string& name, bool can_terminate = true) {
    RunningTask t;
    t.task = name;
    t.can_terminate = can_terminate;
    t.ctx = Context::Background(clock_).WithCancel();
    // The registry key joins id and name, so one id under different task names gives distinct
    // entries.
    registry_.Register(id + "-" + name, t);
    return t.ctx;
  }
  static TaskObj Command(std::optional<nlohmann::json> settings) {
    TaskObj t;
    t.task = "stop_sync";
    t.raw_trace = R"({"id":"t-stop"})";
    t.trace.id = "t-stop";
    t.settings = std::move(settings);
    return t;
  }
  // Runs the handler; when syncs are terminated, lets the wind-down pass on the fake clock.
  std::vector<TaskResponse> Run(const TaskObj& cmd, bool expect_wind_down) {
    std::vector<TaskResponse> out;
    std::thread handler([&] {
      HandleStopSync(
          Context::Background(clock_), cmd,
          [&](const Context& ctx) { return registry_.TerminateInFlightSyncs(AllSyncs, ctx); },
          [&](TaskResponse r) { out.push_back(std::move(r)); }, clock_);
    });
    if (expect_wind_down) {
      // Blocks until one waiter sits on the fake clock, so the advance lands on the handler's
      // wind-down wait rather than before it.
      clock_.AwaitWaiters(1);
      clock_.Advance(kSyncWindDown);
    }
    handler.join();
    return out;
  }

  FakeClock clock_;
  RunningTaskRegistry registry_{clock_};
};

TEST_F(StopSyncTest, EverySyncEndsWhateverItsFlagAndOnlyTheNewOnesCount) {
  Context a = Add("a", "sync");
  // b is marked as not terminable, yet the test expects it cancelled and counted. The quarantine
  // task stays running because only syncs are targeted.
  Context b = Add("b", "sync", /*can_terminate=*/false);
  Context scan = Add("c", "quarantine");
  std::vector<TaskResponse> first = Run(Command(nlohmann::json{{"publish_result", true}}), true);
  EXPECT_TRUE(a.Cancelled());
  EXPECT_TRUE(b.Cancelled());
  EXPECT_FALSE(scan.Cancelled());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].task, "stop_sync");
  EXPECT_TRUE(first[0].complete);
  EXPECT_EQ((*first[0].context)["terminated"], 2);
  // Terminated syncs stay registered until their handler returns, and are not counted again.
  EXPECT_EQ(registry_.Count(), 3u);
  // No wind-down is expected: both syncs were already terminated, so nothing new is waited for and
  // the count is 0.
  std::vector<TaskResponse> again = Run(Command(nlohmann::json{{"publish_result", true}}), false);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ((*again[0].context)["terminated"], 0);
}

TEST_F(StopSyncTest, SettingsDecideWhetherItAnswers) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> settings;
    bool answers;
  };
  const Case cases[] = {
      {"no settings", std::nullopt, false},
      {"publish_result false", nlohmann::json{{"publish_result", false}}, false},
      {"publish_result true", nlohmann::json{{"publish_result", true}}, true},
      {"publish_result of the wrong type", nlohmann::json{{"publish_result", "yes"}}, false},
      {"settings not an object", nlohmann::json::array({1}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds a fresh sync, so every run has something to terminate and needs the clock
    // advanced.
    Context sync = Add(c.name, "sync");
    std::vector<TaskResponse> out = Run(Command(c.settings), true);
    EXPECT_TRUE(sync.Cancelled()) << "syncs end whatever the settings say";
    EXPECT_EQ(out.size(), c.answers ? 1u : 0u);
  }
}

TEST_F(StopSyncTest, NoRunningSyncAnswersZeroWithoutWaiting) {
  // No clock advance: a wait would hang the test.
  std::vector<TaskResponse> out = Run(Command(nlohmann::json{{"publish_result", true}}), false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ((*out[0].context)["terminated"], 0);
}

}  // namespace
}  // namespace sv::commands
