/*
 * Receives command packages and registers each command as a running task under an internal trace.
 * It runs the command's handler on its own worker, paired with a receiver worker that drains the
 * handler's response channel and publishes the responses. The registry is shared by the handlers,
 * the heartbeat and sync termination, and its reader/writer mutex guards every access. Run
 * multiplexes the package channel and the heartbeat and firewall timers, and reaps finished
 * workers after each wake. At shutdown, Run joins every worker while a drain worker bounds how
 * long response uploads may continue.
 */
#include "commands/task_processor.h"

#include <utility>

#include "base/corrected_clock.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "base/wait_set.h"
#include "cloud/publisher.h"

namespace sv::commands {

// A function-local static, so the list is built once, on first call.
const std::vector<std::string_view>& CommandNames() {
  static const std::vector<std::string_view> kNames = {
      "block",           "debug",    "exit", "kill",      "log",     "quarantine", "clean",
      "reset",           "settings", "sync", "stop_sync", "upgrade", "upload",     "kill_process",
      "inspect_process", "lock"};
  return kNames;
}

// Zero and empty fields are left out of the JSON.
void RunningTask::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.RawOmitEmpty("trace", raw_trace);
  w.IntOmitZero("duration", duration);
  w.StringOmitEmpty("task", task);
  w.IntOmitZero("start_time", start_time);
  w.EndObject();
}

// Registering under an internal trace that already exists replaces the earlier entry.
void RunningTaskRegistry::Register(const std::string& internal_trace, RunningTask task) {
  WriterMutexLock lock(mu_);
  tasks_[internal_trace] = std::move(task);
}

void RunningTaskRegistry::ExpireTask(const std::string& internal_trace) {
  WriterMutexLock lock(mu_);
  tasks_.erase(internal_trace);
}

// The duration is computed at call time. For example, start_time 1000 and now 1500 give 500. The
// clock is read before taking the lock.
std::vector<RunningTask> RunningTaskRegistry::RunningTasks() const {
  const int64_t now = GetNowMs(clock_);
  ReaderMutexLock lock(mu_);
  std::vector<RunningTask> out;
  out.reserve(tasks_.size());
  for (const auto& [id, t] : tasks_) {
    out.push_back(t);
    out.back().duration = now - t.start_time;
  }
  return out;
}

size_t RunningTaskRegistry::Count() const {
  ReaderMutexLock lock(mu_);
  return tasks_.size();
}

// Counts syncs whose trace type is "auditd" or "fchange".
size_t RunningTaskRegistry::HighThroughputSyncs() const {
  ReaderMutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [id, t] : tasks_) {
    if (t.task == "sync" && (t.trace_type == "auditd" || t.trace_type == "fchange")) ++n;
  }
  return n;
}

// Predicates for TerminateInFlightSyncs. AllSyncs accepts every sync; EligibleSyncs accepts only
// syncs marked can_terminate.
bool AllSyncs(const RunningTask&) { return true; }
bool EligibleSyncs(const RunningTask& task) { return task.can_terminate; }

// Works in two phases. It first collects the ids of syncs, found by the "-sync" suffix that
// ProcessPackage puts on internal traces. It then re-locks for each id, because the entry may have
// expired in between.
size_t RunningTaskRegistry::TerminateInFlightSyncs(const SyncPredicate& accept,
                                                   const Context& ctx) {
  std::vector<std::string> syncs;
  {
    ReaderMutexLock lock(mu_);
    for (const auto& [id, t] : tasks_) {
      if (id.find("-sync") != std::string::npos) syncs.push_back(id);
    }
  }
  size_t n = 0;
  for (const std::string& id : syncs) {
    WriterMutexLock lock(mu_);
    auto it = tasks_.find(id);
    // The terminated flag keeps a sync from being cancelled or counted twice across calls.
    if (it == tasks_.end() || it->second.terminated || !accept(it->second)) continue;
    it->second.ctx.Cancel();
    it->second.terminated = true;
    ++n;
  }
  // Waits kSyncWindDown only when something was cancelled, so the callers start after the
  // cancelled syncs have had time to stop.
  if (n > 0) ctx.Sleep(kSyncWindDown);
  return n;
}

std::string RunningTaskRegistry::RunningTasksJson() const {
  JsonWriter w;
  w.Array(RunningTasks(), [](JsonWriter& w, const RunningTask& t) { w.Value(t); });
  return w.Take();
}

