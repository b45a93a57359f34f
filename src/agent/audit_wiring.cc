/*
 * Builds the audit companion integration and the TCP connection monitor once, then gives each run
 * a worker that drives each of them. The constructor wires the integration's needs as callbacks
 * into this object: a fresh settings snapshot, a copy of the scan bases taken under bases_mu_, the
 * auditctl wrapper, and a /proc search for a root-owned companion process. SetScanBases and
 * SetProcessStartDeps may be called from other threads and take their own mutexes. StartAuditd
 * copies the process-start dependencies when the run starts, so a later SetProcessStartDeps only
 * reaches the next run.
 */
#include "agent/audit_wiring.h"

#include <sys/stat.h>

#include "agent/activity_router.h"
#include "base/log.h"
#include "core/settings_store.h"
#include "os/process_runner.h"

namespace sv {
namespace {

// Matched against the end of each /proc/<pid>/exe link target, so a companion started from any
// directory is found.
constexpr std::string_view kCompanionSuffix = "/sorvel-agent-auditd";

}  // namespace

AuditWiring::AuditWiring(Deps deps)
    : d_(std::move(deps)),
      proc_(std::make_unique<os::ProcReader>(*d_.clock, "", os::ProcReader::kDefaultLimit, 1)),
      auditctl_(SystemProcessRunner(), monitor::AuditCtlOptions{}) {
  monitor::AuditdIntegration::Deps id;
  id.clock = d_.clock;
  // The lambdas capture `this`; integration_ and tcp_ are declared last, so they are destroyed
  // before the members these callbacks reach.
  id.settings = [this] { return d_.settings->Snapshot(); };
  id.scan_bases = [this] {
    std::lock_guard lock(bases_mu_);
    // Returns a copy made under the lock, so the integration can use it while SetScanBases
    // replaces the vector.
    return bases_;
  };
  id.auditctl = &auditctl_;
  id.companion_running = [this] { return CompanionRunning(); };
  integration_ = std::make_unique<monitor::AuditdIntegration>(std::move(id));
  monitor::TCPMonitor::Deps td;
  td.clock = d_.clock;
  // The monitor gets only the tcp_monitor group, and reads it from a fresh snapshot on each call.
  td.settings = [this] { return d_.settings->Snapshot()->tcp_monitor; };
  tcp_ = std::make_unique<monitor::TCPMonitor>(std::move(td));
}

AuditWiring::~AuditWiring() = default;

// A privileged process of the companion: its executable ends with "/sorvel-agent-auditd" and its
// /proc entry belongs to root.
bool AuditWiring::CompanionRunning() {
  auto pids = proc_->ListPids();
  // If /proc cannot be listed, the companion is reported as not running.
  if (!pids.ok()) return false;
  for (int pid : pids.value()) {
    auto exe = proc_->ReadLink(std::to_string(pid) + "/exe");
    // A process that exits between listing and readlink fails here and is skipped.
    if (!exe.ok() || !exe.value().ends_with(kCompanionSuffix)) continue;
    auto st = proc_->Stat(std::to_string(pid), /*follow=*/true);
    // A matching executable whose entry is not owned by uid 0 does not count, and the search goes
    // on.
    if (st.ok() && st.value().st_uid == 0) return true;
  }
  return false;
}

void AuditWiring::SetScanBases(std::vector<SorvelConfig> bases) {
  std::lock_guard lock(bases_mu_);
  bases_ = std::move(bases);
}

void AuditWiring::SetProcessStartDeps(monitor::AuditProcessStartDeps deps) {
  std::lock_guard lock(start_mu_);
  process_start_ = std::move(deps);
}

Worker AuditWiring::StartAuditd(const Context& run_ctx, ActivityRouter& router) {
  monitor::AuditProcessStartDeps deps;
  {
    std::lock_guard lock(start_mu_);
    // The copy is taken under start_mu_, so the worker keeps its own copy.
    deps = process_start_;
  }
  LogInfo("Starting service", {{"service", "Auditd"}});
  return Worker::Start(
      "Auditd",
      [this, deps, &router](const Context& ctx) {
        // Installed at the start of each run, before Run, so every run uses the dependencies
        // copied at its own start.
        integration_->SetProcessStartDeps(deps);
        integration_->Run(ctx, &router.autoRemediation);
      },
      run_ctx);
}

Worker AuditWiring::StartTcpMonitor(const Context& run_ctx) {
  LogInfo("Starting service", {{"service", "TCPMonitor"}});
  return Worker::Start(
      "TCPMonitor", [this](const Context& ctx) { tcp_->Run(ctx); }, run_ctx);
}

std::string AuditWiring::AuditdStatusJson() const { return integration_->StatusJson(); }

void AuditWiring::InitCompanion() const { integration_->InitCompanion(); }

Result<std::string> AuditWiring::AuditRules(const Context& ctx) const {
  return auditctl_.Rules(ctx);
}

Result<monitor::TCPMonitorReport> AuditWiring::TcpReport(const Context& ctx, Duration limit) {
  return tcp_->RequestReport(ctx, limit);
}

}  // namespace sv
