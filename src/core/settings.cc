/*
 * Fills unset settings with their defaults, compiles the record's regular expressions and
 * serialises the record for the diagnostics report. CheckSetDefault runs after every change on a
 * fresh copy of the record, so each step first defaults a member and only then derives values from
 * it. RecompileIfChanged lets successive copies share compiled expressions whose text is
 * unchanged. ToJson writes the members the record reads, then, for groups kept as received, the
 * remaining received members verbatim, so nothing the cloud sent is dropped from the report.
 */
#include "core/settings.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/json_writer.h"
#include "file/location.h"

namespace sv {

// The setting number is the enumerator's underlying value, so reordering LogLevel changes every
// stored and reported level number.
int LogLevelToSetting(LogLevel level) { return static_cast<int>(level); }

const std::vector<VolatilePathComponent>& BuiltinVolatilePathComponents() {
  // The file layer's built-in rules, in the settings record's form.
  static const std::vector<VolatilePathComponent> kBuiltin = [] {
    std::vector<VolatilePathComponent> out;
    for (const file::VolatilePathComponent& c : file::DefaultVolatilePathComponents()) {
      out.push_back({c.anchors, c.is_prefix, c.dynamic_segments, c.optional_suffixes});
    }
    return out;
  }();
  return kBuiltin;
}

std::shared_ptr<const RE2> CompileFilterExpression(const std::string& expression) {
  // Empty and ".*" both give null, the same answer as a failed compile, so callers need only one
  // test for "no filtering".
  if (expression.empty() || expression == ".*") return nullptr;
  RE2::Options options;
  // RE2 would otherwise log its own error; here a bad expression shows only as the null result.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expression, options);
  if (!re->ok()) return nullptr;
  return re;
}

void CompileFileTests(SorvelSettings& settings) {
  // Cleared first so an entry removed from `regex`, or one that no longer compiles, leaves no
  // stale test behind.
  settings.derived.file_tests.clear();
  RE2::Options options;
  options.set_log_errors(false);
  for (const auto& [name, expression] : settings.regex) {
    auto re = std::make_shared<const RE2>(expression, options);
    if (!re->ok()) {
      LogWarning("failed to compile regex for file tests",
                 {{"error", re->error()}, {"expression", expression}});
      // A failing entry is skipped alone; the other entries are still compiled, each keyed by the
      // same name as in `regex`.
      continue;
    }
    settings.derived.file_tests.emplace(name, std::move(re));
  }
}

std::chrono::seconds PollClientTimeout(int64_t command_poll_timeout_sec) {
  // Anything below 1 (zero or negative) falls back to 60; the defaults pass replaces only zero, so
  // negatives can reach here. Examples: 0 gives 75 s, 30 gives 45 s, -5 gives 75 s.
  int64_t s = command_poll_timeout_sec < 1 ? 60 : command_poll_timeout_sec;
  return std::chrono::seconds(s + 15);
}

namespace {

// Treats only the value-initialised value (0, false, empty) as unset: an explicit negative number
// stays, e.g. heartbeat_interval -1 is kept, and a bool false cannot be told from unset this way;
// the optional members are handled separately.
template <typename T>
void SetDefault(T& member, const T& fallback) {
  if (member == T{}) member = fallback;
}

// Needed for string-literal fallbacks: with the template, T would be deduced as both std::string
// and a char array and the call would not compile.
void SetDefault(std::string& member, const char* fallback) {
  if (member.empty()) member = fallback;
}

// Every change runs the pass on a copy of the record; keep the compiled expression when its
// text did not change.
void RecompileIfChanged(const std::string& expression, std::shared_ptr<const RE2>& compiled) {
  // Copies of the record share the compiled object through the shared pointer. A null pointer
  // (empty, ".*" or uncompilable text) is recompiled on every pass, which gives null again for the
  // same text.
  if (compiled != nullptr && compiled->pattern() == expression) return;
  compiled = CompileFilterExpression(expression);
}

}  // namespace

// The order matters: log_monitor_level takes log_level before the levels are derived,
// scan_flush_time_s and command_poll_timeout_sec are defaulted before their intervals are
// computed, and extension is defaulted before it is compiled.
void CheckSetDefault(SorvelSettings& s) {
  SetDefault(s.service_url, kDefaultServiceUrl);
  SetDefault<int64_t>(s.heartbeat_interval, 300);
  // flush_time_s has no default here, so an absent firewall flush time gives a zero interval.
  s.derived.firewall_flush_interval = std::chrono::seconds(s.firewall.flush_time_s);
  SetDefault<int64_t>(s.log_monitor_limit, 50);
  // Copies log_level only while log_monitor_level is still 0; once set, a later log_level change
  // is not followed.
  SetDefault<int64_t>(s.log_monitor_level, s.log_level);
  SetDefault<int64_t>(s.scan_flush_time_s, 300);
  s.derived.response_flush_interval = std::chrono::seconds(s.scan_flush_time_s);
  SetDefault<int64_t>(s.activation_interval, 600);
  SetDefault<int64_t>(s.truncate_limit, 250);
  SetDefault<int64_t>(s.min_file_size_bytes, 7);
  SetDefault<int64_t>(s.max_file_size_bytes, 1048576);
  SetDefault(s.extension, kDefaultExtension);
  // extension is never empty by now, so it compiles to a real filter unless it is ".*" or invalid;
  // the two exclusions have no default and stay null when empty.
  RecompileIfChanged(s.extension, s.derived.extension);
  RecompileIfChanged(s.directory_exclusion, s.derived.directory_exclusion);
  RecompileIfChanged(s.high_throughput_exclusion, s.derived.high_throughput_exclusion);

  SetDefault(s.protect.ip_address, "127.0.0.1");
  SetDefault<int64_t>(s.protect.port, 1721);
  SetDefault<int64_t>(s.protect.config_refresh_interval, 600);
  SetDefault<int64_t>(s.protect.stats_interval, 60);
  SetDefault<int64_t>(s.protect.activation_truncate_limit, 5000);
  SetDefault<int64_t>(s.protect.deposit_truncate_limit, 5000);
  // An optional, unlike the members above, so an explicit false is kept and only a missing value
  // becomes true.
  if (!s.protect.rasp.report_presigned_url_enabled.has_value()) {
    s.protect.rasp.report_presigned_url_enabled = true;
  }
  SetDefault<int64_t>(s.protect.rasp.report_presigned_url_max_per_min_global, 1000);
  SetDefault<int64_t>(s.protect.rasp.report_presigned_url_max_per_min_per_conn, 2);

  SetDefault(s.zolta.ip_address, "127.0.0.1");
  SetDefault<int64_t>(s.zolta.traffic_port, 65526);
  SetDefault<int64_t>(s.zolta.command_port, 65527);
  SetDefault<int64_t>(s.zolta.truncate_limit, 1000);

  SetDefault<int64_t>(s.auditd.max_concurrent_syncs, 5);
  SetDefault(s.auditd.rpc_inbound_address, "127.0.0.1");
  SetDefault<int64_t>(s.auditd.rpc_inbound_port, 65529);
  SetDefault(s.auditd.rpc_outbound_address, "127.0.0.1");
  SetDefault<int64_t>(s.auditd.rpc_outbound_port, 65528);

  SetDefault<int64_t>(s.max_zolta_rule_file_size_bytes, 104857600);
  SetDefault<int64_t>(s.max_bloom_filter_file_size_bytes, 104857600);
  SetDefault<int64_t>(s.collator_truncate_limit, 1000);
  SetDefault<int64_t>(s.collator_truncate_time_s, 120);
  SetDefault<int64_t>(s.command_queue_count_limit, 5000);
  SetDefault<int64_t>(s.command_queue_poll_msec, 500);
  SetDefault<int64_t>(s.command_poll_timeout_sec, 60);
  s.derived.poll_client_timeout = PollClientTimeout(s.command_poll_timeout_sec);
  // The built-in list is used only when the record holds none; a non-empty list replaces it
  // entirely rather than adding to it.
  if (s.volatile_path_components.empty()) {
    s.volatile_path_components = BuiltinVolatilePathComponents();
  }
  // An empty directory would turn every agent path relative to the working directory.
  SetDefault(s.sorvel_directory, kDefaultSorvelDirectory);
  SetDefault(s.sorvel_state_directory, kDefaultSorvelStateDirectory);

  // Derived last, after log_monitor_level has its default, so all three loggers see the final
  // numbers.
  s.derived.logger_level = LogLevelFromSetting(s.log_level);
  s.derived.cloud_log_level = LogLevelFromSetting(s.cloud_log_level);
  s.derived.log_monitor_level = LogLevelFromSetting(s.log_monitor_level);
}

void InitAgentSettings(SorvelSettings& settings) {
  // CheckSetDefault, which SettingsStore::Update runs after each change, leaves derived.file_tests
  // as it is; only CompileFileTests rebuilds it.
  CompileFileTests(settings);
  CheckSetDefault(settings);
}

}  // namespace sv

