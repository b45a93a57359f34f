// SorvelSettings is the agent's settings record: every tunable, keyed as the cloud's settings
// command names it, with the built-in defaults and the values derived from the record.
//
// Zero (or empty) means "not set" for every member that has a default: CheckSetDefault replaces
// it at start-up and after every change, then recomputes the derived values (compiled
// expressions, flush interval, poll client timeout, logger levels). A record is plain data; the
// process shares it only through SettingsStore, which hands out immutable snapshots.
//
// Thread safety: none of its own; a const record may be read from any thread.
#pragma once

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/logging.h"
#include "core/process_monitor_settings.h"

namespace sv {

class JsonWriter;

inline constexpr char kDefaultServiceUrl[] = "https://api.sorvel.io/agent/";
inline constexpr char kDefaultSorvelDirectory[] = "/var/cache/sorvel-agent/";
inline constexpr char kDefaultSorvelStateDirectory[] = "/var/lib/sorvel-agent/";
inline constexpr char kDefaultExtension[] = "\\.ph[^.]*$|\\.htaccess$";
// The package repositories a new agent build may be downloaded from (lower case).
inline constexpr std::array<const char*, 3> kBuiltinUpgradeAllowedHosts = {
    "packages.sorvel.io", "repo.sorvel.io", "downloads.sorvel.io"};

// Log-level numbering of every level setting: 0 and 1 panic, 2 fatal, ..., 7 trace; any other
// value means error. LogLevelFromSetting lives with the logger (core/logging.h).
int LogLevelToSetting(LogLevel level);

struct S3Settings {
  std::string bucket;
  std::string region;
  std::string access_key;
  std::string secret_key;  // secret: blanked when serialised
  std::string endpoint_override;
  bool use_path_style = false;
  bool compress_snappy = false;
  std::string agent_token;  // secret: blanked when serialised
  bool rate_limiter = false;
};

struct RaspSettings {
  std::optional<bool> report_presigned_url_enabled;       // default true when unset
  int64_t report_presigned_url_max_per_min_global = 0;    // default 1000
  int64_t report_presigned_url_max_per_min_per_conn = 0;  // default 2
};

// The groups below keep, besides the members the agent core reads, the whole group as the cloud
// sent it (`received`: a JSON object merged over earlier commands, or empty), so that every
// member reaches its owner and the serialised record carries the group as received.
struct ProtectSettings {
  std::string received;
  std::string ip_address;                 // default "127.0.0.1"
  int64_t port = 0;                       // default 1721
  int64_t config_refresh_interval = 0;    // default 600
  int64_t stats_interval = 0;             // default 60
  int64_t activation_truncate_limit = 0;  // default 5000
  int64_t deposit_truncate_limit = 0;     // default 5000
  RaspSettings rasp;
};

struct ZoltaSettings {
  std::string received;
  std::string ip_address;      // default "127.0.0.1"
  int64_t traffic_port = 0;    // default 65526
  int64_t command_port = 0;    // default 65527
  int64_t truncate_limit = 0;  // default 1000
};

struct AuditdSettings {
  std::string received;
  std::optional<bool> customer_enabled;       // from the configuration file only
  std::optional<bool> customer_static_rules;  // from the configuration file only
  int64_t max_concurrent_syncs = 0;           // default 5
  std::string rpc_inbound_address;            // default "127.0.0.1"
  int64_t rpc_inbound_port = 0;               // default 65529
  std::string rpc_outbound_address;           // default "127.0.0.1"
  int64_t rpc_outbound_port = 0;              // default 65528
};

struct TcpMonitorSettings {
  bool enabled = false;
  int64_t time_between_scans_sec = 0;
  int64_t max_tolerable_connections = 0;
  int64_t truncate_limit = 0;
};

// The `config` group: what the customer configuration file said.
struct ConfigGroup {
  std::string path;
  std::vector<std::string> tags;
  std::vector<std::string> config;  // meaningful lines, client_secret values removed

