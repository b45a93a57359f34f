// The "exit" and "kill" commands: each answers with the plain response and only then asks for
// the new run mode (shut down; stay alive and idle), so the answer is queued before the
// supervision loop acts on the mode. The loop does not wait for the answer's upload.
//
// Thread safety: stateless; `set_mode` must be safe to call from the command's thread.
#pragma once

#include <functional>

#include "base/clock.h"
#include "commands/task.h"
#include "commands/task_stop_sync.h"

namespace sv::commands {

// The process-wide run mode values the commands set.
inline constexpr int kRunModeKill = 1;
inline constexpr int kRunModeShutdown = 2;
using SetRunModeFn = std::function<void(int mode)>;

void HandleExit(const TaskObj& command, const SetRunModeFn& set_mode, const EmitFn& emit,
                const Clock& clock);
void HandleKill(const TaskObj& command, const SetRunModeFn& set_mode, const EmitFn& emit,
                const Clock& clock);

}  // namespace sv::commands
