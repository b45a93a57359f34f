// Host records of the diagnostics report, read from /proc, /etc and uname under a root directory
// (tests pass a fixture tree):
//   SystemInfo   the host record: host name, uptime, boot time, process count, OS, platform,
//                kernel, virtualisation, host id;
//   Connections  every socket of the host's TCP and UDP tables (no user ids), at most
//                kMaxConnections;
//   MemoryStats  the process's own allocator figures.
// Each returns one complete JSON value; what cannot be read is left at its zero value.
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sv::diagnostics {

inline constexpr size_t kMaxConnections = 20000;

// `procs`: the number of processes, as the caller counted them.
std::string SystemInfoJson(const std::string& root, int64_t procs);

// The rows of one table text ("tcp", "tcp6", "udp", "udp6" name the kind) appended to `out`
// (JSON objects separated by commas) up to kMaxConnections in all; returns how many were added.
size_t AppendConnectionsJson(std::string_view table_text, std::string_view kind, size_t already,
                             std::string& out);
std::string ConnectionsJson(const std::string& root);

std::string MemoryStatsJson();

// The memory page size in bytes.
long PageSize();

}  // namespace sv::diagnostics
