// The `process_monitor` settings group: how often the process registry is refreshed, what the
// refresh reads (memory figures, the executable file, the running image's hash), when the
// "process" report is published, and the content cache and per-process hash limits.
//
// The settings command decodes a group over the stored one: a member that is present with the
// kind its key expects replaces the stored value; a member of another kind is ignored (the stored
// value stays), and so are unknown members. Numbers are truncated to integers where the member
// is an integer. The group as received (merged over earlier commands) is kept in `received`, so
// the serialised record carries every member the cloud sent.
//
// Plain data: a const value may be read from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace sv {

class JsonWriter;

struct ProcessMonitorSettings {
  std::string received;  // the group as received, a JSON object or empty
  bool enabled = false;
  int64_t refresh_msec = 0;  // a positive value re-arms the monitor's timer
  int64_t report_every_msec = 0;
  std::string report_cmdline_regex;
  int64_t report_high_cpu_min_runtime_sec = 0;
  double report_high_cpu_over = 0;
  std::vector<std::string> report_exclude_users;
  bool profile_memory = false;
  bool profile_cpu = false;  // accepted, no effect
  bool resolve_process_hash = false;
  bool hydrate_state_from_stat = false;
  int64_t cache_size = 0;             // applied only when above 0
  int64_t associated_hash_limit = 0;  // applied only when above 0

  // The members present in `j` decoded over `base` (see the header comment); `received` is left
  // as it is in `base`.
  static ProcessMonitorSettings FromJson(const nlohmann::json& j, ProcessMonitorSettings base);
  // The members above in order, then every other member received, unchanged.
  void ToJson(JsonWriter& w) const;
  bool Excludes(const std::string& user) const;
};

}  // namespace sv
