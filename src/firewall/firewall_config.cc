/*
 * Turns a JSON payload into a FirewallConfig, reading each known key only when it has the expected
 * JSON type; a key of the wrong type reads as absent. Numbers go through ClampedNumber, which
 * saturates to a range instead of overflowing or failing. ParseFirewallPayload sets has_* flags
 * for the top-level keys it accepted and logs a normalised copy, but returns the config
 * unnormalised; Normalized applies defaults and bounds as a separate step. RedactedUrl strips
 * credentials and query text from source URLs before they are logged.
 */
#include "firewall/firewall_config.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Null when the key is absent, so callers can tell a missing member from a present one.
const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<bool> BoolOf(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* m = Member(obj, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<std::string> StringOf(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* m = Member(obj, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// lo and hi default to the full int64 range.
std::optional<int64_t> NumberOf(const nlohmann::json& obj, const char* key, int64_t lo = kMin,
                                int64_t hi = kMax) {
  const nlohmann::json* m = Member(obj, key);
  if (m == nullptr) return std::nullopt;
  // A present but non-numeric member, such as the string "5", yields nullopt.
  return ClampedNumber(*m, lo, hi);
}

bool HasThreshold(const TempBlockingTier& tier, std::string_view name) {
  auto it = tier.thresholds.find(std::string(name));
  // A threshold counts only when it is at least 1; zero or below means not set.
  return it != tier.thresholds.end() && it->second >= 1;
}

bool TiersContain(const std::vector<TempBlockingTier>& tiers, std::string_view key) {
  for (const auto& t : tiers) {
    if (std::find(t.ipv4.begin(), t.ipv4.end(), key) != t.ipv4.end()) return true;
    if (std::find(t.ipv6.begin(), t.ipv6.end(), key) != t.ipv6.end()) return true;
  }
  return false;
}

std::vector<std::string> StringList(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  const nlohmann::json* m = Member(obj, key);
  if (m == nullptr || !m->is_array()) return out;
  for (const auto& v : *m) {
    // Non-string and empty entries are skipped silently.
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<TempBlockingTier> ParseTiers(const nlohmann::json& obj) {
  std::vector<TempBlockingTier> tiers;
  const nlohmann::json* m = Member(obj, "tiers");
  if (m == nullptr || !m->is_array()) return tiers;
  for (const auto& t : *m) {
    if (!t.is_object()) continue;
    TempBlockingTier tier;
    tier.priority = NumberOf(t, "priority").value_or(0);
    tier.ipv4 = StringList(t, "ipv4");
    tier.ipv6 = StringList(t, "ipv6");
    if (const nlohmann::json* th = Member(t, "thresholds"); th != nullptr && th->is_object()) {
      for (const auto& [name, value] : th->items()) {
        // A non-numeric threshold is stored as 0, which HasThreshold treats as unset.
        tier.thresholds[name] = ClampedNumber(value, kMin, kMax).value_or(0);
      }
    }
    tiers.push_back(std::move(tier));
  }
  // Highest priority first; stable_sort keeps payload order among equal priorities, so priorities
  // 1, 5, 1 become 5, then the two 1s in their original order.
  std::stable_sort(tiers.begin(), tiers.end(),
                   [](const auto& a, const auto& b) { return a.priority > b.priority; });
  return tiers;
}

std::map<int, int64_t> ParsePortThresholds(const nlohmann::json& obj) {
  std::map<int, int64_t> out;
  const nlohmann::json* m = Member(obj, "port_thresholds");
  if (m == nullptr || !m->is_object()) return out;
  for (const auto& [key, value] : m->items()) {
    int port = 0;
    // The whole key must be decimal digits, so "80x", "+80" and " 80" are rejected, and the port
    // must be 1 to 65535.
    auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), port);
    if (ec != std::errc() || p != key.data() + key.size() || port < 1 || port > 65535) continue;
    std::optional<int64_t> threshold = ClampedNumber(value, kMin, kMax);
    // Non-numeric, zero and negative thresholds are dropped.
    if (!threshold || *threshold <= 0) continue;
    out[port] = *threshold;
  }
  return out;
}

ListDirective ParseDirective(const nlohmann::json& d) {
  ListDirective out;
  out.key = StringOf(d, "key").value_or("");
  // "name" is used only when "key" is missing or empty.
  if (out.key.empty()) out.key = StringOf(d, "name").value_or("");
  out.directive = StringOf(d, "directive").value_or("");
  out.family = StringOf(d, "family").value_or("");
  out.action = StringOf(d, "action").value_or("");
  out.version = StringOf(d, "version").value_or("");
  out.source_url = StringOf(d, "source_url").value_or("");
  out.sha256 = StringOf(d, "source_sha256").value_or("");
  out.metrics = BoolOf(d, "metrics").value_or(false);
  out.priority = NumberOf(d, "priority").value_or(0);
  // Minutes become seconds later: keep the product within 64 bits.
  out.ttl_mins = NumberOf(d, "ttl_mins", kMin / 60, kMax / 60).value_or(0);
  return out;
}

// The same ordering as ParseTiers, applied again when normalising.
std::vector<TempBlockingTier> NormalizedTiers(std::vector<TempBlockingTier> tiers) {
  std::stable_sort(tiers.begin(), tiers.end(),
                   [](const auto& a, const auto& b) { return a.priority > b.priority; });
  return tiers;
}

}  // namespace

std::string RedactedUrl(std::string_view url) {
  // Query and fragment go first, so an '@' inside them is never taken for credentials.
  url = url.substr(0, url.find_first_of("?#"));
  size_t scheme = url.find("://");
  // Without a scheme, the host part is assumed to start at the beginning.
  size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t at = url.find('@', host);
  size_t slash = url.find('/', host);
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
    return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
  }
  return std::string(url);
}

std::optional<int64_t> ClampedNumber(const nlohmann::json& v, int64_t lo, int64_t hi) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The comparison is done as uint64_t, so a value above the int64 maximum saturates to hi
    // instead of wrapping negative.
    if (u > static_cast<uint64_t>(hi)) return hi;
    return std::max(static_cast<int64_t>(u), lo);
  }
  if (v.is_number_integer()) return std::clamp(v.get<int64_t>(), lo, hi);
  if (v.is_number_float()) {
    double d = v.get<double>();
    // d == d is false only for NaN, which is treated as absent.
    if (!(d == d)) return std::nullopt;
    // Compared as doubles first: converting an out-of-range double is undefined.
    if (d >= static_cast<double>(hi)) return hi;
    if (d <= static_cast<double>(lo)) return lo;
    // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int64_t>(d);
  }
  // Strings, booleans, null, arrays and objects yield nullopt.
  return std::nullopt;
}

