/*
 * Tests the defaults pass (CheckSetDefault) and the helpers around SorvelSettings. Integer members
 * left at zero get their fallback and set values survive; strings and optionals are checked the
 * same way. Derived durations, log levels and compiled expressions are computed from the settings.
 * The built-in volatile path components and the log level numbering are pinned. JSON output blanks
 * secrets, renames some keys, omits empty members and keeps member order. Integer members are
 * driven through one table so each is checked the same way, and JSON is parsed back with
 * nlohmann's ordered_json so the written key order can be asserted.
 */
#include "core/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace sv {
namespace {

using Json = nlohmann::ordered_json;

// One row of the integer table: the name feeds SCOPED_TRACE, the accessor returns a reference so
// the test can both write and read the member, and `fallback` is the value the pass must restore.
struct Member {
  const char* name;
  std::function<int64_t&(SorvelSettings&)> get;
  int64_t fallback;
};

// Every integer member the defaults pass fills, with its default.
std::vector<Member> IntegerDefaults() {
  // Rasp rows use short names for readability, but their accessors reach the full nested members
  // under protect.rasp.
  return {
      {"heartbeat_interval", [](SorvelSettings& s) -> int64_t& { return s.heartbeat_interval; },
       300},
      {"log_monitor_limit", [](SorvelSettings& s) -> int64_t& { return s.log_monitor_limit; }, 50},
      {"scan_flush_time_s", [](SorvelSettings& s) -> int64_t& { return s.scan_flush_time_s; }, 300},
      {"activation_interval", [](SorvelSettings& s) -> int64_t& { return s.activation_interval; },
       600},
      {"truncate_limit", [](SorvelSettings& s) -> int64_t& { return s.truncate_limit; }, 250},
      {"min_file_size_bytes", [](SorvelSettings& s) -> int64_t& { return s.min_file_size_bytes; },
       7},
      {"max_file_size_bytes", [](SorvelSettings& s) -> int64_t& { return s.max_file_size_bytes; },
       1048576},
      {"protect.port", [](SorvelSettings& s) -> int64_t& { return s.protect.port; }, 1721},
      {"protect.config_refresh_interval",
       [](SorvelSettings& s) -> int64_t& { return s.protect.config_refresh_interval; }, 600},
      {"protect.stats_interval",
       [](SorvelSettings& s) -> int64_t& { return s.protect.stats_interval; }, 60},
      {"protect.activation_truncate_limit",
       [](SorvelSettings& s) -> int64_t& { return s.protect.activation_truncate_limit; }, 5000},
      {"protect.deposit_truncate_limit",
       [](SorvelSettings& s) -> int64_t& { return s.protect.deposit_truncate_limit; }, 5000},
      {"rasp.max_per_min_global",
       [](SorvelSettings& s) -> int64_t& {
         return s.protect.rasp.report_presigned_url_max_per_min_global;
       },
       1000},
      {"rasp.max_per_min_per_conn",
       [](SorvelSettings& s) -> int64_t& {
         return s.protect.rasp.report_presigned_url_max_per_min_per_conn;
       },
       2},
      {"zolta.traffic_port", [](SorvelSettings& s) -> int64_t& { return s.zolta.traffic_port; },
       65526},
      {"zolta.command_port", [](SorvelSettings& s) -> int64_t& { return s.zolta.command_port; },
       65527},
      {"zolta.truncate_limit", [](SorvelSettings& s) -> int64_t& { return s.zolta.truncate_limit; },
       1000},
      {"auditd.max_concurrent_syncs",
       [](SorvelSettings& s) -> int64_t& { return s.auditd.max_concurrent_syncs; }, 5},
      {"auditd.rpc_inbound_port",
       [](SorvelSettings& s) -> int64_t& { return s.auditd.rpc_inbound_port; }, 65529},
      {"auditd.rpc_outbound_port",
       [](SorvelSettings& s) -> int64_t& { return s.auditd.rpc_outbound_port; }, 65528},
      {"max_zolta_rule_file_size_bytes",
       [](SorvelSettings& s) -> int64_t& { return s.max_zolta_rule_file_size_bytes; }, 104857600},
      {"max_bloom_filter_file_size_bytes",
       [](SorvelSettings& s) -> int64_t& { return s.max_bloom_filter_file_size_bytes; }, 104857600},
      {"collator_truncate_limit",
       [](SorvelSettings& s) -> int64_t& { return s.collator_truncate_limit; }, 1000},
      {"collator_truncate_time_s",
       [](SorvelSettings& s) -> int64_t& { return s.collator_truncate_time_s; }, 120},
      {"command_queue_count_limit",
       [](SorvelSettings& s) -> int64_t& { return s.command_queue_count_limit; }, 5000},
      {"command_queue_poll_msec",
       [](SorvelSettings& s) -> int64_t& { return s.command_queue_poll_msec; }, 500},
      {"command_poll_timeout_sec",
       [](SorvelSettings& s) -> int64_t& { return s.command_poll_timeout_sec; }, 60},
  };
}

// Each member gets three steps on fresh records: untouched gives the fallback, a set value is
// kept, and setting it back to 0 brings the fallback again. Zero therefore means "not set" at
// every pass, not only the first.
TEST(SettingsDefaults, ZeroReplacedNonZeroKept) {
  for (const Member& m : IntegerDefaults()) {
    SCOPED_TRACE(m.name);
    SorvelSettings zero;
    CheckSetDefault(zero);
    EXPECT_EQ(m.get(zero), m.fallback);

    SorvelSettings set;
    // 3 differs from every fallback in the table (the smallest are 2, 5 and 7), so a kept value
    // cannot be mistaken for a restored default.
    m.get(set) = 3;
    CheckSetDefault(set);
    EXPECT_EQ(m.get(set), 3);

    // A change back to 0 is "not set" again at the next pass.
    m.get(set) = 0;
    CheckSetDefault(set);
    EXPECT_EQ(m.get(set), m.fallback);
  }
}

// Covers members the pass fills that are not integers: strings, a boolean, optional members and
// log levels.
TEST(SettingsDefaults, StringsAndOptionals) {
  SorvelSettings s;
  // The directories are cleared before the pass, so the expected paths below must come from the
  // pass itself.
  s.sorvel_directory.clear();
  s.sorvel_state_directory.clear();
  CheckSetDefault(s);
  EXPECT_EQ(s.service_url, kDefaultServiceUrl);
  EXPECT_EQ(s.extension, "\\.ph[^.]*$|\\.htaccess$");
  EXPECT_EQ(s.protect.ip_address, "127.0.0.1");
  EXPECT_EQ(s.zolta.ip_address, "127.0.0.1");
  EXPECT_EQ(s.auditd.rpc_inbound_address, "127.0.0.1");
  EXPECT_EQ(s.auditd.rpc_outbound_address, "127.0.0.1");
  EXPECT_EQ(s.sorvel_directory, "/var/cache/sorvel-agent/");
  EXPECT_EQ(s.sorvel_state_directory, "/var/lib/sorvel-agent/");
  EXPECT_EQ(s.protect.rasp.report_presigned_url_enabled, true);
  EXPECT_EQ(s.log_level, 4);
  EXPECT_EQ(s.log_monitor_level, 4);  // follows log_level when unset
  // Optionals without a value are left unset by the pass; they have no default.
  EXPECT_FALSE(s.heartbeat_use_api.has_value());
  EXPECT_FALSE(s.auditd.customer_enabled.has_value());

  // Values set before the pass must survive it, including a boolean set to false and a non-default
  // address.
  SorvelSettings kept;
  kept.service_url = "https://x/";
  kept.protect.rasp.report_presigned_url_enabled = false;  // a set false stays false
  kept.log_level = 6;
  kept.protect.ip_address = "10.1.1.1";
  CheckSetDefault(kept);
  EXPECT_EQ(kept.service_url, "https://x/");
  EXPECT_EQ(kept.protect.rasp.report_presigned_url_enabled, false);
  // log_monitor_level was left unset here, so it takes the 6 given to log_level rather than the
  // default 4.
  EXPECT_EQ(kept.log_monitor_level, 6);
  EXPECT_EQ(kept.protect.ip_address, "10.1.1.1");
  // Members without a default stay zero.
  EXPECT_EQ(kept.directory_batch_size, 0);
  EXPECT_EQ(kept.http_upload_max_bytes, 0);
  EXPECT_EQ(kept.cloud_log_level, 0);
}

// PollClientTimeout cases: positive inputs get 15 added (1 → 16, 30 → 45, 600 → 615), while 0 and
// -5 fall back to 75, the default 60 plus the same 15.
TEST(SettingsDefaults, DerivedValues) {
  struct Case {
    int64_t poll_timeout;
    int64_t expected_client_timeout;
  } cases[] = {{0, 75}, {-5, 75}, {1, 16}, {30, 45}, {600, 615}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poll_timeout);
    EXPECT_EQ(PollClientTimeout(c.poll_timeout).count(), c.expected_client_timeout);
  }
  // One record with every input of a derived value set, so each derived member can be traced to
  // its source.
  SorvelSettings s;
  s.scan_flush_time_s = 42;
  s.command_poll_timeout_sec = 10;
  s.firewall.flush_time_s = 9;
  s.log_level = 5;
  s.cloud_log_level = 3;
  s.log_monitor_level = 99;  // out of range means error
  CheckSetDefault(s);
  EXPECT_EQ(s.derived.response_flush_interval, std::chrono::seconds(42));
  // command_poll_timeout_sec 10 becomes 10 + 15 = 25 seconds.
  EXPECT_EQ(s.derived.poll_client_timeout, std::chrono::seconds(25));
  EXPECT_EQ(s.derived.firewall_flush_interval, std::chrono::seconds(9));
  EXPECT_EQ(s.derived.logger_level, LogLevel::kInfo);
  EXPECT_EQ(s.derived.cloud_log_level, LogLevel::kError);
  // log_level 5 maps to kInfo, cloud_log_level 3 to kError, and 99, outside 0..7, also to kError.
  EXPECT_EQ(s.derived.log_monitor_level, LogLevel::kError);

