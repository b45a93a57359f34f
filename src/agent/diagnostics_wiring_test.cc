/*
 * Checks the wiring's two publishing paths end to end against a capturing storage client. A
 * recovered worker failure reaches storage through the installed panic hook and stops reaching it
 * once the wiring is gone. A "debug" command is published under its trace id with its settings
 * applied.
 */
#include "agent/diagnostics_wiring.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/clock.h"
#include "base/corrected_clock.h"
#include "base/worker.h"
#include "cloud/publisher.h"
#include "commands/task.h"
#include "gtest/gtest.h"

namespace sv {
namespace {

class CapturingS3 : public S3Client {
 public:
  bool IsInitialized() const override { return true; }
  Status PutObject(const PutObjectInput& input, const Context&) override {
    // Reports are made on side workers, so the recorded puts are guarded by a mutex and read back
    // as a copy.
    std::lock_guard l(mu);
    puts.push_back(input);
    return Status::Ok();
  }
  Result<PresignedRequest> PresignPutObject(const std::string& key, std::chrono::seconds) override {
    return PresignedRequest{"http://x/" + key, "PUT", {}};
  }
  std::vector<PutObjectInput> Puts() {
    std::lock_guard l(mu);
    return puts;
  }
  std::mutex mu;
  std::vector<PutObjectInput> puts;
};

class DiagnosticsWiringTest : public ::testing::Test {
 protected:
  DiagnosticsWiringTest() {
    SetClockCorrectionMs(0);
    // The key owner's two ids are why every report key checked below starts with
    // "debug/ent-1/agent-9/".
    publisher_.Install({s3_, false, "tok", "sess", KeyOwner{"ent-1", "agent-9"}});
  }
  std::unique_ptr<DiagnosticsWiring> Make() {
    DiagnosticsWiringDeps d;
    d.clock = &SystemClock();
    d.fs = &RealFileSystem();
    d.runner = &SystemProcessRunner();
    d.lifetime = Context::Background(SystemClock());
    d.publisher = &publisher_;
    d.running_tasks = [] { return std::string("[]"); };
    d.secrets = [] { return std::vector<std::string>{"client-secret-value"}; };
    return std::make_unique<DiagnosticsWiring>(std::move(d));
  }

  std::shared_ptr<CapturingS3> s3_ = std::make_shared<CapturingS3>();
  Publisher publisher_{SystemClock()};
};

TEST_F(DiagnosticsWiringTest, RecoveredWorkerFailureIsPublishedWithTheFailure) {
  auto wiring = Make();
  Worker w = Worker::Start(
      "Collator", [](const Context&) { throw std::runtime_error("collator broke"); },
      Context::Background(SystemClock()));
  w.Join();
  EXPECT_TRUE(w.Panicked());
  // Resetting before reading the puts makes the count exact, because the side worker that made the
  // report has been joined.
  wiring.reset();  // joins the report's side worker and removes the hook
  auto puts = s3_->Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].key.rfind("debug/ent-1/agent-9/", 0), 0u);
  auto report = nlohmann::ordered_json::parse(puts[0].body);
  EXPECT_EQ(report["failure"]["value"], "collator broke");
  EXPECT_EQ(report["failure"]["where"], "Collator");

  // Without the wiring, a failure publishes nothing.
  Worker again = Worker::Start(
      "Tasks", [](const Context&) { throw std::runtime_error("no hook"); },
      Context::Background(SystemClock()));
  again.Join();
  // Still one, because the hook was removed together with the wiring.
  EXPECT_EQ(s3_->Puts().size(), 1u);
}

TEST_F(DiagnosticsWiringTest, DebugCommandPublishesUnderItsTraceWithItsSettings) {
  auto wiring = Make();
  auto cmd = commands::DecodeTaskObj(
      R"({"trace":{"id":"dbg-1"},"task":"debug","settings":{"include_cron":true}})");
  ASSERT_TRUE(cmd.ok()) << cmd.error().code;
  ASSERT_TRUE(
      wiring->PublishDebugReport(cmd.value(), "[]", Context::Background(SystemClock())).ok());
  auto puts = s3_->Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].key.rfind("debug/ent-1/agent-9/dbg-1/", 0), 0u) << puts[0].key;
  auto report = nlohmann::ordered_json::parse(puts[0].body);
  EXPECT_EQ(report["trace"]["id"], "dbg-1");
  // The settings' include_cron asks for the cron files; with an empty running-commands array the
  // report carries no "tasks" member.
  EXPECT_TRUE(report["cronfiles"].is_array());
  EXPECT_FALSE(report.contains("tasks"));
}

}  // namespace
}  // namespace sv
