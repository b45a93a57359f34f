/*
 * Tests for ConfigReplySet and the reply encoders. The fixture feeds the set from Source, which
 * copies the current stats_interval_ and can run a one-shot hook in the middle of a rebuild's
 * settings read. That hook stands in for a change that races with a rebuild. The tests check how
 * often the settings are read, how ids grow, the short record, change tracking under concurrency,
 * the exact encoded members, the mapping from SorvelSettings, and when the opcache decider is
 * asked.
 */
#include "protect/config_reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "core/settings.h"

namespace sv::protect {
namespace {

using nlohmann::json;

class ConfigReplySetTest : public ::testing::Test {
 protected:
  // replies_ is declared after the fields Source reads, so they exist before it is built. The
  // lambda only runs later, when a reply triggers a rebuild.
  ConfigReplySetTest() : replies_([this] { return Source(); }, clock_) {}

  // source_calls_ counts settings reads, so a test can prove that replies reuse the encoded set
  // instead of rebuilding. The hook is moved out and cleared before it runs, so only the next
  // rebuild runs it, and only once.
  ProtectReplySettings Source() {
    ++source_calls_;
    ProtectReplySettings s;
    s.stats_interval = stats_interval_;
    s.config_refresh_interval = 600;
    if (during_source_) {
      auto hook = std::move(during_source_);
      during_source_ = nullptr;
      hook();
    }
    return s;
  }
  json Reply(ReplyChannel ch, int64_t id) {
    return json::parse(replies_.ReplyFor(ch, id, "fpm-fcgi", "8.2.1"));
  }

