/*
 * Builds and sends the agent heartbeat. A timer is phased by a hash of the agent id. Each
 * heartbeat is a fixed-order JSON document made from health probes that read proc-style files
 * under a root, host user counts from passwd, a rollup of protection module records, and raw JSON
 * fragments from other sources. SendHeartbeat builds the document and then tries the API; if the
 * API fails, it publishes to the object store and holds off the API for a random pause. The pause
 * deadline is shared state guarded by retry_mu_, and the CPU sampler is guarded by mu_.
 */
#include "cloud/heartbeat.h"

#include <malloc.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "base/corrected_clock.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "cloud/api_url.h"

namespace sv::cloud {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A phase offset below this is pushed back by one whole interval, so the first heartbeat never
// comes sooner than this after the schedule is reset.
constexpr Duration kMinFirstOffset = seconds(150);

// An empty string stands for a source with nothing to report and is written as null; any other
// text is inserted as raw JSON.
void WriteRawOrNull(JsonWriter& w, std::string_view key, const std::string& json) {
  w.Key(key);
  if (json.empty()) {
    w.Null();
  } else {
    w.Raw(json);
  }
}

// Splits on runs of spaces, tabs and carriage returns and never yields an empty word; for example
// "UID_MIN\t  1000\r" gives "UID_MIN" and "1000".
std::vector<std::string_view> SplitWords(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t s = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > s) out.push_back(line.substr(s, i - s));
  }
  return out;
}

// The whole view must parse as a decimal integer. "12x", "" and values beyond int64 all give
// nullopt.
std::optional<int64_t> ToInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Callers pass only finite values. The bounds sit just below 2^63, so anything at or past them
// clamps to the int64 extremes. Values in between truncate toward zero: 2.9 gives 2 and -2.9 gives
// -2.
int64_t TruncateToInt(double v) {
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

// A value outside the four named cases falls through to "good".
std::string_view HeartbeatStatusName(HeartbeatStatus status) {
  switch (status) {
    case HeartbeatStatus::kStarted:
      return "started";
    case HeartbeatStatus::kGood:
      return "good";
    case HeartbeatStatus::kReload:
      return "reload";
    case HeartbeatStatus::kTerminated:
      return "terminated";
  }
  return "good";
}

// ---- Schedule ----

Duration HeartbeatInterval(int64_t heartbeat_interval_s) {
  // A setting of zero or below falls back to a 300 second interval.
  return seconds(heartbeat_interval_s > 0 ? heartbeat_interval_s : 300);
}

// Gives each agent a stable offset inside the interval so that agents don't all beat at once. The
// id is hashed with XXH64, seed 0, and the hash is reduced modulo the interval's tick count, read
// as nanoseconds. The client id is used only when the agent id is empty. No id, or a non-positive
// interval, gives zero.
Duration HeartbeatPhaseOffset(std::string_view agent_id, std::string_view client_id,
                              Duration interval) {
  std::string_view id = agent_id.empty() ? client_id : agent_id;
  if (id.empty() || interval.count() <= 0) return Duration::zero();
  uint64_t h = XXH64(id.data(), id.size(), 0);
  return nanoseconds(static_cast<int64_t>(h % static_cast<uint64_t>(interval.count())));
}

// With a 300 s interval, an offset of 100 s gives 400 s (below the 150 s minimum) and an offset of
// 200 s gives 200 s. A zero offset becomes 0 + 300 = 300 s. The final check returns the interval
// only if the sum came out zero.
Duration HeartbeatFirstDelay(Duration offset, Duration interval) {
  Duration d = offset < kMinFirstOffset ? offset + interval : offset;
  return d == Duration::zero() ? interval : d;
}

void HeartbeatSchedule::ResetHeartbeatTicker(int64_t heartbeat_interval_s,
                                             std::string_view agent_id,
                                             std::string_view client_id) {
  Duration interval = HeartbeatInterval(heartbeat_interval_s);
  Duration first =
      HeartbeatFirstDelay(HeartbeatPhaseOffset(agent_id, client_id, interval), interval);
  // The flag records whether the first delay already equals the plain period, as it does when the
  // offset is zero.
  armed_.store(first == interval);
  timer_.Reset(first);
}

// Restarts the timer on the plain interval with no phase offset, and marks it as running on its
// period.
void HeartbeatSchedule::ArmHeartbeatTickerPeriod(int64_t heartbeat_interval_s) {
  armed_.store(true);
  timer_.Reset(HeartbeatInterval(heartbeat_interval_s));
}

// ---- Figures ----

void AgentHealth::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("heap_in_use", heap_in_use);
  w.Member("stack_in_use", stack_in_use);
  w.Member("vsz", vsz);
  w.Member("rss", rss);
  w.Member("cpu_percent", cpu_percent);
  w.Member("cpu_average", cpu_average);
  w.Member("mem_percent", mem_percent);
  w.Member("open_file_count", open_file_count);
  w.EndObject();
}

