// CommandServices: everything the cloud's commands act through, built once per process and
// handed to the command processor of each run: the dispatch table (settings, sync, quarantine,
// clean, reset, lock, kill_process, inspect_process, upgrade, log, block, debug, exit, kill,
// stop_sync, upload; ops_commands.h), the known-file filters, the file-state builder, the
// last-scan record, the remediation environment, the auto-remediation result worker and the host
// process monitoring (monitor_wiring.h).
//
// A run's "Tasks" worker body is RunTasks: it makes the registry of running commands (the one
// place syncs are terminated), the pollers and the processor for that run and hands the
// registration's commands over as the first package. Commands of subsystems that are not part of
// this agent are answered as unknown commands are.
//
// Thread safety: built and destroyed on the main thread; the worker bodies (RunTasks,
// RunAutoRemediationResults, RunProcessMonitor, RunQuarantineCleanup) each run on one worker;
// TerminateSyncs and SetScanBases may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "commands/api_poller.h"
#include "commands/task_debug.h"
#include "core/config.h"
#include "core/settings.h"
#include "monitor/audit_process_start.h"
#include "os/file_system.h"

namespace sv {
class ActivityRouter;
class AgentLogger;
class RunModeState;
class CurlHttpClient;
class Publisher;
class ScanBackpressure;
class SettingsStore;
namespace cloud {
class AgentComms;
class HeartbeatService;
}  // namespace cloud
namespace file {
class FileStateBuilder;
class XattrMacKeyRegistry;
}  // namespace file
namespace remediation {
class AutoQuarantine;
class HashFilters;
}  // namespace remediation

struct CommandServicesDeps {
  const Clock* clock = nullptr;
  FileSystem* fs = nullptr;
  // The process's lifetime: background work of the services (the recent-locations rotation)
  // ends with it.
  Context lifetime;
  SettingsStore* settings = nullptr;
  AgentLogger* logger = nullptr;
  file::XattrMacKeyRegistry* mac_keys = nullptr;
  Publisher* publisher = nullptr;
  // The long-poll client: its overall timeout follows `command_poll_timeout_sec`.
  CurlHttpClient* poll_client = nullptr;
  ScanBackpressure* backpressure = nullptr;  // shared by every scan and the publisher
  cloud::HeartbeatService* heartbeat = nullptr;
  cloud::AgentComms* comms = nullptr;
  // The login's identity for the poller (read before every poll).
  std::function<commands::PollIdentity()> identity;
  // The login's `last_scan_start_time` (Unix ms, 0 when unset).
  std::function<int64_t()> login_last_scan_start;
  // Starts a new storage client from a complete `s3` group.
  std::function<Status(const S3Settings&)> restart_storage;
  // The cloud-forwarding and log-monitor thresholds changed.
  std::function<void(const DerivedSettings&)> log_levels;
  // The audit companion's re-init after its settings file was written.
  std::function<void()> auditd_init;
  // Applies the settings command's `firewall` group; empty: the group is only stored.
  std::function<Status(const nlohmann::json&)> firewall_group;
  // The firewall ticker's work (rule maintenance and metrics), run every `flush_time_s` (300 s
  // until the firewall group sets it); empty: no firewall ticker.
  std::function<void(const Context&)> firewall_tick;
  // Set by the "exit" and "kill" commands; may be null (the commands then only answer).
  RunModeState* run_mode = nullptr;
  // Builds and publishes the diagnostics report for a "debug" command; empty: every "debug"
  // command answers "debug_report_unavailable".
  commands::DebugReportFn debug_report;
  // The upgrade command's hand-off to the run mode (RunModeState::RequestUpgrade); empty: the
  // "upgrade" command is answered as unknown.
  std::function<bool(const std::string& target)> request_upgrade;
  // Applies the settings command's `protect` group to the live protection parts; empty: the
  // group is only stored. `protect_changed` is told once the record holds the new group.
  std::function<Status(const nlohmann::json&)> protect_group;
  // The settings command's `zolta` group (the companion firewall link).
  std::function<Status(const nlohmann::json&)> zolta_group;
  std::function<void()> protect_changed;
};

// What signal analysis acts through: the known-file filters and the automatic quarantine.
// Valid while the CommandServices that gave them lives.
struct SignalAnalysisParts {
  const remediation::HashFilters* filters = nullptr;
  std::function<bool(std::string_view hex)> is_known_clean;
  const remediation::AutoQuarantine* quarantine = nullptr;
  const file::FileStateBuilder* file_state = nullptr;  // the scans' file-state builder
};

class CommandServices {
 public:
  explicit CommandServices(CommandServicesDeps deps);
  ~CommandServices();
  CommandServices(const CommandServices&) = delete;
  CommandServices& operator=(const CommandServices&) = delete;

  // The scan bases of the configuration file as last read.
  void SetScanBases(std::vector<SorvelConfig> bases);

  // The "Tasks" worker of one run: returns when `run_ctx` ends, every command worker joined.
  // `router` holds the run's queues and must outlive the call.
  void RunTasks(const Context& run_ctx, ActivityRouter& router,
                std::vector<std::string> login_commands);

  // The "auto-remediation-results" worker of one run: batches what the run's scans quarantined
  // and publishes it as command results.
  void RunAutoRemediationResults(const Context& run_ctx, ActivityRouter& router);

  // The "ProcessMonitor" worker of one run: refreshes the process registry on its timer,
  // terminates known-malicious processes through the run's auto-remediation queue and publishes
  // the "process" report.
  void RunProcessMonitor(const Context& run_ctx, ActivityRouter& router);

  // The daily quarantine clean-up job (until `ctx` ends).
  void RunQuarantineCleanup(const Context& ctx);

  // Terminates every in-flight sync of the current run (SIGUSR1): each sync not terminated yet
  // is cancelled and flagged, then, if any was, waits for them to wind down. Returns how many.
  int TerminateSyncs();

  // The current run's running commands as a JSON array ("[]" between runs).
  std::string RunningTasksJson() const;

  // JSON values for the heartbeat: the last completed scan's statistics, the live ones, and
  // the filters (empty when there is nothing to say).
  std::string ScanStatisticsJson() const;
  std::string CurrentScanStatisticsJson() const;
  std::string FiltersJson() const;
  // The last completed scan's start and end times (Unix ms); nullopt when none completed.
  std::optional<std::pair<int64_t, int64_t>> LastCompletedScanTimes() const;
  // The heartbeat's `process_monitor` member.
  std::string ProcessMonitorJson() const;
  // The process monitoring's handling of the audit companion's process-start events.
  monitor::AuditProcessStartDeps AuditProcessStartDeps();
  SignalAnalysisParts SignalParts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sv
