/*
 * Exercises the settings command end to end. Each test builds a Harness holding a fake clock, a
 * fresh settings store, a MAC key registry and dependencies whose callbacks count or record their
 * calls. It runs one or more documents through TaskSettings::Handle and checks the stored record,
 * its serialised form, the callbacks and the queued response. The cases cover value kinds and
 * truncation, whole-group replacement for storage, key registry failures, merging of stored
 * groups, callback timing, the audit companion's file writes and the logger threshold.
 */
#include "commands/task_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/fake_clock.h"
#include "base/json_writer.h"
#include "core/logging.h"
#include "file/partitioned_bitmap.h"
#include "file/xattr_mac_keys.h"

namespace sv::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One isolated setup per test: a store, a registry and a temporary directory removed on
// destruction. storage_result sets what restart_storage returns, and storage_starts records each
// group it was given.
struct Harness {
  FakeClock clock;
  SettingsStore store;
  file::XattrMacKeyRegistry keys;
  std::shared_ptr<TaskSettingsDeps> deps = std::make_shared<TaskSettingsDeps>();
  int heartbeat_resets = 0;
  std::vector<S3Settings> storage_starts;
  Status storage_result;
  std::string tmp;

  Harness() {
    char tmpl[] = "/tmp/sv-settings-XXXXXX";
    // mkdtemp fills in the XXXXXX in place. The default auditd directory under it is not created
    // here, so writes there give directory_not_found unless a test creates it.
    tmp = mkdtemp(tmpl);
    deps->store = &store;
    deps->clock = &clock;
    deps->mac_keys = &keys;
    deps->reset_heartbeat = [this] { ++heartbeat_resets; };
    deps->restart_storage = [this](const S3Settings& s) {
      storage_starts.push_back(s);
      return storage_result;
    };
    deps->auditd_settings_path = tmp + "/auditd-default/settings.json";
  }
  ~Harness() { fs::remove_all(tmp); }

  // Runs the handler and returns the response it queued.
  TaskResponse Run(const nlohmann::json& settings) {
    // A minimal settings task; Handle queues its response on a fresh channel, which is drained
    // right away.
    TaskObj t;
    t.task = "settings";
    t.raw_trace = R"({"id":"tr"})";
    t.trace.id = "tr";
    t.settings = settings;
    Channel<TaskResponse> q(kResponseQueueCapacity);
    // A new handler per run shares the same deps, so the store and callbacks carry over between
    // runs of one Harness.
    TaskSettings h(deps);
    h.Handle(Context(), t, q);
    auto r = q.TryReceive();
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : TaskResponse{};
  }
};

// Base64 of n copies of c; the tests use the 32-byte default as a valid key and 31 bytes as a
// rejected one.
std::string Key(char c, size_t n = 32) { return Base64Encode(std::string(n, c)); }

