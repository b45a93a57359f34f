/*
 * Builds the long-lived services that carry out the agent's commands and wires them into each
 * task-processing run. CommandServices::Impl owns filters, the file-state builder, scan and
 * remediation pieces, publishers and process monitoring, all built once from CommandServicesDeps;
 * most read settings through Snapshot() when used, so settings changes reach them later. RunTasks
 * builds a per-run registry, two pollers and a TaskProcessor, publishes the processor and registry
 * under processor_mu while the run lasts, and clears them once the pollers are joined. The
 * remaining methods read Impl state for status JSON or hand pieces to other subsystems.
 */
#include "agent/command_wiring.h"

#include <unistd.h>

#include <utility>

#include "agent/activity_router.h"
#include "agent/command_adapters.h"
#include "agent/monitor_wiring.h"
#include "agent/ops_commands.h"
#include "agent/upgrade_wiring.h"
#include "base/executor.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/shared_slot.h"
#include "base/worker.h"
#include "cloud/agent_comms.h"
#include "cloud/heartbeat.h"
#include "cloud/http_download.h"
#include "cloud/http_transport.h"
#include "cloud/publisher.h"
#include "commands/cmdqueue_poller.h"
#include "commands/task_processor.h"
#include "commands/task_settings.h"
#include "core/logging.h"
#include "core/settings_store.h"
#include "file/file_state.h"
#include "file/partitioned_bitmap.h"
#include "file/xattr_mac_keys.h"
#include "os/proc_stats.h"
#include "os/process_runner.h"
#include "remediation/auto_remediation.h"
#include "remediation/cron.h"
#include "remediation/quarantine_cleanup.h"
#include "remediation/target_state.h"
#include "remediation/task_clean.h"
#include "remediation/task_lock.h"
#include "remediation/task_quarantine.h"
#include "remediation/task_reset.h"
#include "scan/filters.h"
#include "scan/read_ahead.h"
#include "scan/scan_adapters.h"
#include "scan/scan_stats.h"
#include "scan/task_scan.h"

namespace sv {
namespace {

using commands::TaskObj;
using commands::TaskResponse;

// A command handler made of a function.
class FunctionHandler final : public commands::TaskHandler {
 public:
  using Body = std::function<void(const Context&, TaskObj&, Channel<TaskResponse>&)>;
  explicit FunctionHandler(Body body) : body_(std::move(body)) {}
  // Passes the processor's context, task and response channel straight to the wrapped body.
  void Handle(const Context& ctx, TaskObj& task, Channel<TaskResponse>& responses) override {
    body_(ctx, task, responses);
  }

