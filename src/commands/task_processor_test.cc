/*
 * Tests the command processor from the inside out: the receiver's upload and drain rules, the
 * single-upload step's handling of missing traces and store failures, TaskProcessor dispatching
 * packages through a small dispatch table, and the registry's sync termination. Recording and
 * context-checking publishers capture what reaches the store and how each upload's context stood.
 * Gated handlers keep commands registered so the registry can be inspected while they run. Bounded
 * polling loops wait for the asynchronous workers. FakeClock tests drive heartbeats, deadlines and
 * the drain grace by advancing time by hand.
 */
#include "commands/task_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "base/trace_id.h"
#include "cloud/publisher.h"

namespace sv::commands {
namespace {

using namespace std::chrono_literals;

// Records every response and trace id it receives, even when `fail` is set, so Count() counts
// upload attempts rather than successes; a failure returns a "data_publish_error" agent error.
class RecordingPublisher : public TaskResponsePublisher {
 public:
  Status PublishTaskResponse(const TaskResponse& r, std::string_view trace_id,
                             const Context&) override {
    std::lock_guard l(mu);
    published.push_back(r);
    trace_ids.emplace_back(trace_id);
    // The response is recorded before this check, so a failed upload still appears in `published`,
    // and only the error counter shows that it failed.
    if (fail) return MakeAgentError("data_publish_error", "store down");
    return Status::Ok();
  }
  size_t Count() {
    std::lock_guard l(mu);
    return published.size();
  }
  // Guards `published` and `trace_ids`, because receivers upload from their own worker threads
  // while the test thread reads the counts.
  std::mutex mu;
  std::vector<TaskResponse> published;
  std::vector<std::string> trace_ids;
  bool fail = false;
};

// Fills both the trace id and a matching raw trace, so SendTaskResponseToS3 takes its normal path;
// tests clear one of the two fields to reach the other paths.
TaskResponse Resp(bool complete, std::optional<nlohmann::json> context = std::nullopt) {
  TaskResponse r;
  r.task = "log";
  r.trace.id = "t";
  r.raw_trace = R"({"id":"t"})";
  r.complete = complete;
  r.context = std::move(context);
  return r;
}

// One incomplete response, then one whose context carries an error: 1 + 1 = 2 uploads. The five
// complete responses after the error are read but never published, so tasks_completed stays at
// zero.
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
  // Returns only after the handler closes the queue, so the join below never waits on a sender
  // blocked on a full queue.
  ReceiveTaskResponse(ctx, q, "id-log", pub);
  handler.join();
  EXPECT_EQ(pub.Count(), 2u);
  EXPECT_EQ(counters.Count("tasks_completed"), 0);
}

// The response with send_to_cloud false is drained without an upload. The first complete response
// is uploaded and bumps both "log_completed" and "tasks_completed" once. The two complete
// responses after it are drained and ignored, which leaves exactly one upload.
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

// Three paths in turn. An empty trace id publishes nothing and counts a missing trace. An empty
// raw trace is still published under a newly made id. A publisher error is counted, not returned.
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
  // The raw trace is rebuilt from the new id, so the id parsed back out of it equals the id handed
  // to the publisher.
  EXPECT_EQ(pub.trace_ids[0].size(), 36u) << "a new trace id is made";
  EXPECT_EQ(nlohmann::json::parse(pub.published[0].raw_trace)["id"], pub.trace_ids[0]);

  // RecordingPublisher still records this third attempt before it fails, so only the counter can
  // show the failure.
  pub.fail = true;
  TaskResponse r = Resp(true);
  SendTaskResponseToS3(r, pub, Context());
  EXPECT_EQ(counters.Count("task_response_publish_error"), 1);
}

// A handler that answers once, optionally after a gate opens.
class GateHandler : public TaskHandler {
 public:
  // With a null gate the handler answers at once. A shared gate lets one test hold every handler
  // built from a fixture until it stores true.
  explicit GateHandler(std::shared_ptr<std::atomic<bool>> gate) : gate_(std::move(gate)) {}
  void Handle(const Context& ctx, TaskObj& task, Channel<TaskResponse>& out) override {
    while (gate_ && !gate_->load() && !ctx.Done()) std::this_thread::sleep_for(1ms);
    // The wait also ends when the command's context is cancelled. A terminated sync therefore
    // still sends its one response and returns, which is when its registry entry goes away.
    out.Send(NewTaskResponse(task, SystemClock()), ctx);
  }

 private:
  std::shared_ptr<std::atomic<bool>> gate_;
};

