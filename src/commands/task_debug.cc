/*
 * Runs the wired-in report hook with the running-task list, or "[]" when no lister is given, then
 * emits one response: kept local on success, uploaded with an error context otherwise.
 */
#include "commands/task_debug.h"

#include <utility>

#include "base/log.h"

namespace sv::commands {

void HandleDebug(const Context& ctx, const TaskObj& command, const DebugReportFn& report,
                 const std::function<std::string()>& running_tasks, const EmitFn& emit,
                 const Clock& clock) {
  TaskResponse response = NewTaskResponse(command, clock);
  Status s = report ? report(ctx, command, running_tasks ? running_tasks() : std::string("[]"))
                    : MakeAgentError(kDebugReportUnavailable, "no diagnostics report is wired in");
  if (s.ok()) {
    response.send_to_cloud = false;
  } else {
    const AgentError& e = s.error();
    LogWarning("debug report failed",
               {{"task", "debug"}, {"traceid", command.trace.id}, {"error", e.code}});
    // The error text is "code: details", or only the code when details are empty, e.g.
    // "s3_upload_failed: store unavailable".
    response.context =
        nlohmann::json{{"error", e.details.empty() ? e.code : e.code + ": " + e.details}};
  }
  emit(std::move(response));
}

}  // namespace sv::commands