// Produces {"tasks":[...]} with the same entries as RunningTasksJson.
std::string RunningTaskRegistry::PollBodyJson() const {
  JsonWriter w;
  w.BeginObject();
  w.Key("tasks");
  w.Array(RunningTasks(), [](JsonWriter& w, const RunningTask& t) { w.Value(t); });
  w.EndObject();
  return w.Take();
}

Status StoreResponsePublisher::PublishTaskResponse(const TaskResponse& response,
                                                   std::string_view trace_id, const Context& ctx) {
  // The key is built from the response's upload namespace, the trace id and the task name.
  const std::string key = publisher_.TaskKey(response.upload_namespace, trace_id, response.task);
  return publisher_.MarshallValidateAndPublish(response, key, ctx);
}

void SendTaskResponseToS3(TaskResponse& response, TaskResponsePublisher& publisher,
                          const Context& ctx) {
  // A response without a trace id is counted and logged, never published.
  if (response.trace.id.empty()) {
    PostCounter("task_response_missing_trace");
    LogError("Unable to publish command result", {{"error", "missing TaskResponse structure"}});
    return;
  }
  std::string trace_id = response.trace.id;
  // With no raw trace, a fresh trace id replaces trace.id in the key, and {"id": fresh} becomes
  // the raw trace.
  if (response.raw_trace.empty()) {
    trace_id = GetNewTraceID();
    response.raw_trace = nlohmann::json({{"id", trace_id}}).dump();
  }
  Status st = publisher.PublishTaskResponse(response, trace_id, ctx);
  // A publish failure is only counted and logged. The caller is not told.
  if (!st.ok()) {
    PostCounter("task_response_publish_error");
    LogError("Unable to publish command result", {{"error", st.error().code},
                                                  {"context", st.error().details},
                                                  {"traceid", trace_id},
                                                  {"task", response.task}});
  }
}

void ReceiveTaskResponse(const Context& ctx, Channel<TaskResponse>& responses,
                         const std::string& internal_trace, TaskResponsePublisher& publisher) {
  // Uploads run under a fresh background context on the same clock, independent of ctx.
  ReceiveTaskResponse(ctx, responses, internal_trace, publisher, Context::Background(ctx.clock()));
}

void ReceiveTaskResponse(const Context& ctx, Channel<TaskResponse>& responses,
                         const std::string& internal_trace, TaskResponsePublisher& publisher,
                         const Context& uploads) {
  const Clock& clock = ctx.clock();
  const MonoTime give_up = clock.MonotonicNow() + kReceiverGiveUp;
  // uploading turns false after a complete response, an error context or the give-up time. Later
  // responses are still received and discarded, so the loop ends only when the channel closes.
  bool uploading = true;
  bool completed = false;
  bool warned = false;
  while (true) {
    std::optional<TaskResponse> r;
    const ChannelPoll polled = responses.Poll(r);
    // The handler worker's Finish closes the channel. A close without a complete response is
    // logged at debug level only.
    if (polled == ChannelPoll::kClosed) {
      if (!completed) {
        LogDebug("task closed channel without sending 'complete==true'",
                 {{"internal_trace", internal_trace}});
      }
      return;
    }
    if (polled == ChannelPoll::kEmpty) {
      // Tick once a second; the run ending does not stop the drain, the handler's close does
      // (the handler's own context is a child of the run and ends with it).
      Context tick = Context::Background(clock).WithTimeout(std::chrono::seconds(1));
      r = responses.Receive(tick);
      if (!r) {
        // Warns once when kReceiverGiveUp has passed without a response, and stops uploading from
        // then on.
        if (!warned && clock.MonotonicNow() >= give_up) {
          LogWarning("Agent dispatched a task that never returned",
                     {{"internalTrace", internal_trace}});
          warned = true;
          uploading = false;
        }
        continue;
      }
    }
    if (!uploading) continue;
    // Only responses with a trace id and send_to_cloud are published. The deadline derives from
    // uploads, so cancelling it at shutdown ends the publish.
    if (!r->trace.id.empty() && r->send_to_cloud) {
      SendTaskResponseToS3(*r, publisher, uploads.WithTimeout(kPublishDeadline));
    }
    if (!r->complete) {
      // A partial response whose context object holds "error" ends the uploads for this command.
      if (r->context && r->context->is_object() && r->context->contains("error")) {
        uploading = false;
      }
      continue;
    }
    // Counts one completion under the task's own name and one in the overall total.
    PostCounter(r->task + "_completed");
    PostCounter("tasks_completed");
    completed = true;
    uploading = false;
  }
}