bool TempBlockingConfig::ContainsKey(std::string_view key) const {
  return TiersContain(tiers, key);
}

bool FloodProtectionConfig::ContainsKey(std::string_view key) const {
  return TiersContain(tiers, key);
}

int64_t FloodProtectionConfig::ThresholdForPort(int port) const {
  auto it = port_thresholds.find(port);
  // A port without its own threshold uses the default.
  return it != port_thresholds.end() ? it->second : default_threshold;
}

FirewallConfig Normalized(FirewallConfig c) {
  // 0 or a negative limit becomes 1000, and anything above 5000 becomes 5000.
  if (c.truncate_limit <= 0) c.truncate_limit = 1000;
  if (c.truncate_limit > 5000) c.truncate_limit = 5000;
  if (c.flush_time_s <= 0) c.flush_time_s = 60;
  // An unset flush time becomes 60; a positive value below 10 is raised to 10, so 5 becomes 10.
  if (c.flush_time_s < 10) c.flush_time_s = 10;
  if (c.command_timeout_s <= 0) c.command_timeout_s = 60;
  if (c.command_timeout_s > 600) c.command_timeout_s = 600;
  FloodProtectionConfig& f = c.flood_protection;
  // Any mode other than "block", including empty, becomes "log".
  if (f.mode != "block") f.mode = "log";
  if (f.check_interval_s <= 0) f.check_interval_s = 30;
  if (f.check_interval_s < 10) f.check_interval_s = 10;
  if (f.default_threshold <= 0) f.default_threshold = 250;
  if (f.event_cooldown_s <= 0) f.event_cooldown_s = 300;
  // Drops ports outside 1 to 65535 and non-positive thresholds.
  std::erase_if(f.port_thresholds,
                [](const auto& kv) { return kv.first < 1 || kv.first > 65535 || kv.second <= 0; });
  f.tiers = NormalizedTiers(std::move(f.tiers));
  c.temp_blocking.tiers = NormalizedTiers(std::move(c.temp_blocking.tiers));
  return c;
}

