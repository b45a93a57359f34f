// The "log" and "block" commands: each directive names a file; its current state is taken with
// the identity checks of TaskFileState (owner, size, SHA-256), and the file's record is
// reported with the status "logging" or "blocking" beside the state it had before. Nothing is
// written to the file: the status lives in the reported record only. One response carries an
// item per directive.
//
// A failed state check gives an unsuccessful item with the error code, whatever record could be
// built, and the context {error: details}. For "block", a failed status reset gives an
// unsuccessful item with neither file nor prior state.
//
// Blocking: reads and hashes the named files. Thread safety: stateless; the state function and
// the status reset must be safe to call from the command's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "commands/task.h"
#include "commands/task_file_state.h"

namespace sv::commands {

// TaskFileState bound to the agent's builder and settings.
using FileStateFn = std::function<TaskFileStateResult(const Context& ctx, const std::string& path,
                                                      const TaskFile& target)>;
// The file record's status reset: sets `status` on the record (and whatever the status implies).
using StatusResetFn = std::function<Status(file::AgentFile& record, std::string_view status)>;

TaskResponse HandleLog(const Context& ctx, const FileStateFn& state, const TaskObj& command,
                       const Clock& clock);
TaskResponse HandleBlock(const Context& ctx, const FileStateFn& state, const StatusResetFn& reset,
                         const TaskObj& command, const Clock& clock);

}  // namespace sv::commands