  FakeClock clock_;
  // Atomic because the concurrency test writes it from the main thread while reader threads'
  // rebuilds read it in Source.
  std::atomic<int64_t> stats_interval_{60};
  int source_calls_ = 0;
  std::function<void()> during_source_;
  ConfigReplySet replies_;
};

// The first reply rebuilds because requested_ starts at 1 and nothing is built yet. With previous
// id 0 the id is max(1577836800, 1) = 1577836800.
TEST_F(ConfigReplySetTest, EncodesOnceAndAnswersCurrentIdWithShortRecord) {
  EXPECT_EQ(replies_.ConfigId(), 0);
  json full = Reply(ReplyChannel::kStream, 0);
  const int64_t id = replies_.ConfigId();
  EXPECT_EQ(id, 1577836800);  // the fake clock's wall time in seconds
  EXPECT_EQ(full["config_id"], id);
  EXPECT_EQ(full["rinit_enabled"], false);
  EXPECT_TRUE(full["hook_rasp_functions"].is_null());
  // A module that already holds the current id gets only {"config_id": id}, on both channels.
  EXPECT_EQ(Reply(ReplyChannel::kStream, id), json({{"config_id", id}}));
  EXPECT_EQ(Reply(ReplyChannel::kUdp, id), json({{"config_id", id}}));
  // Any other id gets the full UDP reply, which lacks the stream-only rinit_enabled. All of these
  // replies came from a single settings read.
  json udp = Reply(ReplyChannel::kUdp, id - 1);
  EXPECT_FALSE(udp.contains("rinit_enabled"));
  EXPECT_EQ(udp["stats_interval_secs"], 60);
  EXPECT_EQ(source_calls_, 1);
  EXPECT_EQ(replies_.Rebuilds(), 1u);
}

// Traced: first = 1577836800. A rebuild in the same second gives max(first, first + 1) = first +
// 1. With the clock moved back to 1000 s it gives max(1000, first + 2) = first + 2. With the clock
// at first + 100 it gives max(first + 100, first + 3) = first + 100.
TEST_F(ConfigReplySetTest, EveryRebuildGetsAHigherIdEvenWithinOneSecondOrWhenTimeGoesBack) {
  Reply(ReplyChannel::kUdp, 0);
  const int64_t first = replies_.ConfigId();
  stats_interval_ = 61;
  replies_.MarkDirty();
  json second = Reply(ReplyChannel::kUdp, first);
  EXPECT_EQ(second["config_id"], first + 1);
  EXPECT_EQ(second["stats_interval_secs"], 61);
  clock_.SetWall(WallTime(std::chrono::seconds(1000)));
  stats_interval_ = 62;
  replies_.MarkDirty();
  json third = Reply(ReplyChannel::kUdp, first + 1);
  EXPECT_EQ(third["config_id"], first + 2);
  EXPECT_EQ(third["stats_interval_secs"], 62);
  clock_.SetWall(WallTime(std::chrono::seconds(1577836800 + 100)));
  replies_.MarkDirty();
  EXPECT_EQ(Reply(ReplyChannel::kUdp, 0)["config_id"], 1577836800 + 100);
}

// The hook runs after Source has already copied 60. It then sets 99 and marks dirty again. The
// rebuild in progress therefore answers 60, and its recorded generation must be the one seen
// before the read. That way the second mark still forces a third rebuild, which reads 99.
TEST_F(ConfigReplySetTest, ChangeMarkedWhileSettingsAreReadIsNotLost) {
  Reply(ReplyChannel::kUdp, 0);
  // The change lands after the rebuild has read the settings: the next reply rebuilds again.
  during_source_ = [this] {
    stats_interval_ = 99;
    replies_.MarkDirty();
  };
  replies_.MarkDirty();
  EXPECT_EQ(Reply(ReplyChannel::kUdp, 0)["stats_interval_secs"], 60);
  EXPECT_EQ(Reply(ReplyChannel::kUdp, 0)["stats_interval_secs"], 99);
  EXPECT_EQ(replies_.Rebuilds(), 3u);
}

// Three readers always send module id 0, so each gets a full reply carrying the id. They check
// that it never decreases while the main thread marks dirty 100 times.
TEST_F(ConfigReplySetTest, ConcurrentReadersNeverSeeTheIdGoBack) {
  std::vector<std::thread> readers;
  std::atomic<bool> stop{false};
  std::atomic<bool> went_back{false};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!stop) {
        const int64_t id =
            json::parse(replies_.ReplyFor(ReplyChannel::kUdp, 0, "cli", "8.2"))["config_id"];
        if (id < last) went_back = true;
        last = id;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    stats_interval_ = i;
    replies_.MarkDirty();
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(went_back);
  // After the last mark (i = 99), the next reply must carry 99: no mark is lost, even with
  // rebuilds racing the readers.
  EXPECT_EQ(Reply(ReplyChannel::kUdp, 0)["stats_interval_secs"], 99);
}

// With default settings, only config_id, functions_to_watch and on_disk_rasp are written. False,
// zero and empty members are left out, and file stays "" while on-disk protection is off.
TEST(ConfigReplyEncodingTest, RecordsHaveTheirExactMembers) {
  ProtectReplySettings s;
  EXPECT_EQ(EncodeSettingsForProtectUDP(s, 5, false),
            R"({"config_id":5,"functions_to_watch":[],)"
            R"("on_disk_rasp":{"enabled":false,"dir":"","file":""}})");
  EXPECT_EQ(EncodeModuleResponseNoChange(7), R"({"config_id":7})");
  s.remediation_enabled = true;
  s.config_refresh_interval = 600;
  s.stats_interval = 60;
  s.agent_id = "agent-1";
  s.functions_to_watch = {{"exec", true, false, true}};
  s.on_disk_enabled = true;
  s.on_disk_dir = "/var/lib/sorvel-agent/share/sorvel-protect";
  s.rasp_ruleset_version = "3";
  s.hook_rasp_functions_json = R"(["system"])";
  s.module_settings_json = R"({"k":1})";
  // The exact member order is fixed. file becomes "loader.php" because on-disk protection is on
  // and on_disk_file is empty. opcache_invalidate appears only because the flag is true. The
  // stream-only members are absent from the UDP record.
  EXPECT_EQ(EncodeSettingsForProtectUDP(s, 9, true),
            R"({"remediation_enabled":true,"config_refresh_interval_secs":600,)"
            R"("stats_interval_secs":60,"config_id":9,"agent_id":"agent-1",)"
            R"("functions_to_watch":[{"name":"exec","generate_signal":true,)"
            R"("generate_backtrace":false,"wait_for_response":true}],)"
            R"("on_disk_rasp":{"enabled":true,"dir":"/var/lib/sorvel-agent/share/sorvel-protect",)"
            R"("file":"loader.php","opcache_invalidate":true}})");
  // With the flag false, opcache_invalidate is absent. rinit_enabled stays false although a
  // ruleset version is set. The raw JSON strings are embedded as JSON values, not as quoted
  // strings.
  json stream = json::parse(EncodeSettingsForProtect(s, 9, false));
  EXPECT_FALSE(stream["on_disk_rasp"].contains("opcache_invalidate"));
  EXPECT_EQ(stream["rinit_enabled"], false);
  EXPECT_EQ(stream["rasp_ruleset_version"], "3");
  EXPECT_EQ(stream["hook_rasp_functions"], json::array({"system"}));
  EXPECT_EQ(stream["settings"], json({{"k", 1}}));
}

// The protect group's intervals are written under the _secs names, and the agent id is passed
// through unchanged.
TEST(ConfigReplyEncodingTest, SettingsRecordFeedsTheReply) {
  SorvelSettings settings;
  settings.protect.config_refresh_interval = 900;
  settings.protect.stats_interval = 30;
  ProtectReplySettings s = ProtectReplySettingsFrom(settings, "a-1");
  json j = json::parse(EncodeSettingsForProtectUDP(s, 1, false));
  EXPECT_EQ(j["config_refresh_interval_secs"], 900);
  EXPECT_EQ(j["stats_interval_secs"], 30);
  EXPECT_EQ(j["agent_id"], "a-1");
}

// Checks how the received protect JSON maps to the reply. The received key
// stats_interval_force_multipler is written as stats_interval_force_multiplier 7. The non-numeric
// max_filepath_len_in_json is dropped rather than failing the build. A non-object
// functions_to_watch entry is skipped, and a missing generate_backtrace defaults to false.
// send_self_mutation, being false, is omitted. The combined on-disk flag is still false here
// although rasp and on_disk are enabled.
TEST(ConfigReplyEncodingTest, ReceivedProtectGroupFeedsEveryReplyMember) {
  SorvelSettings settings;
  settings.protect.config_refresh_interval = 600;
  settings.protect.stats_interval = 60;
  settings.protect.received = R"({
    "remediation_enabled": true, "send_self_deletion": true, "send_self_mutation": false,
    "long_running_secs": 30, "user_function_sample_timeout_secs": 4,
    "mod_create_mutate_count": 5, "mod_high_risk_count": 6,
    "stats_interval_force_multipler": 7, "stats_interval_fail_multiplier": 8,
    "max_bytes_in_json": 9, "max_included_file_str_len": 10, "max_string_len_in_json": 11,
    "max_filepath_len_in_json": "not a number",
    "functions_to_watch": [{"name": "exec", "generate_signal": true, "wait_for_response": true},
                           "not an object"],
    "rasp": {"enabled": true, "module_settings": {"k": 1}, "functions": ["system"],
             "rinit_eval": {"enabled": true, "ruleset_version": "r7"},
             "on_disk": {"enabled": true}}})";
  ProtectReplySettings s = ProtectReplySettingsFrom(settings, "a-1");
  json udp = json::parse(EncodeSettingsForProtectUDP(s, 3, false));
  EXPECT_EQ(udp, json::parse(R"({
    "remediation_enabled": true, "send_self_deletion": true, "long_running_secs": 30,
    "user_function_sample_timeout_secs": 4, "mod_create_mutate_count": 5,
    "mod_high_risk_count": 6, "config_refresh_interval_secs": 600, "stats_interval_secs": 60,
    "stats_interval_force_multiplier": 7, "stats_interval_fail_multiplier": 8,
    "max_bytes_in_json": 9, "max_included_file_str_len": 10, "max_string_len_in_json": 11,
    "config_id": 3, "agent_id": "a-1",
    "functions_to_watch": [{"name": "exec", "generate_signal": true,
                            "generate_backtrace": false, "wait_for_response": true}],
    "on_disk_rasp": {"enabled": false, "dir": "", "file": ""}})"));
  json stream = json::parse(EncodeSettingsForProtect(s, 3, false));
  EXPECT_EQ(stream["rasp_ruleset_version"], "r7");
  EXPECT_EQ(stream["hook_rasp_functions"], json::array({"system"}));
  EXPECT_EQ(stream["settings"], json({{"k", 1}}));

