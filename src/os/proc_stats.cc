/*
 * Turns the text of /proc and cgroup files into typed host and process statistics, and reads those
 * files under an injectable root. Each Parse function works only on the text it is given. Each
 * Read function reads one file through ReadProcText, which builds the path with ProcPath, and
 * passes the text to its parser; a pid of 0 means the calling process. The shared helpers split
 * lines and fields as views into the input, so the text must outlive them, and a number counts
 * only if the whole field parses. CpuSampler keeps the previous sample between calls.
 */
#include "os/proc_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace sv::os {
namespace {

// Splits on spaces and tabs and drops empty fields, so "  1.0\t2 " gives {"1.0", "2"}; the results
// are views into line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  // A final newline ends the loop without an empty last line, but "a\n\nb" still passes an empty
  // line in the middle.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

template <typename T>
std::optional<T> ParseNum(std::string_view s) {
  T v{};
  // The whole string must be consumed: empty text, a leading '+' or space, trailing characters and
  // out-of-range values all give nullopt.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) { return ParseNum<double>(s); }

double Percent(uint64_t part, uint64_t whole) {
  // A zero whole gives 0 rather than a division by zero; 25 of 200 gives 12.5.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

std::string ProcPath(const std::string& root, std::string_view rel) {
  std::string path = root;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Trailing slashes are dropped first, so roots "" and "/" both give "/proc/loadavg" for rel
  // "proc/loadavg".
  path += '/';
  path += rel;
  return path;
}

// A pid of 0 reads the calling process through /proc/self.
std::string PidDir(int pid) { return pid == 0 ? "proc/self" : "proc/" + std::to_string(pid); }

std::optional<std::string> ReadOptional(const std::string& root, std::string_view rel) {
  // Any read error, including a missing file, becomes nullopt.
  auto r = ReadProcText(root, rel);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// The view points into the caller's string, which must outlive it.
std::optional<std::string_view> View(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a backslash followed by three octal digits, the first no higher than 3, is decoded,
    // which keeps the value within one byte. "a\040b" becomes "a b" because 0*64+4*8+0 is 32. Any
    // other backslash is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<LoadAverage> ParseLoadAvg(std::string_view text) {
  auto f = Fields(Trim(text));
  // Only the first three fields are used; the rest of the line is ignored.
  if (f.size() < 3) return MakeAgentError("proc_parse_error", "loadavg: too few fields");
  auto a = ParseDouble(f[0]), b = ParseDouble(f[1]), c = ParseDouble(f[2]);
  if (!a || !b || !c) return MakeAgentError("proc_parse_error", "loadavg: not a number");
  return LoadAverage{*a, *b, *c};
}

Result<double> ParseUptime(std::string_view text) {
  auto f = Fields(Trim(text));
  std::optional<double> v = f.empty() ? std::nullopt : ParseDouble(f[0]);
  if (!v) return MakeAgentError("proc_parse_error", "uptime: not a number");
  return *v;
}

Result<ProcStat> ParseProcStat(std::string_view text) {
  ProcStat st;
  bool have_cpu = false;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.empty()) return;
    if (f[0] == "cpu") {
      uint64_t* dst[] = {&st.cpu.user,   &st.cpu.nice, &st.cpu.system,  &st.cpu.idle,
                         &st.cpu.iowait, &st.cpu.irq,  &st.cpu.softirq, &st.cpu.steal};
      // Fills up to eight counters from fields 1 to 8; a missing or non-numeric value leaves that
      // counter at its default.
      for (size_t i = 0; i < 8 && i + 1 < f.size(); ++i) {
        if (auto v = ParseNum<uint64_t>(f[i + 1])) *dst[i] = *v;
      }
      // At least four values (user, nice, system, idle) are required, and a later "cpu" line
      // replaces this verdict.
      have_cpu = f.size() >= 5;
    } else if (f[0].size() > 3 && f[0].substr(0, 3) == "cpu" &&
               ParseNum<uint64_t>(f[0].substr(3))) {
      // Counted only for names such as "cpu0", where digits alone follow "cpu"; the length check
      // excludes the bare "cpu" line.
      ++st.logical_cpus;
    } else if (f[0] == "btime" && f.size() >= 2) {
      if (auto v = ParseNum<int64_t>(f[1])) st.boot_time_s = *v;
    }
  });
  if (!have_cpu) return MakeAgentError("proc_parse_error", "stat: no cpu line");
  return st;
}

Result<VirtualMemory> ParseMeminfo(std::string_view text) {
  // The keys are views into text; a repeated key overwrites the earlier value.
  std::map<std::string_view, uint64_t> kv;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto f = Fields(line.substr(colon + 1));
    if (f.empty()) return;
    auto v = ParseNum<uint64_t>(f[0]);
    if (!v) return;
    // A value with a "kB" unit becomes bytes; unitless values such as HugePages_Total stay as
    // counts.
    uint64_t mult = (f.size() >= 2 && f[1] == "kB") ? 1024 : 1;
    kv[line.substr(0, colon)] = *v * mult;
  });
  if (!kv.contains("MemTotal")) return MakeAgentError("proc_parse_error", "meminfo: no MemTotal");
  auto get = [&](std::string_view k) {
    auto it = kv.find(k);
    return it == kv.end() ? uint64_t{0} : it->second;
  };
  VirtualMemory m;
  m.total = get("MemTotal");
  m.free = get("MemFree");
  m.buffers = get("Buffers");
  m.sreclaimable = get("SReclaimable");
  // The reported Cached figure includes SReclaimable.
  m.cached = get("Cached") + m.sreclaimable;
  m.active = get("Active");
  m.inactive = get("Inactive");
  m.write_back = get("Writeback");
  m.dirty = get("Dirty");
  m.write_back_tmp = get("WritebackTmp");
  m.shared = get("Shmem");
  m.slab = get("Slab");
  m.sunreclaim = get("SUnreclaim");
  m.page_tables = get("PageTables");
  m.swap_cached = get("SwapCached");
  m.commit_limit = get("CommitLimit");
  m.committed_as = get("Committed_AS");
  m.high_total = get("HighTotal");
  m.high_free = get("HighFree");
  m.low_total = get("LowTotal");
  m.low_free = get("LowFree");
  m.swap_total = get("SwapTotal");
  m.swap_free = get("SwapFree");
  m.mapped = get("Mapped");
  m.vmalloc_total = get("VmallocTotal");
  m.vmalloc_used = get("VmallocUsed");
  m.vmalloc_chunk = get("VmallocChunk");
  m.huge_pages_total = get("HugePages_Total");
  m.huge_pages_free = get("HugePages_Free");
  m.huge_pages_rsvd = get("HugePages_Rsvd");
  m.huge_pages_surp = get("HugePages_Surp");
  m.huge_page_size = get("Hugepagesize");
  m.anon_huge_pages = get("AnonHugePages");
  // When MemAvailable is absent, the estimate is free + buffers + cached.
  m.available = kv.contains("MemAvailable") ? get("MemAvailable") : m.free + m.buffers + m.cached;
  // Example: total 1000, free 200, buffers 50 and cached 300 give used 450 and used_percent 45.
  uint64_t not_used = m.free + m.buffers + m.cached;
  // Kernels report Cached and SReclaimable separately; in containers the sum can exceed the total.
  m.used = not_used >= m.total ? 0 : m.total - not_used;
  m.used_percent = Percent(m.used, m.total);
  return m;
}

