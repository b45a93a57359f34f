/*
 * Runs the agent process. Start builds, once and in dependency order, the logger, settings, log
 * forwarding, statistics, heartbeat and every subsystem wiring, all owned by Impl. RunLoop then
 * repeats a run: authenticate, apply the login's startup settings, open a storage session and
 * start the run's workers around a fresh ActivityRouter, then supervise signals. SIGHUP cancels
 * the run context, stops the run's workers and makes a new context so the loop authenticates
 * again. Finish stops everything and, by the final run mode, idles until a stop signal, execs an
 * upgrade target or shuts down.
 */
#include "agent/agent.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "agent/activity_router.h"
#include "agent/audit_wiring.h"
#include "agent/cloud_adapters.h"
#include "agent/collator_wiring.h"
#include "agent/command_line.h"
#include "agent/command_wiring.h"
#include "agent/diagnostics_wiring.h"
#include "agent/directories.h"
#include "agent/firewall_wiring.h"
#include "agent/flood_wiring.h"
#include "agent/protect_wiring.h"
#include "agent/upgrade_wiring.h"
#include "agent/waf_wiring.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "base/trace_id.h"
#include "base/wait_set.h"
#include "base/worker.h"
#include "cloud/agent_comms.h"
#include "cloud/auth.h"
#include "cloud/auth_backoff.h"
#include "cloud/heartbeat.h"
#include "cloud/http_transport.h"
#include "cloud/log_forwarder.h"
#include "cloud/publisher.h"
#include "cloud/stats.h"
#include "core/config.h"
#include "core/fingerprint.h"
#include "core/host_identity.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "file/xattr_mac_keys.h"
#include "os/signal_thread.h"
#include "os/systemd_notify.h"
#include "protect/log_monitor.h"
#include "protect/rasp_code.h"
#include "scan/scan_adapters.h"

// Used as the environment for the upgrade exec when the options carry none.
extern char** environ;

namespace sv {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr Duration kSupervisionTick = seconds(1);
constexpr Duration kLogRotationCheck = minutes(10);
// In kill mode the idle message is logged once a day.
constexpr Duration kKillModeLogInterval = seconds(86400);
// How long a failure to apply the login's startup settings waits before the run is tried again.
constexpr Duration kExtractRetryWait = minutes(10);
constexpr Duration kExtractLogEvery = hours(6);
// Bounds each heartbeat sent by SendHeartbeat, including the final one at shutdown.
constexpr Duration kFinalHeartbeatDeadline = seconds(30);
// The RASP code named by a settings command: the download with its retries.
constexpr Duration kRaspCodeDownloadLimit = minutes(5);

enum class MainEvent { kTimeout, kRunEnded, kHup, kUsr1, kOtherSignal, kRotate };

// One wait over what the main line of control reacts to: the run context ending, SIGHUP/SIGUSR1
// and the log-rotation tick, with a time limit.
class MainWaits {
 public:
  // The notifications channel carries signal numbers; a receive that yields nullopt stores 0,
  // which Wait reports as kOtherSignal.
  MainWaits(const Context& run_ctx, Channel<int>& notifications, Timer& rotation) : ws_(run_ctx) {
    ws_.OnReceive<int>(notifications, [this](std::optional<int> s) { signal_ = s.value_or(0); });
    ws_.OnTimer(rotation, [this] { rotate_ = true; });
  }
  // Both flags are reset first so an event from an earlier call is not reported again. Rotation is
  // tested before the signal number.
  MainEvent Wait(MonoTime until) {
    signal_ = 0;
    rotate_ = false;
    size_t r = ws_.WaitUntil(until);
    if (r == WaitSet::kDone) return MainEvent::kRunEnded;
    if (r == WaitSet::kTimeout) return MainEvent::kTimeout;
    if (rotate_) return MainEvent::kRotate;
    if (signal_ == SIGHUP) return MainEvent::kHup;
    if (signal_ == SIGUSR1) return MainEvent::kUsr1;
    return MainEvent::kOtherSignal;
  }

