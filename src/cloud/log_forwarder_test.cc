/*
 * Exercises AgentLogHook end to end: routing by level to a publisher whose storage client is a
 * recording fake, error reports to a recording reporter, dropping when the bounded queue is full,
 * and delivery of panic and fatal entries to a local HTTP error-report service through
 * HttpErrorReporter before Fire returns. The fakes guard their state with their own mutex, because
 * the hook's worker writes while the test thread reads. The local service holds each answer for a
 * while, so reading its bodies right after Fire or Flush only passes if the hook waited for
 * delivery.
 */
#include "cloud/log_forwarder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/counter_capture.h"
#include "base/error.h"

namespace sv {
namespace {

// Records uploads; can be told to block so the hook's queue fills up.
class RecordingS3 final : public S3Client {
 public:
  bool IsInitialized() const override { return true; }
  // Holds every upload while `blocked` is set, but lets it through once the context is done, so a
  // publish deadline still ends the wait; the held upload is recorded either way.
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
  // Lets a test wait for the worker's asynchronous uploads before asserting; it has no timeout, so
  // a missing upload hangs the test.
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
    // The owner's ids become the second and third key segments, which the first test checks as
    // "debug/ent/agent/".
    target.owner = {"ent", "agent"};
    publisher->Install(target);
  }
  size_t Count(std::string_view name) { return static_cast<size_t>(counters.Count(name)); }

  std::shared_ptr<RecordingS3> s3;
  std::unique_ptr<Publisher> publisher;
  RecordingReporter reporter;
  CounterCapture counters;
};

TEST_F(LogForwarderTest, ForwardsByLevelAsBase64JsonString) {
  std::vector<std::string> monitored;
  AgentLogHook hook(SystemClock(), publisher.get(), nullptr,
                    [&](std::string_view m) { monitored.emplace_back(m); });
  // Cloud threshold warning, monitor threshold error: the info entry goes nowhere, the warning
  // goes to the cloud only and the error to both, so two uploads and one monitored message are
  // expected.
  hook.SetLevels(LogLevel::kWarning, LogLevel::kError);
  hook.Start(Context());
  hook.Fire({LogLevel::kInfo, "quiet", {}});
  hook.Fire({LogLevel::kWarning, "Failed to upload", {{"path", "/x"}}});
  hook.Fire({LogLevel::kError, "broken", {}});
  // Waits for both uploads before Stop; puts[0] is expected to be the warning, the first entry
  // forwarded.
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
  // The counts appear even though no reporter is set, so counting follows the level and not the
  // reporting route.
  EXPECT_EQ(Count("warn"), 1u);
  EXPECT_EQ(Count("error"), 1u);
}

TEST_F(LogForwarderTest, DefaultLevelsForwardOnlyPanics) {
  AgentLogHook hook(SystemClock(), publisher.get(), nullptr, {});
  hook.Start(Context());
  hook.Fire({LogLevel::kError, "not forwarded", {}});
  // The panic entry is flushed before Fire returns, so WaitFor(1) finds the upload already
  // recorded; the error entry is below the default panic-only threshold.
  hook.Fire({LogLevel::kPanic, "forwarded", {}});
  s3->WaitFor(1);
  hook.Stop();
  ASSERT_EQ(s3->puts.size(), 1u);
}

TEST_F(LogForwarderTest, ErrorValuesAreExceptionsTextIsAMessageWarningsAreNotReported) {
  AgentLogHook hook(SystemClock(), nullptr, &reporter, {});
  hook.SetLoginIds({"client", "ent", "agent"});
  hook.Start(Context());
  // An error value in the "error" field becomes an exception report carrying the error's code;
  // plain text in the same field becomes a message report that keeps the text in `extra`.
  hook.Fire(
      {LogLevel::kError, "as exception", {{"error", MakeAgentError("file_write_error", "")}}});
  hook.Fire({LogLevel::kError, "as message", {{"error", "plain text"}}});
  hook.Fire({LogLevel::kWarning, "never reported", {}});
  hook.Fire({LogLevel::kPanic, "fatal level", {}});
  // No explicit wait: Stop drains the queue before joining, so all three reports are present
  // afterwards, while the warning is counted but never reported.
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
  // With capacity 2 and one job held inside the blocked PutObject, at most three of the twenty
  // entries are absorbed, so at least 17 are dropped; the loop finishing at all shows Fire did not
  // wait on the full queue.
  for (int i = 0; i < 20; ++i) hook.Fire({LogLevel::kInfo, "flood", {}});
  EXPECT_GE(Count(kLogForwardDropped), 17u);
  // Unblocking before Stop lets the drain finish at once instead of waiting out the publish
  // deadline of the held upload.
  s3->Unblock();
  hook.Stop();
}

// A local error-report service: records each posted event after holding the answer for
// `delay` (so a caller that does not wait for delivery is caught), or until released.
class ReportServer {
 public:
  explicit ReportServer(std::chrono::milliseconds delay) : delay_(delay) {
    // Each handler waits up to `delay_` or until Release, then records the body; parsing with
    // exceptions off keeps a non-JSON body as a discarded value instead of throwing.
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, delay_, [&] { return released_; });
      bodies_.push_back(nlohmann::json::parse(req.body, nullptr, false));
      res.status = 200;
    });
    // Binding to any free port avoids clashes between tests; the constructor spins until the
    // listener is up, so the first post cannot race the server start.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Release comes first so handlers still waiting wake up; otherwise stop and join would wait out
  // the full delay.
  ~ReportServer() {
    Release();
    server_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/report"; }
  std::vector<nlohmann::json> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<nlohmann::json> bodies_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::shared_ptr<HttpTransport> ReportTransport() {
  return std::make_shared<CurlHttpClient>(HttpClientOptions{});
}

TEST(FatalDeliveryTest, PanicAndFatalEntriesReachTheServiceBeforeFireReturns) {
  for (LogLevel level : {LogLevel::kPanic, LogLevel::kFatal}) {
    SCOPED_TRACE(LogLevelName(level));
    // With 300 ms per answer, a Fire that only queued the entries would leave Bodies() still empty
    // when read below.
    ReportServer server(std::chrono::milliseconds(300));
    HttpErrorReporter reporter(ReportTransport(), server.Endpoint(), "web1", "4.3.82");
    AgentLogHook hook(SystemClock(), nullptr, &reporter, {});
    hook.SetLoginIds({"client", "ent", "agent"});
    hook.Start(Context());
    // This error is queued before the fatal entry, so the flush that the fatal entry triggers must
    // deliver it too, and first.
    hook.Fire({LogLevel::kError, "earlier", {}});
    hook.Fire({level, "going down", {{"error", MakeAgentError("config_failed", "")}}});
    // The process exits right after a fatal entry: both must have been sent by now.
    const auto bodies = server.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["message"], "earlier");
    EXPECT_EQ(bodies[1]["level"], "fatal");
    EXPECT_EQ(bodies[1]["message"], "going down");
    EXPECT_EQ(bodies[1]["exception"]["value"], "config_failed");
    EXPECT_EQ(bodies[1]["extra"]["agent_id"], "agent");
    EXPECT_EQ(bodies[1]["release"], "4.3.82");
    hook.Stop();
  }
}

