// DebugSettings: the optional sections a "debug" command asks for. Decoding is lenient member by
// member: a member of the wrong kind keeps its default (false, or 0) and adds a clear error, so
// one bad switch never costs the command its report.
//
// Thread safety: plain data and pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sv::diagnostics {

// The longest CPU profile a command may ask for; larger values are clamped.
inline constexpr int64_t kMaxCpuProfileSecs = 300;

struct DebugSettings {
  int64_t cpu_profile_secs = 0;
  bool include_protect = false;
  bool include_protect_uids = false;
  bool include_php = false;
  bool include_memory = false;
  bool include_kern_log = false;
  bool include_firewall = false;
  bool include_top = false;
  bool include_io = false;
  bool include_cron = false;
  bool include_partitions = false;
  bool include_ss = false;
  bool include_connections = false;
  bool include_netfilter_conn_track = false;
  bool include_hosts_deny = false;
  bool include_ipset_list = false;
  bool publish_processes = false;
  bool include_full_disk_cache = false;
  bool purge_location_disk_cache = false;
  bool purge_log_monitor = false;
  bool include_cagefs = false;
  bool include_visitor_cache_size = false;
  bool include_temporary_blocking = false;

  // Every optional section switched on and no CPU profile.
  static DebugSettings All();
};

struct DecodedDebugSettings {
  DebugSettings settings;
  // One text per member that was ignored, e.g. "include_top: expected a boolean, got string".
  std::vector<std::string> errors;
};

// Absent or null settings give the defaults without error; settings that are not an object give
// the defaults with one error. Unknown members are ignored. `cpu_profile_secs` must be an integer;
// a negative value reads as 0 and a value above kMaxCpuProfileSecs as that limit, each with an
// error.
DecodedDebugSettings DecodeDebugSettings(const std::optional<nlohmann::json>& settings);

}  // namespace sv::diagnostics