SwapMemory ParseSwap(const VirtualMemory& mem, std::string_view vmstat_text, uint64_t page_size) {
  SwapMemory s;
  s.total = mem.swap_total;
  s.free = mem.swap_free;
  // A free value above total gives a used value of 0 rather than wrapping around.
  s.used = s.free >= s.total ? 0 : s.total - s.free;
  s.used_percent = Percent(s.used, s.total);
  ForEachLine(vmstat_text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 2) return;
    auto v = ParseNum<uint64_t>(f[1]);
    if (!v) return;
    // pswpin and pswpout are page counts, converted to bytes; the pgpg and fault counters stay as
    // reported.
    if (f[0] == "pswpin")
      s.sin = *v * page_size;
    else if (f[0] == "pswpout")
      s.sout = *v * page_size;
    else if (f[0] == "pgpgin")
      s.pg_in = *v;
    else if (f[0] == "pgpgout")
      s.pg_out = *v;
    else if (f[0] == "pgfault")
      s.pg_fault = *v;
    else if (f[0] == "pgmajfault")
      s.pg_maj_fault = *v;
  });
  return s;
}

Result<ProcessStat> ParseProcessStat(std::string_view text) {
  // The last ')' ends comm, since comm itself may hold parentheses and spaces: "1 (a) b) S ..."
  // gives comm "a) b".
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (close == std::string_view::npos)
    return MakeAgentError("proc_parse_error", "bad /stat format");
  if (open == std::string_view::npos || open > close)
    return MakeAgentError("proc_parse_error", "bad /stat comm");
  ProcessStat st;
  auto pid = ParseNum<int>(Trim(text.substr(0, open)));
  if (!pid) return MakeAgentError("proc_parse_error", "stat: bad pid");
  st.pid = *pid;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  auto f = Fields(Trim(text.substr(close + 1)));
  // f[0] is field 3 (state); field n is f[n - 3].
  if (f.size() < 22) return MakeAgentError("proc_parse_error", "short /stat");
  st.state = f[0].empty() ? '?' : f[0][0];
  // Reads ppid (field 4), utime 14, stime 15, num_threads 20, starttime 22, vsize 23 and rss 24;
  // the 22-field minimum guarantees that f[21], field 24, exists.
  auto ppid = ParseNum<int>(f[4 - 3]);
  auto u = ParseNum<uint64_t>(f[14 - 3]), s = ParseNum<uint64_t>(f[15 - 3]);
  auto th = ParseNum<int64_t>(f[20 - 3]);
  auto start = ParseNum<uint64_t>(f[22 - 3]);
  auto vsize = ParseNum<uint64_t>(f[23 - 3]);
  auto rss = ParseNum<int64_t>(f[24 - 3]);
  if (!ppid || !u || !s || !th || !start || !vsize || !rss)
    return MakeAgentError("proc_parse_error", "stat: not a number");
  st.ppid = *ppid;
  st.utime_ticks = *u;
  st.stime_ticks = *s;
  st.num_threads = *th;
  st.start_time_ticks = *start;
  st.vsize_bytes = *vsize;
  st.rss_pages = *rss;
  return st;
}

