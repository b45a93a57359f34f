#include "commands/task_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/counter_capture.h"
#include "base/fake_clock.h"

namespace sv::commands {
namespace {

using namespace std::chrono_literals;

class RecordingPublisher : public TaskResponsePublisher {
 public:
  Status PublishTaskResponse(const TaskResponse& r, std::string_view trace_id,
                             const Context&) override {
    std::lock_guard l(mu);
    published.push_back(r);
    trace_ids.emplace_back(trace_id);
    if (fail) return MakeAgentError("data_publish_error", "store down");
    return Status::Ok();
  }
  size_t Count() {
    std::lock_guard l(mu);
    return published.size();
  }
  std::mutex mu;
  std::vector<TaskResponse> published;
  std::vector<std::string> trace_ids;
  bool fail = false;
};

TaskResponse Resp(bool complete, std::optional<nlohmann::json> context = std::nullopt) {
  TaskResponse r;
  r.task = "log";
  r.trace.id = "t";
  r.raw_trace = R"({"id":"t"})";
  r.complete = complete;
  r.context = std::move(context);
  return r;
}

TEST(ReceiveTaskResponse, ErrorContextStopsUploadsButKeepsDraining) {
  CounterCapture counters;
  RecordingPublisher pub;
  Channel<TaskResponse> q(kResponseQueueCapacity);
  Context ctx;
  // The handler sends more than the queue holds after the error: it must never block.
  std::thread handler([&] {
    EXPECT_TRUE(q.Send(Resp(false), ctx));
    EXPECT_TRUE(q.Send(Resp(false, nlohmann::json{{"error", "boom"}}), ctx));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.Send(Resp(true), ctx));
    q.Close();
  });
  ReceiveTaskResponse(ctx, q, "id-log", pub);
  handler.join();
  EXPECT_EQ(pub.Count(), 2u);
  EXPECT_EQ(counters.Count("tasks_completed"), 0);
}

TEST(ReceiveTaskResponse, CompleteIsCountedOnceAndLaterResponsesAreNotUploaded) {
  CounterCapture counters;
  RecordingPublisher pub;
  Channel<TaskResponse> q(kResponseQueueCapacity);
  Context ctx;
  std::thread handler([&] {
    TaskResponse hidden = Resp(false);
    hidden.send_to_cloud = false;
    EXPECT_TRUE(q.Send(std::move(hidden), ctx));
    EXPECT_TRUE(q.Send(Resp(true), ctx));
    EXPECT_TRUE(q.Send(Resp(true), ctx));
    EXPECT_TRUE(q.Send(Resp(true), ctx));
    q.Close();
  });
  ReceiveTaskResponse(ctx, q, "id-log", pub);
  handler.join();
  EXPECT_EQ(pub.Count(), 1u);
  EXPECT_EQ(counters.Count("log_completed"), 1);
  EXPECT_EQ(counters.Count("tasks_completed"), 1);
}

TEST(SendTaskResponseToS3, MissingTraceAndPublishFailureAreCounted) {
  CounterCapture counters;
  RecordingPublisher pub;
  TaskResponse no_trace = Resp(true);
  no_trace.trace.id.clear();
  SendTaskResponseToS3(no_trace, pub, Context());
  EXPECT_EQ(pub.Count(), 0u);
  EXPECT_EQ(counters.Count("task_response_missing_trace"), 1);

  TaskResponse no_raw = Resp(true);
  no_raw.raw_trace.clear();
  SendTaskResponseToS3(no_raw, pub, Context());
  ASSERT_EQ(pub.Count(), 1u);
  EXPECT_EQ(pub.trace_ids[0].size(), 36u) << "a new trace id is made";
  EXPECT_EQ(nlohmann::json::parse(pub.published[0].raw_trace)["id"], pub.trace_ids[0]);

  pub.fail = true;
  TaskResponse r = Resp(true);
  SendTaskResponseToS3(r, pub, Context());
  EXPECT_EQ(counters.Count("task_response_publish_error"), 1);
}

// A handler that answers once, optionally after a gate opens.
class GateHandler : public TaskHandler {
 public:
  explicit GateHandler(std::shared_ptr<std::atomic<bool>> gate) : gate_(std::move(gate)) {}
  void Handle(const Context& ctx, TaskObj& task, Channel<TaskResponse>& out) override {
    while (gate_ && !gate_->load() && !ctx.Done()) std::this_thread::sleep_for(1ms);
    out.Send(NewTaskResponse(task), ctx);
  }

 private:
  std::shared_ptr<std::atomic<bool>> gate_;
};

struct Fixture {
  RunningTaskRegistry registry;
  RecordingPublisher publisher;
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<TaskProcessor> processor;

