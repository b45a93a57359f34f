/*
 * Tests SignalRuleSet only through Apply, Current and Match. It checks the exact error text of
 * each rejected list, that a rejected list leaves the previous compiled rules in place, and that a
 * disabled list is stored without compiling. It also checks how ids, actions and flags are trimmed
 * and matched case-insensitively, how unknown flags are reported, and that rules are tried in list
 * order. Payloads come from the Rule and Payload helpers, and each case overrides only the member
 * it exercises.
 */
#include "protect/signal_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sv::protect {
namespace {

using nlohmann::json;

// The defaults make a valid block rule: one known flag, self_deletion, and a path regex that
// matches paths ending in ".php". A case that changes one argument therefore fails on that
// argument alone.
json Rule(std::string id, std::string action = "block", json flags = json::array({"self_deletion"}),
          std::string path_regex = "\\.php$") {
  return {{"id", std::move(id)},
          {"action", std::move(action)},
          {"flags", std::move(flags)},
          {"path_regex", std::move(path_regex)}};
}

// There is no "enabled" member, so Enabled() is true and the rules are compiled.
json Payload(json rules) { return {{"state_hash", "h1"}, {"rules", std::move(rules)}}; }

TEST(SignalRulesTest, CompileErrorsHaveTheirExactTexts) {
  json many = json::array();
  // Seventeen otherwise valid rules are one over kMaxSignalRules, so only the count can be at
  // fault.
  for (int i = 0; i < 17; ++i) many.push_back(Rule("r" + std::to_string(i)));
  // Rates of 1.5 and -0.1 fall outside [0, 1] on each side, and both give the same message.
  json bad_rate = Rule("s", "sample");
  bad_rate["sample_rate"] = 1.5;
  json neg_rate = Rule("s", "sample");
  neg_rate["sample_rate"] = -0.1;
  // Notes on the cases: " a " is trimmed to "a" and collides with the first rule. "bogus" and ""
  // together leave none of the four known flags. "  " counts as a blank regex. 513 bytes is one
  // over the regex limit. "(" is unbalanced, so RE2 fails. A "rules" member that is a string fails
  // decoding before any rule is checked.
  struct Case {
    json payload;
    const char* error;
  } cases[] = {
      {Payload(many), "too many rules (17, max 16)"},
      {Payload({Rule("  ")}), "rule id is blank"},
      {Payload({Rule(std::string(65, 'a'))}),
       "rule aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa: id exceeds 64 "
       "bytes"},
      {Payload({Rule("a"), Rule(" a ")}), "rule a: duplicate id"},
      {Payload({Rule("a", " Kill ")}), "rule a: invalid action \"Kill\""},
      {Payload({bad_rate}), "rule s: sample_rate must be between 0 and 1"},
      {Payload({neg_rate}), "rule s: sample_rate must be between 0 and 1"},
      {Payload({Rule("a", "block", json::array({"bogus", ""}))}),
       "rule a: flags must include self_deletion, self_mutation, high_risk, or high_mutation"},
      {Payload({Rule("a", "block", json::array({"high_risk"}), "  ")}),
       "rule a: path_regex is required"},
      {Payload({Rule("a", "block", json::array({"high_risk"}), std::string(513, 'x'))}),
       "rule a: path_regex exceeds 512 bytes"},
      {Payload({Rule("a", "block", json::array({"high_risk"}), "(")}),
       "rule a: path_regex does not compile: "},
      {json{{"rules", "nope"}},
       "signal_rules payload: json: cannot unmarshal string into member \"rules\" of kind array"},
  };
  // Each case gets a fresh set, so an earlier success cannot hide a later failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    SignalRuleSet set;
    Status st = set.Apply(c.payload);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, "signal_rules_failed");
    const std::string want = c.error;
    // A trailing space in the expected text marks a prefix. The test then requires both that
    // prefix and some text after it.
    if (want.back() == ' ') {
      // RE2's own message follows.
      EXPECT_EQ(st.error().details.substr(0, want.size()), want);
      EXPECT_GT(st.error().details.size(), want.size());
    } else {
      EXPECT_EQ(st.error().details, want);
    }
  }
}

// Shows that a rejected Apply is all or nothing: the one rule "keep" that was compiled before is
// still the only rule afterwards.
TEST(SignalRulesTest, AFailedListLeavesThePreviousRulesInForce) {
  SignalRuleSet set;
  ASSERT_TRUE(set.Apply(Payload({Rule("keep")})).ok());
  json many = json::array();
  for (int i = 0; i < 17; ++i) many.push_back(Rule("r" + std::to_string(i)));
  EXPECT_FALSE(set.Apply(Payload(many)).ok());
  ASSERT_EQ(set.Current()->rules.size(), 1u);
  EXPECT_EQ(set.Current()->rules[0].id, "keep");
  EXPECT_EQ(set.Current()->settings.state_hash, "h1");

  // Disabled: the settings are stored, no rule is compiled (not even a broken one).
  json off = Payload({Rule("a", "block", json::array({"high_risk"}), "(")});
  off["enabled"] = false;
  // Apply succeeds even though "(" would not compile, which shows that a disabled list skips
  // compilation.
  ASSERT_TRUE(set.Apply(off).ok());
  EXPECT_TRUE(set.Current()->rules.empty());
  EXPECT_FALSE(set.Current()->settings.Enabled());
}

