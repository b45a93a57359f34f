// The `kill_process` command: each directive names processes by pid (checked against every
// criterion the directive sets before the kill) or by criteria alone (every running process
// that meets them), and gets one response item per process acted on.
//
// Refusals and failures are item errors: "non_matching_*" and
// "executable_ctime_correlation_failure" from the pid check, "process_owner_rejected" for
// processes running fully as root, "no_matching_processes" when criteria match nothing, the
// expression compiler's message for a bad `process_cmdline_regex`. With `discard_missing`, a pid
// that is gone adds no item, and a response without items is not sent to the cloud.
//
// Blocking: reads /proc and hashes executables (through the registry); no lock is held while it
// does. Thread safety: handlers may run concurrently with each other and with the refresh.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "commands/task.h"
#include "monitor/process_registry.h"

namespace sv::monitor {

inline constexpr std::string_view kNoMatchingProcesses = "no_matching_processes";

struct KillProcessSettings {
  bool discard_missing = false;
};
KillProcessSettings DecodeKillProcessSettings(const commands::TaskObj& command);

// A directive's `process_cmdline_regex` compiled; null when unset or ".*". A pattern that does
// not compile gives the compiler's message as the error code.
Result<std::shared_ptr<const RE2>> CompileCmdlineRegex(const commands::TaskFile& target);

// Every criterion the target sets, checked in the order the errors are named above.
Status CheckProcessBeforeKill(const commands::TaskFile& target, const RE2* cmdline,
                              const ProcessSummary& record);
// All set criteria hold, and at least one criterion that names something other than the
// running image's hash is set: a target of only `process_sha256` (or of nothing) matches
// nothing.
bool ProcessMatchesFilter(const commands::TaskFile& target, const RE2* cmdline,
                          const ProcessSummary& record);

commands::TaskResponse HandleKillProcess(const Context& ctx, ProcessRegistry& registry,
                                         const commands::TaskObj& command, const Clock& clock);

// The response item of one kill: the record as raw JSON, the error code on failure.
void AddProcessItem(commands::TaskResponse& response, bool success,
                    const commands::Directive* directive, const ProcessSummary* record,
                    std::string_view error, const Clock& clock);

}  // namespace sv::monitor
