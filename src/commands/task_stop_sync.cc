/*
 * Decodes the stop_sync command's optional settings and runs its handler. The handler terminates
 * syncs through the injected callback before it decodes anything. It then emits one response
 * carrying the terminated count, and only when publish_result decodes as true.
 */
#include "commands/task_stop_sync.h"

#include <utility>

#include "base/log.h"

namespace sv::commands {

Result<TaskStopSyncSettings> DecodeTaskStopSyncSettings(const TaskObj& command) {
  TaskStopSyncSettings s;
  // A missing or null settings value keeps publish_result false, so the handler answers nothing.
  if (!command.settings.has_value() || command.settings->is_null()) return s;
  if (!command.settings->is_object()) {
    return MakeAgentError(kTaskDecodeError, "settings is not an object");
  }
  auto it = command.settings->find("publish_result");
  if (it == command.settings->end() || it->is_null()) return s;
  if (!it->is_boolean()) return MakeAgentError(kTaskDecodeError, "publish_result: not a boolean");
  s.publish_result = it->get<bool>();
  return s;
}

void HandleStopSync(const Context& ctx, const TaskObj& command, const TerminateSyncsFn& terminate,
                    const EmitFn& emit, const Clock& clock) {
  // Termination comes first, so a malformed settings object still stops the syncs. A missing
  // callback counts as zero terminated.
  const size_t terminated = terminate ? terminate(ctx) : 0;
  auto settings = DecodeTaskStopSyncSettings(command);
  if (!settings.ok()) {
    LogWarning("invalid stop_sync settings", {{"task", "stop_sync"},
                                              {"traceid", command.trace.id},
                                              {"error", settings.error().details}});
    return;
  }
  if (!settings.value().publish_result) return;
  TaskResponse response = NewTaskResponse(command, clock);
  response.context = nlohmann::json{{"terminated", terminated}};
  emit(std::move(response));
}

}  // namespace sv::commands
