/*
 * Drives one SignalService end to end on the system clock. Its settings come from a shared record
 * whose `protect` JSON turns on signal processing and block-action sampling. The publish and
 * log-monitor callbacks record into vectors under one mutex that the test body also takes before
 * reading them. The test applies a rule set first and checks the stored hash and the single
 * unknown-flag report. It then starts a run over three bounded channels, sends one signal, cancels
 * the run's context and joins the sampling worker before reading what was published.
 */
#include "protect/signal_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/counter_capture.h"

namespace sv::protect {
namespace {

using nlohmann::json;

// Start-up's view: one service, a run with its queues, a signal answered, the sample published
// when the run ends, and rule updates whose unknown flags reach the log monitor.
TEST(SignalServiceTest, RunAnswersSignalsAndPublishesSamplesAtItsEnd) {
  auto settings = std::make_shared<SorvelSettings>();
  // The signal sent later reports runtime_sec 11, above this terminate_long_running_secs of 10;
  // its sample is expected to carry action_context "long_running".
  settings->protect.received =
      R"({"signal_processing_enabled":true,"terminate_long_running_secs":10,
          "signal_sampling":{"enabled":true,"action_block":1}})";
  std::mutex mu;
  std::vector<json> published;
  std::vector<std::pair<std::string, std::string>> log_monitor;
  SignalService service({.clock = &SystemClock(),
                         .settings = [&] { return settings; },
                         .publish_sample =
                             [&](std::string_view j, const std::string&, const Context&) {
                               std::lock_guard lock(mu);
                               published.push_back(json::parse(j));
                               return Status::Ok();
                             },
                         .now_ms = [] { return int64_t{42}; },
                         .log_monitor =
                             [&](std::string_view key, const AgentError& e) {
                               std::lock_guard lock(mu);
                               log_monitor.emplace_back(std::string(key), e.code + "|" + e.details);
                             }});

  // The rule carries one accepted flag ("high_risk") and one unrecognised flag ("odd"). The apply
  // still succeeds, and only "odd" reaches the log monitor, as key plus "code|details".
  Status applied = service.ApplySignalRules(json::parse(
      R"({"state_hash":"abc","rules":[{"id":"r1","action":"block","flags":["high_risk","odd"],
          "path_regex":"x"}]})"));
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(service.rules().Current()->settings.state_hash, "abc");
  ASSERT_EQ(log_monitor.size(), 1u);
  EXPECT_EQ(log_monitor[0].first, "signal_rules_unknown_flag");
  EXPECT_EQ(log_monitor[0].second, "signal_rules_unknown_flag|invalid flag \"odd\" (rule r1)");

  // Each channel holds at most 10 items, ample for the one signal this run sees.
  Channel<remediation::AutoRemediationResult> auto_remediation(10);
  Channel<std::shared_ptr<const ProtectSignalSample>> samples(10);
  Channel<commands::TaskPackage> tasks(10);
  Context run_ctx = Context::Background(SystemClock()).WithCancel();
  {
    SignalService::Run run = service.StartRun(
        run_ctx, {.auto_remediation = &auto_remediation, .samples = &samples, .tasks = &tasks});
    // The reply echoes the signal's trace 8 back, with an empty context object.
    const json reply = json::parse(
        run.handler->HandleSignal(R"({"path":"/x.php","runtime_sec":11,"trace":8})", {}, run_ctx));
    EXPECT_EQ(reply, json::parse(R"({"action":2,"context":{},"trace":8})"));
    // Cancelling ends the run, which publishes its samples. Join waits for the sampling worker, so
    // `published` is complete before the lock below is taken.
    run_ctx.Cancel();
    run.sampling.Join();
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["@timestamp"], 42);
  EXPECT_EQ(published[0]["signal_samples"][0]["analysis"]["action_context"], "long_running");
  EXPECT_EQ(published[0]["signal_samples"][0]["signal"]["trace"], 8);
}

}  // namespace
}  // namespace sv::protect