  bool operator==(const ConfigGroup&) const = default;
};

struct VolatilePathComponent {
  std::vector<std::string> anchors;
  bool is_prefix = false;
  int64_t dynamic_segments = 0;
  std::vector<std::string> optional_suffixes;

  bool operator==(const VolatilePathComponent&) const = default;
};

// The built-in list, in order (seventeen entries).
const std::vector<VolatilePathComponent>& BuiltinVolatilePathComponents();

// Groups whose members belong to subsystems that parse them themselves. The record keeps what
// the cloud sent as JSON text (empty when never set) so nothing sent is lost before its owner
// exists; the firewall flush time is lifted out because the defaults pass re-arms its timer.
struct OpaqueGroup {
  std::string json;  // a JSON object, or empty
};
struct FirewallSettings {
  std::string json;          // the FirewallConfig document as received, or empty
  int64_t flush_time_s = 0;  // from that document; 0 when absent
};

// Values computed from the record by the defaults pass; never sent, never received.
struct DerivedSettings {
  std::shared_ptr<const RE2> extension;  // null: no filtering
  std::shared_ptr<const RE2> directory_exclusion;
  std::shared_ptr<const RE2> high_throughput_exclusion;
  std::map<std::string, std::shared_ptr<const RE2>> file_tests;  // from `regex`
  std::chrono::seconds response_flush_interval{0};
  std::chrono::seconds poll_client_timeout{0};
  std::chrono::seconds firewall_flush_interval{0};
  LogLevel logger_level = LogLevel::kWarning;
  LogLevel cloud_log_level = LogLevel::kPanic;
  LogLevel log_monitor_level = LogLevel::kWarning;
};

struct SorvelSettings {
  std::string service_url;
  // Where error reports are posted (configuration key "error_report_url"); empty sends none.
  // It may carry the report service's key, so it is never serialised.
  std::string error_report_url;
  int64_t heartbeat_interval = 0;  // seconds, default 300
  std::optional<bool> heartbeat_use_api;
  bool heartbeat_include_partitions = false;
  bool heartbeat_disable_protect_stats = false;
  int64_t activation_interval = 0;  // seconds, default 600; stored only
  int64_t log_level = 4;            // warning; set by the command line, not by the defaults pass
  bool log_level_sticky = false;
  int64_t cloud_log_level = 0;
  int64_t log_monitor_level = 0;  // default: log_level
  int64_t log_monitor_limit = 0;  // default 50
  int64_t log_monitor_context_limit = 0;
  bool log_queue_entries = false;
  bool log_protect_messages = false;
  bool scan_depth_first = false;
  int64_t scan_breadth_first_max_queue = 0;
  int64_t scan_flush_time_s = 0;  // default 300
  int64_t truncate_limit = 0;     // default 250
  int64_t directory_batch_size = 0;
  int64_t min_file_size_bytes = 0;  // default 7
  int64_t max_file_size_bytes = 0;  // default 1,048,576
  bool report_large_files = false;
  bool report_large_files_high_throughput = false;
  int64_t max_zolta_rule_file_size_bytes = 0;    // default 104,857,600
  int64_t max_bloom_filter_file_size_bytes = 0;  // default 104,857,600
  int64_t state_batch_sleep_msec = 0;
  int64_t scan_state_throttle_count = 0;
  int64_t scan_state_throttle_sleep_ms = 0;
  int64_t command_queue_count_limit = 0;  // default 5000
  int64_t command_queue_poll_msec = 0;    // default 500
  int64_t command_poll_timeout_sec = 0;   // default 60
  int64_t collator_truncate_limit = 0;    // default 1000
  int64_t collator_truncate_time_s = 0;   // default 120
  int64_t auto_remediation_flush_limit = 0;
  int64_t auto_remediation_flush_time_s = 0;
  bool no_atime_enabled = false;
  bool no_ctty_enabled = false;
  bool non_block_enabled = false;
  bool direct_io_enabled = false;
  int64_t blocking_io_retry_delay_ms = 0;
  int64_t blocking_io_max_retry_ms = 0;
  int64_t blocking_io_max_retry_ms_high_throughput = 0;
  int64_t blocksized_aligned_io_retries = 0;
  bool fadv_dont_need_enabled = false;
  bool fadv_sequential_enabled = false;
  int64_t http_upload_max_bytes = 0;
  int64_t buffer_size_bytes = 0;
  ProtectSettings protect;
  ZoltaSettings zolta;
  std::string sorvel_directory = kDefaultSorvelDirectory;
  std::string sorvel_state_directory = kDefaultSorvelStateDirectory;
  S3Settings s3;
  std::string extension;  // default kDefaultExtension
  std::string directory_exclusion;
  std::string high_throughput_exclusion;
  bool loop_detection_enabled = false;
  std::map<std::string, std::string> regex;
  ConfigGroup config;
  AuditdSettings auditd;
  ProcessMonitorSettings process_monitor;
  OpaqueGroup fchange_monitor;
  std::set<std::string> sha256_blocklist;
  bool use_scan_directory_options = false;
  bool use_statx = false;
  bool xattr_disabled = false;
  int64_t enhanced_xattr_ctime_buffer_ms = 0;
  int64_t enhanced_xattr_max_refresh_sec = 0;
  int64_t enhanced_xattr_delta_cache_sec = 0;
  OpaqueGroup filters;
  bool use_delta_invalidation_cache = false;
  OpaqueGroup scan_throttling;
  OpaqueGroup auto_remediation;
  TcpMonitorSettings tcp_monitor;
  std::vector<VolatilePathComponent> volatile_path_components;
  OpaqueGroup reported_location_cache_v2;
  bool auto_max_procs_enabled = false;
  FirewallSettings firewall;
  // Hosts that upgrade downloads may come from, lower case; empty: the built-in three. Only the
  // customer configuration file changes it (key "upgrade_allowed_hosts"), never the cloud.
  std::vector<std::string> upgrade_allowed_hosts;