 private:
  WaitSet ws_;
  int signal_ = 0;
  bool rotate_ = false;
};

// Flushed at once so the line is not held in stdout's buffer, for instance when stdout is a pipe.
void PrintOut(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Holds every object of the process. Impl lives on SorvelAgent::Run's stack, so its members are
// destroyed in reverse order of declaration when Run returns.
struct SorvelAgent::Impl {
  Impl(SorvelAgent& agent, const Clock& clock, FileSystem& fs)
      : agent(agent), clock(clock), fs(fs), comms(clock) {}

  SorvelAgent& agent;
  const Clock& clock;
  FileSystem& fs;
  CommandLine cl;
  MonoTime start_time{};
  SystemdNotifier notifier{""};
  std::shared_ptr<AgentLogger> logger;
  FatalConfigHooks fatal_hooks;
  std::unique_ptr<SettingsStore> settings;
  AgentConfig config;
  std::string fingerprint_dir;

  Context root;
  Context run_ctx;
  // Capacity 1: the signal thread delivers signal numbers here and MainWaits receives them.
  std::shared_ptr<Channel<int>> notifications = std::make_shared<Channel<int>>(1);
  std::unique_ptr<SignalThread> signals;
  std::unique_ptr<Timer> rotation;

  std::unique_ptr<cloud::SorvelStats> stats;
  Context stats_ctx;
  Worker stats_worker;

  SvApiClients api;
  std::unique_ptr<Authenticator> authenticator;
  Mutex login_mu;
  SorvelLogin login GUARDED_BY(login_mu);
  // Copied from the login after each successful authentication.
  int64_t last_scan_start_time = 0;
  file::XattrMacKeyRegistry mac_keys;
  std::unique_ptr<ScanBackpressure> backpressure;
  std::unique_ptr<Publisher> publisher;

  cloud::AgentComms comms;
  std::unique_ptr<cloud::ProcHealthProbe> probe;
  AgentHeartbeatSources heartbeat_sources;
  std::unique_ptr<TransportHeartbeatApi> heartbeat_api;
  std::unique_ptr<PublisherHeartbeatStore> heartbeat_store;
  std::unique_ptr<cloud::HeartbeatService> heartbeat;

  std::unique_ptr<FirewallWiring> firewall;
  std::unique_ptr<FloodWiring> flood;  // uses the firewall's sets
  std::unique_ptr<CommandServices> services;
  std::unique_ptr<BlockManagerBlocker> protect_blocker;  // block events into the firewall
  std::unique_ptr<ProtectWiring> protect;  // uses the services' filters and quarantine
  std::unique_ptr<AuditWiring> audit;
  std::unique_ptr<DiagnosticsWiring> diagnostics;
  std::unique_ptr<CollatorWiring> collator;
  std::unique_ptr<WafWiring> waf;
  std::shared_ptr<HttpTransport> report_client;
  std::unique_ptr<HttpErrorReporter> error_reporter;
  std::shared_ptr<AgentLogHook> log_hook;
  // Shared with the log hook, which may still be called after the agent has stopped.
  std::shared_ptr<protect::LogMonitor> log_monitor;
  Context log_monitor_ctx;
  Worker log_monitor_worker;
  Worker cleanup_worker;

  std::unique_ptr<ActivityRouter> router;
  std::vector<Worker> run_workers;  // started in order, joined in reverse
  // When the startup-settings failure was last logged; it persists across runs so the log stays
  // throttled.
  std::optional<MonoTime> last_extract_log;

  // A failed notification is only logged at debug level and never stops the agent.
  void Notify(std::string_view state) {
    if (Status s = notifier.Notify(state); !s.ok()) {
      LogDebug("systemd notify failed", {{"error", s.error().code}});
    }
  }

  // The new configuration is read inside the settings update, so the snapshot it returns already
  // holds it. At the first call in Start only the logger, log hook and error reporter exist, hence
  // the null checks on each wiring.
  void ReadConfig() {
    std::shared_ptr<const SorvelSettings> snap = settings->Update([&](SorvelSettings& s) {
      config = ReadConfigAndSettings(cl.customer_config, s, {}, fatal_hooks);
    });
    logger->SetThreshold(snap->derived.logger_level);
    if (log_hook) {
      log_hook->SetLevels(snap->derived.cloud_log_level, snap->derived.log_monitor_level);
    }
    if (error_reporter) error_reporter->SetEndpoint(snap->error_report_url);
    heartbeat_sources.SetScanBases(config.scan_bases);
    if (services) services->SetScanBases(config.scan_bases);
    if (audit) audit->SetScanBases(config.scan_bases);
    if (diagnostics) diagnostics->SetScanBases(config.scan_bases);
    if (protect) protect->SetScanBases(config.scan_bases);
  }

  // Starts a new storage client for the login's session (the `s3` group of the settings).
  Status StartStorageClient(const S3Settings& s3) {
    // Only the fields of the s3 group are copied. login_mu is held across Configure so the session
    // and key owner come from one consistent login.
    S3PublishSettings ps;
    ps.client.bucket = s3.bucket;
    ps.client.region = s3.region;
    ps.client.access_key = s3.access_key;
    ps.client.secret_key = s3.secret_key;
    ps.client.endpoint_override = s3.endpoint_override;
    ps.client.use_path_style = s3.use_path_style;
    ps.client.rate_limiter = s3.rate_limiter;
    ps.compress_snappy = s3.compress_snappy;
    ps.agent_token = s3.agent_token;
    MutexLock lock(login_mu);
    return publisher->Configure(ps, login.session_id,
                                KeyOwner{login.enterprise_id, login.agent_id});
  }

  // The log hook captures its own shared pointer to the log monitor, so forwarding into the
  // monitor stays valid for as long as the hook does. The hook is started on the root context
  // before the logger is given it.
  void StartLogForwarding() {
    auto snap = settings->Snapshot();
    // The endpoint follows the configuration file (ReadConfig); empty sends nothing.
    report_client = std::shared_ptr<HttpTransport>(
        newSvApiTransport(snap->command_poll_timeout_sec).api.release());
    error_reporter = std::make_unique<HttpErrorReporter>(
        report_client, snap->error_report_url, GetAgentInfo(snap->config).host.hostname,
        std::string(cloud::kHeartbeatAgentVersion));
    log_hook = std::make_shared<AgentLogHook>(
        clock, publisher.get(), error_reporter.get(),
        [monitor = log_monitor](std::string_view message) {
          monitor->Post(protect::LogMonitorInput{std::string(message), {}});
        });
    log_hook->SetLevels(snap->derived.cloud_log_level, snap->derived.log_monitor_level);
    log_hook->Start(root);
    logger->InstallHook(log_hook);
  }

  // What is still queued is forwarded (bounded by the publish deadlines); later entries are
  // dropped by the stopped hook.
  void StopLogForwarding() {
    if (log_hook) log_hook->Stop();
  }

  // The deadline is taken from the root context, not the run context, so the terminating heartbeat
  // can still be sent when the run has already ended.
  void SendHeartbeat(cloud::HeartbeatStatus status) {
    if (!heartbeat) return;
    Context ctx = root.WithTimeout(kFinalHeartbeatDeadline);
    if (Status s = heartbeat->SendHeartbeat(ctx, status); !s.ok()) {
      LogWarning("heartbeat failed", {{"error", s.error().code}});
    }
  }

  // systemd sees the agent as reloading until the configuration has been re-read, then as ready
  // again with this process's id.
  void HandleHUPSignal() {
    Notify(ReloadingState());
    LogWarning("Received SIGHUP . . . reloading");
    SendHeartbeat(cloud::HeartbeatStatus::kReload);
    ReadConfig();
    Notify("READY=1\nMAINPID=" + std::to_string(::getpid()));
  }

  // kTimeout, kRunEnded and kHup fall to the default case because each caller handles them itself.
  void HandleOtherEvent(MainEvent e) {
    switch (e) {
      case MainEvent::kUsr1:
        PostCounter("signal_sigusr1");
        if (services) services->TerminateSyncs();
        break;
      case MainEvent::kOtherSignal:
        PostCounter("signal_unknown");
        break;
      case MainEvent::kRotate:
        logger->CheckRotate();
        break;
      default:
        break;
    }
  }

  // All workers are asked to stop before any is joined, so they wind down together; they are then
  // joined in reverse order of start. Diagnostics are detached from the router before the router
  // is destroyed, since they keep a pointer to it.
  void StopRunWorkers() {
    for (auto& w : run_workers) w.Stop();
    for (auto it = run_workers.rbegin(); it != run_workers.rend(); ++it) it->Join();
    run_workers.clear();
    if (diagnostics) diagnostics->SetRouter(nullptr);
    if (protect) protect->EndRun();
    if (waf) waf->EndRun();
    router.reset();
  }

  // The signal thread is moved to the new context, so a stop signal cancels the next run too.
  void NewRunContext() {
    run_ctx = root.WithCancel();
    signals->SetRunContext(run_ctx);
  }

  // The diagnostics report's wiring; from here on a worker's recovered failure is reported.
  void StartDiagnostics() {
    DiagnosticsWiringDeps dd;
    dd.clock = &clock;
    dd.fs = &fs;
    dd.runner = &SystemProcessRunner();
    dd.lifetime = root;
    dd.start = start_time;
    dd.publisher = publisher.get();
    dd.comms = &comms;
    dd.probe = probe.get();
    dd.heartbeat = &heartbeat_sources;
    dd.stats = stats.get();
    dd.settings = settings.get();
    dd.logger = logger.get();
    dd.audit = audit.get();
    dd.firewall = firewall.get();
    dd.flood = flood.get();
    dd.running_tasks = [this] { return services->RunningTasksJson(); };
    dd.secrets = [this] {
      std::lock_guard lock(login_mu);
      return std::vector<std::string>{login.client_secret};
    };
    diagnostics = std::make_unique<DiagnosticsWiring>(std::move(dd));
    diagnostics->SetScanBases(config.scan_bases);
  }

  int Start();
  // The supervision loop: signals, reloads, log rotation; returns once the run mode is no
  // longer kRunning.
  void RunLoop();
  // Authenticates with back-off. False when the run ends (authentication given up or stopped).
  bool Authenticate(MainWaits& waits);
  bool ApplyStartupSettings(MainWaits& waits);
  void StartRunWorkers();
  // The supervision loop of one run. True to re-authenticate and start again (SIGHUP).
  bool Supervise(MainWaits& waits);
  int Finish();
};

SorvelAgent::SorvelAgent(AgentOptions options) : options_(std::move(options)) {}
SorvelAgent::~SorvelAgent() = default;

int SorvelAgent::Run() {
  const Clock& clock = options_.clock ? *options_.clock : SystemClock();
  Impl impl(*this, clock, options_.fs ? *options_.fs : RealFileSystem());
  return impl.Start();
}

// The order of construction matters: each wiring takes pointers to objects built before it, and
// lambdas that refer to later objects check them for null.
int SorvelAgent::Impl::Start() {
  root = Context::Background(clock);
  run_ctx = root.WithCancel();
  const std::vector<std::string>& argv = agent.options_.argv;
  // The program name only appears in the usage text.
  std::string program = argv.empty() ? "sorvel-agent" : argv[0];
  auto parsed =
      ParseCommandLine(argv.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n%s", parsed.error().details.c_str(),
                 CommandLineUsage(program).c_str());
    // A bad command line exits with status 2 after the usage text; --help exits with 0.
    return 2;
  }
  cl = std::move(parsed).value();
  if (cl.help) {
    std::fputs(CommandLineUsage(program).c_str(), stderr);
    return 0;
  }

  SorvelSettings initial;
  // Verbose mode makes the initial log level sticky.
  initial.log_level = 4;
  if (cl.verbose) initial.log_level_sticky = true;
  initial.sorvel_state_directory = kDefaultSorvelStateDirectory;
  initial.service_url = cl.service_url;
  initial.sorvel_directory = cl.sorvel_dir;
  start_time = clock.MonotonicNow();
  notifier = SystemdNotifier::FromEnvironment();

  // Drives the log-rotation check every 10 minutes through MainWaits.
  rotation = Timer::Periodic(clock, kLogRotationCheck);

  logger = std::make_shared<AgentLogger>();
  Status log_status = logger->Init(cl.log_file);
  // The sink is installed even when Init fails, so messages still go out.
  InstallLogSink(logger);
  if (!log_status.ok()) {
    LogWarning("Unable to init logging - using stdout/stderr",
               {{"error", log_status.error().code}});
  }

  // Signals arrive as numbers on the notifications channel. Failing to start the thread is fatal.
  auto sig = SignalThread::Start(run_ctx, notifications);
  if (!sig.ok()) LogFatal("could not start the signal thread", {{"error", sig.error().code}});
  signals = std::move(sig).value();

  fatal_hooks.notify_systemd = [this](std::string_view state) { Notify(state); };
  // Tells fatal configuration handling whether log output already reaches the terminal: when the
  // log file is "-" or could not be opened.
  fatal_hooks.logger_writes_to_terminal = cl.log_file == "-" || !log_status.ok();
  settings = std::make_unique<SettingsStore>(initial);
  // Error reports and log forwarding come up before the configuration file is read, so that
  // its fatal errors are delivered too (FatalConfigError flushes them before it exits).
  backpressure = std::make_unique<ScanBackpressure>(
      clock, [this] { return scan::AgentThrottleSettings(*settings->Snapshot()); });
  publisher = std::make_unique<Publisher>(clock, backpressure.get());
  // Made before the log hook that feeds it; its worker starts after the statistics worker.
  log_monitor = std::make_shared<protect::LogMonitor>(clock, [store = settings.get()] {
    auto s = store->Snapshot();
    return protect::LogMonitorLimits{s->log_monitor_limit, s->log_monitor_context_limit};
  });
  StartLogForwarding();
  // Set after StartLogForwarding because it calls through log_hook, which must exist.
  fatal_hooks.flush_error_reports = [this] { log_hook->FlushErrorReports(); };
  // A re-read that fails ends the process while the run's workers are still running: end it
  // without destroying the process-wide objects they use (output streams are flushed first).
  fatal_hooks.exit = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };
  // The first read of the configuration; its fatal errors can already be reported through the log
  // hook set up above.
  ReadConfig();
  if (Status s = MakeStandardDirectories(fs, cl.sorvel_dir); !s.ok()) {
    FatalConfigError(cl.customer_config, s.error().code, fatal_hooks);
  }

