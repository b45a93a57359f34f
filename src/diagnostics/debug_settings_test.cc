/*
 * Table tests of DecodeDebugSettings. One loop of named cases covers absent, null and empty input,
 * unknown members, wrong kinds and the clamp of cpu_profile_secs. A second test checks that every
 * bool field is read under its own JSON name. Error texts are compared exactly, so any change to
 * the wording in the decoder's messages must be mirrored here.
 */
#include "diagnostics/debug_settings.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sv::diagnostics {
namespace {

using nlohmann::json;

TEST(DebugSettingsTest, DecodesEveryMemberAndKeepsDefaultsForWrongKinds) {
  // Each case gives an input, the expected settings, and the exact errors in the order the decoder
  // emits them.
  struct Case {
    const char* name;
    std::optional<json> settings;
    DebugSettings want;
    std::vector<std::string> errors;
  };
  // Expected settings for cases that need more than the defaults; the other cases use {}, meaning
  // every switch false and no profile.
  DebugSettings top_and_cron;
  top_and_cron.include_top = true;
  top_and_cron.include_cron = true;
  DebugSettings profile;
  profile.cpu_profile_secs = 30;
  profile.include_firewall = true;
  DebugSettings clamped;
  clamped.cpu_profile_secs = kMaxCpuProfileSecs;
  // The "unknown" member in "two switches" shows that extra members are ignored without error.
  // "not an object" shows that a non-object yields exactly one error and no member is read.
  std::vector<Case> cases = {
      {"absent", std::nullopt, {}, {}},
      {"null", json(nullptr), {}, {}},
      {"empty", json::object(), {}, {}},
      {"two switches",
       json{{"include_top", true}, {"include_cron", true}, {"unknown", 1}},
       top_and_cron,
       {}},
      {"profile", json{{"cpu_profile_secs", 30}, {"include_firewall", true}}, profile, {}},
      {"string switch keeps default",
       json{{"include_top", "true"}, {"include_cron", true}},
       [] {
         // include_top stays false because its value is the string "true", while include_cron
         // still applies: one bad switch does not stop the others.
         DebugSettings s;
         s.include_cron = true;
         return s;
       }(),
       {"include_top: expected a boolean, got string"}},
      {"fraction profile",
       json{{"cpu_profile_secs", 1.5}},
       {},
       {"cpu_profile_secs: expected an integer, got number"}},
      {"negative profile",
       json{{"cpu_profile_secs", -4}},
       {},
       {"cpu_profile_secs: -4 is negative, read as 0"}},
      {"huge profile",
       json{{"cpu_profile_secs", 1000000}},
       clamped,
       {"cpu_profile_secs: 1000000 is above the limit, read as 300"}},
      {"not an object", json::array({1, 2}), {}, {"settings: expected an object, got array"}},
  };
  for (const Case& c : cases) {
    // Prints the case name alongside any failing expectation in the loop.
    SCOPED_TRACE(c.name);
    DecodedDebugSettings got = DecodeDebugSettings(c.settings);
    EXPECT_EQ(got.errors, c.errors);
    // Only the four fields that some case sets are compared; the remaining switches are covered by
    // the next test.
    EXPECT_EQ(got.settings.cpu_profile_secs, c.want.cpu_profile_secs);
    EXPECT_EQ(got.settings.include_top, c.want.include_top);
    EXPECT_EQ(got.settings.include_cron, c.want.include_cron);
    EXPECT_EQ(got.settings.include_firewall, c.want.include_firewall);
  }
}

TEST(DebugSettingsTest, EveryBooleanMemberIsReadByItsName) {
  // A name misspelled here is ignored as unknown, and a name misspelled in kBools is never looked
  // up. Either way, its field stays false and the loop below fails.
  const std::vector<std::string> names = {"include_protect",
                                          "include_protect_uids",
                                          "include_php",
                                          "include_memory",
                                          "include_kern_log",
                                          "include_firewall",
                                          "include_top",
                                          "include_io",
                                          "include_cron",
                                          "include_partitions",
                                          "include_ss",
                                          "include_connections",
                                          "include_netfilter_conn_track",
                                          "include_hosts_deny",
                                          "include_ipset_list",
                                          "publish_processes",
                                          "include_full_disk_cache",
                                          "purge_location_disk_cache",
                                          "purge_log_monitor",
                                          "include_cagefs",
                                          "include_visitor_cache_size",
                                          "include_temporary_blocking"};
  json all = json::object();
  // Every switch is sent as true, including the three that All() clears.
  for (const auto& n : names) all[n] = true;
  DecodedDebugSettings got = DecodeDebugSettings(all);
  EXPECT_TRUE(got.errors.empty());
  const DebugSettings& s = got.settings;
  // Fields are read directly, so two table rows pointing at the same member would leave the other
  // field false and fail here.
  for (bool v : {s.include_protect,
                 s.include_protect_uids,
                 s.include_php,
                 s.include_memory,
                 s.include_kern_log,
                 s.include_firewall,
                 s.include_top,
                 s.include_io,
                 s.include_cron,
                 s.include_partitions,
                 s.include_ss,
                 s.include_connections,
                 s.include_netfilter_conn_track,
                 s.include_hosts_deny,
                 s.include_ipset_list,
                 s.publish_processes,
                 s.include_full_disk_cache,
                 s.purge_location_disk_cache,
                 s.purge_log_monitor,
                 s.include_cagefs,
                 s.include_visitor_cache_size,
                 s.include_temporary_blocking}) {
    EXPECT_TRUE(v);
  }
  // Each wrong kind is named.
  json wrong = json::object();
  // The integer 1 is not a boolean, so each of the 22 names should give exactly one error. Only
  // the count is checked, not the texts.
  for (const auto& n : names) wrong[n] = 1;
  EXPECT_EQ(DecodeDebugSettings(wrong).errors.size(), names.size());
}

}  // namespace
}  // namespace sv::diagnostics
