// A deep dump of one process and (down to a depth) its children for the `inspect_process`
// command: thread count, open files, sockets, I/O counters, memory figures and the mappings
// summed into one entry, CPU use over a sample and since the start, resource limits with their
// use, each step timed in microseconds under "<step>_us" in `stats`.
//
// Every /proc read goes through the registry's ProcReader (limit per read); the whole
// inspection has a 60-second limit, after which the remaining steps are skipped. The CPU sample
// waits on the context's clock for the sample duration.
//
// Thread safety: plain functions over the registry, which is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_writer.h"
#include "monitor/process_registry.h"
#include "os/proc_stats.h"

namespace sv::monitor {

struct ProcessInspection {
  int32_t pid = 0;
  ProcessSummary summary;
  int64_t threads = 0;
  double cpu_sample = 0;
  double cpu_average = 0;
  double memory_percent = 0;
  os::ProcessStatus memory;  // memory_info
  std::optional<os::MemoryRollup> memory_maps;
  struct Socket {
    int fd = 0;
    uint64_t inode = 0;
  };
  std::vector<Socket> connections;
  struct OpenFile {
    std::string path;
    int fd = 0;
  };
  std::vector<OpenFile> open_files;
  std::optional<os::ProcessIo> io_counters;
  struct Rlimit {
    std::string resource;
    std::optional<uint64_t> soft, hard;
    std::optional<uint64_t> used;
  };
  std::vector<Rlimit> rlimit_usage;
  std::map<std::string, int64_t> stats;
  std::map<int32_t, ProcessInspection> children;

  void ToJson(JsonWriter& w) const;
  std::string ToJsonText() const;
};

struct InspectOptions {
  Duration cpu_sample = std::chrono::milliseconds(250);
  int child_depth = 0;
};

// Looks `pid` up (full refresh) and inspects it; "process_not_found" when it cannot be read.
Result<ProcessInspection> InspectPid(const Context& ctx, ProcessRegistry& registry, int pid,
                                     const InspectOptions& options);
// Inspects the process `record` describes and records the inspection time in the registry.
Result<ProcessInspection> InspectSummary(const Context& ctx, ProcessRegistry& registry,
                                         const ProcessSummary& record,
                                         const InspectOptions& options);

}  // namespace sv::monitor
