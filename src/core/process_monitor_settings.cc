/*
 * Reads and writes the process monitor settings as JSON. FromJson lays an object over a starting
 * value and takes each known member only when it has the expected type, so missing or mistyped
 * members keep their earlier values. ToJson writes every known member, then copies any other
 * members found in the stored received text unchanged, so unknown settings survive a round trip.
 */
#include "core/process_monitor_settings.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace sv {
namespace {

// Exactly the member names that ToJson writes itself; received members with these names are
// skipped so that no key appears twice.
constexpr std::array<std::string_view, 13> kMembers = {"enabled",
                                                       "refresh_msec",
                                                       "report_every_msec",
                                                       "report_cmdline_regex",
                                                       "report_high_cpu_min_runtime_sec",
                                                       "report_high_cpu_over",
                                                       "report_exclude_users",
                                                       "profile_memory",
                                                       "profile_cpu",
                                                       "resolve_process_hash",
                                                       "hydrate_state_from_stat",
                                                       "cache_size",
                                                       "associated_hash_limit"};

}  // namespace

ProcessMonitorSettings ProcessMonitorSettings::FromJson(const nlohmann::json& j,
                                                        ProcessMonitorSettings s) {
  // Input that is not an object leaves the starting settings untouched.
  if (!j.is_object()) return s;
  auto get_bool = [&](const char* k, bool& out) {
    auto it = j.find(k);
    if (it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  auto get_int = [&](const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it == j.end()) return;
    // The integer is taken only when JsonNumberTruncatedToInt64 yields a value; otherwise the
    // earlier value stays.
    if (auto v = JsonNumberTruncatedToInt64(*it)) out = *v;
  };
  get_bool("enabled", s.enabled);
  get_int("refresh_msec", s.refresh_msec);
  get_int("report_every_msec", s.report_every_msec);
  if (auto it = j.find("report_cmdline_regex"); it != j.end() && it->is_string()) {
    s.report_cmdline_regex = it->get<std::string>();
  }
  get_int("report_high_cpu_min_runtime_sec", s.report_high_cpu_min_runtime_sec);
  // Any JSON number, integer or floating point, is accepted and read as a double.
  if (auto it = j.find("report_high_cpu_over"); it != j.end() && it->is_number()) {
    s.report_high_cpu_over = it->get<double>();
  }
  if (auto it = j.find("report_exclude_users"); it != j.end() && it->is_array()) {
    // A present array replaces the whole list, so an empty array clears it; entries that are not
    // strings are dropped.
    s.report_exclude_users.clear();
    for (const auto& u : *it) {
      if (u.is_string()) s.report_exclude_users.push_back(u.get<std::string>());
    }
  }
  get_bool("profile_memory", s.profile_memory);
  get_bool("profile_cpu", s.profile_cpu);
  get_bool("resolve_process_hash", s.resolve_process_hash);
  get_bool("hydrate_state_from_stat", s.hydrate_state_from_stat);
  get_int("cache_size", s.cache_size);
  get_int("associated_hash_limit", s.associated_hash_limit);
  return s;
}

void ProcessMonitorSettings::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("enabled", enabled);
  w.Member("refresh_msec", refresh_msec);
  w.Member("report_every_msec", report_every_msec);
  w.Member("report_cmdline_regex", report_cmdline_regex);
  w.Member("report_high_cpu_min_runtime_sec", report_high_cpu_min_runtime_sec);
  w.Member("report_high_cpu_over", report_high_cpu_over);
  w.Key("report_exclude_users");
  w.StringArray(report_exclude_users);
  w.Member("profile_memory", profile_memory);
  w.Member("profile_cpu", profile_cpu);
  w.Member("resolve_process_hash", resolve_process_hash);
  w.Member("hydrate_state_from_stat", hydrate_state_from_stat);
  w.Member("cache_size", cache_size);
  w.Member("associated_hash_limit", associated_hash_limit);
  if (!received.empty()) {
    // Parsing without exceptions yields a discarded value for malformed text, and that is not an
    // object, so nothing extra is written.
    const nlohmann::json r = nlohmann::json::parse(received, nullptr, /*allow_exceptions=*/false);
    if (r.is_object()) {
      for (auto it = r.begin(); it != r.end(); ++it) {
        if (std::find(kMembers.begin(), kMembers.end(), it.key()) != kMembers.end()) continue;
        // The replace handler substitutes invalid UTF-8 instead of throwing, so one bad string
        // cannot stop the whole object from being written.
        w.RawMember(it.key(),
                    it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
    }
  }
  w.EndObject();
}

bool ProcessMonitorSettings::Excludes(const std::string& user) const {
  // Matching is exact and case-sensitive against the listed names.
  return std::find(report_exclude_users.begin(), report_exclude_users.end(), user) !=
         report_exclude_users.end();
}

}  // namespace sv
