/*
 * Maps a "debug" command's JSON settings onto DebugSettings and builds the all-sections preset.
 * One table, kBools, pairs each JSON member name with a pointer to its bool field. Both All and
 * DecodeDebugSettings iterate that table, so a switch missing from it is neither decoded nor
 * switched on by All. The integer member cpu_profile_secs is handled outside the table, with range
 * checks. Decoding never fails outright: each rejected member keeps its default and appends one
 * text to the errors list.
 */
#include "diagnostics/debug_settings.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/json_reader.h"

namespace sv::diagnostics {
namespace {

using BoolMember = bool DebugSettings::*;

// The array size must equal the number of rows. A new bool field needs a row here, spelled as its
// JSON name, or it stays false whatever the command sends.
constexpr std::array<std::pair<std::string_view, BoolMember>, 22> kBools{{
    {"include_protect", &DebugSettings::include_protect},
    {"include_protect_uids", &DebugSettings::include_protect_uids},
    {"include_php", &DebugSettings::include_php},
    {"include_memory", &DebugSettings::include_memory},
    {"include_kern_log", &DebugSettings::include_kern_log},
    {"include_firewall", &DebugSettings::include_firewall},
    {"include_top", &DebugSettings::include_top},
    {"include_io", &DebugSettings::include_io},
    {"include_cron", &DebugSettings::include_cron},
    {"include_partitions", &DebugSettings::include_partitions},
    {"include_ss", &DebugSettings::include_ss},
    {"include_connections", &DebugSettings::include_connections},
    {"include_netfilter_conn_track", &DebugSettings::include_netfilter_conn_track},
    {"include_hosts_deny", &DebugSettings::include_hosts_deny},
    {"include_ipset_list", &DebugSettings::include_ipset_list},
    {"publish_processes", &DebugSettings::publish_processes},
    {"include_full_disk_cache", &DebugSettings::include_full_disk_cache},
    {"purge_location_disk_cache", &DebugSettings::purge_location_disk_cache},
    {"purge_log_monitor", &DebugSettings::purge_log_monitor},
    {"include_cagefs", &DebugSettings::include_cagefs},
    {"include_visitor_cache_size", &DebugSettings::include_visitor_cache_size},
    {"include_temporary_blocking", &DebugSettings::include_temporary_blocking},
}};

// Example from the tests: key "include_top", want "a boolean" and a JSON string give "include_top:
// expected a boolean, got string".
std::string KindError(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return std::string(key) + ": expected " + std::string(want) + ", got " +
         std::string(JsonKindName(got));
}

}  // namespace

DebugSettings DebugSettings::All() {
  DebugSettings s;
  // Each listed switch is set through its member pointer before the exceptions below are cleared
  // again; cpu_profile_secs stays at its default 0.
  for (const auto& [name, member] : kBools) s.*member = true;
  // Purges change state and publishing processes is a separate upload: not part of "all
  // sections".
  s.purge_location_disk_cache = false;
  s.purge_log_monitor = false;
  s.publish_processes = false;
  return s;
}

DecodedDebugSettings DecodeDebugSettings(const std::optional<nlohmann::json>& settings) {
  DecodedDebugSettings out;
  // Absent and JSON null are treated alike: defaults with no error.
  if (!settings || settings->is_null()) return out;
  if (!settings->is_object()) {
    out.errors.push_back(KindError("settings", "an object", *settings));
    return out;
  }
  // Errors come out in table order, followed by at most one cpu_profile_secs error.
  for (const auto& [name, member] : kBools) {
    const nlohmann::json* v = FindMember(*settings, name);
    // A missing or null member is not an error; its field keeps false.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_boolean()) {
      out.errors.push_back(KindError(name, "a boolean", *v));
      continue;
    }
    out.settings.*member = v->get<bool>();
  }
  // Traced cases: 1.5 fails JSON integer conversion ("expected an integer, got number"). -4 stores
  // nothing, so the field stays 0. 1000000 is stored as kMaxCpuProfileSecs (300). Each of these
  // adds one error; 30 is stored as is.
  if (const nlohmann::json* v = FindMember(*settings, "cpu_profile_secs");
      v != nullptr && !v->is_null()) {
    std::optional<int64_t> secs = JsonToInteger<int64_t>(*v);
    if (!secs) {
      out.errors.push_back(KindError("cpu_profile_secs", "an integer", *v));
    } else if (*secs < 0) {
      out.errors.push_back("cpu_profile_secs: " + std::to_string(*secs) +
                           " is negative, read as 0");
    } else if (*secs > kMaxCpuProfileSecs) {
      out.errors.push_back("cpu_profile_secs: " + std::to_string(*secs) +
                           " is above the limit, read as " + std::to_string(kMaxCpuProfileSecs));
      out.settings.cpu_profile_secs = kMaxCpuProfileSecs;
    } else {
      out.settings.cpu_profile_secs = *secs;
    }
  }
  return out;
}

}  // namespace sv::diagnostics
