/*
 * Turns lines of the kernel TCP table into TCPConnection records. ParseTCPLine uses the shared
 * field splitters and serves two readers: ReadTCPConnections works over in-memory text, and
 * ForEachTCPConnection streams a file through ScanFileLines with a bounded line buffer. Malformed
 * parts degrade to an empty address or a 0, and only a line with the wrong shape is dropped.
 */
#include "monitor/tcp_monitor_table.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "os/line_scanner.h"
#include "os/proc_net_tcp.h"
#include "os/sys_error.h"

namespace sv::monitor {
namespace {

constexpr size_t kLineLimit = 4096;  // longer lines are skipped

// The whole text must parse: "12x", "" and any value out of range all give 0. In base 10, "-1"
// gives -1.
int64_t Number(std::string_view text, int base) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// "0100007F:1F90" -> {"127.0.0.1", 8080}; empty for anything else.
ProcAddress ToProcAddress(std::string_view text) {
  std::optional<ProcEndpoint> e = DecodeProcAddress(text);
  if (!e) return {};
  return ProcAddress{e->address.ToString(), e->port};
}

}  // namespace

std::optional<TCPConnection> ParseTCPLine(std::string_view line) {
  std::array<std::string_view, 12> f;
  // All 12 fields are needed, so a line with 11 is skipped.
  if (SplitProcFields(line, f) < f.size()) return std::nullopt;
  TCPConnection c;
  std::string_view slot = f[0];
  // The slot field carries a trailing colon: "7:" gives 7.
  if (!slot.empty() && slot.back() == ':') slot.remove_suffix(1);
  c.slot = Number(slot, 10);
  // An address that does not parse is left empty, as a number that does not parse is 0.
  c.local = ToProcAddress(f[1]);
  c.remote = ToProcAddress(f[2]);
  c.state = std::string(f[3]);
  std::string_view tx, rx, kind, expiry;
  if (!SplitProcPair(f[4], tx, rx) || !SplitProcPair(f[5], kind, expiry)) return std::nullopt;
  // The queues are hexadecimal in the table.
  c.tx_queue = Number(tx, 16);
  c.rx_queue = Number(rx, 16);
  c.timer_kind = Number(kind, 10);
  // The timer kind is read as decimal but the expiry as hexadecimal: "02:000000FF" gives 2 and
  // 255.
  c.timer_expiry = Number(expiry, 16);
  c.retransmit_timeouts = Number(f[6], 10);
  c.uid = Number(f[7], 10);
  c.unanswered_probes = Number(f[8], 10);
  c.inode = Number(f[9], 10);
  c.ref_count = Number(f[10], 10);
  return c;
}

std::vector<TCPConnection> ReadTCPConnections(std::string_view text) {
  std::vector<TCPConnection> out;
  size_t nl = text.find('\n');
  // Text with no newline is only a header line, so it yields nothing.
  if (nl == std::string_view::npos) return out;
  text.remove_prefix(nl + 1);
  while (!text.empty()) {
    nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (auto c = ParseTCPLine(line)) out.push_back(std::move(*c));
    // A last line without a newline is still parsed before the loop stops.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<size_t> ForEachTCPConnection(const std::string& path,
                                    const std::function<void(const TCPConnection&)>& each) {
  LineScanOptions options;
  // The buffer fits a 4,096-byte line plus its newline. A 4,097-byte line overflows it and is
  // skipped.
  options.buffer_size = kLineLimit + 1;  // the line and its newline
  options.skip_overlong = true;
  options.header_lines = 1;
  size_t connections = 0;
  SysResult<LineScanResult> scan = ScanFileLines(path, options, [&](std::string_view line) {
    if (auto c = ParseTCPLine(line)) {
      ++connections;
      each(*c);
    }
    // Returning true keeps the scan going after every line, kept or skipped.
    return true;
  });
  if (!scan.ok()) return NewAgentError("tcp_table_read_failed", scan.error().Message());
  // A read error after the file opened is only printed; the count of what was read up to then is
  // still returned.
  if (scan.value().failed) {
    std::printf("Error reading file: %s\n", ErrnoText(scan.value().error.err).c_str());
    std::fflush(stdout);
  }
  return connections;
}

}  // namespace sv::monitor
