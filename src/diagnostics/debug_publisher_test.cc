#include "diagnostics/debug_publisher.h"

#include <nlohmann/json.hpp>

#include "base/corrected_clock.h"
#include "base/fake_clock.h"
#include "gtest/gtest.h"

namespace sv::diagnostics {
namespace {

using std::chrono::hours;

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
    SetClockCorrectionMs(0);
    fake_ = std::make_shared<FakeS3>();
  }

  std::unique_ptr<DebugPublisher> Make(bool with_client = true) {
    if (with_client)
      publisher_.Install({fake_, false, "tok", "sess", KeyOwner{"ent-1", "agent-9"}});
    DebugPublisherDeps d;
    d.clock = &clock_;
    d.publisher = &publisher_;
    d.comms = &comms_;
    d.sources.clock = &clock_;
    d.sources.settings = [] {
      auto s = std::make_shared<SorvelSettings>();
      s->s3.secret_key = "never-in-a-report";
      return std::shared_ptr<const SorvelSettings>(s);
    };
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
  Status s =
      pub->SendDebugReport(DebugCommand{"t-1", "", std::nullopt}, "", Context::Background(clock_));
  EXPECT_EQ(s.code(), "data_client_unavailable");
  EXPECT_FALSE(comms_.LastDebugPublished());
}

TEST_F(DebugPublisherTest, PublishesUnderTheDebugKeyAndRecordsThePublication) {
  auto pub = Make();
  DebugCommand cmd{"trace-42", R"({"id":"trace-42","context":{"type":"x"}})",
                   nlohmann::json{{"include_top", "yes"}}};
  ASSERT_TRUE(pub->SendDebugReport(cmd, R"([{"task":"debug"}])", Context::Background(clock_)).ok());
  auto puts = fake_->Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].key.rfind("debug/ent-1/agent-9/trace-42/", 0), 0u) << puts[0].key;
  auto report = nlohmann::ordered_json::parse(puts[0].body);
  EXPECT_EQ(report["trace"]["context"]["type"], "x");
  EXPECT_EQ(report["tasks"][0]["task"], "debug");
  EXPECT_FALSE(report.contains("top"));
  EXPECT_EQ(report["errors"].back()["error"], "include_top: expected a boolean, got string");
  EXPECT_EQ(puts[0].body.find("never-in-a-report"), std::string::npos);
  EXPECT_EQ(comms_.LastDebugPublished(), clock_.WallNowMs());
}

TEST_F(DebugPublisherTest, PublishFailureIsReturnedAndNotRecorded) {
  auto pub = Make();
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
  EXPECT_FALSE(pub->ReportFailure(PanicReport{"again", "", "Collator"}));
  pub.reset();  // joins the side worker
  auto puts = fake_->Puts();
  ASSERT_EQ(puts.size(), 1u);
  auto report = nlohmann::ordered_json::parse(puts[0].body);
  EXPECT_EQ(report["failure"]["value"], "vector::at");
  EXPECT_EQ(report["failure"]["where"], "Collator");
  EXPECT_EQ(report["tasks"][0]["task"], "sync");
  // No optional section in a failure's report.
  EXPECT_FALSE(report.contains("cronfiles"));

  clock_.Advance(kFailureReportInterval);
  auto again = Make();
  EXPECT_TRUE(again->ReportFailure(PanicReport{"later", "", "Tasks"}));
}

TEST_F(DebugPublisherTest, DebugMonitorPublishesDailyUnlessAReportWasPublished) {
  auto pub = Make();
  Context ctx = Context::Background(clock_).WithCancel();
  Worker monitor = Worker::Start(
      "DebugMonitor", [&](const Context& c) { pub->RunDebugMonitor(c); }, ctx);
  auto advance_hours = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock_.AwaitWaiters(1);
      clock_.Advance(hours(1));
    }
    clock_.AwaitWaiters(1);  // the tick's work is done
  };
  advance_hours(23);
  EXPECT_EQ(fake_->Puts().size(), 0u);
  advance_hours(1);
  EXPECT_EQ(fake_->Puts().size(), 1u);
  // A "debug" command's report six hours later postpones the next daily one.
  advance_hours(6);
  comms_.RecordDebugPublished();
  advance_hours(18);  // 24 h since the daily report, but only 18 h since the command's
  EXPECT_EQ(fake_->Puts().size(), 1u);
  advance_hours(6);
  EXPECT_EQ(fake_->Puts().size(), 2u);
  monitor.Stop();
  monitor.Join();
}

}  // namespace
}  // namespace sv::diagnostics