namespace {

void WriteVirtualMemory(JsonWriter& w, const os::VirtualMemory& m) {
  w.BeginObject();
  w.Member("total", m.total);
  w.Member("available", m.available);
  w.Member("used", m.used);
  w.Member("usedPercent", m.used_percent);
  w.Member("free", m.free);
  w.Member("active", m.active);
  w.Member("inactive", m.inactive);
  w.Member("wired", m.wired);
  w.Member("laundry", m.laundry);
  w.Member("buffers", m.buffers);
  w.Member("cached", m.cached);
  w.Member("writeBack", m.write_back);
  w.Member("dirty", m.dirty);
  w.Member("writeBackTmp", m.write_back_tmp);
  w.Member("shared", m.shared);
  w.Member("slab", m.slab);
  w.Member("sreclaimable", m.sreclaimable);
  w.Member("sunreclaim", m.sunreclaim);
  w.Member("pageTables", m.page_tables);
  w.Member("swapCached", m.swap_cached);
  w.Member("commitLimit", m.commit_limit);
  w.Member("committedAS", m.committed_as);
  w.Member("highTotal", m.high_total);
  w.Member("highFree", m.high_free);
  w.Member("lowTotal", m.low_total);
  w.Member("lowFree", m.low_free);
  w.Member("swapTotal", m.swap_total);
  w.Member("swapFree", m.swap_free);
  w.Member("mapped", m.mapped);
  w.Member("vmallocTotal", m.vmalloc_total);
  w.Member("vmallocUsed", m.vmalloc_used);
  w.Member("vmallocChunk", m.vmalloc_chunk);
  w.Member("hugePagesTotal", m.huge_pages_total);
  w.Member("hugePagesFree", m.huge_pages_free);
  w.Member("hugePagesRsvd", m.huge_pages_rsvd);
  w.Member("hugePagesSurp", m.huge_pages_surp);
  w.Member("hugePageSize", m.huge_page_size);
  w.Member("anonHugePages", m.anon_huge_pages);
  w.EndObject();
}

void WriteSwap(JsonWriter& w, const os::SwapMemory& s) {
  w.BeginObject();
  w.Member("total", s.total);
  w.Member("used", s.used);
  w.Member("free", s.free);
  w.Member("usedPercent", s.used_percent);
  w.Member("sin", s.sin);
  w.Member("sout", s.sout);
  w.Member("pgIn", s.pg_in);
  w.Member("pgOut", s.pg_out);
  w.Member("pgFault", s.pg_fault);
  w.Member("pgMajFault", s.pg_maj_fault);
  w.EndObject();
}

// Missing io or usage figures are written as zero-valued objects, so the stat, io and usage
// members, with all their keys, are always present. The io name falls back to the map key, and
// serialNumber and label are always empty strings.
void WritePartition(JsonWriter& w, const std::string& name, const PartitionFigures& p) {
  w.BeginObject();
  w.Key("stat");
  w.BeginObject();
  w.Member("device", p.stat.device);
  w.Member("mountpoint", p.stat.mountpoint);
  w.Member("fstype", p.stat.fstype);
  w.Member("opts", p.stat.opts);
  w.EndObject();
  w.Key("io");
  os::DiskIo io = p.io.value_or(os::DiskIo{});
  w.BeginObject();
  w.Member("readCount", io.read_count);
  w.Member("mergedReadCount", io.merged_read_count);
  w.Member("writeCount", io.write_count);
  w.Member("mergedWriteCount", io.merged_write_count);
  w.Member("readBytes", io.read_bytes);
  w.Member("writeBytes", io.write_bytes);
  w.Member("readTime", io.read_time);
  w.Member("writeTime", io.write_time);
  w.Member("iopsInProgress", io.iops_in_progress);
  w.Member("ioTime", io.io_time);
  w.Member("weightedIO", io.weighted_io);
  w.Member("name", io.name.empty() ? name : io.name);
  w.Member("serialNumber", "");
  w.Member("label", "");
  w.EndObject();
  w.Key("usage");
  os::DiskUsage u = p.usage.value_or(os::DiskUsage{});
  w.BeginObject();
  w.Member("path", u.path);
  w.Member("fstype", u.fstype);
  w.Member("total", u.total);
  w.Member("free", u.free);
  w.Member("used", u.used);
  w.Member("usedPercent", u.used_percent);
  w.Member("inodesTotal", u.inodes_total);
  w.Member("inodesUsed", u.inodes_used);
  w.Member("inodesFree", u.inodes_free);
  w.Member("inodesUsedPercent", u.inodes_used_percent);
  w.EndObject();
  w.EndObject();
}

}  // namespace

