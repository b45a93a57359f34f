/*
 * Both handlers log, emit the bare response, then set the run mode; they differ only in the log
 * text and the mode value.
 */
#include "commands/task_exit.h"

#include "base/log.h"

namespace sv::commands {

void HandleExit(const TaskObj& command, const SetRunModeFn& set_mode, const EmitFn& emit,
                const Clock& clock) {
  LogInfo("Agent instructed to shut down", {{"task", "exit"}});
  emit(NewTaskResponse(command, clock));
  set_mode(kRunModeShutdown);
}

void HandleKill(const TaskObj& command, const SetRunModeFn& set_mode, const EmitFn& emit,
                const Clock& clock) {
  LogInfo("Agent instructed to be killed (zombie mode)", {{"task", "kill"}});
  emit(NewTaskResponse(command, clock));
  set_mode(kRunModeKill);
}

}  // namespace sv::commands