// Each case gets its own Harness, so 250 is the record's starting truncate_limit and shows that
// the value was ignored; log_level checks that nothing else moved.
TEST(TaskSettings, ScalarKindsAndTruncation) {
  struct Case {
    const char* name;
    nlohmann::json settings;
    int64_t want_truncate_limit;
  } cases[] = {
      {"integer", {{"truncate_limit", 7}}, 7},
      {"string is the wrong kind", {{"truncate_limit", "7"}}, 250},
      {"fraction truncated", {{"truncate_limit", 7.9}}, 7},
      {"negative fraction toward zero", {{"truncate_limit", -3.5}}, -3},
      {"out of range ignored", {{"truncate_limit", 1e300}}, 250},
      {"boolean is the wrong kind", {{"truncate_limit", true}}, 250},
      {"null ignored", {{"truncate_limit", nullptr}}, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto before = h.store.Snapshot();
    TaskResponse r = h.Run(c.settings);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(h.store.Snapshot()->truncate_limit, c.want_truncate_limit);
    EXPECT_EQ(h.store.Snapshot()->log_level, before->log_level);
  }
}

// Comparing the whole serialised record, not only the field, shows that an ignored value changes
// nothing anywhere in the record.
TEST(TaskSettings, OnlyWrongKindTruncateLimitChangesNothing) {
  Harness h;
  const auto before = h.store.Snapshot();
  h.Run({{"truncate_limit", "7"}});
  const auto after = h.store.Snapshot();
  EXPECT_EQ(after->truncate_limit, before->truncate_limit);
  JsonWriter a, b;
  before->ToJson(a);
  after->ToJson(b);
  EXPECT_EQ(a.str(), b.str());
}

TEST(TaskSettings, BooleansStringsListsAndTimers) {
  Harness h;
  h.Run({{"use_statx", true},
         {"heartbeat_use_api", false},
         {"service_url", "https://example.test/agent/"},
         {"extension", "\\.php$"},
         {"sha256_blocklist", {"aa", 3, "bb"}},
         {"heartbeat_interval", 0},
         {"log_monitor_level", 6},
         {"unknown_key", 1}});
  auto s = h.store.Snapshot();
  EXPECT_TRUE(s->use_statx);
  EXPECT_EQ(s->heartbeat_use_api, false);
  EXPECT_EQ(s->service_url, "https://example.test/agent/");
  ASSERT_NE(s->derived.extension, nullptr);
  EXPECT_EQ(s->sha256_blocklist, (std::set<std::string>{"aa", "bb"}));
  // The command stored 0 and the defaults pass turned it into 300; the reset callback still fired
  // because the key was present.
  EXPECT_EQ(s->heartbeat_interval, 300) << "the defaults pass restores 300";
  EXPECT_EQ(h.heartbeat_resets, 1);
  EXPECT_EQ(s->derived.log_monitor_level, LogLevel::kDebug);
  // A second list adds to the first instead of replacing it.
  h.Run({{"sha256_blocklist", {"cc"}}});
  EXPECT_EQ(h.store.Snapshot()->sha256_blocklist, (std::set<std::string>{"aa", "bb", "cc"}));
}

TEST(TaskSettings, StorageGroupNeedsBothKeysAndReplacesWhole) {
  Harness h;
  // Without a secret key the storage client is never started and the stored group stays empty.
  h.Run({{"s3", {{"bucket", "b1"}, {"access_key", "AK"}}}});
  EXPECT_TRUE(h.storage_starts.empty());
  EXPECT_EQ(h.store.Snapshot()->s3.bucket, "");

  h.Run({{"s3", {{"bucket", "b2"}, {"access_key", "AK"}, {"secret_key", "SK"}, {"region", "r"}}}});
  ASSERT_EQ(h.storage_starts.size(), 1u);
  EXPECT_EQ(h.store.Snapshot()->s3.bucket, "b2");
  EXPECT_EQ(h.store.Snapshot()->s3.secret_key, "SK");

  // From here restart_storage fails, so the command is incomplete and the group from the second
  // run remains.
  h.storage_result = MakeAgentError("s3_client_error", "bad endpoint");
  TaskResponse r =
      h.Run({{"s3", {{"bucket", "b3"}, {"access_key", "AK2"}, {"secret_key", "SK2"}}}});
  EXPECT_FALSE(r.complete);
  EXPECT_EQ((*r.context)["error"], "s3_settings_failed");
  EXPECT_EQ(h.store.Snapshot()->s3.bucket, "b2") << "the old group stays";
}

TEST(TaskSettings, MacKeysBadKeyKeepsOldKeysAndEmptyListLeavesThem) {
  Harness h;
  // Installs one valid key so that later cases can be checked against it; the pool pointer
  // returned for timestamp 200 identifies it.
  TaskResponse ok = h.Run({{"xattr_mac", {{"keys", {{{"key", Key('a')}, {"epoch", 100}}}}}}});
  EXPECT_TRUE(ok.complete);
  ASSERT_EQ(h.keys.size(), 1u);
  auto pool = h.keys.PoolForTimestamp(200);
  ASSERT_NE(pool, nullptr);

  struct Case {
    const char* name;
    nlohmann::json group;
    bool complete;
  } cases[] = {
      {"31-byte key", {{"keys", {{{"key", Key('b', 31)}, {"epoch", 200}}}}}, false},
      {"zero epoch", {{"keys", {{{"key", Key('b')}, {"epoch", 0}}}}}, false},
      {"element not an object", {{"keys", {1}}}, false},
      {"not base64", {{"keys", {{{"key", "%%%"}, {"epoch", 5}}}}}, false},
      {"empty list", {{"keys", nlohmann::json::array()}}, true},
      {"keys not a list", {{"keys", "x"}}, true},
  };
  // The cases run in order against the same Harness, and each must leave only the first key
  // installed, whether it failed or changed nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskResponse r = h.Run({{"xattr_mac", c.group}});
    EXPECT_EQ(r.complete, c.complete);
    if (!c.complete) {
      ASSERT_TRUE(r.context.has_value());
      EXPECT_EQ((*r.context)["error"], "xattr_mac_settings_failed");
      EXPECT_TRUE(r.send_to_cloud);
    }
    EXPECT_EQ(h.keys.size(), 1u);
    EXPECT_EQ(h.keys.PoolForTimestamp(300), pool) << "the installed key stays";
  }
}

