#include "cloud/log_forwarder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/counter_capture.h"
#include "base/base64.h"
#include "base/error.h"

namespace sv {
namespace {

// Records uploads; can be told to block so the hook's queue fills up.
class RecordingS3 final : public S3Client {
 public:
  bool IsInitialized() const override { return true; }
  Status PutObject(const PutObjectInput& input, const Context& ctx) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !blocked || ctx.Done(); });
    puts.push_back(input);
    cv.notify_all();
    return Status::Ok();
  }
  Result<PresignedRequest> PresignPutObject(const std::string&, std::chrono::seconds) override {
    return MakeAgentError("unsupported", "");
  }
  void WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return puts.size() >= n; });
  }
  void Unblock() {
    std::lock_guard lock(mu);
    blocked = false;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  std::vector<PutObjectInput> puts;
};

class RecordingReporter final : public ErrorReporter {
 public:
  void Report(const ErrorReport& r, const Context&) override {
    std::lock_guard lock(mu);
    reports.push_back(r);
  }
  std::mutex mu;
  std::vector<ErrorReport> reports;
};

class LogForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s3 = std::make_shared<RecordingS3>();
    publisher = std::make_unique<Publisher>(SystemClock());
    PublishTarget target;
    target.client = s3;
    target.owner = {"ent", "agent"};
    publisher->Install(target);
  }
  size_t Count(std::string_view name) {
    return static_cast<size_t>(counters.Count(name));
  }

  std::shared_ptr<RecordingS3> s3;
  std::unique_ptr<Publisher> publisher;
  RecordingReporter reporter;
  CounterCapture counters;
};

TEST_F(LogForwarderTest, ForwardsByLevelAsBase64JsonString) {
  std::vector<std::string> monitored;
  AgentLogHook hook(SystemClock(), publisher.get(), nullptr,
                    [&](std::string_view m) { monitored.emplace_back(m); });
  hook.SetLevels(LogLevel::kWarning, LogLevel::kError);
  hook.Start(Context());
  hook.Fire({LogLevel::kInfo, "quiet", {}});
  hook.Fire({LogLevel::kWarning, "Failed to upload", {{"path", "/x"}}});
  hook.Fire({LogLevel::kError, "broken", {}});
  s3->WaitFor(2);
  hook.Stop();

  ASSERT_EQ(s3->puts.size(), 2u);
  EXPECT_EQ(s3->puts[0].key.rfind("debug/ent/agent/", 0), 0u) << s3->puts[0].key;
  // The object is one JSON string holding the Base64 of the message's JSON.
  auto outer = nlohmann::json::parse(s3->puts[0].body);
  ASSERT_TRUE(outer.is_string());
  auto decoded = Base64Decode(outer.get<std::string>());
  ASSERT_TRUE(decoded.ok());
  auto inner = nlohmann::json::parse(decoded.value());
  EXPECT_EQ(inner["message"], "Failed to upload");
  EXPECT_EQ(inner["context"]["path"], "/x");
  EXPECT_EQ(inner["trace"]["id"].get<std::string>().size(), 36u);

  EXPECT_EQ(monitored, std::vector<std::string>{"broken"});
  EXPECT_EQ(Count("warn"), 1u);
  EXPECT_EQ(Count("error"), 1u);
}

TEST_F(LogForwarderTest, DefaultLevelsForwardOnlyPanics) {
  AgentLogHook hook(SystemClock(), publisher.get(), nullptr, {});
  hook.Start(Context());
  hook.Fire({LogLevel::kError, "not forwarded", {}});
  hook.Fire({LogLevel::kPanic, "forwarded", {}});
  s3->WaitFor(1);
  hook.Stop();
  ASSERT_EQ(s3->puts.size(), 1u);
}

TEST_F(LogForwarderTest, ErrorValuesAreExceptionsTextIsAMessageWarningsAreNotReported) {
  AgentLogHook hook(SystemClock(), nullptr, &reporter, {});
  hook.SetLoginIds({"client", "ent", "agent"});
  hook.Start(Context());
  hook.Fire({LogLevel::kError, "as exception", {{"error", MakeAgentError("file_write_error", "")}}});
  hook.Fire({LogLevel::kError, "as message", {{"error", "plain text"}}});
  hook.Fire({LogLevel::kWarning, "never reported", {}});
  hook.Fire({LogLevel::kPanic, "fatal level", {}});
  hook.Stop();
  ASSERT_EQ(reporter.reports.size(), 3u);
  EXPECT_EQ(reporter.reports[0].exception, "file_write_error");
  EXPECT_EQ(reporter.reports[0].message, "as exception");
  EXPECT_EQ(reporter.reports[0].extra.at("agent_id"), "agent");
  EXPECT_EQ(reporter.reports[1].exception, "");
  EXPECT_EQ(reporter.reports[1].extra.at("error"), "plain text");
  EXPECT_EQ(reporter.reports[2].level, "fatal");
  EXPECT_EQ(Count("warn"), 1u);
}

TEST_F(LogForwarderTest, FullQueueDropsAndCountsWithoutBlockingTheCaller) {
  s3->blocked = true;
  AgentLogHook hook(SystemClock(), publisher.get(), nullptr, {}, /*queue_capacity=*/2);
  hook.SetLevels(LogLevel::kTrace, LogLevel::kPanic);
  hook.Start(Context());
  for (int i = 0; i < 20; ++i) hook.Fire({LogLevel::kInfo, "flood", {}});
  EXPECT_GE(Count(kLogForwardDropped), 17u);
  s3->Unblock();
  hook.Stop();
}

TEST(ErrorReportLevelTest, MapsEveryLevel) {
  struct Case {
    LogLevel level;
    std::string_view want;
  } cases[] = {{LogLevel::kPanic, "fatal"},   {LogLevel::kFatal, "fatal"},
               {LogLevel::kError, "error"},   {LogLevel::kWarning, "warning"},
               {LogLevel::kInfo, "info"},     {LogLevel::kDebug, "debug"},
               {LogLevel::kTrace, "debug"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    EXPECT_EQ(ErrorReportLevel(c.level), c.want);
  }
}

}  // namespace
}  // namespace sv