  LogInfo("Starting service", {{"service", "Stats"}});
  stats = std::make_unique<cloud::SorvelStats>();
  // Counters posted from here on reach the stats object; the sink is removed only after the stats
  // worker has been joined in Finish.
  cloud::InstallStatsCounterSink(*stats);
  stats_ctx = root.WithCancel();
  stats_worker = Worker::Start(
      "Stats", [this](const Context& ctx) { stats->Run(ctx); }, stats_ctx);
  LogInfo("Starting service", {{"service", "LogMonitor"}});
  log_monitor_ctx = root.WithCancel();
  log_monitor_worker = Worker::Start(
      "LogMonitor", [this](const Context& ctx) { log_monitor->Run(ctx); }, log_monitor_ctx);

  // Read after ReadConfig, so a directory named in the configuration is used. Failing to create it
  // only logs a warning, and MigrateFingerprint is told through state_ok.
  std::string state_dir = settings->Snapshot()->sorvel_state_directory;
  bool state_ok = true;
  if (Status s = ensureSorvelStateDirectory(fs, state_dir, kDefaultSorvelStateDirectory); !s.ok()) {
    LogWarning("failed to create state directory", {{"error", s.error().details}});
    state_ok = false;
  }
  fingerprint_dir = MigrateFingerprint(fs, cl.sorvel_dir, state_dir, state_ok);

