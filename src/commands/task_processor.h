// The command processor ("Tasks" worker): registers every command of every package as running,
// runs its handler on a worker of its own through the dispatch table, and uploads the responses
// the handler emits. It also owns the heartbeat timer and the firewall timer.
//
// RunningTaskRegistry is the one registry of running commands (reader/writer lock): the API
// poller and the command-queue poller read it, and it is where syncs are terminated (a sync with
// `terminate_existing_sync`, SIGUSR1, "stop_sync"). The dispatch table maps each of the sixteen
// command names to a handler factory; the wiring fills it, and a name without a factory is
// answered as an unknown command is.
//
// Each command gets a response queue of capacity 2 and a receiver that drains it until the
// handler closes it: after a complete response, or an incomplete one whose context carries an
// `error`, nothing more is uploaded, but the queue is still drained so a handler never blocks.
// Responses are uploaded under a context of their own, not the run's: an answer produced after a
// reload or a stop (the final response of a cancelled sync, a settings answer in flight, the
// answer of "exit" or "upgrade") is still delivered. Each upload has the publisher's deadline;
// once the run has ended, whatever is still owed gets kResponseDrainGrace more, so stopping the
// process is bounded even when the store does not answer.
//
// Thread safety: the registry may be used from any thread. TaskProcessor::Run runs on one thread;
// the handler and receiver workers it starts are joined before Run returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timer.h"
#include "base/worker.h"
#include "commands/task.h"

namespace sv {
class Publisher;
}

namespace sv::commands {

inline constexpr size_t kPackageQueueCapacity = 100;
inline constexpr size_t kResponseQueueCapacity = 2;
inline constexpr Duration kReceiverGiveUp = std::chrono::hours(24 * 20);
// How long responses still owed may be uploaded once the run has ended.
inline constexpr Duration kResponseDrainGrace = std::chrono::seconds(20);
// How long terminating syncs waits, so that the cancelled syncs can wind down.
inline constexpr Duration kSyncWindDown = std::chrono::milliseconds(1500);

// The sixteen command names, in table order.
const std::vector<std::string_view>& CommandNames();

struct RunningTask {
  std::string raw_trace;
  int64_t duration = 0;  // ms since start, filled in when listed
  std::string task;
  int64_t start_time = 0;  // Unix ms

  // Not serialised.
  bool can_terminate = true;
  bool terminated = false;
  Context ctx;             // the command's context; cancelling it terminates the command
  std::string trace_type;  // the parsed trace's context "type" ("auditd", "fchange", ...)

  void ToJson(JsonWriter& w) const;
};

// Which in-flight syncs terminateInFlightSyncs accepts.
using SyncPredicate = std::function<bool(const RunningTask&)>;
// Every sync (SIGUSR1, "stop_sync").
bool AllSyncs(const RunningTask& task);
// Syncs that allow it: their can-terminate flag (a new sync with `terminate_existing_sync`).
bool EligibleSyncs(const RunningTask& task);

class RunningTaskRegistry {
 public:
  explicit RunningTaskRegistry(const Clock& clock) : clock_(clock) {}
  void Register(const std::string& internal_trace, RunningTask task);
  void ExpireTask(const std::string& internal_trace);
  // The entries with `duration` filled in, in internal-trace order.
  std::vector<RunningTask> RunningTasks() const;
  size_t Count() const;
  // Registered "sync" commands whose trace context type is "auditd" or "fchange".
  size_t HighThroughputSyncs() const;
  // terminateInFlightSyncs: cancels each registered sync (internal trace id containing "-sync")
  // that is not terminated yet and that `accept` takes, flags it terminated, and returns how
  // many. When it terminated any, it then waits kSyncWindDown (or until `ctx` ends) so that the
  // cancelled syncs can wind down. Terminated syncs stay registered until their handler returns.
  size_t TerminateInFlightSyncs(const SyncPredicate& accept, const Context& ctx);
  // {"tasks":[RunningTask...]}.
  std::string PollBodyJson() const;
  // [RunningTask...].
  std::string RunningTasksJson() const;

