/*
 * Builds a DirectSettings from a settings snapshot in two steps. The typed members of the
 * `protect` group are copied over, and then the `received` JSON text is parsed and read by key
 * path. The Path/IntAt/BoolAt/StringAt helpers turn a missing member or one of the wrong kind into
 * 0, false or "", so building never fails. A document that does not parse, or is not an object,
 * leaves only the typed members set. DirectSettingsCache builds a new value only when it is handed
 * a different snapshot pointer.
 */
#include "protect/direct_settings.h"

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "core/settings.h"

namespace sv::protect {
namespace {

using nlohmann::json;

// Walks one key per level and returns nullptr as soon as a level is missing; an empty key list
// returns `root` itself.
const json* Path(const json& root, std::initializer_list<std::string_view> keys) {
  const json* at = &root;
  for (std::string_view k : keys) {
    at = FindMember(*at, k);
    if (at == nullptr) return nullptr;
  }
  return at;
}

int64_t IntAt(const json& root, std::initializer_list<std::string_view> keys) {
  const json* v = Path(root, keys);
  if (v == nullptr) return 0;
  // A missing member, or one that JsonNumberTruncatedToInt64 does not accept, reads as 0.
  return JsonNumberTruncatedToInt64(*v).value_or(0);
}

bool BoolAt(const json& root, std::initializer_list<std::string_view> keys) {
  const json* v = Path(root, keys);
  // Only a JSON boolean `true` reads as true; the string "true" or the number 1 read as false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string StringAt(const json& root, std::initializer_list<std::string_view> keys) {
  const json* v = Path(root, keys);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

std::optional<int64_t> RaspPerUserFeatures::MostSpecific(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  size_t best_len = 0;
  std::optional<int64_t> best;
  for (const auto& [key, mask] : paths) {
    if (key.empty()) continue;
    std::string prefix = key;
    // The appended "/" stops key "/var/www" from matching "/var/wwwroot/a.php". It also means the
    // path "/var/www" itself, with no trailing slash, does not match that key.
    if (prefix.back() != '/') prefix.push_back('/');
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    // The comparison is strict, so when "a" and "a/" both become the prefix "a/", the first in map
    // order ("a") wins. With keys "/var/www" and "/var/www/app/", the path "/var/www/app/x.php"
    // gets the second key's mask, because its prefix is 13 characters long against 9.
    if (prefix.size() > best_len) {
      best_len = prefix.size();
      best = mask;
    }
  }
  return best;
}

DirectSettings DirectSettingsFrom(const SorvelSettings& settings) {
  DirectSettings d;
  const ProtectSettings& p = settings.protect;
  d.activation_truncate_limit = p.activation_truncate_limit;
  // An unset switch means uploads stay enabled.
  d.report_presigned_url_enabled = p.rasp.report_presigned_url_enabled.value_or(true);
  d.presign_max_per_min_global = p.rasp.report_presigned_url_max_per_min_global;
  d.presign_max_per_min_per_conn = p.rasp.report_presigned_url_max_per_min_per_conn;

  // An empty `received` string is parsed as an empty object, so every member read from it stays at
  // its default.
  auto parsed = ParseJson(p.received.empty() ? "{}" : p.received);
  if (!parsed.ok() || !parsed.value().is_object()) return d;
  const json& g = parsed.value();
  d.truncate_interval_sec = IntAt(g, {"rasp", "truncate_interval_sec"});
  if (const json* r = FindMember(g, "error_sample_rate"); r != nullptr && r->is_number()) {
    d.error_sample_rate = r->get<double>();
  }
  d.backtrace_size_limit = IntAt(g, {"backtrace_size_limit"});
  d.rasp_enabled = BoolAt(g, {"rasp", "enabled"});
  d.on_disk_enabled = BoolAt(g, {"rasp", "on_disk", "enabled"});
  d.loader_filename = StringAt(g, {"rasp", "on_disk", "file", "filename"});
  const json* agent = Path(g, {"rasp", "on_disk", "agent_settings"});
  if (agent != nullptr && agent->is_object()) {
    d.agent_settings_mode = IntAt(*agent, {"mode"});
    d.global_features = IntAt(*agent, {"features", "global", "s"});
    const json* paths = Path(*agent, {"features", "per_user", "paths"});
    if (paths != nullptr && paths->is_object()) {
      for (const auto& [key, entry] : paths->items()) {
        const json* s = FindMember(entry, "s");
        if (s == nullptr) continue;
        // An entry with no `s`, or with an `s` the conversion rejects, is skipped and adds no key.
        if (auto v = JsonNumberTruncatedToInt64(*s)) d.per_user.paths[key] = *v;
      }
    }
  }
  return d;
}

std::shared_ptr<const DirectSettings> DirectSettingsCache::Get(
    const std::shared_ptr<const SorvelSettings>& snapshot) {
  std::lock_guard lock(mu_);
  // Snapshots are compared by pointer, not by content. A new snapshot object with the same values
  // is parsed again, and a null snapshot caches the default settings.
  if (parsed_ == nullptr || snapshot != source_) {
    parsed_ = std::make_shared<const DirectSettings>(snapshot ? DirectSettingsFrom(*snapshot)
                                                              : DirectSettings{});
    source_ = snapshot;
  }
  return parsed_;
}

}  // namespace sv::protect
