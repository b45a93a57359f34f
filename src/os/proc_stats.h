// Host and process figures read from /proc, /sys/fs/cgroup and statvfs, for the heartbeat and the
// diagnostics report.
//
// Each figure has a pure parser over the file's text (fed fixture strings in tests and fuzzed)
// and a reader that takes a root directory: "" or "/" reads the live system, a fixture tree
// reads "<root>/proc/...". Figures that cannot be read are left 0; readers return an error only
// when the file itself cannot be read or makes no sense.
//
// Thread safety: the functions are pure or read files; CpuSampler keeps state and is not
// thread-safe (one owner).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv::os {

// /proc/loadavg.
struct LoadAverage {
  double load1 = 0, load5 = 0, load15 = 0;
};
Result<LoadAverage> ParseLoadAvg(std::string_view text);

// /proc/uptime: seconds since boot.
Result<double> ParseUptime(std::string_view text);

// /proc/stat: the aggregate CPU line (in clock ticks), the logical CPU count (cpuN lines) and
// the boot time in Unix seconds.
struct CpuTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  uint64_t Total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
  uint64_t Busy() const { return Total() - idle - iowait; }
};
struct ProcStat {
  CpuTimes cpu;
  int logical_cpus = 0;
  int64_t boot_time_s = 0;
};
Result<ProcStat> ParseProcStat(std::string_view text);

// /proc/meminfo as the heartbeat reports it, in bytes. `cached` includes reclaimable slab, and
// `used` = total - free - buffers - cached, the usual host-information convention. `wired` and
// `laundry` do not exist on Linux and stay 0.
struct VirtualMemory {
  uint64_t total = 0, available = 0, used = 0;
  double used_percent = 0;
  uint64_t free = 0, active = 0, inactive = 0, wired = 0, laundry = 0, buffers = 0, cached = 0,
           write_back = 0, dirty = 0, write_back_tmp = 0, shared = 0, slab = 0, sreclaimable = 0,
           sunreclaim = 0, page_tables = 0, swap_cached = 0, commit_limit = 0, committed_as = 0,
           high_total = 0, high_free = 0, low_total = 0, low_free = 0, swap_total = 0,
           swap_free = 0, mapped = 0, vmalloc_total = 0, vmalloc_used = 0, vmalloc_chunk = 0,
           huge_pages_total = 0, huge_pages_free = 0, huge_pages_rsvd = 0, huge_pages_surp = 0,
           huge_page_size = 0, anon_huge_pages = 0;
};
Result<VirtualMemory> ParseMeminfo(std::string_view text);

// Swap from /proc/meminfo plus /proc/vmstat. `sin`/`sout` are bytes swapped in/out (pages times
// the page size); the pg* members are the kernel's raw counts.
struct SwapMemory {
  uint64_t total = 0, used = 0, free = 0;
  double used_percent = 0;
  uint64_t sin = 0, sout = 0, pg_in = 0, pg_out = 0, pg_fault = 0, pg_maj_fault = 0;
};
SwapMemory ParseSwap(const VirtualMemory& mem, std::string_view vmstat_text, uint64_t page_size);

// /proc/<pid>/stat. The command name may hold spaces and parentheses: it is the text between the
// first '(' and the last ')', and the fields are taken after that ')'. Errors (code
// "proc_parse_error"): "bad /stat format" without a ')', "bad /stat comm" when the '(' is missing
// or after the ')', "short /stat" with fewer than 22 fields after the name (ReadProcessStat
// names the pid: "short /stat for pid N").
struct ProcessStat {
  int pid = 0;
  std::string comm;
  char state = '?';
  int ppid = 0;
  uint64_t utime_ticks = 0, stime_ticks = 0;
  int64_t num_threads = 0;
  uint64_t start_time_ticks = 0;  // since boot
  uint64_t vsize_bytes = 0;
  int64_t rss_pages = 0;
};
Result<ProcessStat> ParseProcessStat(std::string_view text);

// /proc/<pid>/status: the memory figures (in bytes) and the thread count.
struct ProcessStatus {
  uint64_t vm_size = 0, vm_rss = 0;
  uint64_t vm_hwm = 0, vm_data = 0, vm_stack = 0, vm_locked = 0, vm_swap = 0;
  int64_t threads = 0;
};
Result<ProcessStatus> ParseProcessStatus(std::string_view text);

// The "Uid:" and "Gid:" lines of /proc/<pid>/status (real, effective, saved, file-system);
// the first line of each kind counts and words that are not numbers are skipped.
struct ProcessIds {
  std::vector<uint32_t> uids, gids;
};
ProcessIds ParseStatusIds(std::string_view text);

// /proc/<pid>/cmdline: trailing zero bytes removed, then split at zero bytes. A process that
// rewrote its arguments into one string gives one argument.
std::vector<std::string> ParseCmdline(std::string_view text);

// /proc/<pid>/task/<tid>/children: white-space separated pids; words that are not positive
// numbers are skipped.
std::vector<int> ParseChildren(std::string_view text);