// With no settings, can_terminate defaults to true and terminate_existing_sync to false. An absent
// member keeps its default, and a member GetBool rejects returns its error.
Result<SyncControl> DecodeSyncControl(const TaskObj& task) {
  SyncControl c;
  if (!task.settings) return c;
  auto can = GetBool(*task.settings, "can_terminate");
  if (!can.ok()) return can.error();
  auto existing = GetBool(*task.settings, "terminate_existing_sync");
  if (!existing.ok()) return existing.error();
  c.can_terminate = can.value().value_or(true);
  c.terminate_existing_sync = existing.value().value_or(false);
  return c;
}

// uploads_ is a cancelable background context, not tied to Run's context, so responses can still
// be published after the run ends.
TaskProcessor::TaskProcessor(TaskProcessorDeps deps)
    : d_(std::move(deps)),
      heartbeat_timer_(*d_.clock),
      firewall_timer_(*d_.clock),
      uploads_(Context::Background(*d_.clock).WithCancel()) {}

// Joins any workers still held when the processor is destroyed.
TaskProcessor::~TaskProcessor() {
  MutexLock lock(workers_mu_);
  for (Worker& w : workers_) w.Join();
}

void TaskProcessor::StartOneOff(std::string name, std::function<void(const Context&)> body,
                                const Context& ctx) {
  MutexLock lock(workers_mu_);
  workers_.push_back(Worker::Start(std::move(name), std::move(body), ctx));
}

