// The "debug" command: publishes a diagnostics report built with the command's settings and the
// list of running commands. The report is produced and published by the hook the agent wires in
// (the diagnostics report); this handler only answers for it: on success the response is handed
// over with its send-to-cloud flag cleared (the report itself is the answer), on failure the
// response carries {error: the failure text} and is uploaded. Without a hook every "debug"
// command fails with "debug_report_unavailable".
//
// Blocking: as long as the hook takes. Thread safety: stateless.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "commands/task.h"
#include "commands/task_stop_sync.h"

namespace sv::commands {

inline constexpr std::string_view kDebugReportUnavailable = "debug_report_unavailable";

// Builds and publishes the diagnostics report for `command` (its settings are the report's
// settings); `running_tasks` is the registry as a JSON array.
using DebugReportFn = std::function<Status(const Context& ctx, const TaskObj& command,
                                           const std::string& running_tasks)>;

void HandleDebug(const Context& ctx, const TaskObj& command, const DebugReportFn& report,
                 const std::function<std::string()>& running_tasks, const EmitFn& emit,
                 const Clock& clock);

}  // namespace sv::commands
