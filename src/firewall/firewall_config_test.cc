/*
 * Exercises ParseFirewallPayload, Normalized, the tier lookups and RedactedUrl on literal JSON
 * payloads. Tests check the raw parsed values where truncation or clamping shows, then the
 * normalized copy, so the lenient reading and the later bounding are pinned down separately.
 */
#include "firewall/firewall_config.h"

#include <gtest/gtest.h>

#include "firewall/firewall_error.h"

namespace sv::firewall {
namespace {

// Records a parse failure without stopping the test and returns an empty ParsedPayload, so the
// caller's own expectations still run and fail visibly.
ParsedPayload Parse(const char* text) {
  Result<ParsedPayload> p = ParseFirewallPayload(nlohmann::json::parse(text));
  EXPECT_TRUE(p.ok());
  return p.ok() ? p.value() : ParsedPayload{};
}

// Arrays, null, numbers and strings all fail with the same fixed message; an empty object parses
// and sets no presence flag.
TEST(FirewallConfig, OnlyNonObjectsAreRejected) {
  for (const char* bad : {"[]", "null", "3", "\"x\""}) {
    SCOPED_TRACE(bad);
    Result<ParsedPayload> p = ParseFirewallPayload(nlohmann::json::parse(bad));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(ErrorMessage(p.error()), "expected map[string]interface{} payload");
  }
  ParsedPayload empty = Parse("{}");
  EXPECT_FALSE(empty.HasStoredValues());
  EXPECT_FALSE(empty.has_state_hash);
}

// Every member has a JSON type other than the one the parser takes, so no flag is set and the
// directives object yields no directives.
TEST(FirewallConfig, MembersOfTheWrongTypeCountAsAbsent) {
  ParsedPayload p = Parse(
      R"({"enabled":"yes","state_hash":5,"temporary_blocking":[],"flood_protection":"x",
          "truncate_limit":"10","flush_time_s":null,"command_timeout_s":true,"directives":{}})");
  EXPECT_FALSE(p.HasStoredValues());
  EXPECT_FALSE(p.has_state_hash);
  EXPECT_TRUE(p.config.directives.empty());
}

// First payload: 5.9 becomes 5, which Normalized raises to the floor 10; 0 takes the default 1000;
// 900 is capped at 600. Second: huge magnitudes clamp to the int64 limits, the unsigned maximum to
// INT64_MAX, and -2.7 truncates to -2.
TEST(FirewallConfig, NumbersAreTruncatedClampedAndNormalized) {
  ParsedPayload p =
      Parse(R"({"enabled":true,"truncate_limit":0,"flush_time_s":5.9,"command_timeout_s":900})");
  EXPECT_EQ(p.config.flush_time_s, 5);
  FirewallConfig n = Normalized(p.config);
  EXPECT_EQ(n.truncate_limit, 1000);
  EXPECT_EQ(n.flush_time_s, 10);
  EXPECT_EQ(n.command_timeout_s, 600);

  p = Parse(
      R"({"truncate_limit":1e300,"flush_time_s":-1e300,"command_timeout_s":18446744073709551615,
               "directives":[{"directive":"add","ttl_mins":1e30,"priority":-2.7}]})");
  EXPECT_EQ(p.config.truncate_limit, INT64_MAX);
  EXPECT_EQ(p.config.flush_time_s, INT64_MIN);
  EXPECT_EQ(p.config.command_timeout_s, INT64_MAX);
  ASSERT_EQ(p.config.directives.size(), 1u);
  // Minutes stay small enough to become seconds without overflow.
  EXPECT_EQ(p.config.directives[0].ttl_mins, INT64_MAX / 60);
  EXPECT_EQ(p.config.directives[0].priority, -2);
  n = Normalized(p.config);
  EXPECT_EQ(n.truncate_limit, 5000);
  // INT64_MIN for the flush time takes the default 60, not the floor 10.
  EXPECT_EQ(n.flush_time_s, 60);
  EXPECT_EQ(n.command_timeout_s, 600);
}

// Only 443 survives: 0 and 70000 are out of range, "x" is no port, 80 and 22 lack a positive
// threshold, and "9" is a string. The non-object tier is dropped, the rest sort by priority, and a
// non-numeric threshold reads as 0.
TEST(FirewallConfig, FloodProtectionAndTiers) {
  ParsedPayload p = Parse(R"({"flood_protection":{"enabled":true,"mode":"BLOCK",
      "port_thresholds":{"443":100,"0":5,"70000":5,"x":5,"80":0,"22":-1,"8080":"9"},
      "tiers":[{"priority":1,"ipv4":["a","",3],"thresholds":{"flood_concurrent":"x"}},
               "junk",
               {"priority":9,"ipv6":["b"],"thresholds":{"flood_concurrent":100}}]}})");
  ASSERT_TRUE(p.has_flood_protection);
  const FloodProtectionConfig& f = p.config.flood_protection;
  EXPECT_EQ(f.port_thresholds, (std::map<int, int64_t>{{443, 100}}));
  ASSERT_EQ(f.tiers.size(), 2u);
  EXPECT_EQ(f.tiers[0].priority, 9);  // highest first
  EXPECT_EQ(f.tiers[1].ipv4, (std::vector<std::string>{"a"}));
  EXPECT_EQ(f.tiers[1].thresholds.at("flood_concurrent"), 0);
  EXPECT_TRUE(f.ContainsKey("b"));
  EXPECT_FALSE(f.ContainsKey("B"));
  FirewallConfig n = Normalized(p.config);
  // "BLOCK" is not the exact word "block", so the normalized mode is "log".
  EXPECT_EQ(n.flood_protection.mode, "log");
  EXPECT_FALSE(n.flood_protection.IsBlockMode());
  EXPECT_EQ(n.flood_protection.ThresholdForPort(443), 100);
  EXPECT_EQ(n.flood_protection.ThresholdForPort(80), 250);
  EXPECT_EQ(n.flood_protection.check_interval_s, 30);
  EXPECT_EQ(n.flood_protection.event_cooldown_s, 300);
}

// Fields are copied as given: the key falls back to "name", blanks and case survive, the string
// "yes" is no bool, source_sha256 fills sha256, the bare 7 is skipped and a present "key" wins
// over "name".
TEST(FirewallConfig, DirectivesAreReadWithoutValidation) {
  ParsedPayload p = Parse(R"({"directives":[
      {"directive":"add","name":"fallback","family":" IPv4 ","action":"Drop","version":"1",
       "metrics":"yes","priority":10,"ttl_mins":5,"source_url":"http://x/l?sig=1",
       "source_sha256":"AB"},
      7,
      {"directive":"remove","key":"k","name":"ignored"}]})");
  ASSERT_EQ(p.config.directives.size(), 2u);
  const ListDirective& a = p.config.directives[0];
  EXPECT_EQ(a.key, "fallback");
  EXPECT_EQ(a.family, " IPv4 ");
  EXPECT_EQ(a.action, "Drop");
  EXPECT_FALSE(a.metrics);
  EXPECT_EQ(a.ttl_mins, 5);
  EXPECT_EQ(a.sha256, "AB");
  EXPECT_EQ(p.config.directives[1].key, "k");
  EXPECT_EQ(RedactedUrl("https://user:pw@host/l.txt?sig=1#x"), "https://host/l.txt");
}

}  // namespace
}  // namespace sv::firewall