 private:
  Body body_;
};

// The receiver drains a command's queue until the handler closes it, so a response is sent
// without the command's context: a cancelled command still delivers its final response.
void Deliver(Channel<TaskResponse>& responses, TaskResponse response, const Clock& clock) {
  responses.Send(std::move(response), Context::Background(clock));
}

// Copies file-state fields from a settings snapshot. last_scan_start_ms comes from the scan record
// rather than from settings, and construction passes 0.
file::FileStateSettings FileStateSettingsFrom(const SorvelSettings& s, int64_t last_scan_start_ms) {
  file::FileStateSettings f;
  f.xattr_disabled = s.xattr_disabled;
  f.enhanced_xattr_max_refresh_sec = s.enhanced_xattr_max_refresh_sec;
  f.enhanced_xattr_delta_cache_sec = s.enhanced_xattr_delta_cache_sec;
  f.enhanced_xattr_ctime_buffer_ms = s.enhanced_xattr_ctime_buffer_ms;
  f.last_scan_start_ms = last_scan_start_ms;
  f.blocking_io_retry_delay_ms = s.blocking_io_retry_delay_ms;
  f.blocking_io_max_retry_ms = s.blocking_io_max_retry_ms;
  f.blocksized_aligned_io_retries = static_cast<int>(s.blocksized_aligned_io_retries);
  f.reported_location_cache_enabled = scan::ReportedLocationCacheFromSettings(s).enabled;
  return f;
}

remediation::AutoRemediationSettings AutoRemediationSettingsFrom(const SorvelSettings& s) {
  // Empty JSON and JSON that fails to parse both yield default-constructed settings; the parse
  // error is dropped.
  if (s.auto_remediation.json.empty()) return {};
  auto parsed = remediation::ParseAutoRemediationSettings(s.auto_remediation.json);
  return parsed.ok() ? parsed.value() : remediation::AutoRemediationSettings{};
}

// Renders any type with a ToJson(JsonWriter&) member to a string.
template <typename T>
std::string JsonOf(const T& v) {
  JsonWriter w;
  v.ToJson(w);
  return w.Take();
}

// As many readers as the process may run threads at once (affinity, cgroup CPU quota), up to
// four; none on one processor.
std::unique_ptr<Executor> MakeScanReaders() {
  const size_t n = scan::ScanReaderThreads(
      static_cast<size_t>(os::MaxProcs(os::AffinityCpus(), os::ReadCgroupLimits("/"))));
  // A null executor reaches scans as content_readers in RunSync.
  if (n == 0) return nullptr;
  return std::make_unique<Executor>("scan-readers", n, 64);
}

}  // namespace

struct CommandServices::Impl {
  // Members are initialized in declaration order, not the order written here, so each initializer
  // may use only members declared above it: filters uses downloader, known_files and hash_filters
  // use filters, locations uses partitioned, file_ops uses builder.
  explicit Impl(CommandServicesDeps deps)
      : d(std::move(deps)),
        clock(*d.clock),
        filters(*d.settings, downloader, clock, *d.fs),
        hash_filters(filters),
        known_files(filters),
        make_throttle(scan::MakeScanThrottleFactory(
            [this] { return d.settings->Snapshot()->scan_throttling.json; }, *d.backpressure,
            clock)),
        partitioned(HighThroughputWindow(static_cast<int64_t>(
                        scan::ReportedLocationCacheFromSettings(*d.settings->Snapshot())
                            .high_throughput_ttl_secs)),
                    clock, d.lifetime),
        locations(*d.fs, &partitioned, clock),
        builder(clock, *d.mac_keys,
                std::make_shared<const file::FileStateSettings>(
                    FileStateSettingsFrom(*d.settings->Snapshot(), 0))),
        file_ops(builder),
        crontab(SystemProcessRunner(), ""),
        target_state(
            remediation::MakeTaskFileStateFn(builder, [this] { return d.settings->Snapshot(); })),
        auto_quarantine(
            clock, [this] { return AutoRemediationSettingsFrom(*d.settings->Snapshot()); },
            [this] { return ScanBases(); }, &hash_filters, nullptr, target_state),
        scan_quarantine(auto_quarantine),
        response_publisher(*d.publisher),
        scan_publisher(*d.publisher),
        settings_deps(std::make_shared<commands::TaskSettingsDeps>()) {
    // Filled in place after construction; every TaskSettings handler made by Table shares this one
    // object.
    commands::TaskSettingsDeps& sd = *settings_deps;
    sd.store = d.settings;
    sd.clock = &clock;
    sd.mac_keys = d.mac_keys;
    sd.logger = d.logger;
    sd.restart_storage = d.restart_storage;
    sd.auditd_init = d.auditd_init;
    // After a settings change the file-state settings are rebuilt first, then the optional
    // external hook runs.
    sd.log_levels = [this](const DerivedSettings& derived) {
      RefreshFileStateSettings();
      if (d.log_levels) d.log_levels(derived);
    };
    // Applied straight to filters; a failed load becomes a kBloomFilterLoadFailed status with the
    // failure cause as details.
    sd.group_hooks["filters"] = [this](const nlohmann::json& group) -> Status {
      FiltersApplyResult r = filters.ApplyFiltersGroup(Context::Background(clock), group);
      if (r.failed()) return MakeAgentError(kBloomFilterLoadFailed, r.Cause());
      return Status::Ok();
    };
    // Optional groups are registered only when a hook was supplied, so absent hooks leave no entry
    // in group_hooks.
    if (d.firewall_group) sd.group_hooks["firewall"] = d.firewall_group;
    if (d.protect_group) sd.group_hooks["protect"] = d.protect_group;
    if (d.zolta_group) sd.group_hooks["zolta"] = d.zolta_group;
    sd.protect_changed = d.protect_changed;
    // Lets a settings change resize the window that partitioned was built with at construction.
    sd.set_high_throughput_window = [this](Duration window) { partitioned.SetTimeWindow(window); };
    ProcessMonitoringDeps pm;
    pm.clock = &clock;
    pm.settings = d.settings;
    pm.filters = &filters;
    pm.quarantine = &auto_quarantine;
    pm.publisher = d.publisher;
    pm.comms = d.comms;
    // Built after filters and auto_quarantine exist; Table and the process-monitor methods
    // dereference processes without a null check.
    processes = std::make_unique<ProcessMonitoring>(std::move(pm));
    sd.process_monitor = [this](const ProcessMonitorSettings& s, bool rearm) {
      processes->ApplySettings(s, rearm);
    };
    // Acts only while a run is active; outside RunTasks processor is null and the call does
    // nothing.
    sd.reset_heartbeat = [this] {
      MutexLock lock(processor_mu);
      if (processor != nullptr) ResetHeartbeat(processor->heartbeat_timer());
    };
    ops = MakeOpsCommandDeps();
  }