  // A record left entirely to the pass: flush interval from the default scan_flush_time_s 300,
  // client timeout from the default poll timeout 60 plus 15.
  SorvelSettings d;
  CheckSetDefault(d);
  EXPECT_EQ(d.derived.response_flush_interval, std::chrono::seconds(300));
  EXPECT_EQ(d.derived.poll_client_timeout, std::chrono::seconds(75));
}

// Four cases: empty restores and compiles the built-in expression, ".*" is stored but compiles to
// nothing, a valid expression compiles, and one that fails to compile is stored as given with no
// filter rather than an error. A null derived.extension means "no filtering".
TEST(SettingsDefaults, FilterExpressions) {
  struct Case {
    std::string extension;
    bool filters;
    std::string stored;
  } cases[] = {
      {"", true, kDefaultExtension},  // empty restores the built-in expression
      {".*", false, ".*"},            // exactly ".*" disables filtering
      {"\\.js$", true, "\\.js$"},
      {"(", false, "("},  // does not compile: no filter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    SorvelSettings s;
    s.extension = c.extension;
    CheckSetDefault(s);
    EXPECT_EQ(s.extension, c.stored);
    EXPECT_EQ(s.derived.extension != nullptr, c.filters);
  }
  SorvelSettings s;
  CheckSetDefault(s);
  ASSERT_NE(s.derived.extension, nullptr);
  // a.b.php matches because only the final extension counts; a.php.bak misses because the
  // expression is anchored at the end of the name.
  for (const char* match : {"index.php", "a.phtml", "x.php7", ".htaccess", "a.b.php"}) {
    EXPECT_TRUE(RE2::PartialMatch(match, *s.derived.extension)) << match;
  }
  for (const char* miss : {"a.php.bak", "a.html", "htaccess.txt"}) {
    EXPECT_FALSE(RE2::PartialMatch(miss, *s.derived.extension)) << miss;
  }
  // directory_exclusion has no default, so it stays null until set; high_throughput_exclusion ".*"
  // follows the same "match everything means no filter" rule as extension.
  EXPECT_EQ(s.derived.directory_exclusion, nullptr);
  s.directory_exclusion = "/cache/";
  s.high_throughput_exclusion = ".*";
  CheckSetDefault(s);
  EXPECT_NE(s.derived.directory_exclusion, nullptr);
  EXPECT_EQ(s.derived.high_throughput_exclusion, nullptr);
}