// virtual_memory, swap and partitions are each omitted when unset. Partitions are written in the
// map's key order, keyed by device name.
void SystemHealth::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("statx_unavailable", statx_unavailable);
  w.Member("protected_hardlinks_disabled", protected_hardlinks_disabled);
  w.Member("max_procs", max_procs);
  w.Member("cpu_cores_logical", cpu_cores_logical);
  w.Member("cpu_load_1_min", cpu_load_1_min);
  w.Member("cpu_load_5_min", cpu_load_5_min);
  w.Member("cpu_load_15_min", cpu_load_15_min);
  w.Member("cpu_average_1_min", cpu_average_1_min);
  w.Member("cpu_average_5_min", cpu_average_5_min);
  w.Member("cpu_average_15_min", cpu_average_15_min);
  if (virtual_memory) {
    w.Key("virtual_memory");
    WriteVirtualMemory(w, *virtual_memory);
  }
  if (swap) {
    w.Key("swap");
    WriteSwap(w, *swap);
  }
  if (partitions) {
    w.Key("partitions");
    w.BeginObject();
    for (const auto& [name, p] : *partitions) {
      w.Key(name);
      WritePartition(w, name, p);
    }
    w.EndObject();
  }
  w.EndObject();
}

void HostUsers::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("total", total);
  w.Member("system", system);
  w.Member("scan", scan);
  w.Member("end_user", end_user);
  w.EndObject();
}