// Finished workers are moved out under the lock and joined outside it, so StartOneOff and
// WorkerCount are not blocked while they join.
void TaskProcessor::Reap() {
  std::vector<Worker> done;
  {
    MutexLock lock(workers_mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->Finished()) {
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Worker& w : done) w.Join();
}

size_t TaskProcessor::WorkerCount() const {
  MutexLock lock(workers_mu_);
  return workers_.size();
}

// Starts the startup heartbeat and the pollers, then arms the heartbeat timer and arms the
// firewall timer only for a positive interval.
void TaskProcessor::Run(const Context& ctx, Channel<TaskPackage>& packages) {
  if (d_.send_heartbeat) {
    StartOneOff(
        "heartbeat-started", [this](const Context& c) { d_.send_heartbeat(c, "started", ""); },
        ctx);
  }
  if (d_.start_pollers) d_.start_pollers(ctx);
  if (d_.reset_heartbeat) d_.reset_heartbeat(heartbeat_timer_);
  if (d_.firewall_interval) {
    if (Duration iv = d_.firewall_interval(); iv > Duration::zero()) firewall_timer_.Reset(iv);
  }
  LogInfo("command worker starting up");

  WaitSet ws(ctx);
  size_t package_case = 0;
  // package_case is assigned before Wait can run the callback. A closed channel delivers nullopt,
  // which removes this case from the wait set.
  package_case = ws.OnReceive<TaskPackage>(packages, [&](std::optional<TaskPackage> p) {
    if (!p) {
      ws.Remove(package_case);
      return;
    }
    ProcessPackage(ctx, std::move(*p));
  });
  // The heartbeat timer re-arms itself first. The running-task list is captured at tick time and
  // sent from a worker, so the loop never waits on the network.
  ws.OnTimer(heartbeat_timer_, [&] {
    if (d_.arm_heartbeat_period) d_.arm_heartbeat_period(heartbeat_timer_);
    if (d_.send_heartbeat) {
      std::string running = d_.registry->RunningTasksJson();
      StartOneOff(
          "heartbeat-good",
          [this, running](const Context& c) { d_.send_heartbeat(c, "good", running); }, ctx);
    }
  });
  // The firewall timer is re-armed only for a positive interval; otherwise it stays idle after
  // this tick.
  ws.OnTimer(firewall_timer_, [&] {
    if (d_.firewall_interval) {
      if (Duration iv = d_.firewall_interval(); iv > Duration::zero()) firewall_timer_.Reset(iv);
    }
    if (d_.firewall_maintenance) {
      StartOneOff("firewall-maintenance", d_.firewall_maintenance, ctx);
    }
  });
  while (ws.Wait() != WaitSet::kDone) Reap();
  // Reached once Wait reports kDone. Each earlier wake reaped the finished workers.
  LogInfo("command worker shutting down on signal");
  // The handlers end with the run; the responses they still owe get a bounded time to upload.
  Worker drain = Worker::Start(
      "response-drain",
      [uploads = uploads_](const Context& c) {
        // uploads_ is cancelled only when the sleep reports true. drain.Stop below ends this
        // worker once the other workers have joined.
        if (c.Sleep(kResponseDrainGrace)) uploads.Cancel();
      },
      Context::Background(*d_.clock));
  // Workers are taken over under the lock and joined outside it.
  std::vector<Worker> all;
  {
    MutexLock lock(workers_mu_);
    all = std::move(workers_);
    workers_.clear();
  }
  for (Worker& w : all) w.Join();
  drain.Stop();
  drain.Join();
}

// Each command gets its own cancelable child of the run context, stored in its registry entry so
// that TerminateInFlightSyncs can cancel it.
void TaskProcessor::ProcessPackage(const Context& ctx, TaskPackage package) {
  LogTrace("received new tasks from the cloud",
           {{"quantity", static_cast<int64_t>(package.commands.size())}});
  for (TaskObj& task : package.commands) {
    PostCounter("tasks_received");
    PostCounter(task.task);
    Context cmd_ctx = ctx.WithCancel();
    RunningTask entry;
    entry.raw_trace = task.raw_trace;
    entry.task = task.task;
    entry.start_time = GetNowMs(*d_.clock);
    entry.can_terminate = true;
    entry.ctx = cmd_ctx;
    // trace_type is taken from trace.context.type only when that member is a string.
    // HighThroughputSyncs counts by it.
    if (task.trace.context.is_object()) {
      if (auto type = task.trace.context.find("type");
          type != task.trace.context.end() && type->is_string()) {
        entry.trace_type = type->get<std::string>();
      }
    }
    // A sync with invalid settings is logged and cancelled, then skipped without registration or
    // response.
    if (task.task == "sync") {
      auto control = d_.sync_settings(task);
      if (!control.ok()) {
        LogWarning("Invalid scan settings", {{"task", task.task}, {"traceid", task.trace.id}});
        cmd_ctx.Cancel();
        continue;
      }
      entry.can_terminate = control.value().can_terminate;
      // Earlier eligible syncs are cancelled before this sync is registered, so it never cancels
      // itself. This call waits for the wind-down.
      if (control.value().terminate_existing_sync) {
        d_.registry->TerminateInFlightSyncs(EligibleSyncs, ctx);
      }
    }
    // The result is a fresh id plus "-" plus the task name; for a sync, that ends in "-sync".
    task.internal_trace = GetNewTraceID() + "-" + task.task;
    d_.registry->Register(task.internal_trace, std::move(entry));
    Dispatch(ctx, cmd_ctx, std::move(task));
  }
}

// An unknown name or an empty factory expires the registry entry and cancels the command's
// context. No handler runs.
void TaskProcessor::Dispatch(const Context& run_ctx, Context cmd_ctx, TaskObj task) {
  auto it = d_.table.find(task.task);
  if (it == d_.table.end() || !it->second) {
    LogInfo("Agent sent task it doesn't understand", {{"task", task.task}});
    d_.registry->ExpireTask(task.internal_trace);
    cmd_ctx.Cancel();
    return;
  }
  PostCounter("tasks_dispatched");
  // The response channel is shared by the handler worker, which writes to it, and the receiver
  // worker, which drains it.
  auto responses = std::make_shared<Channel<TaskResponse>>(kResponseQueueCapacity);
  std::shared_ptr<TaskHandler> handler = it->second();
  const std::string internal = task.internal_trace;
  const std::string name = task.task;
  RunningTaskRegistry* registry = d_.registry;
  auto shared_task = std::make_shared<TaskObj>(std::move(task));
  // The worker itself runs under run_ctx, but the handler is given cmd_ctx, so cancelling a
  // command leaves the run untouched.
  StartOneOff(
      "task-" + name,
      [handler, responses, shared_task, cmd_ctx, registry, internal](const Context&) {
        // Finish's destructor runs however Handle exits. It expires the registry entry and closes
        // the channel, which ends the receiver. The references stay valid because the lambda's
        // captures outlive the call.
        struct Finish {
          RunningTaskRegistry* registry;
          const std::string& internal;
          Channel<TaskResponse>& responses;
          ~Finish() {
            registry->ExpireTask(internal);
            responses.Close();
          }
        } finish{registry, internal, *responses};
        if (handler) handler->Handle(cmd_ctx, *shared_task, *responses);
      },
      run_ctx);
  TaskResponsePublisher* publisher = d_.publisher;
  // The receiver publishes under uploads_ rather than run_ctx, so it can still upload after the
  // run has ended.
  StartOneOff(
      "task-receiver-" + name,
      [responses, internal, publisher, uploads = uploads_](const Context& c) {
        ReceiveTaskResponse(c, *responses, internal, *publisher, uploads);
      },
      run_ctx);
}

}  // namespace sv::commands