  api = newSvApiTransport(settings->Snapshot()->command_poll_timeout_sec);
  probe = MakeAgentHealthProbe(clock, fs);
  heartbeat_api = std::make_unique<TransportHeartbeatApi>(*api.api);
  heartbeat_store = std::make_unique<PublisherHeartbeatStore>(*publisher);
  cloud::HeartbeatDeps deps;
  deps.clock = &clock;
  deps.start = start_time;
  deps.settings = [this] {
    auto s = settings->Snapshot();
    cloud::HeartbeatSettings h;
    h.heartbeat_interval = s->heartbeat_interval;
    h.heartbeat_use_api = s->heartbeat_use_api;
    h.heartbeat_include_partitions = s->heartbeat_include_partitions;
    h.heartbeat_disable_protect_stats = s->heartbeat_disable_protect_stats;
    h.log_level = s->log_level;
    h.log_level_sticky = s->log_level_sticky;
    return h;
  };
  // Read under login_mu, so the ids, secrets and session come from one login; the service URL
  // follows the current settings.
  deps.identity = [this] {
    MutexLock lock(login_mu);
    return cloud::HeartbeatIdentity{settings->Snapshot()->service_url,
                                    login.enterprise_id,
                                    login.agent_id,
                                    login.client_id,
                                    login.client_secret,
                                    login.session_id};
  };
  deps.api = heartbeat_api.get();
  deps.store = heartbeat_store.get();
  deps.stats = stats.get();
  deps.comms = &comms;
  deps.probe = probe.get();
  deps.sources = &heartbeat_sources;
  heartbeat = std::make_unique<cloud::HeartbeatService>(std::move(deps));