// Builds a processor on the system clock, with "log" and "sync" sharing one gate and "kill"
// present without a factory; the gate starts open.
struct Fixture {
  RunningTaskRegistry registry{SystemClock()};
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
    // A null factory takes the unbuilt-command path: the command is counted as received but is
    // neither registered nor dispatched.
    d.table["kill"] = nullptr;  // a name without a handler
    processor = std::make_unique<TaskProcessor>(std::move(d));
  }
  // Polls up to 20000 times at 1 ms each, calling Reap so finished workers are joined. WorkerCount
  // also counts finished workers, so without Reap the loop would run to its limit.
  void WaitIdle() {
    for (int i = 0; i < 20000 && (registry.Count() > 0 || processor->WorkerCount() > 0); ++i) {
      processor->Reap();
      std::this_thread::sleep_for(1ms);
    }
  }
};

// A decode error is flagged as a test failure, but the package is still returned.
TaskPackage Package(std::string_view text) {
  DecodedPackage d = DecodeTaskPackage(text);
  EXPECT_TRUE(d.status.ok());
  return std::move(d.package);
}

// "frobnicate" has no table entry, "kill" has a null factory, and "log" is built: 3 received, 1
// dispatched. The closed gate keeps "log" registered while it is inspected; opening it lets the
// command answer once and leave the registry.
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

// A string for can_terminate makes the sync decoder fail, so only that sync is dropped. The "log"
// in the same package still runs and gives the single upload.
TEST(TaskProcessor, InvalidSyncSettingsDropTheCommandOnly) {
  Fixture f;
  Context ctx;
  f.processor->ProcessPackage(
      ctx,
      Package(
          R"({"commands":[{"task":"sync","trace":{"id":"a"},"settings":{"can_terminate":"yes"}},)"
          R"({"task":"log","trace":{"id":"b"}}]})"));
  f.WaitIdle();
  ASSERT_EQ(f.publisher.Count(), 1u);
  EXPECT_EQ(f.publisher.published[0].task, "log");
}

// "a" may be terminated and "b" sets can_terminate false. "c" asks to terminate existing syncs, so
// only "a" is cancelled. With the gate still closed, a's handler returns only because its context
// ended.
TEST(TaskProcessor, TerminateExistingSyncCancelsTerminableSyncs) {
  Fixture f;
  f.gate->store(false);
  Context ctx;
  f.processor->ProcessPackage(
      ctx, Package(R"({"commands":[{"task":"sync","trace":{"id":"a"}},)"
                   R"({"task":"sync","trace":{"id":"b"},"settings":{"can_terminate":false}}]})"));
  // Both syncs stay registered because the closed gate holds their handlers.
  EXPECT_EQ(f.registry.Count(), 2u);
  f.processor->ProcessPackage(
      ctx,
      Package(
          R"({"commands":[{"task":"sync","trace":{"id":"c"},"settings":{"terminate_existing_sync":true}}]})"));
  // "a" was cancelled and its handler returns; "b" and "c" keep running.
  for (int i = 0; i < 5000 && f.registry.Count() != 2; ++i) std::this_thread::sleep_for(1ms);
  auto running = f.registry.RunningTasks();
  ASSERT_EQ(running.size(), 2u);
  std::set<std::string> ids;
  // Entries keep the command's raw trace, so the trace ids are parsed from it.
  for (const auto& r : running) ids.insert(nlohmann::json::parse(r.raw_trace)["id"]);
  EXPECT_EQ(ids, (std::set<std::string>{"b", "c"}));
  f.gate->store(true);
  f.WaitIdle();
}

// A thousand commands in one package each get their own handler and receiver worker. All must
// upload, each is counted as completed once, and all are reaped.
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

// Drives Run on a FakeClock. Both heartbeat hooks arm 300 s. A package sent through the channel is
// answered, advancing the clock fires one "good" beat, and after the run ends exactly one
// "started" beat has been sent.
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
  // 301 s passes the 300 s armed by reset_heartbeat, so one tick fires. arm_heartbeat_period then
  // re-arms 300 s past that tick, which the clock has not reached, so the count stays at one.
  clock.Advance(301s);
  auto count_good = [&] {
    std::lock_guard l(mu);
    return std::count(beats.begin(), beats.end(), "good");
  };
  for (int i = 0; i < 10000 && count_good() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(count_good(), 1);
  // Ending the run makes Run join every worker it started and return.
  run.Cancel();
  t.join();
  std::lock_guard l(mu);
  EXPECT_EQ(std::count(beats.begin(), beats.end(), "started"), 1);
}