  CommandServicesDeps d;
  const Clock& clock;
  // Replaced whole by SetScanBases and starts as an empty list.
  SharedSlot<const std::vector<SorvelConfig>> bases{
      std::make_shared<const std::vector<SorvelConfig>>()};
  CurlDownloader downloader{*d.fs};
  // This downloader is built with redirect following off and https_only on; the general downloader
  // above uses the default policy.
  CurlDownloader upgrade_downloader{*d.fs,
                                    HttpGetPolicy{.follow_redirects = false, .https_only = true}};
  SvBloomFilters filters;
  BloomHashFilters hash_filters;
  scan::BloomKnownFileFilters known_files;
  scan::ScanThrottleFactory make_throttle;
  PartitionedBitmap partitioned;
  scan::AgentReportedLocations locations;
  file::FileStateBuilder builder;
  scan::BuilderFileStateOps file_ops;
  // Read and hash files for the scans; joined before the file layer they use goes away.
  std::unique_ptr<Executor> scan_readers = MakeScanReaders();
  // Holds the latest completed and live scan records; its start time also feeds the file-state
  // settings and the command-queue poller.
  scan::LastScanRecord last_scan;
  // Set after the login's last scan start has been copied in, so later runs keep the agent's own
  // value.
  bool last_scan_seeded = false;
  remediation::CronTab crontab;
  remediation::TaskFileStateFn target_state;
  remediation::AutoQuarantine auto_quarantine;
  ScanAutoQuarantine scan_quarantine;
  commands::StoreResponsePublisher response_publisher;
  scan::StoragePublisher scan_publisher;
  std::shared_ptr<commands::TaskSettingsDeps> settings_deps;
  std::unique_ptr<ProcessMonitoring> processes;
  // Uploads to pre-signed URLs: a client of their own, so that a large upload never holds up
  // the cloud API's requests.
  CurlHttpClient upload_http{HttpClientOptions{}};
  std::shared_ptr<const OpsCommandDeps> ops;

  Mutex processor_mu;
  commands::TaskProcessor* processor GUARDED_BY(processor_mu) = nullptr;  // the run's
  // The run's registry of running commands; shared so that terminating syncs (which waits for
  // them to wind down) never holds processor_mu.
  std::shared_ptr<commands::RunningTaskRegistry> registry GUARDED_BY(processor_mu);

