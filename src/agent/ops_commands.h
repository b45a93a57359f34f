// The dispatch-table entries of the operations commands: "log", "block", "debug", "exit",
// "kill", "stop_sync" and "upload". Each entry runs its handler and hands the response to the
// command's queue; the services it acts through come in OpsCommandDeps, built once by the
// command wiring.
//
// Thread safety: the deps are immutable once built and shared by every handler; the functions in
// them must be safe to call from any command's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "commands/task_debug.h"
#include "commands/task_exit.h"
#include "commands/task_log_block.h"
#include "commands/task_processor.h"
#include "commands/task_stop_sync.h"
#include "upload/task_upload.h"

namespace sv {

class RunModeState;

struct OpsCommandDeps {
  const Clock* clock = nullptr;
  commands::FileStateFn file_state;      // "log", "block"
  commands::StatusResetFn status_reset;  // "block"
  commands::TerminateSyncsFn terminate_syncs;
  // The current run's running commands as a JSON array.
  std::function<std::string()> running_tasks;
  commands::DebugReportFn debug_report;
  RunModeState* run_mode = nullptr;
  upload::UploadDeps upload;
};

void AddOpsCommands(commands::DispatchTable& table, std::shared_ptr<const OpsCommandDeps> deps);

}  // namespace sv
