/*
 * Tests DebugPublisher against a FakeS3 storage client installed into a real Publisher, with a
 * FakeClock driving all time. Make wires each publisher to the shared clock, Publisher and
 * AgentComms, to settings that carry a secret key, and to a fixed running-tasks answer. Each test
 * then checks what reached FakeS3 (key, count, parsed body) and whether AgentComms recorded a
 * publication. The cases cover a missing client, the key and body of a command's report, a failed
 * put, rate-limited failure reports, the daily monitor's schedule, and the monitor ending with its
 * context.
 */
#include "diagnostics/debug_publisher.h"

#include <nlohmann/json.hpp>

#include "base/corrected_clock.h"
#include "base/fake_clock.h"
#include "gtest/gtest.h"

namespace sv::diagnostics {
namespace {

using std::chrono::hours;

// Records every PutObject input under its mutex, because failure reports put from a side worker
// thread; a non-empty fail_with still records the put but then returns kS3RequestError.
class FakeS3 : public S3Client {
 public:
  bool IsInitialized() const override { return true; }
  Status PutObject(const PutObjectInput& input, const Context&) override {
    std::lock_guard l(mu);
    puts.push_back(input);
    if (!fail_with.empty()) return MakeAgentError(kS3RequestError, fail_with);
    return Status::Ok();
  }
  Result<PresignedRequest> PresignPutObject(const std::string& key, std::chrono::seconds) override {
    return PresignedRequest{"http://x/" + key, "PUT", {}};
  }
  // Returns a copy taken under the lock, so a test can inspect the puts while a side worker may
  // still be appending.
  std::vector<PutObjectInput> Puts() {
    std::lock_guard l(mu);
    return puts;
  }
  std::mutex mu;
  std::vector<PutObjectInput> puts;
  std::string fail_with;
};

class DebugPublisherTest : public ::testing::Test {
 protected:
  DebugPublisherTest() {
    // A zero correction makes report timestamps follow the fake clock alone and keeps drift_ms out
    // of the body.
    SetClockCorrectionMs(0);
    fake_ = std::make_shared<FakeS3>();
  }

  // With with_client false no client is installed, the case SendDebugReport answers with
  // "data_client_unavailable"; the KeyOwner ids reappear in the expected key prefix
  // "debug/ent-1/agent-9/".
  std::unique_ptr<DebugPublisher> Make(bool with_client = true) {
    if (with_client)
      publisher_.Install({fake_, false, "tok", "sess", KeyOwner{"ent-1", "agent-9"}});
    DebugPublisherDeps d;
    d.clock = &clock_;
    d.publisher = &publisher_;
    d.comms = &comms_;
    d.sources.clock = &clock_;
    // The settings carry a secret key so that tests can check the finished report never contains
    // it.
    d.sources.settings = [] {
      auto s = std::make_shared<SorvelSettings>();
      s->s3.secret_key = "never-in-a-report";
      return std::shared_ptr<const SorvelSettings>(s);
    };
    // Failure and daily reports take their "tasks" from this answer; SendDebugReport callers pass
    // their own JSON instead.
    d.running_tasks = [] { return std::string(R"([{"task":"sync"}])"); };
    d.lifetime = Context::Background(clock_);
    return std::make_unique<DebugPublisher>(std::move(d));
  }