  // Returns a copy, so a caller's list is unaffected if the bases are replaced afterwards.
  std::vector<SorvelConfig> ScanBases() const { return *bases.load(); }

  // terminateInFlightSyncs with "all" on the current run's registry (SIGUSR1, "stop_sync"):
  // returns how many syncs it terminated, after their wind-down.
  size_t TerminateAllSyncs(const Context& ctx) {
    std::shared_ptr<commands::RunningTaskRegistry> current;
    {
      MutexLock lock(processor_mu);
      current = registry;
    }
    // Outside a run the registry is null, so nothing is terminated and 0 is returned.
    return current != nullptr ? current->TerminateInFlightSyncs(commands::AllSyncs, ctx) : 0;
  }

  std::shared_ptr<const OpsCommandDeps> MakeOpsCommandDeps() {
    auto o = std::make_shared<OpsCommandDeps>();
    o->clock = &clock;
    // Every callback here takes a fresh settings snapshot at call time, not the one current when
    // the deps were built.
    o->file_state = [this](const Context& ctx, const std::string& path,
                           const commands::TaskFile& target) {
      return commands::TaskFileState(ctx, builder, *d.settings->Snapshot(), path, target);
    };
    o->status_reset = [this](file::AgentFile& f, std::string_view status) {
      return remediation::ResetStatus(f, status, d.settings->Snapshot()->sorvel_directory);
    };
    o->terminate_syncs = [this](const Context& ctx) { return TerminateAllSyncs(ctx); };
    o->running_tasks = [this] {
      std::shared_ptr<commands::RunningTaskRegistry> current;
      {
        std::lock_guard lock(processor_mu);
        current = registry;
      }
      // An empty JSON array stands for "no run active".
      return current != nullptr ? current->RunningTasksJson() : std::string("[]");
    };
    o->debug_report = d.debug_report;
    o->run_mode = d.run_mode;
    upload::UploadDeps& u = o->upload;
    u.target_state = target_state;
    u.settings = [this] { return d.settings->Snapshot(); };
    u.scan_bases = [this] { return ScanBases(); };
    u.http = upload::HttpUploadDeps{&upload_http, d.backpressure};
    u.publish_raw = [this](std::string_view data, const std::string& key, const Context& ctx) {
      // Each raw upload adds the publish deadline on top of the caller's context.
      return d.publisher->PublishRawData(data, key, "", ctx.WithTimeout(kPublishDeadline));
    };
    u.login_ids = [this] {
      commands::PollIdentity id = d.identity();
      return upload::LoginIds{id.enterprise_id, id.agent_id};
    };
    return o;
  }

  // Gives the builder a new immutable settings object that combines the current settings with the
  // last scan start. Called at each run start, before each sync and after each settings change.
  void RefreshFileStateSettings() {
    builder.SetSettings(std::make_shared<const file::FileStateSettings>(
        FileStateSettingsFrom(*d.settings->Snapshot(), last_scan.LastScanStartMs())));
  }

  void ResetHeartbeat(Timer& timer) {
    auto s = d.settings->Snapshot();
    commands::PollIdentity id = d.identity();
    // Restarts the ticker with the current interval and the current agent and client ids.
    cloud::HeartbeatSchedule(timer).ResetHeartbeatTicker(s->heartbeat_interval, id.agent_id,
                                                         id.client_id);
  }

  remediation::RemediationEnv RemediationEnvNow() {
    auto s = d.settings->Snapshot();
    // Built per remediation command, so the directories and size limit follow the latest settings;
    // a directory of "/d" gives tmp_dir "/d/tmp".
    remediation::RemediationEnv env;
    env.clock = &clock;
    env.scan_bases = [this] { return ScanBases(); };
    env.task_file_state = target_state;
    env.filters = &hash_filters;
    env.cron = &crontab;
    env.downloader = &downloader;
    env.tmp_dir = s->sorvel_directory + "/tmp";
    env.agent_dir = s->sorvel_directory;
    env.max_file_size_bytes = s->max_file_size_bytes;
    return env;
  }

