// ProcessMonitoring: the agent's host process monitoring, built once per process: the /proc
// reader, the process registry (never cleared; records leave it when their process is gone), the
// process monitor with its process-wide timer, and the `kill_process` and `inspect_process`
// command handlers over the same registry.
//
// The monitor's worker body (Run) lives for one run and is given that run's auto-remediation
// queue; automatic terminations and the quarantines of their executables go through it to the
// result worker. Reports are published under the "process" namespace. The `process_monitor`
// settings group is read at every tick; a settings command that carries it is handed to
// ApplySettings, which passes the registry flags and limits on at once and re-arms the timer
// when it carried a positive `refresh_msec`.
//
// Thread safety: built and destroyed on the main thread; Run on one worker; the handlers,
// ApplySettings and HeartbeatJson from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "commands/task_processor.h"
#include "core/process_monitor_settings.h"
#include "monitor/audit_process_start.h"
#include "remediation/auto_remediation.h"

namespace sv {

class Publisher;
class SettingsStore;
class SvBloomFilters;
namespace cloud {
class AgentComms;
}

struct ProcessMonitoringDeps {
  const Clock* clock = nullptr;
  SettingsStore* settings = nullptr;
  const SvBloomFilters* filters = nullptr;  // known-malicious and known-clean hashes
  const remediation::AutoQuarantine* quarantine = nullptr;
  Publisher* publisher = nullptr;
  const cloud::AgentComms* comms = nullptr;  // when the last command poll succeeded
  std::string proc_root;                     // "" for the host's /proc
  std::string login_defs = "/etc/login.defs";
};

class ProcessMonitoring {
 public:
  explicit ProcessMonitoring(ProcessMonitoringDeps deps);
  ~ProcessMonitoring();
  ProcessMonitoring(const ProcessMonitoring&) = delete;
  ProcessMonitoring& operator=(const ProcessMonitoring&) = delete;

  // Adds "kill_process" and "inspect_process" to `table`; the handlers use this object, which
  // must outlive the table.
  void AddCommands(commands::DispatchTable& table);

  // The "ProcessMonitor" worker body: returns when `run_ctx` ends.
  void Run(const Context& run_ctx, Channel<remediation::AutoRemediationResult>& results);

  // A settings command carried the group (`settings` is the group now in force).
  void ApplySettings(const ProcessMonitorSettings& settings, bool rearm);

  // The heartbeat's `process_monitor` member: {enabled, last_refresh, last_published,
  // cache_length}.
  std::string HeartbeatJson() const;

  // What the audit companion's process-start events act through: this registry, the same
  // eligibility and termination as the monitor's, and the auto-quarantine. The run's results
  // queue is left for the caller to set. Valid while this object lives.
  monitor::AuditProcessStartDeps AuditProcessStartDeps();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sv
