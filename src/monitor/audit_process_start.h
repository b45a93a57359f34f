// What the agent does when the audit companion reports a process start: with automatic process
// termination on, the new process is looked up (a quick record), and when it is still the child
// of the reported parent and is eligible (running known-malicious code), it is killed and its
// executable auto-quarantined, each result tagged "auditd" and put on the auto-remediation
// queue. The decisions are made by the narrow functions handed in, so this file knows nothing
// of the registry's or the filters' insides.
//
// Counters: "auditd_process_start_not_found", "auditd_process_start_ppid_mismatch",
// "auto_remediation_terminated_auditd".
//
// Blocking: reads /proc through `lookup`, may wait (with `ctx`) for room on the queue.
// Thread safety: HandleAuditProcessStart may run on any number of threads at once when the
// functions handed in allow it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "commands/task.h"
#include "monitor/process_summary.h"
#include "remediation/auto_remediation.h"

namespace sv::monitor {

struct AuditProcessStartDeps {
  // A quick record of the process now running as `pid`.
  std::function<Result<ProcessSummary>(int pid)> lookup;
  std::function<bool(const ProcessSummary&)> eligible;
  std::function<commands::TaskResponseItem(int pid)> terminate;
  // The auto-quarantine of a path whose content is known malicious; none when nothing was done.
  std::function<std::optional<commands::TaskResponseItem>(const Context&, const std::string&)>
      quarantine_if_malicious;
  Channel<remediation::AutoRemediationResult>* results = nullptr;
};

void HandleAuditProcessStart(const Context& ctx, const AuditProcessStartDeps& deps, int pid,
                             int ppid);

}  // namespace sv::monitor