ProcessIds ParseStatusIds(std::string_view text) {
  ProcessIds ids;
  bool have_uid = false, have_gid = false;
  ForEachLine(text, [&](std::string_view line) {
    const bool uid = line.starts_with("Uid:");
    const bool gid = line.starts_with("Gid:");
    // Skips every line that is not a still-unseen Uid: or Gid: line, so only the first of each is
    // kept.
    if ((!uid || have_uid) && (!gid || have_gid)) return;
    std::vector<uint32_t>& out = uid ? ids.uids : ids.gids;
    (uid ? have_uid : have_gid) = true;
    // Both prefixes are four characters long; ids keep the order of the line, and non-numeric
    // words are dropped.
    for (std::string_view word : Fields(line.substr(4))) {
      if (auto v = ParseNum<uint32_t>(word)) out.push_back(*v);
    }
  });
  return ids;
}

// Trailing NULs are stripped first, so "php\0-r\0x\0" gives {"php", "-r", "x"}. An empty or
// all-NUL text gives no arguments, while inner empty arguments, as in "a\0\0b", are kept.
std::vector<std::string> ParseCmdline(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::vector<std::string> args;
  if (text.empty()) return args;
  for (;;) {
    size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return args;
}

std::vector<int> ParseChildren(std::string_view text) {
  std::vector<int> out;
  for (std::string_view line = text; !line.empty();) {
    size_t nl = line.find('\n');
    for (std::string_view word : Fields(line.substr(0, nl))) {
      // Only positive pids are kept.
      if (auto v = ParseNum<int>(word); v && *v > 0) out.push_back(*v);
    }
    if (nl == std::string_view::npos) break;
    line.remove_prefix(nl + 1);
  }
  return out;
}

Result<ProcessStatus> ParseProcessStatus(std::string_view text) {
  ProcessStatus st;
  bool any = false;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    auto f = Fields(line.substr(colon + 1));
    if (f.empty()) return;
    uint64_t* dst = key == "VmSize"   ? &st.vm_size
                    : key == "VmRSS"  ? &st.vm_rss
                    : key == "VmHWM"  ? &st.vm_hwm
                    : key == "VmData" ? &st.vm_data
                    : key == "VmStk"  ? &st.vm_stack
                    : key == "VmLck"  ? &st.vm_locked
                    : key == "VmSwap" ? &st.vm_swap
                                      : nullptr;
    if (dst != nullptr) {
      auto v = ParseNum<uint64_t>(f[0]);
      // Values above UINT64_MAX / 1024 are dropped whether or not a unit follows, so the kB
      // conversion cannot overflow.
      if (!v || *v > UINT64_MAX / 1024) return;
      *dst = *v * ((f.size() >= 2 && f[1] == "kB") ? 1024 : 1);
      any = true;
    } else if (key == "Threads") {
      if (auto v = ParseNum<int64_t>(f[0])) {
        st.threads = *v;
        any = true;
      }
    }
  });
  // At least one recognised field must have been found; otherwise the text counts as unparseable.
  if (!any) return MakeAgentError("proc_parse_error", "status: no known fields");
  return st;
}

