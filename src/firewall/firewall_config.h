// The firewall configuration the cloud sends as the "firewall" settings group: switches,
// temporary-blocking tiers, flood-protection thresholds, publishing limits, the tool time limit,
// the committed state hash, and (only in a payload, never stored) the address-list directives.
//
// ParseFirewallPayload reads a decoded payload leniently: each member is taken only when it has
// the expected JSON type (others count as absent), numbers lose their fraction toward zero and
// are clamped into range before conversion, and nothing in a directive is validated here.
// Normalized applies the defaults and bounds every reader relies on.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv::firewall {

// Counter name to count; a tier applies when any non-zero threshold is reached.
using TempBlockingThresholds = std::map<std::string, int64_t>;

struct TempBlockingTier {
  int64_t priority = 0;
  std::vector<std::string> ipv4;  // directive keys of the sets that take IPv4 addresses
  std::vector<std::string> ipv6;
  TempBlockingThresholds thresholds;
  bool operator==(const TempBlockingTier&) const = default;
};

struct TempBlockingConfig {
  bool enabled = false;
  int64_t block_cache_capacity = 0;
  int64_t all_time_cache_capacity = 0;
  std::vector<TempBlockingTier> tiers;  // highest priority first
  bool ContainsKey(std::string_view key) const;
  bool operator==(const TempBlockingConfig&) const = default;
};

struct FloodProtectionConfig {
  bool enabled = false;
  std::string mode;  // "block" or "log"
  int64_t check_interval_s = 0;
  int64_t default_threshold = 0;
  std::map<int, int64_t> port_thresholds;  // ports 1-65535, thresholds above 0
  int64_t event_cooldown_s = 0;
  std::vector<TempBlockingTier> tiers;
  int64_t ThresholdForPort(int port) const;
  bool IsBlockMode() const { return mode == "block"; }
  bool ContainsKey(std::string_view key) const;
  bool operator==(const FloodProtectionConfig&) const = default;
};

struct ListDirective {
  std::string directive;  // "add" or "remove"; anything else is ignored
  std::string key;        // the payload's "name" when "key" is missing or empty
  std::string family;
  std::string action;
  std::string version;
  bool metrics = false;
  int64_t priority = 0;
  int64_t ttl_mins = 0;  // clamped so that ttl_mins * 60 fits 64 bits
  std::string source_url;
  std::string sha256;
  bool operator==(const ListDirective&) const = default;
};

struct FirewallConfig {
  bool enabled = false;
  TempBlockingConfig temp_blocking;
  FloodProtectionConfig flood_protection;
  int64_t truncate_limit = 0;
  int64_t flush_time_s = 0;
  int64_t command_timeout_s = 0;
  std::vector<ListDirective> directives;
  std::string state_hash;
  bool operator==(const FirewallConfig&) const = default;
};

// Defaults and bounds: truncate_limit 1000 (at most 5000), flush_time_s 60 (at least 10),
// command_timeout_s 60 (at most 600); flood mode "block" or "log", check interval 30 (at least
// 10), default threshold 250, cool-down 300, ports 1-65535 with thresholds above 0.
FirewallConfig Normalized(FirewallConfig config);

struct ParsedPayload {
  FirewallConfig config;
  bool has_enabled = false;
  bool has_state_hash = false;
  bool has_temp_blocking = false;
  bool has_flood_protection = false;
  bool has_truncate_limit = false;
  bool has_flush_time_s = false;
  bool has_command_timeout_s = false;
  // Any of the six stored values (everything but the state hash and the directives).
  bool HasStoredValues() const {
    return has_enabled || has_temp_blocking || has_flood_protection || has_truncate_limit ||
           has_flush_time_s || has_command_timeout_s;
  }
};

// Fails only when the payload is not an object: "expected map[string]interface{} payload".
Result<ParsedPayload> ParseFirewallPayload(const nlohmann::json& payload);

// `url` without userinfo, query string and fragment, which may carry credentials: for logs.
std::string RedactedUrl(std::string_view url);

// A JSON number toward zero, clamped into [lo, hi]; nullopt for other kinds.
std::optional<int64_t> ClampedNumber(const nlohmann::json& v, int64_t lo, int64_t hi);

}  // namespace sv::firewall