// Uses the start-up pass, InitAgentSettings: the entry that does not compile is dropped and the
// valid one is kept, looked up by its name.
TEST(SettingsDefaults, FileTestsSkipBadExpressions) {
  SorvelSettings s;
  s.regex = {{"is_wp", "wp-(config|login)\\.php$"}, {"broken", "(x"}};
  InitAgentSettings(s);
  ASSERT_EQ(s.derived.file_tests.size(), 1u);
  EXPECT_TRUE(RE2::PartialMatch("/a/wp-login.php", *s.derived.file_tests.at("is_wp")));
}

// Spot-checks the 17 built-in entries by index, then shows that an empty list is replaced by the
// built-ins while a non-empty list is kept as given.
TEST(SettingsDefaults, VolatilePathComponents) {
  const auto& builtin = BuiltinVolatilePathComponents();
  ASSERT_EQ(builtin.size(), 17u);
  EXPECT_EQ(builtin[0], (VolatilePathComponent{{"overlay2"}, false, 1, {"diff", "merged"}}));
  EXPECT_EQ(builtin[8], (VolatilePathComponent{{"csi"}, false, 2, {}}));
  EXPECT_EQ(builtin[9], (VolatilePathComponent{{"pvc-"}, true, 1, {}}));
  EXPECT_EQ(builtin[13], (VolatilePathComponent{{"vfs", "dir"}, false, 1, {}}));
  EXPECT_EQ(builtin[16].anchors, std::vector<std::string>{"instances"});

  SorvelSettings s;
  CheckSetDefault(s);
  EXPECT_EQ(s.volatile_path_components, builtin);
  // A single user entry replaces the built-ins wholesale rather than being merged with them, so
  // the size stays 1.
  s.volatile_path_components = {{{"only"}, true, 3, {}}};
  CheckSetDefault(s);
  EXPECT_EQ(s.volatile_path_components.size(), 1u);
  s.volatile_path_components.clear();
  CheckSetDefault(s);
  EXPECT_EQ(s.volatile_path_components, builtin);
}

