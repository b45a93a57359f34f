#include "commands/api_poller.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "cloud/http_transport.h"
#include "support/cloud_standin.h"

namespace sv::commands {
namespace {

using namespace std::chrono_literals;
using sv::testing::CloudStandin;

// A handler that runs until its command is cancelled.
class BlockingHandler : public TaskHandler {
 public:
  // Checks the context every millisecond, so the task stays registered as running until the test
  // cancels the run context; that is what puts "known-1" into the next poll body.
  void Handle(const Context& ctx, TaskObj&, Channel<TaskResponse>&) override {
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
  }
};

// Accepts and drops every response, so the processor can run a task without an endpoint for
// results.
class NullPublisher : public TaskResponsePublisher {
 public:
  Status PublishTaskResponse(const TaskResponse&, std::string_view, const Context&) override {
    return Status::Ok();
  }
};

class ApiPollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = CloudStandin::Start();
    ASSERT_TRUE(s.ok()) << s.error().details;
    standin_ = std::move(s).value();
    client_ = std::make_unique<CurlHttpClient>(HttpClientOptions{});
  }
  // The identity's last field is the long-poll setting that the timeout test varies. uniform
  // returns 0, so backoff jitter always takes the lower bound; the Backoff test shows that 0 gives
  // 10 s on every attempt. The monitor records only each key, not the text.
  ApiPoller MakePoller(const Clock& clock, std::string url, RunningTaskRegistry& registry,
                       std::vector<std::string>* monitor = nullptr) {
    ApiPollerDeps d;
    d.clock = &clock;
    d.poll_client = client_.get();
    d.registry = &registry;
    d.identity = [url] {
      return PollIdentity{url + "/", "ent", "agt", "cid", "csecret", "sess", 1};
    };
    d.uniform = [] { return 0.0; };
    if (monitor)
      d.log_monitor = [monitor](std::string_view k, std::string_view) { monitor->emplace_back(k); };
    return ApiPoller(std::move(d));
  }

  std::unique_ptr<CloudStandin> standin_;
  std::unique_ptr<CurlHttpClient> client_;
};