  Fixture() {
    TaskProcessorDeps d;
    d.clock = &SystemClock();
    d.registry = &registry;
    d.publisher = &publisher;
    auto g = gate;
    d.table["log"] = [g] { return std::make_unique<GateHandler>(g); };
    d.table["sync"] = [g] { return std::make_unique<GateHandler>(g); };
    d.table["kill"] = nullptr;  // a subsystem not built yet
    processor = std::make_unique<TaskProcessor>(std::move(d));
  }
  void WaitIdle() {
    for (int i = 0; i < 20000 && (registry.Count() > 0 || processor->WorkerCount() > 0); ++i) {
      processor->Reap();
      std::this_thread::sleep_for(1ms);
    }
  }
};

TaskPackage Package(std::string_view text) {
  DecodedPackage d = DecodeTaskPackage(text);
  EXPECT_TRUE(d.status.ok());
  return std::move(d.package);
}

TEST(TaskProcessor, UnknownAndUnbuiltCommandsAreNotRegistered) {
  CounterCapture counters;
  Fixture f;
  f.gate->store(false);
  Context ctx;
  f.processor->ProcessPackage(
      ctx, Package(R"({"commands":[{"task":"frobnicate","trace":{"id":"u"}},)"
                   R"({"task":"kill","trace":{"id":"k"}},{"task":"log","trace":{"id":"l"}}]})"));
  // Only the known, built command is running (and listed in the poll body).
  auto running = f.registry.RunningTasks();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].task, "log");
  auto body = nlohmann::json::parse(f.registry.PollBodyJson());
  ASSERT_EQ(body["tasks"].size(), 1u);
  EXPECT_EQ(body["tasks"][0]["trace"]["id"], "l");
  EXPECT_EQ(counters.Count("tasks_received"), 3);
  EXPECT_EQ(counters.Count("tasks_dispatched"), 1);
  f.gate->store(true);
  f.WaitIdle();
  EXPECT_EQ(f.registry.Count(), 0u);
  EXPECT_EQ(f.publisher.Count(), 1u);
}

TEST(TaskProcessor, InvalidSyncSettingsDropTheCommandOnly) {
  Fixture f;
  Context ctx;
  f.processor->ProcessPackage(
      ctx, Package(R"({"commands":[{"task":"sync","trace":{"id":"a"},"settings":{"can_terminate":"yes"}},)"
                   R"({"task":"log","trace":{"id":"b"}}]})"));
  f.WaitIdle();
  ASSERT_EQ(f.publisher.Count(), 1u);
  EXPECT_EQ(f.publisher.published[0].task, "log");
}

TEST(TaskProcessor, TerminateExistingSyncCancelsTerminableSyncs) {
  Fixture f;
  f.gate->store(false);
  Context ctx;
  f.processor->ProcessPackage(
      ctx, Package(R"({"commands":[{"task":"sync","trace":{"id":"a"}},)"
                   R"({"task":"sync","trace":{"id":"b"},"settings":{"can_terminate":false}}]})"));
  EXPECT_EQ(f.registry.Count(), 2u);
  f.processor->ProcessPackage(
      ctx, Package(R"({"commands":[{"task":"sync","trace":{"id":"c"},"settings":{"terminate_existing_sync":true}}]})"));
  // "a" was cancelled and its handler returns; "b" and "c" keep running.
  for (int i = 0; i < 5000 && f.registry.Count() != 2; ++i) std::this_thread::sleep_for(1ms);
  auto running = f.registry.RunningTasks();
  ASSERT_EQ(running.size(), 2u);
  std::set<std::string> ids;
  for (const auto& r : running) ids.insert(nlohmann::json::parse(r.raw_trace)["id"]);
  EXPECT_EQ(ids, (std::set<std::string>{"b", "c"}));
  f.gate->store(true);
  f.WaitIdle();
}

TEST(TaskProcessor, ThousandsOfCommandsAtOnceAllComplete) {
  CounterCapture counters;
  Fixture f;
  std::string text = R"({"commands":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i) text += ",";
    text += R"({"task":"log","trace":{"id":"t)" + std::to_string(i) + R"("}})";
  }
  text += "]}";
  Context ctx;
  f.processor->ProcessPackage(ctx, Package(text));
  f.WaitIdle();
  EXPECT_EQ(f.publisher.Count(), 1000u);
  EXPECT_EQ(counters.Count("tasks_completed"), 1000);
  EXPECT_EQ(f.registry.Count(), 0u);
}

TEST(TaskProcessor, RunServesPackagesAndHeartbeatTicks) {
  FakeClock clock;
  RunningTaskRegistry registry(clock);
  RecordingPublisher publisher;
  std::mutex mu;
  std::vector<std::string> beats;
  TaskProcessorDeps d;
  d.clock = &clock;
  d.registry = &registry;
  d.publisher = &publisher;
  d.table["log"] = [] { return std::make_unique<GateHandler>(nullptr); };
  d.send_heartbeat = [&](const Context&, std::string_view status, std::string) {
    std::lock_guard l(mu);
    beats.emplace_back(status);
  };
  d.reset_heartbeat = [](Timer& t) { t.Reset(300s); };
  d.arm_heartbeat_period = [](Timer& t) { t.Reset(300s); };
  TaskProcessor p(std::move(d));
  Channel<TaskPackage> packages(kPackageQueueCapacity);
  Context run = Context::Background(clock).WithCancel();
  std::thread t([&] { p.Run(run, packages); });
  ASSERT_TRUE(packages.Send(Package(R"({"commands":[{"task":"log","trace":{"id":"x"}}]})"), run));
  for (int i = 0; i < 10000 && publisher.Count() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(publisher.Count(), 1u);
  clock.Advance(301s);
  auto count_good = [&] {
    std::lock_guard l(mu);
    return std::count(beats.begin(), beats.end(), "good");
  };
  for (int i = 0; i < 10000 && count_good() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(count_good(), 1);
  run.Cancel();
  t.join();
  std::lock_guard l(mu);
  EXPECT_EQ(std::count(beats.begin(), beats.end(), "started"), 1);
}

}  // namespace
}  // namespace sv::commands
