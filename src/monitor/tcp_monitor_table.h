// The kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6) as full records for the TCP
// connection monitor, on the shared table parser (os/proc_net_tcp.h) and file reader
// (os/line_scanner.h).
//
// A table line is white-space separated: "sl: local remote st tx:rx tr:when retrnsmt uid timeout
// inode ref pointer ...". Lines with 11 fields or fewer, and lines whose queue or timer field is
// not exactly two parts around ":", are skipped. An address that does not decode is left empty
// (IPv4-mapped IPv6 addresses stay IPv6: "::ffff:127.0.0.1"); numbers that do not parse count
// as 0.
//
// Thread safety: the functions are pure or read only their own file; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv::monitor {

struct ProcAddress {
  std::string ip;  // "127.0.0.1", "::1"
  uint16_t port = 0;
  bool operator==(const ProcAddress&) const = default;
};

struct TCPConnection {
  int64_t slot = 0;
  ProcAddress local;
  ProcAddress remote;
  std::string state;  // the table's hexadecimal state text, unchanged ("01", "0A")
  int64_t tx_queue = 0;
  int64_t rx_queue = 0;
  int64_t timer_kind = 0;
  int64_t timer_expiry = 0;  // in ticks
  int64_t retransmit_timeouts = 0;
  int64_t uid = 0;
  int64_t unanswered_probes = 0;
  int64_t inode = 0;
  int64_t ref_count = 0;
};

// One table line (not the header); none when the line is skipped.
std::optional<TCPConnection> ParseTCPLine(std::string_view line);

// Every connection of a whole table text, its first (header) line skipped.
std::vector<TCPConnection> ReadTCPConnections(std::string_view text);

// Streams the table file at `path` line by line, calling `each` for every connection; returns how
// many connections were read. A line longer than 4,096 bytes is skipped. A read error prints
// "Error reading file: %v" to standard output and ends the reading with what was read.
// Errors: the file cannot be opened ("tcp_table_read_failed").
Result<size_t> ForEachTCPConnection(const std::string& path,
                                    const std::function<void(const TCPConnection&)>& each);

}  // namespace sv::monitor