ProcessIo ParseProcessIo(std::string_view text) {
  ProcessIo io;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    auto f = Fields(line.substr(colon + 1));
    if (f.empty()) return;
    auto v = ParseNum<uint64_t>(f[0]);
    // Values are stored as written; absent keys keep their defaults, and this parser never fails.
    if (!v) return;
    uint64_t* dst = key == "rchar"         ? &io.rchar
                    : key == "wchar"       ? &io.wchar
                    : key == "syscr"       ? &io.syscr
                    : key == "syscw"       ? &io.syscw
                    : key == "read_bytes"  ? &io.read_bytes
                    : key == "write_bytes" ? &io.write_bytes
                                           : nullptr;
    if (dst != nullptr) *dst = *v;
  });
  return io;
}

MemoryRollup ParseSmapsRollup(std::string_view text) {
  MemoryRollup m;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    auto f = Fields(line.substr(colon + 1));
    // Only lines whose unit is "kB" count, and their values are converted to bytes.
    if (f.size() < 2 || f[1] != "kB") return;
    auto v = ParseNum<uint64_t>(f[0]);
    if (!v || *v > UINT64_MAX / 1024) return;
    uint64_t* dst = key == "Rss"             ? &m.rss
                    : key == "Pss"           ? &m.pss
                    : key == "Shared_Clean"  ? &m.shared_clean
                    : key == "Shared_Dirty"  ? &m.shared_dirty
                    : key == "Private_Clean" ? &m.private_clean
                    : key == "Private_Dirty" ? &m.private_dirty
                    : key == "Referenced"    ? &m.referenced
                    : key == "Anonymous"     ? &m.anonymous
                    : key == "Swap"          ? &m.swap
                                             : nullptr;
    if (dst != nullptr) *dst = *v * 1024;
  });
  return m;
}

std::vector<ResourceLimit> ParseLimits(std::string_view text) {
  // Columns sit at fixed offsets: the name is padded to 26 characters, then soft and hard
  // limits and the unit.
  std::vector<ResourceLimit> out;
  bool header = true;
  ForEachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      // The header is dropped only when it is the first line and starts with "Limit".
      if (line.starts_with("Limit")) return;
    }
    // A line must extend past the 25-character name column to hold any limit values.
    if (line.size() <= 26) return;
    auto f = Fields(line.substr(25));
    if (f.size() < 2) return;
    auto limit = [](std::string_view w) -> std::optional<uint64_t> {
      // "unlimited" becomes nullopt, and so does any word that is not a number.
      if (w == "unlimited") return std::nullopt;
      return ParseNum<uint64_t>(w);
    };
    ResourceLimit r;
    // The name comes from the first 25 characters with the padding trimmed; the unit column is not
    // read.
    r.resource = std::string(Trim(line.substr(0, 25)));
    if (r.resource.empty()) return;
    r.soft = limit(f[0]);
    r.hard = limit(f[1]);
    out.push_back(std::move(r));
  });
  return out;
}

