/*
 * Drives the exit, kill and debug handlers through recording callbacks and a fake clock, checking
 * that exit and kill emit before changing the run mode and that debug's one response has the right
 * upload flag and error context for each hook outcome.
 */
#include "commands/task_exit.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "commands/task_debug.h"

namespace sv::commands {
namespace {

// Keeps the raw trace and the parsed trace id in agreement, e.g. "exit" gives raw {"id":"t-exit"}
// and id "t-exit".
TaskObj Command(const char* name, std::optional<nlohmann::json> settings = std::nullopt) {
  TaskObj t;
  t.task = name;
  t.raw_trace = std::string(R"({"id":"t-)") + name + "\"}";
  t.trace.id = std::string("t-") + name;
  t.settings = std::move(settings);
  return t;
}

TEST(ExitKillTest, TheAnswerIsQueuedBeforeTheRunModeChanges) {
  struct Case {
    const char* name;
    void (*handle)(const TaskObj&, const SetRunModeFn&, const EmitFn&, const Clock&);
    int mode;
  };
  const Case cases[] = {{"exit", &HandleExit, kRunModeShutdown},
                        {"kill", &HandleKill, kRunModeKill}};
  FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both callbacks append to this one list, so its order shows whether emit ran before set_mode.
    std::vector<std::string> events;
    c.handle(
        Command(c.name), [&](int mode) { events.push_back("mode " + std::to_string(mode)); },
        [&](TaskResponse r) {
          // A bare response from NewTaskResponse is expected to be complete, uploadable and
          // itemless.
          EXPECT_TRUE(r.complete);
          EXPECT_TRUE(r.send_to_cloud);
          EXPECT_TRUE(r.items.empty());
          events.push_back("response " + r.task);
        },
        clock);
    EXPECT_EQ(events, (std::vector<std::string>{std::string("response ") + c.name,
                                                "mode " + std::to_string(c.mode)}));
  }
}

TEST(DebugTest, SuccessIsNotUploadedAndFailuresCarryTheirText) {
  FakeClock clock;
  const nlohmann::json settings = {{"include_processes", true}};
  struct Case {
    const char* name;
    DebugReportFn report;
    bool sent;
    std::string error;
  };
  std::string seen_running;
  nlohmann::json seen_settings;
  // Only the first case's hook records what it received; the checks come after the loop.
  const Case cases[] = {
      {"report published",
       [&](const Context&, const TaskObj& cmd, const std::string& running) {
         seen_running = running;
         seen_settings = cmd.settings.value_or(nullptr);
         return Status::Ok();
       },
       false, ""},
      {"report failed",
       [](const Context&, const TaskObj&, const std::string&) -> Status {
         return MakeAgentError("s3_upload_failed", "store unavailable");
       },
       true, "s3_upload_failed: store unavailable"},
      {"no report wired in", nullptr, true, "debug_report_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TaskResponse> out;
    HandleDebug(
        Context(), Command("debug", settings), c.report,
        [] { return std::string(R"([{"task":"sync"}])"); },
        [&](TaskResponse r) { out.push_back(std::move(r)); }, clock);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].send_to_cloud, c.sent);
    if (c.error.empty()) {
      EXPECT_FALSE(out[0].context.has_value());
    } else {
      ASSERT_TRUE(out[0].context.has_value());
      // rfind(c.error, 0) == 0 is a prefix test, so the error text only has to start with the
      // expected text.
      EXPECT_EQ((*out[0].context)["error"].get<std::string>().rfind(c.error, 0), 0u)
          << out[0].context->dump();
    }
  }
  // These show that the lister's output and the command settings reach the hook unchanged.
  EXPECT_EQ(seen_running, R"([{"task":"sync"}])");
  EXPECT_EQ(seen_settings, settings);
}

}  // namespace
}  // namespace sv::commands