TEST(SignalRulesTest, SampleRulesAndUnknownFlags) {
  std::vector<std::pair<std::string, std::string>> unknown;
  SignalRuleSet set;
  // Id, action and sapi are trimmed, and "SELF_DELETION " still sets self_deletion. "bogus" goes
  // to the sink instead of failing the list, because a known flag remains.
  json sample = Rule(" s1 ", " Sample ", json::array({"SELF_DELETION ", "bogus"}));
  sample["sapi"] = " cli ";
  // The sink records each (rule id, error) pair so the report can be checked after Apply.
  ASSERT_TRUE(set.Apply(Payload({sample}), [&](std::string_view id,
                                               std::string_view e) { unknown.emplace_back(id, e); })
                  .ok());
  const auto state = set.Current();
  ASSERT_EQ(state->rules.size(), 1u);
  const CompiledSignalRule& r = state->rules[0];
  EXPECT_EQ(r.id, "s1");
  EXPECT_EQ(r.mode, SignalRuleMode::kSample);
  // With no sample_rate in the rule, a sample rule gets rate 1.
  EXPECT_EQ(r.sample_rate, 1.0F);
  EXPECT_TRUE(r.self_deletion);
  EXPECT_FALSE(r.self_mutation);
  EXPECT_EQ(r.sapi, "cli");
  ASSERT_EQ(unknown.size(), 1u);
  // The reported id is the trimmed "s1", not " s1 ".
  EXPECT_EQ(unknown[0].first, "s1");
  EXPECT_EQ(unknown[0].second, "invalid flag \"bogus\"");
}

// The three rules are tried in order: fn (high_risk, function unlink), sapi (high_mutation, sapi
// cli) and any (self_mutation or self_deletion, with a path containing "/wp-"). fn and sapi keep
// the default ".php" regex.
TEST(SignalRulesTest, FirstMatchingRuleWins) {
  json r_fn = Rule("fn", "block", json::array({"high_risk"}));
  r_fn["intercepted_function"] = "unlink";
  json r_sapi = Rule("sapi", "block", json::array({"high_mutation"}));
  r_sapi["sapi"] = "cli";
  json r_any = Rule("any", "sample", json::array({"self_mutation", "self_deletion"}), "/wp-");
  SignalRuleSet set;
  ASSERT_TRUE(set.Apply(Payload({r_fn, r_sapi, r_any})).ok());

  // In the high mutation cases, a create/mutate count of 4 is above 3 and matches, but 3 is not
  // above 3. In "no flag reported", the path would satisfy any's regex, but no flag is set. In
  // "function differs", fopen is not unlink, and no other rule's flag holds.
  struct Case {
    const char* name;
    SignalFromProtect signal;
    std::string path;
    int64_t mod_high_risk_count;
    const char* want;  // nullptr: no match
  } cases[] = {
      {"high risk and function",
       {.intercepted_function = "unlink", .current_high_risk_count = 1},
       "/a.php",
       0,
       "fn"},
      {"function differs",
       {.intercepted_function = "fopen", .current_high_risk_count = 1},
       "/a.php",
       0,
       nullptr},
      {"high mutation above mod_high_risk_count",
       {.sapi = "cli", .current_create_mutate_count = 4},
       "/a.php",
       3,
       "sapi"},
      {"high mutation not above",
       {.sapi = "cli", .current_create_mutate_count = 3},
       "/a.php",
       3,
       nullptr},
      {"self deletion, path searched unanchored",
       {.is_self_deletion = true},
       "/home/u/wp-admin/x.txt",
       0,
       "any"},
      {"self deletion, path does not match",
       {.is_self_deletion = true},
       "/home/u/x.txt",
       0,
       nullptr},
      {"no flag reported", {}, "/home/u/wp-x.php", 0, nullptr},
      {"empty path", {.is_self_deletion = true}, "", 0, nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalRuleInput in{
        .signal = &c.signal, .path = c.path, .mod_high_risk_count = c.mod_high_risk_count};
    // An empty exclusion test is passed, so only the rules decide.
    const CompiledSignalRule* got = SignalRuleSet::Match(*set.Current(), in, {});
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->id, c.want);
    }
  }
  // An excluded path is never matched.
  SignalFromProtect s{.is_self_deletion = true};
  // This path contains "/wp-" and the signal reports self deletion, so rule "any" would match. A
  // null result can come only from the exclusion test, which here matches the "/virtfs" prefix.
  SignalRuleInput in{.signal = &s, .path = "/virtfs/wp-x.php", .mod_high_risk_count = 0};
  EXPECT_EQ(SignalRuleSet::Match(*set.Current(), in,
                                 [](std::string_view p) { return p.find("/virtfs") == 0; }),
            nullptr);
}

}  // namespace
}  // namespace sv::protect