// 0 and 1 both map to kPanic and 2 through 7 map in order from kFatal to kTrace. Anything else,
// here 8, -1 and 1000, maps to kError.
TEST(SettingsLogLevels, Numbering) {
  struct Case {
    int64_t value;
    LogLevel level;
  } cases[] = {{0, LogLevel::kPanic},  {1, LogLevel::kPanic},   {2, LogLevel::kFatal},
               {3, LogLevel::kError},  {4, LogLevel::kWarning}, {5, LogLevel::kInfo},
               {6, LogLevel::kDebug},  {7, LogLevel::kTrace},   {8, LogLevel::kError},
               {-1, LogLevel::kError}, {1000, LogLevel::kError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(LogLevelFromSetting(c.value), c.level);
  }
  EXPECT_EQ(LogLevelToSetting(LogLevel::kTrace), 7);
  EXPECT_EQ(LogLevelToSetting(LogLevel::kWarning), 4);
}

// Writes through JsonWriter, checks the writer's status, then parses with ordered_json so key
// order survives for the order assertions. A failed EXPECT here is reported against the calling
// test.
Json Serialise(const SorvelSettings& s) {
  JsonWriter w;
  s.ToJson(w);
  EXPECT_TRUE(w.status().ok());
  return Json::parse(w.str());
}

// secret_key and agent_token are replaced by kBlankedSecret while bucket and access_key are
// written as they are. The raw text is searched too, so a secret leaked under any other key would
// also fail.
TEST(SettingsJson, SecretsBlanked) {
  SorvelSettings s;
  s.s3.bucket = "bkt";
  s.s3.access_key = "AKIAEXAMPLE";
  s.s3.secret_key = "wJiejBTlvKCXP/J8GAMUQ";
  s.s3.agent_token = "tok-123456";
  s.config.config = {"client_id = x", "client_secret ="};
  CheckSetDefault(s);
  JsonWriter w;
  s.ToJson(w);
  const std::string text = w.str();
  for (const char* secret : {"wJiejBTlvKCXP/J8GAMUQ", "tok-123456"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  Json j = Json::parse(text);
  EXPECT_EQ(j["s3"]["secret_key"], kBlankedSecret);
  EXPECT_EQ(j["s3"]["agent_token"], kBlankedSecret);
  EXPECT_EQ(j["s3"]["bucket"], "bkt");
  EXPECT_EQ(j["s3"]["access_key"], "AKIAEXAMPLE");

  SorvelSettings empty;  // an unset secret stays visibly empty
  Json e = Serialise(empty);
  EXPECT_EQ(e["s3"]["secret_key"], "");
  EXPECT_EQ(e["s3"]["agent_token"], "");
}

// With no hosts configured, UpgradeAllowedHosts and the JSON output both give a built-in list of
// three. A configured list replaces it entirely.
TEST(SettingsJson, UpgradeHostsAreTheBuiltInThreeUnlessTheFileNamesOthers) {
  SorvelSettings s;
  CheckSetDefault(s);
  const std::vector<std::string> builtin = {"packages.sorvel.io", "repo.sorvel.io",
                                            "downloads.sorvel.io"};
  EXPECT_EQ(UpgradeAllowedHosts(s), builtin);
  EXPECT_EQ(Serialise(s)["upgrade_allowed_hosts"], Json(builtin));
  s.upgrade_allowed_hosts = {"mirror.example.net"};
  EXPECT_EQ(UpgradeAllowedHosts(s), std::vector<std::string>{"mirror.example.net"});
  EXPECT_EQ(Serialise(s)["upgrade_allowed_hosts"], Json::array({"mirror.example.net"}));
}

// Checks renamed keys, members omitted when empty, groups always written as objects, derived
// values never written, and the order of top-level keys.
TEST(SettingsJson, KeysOrderAndOmissions) {
  SorvelSettings s;
  CheckSetDefault(s);
  // Set to 0 after the pass, so omission of a zero value is tested whatever the pass put there.
  s.log_monitor_context_limit = 0;
  Json j = Serialise(s);
  // Renamed members.
  EXPECT_FALSE(j.contains("scan_flush_time_s"));
  EXPECT_EQ(j["scan_flush_time_secs"], 300);
  EXPECT_FALSE(j.contains("firewall"));
  EXPECT_TRUE(j["firewall_config"].is_object());
  // Omitted when empty.
  for (const char* key :
       {"heartbeat_use_api", "heartbeat_include_partitions", "heartbeat_disable_protect_stats",
        "log_monitor_context_limit", "scan_depth_first", "scan_breadth_first_max_queue",
        "use_delta_invalidation_cache", "auto_max_procs_enabled"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  // Groups are always written, derived values never.
  for (const char* key : {"protect", "zolta", "s3", "config", "auditd", "process_monitor",
                          "fchange_monitor", "filters", "scan_throttling", "auto_remediation",
                          "tcp_monitor", "reported_location_cache_v2"}) {
    EXPECT_TRUE(j[key].is_object()) << key;
  }
  EXPECT_FALSE(j.contains("derived"));
  EXPECT_EQ(j["protect"]["rasp"]["report_presigned_url_enabled"], true);
  EXPECT_EQ(j["volatile_path_components"].size(), 17u);
  EXPECT_EQ(j["volatile_path_components"][13]["anchors"], Json::array({"vfs", "dir"}));
  EXPECT_FALSE(j["config"].contains("config"));  // omitted when empty

  // Members come in the record's order.
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so `keys` lists members in the order ToJson wrote them.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  auto pos = [&](const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) - keys.begin();
  };
  EXPECT_EQ(keys.front(), "service_url");
  EXPECT_EQ(keys.back(), "upgrade_allowed_hosts");
  // firewall_config is written second to last, directly before the final upgrade_allowed_hosts.
  EXPECT_EQ(pos("firewall_config"), pos("upgrade_allowed_hosts") - 1);
  EXPECT_LT(pos("heartbeat_interval"), pos("scan_flush_time_secs"));
  EXPECT_LT(pos("buffer_size_bytes"), pos("protect"));
  EXPECT_LT(pos("s3"), pos("extension"));
  EXPECT_LT(pos("tcp_monitor"), pos("volatile_path_components"));

  s.heartbeat_use_api = false;  // a set optional is written even when false
  s.scan_depth_first = true;
  // The raw firewall JSON is embedded as a nested object, not a string, so its flush_time_s reads
  // back as the number 5.
  s.firewall.json = R"({"flush_time_s":5})";
  // Inserted as "b", "a" but written sorted, so the output array is ["a", "b"].
  s.sha256_blocklist = {"b", "a"};
  Json k = Serialise(s);
  EXPECT_EQ(k["heartbeat_use_api"], false);
  EXPECT_EQ(k["scan_depth_first"], true);
  EXPECT_EQ(k["firewall_config"]["flush_time_s"], 5);
  EXPECT_EQ(k["sha256_blocklist"], Json::array({"a", "b"}));
}

}  // namespace
}  // namespace sv