  void RunSync(const Context& ctx, TaskObj& task, Channel<TaskResponse>& out,
               ActivityRouter* router) {
    // Refreshed before every scan, so file state uses the start time of the most recent completed
    // scan.
    RefreshFileStateSettings();
    RouterScanActivity activity(*router);
    scan::ScanDeps deps;
    deps.clock = &clock;
    deps.agent = d.settings->Snapshot();
    deps.files = &file_ops;
    deps.fs = d.fs;
    deps.publisher = &scan_publisher;
    deps.filters = &known_files;
    deps.quarantine = &scan_quarantine;
    deps.make_throttle = make_throttle;
    deps.locations = &locations;
    deps.content_readers = scan_readers.get();
    // activity lives in this frame and is handed to the scan only for this call; with no router
    // the scan gets no activity sink.
    deps.activity = router != nullptr ? &activity : nullptr;
    deps.record = &last_scan;
    scan::TaskScan scan(std::move(deps), [this] { return ScanBases(); });
    scan.Run(ctx, task, [&](TaskResponse r) { Deliver(out, std::move(r), clock); });
  }

  using Remediate = TaskResponse (*)(const Context&, const remediation::RemediationEnv&,
                                     const TaskObj&);
  // Turns a plain remediation function into a handler factory; each handler builds its environment
  // when the command runs and delivers the one response the function returns.
  commands::HandlerFactory RemediationHandler(Remediate handle) {
    return [this, handle] {
      return std::make_unique<FunctionHandler>(
          [this, handle](const Context& ctx, TaskObj& task, Channel<TaskResponse>& out) {
            Deliver(out, handle(ctx, RemediationEnvNow(), task), clock);
          });
    };
  }

