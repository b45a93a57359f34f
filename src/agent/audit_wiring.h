// AuditWiring: the audit companion integration and the TCP connection monitor as the agent runs
// them. Built once per process (so the companion's last telemetry outlives a reload); each run
// starts the "Auditd" and "TCPMonitor" workers on the run's context, and both end with it (the
// companion listener and its connection are closed when the run ends).
//
// The process-start decisions (registry lookup, eligibility, termination, auto-quarantine) are
// handed in by whoever owns the process registry (SetProcessStartDeps); until then process-start
// events are answered and counted only.
//
// Thread safety: Start* from the main thread; the accessors from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/worker.h"
#include "core/config.h"
#include "monitor/audit_ctl.h"
#include "monitor/audit_integration.h"
#include "monitor/tcp_monitor.h"
#include "os/proc_reader.h"

namespace sv {

class ActivityRouter;
class SettingsStore;

class AuditWiring {
 public:
  struct Deps {
    const Clock* clock = nullptr;
    SettingsStore* settings = nullptr;
  };
  explicit AuditWiring(Deps deps);
  ~AuditWiring();
  AuditWiring(const AuditWiring&) = delete;
  AuditWiring& operator=(const AuditWiring&) = delete;

  // Each logs "Starting service" and starts its worker on `run_ctx`; the worker is returned for
  // the run's list (stopped and joined with the run).
  Worker StartAuditd(const Context& run_ctx, ActivityRouter& router);
  Worker StartTcpMonitor(const Context& run_ctx);

  // The configuration file's scan bases, whenever it is read (the watched directories follow).
  void SetScanBases(std::vector<SorvelConfig> bases);

  // Applies to runs started afterwards.
  void SetProcessStartDeps(monitor::AuditProcessStartDeps deps);

  // The heartbeat's `auditd` member.
  std::string AuditdStatusJson() const;
  // The settings command's re-init request after the companion's settings were written.
  void InitCompanion() const;
  // The current audit rules (auditctl -l), for the debug report.
  Result<std::string> AuditRules(const Context& ctx) const;
  // The debug report's exchange with the TCP monitor.
  Result<monitor::TCPMonitorReport> TcpReport(const Context& ctx, Duration limit);

 private:
  bool CompanionRunning();

  Deps d_;
  std::unique_ptr<os::ProcReader> proc_;
  monitor::AuditCtl auditctl_;
  std::mutex bases_mu_;
  std::vector<SorvelConfig> bases_;  // guarded by bases_mu_
  std::mutex start_mu_;
  monitor::AuditProcessStartDeps process_start_;  // guarded by start_mu_
  std::unique_ptr<monitor::AuditdIntegration> integration_;
  std::unique_ptr<monitor::TCPMonitor> tcp_;
};

}  // namespace sv