// UID_MIN is taken from the first login.defs line that has exactly two words and starts with
// UID_MIN. An unparsable value still stops the search and leaves the default of 1000, as does a
// missing file. Every passwd line counts toward total. Only lines with at least six fields and a
// numeric uid are split into system (uid below UID_MIN) and end_user, so
// "root:x:0:0:root:/root:/bin/bash" counts as system. scan counts homes, field six, that the
// callback accepts. A passwd file that can't be opened gives all zeros and a warning.
HostUsers GetHostUserCount(const std::string& passwd_path, const std::string& login_defs_path,
                           const std::function<bool(std::string_view home)>& in_scan_base) {
  int64_t uid_min = 1000;
  {
    std::ifstream defs(login_defs_path);
    std::string line;
    while (std::getline(defs, line)) {
      auto words = SplitWords(line);
      if (words.size() == 2 && words[0] == "UID_MIN") {
        if (auto v = ToInt(words[1])) uid_min = *v;
        break;
      }
    }
  }
  HostUsers u;
  std::ifstream passwd(passwd_path);
  if (!passwd.is_open()) {
    LogWarning("failed to get password line count",
               {{"error", "cannot open " + passwd_path}, {"task", "heartbeat"}});
    return u;
  }
  std::string line;
  while (std::getline(passwd, line)) {
    ++u.total;
    std::vector<std::string_view> f;
    std::string_view rest(line);
    // Splits on every ':' and keeps empty fields, so "a::b" gives "a", "" and "b"; a line with no
    // ':' gives one field.
    for (;;) {
      size_t c = rest.find(':');
      f.push_back(rest.substr(0, c));
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    if (f.size() < 6) continue;
    auto uid = ToInt(f[2]);
    if (!uid) continue;
    if (*uid < uid_min) {
      ++u.system;
    } else {
      ++u.end_user;
    }
    if (in_scan_base && in_scan_base(f[5])) ++u.scan;
  }
  return u;
}

ProcHealthProbe::ProcHealthProbe(const Clock& clock, std::string root,
                                 std::function<bool()> statx_unavailable,
                                 std::function<bool()> protected_hardlinks_disabled)
    : clock_(clock),
      root_(std::move(root)),
      statx_unavailable_(std::move(statx_unavailable)),
      protected_hardlinks_disabled_(std::move(protected_hardlinks_disabled)) {}

// Each figure that can't be read is logged at debug level and left at its default, so a partial
// result is still returned. Heap in use adds mallinfo2's allocated arena bytes to its mmapped
// bytes.
AgentHealth ProcHealthProbe::Agent() {
  AgentHealth h;
  struct mallinfo2 mi = mallinfo2();
  h.heap_in_use = mi.uordblks + mi.hblkhd;
  auto statm = os::ReadStatm(root_, 0);
  if (statm.ok()) {
    h.vsz = statm.value().size;
    h.rss = statm.value().resident;
  } else {
    LogDebug("Error getting memory info", {{"error", statm.error().details}});
  }
  auto st = os::ReadProcessStat(root_, 0);
  auto up = os::ReadUptime(root_);
  if (st.ok() && up.ok()) {
    // CPU time in seconds is (utime + stime) / CLK_TCK. Process age is the system uptime minus the
    // start time in ticks divided by CLK_TCK.
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    double cpu_s = static_cast<double>(st.value().utime_ticks + st.value().stime_ticks) / hz;
    double age_s = up.value() - static_cast<double>(st.value().start_time_ticks) / hz;
    // The sampler is given monotonic seconds, so wall clock steps don't skew the rate it computes
    // between samples.
    double now_s = std::chrono::duration<double>(clock_.MonotonicNow().time_since_epoch()).count();
    // cpu_ carries state from one call to the next, so concurrent calls are serialised here.
    MutexLock lock(mu_);
    os::CpuUse use = cpu_.Sample(cpu_s, age_s, now_s);
    h.cpu_percent = use.percent;
    h.cpu_average = use.average;
  } else {
    // The uptime error is reported only when the process stat was read.
    LogDebug("Error getting CPU", {{"error", st.ok() ? up.error().details : st.error().details}});
  }
  auto fds = os::CountOpenFds(root_, 0);
  if (fds.ok()) {
    h.open_file_count = fds.value();
  } else {
    LogDebug("Error getting process info", {{"error", fds.error().details}});
  }
  return h;
}

// A flag callback that is empty counts as false. Load averages per core are set only when the core
// count is known and above zero, which avoids a division by zero. Swap is read only when meminfo
// was read, since it is derived from it.
SystemHealth ProcHealthProbe::System(bool include_partitions) {
  SystemHealth s;
  s.statx_unavailable = statx_unavailable_ && statx_unavailable_();
  s.protected_hardlinks_disabled = protected_hardlinks_disabled_ && protected_hardlinks_disabled_();
  auto ps = os::ReadProcStat(root_);
  if (ps.ok()) s.cpu_cores_logical = ps.value().logical_cpus;
  // The logical core count, which stays 0 if /proc/stat failed, is combined with the cgroup limits
  // under the root.
  s.max_procs = os::MaxProcs(static_cast<int>(s.cpu_cores_logical), os::ReadCgroupLimits(root_));
  auto la = os::ReadLoadAvg(root_);
  if (la.ok()) {
    s.cpu_load_1_min = la.value().load1;
    s.cpu_load_5_min = la.value().load5;
    s.cpu_load_15_min = la.value().load15;
    if (s.cpu_cores_logical > 0) {
      const double n = static_cast<double>(s.cpu_cores_logical);
      s.cpu_average_1_min = la.value().load1 / n;
      s.cpu_average_5_min = la.value().load5 / n;
      s.cpu_average_15_min = la.value().load15 / n;
    }
  }
  auto mem = os::ReadMeminfo(root_);
  if (mem.ok()) {
    s.virtual_memory = mem.value();
    s.swap = os::ReadSwap(root_, mem.value());
  }
  if (include_partitions) {
    std::map<std::string, PartitionFigures> parts;
    auto io = os::ReadDiskstats(root_);
    for (const os::MountEntry& m : os::ReadMounts(root_)) {
      std::string name = m.device;
      // The partition name is the last path component of the device, so "/dev/sda1" becomes
      // "sda1".
      if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
      // Matches "loop" followed by one or more digits, such as "loop0"; "loop" alone and
      // "loopback" are not treated as loop devices.
      bool loop =
          name.size() > 4 && name.starts_with("loop") &&
          std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
      // Only block devices have a partition to report.
      if (loop || !m.device.starts_with("/dev/") || parts.contains(name)) continue;
      PartitionFigures p;
      p.stat = m;
      if (auto it = io.find(name); it != io.end()) p.io = it->second;
      // Usage is read through the root prefix, so with root "/host" the mount "/data" is read at
      // "/host/data", but its path is reported as "/data".
      std::string mountpoint = root_.empty() || root_ == "/" ? m.mountpoint : root_ + m.mountpoint;
      auto usage = os::ReadDiskUsage(mountpoint, m.fstype);
      if (usage.ok()) {
        p.usage = usage.value();
        p.usage->path = m.mountpoint;
      }
      parts[name] = std::move(p);
    }
    s.partitions = std::move(parts);
  }
  return s;
}

// Never below 1, and 1 when the process stat can't be read.
int64_t ProcHealthProbe::Threads() {
  auto st = os::ReadProcessStat(root_, 0);
  return st.ok() ? std::max<int64_t>(1, st.value().num_threads) : 1;
}

// ---- Protection modules ----

void ProtectSummary::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("php", php);
  w.Member("protect", protect);
  w.Member("ini", ini);
  w.Member("server", server);
  w.Member("sapi", sapi);
  w.EndObject();
}