// A store that refuses an upload whose context has ended, as the real one does, and records how
// each upload's context stood.
class ContextCheckingPublisher : public TaskResponsePublisher {
 public:
  // With `hold`, an upload waits until its context ends (a store that does not answer).
  explicit ContextCheckingPublisher(bool hold = false) : hold_(hold) {}
  // `entered` counts attempts before any hold. An upload whose context has already ended is
  // refused, and its error code is recorded.
  Status PublishTaskResponse(const TaskResponse& r, std::string_view, const Context& ctx) override {
    entered.fetch_add(1);
    while (hold_ && !ctx.Done()) std::this_thread::sleep_for(1ms);
    std::lock_guard l(mu);
    if (ctx.Done()) {
      refused.push_back(std::string(ctx.Err().code()));
      return ctx.Err();
    }
    published.push_back(r);
    // The run's context has no deadline, so this passes only if uploads get a deadline of their
    // own.
    EXPECT_TRUE(ctx.Deadline().has_value()) << "every upload has a deadline";
    return Status::Ok();
  }
  std::atomic<int> entered{0};
  std::mutex mu;
  std::vector<TaskResponse> published;
  std::vector<std::string> refused;

 private:
  const bool hold_;
};

// Answers only once its command has been cancelled, as a stopped sync does.
class AnswerWhenCancelled : public TaskHandler {
 public:
  // The response is sent on a fresh context rather than the cancelled command context, so the send
  // is not abandoned just because the command was stopped.
  void Handle(const Context& ctx, TaskObj& task, Channel<TaskResponse>& out) override {
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    TaskResponse r = NewTaskResponse(task, SystemClock());
    r.complete = false;
    r.terminated = true;
    out.Send(std::move(r), Context());
  }
};