// /proc/<pid>/io. Absent keys stay 0.
struct ProcessIo {
  uint64_t rchar = 0, wchar = 0, syscr = 0, syscw = 0, read_bytes = 0, write_bytes = 0;
};
ProcessIo ParseProcessIo(std::string_view text);

// /proc/<pid>/smaps_rollup: the process's mappings summed, in bytes.
struct MemoryRollup {
  uint64_t rss = 0, pss = 0, shared_clean = 0, shared_dirty = 0, private_clean = 0,
           private_dirty = 0, referenced = 0, anonymous = 0, swap = 0;
};
MemoryRollup ParseSmapsRollup(std::string_view text);

// /proc/<pid>/limits: one row per resource; "unlimited" is nullopt.
struct ResourceLimit {
  std::string resource;  // "Max open files", ...
  std::optional<uint64_t> soft, hard;
};
std::vector<ResourceLimit> ParseLimits(std::string_view text);

// /proc/<pid>/statm, converted to bytes.
struct ProcessStatm {
  uint64_t size = 0, resident = 0, shared = 0, text = 0, data = 0;
};
Result<ProcessStatm> ParseStatm(std::string_view text, uint64_t page_size);

// One /proc/self/mounts line. Octal escapes ("\040") are decoded.
struct MountEntry {
  std::string device, mountpoint, fstype, opts;
};
std::vector<MountEntry> ParseMounts(std::string_view text);

// One /proc/diskstats line; times in milliseconds.
struct DiskIo {
  std::string name;
  uint64_t read_count = 0, merged_read_count = 0, write_count = 0, merged_write_count = 0,
           read_bytes = 0, write_bytes = 0, read_time = 0, write_time = 0, iops_in_progress = 0,
           io_time = 0, weighted_io = 0;
};
std::map<std::string, DiskIo> ParseDiskstats(std::string_view text);

// statvfs of a mount point.
struct DiskUsage {
  std::string path, fstype;
  uint64_t total = 0, free = 0, used = 0;
  double used_percent = 0;
  uint64_t inodes_total = 0, inodes_used = 0, inodes_free = 0;
  double inodes_used_percent = 0;
};
Result<DiskUsage> ReadDiskUsage(const std::string& path, const std::string& fstype);

// Container limits. Absent limits ("max", or the v1 "no limit" value) are nullopt.
struct CgroupLimits {
  int version = 0;  // 1, 2, or 0 when no cgroup files were found
  std::optional<uint64_t> memory_limit;
  uint64_t memory_usage = 0;
  std::optional<double> cpu_quota;  // CPUs (quota / period)
};
// v2 "memory.max", "memory.current" and "cpu.max" of one cgroup directory.
CgroupLimits ParseCgroupV2(std::optional<std::string_view> memory_max,
                           std::optional<std::string_view> memory_current,
                           std::optional<std::string_view> cpu_max);
// v1 "memory.limit_in_bytes", "memory.usage_in_bytes", "cpu.cfs_quota_us", "cpu.cfs_period_us".
CgroupLimits ParseCgroupV1(std::optional<std::string_view> limit,
                           std::optional<std::string_view> usage,
                           std::optional<std::string_view> quota,
                           std::optional<std::string_view> period);

// Readers over a root directory ("" for the live system).
Result<std::string> ReadProcText(const std::string& root, std::string_view rel);
Result<LoadAverage> ReadLoadAvg(const std::string& root);
Result<double> ReadUptime(const std::string& root);
Result<ProcStat> ReadProcStat(const std::string& root);
Result<VirtualMemory> ReadMeminfo(const std::string& root);
SwapMemory ReadSwap(const std::string& root, const VirtualMemory& mem);
// `pid` 0 reads "self".
Result<ProcessStat> ReadProcessStat(const std::string& root, int pid);
Result<ProcessStatus> ReadProcessStatus(const std::string& root, int pid);
Result<ProcessStatm> ReadStatm(const std::string& root, int pid);
Result<int64_t> CountOpenFds(const std::string& root, int pid);
std::vector<MountEntry> ReadMounts(const std::string& root);
std::map<std::string, DiskIo> ReadDiskstats(const std::string& root);
// Prefers cgroup v2 ("<root>/sys/fs/cgroup/cgroup.controllers" present), else v1.
CgroupLimits ReadCgroupLimits(const std::string& root);

// The number of threads that may run at once: the logical CPU count, lowered to the cgroup CPU
// quota (rounded up) when one is set; at least 1.
int MaxProcs(int logical_cpus, const CgroupLimits& limits);
// The processors this process may run on (its affinity mask); at least 1.
int AffinityCpus();

// Process CPU use as a percentage of one CPU: since the previous Sample (cpu_percent) and since
// the process started (cpu_average). The first Sample's "since previous" is the average.
struct CpuUse {
  double percent = 0;
  double average = 0;
};
class CpuSampler {
 public:
  // `process_cpu_s`: user+system seconds; `process_age_s`: seconds since the process started;
  // `now_s`: a monotonic reading in seconds.
  CpuUse Sample(double process_cpu_s, double process_age_s, double now_s);

 private:
  std::optional<double> last_cpu_s_;
  double last_now_s_ = 0;
};

}  // namespace sv::os