// The first answer holds an unknown task and a "log" task, and asks for poll_limit 5 with no
// delay. The first request must use limit=1 and send no body. After the package is processed, only
// the known task is running, so the second request must use limit=5 and list just that task.
TEST_F(ApiPollerTest, PollLimitAndRunningCommandsShapeTheNextRequest) {
  RunningTaskRegistry registry{SystemClock()};
  NullPublisher pub;
  TaskProcessorDeps pd;
  pd.clock = &SystemClock();
  pd.registry = &registry;
  pd.publisher = &pub;
  pd.table["log"] = [] { return std::make_unique<BlockingHandler>(); };
  TaskProcessor processor(std::move(pd));

  ASSERT_TRUE(standin_
                  ->Script("poll", {{{"status", 200},
                                     {"json",
                                      {{"commands",
                                        {{{"task", "frobnicate"}, {"trace", {{"id", "unknown-1"}}}},
                                         {{"task", "log"}, {"trace", {{"id", "known-1"}}}}}},
                                       {"metadata", {{"poll_limit", 5}, {"poll_delay_secs", 0}}}}}},
                                    {{"status", 204}}})
                  .ok());
  ApiPoller poller = MakePoller(SystemClock(), standin_->url(), registry);
  Channel<TaskPackage> packages(kPackageQueueCapacity);
  Context run = Context().WithCancel();
  // A wait of zero follows from the scripted poll_delay_secs of 0.
  PollOutcome first = poller.PollOnce(run, packages);
  EXPECT_TRUE(first.success);
  EXPECT_EQ(first.wait, Duration::zero());
  EXPECT_EQ(poller.poll_limit(), 5);
  auto pkg = packages.TryReceive();
  ASSERT_TRUE(pkg.has_value());
  // After this the "log" task is registered as running; the unknown "frobnicate" has no handler in
  // the table and never registers.
  processor.ProcessPackage(run, std::move(*pkg));

  PollOutcome second = poller.PollOnce(run, packages);
  EXPECT_TRUE(second.success);
  auto reqs = standin_->Requests("poll");
  ASSERT_TRUE(reqs.ok());
  ASSERT_EQ(reqs.value().size(), 2u);
  const auto& r1 = reqs.value()[0];
  const auto& r2 = reqs.value()[1];
  // The enterprise and agent ids from the identity ("ent", "agt") fill the path, and the client
  // id, secret and session go into headers.
  EXPECT_EQ(r1.path, "/v2/enterprise/ent/agent/agt/commands/pop");
  EXPECT_EQ(r1.query, "limit=1&w=1");
  // With nothing running yet, the first request carries no body; the second sends JSON describing
  // the running tasks.
  EXPECT_TRUE(r1.body.empty());
  EXPECT_EQ(r1.Header("x-api-id"), "cid");
  EXPECT_EQ(r1.Header("x-api-key"), "csecret");
  EXPECT_EQ(r1.Header("x-session-id"), "sess");
  EXPECT_EQ(r1.Header("x-agent-version"), "4.3.82");
  EXPECT_EQ(r2.query, "limit=5&w=1");
  EXPECT_EQ(r2.Header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(r2.body);
  ASSERT_EQ(body["tasks"].size(), 1u);
  EXPECT_EQ(body["tasks"][0]["trace"]["id"], "known-1");
  EXPECT_EQ(body["tasks"][0]["task"], "log");
  EXPECT_EQ(r2.body.find("unknown-1"), std::string::npos);
  // Ends the BlockingHandler loop so the test can finish.
  run.Cancel();
}

// Five scripted answers are taken in order. A 500 gives a failure with a backoff wait between 30 s
// and 600 s. Three 200s with broken JSON, an empty body, or a non-string task still count as
// successful polls with no wait, but bump two JSON-failure counters and one empty-failure counter.
// The last answer only sets poll_delay_secs 7, giving a 7 s wait and no package.
TEST_F(ApiPollerTest, BadAnswersAreCountedAndBackedOff) {
  CounterCapture counters;
  RunningTaskRegistry registry{SystemClock()};
  std::vector<std::string> monitor;
  ASSERT_TRUE(
      standin_
          ->Script("poll", {{{"status", 500}, {"body", "oops"}},
                            {{"status", 200}, {"body", "not json"}},
                            {{"status", 200}, {"body", ""}},
                            {{"status", 200}, {"json", {{"commands", {{{"task", 3}}}}}}},
                            {{"status", 200}, {"json", {{"metadata", {{"poll_delay_secs", 7}}}}}}})
          .ok());
  ApiPoller poller = MakePoller(SystemClock(), standin_->url(), registry, &monitor);
  Channel<TaskPackage> packages(kPackageQueueCapacity);
  Context ctx;
  PollOutcome o500 = poller.PollOnce(ctx, packages);
  EXPECT_FALSE(o500.success);
  EXPECT_GE(o500.wait, 30s);
  EXPECT_LE(o500.wait, 600s);
  EXPECT_EQ(counters.Count("http_poll_failures"), 1);
  EXPECT_EQ(counters.Count("http_poll_failure_500"), 1);
  // Bad content is not a transport failure, so these rounds are not backed off.
  for (int i = 0; i < 3; ++i) {
    PollOutcome o = poller.PollOnce(ctx, packages);
    EXPECT_TRUE(o.success);
    EXPECT_EQ(o.wait, Duration::zero());
  }
  EXPECT_EQ(counters.Count("http_poll_json_failures"), 2);
  EXPECT_EQ(counters.Count("http_poll_empty_failures"), 1);
  PollOutcome delayed = poller.PollOnce(ctx, packages);
  EXPECT_EQ(delayed.wait, 7s);
  EXPECT_EQ(packages.Len(), 0u);
  // The empty body is counted but never reaches the monitor, so only three keys are recorded.
  EXPECT_EQ(monitor, (std::vector<std::string>{"http_poll_failure", "http_poll_json_failures",
                                               "http_poll_json_failures"}));
}

// Binding to port 0 makes the kernel pick a free port; getsockname reads it back and close frees
// it, so connecting there is refused. With uniform at 0, the first wait is exactly the 10 s floor,
// and later waits stay between 10 s and 120 s.
TEST_F(ApiPollerTest, RefusedConnectionWaitsAtLeastTenSeconds) {
  CounterCapture counters;
  // A port that was free a moment ago: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  RunningTaskRegistry registry{SystemClock()};
  ApiPoller poller =
      MakePoller(SystemClock(), "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), registry);
  Channel<TaskPackage> packages(kPackageQueueCapacity);
  std::vector<Duration> waits;
  for (int i = 0; i < 3; ++i) {
    PollOutcome o = poller.PollOnce(Context(), packages);
    EXPECT_FALSE(o.success);
    waits.push_back(o.wait);
  }
  EXPECT_EQ(waits[0], 10s);
  EXPECT_GE(waits[1], 10s);
  EXPECT_LE(waits[2], 120s);
  EXPECT_EQ(counters.Count("http_poll_client_failures"), 3);
}

TEST_F(ApiPollerTest, TheClientTimeoutFollowsTheLongPollSetting) {
  // The client starts with a cap shorter than the hold the agent asks for (as the 75 s default
  // is shorter than a `command_poll_timeout_sec` above 60): the hold must not be cut.
  client_ = std::make_unique<CurlHttpClient>(HttpClientOptions{.overall_timeout = 1s});
  ASSERT_TRUE(standin_
                  ->Script("poll", {{{"delay_ms", 1500},
                                     {"status", 200},
                                     {"json", {{"commands", {{{"task", "log"}}}}}}}})
                  .ok());
  RunningTaskRegistry registry{SystemClock()};
  int64_t setting = 2;
  std::vector<Duration> set;
  ApiPollerDeps d;
  d.clock = &SystemClock();
  d.poll_client = client_.get();
  d.registry = &registry;
  d.identity = [&] {
    return PollIdentity{standin_->url(), "ent", "agt", "cid", "csecret", "sess", setting};
  };
  d.set_client_timeout = [&](Duration t) {
    set.push_back(t);
    client_->SetOverallTimeout(t);
  };
  d.uniform = [] { return 0.0; };
  ApiPoller poller(std::move(d));
  Channel<TaskPackage> packages(kPackageQueueCapacity);
  PollOutcome held = poller.PollOnce(Context(), packages);
  EXPECT_TRUE(held.success);
  EXPECT_EQ(packages.Len(), 1u);
  EXPECT_EQ(client_->OverallTimeout(), 17s);
  ASSERT_TRUE(standin_->Script("poll", {{{"status", 204}}, {{"status", 204}}}).ok());
  poller.PollOnce(Context(), packages);  // unchanged: the client is not touched again
  setting = 0;                           // a setting below 1 means 60 s
  poller.PollOnce(Context(), packages);
  EXPECT_EQ(set, (std::vector<Duration>{17s, 75s}));
  EXPECT_EQ(client_->OverallTimeout(), 75s);
}

TEST(Backoff, JitterStaysBetweenMinAndTheGrowingCap) {
  struct Case {
    double unit;
    std::vector<Duration> want;
  } cases[] = {
      {0.0, {10s, 10s, 10s}},
      {0.999999, {10s, 20s, 40s, 80s, 120s, 120s}},
      {0.5, {10s, 15s, 25s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    Backoff b(10s, 120s);
    for (Duration want : c.want) {
      // The tolerance of 0.01 s absorbs 0.999999 falling just short of the cap.
      const Duration got = b.Next(c.unit);
      EXPECT_NEAR(std::chrono::duration<double>(got).count(),
                  std::chrono::duration<double>(want).count(), 0.01);
    }
    b.Reset();
    // Reset returns the attempt count to 0, so the next wait starts from the floor again.
    EXPECT_EQ(b.attempt(), 0);
  }
}

// With 100 tasks registered, Run must not poll. Moving the fake clock 5 s still sends nothing.
// Expiring one task and advancing 1 s lets Run poll, and the body lists the 99 left. The default
// answer asks for a one-hour delay, so exactly one request follows.
TEST_F(ApiPollerTest, NoPollWhileHundredRunAndResumesWithinASecond) {
  FakeClock clock;
  RunningTaskRegistry registry(clock);
  for (int i = 0; i < 100; ++i) {
    RunningTask t;
    t.task = "log";
    registry.Register("id-" + std::to_string(i), t);
  }
  // After the first poll the cloud asks for a long pause, so exactly one poll is expected.
  ASSERT_TRUE(standin_
                  ->SetDefault("poll", {{"status", 200},
                                        {"json", {{"metadata", {{"poll_delay_secs", 3600}}}}}})
                  .ok());
  ApiPoller poller = MakePoller(clock, standin_->url(), registry);
  Channel<TaskPackage> packages(kPackageQueueCapacity);
  Context run = Context::Background(clock).WithCancel();
  std::thread t([&] { poller.Run(run, packages); });
  // Waits until the Run thread is blocked on the fake clock, so the Advance is seen by a sleeping
  // waiter and not lost before it sleeps.
  clock.AwaitWaiters(1);
  clock.Advance(5s);
  clock.AwaitWaiters(1);
  auto reqs = standin_->Requests("poll");
  ASSERT_TRUE(reqs.ok());
  EXPECT_EQ(reqs.value().size(), 0u);
  registry.ExpireTask("id-7");
  clock.Advance(1s);
  size_t n = 0;
  // The request is made on the poller thread in real time, so this waits for it for up to about
  // five seconds.
  for (int i = 0; i < 5000 && n == 0; ++i) {
    std::this_thread::sleep_for(1ms);
    n = standin_->Requests("poll").value().size();
  }
  EXPECT_EQ(n, 1u);
  auto body = nlohmann::json::parse(standin_->Requests("poll").value()[0].body);
  EXPECT_EQ(body["tasks"].size(), 99u);
  // Cancelling wakes Run from its long wait so that join returns.
  run.Cancel();
  t.join();
}

}  // namespace
}  // namespace sv::commands