  audit = std::make_unique<AuditWiring>(AuditWiring::Deps{&clock, settings.get()});
  audit->SetScanBases(config.scan_bases);
  heartbeat_sources.auditd = [this] { return audit->AuditdStatusJson(); };
  // The firewall is built before flood protection and the protect blocker, which use its sets,
  // host and blocks.
  firewall = std::make_unique<FirewallWiring>(SystemProcessRunner(), clock, root);
  firewall->Start(settings->Snapshot()->firewall.json);
  heartbeat_sources.firewall = [this] { return firewall->HeartbeatJson(); };
  FloodWiringDeps flood_deps;
  flood_deps.clock = &clock;
  flood_deps.publisher = publisher.get();
  flood_deps.temp_sets = &firewall->temp_sets();
  flood_deps.host = &firewall->host();
  flood_deps.config = [this] { return firewall->controller().CurrentConfig(); };
  flood_deps.shadowed = [this](const Context& ctx,
                               const std::map<std::string, firewall::BlockedSet>& placements) {
    return firewall->Shadowed(ctx, placements);
  };
  flood = std::make_unique<FloodWiring>(std::move(flood_deps));

  CommandServicesDeps cd;
  cd.clock = &clock;
  cd.auditd_init = [this] { audit->InitCompanion(); };
  cd.fs = &fs;
  cd.lifetime = root;
  cd.settings = settings.get();
  cd.logger = logger.get();
  cd.mac_keys = &mac_keys;
  cd.publisher = publisher.get();
  cd.poll_client = api.poll.get();
  cd.backpressure = backpressure.get();
  cd.heartbeat = heartbeat.get();
  cd.comms = &comms;
  // The settings snapshot is taken before the lock, so login_mu is never held while the settings
  // store is being read.
  cd.identity = [this] {
    auto s = settings->Snapshot();
    MutexLock lock(login_mu);
    return commands::PollIdentity{s->service_url,
                                  login.enterprise_id,
                                  login.agent_id,
                                  login.client_id,
                                  login.client_secret,
                                  login.session_id,
                                  s->command_poll_timeout_sec};
  };
  cd.login_last_scan_start = [this] {
    MutexLock lock(login_mu);
    return login.state.last_scan_start_time;
  };
  cd.restart_storage = [this](const S3Settings& s3) { return StartStorageClient(s3); };
  cd.firewall_group = [this](const nlohmann::json& group) { return firewall->ApplyGroup(group); };
  cd.firewall_tick = [this](const Context& ctx) { firewall->Tick(ctx, publisher.get()); };
  cd.run_mode = &agent.run_mode_;
  cd.debug_report = [this](const Context& ctx, const commands::TaskObj& command,
                           const std::string& running_tasks) {
    // A debug report fails with kDebugReportUnavailable when diagnostics is null, which includes
    // after Finish has reset it.
    if (!diagnostics) {
      return Status(MakeAgentError(commands::kDebugReportUnavailable, "diagnostics not started"));
    }
    return diagnostics->PublishDebugReport(command, running_tasks, ctx);
  };
  cd.request_upgrade = [this](const std::string& target) {
    return agent.run_mode_.RequestUpgrade(target);
  };
  // ProtectWiring and WafWiring are made after CommandServices, so these callbacks return Ok while
  // they do not yet exist.
  cd.protect_group = [this](const nlohmann::json& group) {
    return protect ? protect->ApplyProtectGroup(group) : Status::Ok();
  };
  cd.zolta_group = [this](const nlohmann::json& group) {
    return waf ? waf->ApplyZoltaGroup(group) : Status::Ok();
  };
  cd.protect_changed = [this] {
    if (protect) protect->SettingsChanged();
  };
  cd.log_levels = [this](const DerivedSettings& d) {
    if (log_hook) log_hook->SetLevels(d.cloud_log_level, d.log_monitor_level);
  };
  services = std::make_unique<CommandServices>(std::move(cd));
  services->SetScanBases(config.scan_bases);
  ProtectWiringDeps pd;
  pd.clock = &clock;
  pd.fs = &fs;
  pd.settings = settings.get();
  pd.publisher = publisher.get();
  pd.agent_id = [this] {
    std::lock_guard lock(login_mu);
    return login.agent_id;
  };
  // The protection wiring takes its analysis parts from the services, which must therefore be
  // built first.
  pd.analysis = services->SignalParts();
  pd.log_monitor = [this](std::string_view key, const AgentError& error) {
    log_monitor->Post(key, error);
  };
  // The download runs on the run context with a 5 minute limit, so ending the run also cancels it.
  pd.load_rasp_code = [this](const nlohmann::json& rinit_eval) {
    CurlDownloader downloader(fs);
    return protect::LoadRInitEvalFrom(run_ctx.WithTimeout(kRaspCodeDownloadLimit), fs, downloader,
                                      cl.sorvel_dir, rinit_eval);
  };
  pd.login = [this] {
    std::lock_guard lock(login_mu);
    return KeyOwner{login.enterprise_id, login.agent_id};
  };
  protect_blocker = std::make_unique<BlockManagerBlocker>(firewall->blocks());
  pd.blocker = protect_blocker.get();
  protect = std::make_unique<ProtectWiring>(std::move(pd));
  protect->SetScanBases(config.scan_bases);
  heartbeat_sources.protect_modules = [this] { return protect->HeartbeatModules(); };
  heartbeat_sources.protect_settings = [this] { return protect->HeartbeatProtectSettings(); };
  WafWiringDeps wd;
  wd.clock = &clock;
  wd.fs = &fs;
  wd.settings = settings.get();
  wd.publisher = publisher.get();
  wd.lifetime = root;
  waf = std::make_unique<WafWiring>(std::move(wd));
  heartbeat_sources.zolta = [this] { return waf->HeartbeatJson(); };
  audit->SetProcessStartDeps(services->AuditProcessStartDeps());
  heartbeat_sources.commands = services.get();
  // The collator reads the last completed scan times from the services each time it asks.
  collator = std::make_unique<CollatorWiring>(
      CollatorWiring::Deps{&clock, &fs, &SystemProcessRunner(), settings.get(), publisher.get(),
                           [this] { return services->LastCompletedScanTimes(); }});
  heartbeat_sources.fchange = [this] { return collator->FchangeStatusJson(); };
  heartbeat_sources.settings = [this] { return settings->Snapshot(); };
  // Comes after every object the diagnostics refer to has been built.
  StartDiagnostics();
  LogInfo("Starting service", {{"service", "quarantine-cleanup"}});
  // Runs on the root context for the whole process; Finish stops and joins it explicitly.
  cleanup_worker = Worker::Start(
      "quarantine-cleanup", [this](const Context& ctx) { services->RunQuarantineCleanup(ctx); },
      root);

