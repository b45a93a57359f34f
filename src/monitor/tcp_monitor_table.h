// The kernel's TCP socket tables (/proc/net/tcp and /proc/net/tcp6) as records: pure parsers
// over text, and a streaming reader of a table file.
//
// A table line is white-space separated: "sl: local remote st tx:rx tr:when retrnsmt uid timeout
// inode ref pointer ...". Lines with 11 fields or fewer, and lines whose queue or timer field is
// not exactly two parts around ":", are skipped. Addresses are the kernel's hexadecimal form:
// IPv4 as one 32-bit word, IPv6 as four, each word in the host's (little-endian) byte order,
// followed by ":" and the port in hexadecimal. Numbers that do not parse count as 0.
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

// "0100007F:1F90" -> {"127.0.0.1", 8080}; none for anything else.
std::optional<ProcAddress> ParseProcAddress(std::string_view text);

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

// Streams the table file at `path` through a 4,096-byte buffer, calling `each` for every
// connection; returns how many connections were read. A line longer than the buffer
// is skipped. A read error prints "Error reading file: %v" to standard output and ends the
// reading with what was read. Errors: the file cannot be opened ("tcp_table_read_failed").
Result<size_t> ForEachTCPConnection(const std::string& path,
                                    const std::function<void(const TCPConnection&)>& each);

}  // namespace sv::monitor