TEST(FatalDeliveryTest, FlushDeliversQueuedErrorsAndEndpointCanChange) {
  // The configuration file's fatal path logs at error level, then flushes before exiting.
  ReportServer server(std::chrono::milliseconds(300));
  // An empty endpoint makes the first report go nowhere: Flush still returns true, and the server
  // later holding exactly one body proves nothing was posted before SetEndpoint.
  HttpErrorReporter reporter(ReportTransport(), "", "web1", "4.3.82");
  AgentLogHook hook(SystemClock(), nullptr, &reporter, {});
  hook.Start(Context());
  hook.Fire({LogLevel::kError, "no endpoint yet", {}});
  EXPECT_TRUE(hook.Flush());
  reporter.SetEndpoint(server.Endpoint());
  hook.Fire({LogLevel::kError, "Config file must define a 'client_id'", {}});
  EXPECT_TRUE(hook.Flush());
  const auto bodies = server.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["level"], "error");
  EXPECT_EQ(bodies[0]["message"], "Config file must define a 'client_id'");
  hook.Stop();
}

TEST(FatalDeliveryTest, WithoutAWorkerTheCallerDelivers) {
  ReportServer server(std::chrono::milliseconds(0));
  HttpErrorReporter reporter(ReportTransport(), server.Endpoint(), "web1", "4.3.82");
  AgentLogHook hook(SystemClock(), nullptr, &reporter, {});
  // Never started: the fatal entry's flush forwards the queue on the calling thread, so the body
  // is at the server when Fire returns.
  hook.Fire({LogLevel::kFatal, "before start", {}});
  EXPECT_EQ(server.Bodies().size(), 1u);
}

TEST(FatalDeliveryTest, AHangingServiceHoldsTheExitAtMostTwoSeconds) {
  ReportServer server(std::chrono::milliseconds(20000));  // answers only when released
  HttpErrorReporter reporter(ReportTransport(), server.Endpoint(), "web1", "4.3.82");
  AgentLogHook hook(SystemClock(), nullptr, &reporter, {});
  hook.Start(Context());
  const auto start = std::chrono::steady_clock::now();
  // Fire must return after about kFatalFlushLimit: the lower bound shows it really waited, the
  // upper bound, with slack for a loaded machine, shows the hanging service did not hold it
  // longer.
  hook.Fire({LogLevel::kFatal, "going down", {}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  // Release before Stop so the hung post and the server's handler finish promptly.
  server.Release();
  hook.Stop();
}

TEST(ErrorReportLevelTest, MapsEveryLevel) {
  struct Case {
    LogLevel level;
    std::string_view want;
  } cases[] = {{LogLevel::kPanic, "fatal"}, {LogLevel::kFatal, "fatal"},
               {LogLevel::kError, "error"}, {LogLevel::kWarning, "warning"},
               {LogLevel::kInfo, "info"},   {LogLevel::kDebug, "debug"},
               {LogLevel::kTrace, "debug"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    EXPECT_EQ(ErrorReportLevel(c.level), c.want);
  }
}

}  // namespace
}  // namespace sv