  DerivedSettings derived;

  // The serialised record (diagnostics report only): members in the order above, with
  // `scan_flush_time_secs` and `firewall_config` as keys, the documented members omitted when
  // empty, groups always written, derived values never written and secrets blanked. A group
  // with members kept as received writes the members the record reads first (with their
  // current values), then every other member received, unchanged. `upgrade_allowed_hosts`
  // comes last, always written, as UpgradeAllowedHosts gives it.
  void ToJson(JsonWriter& w) const;
};

// The hosts upgrade downloads are accepted from: the record's list, or the built-in three when
// it is empty.
std::vector<std::string> UpgradeAllowedHosts(const SorvelSettings& settings);

// Secrets are written as this text, so a reader can tell "set" from "empty".
inline constexpr char kBlankedSecret[] = "********";

// Compiles a filter expression: empty or exactly ".*" (or an expression that does not compile)
// gives null, meaning "no filtering".
std::shared_ptr<const RE2> CompileFilterExpression(const std::string& expression);

// Compiles every `regex` entry into the file tests; an entry that does not compile is logged
// ("failed to compile regex for file tests") and skipped.
void CompileFileTests(SorvelSettings& settings);

// The defaults pass: replaces every unset member by its default, in the documented order, and
// recomputes the derived values. Timers that a change re-arms are the callers' business: they
// compare the snapshots before and after.
void CheckSetDefault(SorvelSettings& settings);

// Start-up: compiles the file tests, runs the defaults pass and sets the logger levels.
void InitAgentSettings(SorvelSettings& settings);

// The poll HTTP client's overall timeout for a long-poll timeout setting: the value (60 when
// below 1) plus 15 seconds.
std::chrono::seconds PollClientTimeout(int64_t command_poll_timeout_sec);

}  // namespace sv