  commands::DispatchTable Table(ActivityRouter* router) {
    commands::DispatchTable t;
    // Every entry is a factory, so each command gets a fresh handler; all settings handlers share
    // settings_deps.
    t["settings"] = [this] { return std::make_unique<commands::TaskSettings>(settings_deps); };
    t["sync"] = [this, router] {
      return std::make_unique<FunctionHandler>(
          [this, router](const Context& ctx, TaskObj& task, Channel<TaskResponse>& out) {
            RunSync(ctx, task, out, router);
          });
    };
    t["quarantine"] = RemediationHandler(&remediation::HandleQuarantine);
    t["clean"] = RemediationHandler(&remediation::HandleClean);
    t["reset"] = RemediationHandler(&remediation::HandleReset);
    t["lock"] = RemediationHandler(&remediation::HandleLock);
    // Process monitoring and the ops commands add their own entries; upgrade is registered only
    // when a request_upgrade hook exists.
    processes->AddCommands(t);
    AddOpsCommands(t, ops);
    if (d.request_upgrade) {
      t["upgrade"] = UpgradeHandlerFactory({.clock = &clock,
                                            .fs = d.fs,
                                            .downloader = &upgrade_downloader,
                                            .publisher = &response_publisher,
                                            .settings = d.settings,
                                            .request_upgrade = d.request_upgrade});
    }
    return t;
  }
};

CommandServices::CommandServices(CommandServicesDeps deps)
    : impl_(std::make_unique<Impl>(std::move(deps))) {}
CommandServices::~CommandServices() = default;

void CommandServices::SetScanBases(std::vector<SorvelConfig> bases) {
  impl_->bases.store(std::make_shared<const std::vector<SorvelConfig>>(std::move(bases)));
}

void CommandServices::RunTasks(const Context& run_ctx, ActivityRouter& router,
                               std::vector<std::string> login_commands) {
  Impl& m = *impl_;
  if (!m.last_scan_seeded) {
    // The cloud's idea of the last scan start holds until this agent completes a scan.
    m.last_scan.SetLastScanStartMs(m.d.login_last_scan_start());
    m.last_scan_seeded = true;
  }
  // Polling therefore starts with file-state settings that include the seeded last scan start.
  m.RefreshFileStateSettings();

  // A fresh registry per run, shared with Impl below so TerminateSyncs and RunningTasksJson can
  // reach it from other threads.
  auto registry_owner = std::make_shared<commands::RunningTaskRegistry>(m.clock);
  commands::RunningTaskRegistry& registry = *registry_owner;
  Channel<commands::TaskPackage>& packages = router.queueingTasksChan;

  commands::ApiPollerDeps poll;
  poll.clock = &m.clock;
  poll.poll_client = m.d.poll_client;
  poll.registry = &registry;
  poll.identity = m.d.identity;
  // Captures the client pointer itself, not m, so the timeout setter depends only on the poll
  // client.
  poll.set_client_timeout = [client = m.d.poll_client](Duration d) {
    client->SetOverallTimeout(d);
  };
  poll.finish_poll = [&m](bool ok) { m.d.comms->FinishPoll(ok); };
  commands::ApiPoller api_poller(std::move(poll));

  commands::CmdQueueDeps queue;
  queue.clock = &m.clock;
  queue.fs = m.d.fs;
  queue.registry = &registry;
  queue.settings = [&m] { return commands::CmdQueueSettingsFrom(*m.d.settings->Snapshot()); };
  queue.last_scan_start_time = [&m] { return m.last_scan.LastScanStartMs(); };
  commands::CmdQueuePoller queue_poller(std::move(queue));

  // The processor starts the pollers through start_pollers; their lambdas capture this frame's
  // locals by reference, so they are stopped and joined below before RunTasks returns.
  std::vector<Worker> pollers;
  commands::TaskProcessorDeps p;
  p.clock = &m.clock;
  p.registry = &registry;
  p.publisher = &m.response_publisher;
  p.table = m.Table(&router);
  p.start_pollers = [&](const Context& ctx) {
    pollers.push_back(Worker::Start(
        "api-poller", [&](const Context& c) { api_poller.Run(c, packages); }, ctx));
    pollers.push_back(Worker::Start(
        "cmdqueue-poller", [&](const Context& c) { queue_poller.Run(c, packages); }, ctx));
  };
  p.send_heartbeat = [&m](const Context& ctx, std::string_view status, std::string running) {
    cloud::HeartbeatStatus s =
        status == "started" ? cloud::HeartbeatStatus::kStarted : cloud::HeartbeatStatus::kGood;
    if (Status st = m.d.heartbeat->SendHeartbeat(ctx, s, running); !st.ok()) {
      LogWarning("heartbeat failed", {{"error", st.error().code}});
    }
  };
  p.reset_heartbeat = [&m](Timer& timer) { m.ResetHeartbeat(timer); };
  p.arm_heartbeat_period = [&m](Timer& timer) {
    cloud::HeartbeatSchedule(timer).ArmHeartbeatTickerPeriod(
        m.d.settings->Snapshot()->heartbeat_interval);
  };
  if (m.d.firewall_tick) {
    p.firewall_maintenance = m.d.firewall_tick;
    p.firewall_interval = [&m]() -> Duration {
      Duration interval = m.d.settings->Snapshot()->derived.firewall_flush_interval;
      // A zero or negative flush interval falls back to 300 seconds.
      return interval > Duration::zero() ? interval : Duration(std::chrono::seconds(300));
    };
  }
  commands::TaskProcessor processor(std::move(p));
  {
    // Published only while the processor exists, which lets reset_heartbeat, TerminateSyncs and
    // RunningTasksJson reach this run.
    MutexLock lock(m.processor_mu);
    m.processor = &processor;
    m.registry = registry_owner;
  }
  if (!login_commands.empty()) {
    // Handed over before polling starts: the registration's commands come first.
    packages.TrySend(commands::PackageFromLoginCommands(login_commands));
  }
  // Blocks until the run ends.
  processor.Run(run_ctx, packages);
  // Every poller is told to stop first and then all are joined, so they wind down together rather
  // than one after another.
  for (Worker& w : pollers) w.Stop();
  for (Worker& w : pollers) w.Join();
  // processor points into this frame, so both pointers are cleared under the lock before the
  // function returns.
  MutexLock lock(m.processor_mu);
  m.processor = nullptr;
  m.registry = nullptr;
}

void CommandServices::RunAutoRemediationResults(const Context& run_ctx, ActivityRouter& router) {
  Impl& m = *impl_;
  remediation::AutoRemediationResultHandler handler(
      m.clock, router.autoRemediation,
      [&m] {
        auto s = m.d.settings->Snapshot();
        return remediation::AutoRemediationFlushSettings{s->auto_remediation_flush_time_s,
                                                         s->auto_remediation_flush_limit};
      },
      [&m](const TaskResponse& r) -> Status {
        Trace trace = commands::ParseTrace(r.raw_trace);
        // Published after the run ended too: results of files already moved must not be lost.
        Context ctx = Context::Background(m.clock).WithTimeout(kPublishDeadline);
        return m.response_publisher.PublishTaskResponse(r, trace.id, ctx);
      });
  handler.Run(run_ctx);
}

void CommandServices::RunProcessMonitor(const Context& run_ctx, ActivityRouter& router) {
  // Runs until run_ctx ends, using the router's autoRemediation channel.
  impl_->processes->Run(run_ctx, router.autoRemediation);
}

std::string CommandServices::ProcessMonitorJson() const {
  return impl_->processes->HeartbeatJson();
}

monitor::AuditProcessStartDeps CommandServices::AuditProcessStartDeps() {
  return impl_->processes->AuditProcessStartDeps();
}

SignalAnalysisParts CommandServices::SignalParts() const {
  const SvBloomFilters* filters = &impl_->filters;
  // The clean-hash check captures a pointer into Impl, so the returned parts hold only while these
  // services exist.
  return {&impl_->hash_filters,
          [filters](std::string_view hex) { return filters->IsKnownCleanSha256(hex); },
          &impl_->auto_quarantine, &impl_->builder};
}

void CommandServices::RunQuarantineCleanup(const Context& ctx) {
  remediation::QuarantineCleanup cleanup(impl_->clock);
  // Gets ScanBases as a callback, so it sees bases set after the cleanup starts.
  cleanup.RunDaily(ctx, [this] { return impl_->ScanBases(); });
}

int CommandServices::TerminateSyncs() {
  // Narrows the terminated count to int; this call returns only after those syncs have wound down.
  return static_cast<int>(impl_->TerminateAllSyncs(Context::Background(impl_->clock)));
}

std::string CommandServices::RunningTasksJson() const {
  std::shared_ptr<commands::RunningTaskRegistry> current;
  {
    std::lock_guard lock(impl_->processor_mu);
    current = impl_->registry;
  }
  // Same copy-under-lock as the ops callback: the registry is read after the lock is released, and
  // "[]" means no run is active.
  return current != nullptr ? current->RunningTasksJson() : "[]";
}

std::string CommandServices::ScanStatisticsJson() const {
  auto last = impl_->last_scan.LastScan();
  // An empty string, not "{}", signals that no scan has completed yet.
  return last ? JsonOf(*last) : std::string();
}

std::optional<std::pair<int64_t, int64_t>> CommandServices::LastCompletedScanTimes() const {
  auto last = impl_->last_scan.LastScan();
  if (!last) return std::nullopt;
  // Start and end times of the last completed scan, in that order.
  return std::make_pair(last->start_time, last->end_time);
}

std::string CommandServices::CurrentScanStatisticsJson() const {
  auto live = impl_->last_scan.Live();
  // Empty when no scan is in progress.
  return live ? JsonOf(*live) : std::string();
}

std::string CommandServices::FiltersJson() const {
  // Empty until the filters are initialized, rather than rendering uninitialized filters.
  if (!impl_->filters.Initialized()) return {};
  return JsonOf(impl_->filters);
}

}  // namespace sv