// Records that lack either version are skipped. Finite stats are truncated to integers. Names
// starting with total_ are summed with saturation, longest_ keep the maximum and shortest_ keep
// the minimum, and any other name is dropped; for example total_x values of 1.7 and 2.2 sum to 1 +
// 2 = 3. Summary rows are unique per protect and PHP version pair.
ProtectRollup RollUpProtectModules(const std::vector<ProtectModuleRecord>& records,
                                   bool disable_stats) {
  ProtectRollup r;
  std::map<std::string, size_t> index;
  for (const ProtectModuleRecord& m : records) {
    if (m.protect_version.empty() || m.php_version.empty()) continue;
    if (!disable_stats) {
      for (const auto& [name, value] : m.stats) {
        if (!std::isfinite(value)) continue;
        int64_t v = TruncateToInt(value);
        auto it = r.stats.find(name);
        if (name.starts_with("total_")) {
          r.stats[name] = it == r.stats.end() ? v : SaturatingAdd(it->second, v);
        } else if (name.starts_with("longest_")) {
          r.stats[name] = it == r.stats.end() ? v : std::max(it->second, v);
        } else if (name.starts_with("shortest_")) {
          r.stats[name] = it == r.stats.end() ? v : std::min(it->second, v);
        }
      }
    }
    // Stats are added before this duplicate check, so duplicates still count toward them. A
    // duplicate keeps the first row's fields and only marks its ini as "(multiple)".
    std::string key = m.protect_version + ":" + m.php_version;
    if (auto it = index.find(key); it != index.end()) {
      r.summary[it->second].ini = "(multiple)";
      continue;
    }
    index[key] = r.summary.size();
    r.summary.push_back({m.php_version, m.protect_version, m.ini, m.server, m.sapi});
  }
  return r;
}