  RunLoop();
  return Finish();
}

// A new Authenticator is made on each call.
bool SorvelAgent::Impl::Authenticate(MainWaits& waits) {
  // Made per run so that a reload's service URL is used.
  authenticator = std::make_unique<Authenticator>(
      *api.api, fs, AuthPaths{settings->Snapshot()->service_url, cl.sorvel_dir, fingerprint_dir},
      [this] { return GetAgentInfo(settings->Snapshot()->config); }, nullptr);
  std::string message;  // of the last failed attempt
  AuthRetryHooks hooks;
  // The configured credentials and the stored fingerprint are copied into the login under the
  // lock. The network call then works on a copy without the lock, so threads reading login are not
  // blocked meanwhile, and the result is written back afterwards.
  hooks.attempt = [&]() -> AuthAttempt {
    SorvelLogin attempt_login;
    {
      MutexLock lock(login_mu);
      login.client_id = config.client_id;
      login.client_secret = config.client_secret;
      login.fingerprint = GetFingerprint(fs, JoinDir(fingerprint_dir, kFingerprintFileName));
      attempt_login = login;
    }
    Authenticator::Outcome out = authenticator->S3Authenticate(attempt_login, run_ctx);
    {
      MutexLock lock(login_mu);
      login = attempt_login;
    }
    if (out.status.ok()) {
      if (log_hook) {
        log_hook->SetLoginIds(
            LoginIds{attempt_login.client_id, attempt_login.enterprise_id, attempt_login.agent_id});
      }
      return AuthAttempt{.ok = true};
    }
    // Kept for the systemd status and the final message: the server's message, or the status code
    // when that message is empty.
    message = out.message.empty() ? std::string(out.status.code()) : out.message;
    // A finished run context also ends the retries.
    return AuthAttempt{.ok = false, .give_up = out.give_up || run_ctx.Done()};
  };
  hooks.on_retry = [&] { Notify("STATUS=Error: authentication failed (" + message + ")."); };
  hooks.wait = [&](MonoTime until) {
    MainEvent e = waits.Wait(until);
    switch (e) {
      case MainEvent::kTimeout:
        return AuthWaitEnd::kDelayPassed;
      case MainEvent::kRunEnded:
        return AuthWaitEnd::kStopped;
      case MainEvent::kHup:
        return AuthWaitEnd::kReload;
      default:
        HandleOtherEvent(e);
        return AuthWaitEnd::kOther;
    }
  };
  // Re-reading the configuration after each back-off delay lets changed credentials reach the next
  // attempt.
  hooks.on_delay_passed = [&] { ReadConfig(); };
  hooks.on_reload = [&] {
    PostCounter("signal_sighup");
    HandleHUPSignal();
  };
  // On failure the last message and the client id are printed and the agent shuts down.
  if (RetryWithAuthBackoff(clock, hooks).ok) return true;
  PrintOut(message + "; client_id=" + config.client_id + "\n");
  agent.run_mode_.Set(RunMode::kShutdown);
  return false;
}

