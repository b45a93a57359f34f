// Fuzz target: every /proc and cgroup text parser on the same input (mount points, command
// names and arguments hold user-chosen text). Checks the invariants the heartbeat relies on.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/proc_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)sv::os::ParseLoadAvg(in);
  (void)sv::os::ParseUptime(in);
  (void)sv::os::ParseProcStat(in);
  (void)sv::os::ParseProcessStat(in);
  (void)sv::os::ParseProcessStatus(in);
  auto stat = sv::os::ParseProcessStat(in);
  if (stat.ok() && stat.value().comm.size() > in.size()) std::abort();
  auto ids = sv::os::ParseStatusIds(in);
  if (ids.uids.size() + ids.gids.size() > in.size()) std::abort();
  size_t arg_bytes = 0;
  for (const auto& a : sv::os::ParseCmdline(in)) arg_bytes += a.size();
  if (arg_bytes > in.size()) std::abort();
  (void)sv::os::ParseProcessIo(in);
  (void)sv::os::ParseSmapsRollup(in);
  for (const auto& l : sv::os::ParseLimits(in)) {
    if (l.resource.empty()) std::abort();
  }
  for (int pid : sv::os::ParseChildren(in)) {
    if (pid <= 0) std::abort();
  }
  (void)sv::os::ParseStatm(in, 4096);
  auto mem = sv::os::ParseMeminfo(in);
  if (mem.ok()) {
    const auto& m = mem.value();
    if (m.used > m.total) std::abort();
    auto swap = sv::os::ParseSwap(m, in, 4096);
    if (swap.used > swap.total) std::abort();
  }
  for (const auto& m : sv::os::ParseMounts(in)) {
    if (m.device.empty() && m.mountpoint.empty()) std::abort();
  }
  (void)sv::os::ParseDiskstats(in);
  auto v2 = sv::os::ParseCgroupV2(in, in, in);
  auto v1 = sv::os::ParseCgroupV1(in, in, in, in);
  if (sv::os::MaxProcs(8, v2) < 1 || sv::os::MaxProcs(8, v1) < 1) std::abort();
  return 0;
}