Result<ProcessStatm> ParseStatm(std::string_view text, uint64_t page_size) {
  auto f = Fields(Trim(text));
  if (f.size() < 6) return MakeAgentError("proc_parse_error", "statm: too few fields");
  uint64_t v[6];
  // With a 4096-byte page, a size field of 100 becomes 409600 bytes.
  for (size_t i = 0; i < 6; ++i) {
    auto n = ParseNum<uint64_t>(f[i]);
    if (!n) return MakeAgentError("proc_parse_error", "statm: not a number");
    v[i] = *n * page_size;
  }
  // Fields: size resident shared text lib data dt.
  return ProcessStatm{v[0], v[1], v[2], v[3], v[5]};
}

std::vector<MountEntry> ParseMounts(std::string_view text) {
  std::vector<MountEntry> out;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 4) return;
    // Device and mount point are unescaped; fstype and options are kept as written.
    out.push_back({Unescape(f[0]), Unescape(f[1]), std::string(f[2]), std::string(f[3])});
  });
  return out;
}

std::map<std::string, DiskIo> ParseDiskstats(std::string_view text) {
  constexpr uint64_t kSectorSize = 512;  // the kernel counts 512-byte sectors whatever the device
  std::map<std::string, DiskIo> out;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    // A line needs major, minor, name and 11 counters; extra fields are ignored, and a non-numeric
    // counter drops the line.
    if (f.size() < 14) return;
    uint64_t v[11];
    for (size_t i = 0; i < 11; ++i) {
      auto n = ParseNum<uint64_t>(f[3 + i]);
      if (!n) return;
      v[i] = *n;
    }
    DiskIo d;
    d.name = std::string(f[2]);
    d.read_count = v[0];
    d.merged_read_count = v[1];
    d.read_bytes = v[2] * kSectorSize;
    d.read_time = v[3];
    d.write_count = v[4];
    d.merged_write_count = v[5];
    d.write_bytes = v[6] * kSectorSize;
    d.write_time = v[7];
    d.iops_in_progress = v[8];
    d.io_time = v[9];
    d.weighted_io = v[10];
    // A repeated device name overwrites the earlier entry.
    out[d.name] = d;
  });
  return out;
}

Result<DiskUsage> ReadDiskUsage(const std::string& path, const std::string& fstype) {
  struct statvfs vfs {};
  if (statvfs(path.c_str(), &vfs) != 0)
    return MakeAgentError("statvfs_error", std::string(strerror(errno)) + ": " + path);
  DiskUsage u;
  u.path = path;
  u.fstype = fstype;
  u.total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  // free uses f_bavail, the blocks ordinary users can take, while used is measured from f_bfree,
  // so reserved blocks fall into neither.
  u.free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  uint64_t bfree = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  // Example: total 100, bfree 10 and bavail 5 give used 90, free 5 and used_percent 90/95, about
  // 94.7.
  u.used = bfree >= u.total ? 0 : u.total - bfree;
  // Percent of what ordinary users can use, as df reports it.
  u.used_percent = Percent(u.used, u.used + u.free);
  u.inodes_total = vfs.f_files;
  u.inodes_free = vfs.f_ffree;
  u.inodes_used = u.inodes_free >= u.inodes_total ? 0 : u.inodes_total - u.inodes_free;
  u.inodes_used_percent = Percent(u.inodes_used, u.inodes_total);
  return u;
}

namespace {
std::optional<uint64_t> FirstNum(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  auto f = Fields(Trim(*s));
  if (f.empty()) return std::nullopt;
  // A non-numeric first word such as "max" yields nullopt.
  return ParseNum<uint64_t>(f[0]);
}
}  // namespace