 private:
  const Clock& clock_;
  mutable SharedMutex mu_;
  std::map<std::string, RunningTask> tasks_ GUARDED_BY(mu_);
};

// One command handler: puts zero or more responses on `responses` and returns. The queue is
// closed by the caller after it returns.
class TaskHandler {
 public:
  virtual ~TaskHandler() = default;
  virtual void Handle(const Context& ctx, TaskObj& task, Channel<TaskResponse>& responses) = 0;
};
using HandlerFactory = std::function<std::unique_ptr<TaskHandler>()>;
using DispatchTable = std::map<std::string, HandlerFactory, std::less<>>;

// Where responses go: the object store in production.
class TaskResponsePublisher {
 public:
  virtual ~TaskResponsePublisher() = default;
  // Publishes under TaskKey(namespace, trace id, command name).
  virtual Status PublishTaskResponse(const TaskResponse& response, std::string_view trace_id,
                                     const Context& ctx) = 0;
};

// The production publisher: Publisher::TaskKey and MarshallValidateAndPublish.
class StoreResponsePublisher final : public TaskResponsePublisher {
 public:
  explicit StoreResponsePublisher(Publisher& publisher) : publisher_(publisher) {}
  Status PublishTaskResponse(const TaskResponse& response, std::string_view trace_id,
                             const Context& ctx) override;

 private:
  Publisher& publisher_;
};

// Uploads one response (see the header comment of the file for the rules); failures are
// logged and counted, never returned.
void SendTaskResponseToS3(TaskResponse& response, TaskResponsePublisher& publisher,
                          const Context& ctx);

// Reads the scan settings of a "sync" command: whether it may be terminated and whether it
// terminates the running ones. An error drops the command.
struct SyncControl {
  bool can_terminate = true;
  bool terminate_existing_sync = false;
};
using SyncSettingsDecoder = std::function<Result<SyncControl>(const TaskObj&)>;
// The default decoder: `can_terminate` (default true) and `terminate_existing_sync` booleans.
Result<SyncControl> DecodeSyncControl(const TaskObj& task);

struct TaskProcessorDeps {
  const Clock* clock = nullptr;
  RunningTaskRegistry* registry = nullptr;
  TaskResponsePublisher* publisher = nullptr;
  DispatchTable table;
  SyncSettingsDecoder sync_settings = DecodeSyncControl;
  // Starts the run's pollers (API and command queue) on `ctx`; they must end with it.
  std::function<void(const Context& ctx)> start_pollers;
  // Sends a heartbeat: status "started" or "good"; `running_tasks` is the registry as a JSON
  // array (for "good" only).
  std::function<void(const Context& ctx, std::string_view status, std::string running_tasks)>
      send_heartbeat;
  // The heartbeat timer: (re)arms it at the agent's phase, and one period ahead on each tick.
  std::function<void(Timer& timer)> reset_heartbeat;
  std::function<void(Timer& timer)> arm_heartbeat_period;
  // Firewall maintenance on every firewall tick (rules, then metrics); may be empty.
  std::function<void(const Context& ctx)> firewall_maintenance;
  // The firewall flush interval; zero leaves the firewall timer disarmed.
  std::function<Duration()> firewall_interval;
};

class TaskProcessor {
 public:
  explicit TaskProcessor(TaskProcessorDeps deps);
  ~TaskProcessor();
  TaskProcessor(const TaskProcessor&) = delete;
  TaskProcessor& operator=(const TaskProcessor&) = delete;

  // Runs until `ctx` ends, then joins every worker it started.
  void Run(const Context& ctx, Channel<TaskPackage>& packages);

  // Registers and dispatches every command of a package (Run calls it for each package).
  void ProcessPackage(const Context& ctx, TaskPackage package);

  // The heartbeat and firewall timers, so the wiring can re-arm them on settings changes.
  Timer& heartbeat_timer() { return heartbeat_timer_; }
  Timer& firewall_timer() { return firewall_timer_; }

  // Joins the workers of finished commands and one-off jobs.
  void Reap();
  // Workers still held (finished or not).
  size_t WorkerCount() const;

 private:
  void Dispatch(const Context& run_ctx, Context cmd_ctx, TaskObj task);
  void StartOneOff(std::string name, std::function<void(const Context&)> body, const Context& ctx);

  TaskProcessorDeps d_;
  Timer heartbeat_timer_;
  Timer firewall_timer_;
  // Parent of every response upload: outlives the run, cancelled kResponseDrainGrace after it.
  Context uploads_;
  mutable Mutex workers_mu_;
  std::vector<Worker> workers_ GUARDED_BY(workers_mu_);
};

// The response receiver of one command: `ctx` gives the clock, `uploads` is the parent of every
// upload's context (each gets the publisher's deadline). The first form uploads under a
// background context.
void ReceiveTaskResponse(const Context& ctx, Channel<TaskResponse>& responses,
                         const std::string& internal_trace, TaskResponsePublisher& publisher);
void ReceiveTaskResponse(const Context& ctx, Channel<TaskResponse>& responses,
                         const std::string& internal_trace, TaskResponsePublisher& publisher,
                         const Context& uploads);

}  // namespace sv::commands
