// The "stop_sync" command: terminates every in-flight sync (each ends with "task_aborted" and
// the statistics it gathered, through its own final response), then, when the command's
// `publish_result` is true, answers with the context {terminated: how many}.
//
// Blocking: terminating waits for the cancelled syncs to wind down (RunningTaskRegistry).
// Thread safety: stateless.
#pragma once

#include <cstddef>
#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "commands/task.h"

namespace sv::commands {

struct TaskStopSyncSettings {
  bool publish_result = false;
};
// Absent settings are the defaults; a `publish_result` that is not a boolean is an error.
Result<TaskStopSyncSettings> DecodeTaskStopSyncSettings(const TaskObj& command);

// Terminates the in-flight syncs (terminateInFlightSyncs with "all") and returns how many.
using TerminateSyncsFn = std::function<size_t(const Context& ctx)>;
using EmitFn = std::function<void(TaskResponse response)>;

// Settings that cannot be decoded end the handler without a response (the syncs are
// terminated all the same) and are logged.
void HandleStopSync(const Context& ctx, const TaskObj& command, const TerminateSyncsFn& terminate,
                    const EmitFn& emit, const Clock& clock);

}  // namespace sv::commands
