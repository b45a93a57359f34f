// The `inspect_process` command: one item per directive carrying a deep dump of a process (and
// its children down to `child_depth`) in `process_debug`. A directive with a pid inspects that
// process; one without inspects every known process its criteria accept (the same criteria as
// `kill_process`) and reports the last inspection made. With `discard_missing`, a pid that is
// gone adds no item and a response without items is not sent to the cloud.
//
// Blocking: waits the CPU sample duration per process inspected; reads /proc through the
// registry's reader. Thread safety: as the registry.
#pragma once

#include "base/clock.h"
#include "base/context.h"
#include "commands/task.h"
#include "monitor/process_inspection.h"
#include "monitor/process_registry.h"

namespace sv::monitor {

struct InspectProcessSettings {
  bool discard_missing = false;
  int32_t cpu_sample_duration_ms = 0;  // 250 when 0 or below
  int32_t child_depth = 0;
};
InspectProcessSettings DecodeInspectProcessSettings(const commands::TaskObj& command);

commands::TaskResponse HandleInspectProcess(const Context& ctx, ProcessRegistry& registry,
                                            const commands::TaskObj& command, const Clock& clock);

}  // namespace sv::monitor