// Returns true when the startup settings were applied. On failure it waits up to 10 minutes and
// returns false, and RunLoop then authenticates again unless the run has ended.
bool SorvelAgent::Impl::ApplyStartupSettings(MainWaits& waits) {
  std::vector<LoginCommand> commands;
  Status status;
  {
    MutexLock lock(login_mu);
    for (const std::string& text : login.commands) {
      try {
        // The first command that is not valid JSON stops the parse, and no settings are extracted
        // at all.
        nlohmann::json j = nlohmann::json::parse(text);
        LoginCommand c;
        // A task is kept only when it is a string; settings are kept as dumped JSON text only when
        // present and not null.
        if (auto t = j.find("task"); t != j.end() && t->is_string()) c.task = t->get<std::string>();
        if (auto s = j.find("settings"); s != j.end() && !s->is_null()) c.settings_json = s->dump();
        commands.push_back(std::move(c));
      } catch (const nlohmann::json::exception& e) {
        status = MakeAgentError("settings_decode_failed", e.what());
        break;
      }
    }
  }
  if (status.ok()) {
    // The extraction runs inside the settings update; a MAC key group it finds is parsed and
    // installed into mac_keys.
    settings->Update([&](SorvelSettings& s) {
      status = ExtractStartupSettingsFromLoginCommands(
          commands, &s, [this](const std::string& mac_json) -> Status {
            try {
              return file::InstallStartupXattrMacKeys(mac_keys, nlohmann::json::parse(mac_json));
            } catch (const nlohmann::json::exception& e) {
              return MakeAgentError("settings_decode_failed", e.what());
            }
          });
    });
  }
  if (status.ok()) return true;
  MonoTime now = clock.MonotonicNow();
  // The first failure is logged, then at most one every 6 hours. With a failure every 10 minutes
  // that is one log in 36 attempts, while the counter below still counts each one.
  if (!last_extract_log || now - *last_extract_log >= kExtractLogEvery) {
    last_extract_log = now;
    LogError("Failed to process login commands",
             {{"error", std::string(status.code()) + ": " + status.error().details}});
  }
  PostCounter("extract_startup_settings_failure");
  // Other events are handled without ending the wait. SIGHUP reloads and returns at once, so the
  // next attempt uses the new configuration.
  MonoTime until = now + kExtractRetryWait;
  for (;;) {
    MainEvent e = waits.Wait(until);
    if (e == MainEvent::kTimeout || e == MainEvent::kRunEnded) return false;
    if (e == MainEvent::kHup) {
      PostCounter("signal_sighup");
      HandleHUPSignal();
      return false;
    }
    HandleOtherEvent(e);
  }
}

// The router comes first and the closer is pushed first, so StopRunWorkers joins it last, after
// every producer.
void SorvelAgent::Impl::StartRunWorkers() {
  router = std::make_unique<ActivityRouter>();
  run_workers.push_back(router->StartCloser(run_ctx, clock));
  for (Worker& w : protect->StartRun(run_ctx, *router)) run_workers.push_back(std::move(w));
  waf->StartRun(run_ctx);
  // In this order, each after "Starting service".
  run_workers.push_back(collator->StartCollator(run_ctx, *router));
  LogInfo("Starting service", {{"service", "auto-remediation-results"}});
  run_workers.push_back(Worker::Start(
      "auto-remediation-results",
      [this](const Context& ctx) { services->RunAutoRemediationResults(ctx, *router); }, run_ctx));
  // Copied under the lock and captured by value, because the Tasks worker runs after the lock is
  // released.
  std::vector<std::string> login_commands;
  {
    MutexLock lock(login_mu);
    login_commands = login.commands;
  }
  LogInfo("Starting service", {{"service", "Tasks"}});
  run_workers.push_back(Worker::Start(
      "Tasks",
      [this, login_commands](const Context& ctx) {
        services->RunTasks(ctx, *router, login_commands);
      },
      run_ctx));
  run_workers.push_back(audit->StartAuditd(run_ctx, *router));
  run_workers.push_back(collator->StartFchange(run_ctx));
  LogInfo("Starting service", {{"service", "ProcessMonitor"}});
  run_workers.push_back(Worker::Start(
      "ProcessMonitor", [this](const Context& ctx) { services->RunProcessMonitor(ctx, *router); },
      run_ctx));
  run_workers.push_back(audit->StartTcpMonitor(run_ctx));
  run_workers.push_back(flood->Start(run_ctx));
  // Diagnostics get the router before the debug monitor starts.
  diagnostics->SetRouter(router.get());
  run_workers.push_back(diagnostics->StartDebugMonitor(run_ctx));
}

