/*
 * Builds the host parts of the diagnostics report as JSON text, read under a root directory. It
 * produces a host record from agent identity, /proc and /etc files; socket rows decoded from the
 * kernel's tcp and udp tables; and glibc allocator figures. A root of "/" becomes an empty prefix
 * so paths read as "/proc/..." directly, while a fixture root is prepended. Rows from the four
 * connection tables share one running count, so kMaxConnections caps their total.
 */
#include "diagnostics/host_sections.h"

#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <span>

#include "base/json_writer.h"
#include "core/host_identity.h"
#include "os/proc_net_tcp.h"
#include "os/proc_stats.h"
#include "os/text_file_lines.h"

namespace sv::diagnostics {
namespace {

// Gives an empty string when the file cannot be read or has no lines, for example a host without
// /etc/machine-id.
std::string FirstLine(const std::string& path) {
  auto lines = os::ReadTextLines(path, 4096);
  if (!lines.ok() || lines.value().lines.empty()) return {};
  return lines.value().lines.front();
}

// Kernel socket tables print the TCP state as two hex digits: "0A" is 10, LISTEN, and "01" is
// ESTABLISHED. A length other than 2, a non-hex digit, 0 or a value past CLOSING give "UNKNOWN".
std::string_view TcpStateName(std::string_view hex) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "",          "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
      "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING"};
  if (hex.size() != 2) return "UNKNOWN";
  int v = 0;
  for (char c : hex) {
    v *= 16;
    if (c >= '0' && c <= '9') {
      v += c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v += c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v += c - 'a' + 10;
    } else {
      return "UNKNOWN";
    }
  }
  // v > 0 excludes the empty name at index 0.
  if (v > 0 && static_cast<size_t>(v) < kNames.size()) return kNames[v];
  return "UNKNOWN";
}

void Endpoint(JsonWriter& w, std::string_view key, const ProcEndpoint& e) {
  w.Key(key);
  w.BeginObject();
  w.Member("ip", e.address.ToString());
  w.Member("port", static_cast<int64_t>(e.port));
  w.EndObject();
}

}  // namespace

std::string SystemInfoJson(const std::string& root, int64_t procs) {
  // Both "" and "/" give an empty base for file reads, while GetAgentInfo is handed "/" for an
  // empty root.
  const std::string base = root == "/" ? "" : root;
  JsonWriter w;
  w.BeginObject();
  AgentInfo info = GetAgentInfo(ConfigGroup{}, root.empty() ? "/" : root);
  w.Member("hostname", info.host.hostname);
  int64_t uptime = 0;
  if (auto u = os::ReadUptime(base); u.ok()) uptime = static_cast<int64_t>(u.value());
  w.Member("uptime", uptime);
  int64_t boot = 0;
  if (auto s = os::ReadProcStat(base); s.ok()) boot = s.value().boot_time_s;
  w.Member("bootTime", boot);
  w.Member("procs", procs);
  // An empty platform is reported as "linux".
  w.Member("os", info.host.os.platform.empty() ? std::string("linux") : info.host.os.platform);
  w.Member("platform", info.host.os.name);
  w.Member("platformFamily", info.host.os.family);
  w.Member("platformVersion", info.host.os.version);
  w.Member("kernelVersion", info.host.os.kernel);
  w.Member("kernelArch", info.host.architecture);
  std::string virt_role;
  if (auto cpuinfo = os::ReadTextLines(base + "/proc/cpuinfo", 1 << 20); cpuinfo.ok()) {
    for (const std::string& line : cpuinfo.value().lines) {
      // Only lines starting with "flags" are checked. A " hypervisor" word there marks the host as
      // a guest, and the first match ends the scan; otherwise the role stays empty.
      if (line.starts_with("flags") && line.find(" hypervisor") != std::string::npos) {
        virt_role = "guest";
        break;
      }
    }
  }
  w.Member("virtualizationSystem", std::string());
  w.Member("virtualizationRole", virt_role);
  w.Member("hostId", FirstLine(base + "/etc/machine-id"));
  w.EndObject();
  return w.Take();
}

size_t AppendConnectionsJson(std::string_view table_text, std::string_view kind, size_t already,
                             std::string& out) {
  // The kind name alone decides family and socket type: "udp6" gives AF_INET6 and SOCK_DGRAM.
  const bool udp = kind.starts_with("udp");
  const bool v6 = kind.ends_with("6");
  size_t added = 0;
  size_t start = 0;
  bool header = true;
  // `already` holds the rows written by earlier tables. The loop stops once their sum with this
  // table's rows reaches the cap, even partway through a table.
  while (start < table_text.size() && already + added < kMaxConnections) {
    size_t nl = table_text.find('\n', start);
    std::string_view line = table_text.substr(
        start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? table_text.size() : nl + 1;
    // The first line of each table is its column header.
    if (header) {
      header = false;
      continue;
    }
    std::array<std::string_view, 4> head;
    // Rows with fewer than four leading fields, or with an address DecodeProcAddress rejects, are
    // skipped and not counted.
    if (SplitProcHead(line, std::span<std::string_view, 4>(head)) < 4) continue;
    auto local = DecodeProcAddress(head[1]);
    auto remote = DecodeProcAddress(head[2]);
    if (!local || !remote) continue;
    JsonWriter w;
    w.BeginObject();
    w.Member("family", v6 ? "AF_INET6" : "AF_INET");
    w.Member("type", udp ? "SOCK_DGRAM" : "SOCK_STREAM");
    Endpoint(w, "localaddr", *local);
    Endpoint(w, "remoteaddr", *remote);
    // UDP rows get "NONE" whatever their state column holds.
    w.Member("status", udp ? std::string_view("NONE") : TcpStateName(head[3]));
    w.EndObject();
    // A comma is written only between rows, so `out` stays a valid list body across several
    // tables; wrapped in brackets, it forms a JSON array.
    if (!out.empty()) out += ',';
    out += w.str();
    ++added;
  }
  return added;
}

std::string ConnectionsJson(const std::string& root) {
  const std::string base = root == "/" ? "" : root;
  std::string rows;
  size_t count = 0;
  for (std::string_view kind : {"tcp", "tcp6", "udp", "udp6"}) {
    // A table that cannot be read, for example tcp6 on a host without IPv6, is skipped.
    auto text = os::ReadProcText(base, "net/" + std::string(kind));
    if (!text.ok()) continue;
    count += AppendConnectionsJson(text.value(), kind, count, rows);
  }
  return "[" + rows + "]";
}

std::string MemoryStatsJson() {
  // In glibc's figures, arena is non-mmapped space taken from the system and hblkhd is bytes in
  // mmapped regions. uordblks is bytes in use, fordblks is free bytes, and keepcost is free space
  // at the top of the heap that can be released.
  struct mallinfo2 mi = ::mallinfo2();
  JsonWriter w;
  w.BeginObject();
  w.Member("arena_bytes", static_cast<uint64_t>(mi.arena));
  w.Member("mmap_bytes", static_cast<uint64_t>(mi.hblkhd));
  w.Member("mmap_chunks", static_cast<uint64_t>(mi.hblks));
  w.Member("in_use_bytes", static_cast<uint64_t>(mi.uordblks));
  w.Member("free_bytes", static_cast<uint64_t>(mi.fordblks));
  w.Member("free_chunks", static_cast<uint64_t>(mi.ordblks));
  w.Member("releasable_bytes", static_cast<uint64_t>(mi.keepcost));
  w.EndObject();
  return w.Take();
}

long PageSize() { return ::sysconf(_SC_PAGESIZE); }

}  // namespace sv::diagnostics