Result<ParsedPayload> ParseFirewallPayload(const nlohmann::json& payload) {
  if (!payload.is_object()) {
    // Any non-object payload, including an array or null, is rejected with kInvalidInput.
    return FirewallError(kInvalidInput, "expected map[string]interface{} payload");
  }
  ParsedPayload out;
  FirewallConfig& c = out.config;
  // The comma operator keeps both assignments under the if, so has_enabled is set only when
  // "enabled" was a boolean.
  if (auto v = BoolOf(payload, "enabled")) c.enabled = *v, out.has_enabled = true;
  if (auto v = StringOf(payload, "state_hash")) c.state_hash = *v, out.has_state_hash = true;
  if (auto v = NumberOf(payload, "truncate_limit")) {
    c.truncate_limit = *v;
    out.has_truncate_limit = true;
  }
  if (auto v = NumberOf(payload, "flush_time_s")) c.flush_time_s = *v, out.has_flush_time_s = true;
  if (auto v = NumberOf(payload, "command_timeout_s")) {
    c.command_timeout_s = *v;
    out.has_command_timeout_s = true;
  }
  // A present object sets every field of the section; a missing inner key becomes false or 0
  // rather than keeping the struct's default.
  if (const nlohmann::json* t = Member(payload, "temporary_blocking"); t && t->is_object()) {
    out.has_temp_blocking = true;
    c.temp_blocking.enabled = BoolOf(*t, "enabled").value_or(false);
    c.temp_blocking.block_cache_capacity = NumberOf(*t, "block_cache_capacity").value_or(0);
    c.temp_blocking.all_time_cache_capacity = NumberOf(*t, "all_time_cache_capacity").value_or(0);
    c.temp_blocking.tiers = ParseTiers(*t);
  }
  if (const nlohmann::json* f = Member(payload, "flood_protection"); f && f->is_object()) {
    out.has_flood_protection = true;
    FloodProtectionConfig& fp = c.flood_protection;
    fp.enabled = BoolOf(*f, "enabled").value_or(false);
    fp.mode = StringOf(*f, "mode").value_or("");
    fp.check_interval_s = NumberOf(*f, "check_interval_s").value_or(0);
    fp.default_threshold = NumberOf(*f, "default_threshold").value_or(0);
    fp.event_cooldown_s = NumberOf(*f, "event_cooldown_s").value_or(0);
    fp.port_thresholds = ParsePortThresholds(*f);
    fp.tiers = ParseTiers(*f);
    // An unknown mode is only warned about here; Normalized later turns it into "log".
    if (!fp.mode.empty() && fp.mode != "log" && fp.mode != "block") {
      LogWarning("firewall: unrecognized flood_protection mode; treating as log-only",
                 {{"mode", fp.mode}});
    }
    // The warning fires only when block mode is enabled and no tier has a flood_concurrent
    // threshold of at least 1.
    if (fp.enabled && fp.mode == "block" &&
        std::none_of(fp.tiers.begin(), fp.tiers.end(),
                     [](const auto& t) { return HasThreshold(t, "flood_concurrent"); })) {
      LogWarning(
          "firewall: flood_protection block mode has no tier with a flood_concurrent threshold; "
          "no IPs will be blocked");
    }
  }
  if (const nlohmann::json* d = Member(payload, "directives"); d && d->is_array()) {
    for (const auto& item : *d) {
      // Non-object directive entries are dropped without a warning.
      if (item.is_object()) c.directives.push_back(ParseDirective(item));
    }
  }
  // The normalised copy is used only for logging, so the logged values match the effective ones
  // while `out` keeps the raw values.
  FirewallConfig shown = Normalized(c);
  LogDebug("firewall: received config directives",
           {{"enabled", shown.enabled},
            {"temp_blocking", shown.temp_blocking.enabled},
            {"temp_tiers", static_cast<int64_t>(shown.temp_blocking.tiers.size())},
            {"flood_protection", shown.flood_protection.enabled},
            {"flood_mode", shown.flood_protection.mode},
            {"directive_count", static_cast<int64_t>(c.directives.size())},
            {"truncate_limit", shown.truncate_limit},
            {"flush_time_s", shown.flush_time_s},
            {"command_timeout_s", shown.command_timeout_s}});
  for (size_t i = 0; i < c.directives.size(); ++i) {
    const ListDirective& d = c.directives[i];
    // The key is trimmed for the log line only.
    std::string key(TrimBlanks(d.key));
    LogDebug("firewall: directive received from cloud",
             {{"index", static_cast<int64_t>(i)},
              {"directive", d.directive},
              {"key", key.empty() ? "<unspecified>" : key},
              {"family", d.family},
              {"action", d.action},
              {"version", d.version},
              {"metrics", d.metrics},
              {"priority", d.priority},
              {"ttl_mins", d.ttl_mins},
              {"source", RedactedUrl(d.source_url)},
              {"sha256", d.sha256}});
  }
  return out;
}

}  // namespace sv::firewall