  FakeClock clock_;
  Publisher publisher_{clock_};
  cloud::AgentComms comms_{clock_};
  std::shared_ptr<FakeS3> fake_;
};

TEST_F(DebugPublisherTest, WithoutStorageClientNothingIsBuilt) {
  auto pub = Make(/*with_client=*/false);
  // Without a client the call fails before building, so no publication is recorded in AgentComms.
  Status s =
      pub->SendDebugReport(DebugCommand{"t-1", "", std::nullopt}, "", Context::Background(clock_));
  EXPECT_EQ(s.code(), "data_client_unavailable");
  EXPECT_FALSE(comms_.LastDebugPublished());
}

TEST_F(DebugPublisherTest, PublishesUnderTheDebugKeyAndRecordsThePublication) {
  auto pub = Make();
  // The raw trace must reach the report unchanged, and include_top is a string rather than a
  // boolean, so its decode error should appear in "errors" and no "top" member should appear.
  DebugCommand cmd{"trace-42", R"({"id":"trace-42","context":{"type":"x"}})",
                   nlohmann::json{{"include_top", "yes"}}};
  ASSERT_TRUE(pub->SendDebugReport(cmd, R"([{"task":"debug"}])", Context::Background(clock_)).ok());
  auto puts = fake_->Puts();
  ASSERT_EQ(puts.size(), 1u);
  // rfind with position 0 is a prefix test: it returns 0 only when the key starts with the given
  // text.
  EXPECT_EQ(puts[0].key.rfind("debug/ent-1/agent-9/trace-42/", 0), 0u) << puts[0].key;
  auto report = nlohmann::ordered_json::parse(puts[0].body);
  EXPECT_EQ(report["trace"]["context"]["type"], "x");
  EXPECT_EQ(report["tasks"][0]["task"], "debug");
  EXPECT_FALSE(report.contains("top"));
  // Settings errors are appended after the section errors, so this one is expected to be the last
  // entry.
  EXPECT_EQ(report["errors"].back()["error"], "include_top: expected a boolean, got string");
  EXPECT_EQ(puts[0].body.find("never-in-a-report"), std::string::npos);
  EXPECT_EQ(comms_.LastDebugPublished(), clock_.WallNowMs());
}

TEST_F(DebugPublisherTest, PublishFailureIsReturnedAndNotRecorded) {
  auto pub = Make();
  // The put is recorded by FakeS3 but fails, so the error should come back as kDataPublishError
  // and nothing be recorded in comms.
  fake_->fail_with = "503 SlowDown";
  Status s =
      pub->SendDebugReport(DebugCommand{"t-2", "", std::nullopt}, "", Context::Background(clock_));
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.code(), kDataPublishError);
  EXPECT_FALSE(comms_.LastDebugPublished());
}

TEST_F(DebugPublisherTest, FailureReportsCarryTheFailureAndAreRateLimited) {
  auto pub = Make();
  EXPECT_TRUE(pub->ReportFailure(PanicReport{"vector::at", "Run,Step", "Collator"}));
  // A second failure right after the first falls within kFailureReportInterval and is refused.
  EXPECT_FALSE(pub->ReportFailure(PanicReport{"again", "", "Collator"}));
  // Destroying the publisher stops and joins its side workers, so the failure report's put is
  // complete before Puts is read.
  pub.reset();  // joins the side worker
  auto puts = fake_->Puts();
  ASSERT_EQ(puts.size(), 1u);
  auto report = nlohmann::ordered_json::parse(puts[0].body);
  EXPECT_EQ(report["failure"]["value"], "vector::at");
  EXPECT_EQ(report["failure"]["where"], "Collator");
  EXPECT_EQ(report["tasks"][0]["task"], "sync");
  // No optional section in a failure's report.
  EXPECT_FALSE(report.contains("cronfiles"));

  // A fresh publisher, after the clock has moved by the whole interval, accepts a new failure
  // again.
  clock_.Advance(kFailureReportInterval);
  auto again = Make();
  EXPECT_TRUE(again->ReportFailure(PanicReport{"later", "", "Tasks"}));
}

TEST_F(DebugPublisherTest, DebugMonitorPublishesDailyUnlessAReportWasPublished) {
  auto pub = Make();
  const Context ctx = Context::Background(clock_);
  MonoTime since = clock_.MonotonicNow();
  struct Step {
    const char* what;
    int advance_hours;
    bool record_command_report;  // a "debug" command's report was published meanwhile
    bool publishes;
  };
  // Hours since start per step: 23 (no), 24 (publishes), 25 (no), 29 (a command's report is
  // recorded), 48 (24 h after the daily but 19 h after the command's: no), 53 (24 h after the
  // command's: publishes).
  for (const Step& step : std::vector<Step>{
           {"23 h after start", 23, false, false},
           {"24 h after start", 1, false, true},
           {"the hour after", 1, false, false},
           {"a command's report 5 h later", 4, true, false},
           {"24 h after the daily, 19 h after the command's", 19, false, false},
           {"24 h after the command's", 5, false, true},
       }) {
    SCOPED_TRACE(step.what);
    clock_.Advance(hours(step.advance_hours));
    if (step.record_command_report) comms_.RecordDebugPublished();
    const size_t before = fake_->Puts().size();
    EXPECT_EQ(pub->DebugMonitorTick(since, ctx), step.publishes);
    EXPECT_EQ(fake_->Puts().size(), before + (step.publishes ? 1 : 0));
    if (step.publishes) {
      EXPECT_EQ(since, clock_.MonotonicNow());
    }
  }
  // A failed publication is tried again at the next tick.
  fake_->fail_with = "500 InternalError";
  clock_.Advance(hours(25));
  EXPECT_FALSE(pub->DebugMonitorTick(since, ctx));
  fake_->fail_with.clear();
  clock_.Advance(hours(1));
  EXPECT_TRUE(pub->DebugMonitorTick(since, ctx));
}

TEST_F(DebugPublisherTest, DebugMonitorEndsWithItsContext) {
  auto pub = Make();
  Context ctx = Context::Background(clock_).WithCancel();
  Worker monitor = Worker::Start(
      "DebugMonitor", [&](const Context& c) { pub->RunDebugMonitor(c); }, ctx);
  // Waits until the monitor is blocked on the fake clock's hourly wait, so cancelling tests the
  // wait's wake-up rather than a start-up race.
  clock_.AwaitWaiters(1);
  ctx.Cancel();
  monitor.Join();
  EXPECT_TRUE(monitor.Finished());
  EXPECT_TRUE(fake_->Puts().empty());
}

}  // namespace
}  // namespace sv::diagnostics