CgroupLimits ParseCgroupV2(std::optional<std::string_view> memory_max,
                           std::optional<std::string_view> memory_current,
                           std::optional<std::string_view> cpu_max) {
  CgroupLimits c;
  c.version = 2;
  c.memory_limit = FirstNum(memory_max);  // "max" parses as no limit
  // A missing or unparseable usage file counts as 0.
  c.memory_usage = FirstNum(memory_current).value_or(0);
  if (cpu_max) {
    auto f = Fields(Trim(*cpu_max));
    if (f.size() >= 2) {
      auto q = ParseNum<uint64_t>(f[0]);
      auto p = ParseNum<uint64_t>(f[1]);
      // "50000 100000" gives a quota of 0.5 CPUs; "max 100000" fails to parse and leaves the quota
      // unset.
      if (q && p && *p > 0) c.cpu_quota = static_cast<double>(*q) / static_cast<double>(*p);
    }
  }
  return c;
}

CgroupLimits ParseCgroupV1(std::optional<std::string_view> limit,
                           std::optional<std::string_view> usage,
                           std::optional<std::string_view> quota,
                           std::optional<std::string_view> period) {
  // v1 writes "no limit" as the largest page-aligned 64-bit value.
  constexpr uint64_t kNoLimitFloor = uint64_t{1} << 62;
  CgroupLimits c;
  c.version = 1;
  auto l = FirstNum(limit);
  if (l && *l < kNoLimitFloor) c.memory_limit = l;
  c.memory_usage = FirstNum(usage).value_or(0);
  std::optional<int64_t> q;
  if (quota) {
    auto f = Fields(Trim(*quota));
    // Parsed as signed because v1 writes an unlimited quota as -1, which the > 0 check below
    // rejects; "200000" over a period of "100000" gives 2.0.
    if (!f.empty()) q = ParseNum<int64_t>(f[0]);
  }
  auto p = FirstNum(period);
  if (q && *q > 0 && p && *p > 0) c.cpu_quota = static_cast<double>(*q) / static_cast<double>(*p);
  return c;
}

Result<std::string> ReadProcText(const std::string& root, std::string_view rel) {
  std::string path = ProcPath(root, rel);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return MakeAgentError("proc_read_error", std::string(strerror(errno)) + ": " + path);
  std::string out;
  char buf[8192];
  // 4 << 20 is 4 MiB.
  constexpr size_t kMax = 4 << 20;  // /proc files are small; never read without a bound
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return MakeAgentError("proc_read_error", std::string(strerror(e)) + ": " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The check runs after each append, so the text can exceed kMax by up to one 8 KiB chunk and
    // is then returned cut short, without an error.
    if (out.size() > kMax) break;
  }
  close(fd);
  return out;
}