TEST(TaskSettings, PublishResultErrorOnly) {
  Harness h;
  // Success with the flag set keeps the response local; the second run shows that a failure is
  // sent despite the flag.
  TaskResponse quiet = h.Run({{"publish_result_error_only", true}, {"truncate_limit", 5}});
  EXPECT_TRUE(quiet.complete);
  EXPECT_FALSE(quiet.send_to_cloud);
  TaskResponse loud = h.Run({{"publish_result_error_only", true},
                             {"xattr_mac", {{"keys", {{{"key", Key('c', 31)}, {"epoch", 1}}}}}}});
  EXPECT_FALSE(loud.complete);
  EXPECT_TRUE(loud.send_to_cloud);
}

// Two runs show merging: sample_rate from the first survives the second, which changes only
// refresh_msec.
TEST(TaskSettings, GroupsOfLaterSubsystemsAreStoredAndMerged) {
  Harness h;
  h.Run({{"fchange_monitor", {{"sample_rate", 0.5}, {"refresh_msec", 10}}}});
  h.Run({{"fchange_monitor", {{"refresh_msec", 20}}}, {"firewall", {{"flush_time_s", 45}}}});
  auto s = h.store.Snapshot();
  auto fc = nlohmann::json::parse(s->fchange_monitor.json);
  EXPECT_EQ(fc["sample_rate"], 0.5);
  EXPECT_EQ(fc["refresh_msec"], 20);
  EXPECT_EQ(s->firewall.flush_time_s, 45);
}

