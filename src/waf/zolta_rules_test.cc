/*
 * Checks the rule-set decoder and encoder, the semantic version comparison, the command port's
 * replies before and after a load and after an unload, and the per-process statistics with their
 * pruning and cap. Each test builds its own store, so no state passes between them.
 */
#include "waf/zolta_rules.h"

#include <gtest/gtest.h>

namespace sv::waf {
namespace {

// Holds an unknown member, a context whose keys are out of order, a condition without inputs and a
// rule with no conditions, each of which the encoding checks below rely on.
constexpr char kRules[] =
    R"({"ruleset_is_current":true,"version":"3","ruleset_version":"1.4.0","enabled":true,
        "unknown":[1,2],
        "rules":[{"id":"r1","context":{"z":1,"a":"b"},"action":"block",
                  "conditions":[{"inputs":["args","uri"],"operator":"rx","value":["union.*select"]},
                                {"operator":"eq","value":[]}]},
                 {"id":"r2","action":"log","conditions":[]}]})";

TEST(ZoltaRulesTest, DecodesAndEncodesTheRuleSet) {
  auto rules = DecodeZoltaRules(kRules);
  ASSERT_TRUE(rules.ok()) << rules.error().details;
  EXPECT_EQ(rules.value().LoadedVersion(), "1.4.0");
  ASSERT_EQ(rules.value().rules.size(), 2u);
  JsonWriter w;
  w.Value(rules.value());
  // The encoding drops the unknown member, writes context keys sorted ("a" before "z"), omits
  // absent inputs, and keeps empty value and conditions arrays.
  EXPECT_EQ(w.str(),
            R"({"ruleset_is_current":true,"version":"3","ruleset_version":"1.4.0","rules":[)"
            R"({"id":"r1","context":{"a":"b","z":1},"action":"block","conditions":[)"
            R"({"inputs":["args","uri"],"operator":"rx","value":["union.*select"]},)"
            R"({"operator":"eq","value":[]}]},)"
            R"({"id":"r2","action":"log","conditions":[]}],"enabled":true})");

  // With no ruleset_version, LoadedVersion falls back to version; the encoding omits the empty
  // rules array but keeps ruleset_version as "".
  auto empty = DecodeZoltaRules(R"({"version":"2.0.0"})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().LoadedVersion(), "2.0.0");
  JsonWriter w2;
  w2.Value(empty.value());
  EXPECT_EQ(
      w2.str(),
      R"({"ruleset_is_current":false,"version":"2.0.0","ruleset_version":"","enabled":false})");

  // Cases in order: no JSON at all, a non-object, rules not an array, a rule that is not an
  // object, a non-object context, a non-string value element, a non-bool enabled, a non-string
  // version.
  const char* bad[] = {"",
                       "[]",
                       R"({"rules":{}})",
                       R"({"rules":[1]})",
                       R"({"rules":[{"context":[]}]})",
                       R"({"rules":[{"conditions":[{"value":[1]}]}]})",
                       R"({"enabled":"yes"})",
                       R"({"version":1})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeZoltaRules(text).ok());
  }
}

TEST(ZoltaRulesTest, ComparesVersionsSemantically) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Missing parts count as zero ("1.4" equals "1.4.0"), a "v" prefix and "+b7" build metadata are
  // ignored, a prerelease differs; "01" and four parts do not parse, so they differ from a parsing
  // version, while two unparsed texts match only when equal.
  const Case cases[] = {
      {"1.4.0", "1.4.0", true},    {"1.4", "1.4.0", true},     {"v1.4.0", "1.4.0", true},
      {"1.4.0+b7", "1.4.0", true}, {"1.4.1", "1.4.0", false},  {"1.4.0-rc1", "1.4.0", false},
      {"", "1.4.0", false},        {"junk", "1.4.0", false},   {"junk", "junk", true},
      {"junk", "other", false},    {"01.4.0", "1.4.0", false}, {"1.4.0.0", "1.4.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(SameZoltaVersion(c.a, c.b), c.same);
    // Each pair is also checked reversed, since the comparison must be symmetric.
    EXPECT_EQ(SameZoltaVersion(c.b, c.a), c.same);
  }
}

TEST(ZoltaRulesTest, CommandRepliesFollowTheLoadedRuleSet) {
  ZoltaRuleStore store;
  // Flattens an error into "error: <code>" so one string comparison covers both outcomes.
  auto reply = [&](std::string_view req) {
    auto r = store.CommandReply(req);
    return r.ok() ? *r.value() : "error: " + r.error().code;
  };
  EXPECT_EQ(reply(R"({"ruleset_version":"1.4.0"})"), "{\"enabled\": false}");
  EXPECT_EQ(store.Status().ruleset_version, "0.0.0");
  EXPECT_FALSE(store.Status().enabled);

  auto rules = DecodeZoltaRules(kRules);
  ASSERT_TRUE(rules.ok());
  store.Load(rules.value());
  JsonWriter w;
  w.Value(rules.value());
  // Its own version: the request comes back byte for byte.
  EXPECT_EQ(reply(R"({"ruleset_version": "1.4.0" })"), R"({"ruleset_version": "1.4.0" })");
  EXPECT_EQ(reply(R"({"ruleset_version":"1.3.9"})"), w.str());
  // A request naming no version gets the full rule set.
  EXPECT_EQ(reply("{}"), w.str());
  EXPECT_EQ(reply("not json"), "error: json_decode_error");
  EXPECT_TRUE(store.Status().enabled);
  EXPECT_EQ(store.Status().ruleset_version, "1.4.0");
  JsonWriter hb;
  hb.Value(store.Status());
  EXPECT_EQ(hb.str(), R"({"enabled":true,"ruleset_version":"1.4.0"})");

  store.Unload();
  EXPECT_EQ(reply(R"({"ruleset_version":"1.4.0"})"), "{\"enabled\": false}");
}

TEST(ZoltaRulesTest, StatisticsAreKeptPerProcessAndBounded) {
  ZoltaRuleStore store;
  ZoltaProc p;
  p.proc = 1;
  p.requests = 5;
  p.received_ms = 1000;
  EXPECT_TRUE(store.StoreStats(p));
  p.requests = 6;
  p.received_ms = 2000;
  EXPECT_TRUE(store.StoreStats(p));
  p.proc = 2;
  p.received_ms = 500;
  EXPECT_TRUE(store.StoreStats(p));
  ASSERT_EQ(store.Stats().size(), 2u);
  EXPECT_EQ(store.Stats().at(1).requests, 6);
  // Process 2 was received at 500 ms, before the cutoff, and is dropped; process 1 was last
  // received at 2000 ms and stays.
  store.PruneStats(1000);
  ASSERT_EQ(store.Stats().size(), 1u);
  EXPECT_EQ(store.Stats().count(1), 1u);

  // One is stored (process 1); fill up to the cap.
  for (int64_t i = 10; i < 10 + int64_t{ZoltaRuleStore::kMaxStatsProcesses} - 1; ++i) {
    p.proc = i;
    ASSERT_TRUE(store.StoreStats(p));
  }
  p.proc = -5;
  // A process id not yet stored is refused once the cap is reached.
  EXPECT_FALSE(store.StoreStats(p));
  p.proc = 1;
  // A process already stored can still be updated at the cap.
  EXPECT_TRUE(store.StoreStats(p));
}

}  // namespace
}  // namespace sv::waf
