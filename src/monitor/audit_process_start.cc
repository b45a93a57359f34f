/*
 * Carries out one reported process start in a fixed order: lookup, parent check, eligibility,
 * kill, then quarantine of the executable. It stops at the first step that fails or declines.
 */
#include "monitor/audit_process_start.h"

namespace sv::monitor {

void HandleAuditProcessStart(const Context& ctx, const AuditProcessStartDeps& deps, int pid,
                             int ppid) {
  // Without these three functions nothing is done and no counter is posted.
  if (!deps.lookup || !deps.eligible || !deps.terminate) return;
  auto record = deps.lookup(pid);
  if (!record.ok()) {
    PostCounter("auditd_process_start_not_found");
    return;
  }
  // Another parent means the pid now names another process than the one reported.
  if (record.value().parent_pid != ppid) {
    PostCounter("auditd_process_start_ppid_mismatch");
    return;
  }
  if (!deps.eligible(record.value())) return;
  commands::TaskResponseItem killed = deps.terminate(pid);
  if (!killed.success) return;
  PostCounter("auto_remediation_terminated_auditd");
  killed.context.tags.insert("auditd");
  // If the kill result cannot be queued, the quarantine step is skipped too.
  if (deps.results &&
      !deps.results->Send({remediation::AutoRemediationAction::kTerminateProcess, killed}, ctx)) {
    return;
  }
  // Quarantine needs both the function and a known executable path. An empty path ends the
  // handling after the kill.
  if (!deps.quarantine_if_malicious || record.value().executable.empty()) return;
  auto quarantined = deps.quarantine_if_malicious(ctx, record.value().executable);
  if (!quarantined || !quarantined->success) return;
  quarantined->context.tags.insert("auditd");
  if (deps.results) {
    (void)deps.results->Send(
        {remediation::AutoRemediationAction::kQuarantine, std::move(*quarantined)}, ctx);
  }
}

}  // namespace sv::monitor