// ---- Service ----

HeartbeatService::HeartbeatService(HeartbeatDeps deps) : d_(std::move(deps)) {
  // Missing dependencies get defaults. The generator and its mutex sit behind a shared_ptr, so
  // every copy of the pause function draws from one seeded sequence. A pause is uniform over zero
  // to kHeartbeatApiMaxPause inclusive, in Duration ticks.
  if (!d_.new_trace_id) d_.new_trace_id = [] { return GetNewTraceID(); };
  if (!d_.api_pause) {
    auto rng = std::make_shared<std::pair<std::mutex, std::mt19937_64>>();
    rng->second.seed(std::random_device{}());
    d_.api_pause = [rng] {
      std::lock_guard lock(rng->first);
      std::uniform_int_distribution<int64_t> dist(0, kHeartbeatApiMaxPause.count());
      return Duration(dist(rng->second));
    };
  }
}

std::string HeartbeatService::BuildHeartbeat(const Context& ctx, HeartbeatStatus status,
                                             std::string_view running_tasks,
                                             std::string_view trace_id, Status* encode_status) {
  const Clock& clock = *d_.clock;
  // Settings and the clock correction are read once, so the whole document reflects one snapshot
  // of each.
  const HeartbeatSettings settings = d_.settings();
  const int64_t correction = ClockCorrectionMs();
  // The wall time plus the correction saturates instead of wrapping; this value is also the
  // fallback for last_debug.
  const int64_t now_ms = SaturatingAdd(clock.WallNowMs(), correction);

  std::optional<CounterMap> stats;
  // Stats are written as null when there is no stats source or the snapshot yields nothing within
  // kSnapshotWait.
  if (d_.stats != nullptr) stats = d_.stats->Snapshot(ctx, kSnapshotWait);
  ProtectRollup protect;
  // When no module records arrive, the rollup stays empty: an empty summary array and an empty
  // stats object.
  if (auto modules = d_.sources->ProtectModules(ctx, kSnapshotWait)) {
    protect = RollUpProtectModules(*modules, settings.heartbeat_disable_protect_stats);
  }
  HostUsers users = d_.sources->Users();

  JsonWriter w;
  w.BeginObject();
  w.Member("@timestamp", now_ms);
  w.IntOmitZero("drift_ms", correction);
  // Whole seconds of monotonic time since d_.start.
  w.Member("uptime", std::chrono::duration_cast<seconds>(clock.MonotonicNow() - d_.start).count());
  w.Key("trace");
  w.BeginObject();
  w.Member("id", trace_id);
  w.EndObject();
  w.Key("agent");
  w.BeginObject();
  w.Member("version", kHeartbeatAgentVersion);
  w.EndObject();
  w.Member("status", HeartbeatStatusName(status));
  WriteRawOrNull(w, "protect_settings", d_.sources->ProtectSettings());
  w.Key("protect_summary");
  w.Array(protect.summary, [](JsonWriter& jw, const ProtectSummary& s) { jw.Value(s); });
  w.Key("protect_stats");
  w.BeginObject();
  for (const auto& [k, v] : protect.stats) w.Member(k, v);
  w.EndObject();
  WriteRawOrNull(w, "zolta", d_.sources->Zolta());
  w.RawOmitEmpty("scan_statistics", d_.sources->ScanStatistics());
  w.RawOmitEmpty("current_scan_statistics", d_.sources->CurrentScanStatistics());
  WriteRawOrNull(w, "filter", d_.sources->Filter());
  // Only a "good" heartbeat carries tasks, and an empty task list is written as the raw array
  // "[]".
  if (status == HeartbeatStatus::kGood) {
    w.RawMember("tasks", running_tasks.empty() ? std::string_view("[]") : running_tasks);
  }
  w.Member("log_level", settings.log_level);
  w.Member("log_level_sticky", settings.log_level_sticky);
  w.Key("stats");
  if (stats) {
    w.BeginObject();
    for (const auto& [k, v] : *stats) w.Member(k, v);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Member("health", d_.probe->Agent());
  w.Member("comms", d_.comms->GetAgentCommsHealth(correction, clock.MonotonicNow() - d_.start));
  w.Member("system", d_.probe->System(settings.heartbeat_include_partitions));
  WriteRawOrNull(w, "auditd", d_.sources->Auditd());
  WriteRawOrNull(w, "fchange", d_.sources->Fchange());
  WriteRawOrNull(w, "process_monitor", d_.sources->ProcessMonitor());
  std::optional<int64_t> last_debug = d_.comms->LastDebugPublished();
  // The last debug publish time is shifted by the current correction; when nothing has been
  // published, the heartbeat's own timestamp is used.
  w.Member("last_debug", last_debug ? SaturatingAdd(*last_debug, correction) : now_ms);
  w.Member("passwd_lines", users.scan);
  w.Member("host_users", users);
  WriteRawOrNull(w, "auto_remediation", d_.sources->AutoRemediation());
  // The probe's thread count, clamped again to at least 1.
  w.Member("num_go_routines", std::max<int64_t>(1, d_.probe->Threads()));
  WriteRawOrNull(w, "firewall", d_.sources->Firewall());
  w.EndObject();
  // The text is returned whatever the writer's status; the caller decides whether to publish it.
  if (encode_status != nullptr) *encode_status = w.status();
  return w.Take();
}

// The retry deadline is read under the same lock SendHeartbeat uses to write it.
std::optional<MonoTime> HeartbeatService::ApiRetryTime() const {
  MutexLock lock(retry_mu_);
  return api_retry_;
}

// A transport failure is returned as is. A 200 answer that couldn't be read, or whose body isn't a
// JSON object, is reported to the log monitor when there is one, but still counts as success. A
// valid drift_delta_ms is added to the global clock correction, so {"drift_delta_ms": -250} lowers
// it by 250 ms. A non-numeric drift throws a json exception that is caught here. Other 2xx answers
// succeed without the body being read, and any other status is an error naming the code.
Status HeartbeatService::PublishViaApi(const Context& ctx, const HeartbeatIdentity& id,
                                       std::string_view trace_id, std::string_view json) {
  const std::string url = AgentApiUrl(id.service_url, id.enterprise_id, id.agent_id, "/heartbeat");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"x-api-id", id.client_id},
      {"x-api-key", id.client_secret},
      {"x-session-id", id.session_id},
      {"x-agent-version", std::string(kHeartbeatAgentVersion)},
      {"x-trace-id", std::string(trace_id)}};
  // Every API attempt is bounded by kHeartbeatApiDeadline, on top of any deadline already in the
  // caller's context.
  Context request_ctx = ctx.WithTimeout(kHeartbeatApiDeadline);
  Result<ApiAnswer> answer = d_.api->Post(request_ctx, url, headers, json);
  if (!answer.ok()) return answer.error();
  const ApiAnswer& a = answer.value();
  if (a.status == 200) {
    if (a.read_error) {
      if (d_.log_monitor) {
        d_.log_monitor("heartbeat_read_error",
                       MakeAgentError("heartbeat_read_error", "reading the heartbeat answer"));
      }
      return Status::Ok();
    }
    std::optional<std::string> decode_error;
    int64_t drift = 0;
    try {
      nlohmann::json j = nlohmann::json::parse(a.body);
      if (!j.is_object()) {
        decode_error = "heartbeat answer is not an object";
      } else if (auto it = j.find("drift_delta_ms"); it != j.end() && !it->is_null()) {
        drift = it->get<int64_t>();
      }
    } catch (const nlohmann::json::exception& e) {
      decode_error = e.what();
    }
    if (decode_error) {
      if (d_.log_monitor) {
        d_.log_monitor("heartbeat_json_error",
                       MakeAgentError("heartbeat_json_error", *decode_error));
      }
    } else if (drift != 0) {
      AddClockCorrectionMs(drift);
    }
    return Status::Ok();
  }
  if (a.status >= 200 && a.status < 300) return Status::Ok();
  return MakeAgentError("heartbeat_api_error", "unexpected response: " + std::to_string(a.status));
}