// Serialised form ------------------------------------------------------------------------------

namespace sv {
namespace {

void Secret(JsonWriter& w, std::string_view key, const std::string& value) {
  // The value itself is never written: empty stays empty, anything else becomes the marker.
  w.Member(key, value.empty() ? "" : kBlankedSecret);
}

// Takes any container of strings; for the std::set blocklist this writes the entries in sorted
// order.
void Strings(JsonWriter& w, std::string_view key, const auto& list) {
  w.Key(key);
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// A group kept as received: its JSON object, or an empty one.
nlohmann::json ReceivedObject(const std::string& text) {
  // Parsing without exceptions yields a discarded value on malformed text, which fails the object
  // test, so a bad stored group adds no members instead of throwing.
  if (text.empty()) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return j.is_object() ? j : nlohmann::json::object();
}

// The received members other than those the record writes itself (`written`).
void OtherReceivedMembers(JsonWriter& w, const nlohmann::json& received,
                          std::initializer_list<std::string_view> written) {
  for (auto it = received.begin(); it != received.end(); ++it) {
    // A linear search of the short written list for each received member; a key the record already
    // wrote is skipped so no key appears twice in one object.
    if (std::find(written.begin(), written.end(), it.key()) != written.end()) continue;
    // Compact dump; invalid UTF-8 in a received string is replaced rather than raising an
    // exception mid-report.
    w.RawMember(it.key(),
                it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

void Opaque(JsonWriter& w, std::string_view key, const std::string& json) {
  // An unset group still appears as {}; set text is inserted verbatim, without parsing, so it is
  // only as well-formed as what was stored.
  if (json.empty()) {
    w.Key(key);
    w.BeginObject();
    w.EndObject();
  } else {
    w.RawMember(key, json);
  }
}

}  // namespace

void SorvelSettings::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("service_url", service_url);
  w.Member("heartbeat_interval", heartbeat_interval);
  w.OptionalMember("heartbeat_use_api", heartbeat_use_api);
  w.BoolOmitFalse("heartbeat_include_partitions", heartbeat_include_partitions);
  w.BoolOmitFalse("heartbeat_disable_protect_stats", heartbeat_disable_protect_stats);
  w.Member("activation_interval", activation_interval);
  w.Member("log_level", log_level);
  w.Member("log_level_sticky", log_level_sticky);
  w.Member("cloud_log_level", cloud_log_level);
  w.IntOmitZero("log_monitor_level", log_monitor_level);
  w.IntOmitZero("log_monitor_limit", log_monitor_limit);
  w.IntOmitZero("log_monitor_context_limit", log_monitor_context_limit);
  w.Member("log_queue_entries", log_queue_entries);
  w.Member("log_protect_messages", log_protect_messages);
  w.BoolOmitFalse("scan_depth_first", scan_depth_first);
  w.IntOmitZero("scan_breadth_first_max_queue", scan_breadth_first_max_queue);
  w.Member("scan_flush_time_secs", scan_flush_time_s);
  w.Member("truncate_limit", truncate_limit);
  w.Member("directory_batch_size", directory_batch_size);
  w.Member("min_file_size_bytes", min_file_size_bytes);
  w.Member("max_file_size_bytes", max_file_size_bytes);
  w.Member("report_large_files", report_large_files);
  w.Member("report_large_files_high_throughput", report_large_files_high_throughput);
  w.Member("max_zolta_rule_file_size_bytes", max_zolta_rule_file_size_bytes);
  w.Member("max_bloom_filter_file_size_bytes", max_bloom_filter_file_size_bytes);
  w.Member("state_batch_sleep_msec", state_batch_sleep_msec);
  w.Member("scan_state_throttle_count", scan_state_throttle_count);
  w.Member("scan_state_throttle_sleep_ms", scan_state_throttle_sleep_ms);
  w.Member("command_queue_count_limit", command_queue_count_limit);
  w.Member("command_queue_poll_msec", command_queue_poll_msec);
  w.IntOmitZero("command_poll_timeout_sec", command_poll_timeout_sec);
  w.Member("collator_truncate_limit", collator_truncate_limit);
  w.Member("collator_truncate_time_s", collator_truncate_time_s);
  w.Member("auto_remediation_flush_limit", auto_remediation_flush_limit);
  w.Member("auto_remediation_flush_time_s", auto_remediation_flush_time_s);
  w.Member("no_atime_enabled", no_atime_enabled);
  w.Member("no_ctty_enabled", no_ctty_enabled);
  w.Member("non_block_enabled", non_block_enabled);
  w.Member("direct_io_enabled", direct_io_enabled);
  w.Member("blocking_io_retry_delay_ms", blocking_io_retry_delay_ms);
  w.Member("blocking_io_max_retry_ms", blocking_io_max_retry_ms);
  w.Member("blocking_io_max_retry_ms_high_throughput", blocking_io_max_retry_ms_high_throughput);
  w.Member("blocksized_aligned_io_retries", blocksized_aligned_io_retries);
  w.Member("fadv_dont_need_enabled", fadv_dont_need_enabled);
  w.Member("fadv_sequential_enabled", fadv_sequential_enabled);
  w.Member("http_upload_max_bytes", http_upload_max_bytes);
  w.Member("buffer_size_bytes", buffer_size_bytes);

  // Parsed once and read twice: for the nested rasp extras and for the group's own extras.
  const nlohmann::json protect_received = ReceivedObject(protect.received);
  w.Key("protect");
  w.BeginObject();
  w.Member("ip_address", protect.ip_address);
  w.Member("port", protect.port);
  w.Member("config_refresh_interval", protect.config_refresh_interval);
  w.Member("stats_interval", protect.stats_interval);
  w.Member("activation_truncate_limit", protect.activation_truncate_limit);
  w.Member("deposit_truncate_limit", protect.deposit_truncate_limit);
  w.Key("rasp");
  w.BeginObject();
  w.OptionalMember("report_presigned_url_enabled", protect.rasp.report_presigned_url_enabled);
  w.Member("report_presigned_url_max_per_min_global",
           protect.rasp.report_presigned_url_max_per_min_global);
  w.Member("report_presigned_url_max_per_min_per_conn",
           protect.rasp.report_presigned_url_max_per_min_per_conn);
  // rasp's extra members are written inside the rasp object, before it closes; a rasp received as
  // a non-object contributes nothing.
  if (auto rasp = protect_received.find("rasp");
      rasp != protect_received.end() && rasp->is_object()) {
    OtherReceivedMembers(w, *rasp,
                         {"report_presigned_url_enabled", "report_presigned_url_max_per_min_global",
                          "report_presigned_url_max_per_min_per_conn"});
  }
  w.EndObject();
  // "rasp" is listed so the received rasp object is not written a second time beside the one just
  // built.
  OtherReceivedMembers(w, protect_received,
                       {"ip_address", "port", "config_refresh_interval", "stats_interval",
                        "activation_truncate_limit", "deposit_truncate_limit", "rasp"});
  w.EndObject();

  w.Key("zolta");
  w.BeginObject();
  w.Member("ip_address", zolta.ip_address);
  w.Member("traffic_port", zolta.traffic_port);
  w.Member("command_port", zolta.command_port);
  w.Member("truncate_limit", zolta.truncate_limit);
  OtherReceivedMembers(w, ReceivedObject(zolta.received),
                       {"ip_address", "traffic_port", "command_port", "truncate_limit"});
  w.EndObject();

  w.Member("sorvel_directory", sorvel_directory);
  w.Member("sorvel_state_directory", sorvel_state_directory);

  w.Key("s3");
  w.BeginObject();
  w.Member("bucket", s3.bucket);
  w.Member("region", s3.region);
  w.Member("access_key", s3.access_key);
  Secret(w, "secret_key", s3.secret_key);
  w.Member("endpoint_override", s3.endpoint_override);
  w.Member("use_path_style", s3.use_path_style);
  w.Member("compress_snappy", s3.compress_snappy);
  Secret(w, "agent_token", s3.agent_token);
  w.Member("rate_limiter", s3.rate_limiter);
  w.EndObject();

  w.Member("extension", extension);
  w.Member("directory_exclusion", directory_exclusion);
  w.Member("high_throughput_exclusion", high_throughput_exclusion);
  w.Member("loop_detection_enabled", loop_detection_enabled);
  w.Key("regex");
  w.BeginObject();
  for (const auto& [name, expression] : regex) w.Member(name, expression);
  w.EndObject();

  w.Key("config");
  w.BeginObject();
  w.Member("path", config.path);
  Strings(w, "tags", config.tags);
  // tags is always written, config lines only when there are any.
  if (!config.config.empty()) Strings(w, "config", config.config);
  w.EndObject();

  w.Key("auditd");
  w.BeginObject();
  w.OptionalMember("customer_enabled", auditd.customer_enabled);
  w.OptionalMember("customer_static_rules", auditd.customer_static_rules);
  w.Member("max_concurrent_syncs", auditd.max_concurrent_syncs);
  w.Member("rpc_inbound_address", auditd.rpc_inbound_address);
  w.Member("rpc_inbound_port", auditd.rpc_inbound_port);
  w.Member("rpc_outbound_address", auditd.rpc_outbound_address);
  w.Member("rpc_outbound_port", auditd.rpc_outbound_port);
  OtherReceivedMembers(
      w, ReceivedObject(auditd.received),
      {"customer_enabled", "customer_static_rules", "max_concurrent_syncs", "rpc_inbound_address",
       "rpc_inbound_port", "rpc_outbound_address", "rpc_outbound_port"});
  w.EndObject();

  w.Key("process_monitor");
  // The key is written here; ProcessMonitorSettings::ToJson supplies the object, including its own
  // received extras.
  process_monitor.ToJson(w);
  Opaque(w, "fchange_monitor", fchange_monitor.json);
  Strings(w, "sha256_blocklist", sha256_blocklist);
  w.Member("use_scan_directory_options", use_scan_directory_options);
  w.Member("use_statx", use_statx);
  w.Member("xattr_disabled", xattr_disabled);
  w.Member("enhanced_xattr_ctime_buffer_ms", enhanced_xattr_ctime_buffer_ms);
  w.Member("enhanced_xattr_max_refresh_sec", enhanced_xattr_max_refresh_sec);
  w.Member("enhanced_xattr_delta_cache_sec", enhanced_xattr_delta_cache_sec);
  Opaque(w, "filters", filters.json);
  w.BoolOmitFalse("use_delta_invalidation_cache", use_delta_invalidation_cache);
  Opaque(w, "scan_throttling", scan_throttling.json);
  Opaque(w, "auto_remediation", auto_remediation.json);

  w.Key("tcp_monitor");
  w.BeginObject();
  w.Member("enabled", tcp_monitor.enabled);
  w.Member("time_between_scans_sec", tcp_monitor.time_between_scans_sec);
  w.Member("max_tolerable_connections", tcp_monitor.max_tolerable_connections);
  w.Member("truncate_limit", tcp_monitor.truncate_limit);
  w.EndObject();

  // Omitted when the list is empty, as it is before the defaults pass fills it in.
  if (!volatile_path_components.empty()) {
    w.Key("volatile_path_components");
    w.BeginArray();
    for (const auto& c : volatile_path_components) {
      w.BeginObject();
      Strings(w, "anchors", c.anchors);
      w.Member("is_prefix", c.is_prefix);
      w.Member("dynamic_segments", c.dynamic_segments);
      Strings(w, "optional_suffixes", c.optional_suffixes);
      w.EndObject();
    }
    w.EndArray();
  }
  Opaque(w, "reported_location_cache_v2", reported_location_cache_v2.json);
  w.BoolOmitFalse("auto_max_procs_enabled", auto_max_procs_enabled);
  Opaque(w, "firewall_config", firewall.json);
  // Written through UpgradeAllowedHosts, so an empty list shows the built-in hosts actually used.
  Strings(w, "upgrade_allowed_hosts", UpgradeAllowedHosts(*this));
  w.EndObject();
}

std::vector<std::string> UpgradeAllowedHosts(const SorvelSettings& settings) {
  // Returns a copy either way; the built-in C strings become std::string in array order.
  if (!settings.upgrade_allowed_hosts.empty()) return settings.upgrade_allowed_hosts;
  return {kBuiltinUpgradeAllowedHosts.begin(), kBuiltinUpgradeAllowedHosts.end()};
}

}  // namespace sv