Result<LoadAverage> ReadLoadAvg(const std::string& root) {
  ASSIGN_OR_RETURN(auto text, ReadProcText(root, "proc/loadavg"));
  return ParseLoadAvg(text);
}
Result<double> ReadUptime(const std::string& root) {
  ASSIGN_OR_RETURN(auto text, ReadProcText(root, "proc/uptime"));
  return ParseUptime(text);
}
Result<ProcStat> ReadProcStat(const std::string& root) {
  ASSIGN_OR_RETURN(auto text, ReadProcText(root, "proc/stat"));
  return ParseProcStat(text);
}
Result<VirtualMemory> ReadMeminfo(const std::string& root) {
  ASSIGN_OR_RETURN(auto text, ReadProcText(root, "proc/meminfo"));
  return ParseMeminfo(text);
}
SwapMemory ReadSwap(const std::string& root, const VirtualMemory& mem) {
  auto text = ReadOptional(root, "proc/vmstat");
  // A missing vmstat leaves only the totals taken from mem, with the traffic counters at their
  // defaults.
  return ParseSwap(mem, text ? *text : std::string(), static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
}
Result<ProcessStat> ReadProcessStat(const std::string& root, int pid) {
  ASSIGN_OR_RETURN(auto text, ReadProcText(root, PidDir(pid) + "/stat"));
  auto st = ParseProcessStat(text);
  // The details must match ParseProcessStat's "short /stat" exactly; that one error is reissued
  // with the pid, and other errors pass through unchanged.
  if (!st.ok() && st.error().details == "short /stat") {
    return MakeAgentError("proc_parse_error", "short /stat for pid " + std::to_string(pid));
  }
  return st;
}
Result<ProcessStatus> ReadProcessStatus(const std::string& root, int pid) {
  ASSIGN_OR_RETURN(auto text, ReadProcText(root, PidDir(pid) + "/status"));
  return ParseProcessStatus(text);
}
Result<ProcessStatm> ReadStatm(const std::string& root, int pid) {
  ASSIGN_OR_RETURN(auto text, ReadProcText(root, PidDir(pid) + "/statm"));
  return ParseStatm(text, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
}

Result<int64_t> CountOpenFds(const std::string& root, int pid) {
  std::string path = ProcPath(root, PidDir(pid) + "/fd");
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return MakeAgentError("proc_read_error", std::string(strerror(errno)) + ": " + path);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return MakeAgentError("proc_read_error", "fdopendir: " + path);
  }
  int64_t n = 0;
  // Every entry other than "." and ".." is one open descriptor.
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(dir);
  // Our own directory handle is one of the entries when reading the live process.
  if ((root.empty() || root == "/") && pid == 0 && n > 0) --n;
  return n;
}

std::vector<MountEntry> ReadMounts(const std::string& root) {
  auto text = ReadOptional(root, "proc/self/mounts");
  return text ? ParseMounts(*text) : std::vector<MountEntry>{};
}
std::map<std::string, DiskIo> ReadDiskstats(const std::string& root) {
  auto text = ReadOptional(root, "proc/diskstats");
  return text ? ParseDiskstats(*text) : std::map<std::string, DiskIo>{};
}

CgroupLimits ReadCgroupLimits(const std::string& root) {
  // The presence of cgroup.controllers at the cgroup root selects v2; these paths are relative to
  // root and not under proc.
  if (ReadOptional(root, "sys/fs/cgroup/cgroup.controllers")) {
    auto mm = ReadOptional(root, "sys/fs/cgroup/memory.max");
    auto mc = ReadOptional(root, "sys/fs/cgroup/memory.current");
    auto cm = ReadOptional(root, "sys/fs/cgroup/cpu.max");
    return ParseCgroupV2(View(mm), View(mc), View(cm));
  }
  auto l = ReadOptional(root, "sys/fs/cgroup/memory/memory.limit_in_bytes");
  auto u = ReadOptional(root, "sys/fs/cgroup/memory/memory.usage_in_bytes");
  auto q = ReadOptional(root, "sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  auto p = ReadOptional(root, "sys/fs/cgroup/cpu/cpu.cfs_period_us");
  // When none of the v1 files can be read, a default CgroupLimits is returned rather than a v1
  // result.
  if (!l && !u && !q && !p) return CgroupLimits{};
  return ParseCgroupV1(View(l), View(u), View(q), View(p));
}

int AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs the calling thread may run on; a failed call or an empty set gives 1.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : n;
}

int MaxProcs(int logical_cpus, const CgroupLimits& limits) {
  int n = logical_cpus > 0 ? logical_cpus : 1;
  if (limits.cpu_quota && *limits.cpu_quota > 0) {
    // The quota rounds up: 1.5 gives 2, so with 8 logical CPUs the result is 2, and a quota of 0.2
    // gives 1.
    double q = std::ceil(*limits.cpu_quota);
    if (q < n) n = static_cast<int>(q);
  }
  return n < 1 ? 1 : n;
}

CpuUse CpuSampler::Sample(double process_cpu_s, double process_age_s, double now_s) {
  CpuUse use;
  // average covers the whole life of the process: 30 s of CPU over 60 s of age gives 50.
  use.average = process_age_s > 0 ? process_cpu_s / process_age_s * 100.0 : 0.0;
  // The first sample, or one whose now_s has not moved forward, falls back to the average.
  if (last_cpu_s_ && now_s > last_now_s_) {
    double d = process_cpu_s - *last_cpu_s_;
    // Example: 10 s of CPU at now 100 and 12 s at now 104 give 2/4*100 = 50. A drop in CPU time
    // gives 0, and a process using several CPUs can exceed 100.
    use.percent = d > 0 ? d / (now_s - last_now_s_) * 100.0 : 0.0;
  } else {
    use.percent = use.average;
  }
  last_cpu_s_ = process_cpu_s;
  last_now_s_ = now_s;
  return use;
}

}  // namespace sv::os