TEST(TaskSettings, ProtectChangeToldAfterTheRecordHoldsTheNewGroup) {
  Harness h;
  std::vector<std::string> seen;  // the stored group at the moment of each call
  // Reads the store inside the callback, showing that it is called after the record already holds
  // the new group.
  h.deps->protect_changed = [&] { seen.push_back(h.store.Snapshot()->protect.received); };
  h.Run({{"protect", {{"long_running_secs", 30}}}});
  h.Run({{"truncate_limit", 5}});
  // A protect member that is not an object neither changes the group nor calls the callback, so
  // only two calls are recorded.
  h.Run({{"protect", "not an object"}});
  h.Run({{"protect", {{"long_running_secs", 31}}}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(seen[0])["long_running_secs"], 30);
  EXPECT_EQ(nlohmann::json::parse(seen[1])["long_running_secs"], 31);
}

TEST(TaskSettings, ProcessMonitorGroupDecodedOverTheStoredOneAndTheMonitorTold) {
  Harness h;
  std::vector<std::pair<ProcessMonitorSettings, bool>> told;
  h.deps->process_monitor = [&](const ProcessMonitorSettings& s, bool rearm) {
    told.emplace_back(s, rearm);
  };
  // In the first run, 1500.9 truncates to a positive refresh period, so the monitor is told to
  // re-arm; the non-string 7 in the user list is dropped.
  h.Run({{"process_monitor",
          {{"enabled", true},
           {"refresh_msec", 1500.9},
           {"report_exclude_users", {"www", 7, "nobody"}},
           {"report_high_cpu_over", 12.5},
           {"resolve_process_hash", true},
           {"cache_size", 7},
           {"future_member", {{"x", 1}}}}}});
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].second);
  // Wrong kinds leave the stored values; absent members keep theirs; unknown ones are ignored
  // but kept for the serialised record.
  h.Run({{"process_monitor",
          {{"enabled", "no"},
           {"refresh_msec", 0},
           {"cache_size", "9"},
           {"report_exclude_users", "root"},
           {"hydrate_state_from_stat", true}}}});
  // In the second run the wrong kinds leave enabled, cache_size and the user list as stored, while
  // refresh_msec 0 is a number and replaces 1500.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_FALSE(told[1].second);  // a refresh period of 0 does not re-arm the timer
  const ProcessMonitorSettings& pm = h.store.Snapshot()->process_monitor;
  EXPECT_TRUE(pm.enabled);
  EXPECT_EQ(pm.refresh_msec, 0);  // a number, so it replaced the stored one
  EXPECT_EQ(pm.cache_size, 7);
  EXPECT_EQ(pm.report_exclude_users, (std::vector<std::string>{"www", "nobody"}));
  EXPECT_DOUBLE_EQ(pm.report_high_cpu_over, 12.5);
  EXPECT_TRUE(pm.resolve_process_hash);
  EXPECT_TRUE(pm.hydrate_state_from_stat);
  EXPECT_EQ(told[1].first.cache_size, 7);
  // Settings without the group do not tell the monitor.
  h.Run({{"truncate_limit", 5}});
  // The truncate_limit run did not call the monitor, and the serialised record holds decoded and
  // unknown members alike.
  EXPECT_EQ(told.size(), 2u);
  JsonWriter w;
  h.store.Snapshot()->ToJson(w);
  const nlohmann::json written = nlohmann::json::parse(w.str())["process_monitor"];
  EXPECT_EQ(written["cache_size"], 7);
  EXPECT_EQ(written["enabled"], true);
  EXPECT_EQ(written["future_member"]["x"], 1);
}

// The record as ToJson writes it, parsed back for member access.
nlohmann::json Serialised(const SorvelSettings& s) {
  JsonWriter w;
  s.ToJson(w);
  return nlohmann::json::parse(w.str());
}