// The sync answers only after cancelling the run has reached its command context. The upload runs
// under the processor's own uploads context, so the store still sees a live context and accepts
// the terminated response.
TEST(TaskProcessor, ResponsesProducedAfterTheRunEndedAreStillUploaded) {
  RunningTaskRegistry registry{SystemClock()};
  ContextCheckingPublisher publisher;
  TaskProcessorDeps d;
  d.clock = &SystemClock();
  d.registry = &registry;
  d.publisher = &publisher;
  d.table["sync"] = [] { return std::make_unique<AnswerWhenCancelled>(); };
  TaskProcessor p(std::move(d));
  Channel<TaskPackage> packages(kPackageQueueCapacity);
  Context run = Context().WithCancel();
  std::thread t([&] { p.Run(run, packages); });
  ASSERT_TRUE(packages.Send(Package(R"({"commands":[{"task":"sync","trace":{"id":"s"}}]})"), run));
  for (int i = 0; i < 10000 && registry.Count() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(registry.Count(), 1u);
  run.Cancel();  // a reload or a stop
  t.join();
  std::lock_guard l(publisher.mu);
  EXPECT_TRUE(publisher.refused.empty()) << publisher.refused.front();
  ASSERT_EQ(publisher.published.size(), 1u);
  EXPECT_TRUE(publisher.published[0].terminated);
}

// The store never answers until its context ends. After the run is cancelled the clock moves 100
// ms per step, and Run returns only when the drain grace cancels the upload. That puts `advanced`
// between kResponseDrainGrace and kPublishDeadline.
TEST(TaskProcessor, ResponsesStillOwedWhenTheRunEndsGetABoundedTime) {
  FakeClock clock;
  RunningTaskRegistry registry(clock);
  ContextCheckingPublisher publisher(/*hold=*/true);
  TaskProcessorDeps d;
  d.clock = &clock;
  d.registry = &registry;
  d.publisher = &publisher;
  d.table["log"] = [] { return std::make_unique<GateHandler>(nullptr); };
  TaskProcessor p(std::move(d));
  Channel<TaskPackage> packages(kPackageQueueCapacity);
  Context run = Context::Background(clock).WithCancel();
  std::atomic<bool> returned{false};
  std::thread t([&] {
    p.Run(run, packages);
    returned = true;
  });
  ASSERT_TRUE(packages.Send(Package(R"({"commands":[{"task":"log","trace":{"id":"x"}}]})"), run));
  for (int i = 0; i < 10000 && publisher.entered == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(publisher.entered, 1);
  run.Cancel();
  // The store never answers: the upload outlives the run, but only by the drain grace.
  Duration advanced{0};
  // Caps the loop at the publish deadline, so a missing grace shows up as a failed assertion
  // rather than a hang.
  while (!returned && advanced < kPublishDeadline) {
    std::this_thread::sleep_for(1ms);
    clock.Advance(100ms);
    advanced += 100ms;
  }
  t.join();
  // Not cut when the run ended, and ended by the drain grace (a cancellation) well before the
  // upload's own deadline would have.
  EXPECT_GE(advanced, kResponseDrainGrace);
  EXPECT_LT(advanced, kPublishDeadline);
  std::lock_guard l(publisher.mu);
  ASSERT_EQ(publisher.refused.size(), 1u);
  // A cancellation code rather than a deadline error shows that the grace ended the upload, not
  // the upload's own deadline.
  EXPECT_EQ(publisher.refused[0], kContextCanceled);
}

// A registry entry as the processor makes it.
RunningTask Entry(std::string_view name, bool can_terminate, bool terminated, Context ctx) {
  // The raw trace and start time are left empty; the termination logic reads only the flags and
  // the context.
  RunningTask t;
  t.task = std::string(name);
  t.can_terminate = can_terminate;
  t.terminated = terminated;
  t.ctx = std::move(ctx);
  return t;
}

// Four entries: a sync that may be terminated, a pinned sync with can_terminate false, a sync
// already flagged terminated, and a "log". AllSyncs cancels the first two (2), and EligibleSyncs
// cancels only the first (1). The flagged sync is skipped, and the "log" never matches.
TEST(RunningTaskRegistry, TerminateInFlightSyncsSkipsTerminatedAndAppliesThePredicate) {
  struct Case {
    const char* name;
    SyncPredicate accept;
    size_t terminated;
    bool stoppable_done, pinned_done;
  } cases[] = {
      {"all (SIGUSR1, stop_sync)", AllSyncs, 2, true, true},
      {"eligible (terminate_existing_sync)", EligibleSyncs, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RunningTaskRegistry registry(clock);
    Context stoppable = Context::Background(clock).WithCancel();
    Context pinned = Context::Background(clock).WithCancel();
    Context already = Context::Background(clock).WithCancel();
    Context other = Context::Background(clock).WithCancel();
    // The "-sync" part of the internal trace id is what makes an entry count as a sync.
    registry.Register(GetNewTraceID() + "-sync", Entry("sync", true, false, stoppable));
    registry.Register(GetNewTraceID() + "-sync", Entry("sync", false, false, pinned));
    registry.Register(GetNewTraceID() + "-sync", Entry("sync", true, true, already));
    registry.Register(GetNewTraceID() + "-log", Entry("log", true, false, other));
    std::atomic<bool> returned{false};
    size_t n = 0;
    std::thread t([&] {
      n = registry.TerminateInFlightSyncs(c.accept, Context::Background(clock));
      returned = true;
    });
    // The cancelled syncs get their wind-down before the call returns.
    clock.AwaitWaiters(1);
    // AwaitWaiters(1) returns once the call is sleeping on the fake clock, so `returned` still
    // being false shows the wind-down wait. Advancing by kSyncWindDown releases it.
    EXPECT_FALSE(returned);
    clock.Advance(kSyncWindDown);
    t.join();
    EXPECT_EQ(n, c.terminated);
    EXPECT_EQ(stoppable.Done(), c.stoppable_done);
    EXPECT_EQ(pinned.Done(), c.pinned_done);
    EXPECT_FALSE(already.Done()) << "a terminated sync is not terminated again";
    EXPECT_FALSE(other.Done());
    EXPECT_EQ(registry.Count(), 4u) << "terminated syncs stay until their handler returns";
    // A second call finds nothing more to terminate and does not wait.
    EXPECT_EQ(registry.TerminateInFlightSyncs(c.accept, Context::Background(clock)), 0u);
  }
}

// AllSyncs ignores can_terminate, so the pinned sync "a" is cancelled and its handler returns,
// while the "log" command keeps running.
TEST(TaskProcessor, StopAllTerminatesSyncsThatRefuseTerminateExisting) {
  Fixture f;
  f.gate->store(false);
  Context ctx;
  f.processor->ProcessPackage(
      ctx,
      Package(
          R"({"commands":[{"task":"sync","trace":{"id":"a"},"settings":{"can_terminate":false}},)"
          R"({"task":"log","trace":{"id":"b"}}]})"));
  ASSERT_EQ(f.registry.Count(), 2u);
  // Against the processor's own registry, as SIGUSR1 and "stop_sync" use it.
  EXPECT_EQ(f.registry.TerminateInFlightSyncs(AllSyncs, ctx), 1u);
  // Waits up to about 5 s for the cancelled sync's handler to return and leave the registry.
  for (int i = 0; i < 5000 && f.registry.Count() != 1; ++i) std::this_thread::sleep_for(1ms);
  auto running = f.registry.RunningTasks();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].task, "log");
  f.gate->store(true);
  f.WaitIdle();
}

}  // namespace
}  // namespace sv::commands