// Returns Ok and does nothing when the store isn't initialised; in that case no counter is posted
// and FinishHeartbeat isn't called. Every other path ends in FinishHeartbeat with the final
// result.
Status HeartbeatService::SendHeartbeat(const Context& ctx, HeartbeatStatus status,
                                       std::string_view running_tasks) {
  if (!d_.store->Initialised()) return Status::Ok();
  const std::string trace_id = d_.new_trace_id();
  Status encoded;
  const std::string json = BuildHeartbeat(ctx, status, running_tasks, trace_id, &encoded);
  PostCounter("heartbeats");

  Status result;
  if (!encoded.ok()) {
    // The same bytes would reach the object store, so neither path is tried.
    PostCounter("json_marshal_error");
    LogWarning("JSON marshalling error - heartbeat", {{"error", encoded.error().details}});
    d_.store->PublishMalformed(trace_id, encoded.error());
    result = encoded;
  } else {
    const HeartbeatSettings settings = d_.settings();
    const MonoTime now = d_.clock->MonotonicNow();
    // The API is the default when the setting is unset.
    bool use_api = settings.heartbeat_use_api.value_or(true);
    if (use_api) {
      MutexLock lock(retry_mu_);
      // While a pause set by an earlier API failure has not run out, this heartbeat goes straight
      // to the store.
      if (api_retry_ && now < *api_retry_) use_api = false;
    }
    if (use_api) {
      Status api = PublishViaApi(ctx, d_.identity(), trace_id, json);
      if (api.ok()) {
        MutexLock lock(retry_mu_);
        // A successful API call clears any pause that was left.
        api_retry_.reset();
        result = api;
      } else {
        LogWarning(
            "Heartbeat API error",
            {{"error", api.error().details.empty() ? api.error().code : api.error().details}});
        // The API error is only logged: the result returned is the store's.
        result = d_.store->Publish(ctx, trace_id, json);
        if (result.ok()) {
          MutexLock lock(retry_mu_);
          // The pause is set only if the store publish succeeded, and it is measured from after
          // the failed attempt. If both paths fail, the next heartbeat tries the API again.
          api_retry_ = d_.clock->MonotonicNow() + d_.api_pause();
        }
      }
    } else {
      result = d_.store->Publish(ctx, trace_id, json);
    }
  }
  d_.comms->FinishHeartbeat(result.ok());
  return result;
}

}  // namespace sv::cloud
