// The CPU profile of a "debug" command: how much processor time each of the agent's threads used
// over a window, from the kernel's per-thread counters (/proc/self/task/<tid>/stat). It needs no
// profiling library and no signal handler, so it cannot disturb the workers it measures.
//
// The profile is one JSON object:
//   {"format": "thread_cpu", "duration_ms", "clock_ticks_per_s", "process_cpu_ms",
//    "threads": [{"tid", "name", "cpu_ms"}...] (busiest first), "ended_threads_cpu_ms"}
// where `ended_threads_cpu_ms` is what threads that ended during the window used.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "os/file_system.h"
#include "os/proc_reader.h"

namespace sv::diagnostics {

struct ThreadCpu {
  std::string name;
  uint64_t ticks = 0;  // user + system
};

struct CpuSample {
  uint64_t process_ticks = 0;
  std::map<int, ThreadCpu> threads;
};

// Reads the counters of the process `pid` ("self" for the agent) and of its threads.
Result<CpuSample> SampleCpu(FileSystem& fs, os::ProcReader& proc, std::string_view pid = "self");

// The profile of the window between two samples.
std::string CpuProfileJson(const CpuSample& before, const CpuSample& after, Duration window,
                           int64_t ticks_per_s);

// Samples, waits `window` (or until `ctx` ends: the profile then covers the time that passed),
// samples again and returns the profile.
Result<std::string> ProfileCpu(FileSystem& fs, os::ProcReader& proc, Duration window,
                               const Context& ctx);

}  // namespace sv::diagnostics