void SorvelAgent::Impl::RunLoop() {
  while (agent.run_mode_.Get() == RunMode::kRunning) {
    // Made on each pass, because after SIGHUP run_ctx is a new context that must be watched.
    MainWaits waits(run_ctx, *notifications, *rotation);
    if (!Authenticate(waits)) return;
    {
      MutexLock lock(login_mu);
      PrintOut("agent_id: " + login.agent_id + " \n");
      last_scan_start_time = login.state.last_scan_start_time;
    }
    if (!ApplyStartupSettings(waits)) {
      // A finished run context means a stop signal arrived while authenticating or waiting.
      if (run_ctx.Done()) {
        // Nothing of this run was started: shut down as the supervision loop would.
        LogWarning("Received signal from the OS");
        PrintOut("Shutting down . . . \n");
        SendHeartbeat(cloud::HeartbeatStatus::kTerminated);
        agent.run_mode_.Set(RunMode::kShutdown);
        return;
      }
      continue;  // re-authenticate
    }
    // A storage session that cannot be started ends the process.
    if (Status st = StartStorageClient(settings->Snapshot()->s3); !st.ok()) {
      LogFatal("could not start a new data session",
               {{"error", std::string(st.code()) + ": " + st.error().details}});
    }
    StartRunWorkers();
    // Clears the error status left by failed authentication attempts before reporting ready.
    Notify("STATUS=");
    Notify("READY=1");
    bool again = Supervise(waits);
    // Runs on both outcomes. After SIGHUP Supervise has already stopped the workers, so this call
    // finds none left.
    StopRunWorkers();
    if (!again) return;
  }
}

// Wakes at least once a second so a run mode changed through CommandServices, which holds a
// pointer to it, is noticed within that tick.
bool SorvelAgent::Impl::Supervise(MainWaits& waits) {
  for (;;) {
    MainEvent e = waits.Wait(clock.MonotonicNow() + kSupervisionTick);
    switch (e) {
      case MainEvent::kTimeout:
        if (agent.run_mode_.Get() != RunMode::kRunning) return false;
        break;
      case MainEvent::kRunEnded:
        LogWarning("Received signal from the OS");
        PrintOut("Shutting down . . . \n");
        // The heartbeat goes out first; it uses the root context, so the ended run does not cut it
        // short.
        SendHeartbeat(cloud::HeartbeatStatus::kTerminated);
        run_ctx.Cancel();
        agent.run_mode_.Set(RunMode::kShutdown);
        return false;
      case MainEvent::kHup:
        PostCounter("signal_sighup");
        HandleHUPSignal();
        // The old run's workers are stopped and a new context is made before returning. RunLoop's
        // next MainWaits then watches the new run, and the run mode is set back to kRunning so the
        // loop continues.
        run_ctx.Cancel();
        StopRunWorkers();
        NewRunContext();
        agent.run_mode_.Set(RunMode::kRunning);
        return true;
      default:
        HandleOtherEvent(e);
        break;
    }
  }
}

// Shutdown runs in order: the run's workers, statistics, quarantine cleanup and diagnostics, then
// the step for the run mode. Log forwarding and the log monitor stop last, so the shutdown
// messages are still forwarded.
int SorvelAgent::Impl::Finish() {
  run_ctx.Cancel();
  StopRunWorkers();
  stats_ctx.Cancel();
  cleanup_worker.Stop();
  cleanup_worker.Join();
  diagnostics.reset();
  switch (agent.run_mode_.Get()) {
    case RunMode::kKill: {
      // A stop signal still ends the process: an idle agent must not ignore its service manager.
      Context idle = root.WithCancel();
      signals->SetRunContext(idle);
      do {
        LogInfo("Agent told to kill (sleep): user intervention required", {{"runmode", "kill"}});
      } while (idle.Sleep(kKillModeLogInterval));
      Notify("STOPPING=1");
      break;
    }
    case RunMode::kUpgrade: {
      Notify(ReloadingState());
      SendHeartbeat(cloud::HeartbeatStatus::kTerminated);
      std::string target = agent.run_mode_.UpgradeTarget();
      LogInfo("Agent upgrade attempt", {{"upgrade", "attempt"}, {"filename", target}});
      // The target replaces argv[0]; the remaining original arguments are passed on unchanged.
      std::vector<std::string> args;
      args.push_back(target);
      for (size_t i = 1; i < agent.options_.argv.size(); ++i)
        args.push_back(agent.options_.argv[i]);
      std::vector<char*> cargs;
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      char** env = agent.options_.envp ? agent.options_.envp : environ;
      // Descriptors are marked to close on exec so the new image does not inherit them; execve
      // returns only on failure.
      CloseDescriptorsOnExec();
      ::execve(target.c_str(), cargs.data(), env);
      // errno is saved at once, before logging can overwrite it.
      int err = errno;
      LogFatal("Agent upgrade failed",
               {{"upgrade", "failure"}, {"filename", target}, {"error", std::strerror(err)}});
    }
    case RunMode::kShutdown:
    case RunMode::kRunning:
      Notify("STOPPING=1");
      LogTrace("Agent will shut down", {{"runmode", "shutdown"}});
      break;
  }
  // The signal thread stops first. The log hook stops before the log monitor, since the hook posts
  // into it, and the stats worker is joined before its counter sink is removed.
  signals->Stop();
  StopLogForwarding();
  log_monitor_ctx.Cancel();
  log_monitor_worker.Join();
  stats_worker.Stop();
  stats_worker.Join();
  cloud::UninstallStatsCounterSink();
  return 0;
}

}  // namespace sv