// Each group goes to a fresh Harness and is checked in the serialised record, then is sent as read
// to a second Harness, which must serialise it identically. The firewall group is serialised under
// firewall_config.
TEST(TaskSettings, EveryGroupIsKeptWholeAndTheRecordRoundTrips) {
  struct Case {
    const char* group;       // as the settings command names it
    const char* serialised;  // as the record writes it
    nlohmann::json sent;
  } cases[] = {
      {"protect",
       "protect",
       {{"port", 1722},
        {"backtrace_size_limit", 9},
        {"signal_processing_enabled", true},
        {"exclude_functions", {"exec", "system"}},
        {"upload_exclusion_regex", "\\.log$"},
        {"signal_rules", {{"version", "7"}, {"rules", {{{"id", 1}}}}}},
        {"rasp",
         {{"enabled", true},
          {"report_presigned_url_max_per_min_global", 50},
          {"functions", {"eval"}},
          {"visitor_cache", {{"enabled", true}, {"max_size", 100}}},
          {"on_disk", {{"enabled", false}}}}}}},
      {"zolta",
       "zolta",
       {{"enabled", true},
        {"command_port", 7000},
        {"rules_url", "https://rules.example/r.json"},
        {"rules_sha256", std::string(64, 'a')},
        {"debug_dump_interval", 30}}},
      {"auditd",
       "auditd",
       {{"enabled", true},
        {"static_rules", false},
        {"sample_rate", 0.25},
        {"max_concurrent_syncs", 3},
        {"package_settings", {{"log_level", "debug"}}}}},
      {"tcp_monitor",
       "tcp_monitor",
       {{"enabled", true},
        {"time_between_scans_sec", 5},
        {"max_tolerable_connections", 9},
        {"truncate_limit", 4}}},
      {"process_monitor", "process_monitor", {{"refresh_msec", 1000}, {"cache_size", 7}}},
      {"fchange_monitor", "fchange_monitor", {{"sample_rate", 0.5}, {"batch_size", 10}}},
      {"scan_throttling", "scan_throttling", {{"max_requests_per_second", 100}}},
      {"auto_remediation", "auto_remediation", {{"quarantine_enabled", true}}},
      {"reported_location_cache_v2",
       "reported_location_cache_v2",
       {{"enabled", true}, {"soft_limit", 10}, {"high_throughput_ttl_secs", 60}}},
      {"firewall", "firewall_config", {{"flush_time_s", 45}, {"enabled", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    Harness first;
    EXPECT_TRUE(first.Run({{c.group, c.sent}}).complete);
    const nlohmann::json written = Serialised(*first.store.Snapshot())[c.serialised];
    // Every member sent is in the record as sent, nested ones included.
    for (auto it = c.sent.begin(); it != c.sent.end(); ++it) {
      SCOPED_TRACE(it.key());
      ASSERT_TRUE(written.contains(it.key()));
      // Nested objects are compared member by member because the record may add defaults beside
      // them, as rasp gains report_presigned_url_enabled.
      if (it.value().is_object()) {
        for (auto m = it.value().begin(); m != it.value().end(); ++m) {
          EXPECT_EQ(written[it.key()][m.key()], m.value()) << m.key();
        }
      } else {
        EXPECT_EQ(written[it.key()], it.value());
      }
    }
    // The record, read back as settings, gives the same group.
    Harness second;
    // Feeding the written group back must reproduce it exactly: nothing added, lost or changed.
    EXPECT_TRUE(second.Run({{c.group, written}}).complete);
    EXPECT_EQ(Serialised(*second.store.Snapshot())[c.serialised], written);
  }
}

TEST(TaskSettings, ProtectionGroupUpdatesRaspMemberByMember) {
  Harness h;
  h.Run(
      {{"protect",
        {{"backtrace_size_limit", 9},
         {"terminate_orphans", true},
         {"rasp", {{"enabled", true}, {"visitor_cache", {{"enabled", true}, {"max_size", 5}}}}}}}});
  // The second run leaves out backtrace_size_limit and terminate_orphans and sends a partial
  // visitor_cache. The protect rule merges rasp and visitor_cache member by member, so enabled
  // stays, max_size becomes 6 and functions is added, while backtrace_size_limit resets to 3.
  h.Run({{"protect",
          {{"port", 1800},
           {"rasp", {{"functions", {"eval"}}, {"visitor_cache", {{"max_size", 6}}}}}}}});
  const nlohmann::json p = Serialised(*h.store.Snapshot())["protect"];
  EXPECT_EQ(p["port"], 1800);
  EXPECT_EQ(p["terminate_orphans"], true);
  EXPECT_EQ(p["backtrace_size_limit"], 3) << "a group without it sets it back to 3";
  EXPECT_EQ(p["rasp"]["enabled"], true);
  EXPECT_EQ(p["rasp"]["functions"], nlohmann::json({"eval"}));
  EXPECT_EQ(p["rasp"]["visitor_cache"]["enabled"], true);
  EXPECT_EQ(p["rasp"]["visitor_cache"]["max_size"], 6);
  EXPECT_EQ(p["rasp"]["report_presigned_url_enabled"], true) << "the default still applies";
}

TEST(TaskSettings, HighThroughputWindowFollowsTheLocationCacheGroup) {
  FakeClock clock;
  Context life = Context::Background(clock).WithCancel();
  // A real bitmap whose window the callback sets; it starts at the default window.
  PartitionedBitmap bitmap(kDefaultHighThroughputWindow, clock, life);
  Harness h;
  h.deps->set_high_throughput_window = [&](Duration w) { bitmap.SetTimeWindow(w); };
  struct Case {
    const char* name;
    nlohmann::json group;
    Duration want;
  } cases[] = {
      {"seconds", {{"high_throughput_ttl_secs", 60}}, 60s},
      {"absent leaves it", {{"enabled", true}}, 60s},
      {"wrong kind leaves it", {{"high_throughput_ttl_secs", "90"}}, 60s},
      {"fraction truncated", {{"high_throughput_ttl_secs", 90.7}}, 90s},
      {"zero is the default", {{"high_throughput_ttl_secs", 0}}, kDefaultHighThroughputWindow},
      {"set again", {{"high_throughput_ttl_secs", 30}}, 30s},
      {"out of range is the default",
       {{"high_throughput_ttl_secs", 1e300}},
       kDefaultHighThroughputWindow},
  };
  // The cases share one Harness and bitmap and run in order, so each expected window depends on
  // the case before it: the absent and wrong-kind cases keep the 60 s set by the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(h.Run({{"reported_location_cache_v2", c.group}}).complete);
    EXPECT_EQ(bitmap.TimeWindow(), c.want);
  }
  bitmap.Close();
}

TEST(TaskSettings, AuditdPackageSettingsWrittenOnlyToCleanPaths) {
  Harness h;
  fs::create_directories(h.tmp + "/auditd-default");
  fs::create_directories(h.tmp + "/data");
  fs::create_directories(h.tmp + "/real");
  // link points at real; writing through it must fail and leave real empty.
  fs::create_symlink(h.tmp + "/real", h.tmp + "/link");
  int inits = 0;
  h.deps->auditd_init = [&] { ++inits; };
  h.Run({{"auditd",
          {{"max_concurrent_syncs", 9},
           {"package_settings", {{"data_directory", h.tmp + "/data"}, {"x", 1}}}}}});
  EXPECT_EQ(h.store.Snapshot()->auditd.max_concurrent_syncs, 9);
  for (std::string p : {h.tmp + "/auditd-default/settings.json", h.tmp + "/data/settings.json"}) {
    SCOPED_TRACE(p);
    std::ifstream in(p);
    ASSERT_TRUE(in.good());
    auto doc = nlohmann::json::parse(in);
    EXPECT_EQ(doc["x"], 1);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // Two files were written, yet the companion was asked to re-init once.
  EXPECT_EQ(inits, 1);

  struct Case {
    const char* name;
    std::string dir;
    std::string file;
  } bad[] = {
      {"relative", "data", "settings.json"},
      {"dot-dot", h.tmp + "/data/../real", "settings.json"},
      {"symlinked directory", h.tmp + "/link", "settings.json"},
      {"name with slash", h.tmp + "/data", "../real/x.json"},
  };
  // Each bad path is refused by WriteAuditdSettingsFile itself: by the lexical checks for the
  // relative, dot-dot and slash-in-name cases, and by O_NOFOLLOW for the symlinked directory.
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(WriteAuditdSettingsFile(c.dir, c.file, "{}").ok());
  }
  // None of the refused paths wrote anything under real.
  EXPECT_FALSE(fs::exists(h.tmp + "/real/settings.json"));
  EXPECT_FALSE(fs::exists(h.tmp + "/real/x.json"));
  // A clean path whose directory is missing gives the code that Apply skips without logging.
  EXPECT_EQ(WriteAuditdSettingsFile(h.tmp + "/missing", "s.json", "{}").error().code,
            "directory_not_found");
}

TEST(TaskSettings, LogLevelSetsTheLoggerThreshold) {
  Harness h;
  AgentLogger logger;
  h.deps->logger = &logger;
  // log_level 6 maps to debug and 3 to error, and the threshold follows each command.
  h.Run({{"log_level", 6}});
  EXPECT_EQ(logger.Threshold(), LogLevel::kDebug);
  h.Run({{"log_level", 3}});
  EXPECT_EQ(logger.Threshold(), LogLevel::kError);
}

}  // namespace
}  // namespace sv::commands