  // Without rinit evaluation no hooks are sent; with RASP off no module settings.
  settings.protect.received =
      R"({"rasp": {"enabled": false, "module_settings": {"k": 1}, "functions": ["system"]}})";
  // functions_to_watch is still written, as an empty array, when nothing is watched.
  json off =
      json::parse(EncodeSettingsForProtect(ProtectReplySettingsFrom(settings, ""), 3, false));
  EXPECT_TRUE(off["hook_rasp_functions"].is_null());
  EXPECT_FALSE(off.contains("settings"));
  EXPECT_FALSE(off.contains("rasp_ruleset_version"));
  EXPECT_EQ(off["functions_to_watch"], json::array());
}

// The decider answers true on its first call and false afterwards. While on-disk protection is off
// it is never asked.
TEST(ConfigReplyInvalidateTest, DeciderAskedOnlyWhenOnDiskProtectionWasEnabled) {
  CounterCapture counters;
  FakeClock clock;
  bool on_disk = false;
  int asked = 0;
  ConfigReplySet replies(
      [&] {
        ProtectReplySettings s;
        s.on_disk_enabled = on_disk;
        s.on_disk_dir = "/d";
        return s;
      },
      clock, [&](std::string_view, std::string_view) { return ++asked <= 1; });
  json r = json::parse(replies.ReplyFor(ReplyChannel::kUdp, 0, "cli", "8.2"));
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(r["on_disk_rasp"]["enabled"]);
  on_disk = true;
  replies.MarkDirty();
  // Once on-disk protection is on, it is asked for every full reply on either channel. The UDP
  // reply (first call, true) carries opcache_invalidate and counts "sent". The stream reply
  // (second call, false) omits it and counts "suppressed".
  r = json::parse(replies.ReplyFor(ReplyChannel::kUdp, 0, "cli", "8.2"));
  EXPECT_EQ(r["on_disk_rasp"]["opcache_invalidate"], true);
  r = json::parse(replies.ReplyFor(ReplyChannel::kStream, 0, "cli", "8.2"));
  EXPECT_FALSE(r["on_disk_rasp"].contains("opcache_invalidate"));
  EXPECT_EQ(counters.Count("protect_opcache_invalidate_sent"), 1);
  EXPECT_EQ(counters.Count("protect_opcache_invalidate_suppressed"), 1);
}

}  // namespace
}  // namespace sv::protect
