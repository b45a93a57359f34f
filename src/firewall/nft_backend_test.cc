// The nftables backend against the real `nft`, inside a network namespace this test process
// creates for itself (the host's tables are never seen), plus fake `nft` scripts for the tool
// behaviours a real kernel will not produce on demand (memory shortage, old syntax, hangs).
#include "firewall/nft_backend.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "firewall/firewall.h"
#include "firewall/firewall_error.h"
#include "firewall/test_tools.h"

namespace sv::firewall {
namespace {

using testing::ToolDir;

// What `nft -j list ruleset` says about the namespace, reduced to what the tests compare.
struct Ruleset {
  // Each entry is "family name", in the order the listing prints the tables.
  std::vector<std::string> tables;  // "inet sorvel_agent"
  std::vector<std::string> chains;  // "sorvel_agent_input hook=input policy=accept"
  std::vector<std::string> rules;   // in chain order: "ip saddr @sv.10.a.1.0 drop"
  // Each set's whole JSON object, keyed by its name; Elements reads its "elem" array, the other
  // checks read "type", "flags", "timeout" and "stmt".
  std::map<std::string, nlohmann::json> sets;

  std::vector<std::string> Elements(const std::string& set) const {
    std::vector<std::string> out;
    auto it = sets.find(set);
    if (it == sets.end() || !it->second.contains("elem")) return out;
    for (const auto& e : it->second["elem"]) {
      // An element that carries its own timeout or counter is listed wrapped as
      // {"elem":{"val":...}}, so the address is taken from "val".
      const nlohmann::json& v = e.is_object() && e.contains("elem") ? e["elem"]["val"] : e;
      if (v.is_string()) {
        out.push_back(v.get<std::string>());
      } else if (v.contains("prefix")) {
        out.push_back(v["prefix"]["addr"].get<std::string>() + "/" +
                      std::to_string(v["prefix"]["len"].get<int>()));
      }
    }
    return out;
  }
};

// Joins a JSON rule's expressions into the text the tests compare. A payload match gives "protocol
// field right", a meta match gives "key right", and the match operator is dropped. Any other
// statement gives its one key. So a saddr match against "@sv.10.a.1.0" followed by {"drop":null}
// becomes "ip saddr @sv.10.a.1.0 drop".
std::string RuleText(const nlohmann::json& rule) {
  std::string text;
  for (const auto& expr : rule["expr"]) {
    if (!text.empty()) text += " ";
    if (expr.contains("match")) {
      const auto& left = expr["match"]["left"];
      const auto& right = expr["match"]["right"];
      if (left.contains("payload")) {
        text += left["payload"]["protocol"].get<std::string>() + " " +
                left["payload"]["field"].get<std::string>() + " " + right.get<std::string>();
      } else if (left.contains("meta")) {
        text += left["meta"]["key"].get<std::string>() + " " + right.get<std::string>();
      } else {
        // A match on anything other than payload or meta is kept as raw JSON, so an unexpected
        // rule still shows up in a failed comparison.
        text += expr.dump();
      }
    } else {
      // Verdicts such as {"return":null} are objects with a single key, and that key is the word
      // nft prints.
      text += expr.begin().key();
    }
  }
  return text;
}

// Lists the whole ruleset of the namespace, every family and every table, as JSON. Rules from all
// chains go into one vector in listing order, which is chain order while only the agent's chain
// holds rules.
Ruleset ReadRuleset() {
  ProcessSpec request;
  request.argv = {"/usr/sbin/nft", "-j", "list", "ruleset"};
  // 256 << 20 allows up to 256 MiB of output.
  request.stdout_cap = 256 << 20;
  Result<ProcessResult> r = SystemProcessRunner().Run(request, Context());
  Ruleset out;
  // On failure this records a test failure and returns an empty Ruleset, so the comparisons that
  // follow fail rather than crash.
  if (!r.ok() || !r.value().Succeeded()) {
    ADD_FAILURE() << "nft -j list ruleset failed";
    return out;
  }
  nlohmann::json doc = nlohmann::json::parse(r.value().stdout_data);
  for (const auto& item : doc["nftables"]) {
    if (item.contains("table")) {
      out.tables.push_back(item["table"]["family"].get<std::string>() + " " +
                           item["table"]["name"].get<std::string>());
    } else if (item.contains("chain")) {
      const auto& c = item["chain"];
      // Regular chains have no hook or policy, and value() then gives "", e.g. "mychain hook=
      // policy=".
      out.chains.push_back(c["name"].get<std::string>() + " hook=" + c.value("hook", "") +
                           " policy=" + c.value("policy", ""));
    } else if (item.contains("rule")) {
      out.rules.push_back(RuleText(item["rule"]));
    } else if (item.contains("set")) {
      out.sets[item["set"]["name"].get<std::string>()] = item["set"];
    }
  }
  return out;
}

// Runs nft in the test's namespace, as an administrator would by hand.
void NftByHand(const std::vector<std::string>& args, const std::string& stdin_data = "") {
  ProcessSpec request;
  request.argv = {"/usr/sbin/nft"};
  // The caller's words follow the binary unchanged, as on a command line.
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  if (!stdin_data.empty()) request.stdin_data = stdin_data;
  Result<ProcessResult> r = SystemProcessRunner().Run(request, Context());
  // An ASSERT here ends only this helper; the test that called it carries on and is already marked
  // as failed.
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().Succeeded()) << r.value().stderr_data;
}

class NftBackendTest : public ::testing::Test {
 protected:
  // Runs once for the suite. An empty reason means the process is now in its own namespace;
  // otherwise every test is skipped with that reason.
  static void SetUpTestSuite() { netns_reason_ = testing::EnterPrivateNetworkNamespace(); }

  void SetUp() override {
    if (!netns_reason_.empty()) GTEST_SKIP() << netns_reason_;
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    // Clears every table in the namespace so that no test sees another test's leftovers.
    NftByHand({"flush", "ruleset"});
    // A new Firewall for each test, so the backend's learned syntax, change counters and ensured
    // actions start fresh.
    firewall_ = std::make_unique<Firewall>(SystemProcessRunner(), clock_);
  }

  NftBackend& nft() { return firewall_->nft(); }

  // An IPv4 or IPv6 set without TTL or counters, plus the rule for `action`. Its ASSERTs return
  // only from this helper.
  void MakeList(const std::string& set, std::string_view action, bool ipv6 = false) {
    ASSERT_TRUE(nft().CreateSet(ctx_, set, 0, ipv6, false).ok());
    Status st = nft().EnsureRulesForAction(ctx_, set, ipv6, action);
    ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  }

  // Set once per suite by SetUpTestSuite and read by every SetUp.
  static inline std::string netns_reason_;
  FakeClock clock_;
  Context ctx_;
  std::unique_ptr<Firewall> firewall_;
};

TEST_F(NftBackendTest, IsSelectedAndBuildsItsOwnTableChainAndLoopbackRule) {
  ASSERT_TRUE(firewall_->InitializeBackend().ok());
  EXPECT_EQ(firewall_->PreferredBackend(), "nft");
  // Someone else's table stays untouched.
  NftByHand({"add", "table", "ip", "theirs"});
  // The first CreateSet makes the agent's table, which is why the expected table order puts the
  // hand-made table first.
  ASSERT_TRUE(nft().CreateSet(ctx_, "sv.10.k.1.0", 300, false, true).ok());
  ASSERT_TRUE(nft().CreateSet(ctx_, "sv.10.k6.1.0", 0, true, false).ok());
  // Creating again is no error.
  ASSERT_TRUE(nft().CreateSet(ctx_, "sv.10.k.1.0", 300, false, true).ok());

  Ruleset rs = ReadRuleset();
  EXPECT_EQ(rs.tables, (std::vector<std::string>{"ip theirs", "inet sorvel_agent"}));
  EXPECT_EQ(rs.chains, (std::vector<std::string>{"sorvel_agent_input hook=input policy=accept"}));
  EXPECT_EQ(rs.rules, (std::vector<std::string>{"iifname lo return"}));
  const nlohmann::json& v4 = rs.sets["sv.10.k.1.0"];
  EXPECT_EQ(v4["type"], "ipv4_addr");
  // Both flags are set whatever the TTL; the IPv6 set created with TTL 0 gets them too (compare
  // the legacy command checked in OldSyntaxIsLearnedOnceAndWarnedOnce).
  EXPECT_EQ(v4["flags"], (nlohmann::json{"interval", "timeout"}));
  EXPECT_EQ(v4["timeout"], 300);
  EXPECT_TRUE(v4.contains("stmt"));  // the per-element counter
  const nlohmann::json& v6 = rs.sets["sv.10.k6.1.0"];
  EXPECT_EQ(v6["type"], "ipv6_addr");
  // A TTL of 0 gives no default timeout, and counters=false gives no counter statement.
  EXPECT_FALSE(v6.contains("timeout"));
  EXPECT_FALSE(v6.contains("stmt"));

  EXPECT_TRUE(nft().SetExists(ctx_, "sv.10.k.1.0", false).value());
  EXPECT_FALSE(nft().SetExists(ctx_, "sv.10.none.1.0", false).value());
  EXPECT_EQ(nft().SetTTL(ctx_, "sv.10.k.1.0", false).value(), 300);
  std::vector<SetDescriptor> listed = nft().ListSetsWithPrefix(ctx_, "sv.").value();
  ASSERT_EQ(listed.size(), 2u);
  // Sorted by name: "sv.10.k.1.0" comes before "sv.10.k6.1.0" because '.' sorts before '6'.
  EXPECT_EQ(listed[0], (SetDescriptor{"sv.10.k.1.0", false, "nft", true, "ipv4"}));
  // Sets without a rule are not managed lists in force.
  EXPECT_TRUE(nft().SnapshotManagedSets(ctx_, "sv.", {}).sets.empty());

  ASSERT_TRUE(nft().TeardownTable(ctx_).ok());
  // A second teardown finds no table and still succeeds.
  ASSERT_TRUE(nft().TeardownTable(ctx_).ok());
  EXPECT_EQ(ReadRuleset().tables, (std::vector<std::string>{"ip theirs"}));
  // A missing table lists as no sets, not as an error.
  EXPECT_TRUE(nft().ListSetsWithPrefix(ctx_, "sv.").value().empty());
}

TEST_F(NftBackendTest, RulesAreKeptInPriorityOrderAllowBeforeBlock) {
  MakeList("sv.10.a.1.0", "allow");
  MakeList("sv.20.b.1.0", "block");
  MakeList("sv.10.c.1.0", "block");
  MakeList("sv.20.d.1.0", "allow");
  MakeList("sv.5.e.1.0", "block", true);
  MakeList("sv.30.f.1.0", "ignore");  // neither allow nor block: no rule
  // Priority is compared as a number, so priority 5 comes before 10 even though "5" sorts after
  // "10" as text. At equal priority the allow rule comes first: a before c at 10, d before b at
  // 20. The loopback rule stays on top.
  EXPECT_EQ(ReadRuleset().rules, (std::vector<std::string>{
                                     "iifname lo return",
                                     "ip6 saddr @sv.5.e.1.0 drop",
                                     "ip saddr @sv.10.a.1.0 return",
                                     "ip saddr @sv.10.c.1.0 drop",
                                     "ip saddr @sv.20.d.1.0 return",
                                     "ip saddr @sv.20.b.1.0 drop",
                                 }));
  // Ensuring again adds nothing.
  ASSERT_TRUE(nft().EnsureRulesForAction(ctx_, "sv.10.c.1.0", false, "block").ok());
  // Loopback plus the five rules; the ignore set has none.
  EXPECT_EQ(ReadRuleset().rules.size(), 6u);
  EXPECT_EQ(nft().DetectAction(ctx_, "sv.10.a.1.0", false).value(), "allow");
  EXPECT_EQ(nft().DetectAction(ctx_, "sv.20.b.1.0", false).value(), "block");
  // With ipv6=false the search looks for an `ip saddr` rule, while this set has an `ip6 saddr`
  // one.
  Result<std::string> none = nft().DetectAction(ctx_, "sv.5.e.1.0", false);  // it is IPv6
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(ErrorMessage(none.error()), "nft rule for sv.5.e.1.0 not found");

  SnapshotResult snap = nft().SnapshotManagedSets(ctx_, "sv.", {});
  ASSERT_TRUE(snap.status.ok());
  std::vector<std::string> names;
  for (const auto& s : snap.sets) names.push_back(s.descriptor.name + "=" + s.action);
  // The snapshot is sorted by name as text, so sv.5 comes last, unlike the chain order. The ignore
  // set is missing because it has no rule.
  EXPECT_EQ(names,
            (std::vector<std::string>{"sv.10.a.1.0=allow", "sv.10.c.1.0=block", "sv.20.b.1.0=block",
                                      "sv.20.d.1.0=allow", "sv.5.e.1.0=block"}));
}

TEST_F(NftBackendTest, VersionRotationKeepsTheNewSetsRule) {
  MakeList("sv.10.k.1.1", "block");
  ASSERT_TRUE(nft().AddIPsToSet(ctx_, "sv.10.k.1.1", {"203.0.113.7"}, 0, false, false).ok());
  MakeList("sv.10.k.1.10", "block");
  ASSERT_TRUE(nft().AddIPsToSet(ctx_, "sv.10.k.1.10", {"198.51.100.9"}, 0, false, false).ok());
  // The older version goes: its rules, then the set.
  ASSERT_TRUE(nft().RemoveRulesForSet(ctx_, "sv.10.k.1.1", false, "cleanup_stale_set").ok());
  Status deleted = nft().DeleteSet(ctx_, "sv.10.k.1.1");
  ASSERT_TRUE(deleted.ok()) << ErrorMessage(deleted.error());

  Ruleset rs = ReadRuleset();
  EXPECT_EQ(rs.rules,
            (std::vector<std::string>{"iifname lo return", "ip saddr @sv.10.k.1.10 drop"}));
  EXPECT_EQ(rs.sets.count("sv.10.k.1.1"), 0u);
  EXPECT_EQ(rs.Elements("sv.10.k.1.10"), (std::vector<std::string>{"198.51.100.9"}));
  // The new version's rule is seen as present, not confused with the old one's.
  ASSERT_TRUE(nft().EnsureRulesForAction(ctx_, "sv.10.k.1.10", false, "block").ok());
  EXPECT_EQ(ReadRuleset().rules.size(), 2u);
}

// The longer name is created first, so a prefix match on the shorter name's reference would find
// its rule before its own.
TEST_F(NftBackendTest, ARuleOnALongerNameDoesNotStandForTheShorterOne) {
  MakeList("sv.10.k.1.10", "block");
  MakeList("sv.10.k.1.1", "block");
  // Loopback plus one rule per set.
  EXPECT_EQ(ReadRuleset().rules.size(), 3u);
  ASSERT_TRUE(nft().RemoveRulesForSet(ctx_, "sv.10.k.1.1", false, "remove_set").ok());
  EXPECT_EQ(ReadRuleset().rules,
            (std::vector<std::string>{"iifname lo return", "ip saddr @sv.10.k.1.10 drop"}));
}

TEST_F(NftBackendTest, ASetInUseCannotBeDeletedUntilItsRuleGoes) {
  MakeList("sv.10.k.1.0", "block");
  // The kernel refuses to delete a set that a rule refers to, and nft's message, which says
  // "busy", is passed on after the prefix.
  Status busy = nft().DeleteSet(ctx_, "sv.10.k.1.0");
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(ErrorMessage(busy.error()).find("nft delete set failed: "), std::string::npos);
  EXPECT_NE(ErrorMessage(busy.error()).find("busy"), std::string::npos);
  // Deleting a set that does not exist is no error.
  ASSERT_TRUE(nft().DeleteSet(ctx_, "sv.10.nothing.1.0").ok());
}

TEST_F(NftBackendTest, ASetDeletedByHandIsRebuiltWithItsRule) {
  MakeList("sv.10.a.1.0", "allow");
  MakeList("sv.10.k.1.0", "block");
  ASSERT_TRUE(nft().AddIPsToSet(ctx_, "sv.10.k.1.0", {"203.0.113.7"}, 0, false, false).ok());
  // An administrator removes the rule and the set behind the agent's back.
  nlohmann::json rs;
  // Flushing takes the loopback rule away as well; only the allow rule is put back.
  NftByHand({"flush", "chain", "inet", "sorvel_agent", "sorvel_agent_input"});
  NftByHand({"delete", "set", "inet", "sorvel_agent", "sv.10.k.1.0"});
  NftByHand({"add", "rule", "inet", "sorvel_agent", "sorvel_agent_input", "ip", "saddr",
             "@sv.10.a.1.0", "return"});

  // The load finds the set missing, rebuilds it, loads it and restores the block rule last ensured
  // for it.
  Status st =
      nft().AddIPsToSet(ctx_, "sv.10.k.1.0", {"203.0.113.8", "198.51.100.0/24"}, 0, false, false);
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  Ruleset after = ReadRuleset();
  EXPECT_EQ(after.Elements("sv.10.k.1.0"),
            (std::vector<std::string>{"198.51.100.0/24", "203.0.113.8"}));
  // The rule goes after the allow rule at the same priority. The loopback rule is not restored
  // here: a set rebuild restores only that set's rule.
  EXPECT_EQ(after.rules, (std::vector<std::string>{"ip saddr @sv.10.a.1.0 return",
                                                   "ip saddr @sv.10.k.1.0 drop"}));

  // The same through the single-element path.
  NftByHand({"flush", "chain", "inet", "sorvel_agent", "sorvel_agent_input"});
  NftByHand({"delete", "set", "inet", "sorvel_agent", "sv.10.k.1.0"});
  ASSERT_TRUE(nft().AddIPToSet(ctx_, "sv.10.k.1.0", "203.0.113.9", 0, false).ok());
  // The allow set was not rebuilt, so its flushed rule does not come back.
  EXPECT_EQ(ReadRuleset().rules, (std::vector<std::string>{"ip saddr @sv.10.k.1.0 drop"}));

  // A set whose rules the agent removed on purpose is not given a rule again.
  ASSERT_TRUE(nft().RemoveRulesForSet(ctx_, "sv.10.k.1.0", false, "remove_set").ok());
  ASSERT_TRUE(nft().DeleteSet(ctx_, "sv.10.k.1.0").ok());
  ASSERT_TRUE(nft().AddIPToSet(ctx_, "sv.10.k.1.0", "203.0.113.9", 0, false).ok());
  EXPECT_TRUE(ReadRuleset().rules.empty());
}

TEST_F(NftBackendTest, TheLoopbackRuleComesBackAtMostEveryThirtySeconds) {
  MakeList("sv.10.k.1.0", "block");
  NftByHand({"flush", "chain", "inet", "sorvel_agent", "sorvel_agent_input"});
  // MakeList checked the loopback rule moments before, so within the 30 s interval it is not put
  // back, while the set's own rule is.
  ASSERT_TRUE(nft().EnsureRulesForAction(ctx_, "sv.10.k.1.0", false, "block").ok());
  EXPECT_EQ(ReadRuleset().rules, (std::vector<std::string>{"ip saddr @sv.10.k.1.0 drop"}));
  clock_.Advance(std::chrono::seconds(30));
  // After 30 s the next check finds the loopback rule missing and puts it back above the set's
  // rule.
  ASSERT_TRUE(nft().EnsureTableAndChain(ctx_).ok());
  EXPECT_EQ(ReadRuleset().rules,
            (std::vector<std::string>{"iifname lo return", "ip saddr @sv.10.k.1.0 drop"}));
  // A chain deleted by hand is re-created with its loopback rule at once.
  NftByHand({"delete", "chain", "inet", "sorvel_agent", "sorvel_agent_input"});
  // A missing chain is created at once, whatever the clock says, and a new chain always gets its
  // loopback rule.
  ASSERT_TRUE(nft().EnsureTableAndChain(ctx_).ok());
  EXPECT_EQ(ReadRuleset().rules, (std::vector<std::string>{"iifname lo return"}));
}

TEST_F(NftBackendTest, EntriesAndSnapshotsCarryCountersAndTimeouts) {
  ASSERT_TRUE(nft().CreateSet(ctx_, "sv.10.m.1.0", 300, false, true).ok());
  ASSERT_TRUE(nft().EnsureRulesForAction(ctx_, "sv.10.m.1.0", false, "block").ok());
  // This element has a timeout of its own, 3600 s, instead of the set's 300 s.
  ASSERT_TRUE(nft().AddIPToSet(ctx_, "sv.10.m.1.0", "203.0.113.7", 3600, false).ok());
  ASSERT_TRUE(nft().AddIPsToSet(ctx_, "sv.10.m.1.0", {"198.51.100.0/24"}, 0, false, true).ok());
  std::vector<SetIP> entries = nft().GetSetEntries(ctx_, "sv.10.m.1.0").value();
  ASSERT_EQ(entries.size(), 2u);
  // Added without a timeout of its own, the element expires after the set's default.
  EXPECT_EQ(entries[0], (SetIP{"198.51.100.0/24", 0, 0, 300}));
  EXPECT_EQ(entries[1], (SetIP{"203.0.113.7", 0, 0, 3600}));
  // A missing set gives no entries rather than an error.
  EXPECT_TRUE(nft().GetSetEntries(ctx_, "sv.10.none.1.0").value().empty());

  // The first field is with_entries, so the snapshot includes the elements.
  SnapshotResult snap = nft().SnapshotManagedSets(ctx_, "sv.", SnapshotOptions{true, {}});
  ASSERT_EQ(snap.sets.size(), 1u);
  EXPECT_TRUE(snap.sets[0].descriptor.has_counters);
  EXPECT_EQ(snap.sets[0].ttl_sec, 300);
  EXPECT_EQ(snap.sets[0].entries.size(), 2u);
}

TEST_F(NftBackendTest, BulkLoadsGoToOneNftProcessAndMalformedEntriesAddNothing) {
  ASSERT_TRUE(firewall_->InitializeBackend().ok());
  MakeList("sv.10.bulk.1.0", "block");
  std::vector<std::string> list;
  for (int i = 0; i < 2500; ++i) {
    list.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
  }
  int64_t before = firewall_->CommandMetricsSnapshot()["nft"].count;
  list.push_back("not-an-address");
  // The bad entry is rejected before any nft run, so the run count below stays the same and
  // nothing is added.
  Status bad = firewall_->AddIPsToSet(ctx_, "sv.10.bulk.1.0", list, 300, false, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ErrorMessage(bad.error()), "validation failed: invalid ip \"not-an-address\"");
  EXPECT_EQ(firewall_->CommandMetricsSnapshot()["nft"].count, before);
  list.pop_back();

  // 2500 addresses with a TTL make at least three batch statements, all in one nft process.
  Status st = firewall_->AddIPsToSet(ctx_, "sv.10.bulk.1.0", list, 300, false, false);
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  // Exactly one nft run for the whole load, with no extra listing run.
  EXPECT_EQ(firewall_->CommandMetricsSnapshot()["nft"].count - before, 1);
  EXPECT_EQ(ReadRuleset().Elements("sv.10.bulk.1.0").size(), 2500u);
  // Loading the same list again is no error.
  ASSERT_TRUE(firewall_->AddIPsToSet(ctx_, "sv.10.bulk.1.0", list, 300, false, false).ok());
}

// Fake tools: behaviours the real nft shows only under conditions a test cannot make.
class FakeNftTest : public ::testing::Test {
 protected:
  // The fake nft is a shell script in a temporary tool directory. With ipset pointed at a path
  // that does not exist, selection can only choose between nft and noop.
  std::unique_ptr<Firewall> Make(const std::string& script) {
    std::string path = tools_.AddScript("nft", script);
    FirewallOptions options;
    options.nft_binary = path;
    // Only nft is on offer here: without it the selection has nothing to fall to.
    options.ipset_tools.ipset = "/nonexistent/ipset";
    return std::make_unique<Firewall>(SystemProcessRunner(), clock_, options);
  }
  ToolDir tools_;
  FakeClock clock_;
  Context ctx_;
};

TEST_F(FakeNftTest, AMultiBatchLoadRunsOneNftWithEveryStatement) {
  // Logs one line per run and one per statement it reads.
  auto fw = Make("echo run >> " + tools_.path() + "/log; awk '{print $5, $6, $7}' >> " +
                 tools_.path() + "/log");
  std::vector<std::string> list;
  for (int i = 0; i < 2500; ++i)
    list.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  ASSERT_TRUE(fw->nft().AddIPsToSet(ctx_, "sv.10.k.1.0", list, 300, false, false).ok());
  // One command entry, run once: the load needed no listing.
  EXPECT_EQ(fw->CommandMetricsSnapshot().begin()->second.count, 1);
  EXPECT_EQ(tools_.Read("log"),
            "run\nsv.10.k.1.0 { 10.0.0.0\nsv.10.k.1.0 { 10.0.4.0\nsv.10.k.1.0 { 10.0.8.0\n");
}

TEST_F(FakeNftTest, ListingsThatReadNoElementsLeaveThemOut) {
  // Lists one set and its rule; the set's elements (11 MB, as a million addresses would print)
  // only without -t.
  auto fw = Make(R"(terse=
for a in "$@"; do [ "$a" = -t ] && terse=1; done
printf 'table inet sorvel_agent {\n\tset sv.10.k.1.0 {\n\t\ttype ipv4_addr\n'
printf '\t\tflags interval,timeout\n\t\ttimeout 5m\n'
[ -n "$terse" ] || { printf '\t\telements = { '; head -c 11000000 /dev/zero | tr '\0' ' '; printf '10.0.0.1 }\n'; }
printf '\t}\n\tchain sorvel_agent_input {\n\t\ttype filter hook input priority filter; policy accept;\n'
printf '\t\tip saddr @sv.10.k.1.0 drop\n\t}\n}\n')");
  // These calls read no elements, so they use the terse listing and never see the 11 MB.
  auto sets = fw->nft().ListSetsWithPrefix(ctx_, "sv.");
  ASSERT_TRUE(sets.ok()) << ErrorMessage(sets.error());
  ASSERT_EQ(sets.value().size(), 1u);
  EXPECT_EQ(sets.value()[0].name, "sv.10.k.1.0");
  SnapshotResult snapshot = fw->nft().SnapshotManagedSets(ctx_, "sv.", {});
  EXPECT_TRUE(snapshot.status.ok()) << ErrorMessage(snapshot.status.error());
  EXPECT_EQ(snapshot.sets.size(), 1u);
  auto exists = fw->nft().SetExists(ctx_, "sv.10.k.1.0", false);
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(exists.value());
  auto ttl = fw->nft().SetTTL(ctx_, "sv.10.k.1.0", false);
  ASSERT_TRUE(ttl.ok());
  // The listed "timeout 5m" is read as 300 s.
  EXPECT_EQ(ttl.value(), 300);
  // Reading the elements still lists them whole, and meets the cap.
  SnapshotOptions with_entries;
  with_entries.with_entries = true;
  EXPECT_FALSE(fw->nft().SnapshotManagedSets(ctx_, "sv.", with_entries).status.ok());
}

TEST_F(FakeNftTest, AScriptOfManyStatementsHasTheTimeOfAsManyRuns) {
  // Takes 0.6 s for any script: longer than one run may take, shorter than three.
  auto fw = Make("cat >/dev/null; sleep 0.6");
  // Each statement in a script gets one 300 ms limit.
  fw->SetCommandTimeout(std::chrono::milliseconds(300));
  std::vector<std::string> list;
  for (int i = 0; i < 2500; ++i)
    list.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  // Three statements allow 3 × 300 ms = 900 ms, which covers the 0.6 s sleep.
  Status three = fw->nft().AddIPsToSet(ctx_, "sv.10.k.1.0", list, 300, false, false);
  EXPECT_TRUE(three.ok()) << ErrorMessage(three.error());
  // One statement allows only 300 ms, so the 0.6 s sleep is killed.
  Status one = fw->nft().AddIPsToSet(ctx_, "sv.10.k.1.0", {"10.0.0.1"}, 300, false, false);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().code, kToolTimeout);
}

TEST_F(FakeNftTest, MemoryShortageHalvesTheBatchesAndReloadsFromTheRefusedScript) {
  // Refuses any script of more than 500 elements, as a kernel short of memory would refuse a
  // transaction (nothing of a refused script is applied); logs the first address and the word
  // count of every statement of the scripts it takes.
  std::string log = tools_.path() + "/log";
  // n counts the commas plus one, which is the number of elements. A script of one 500-element
  // statement has 499 commas, so n = 500 and it passes. Only accepted scripts reach the log, so
  // the refused first script leaves no line.
  auto fw = Make(
      "script=$(cat); n=$(printf '%s' \"$script\" | tr -cd , | wc -c); n=$((n+1))\n"
      "if [ $n -gt 500 ]; then echo 'Error: Could not process rule: Cannot allocate "
      "memory' >&2; exit 1; fi\n"
      "echo run >> " +
      log +
      "\n"
      "printf '%s\\n' \"$script\" | awk '{print $7, NF}' >> " +
      log);
  std::vector<std::string> list;
  for (int i = 0; i < 2500; ++i)
    list.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  Status st = fw->nft().AddIPsToSet(ctx_, "sv.10.k.1.0", list, 300, false, false);
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  // The element count is halved from 1000 (the statement size seen in
  // AMultiBatchLoadRunsOneNftWithEveryStatement) to 500.
  EXPECT_EQ(fw->nft().CurrentBatchLimits().count, 500u);
  EXPECT_EQ(fw->nft().CurrentBatchLimits().bytes, 16384u);
  EXPECT_EQ(fw->nft().CurrentBatchLimits().statements, 1u);
  // The refused script held three statements; then five scripts of one statement of 500, the
  // first one starting again at the first address.
  std::string scripts = tools_.Read("log");
  EXPECT_EQ(scripts.substr(0, scripts.find('\n', 4)), "run\n10.0.0.0 1507");
  size_t runs = 0;
  // Counts the "run" lines, one per accepted script.
  for (size_t at = 0; (at = scripts.find("run\n", at)) != std::string::npos; at += 4) ++runs;
  EXPECT_EQ(runs, 5u);
  // Five runs, each logging a "run" line and one statement line.
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), '\n'), 10);
  // 500 elements of "a timeout 300s," each: 3 words per element plus 7 around them.
  EXPECT_NE(scripts.find("10.0.8.0 1507\n"), std::string::npos);
}

TEST_F(FakeNftTest, MemoryShortageAtTheSmallestBatchIsReported) {
  // Every script is refused with a memory-shortage message, so halving goes on until the batch can
  // get no smaller.
  auto fw = Make("cat >/dev/null; echo 'Error: No buffer space available' >&2; exit 1");
  Status st = fw->nft().AddIPsToSet(ctx_, "sv.10.k.1.0", {"10.0.0.1", "10.0.0.2"}, 0, false, false);
  ASSERT_FALSE(st.ok());
  // At the smallest batch the tool's own message and exit status are returned.
  EXPECT_EQ(ErrorMessage(st.error()), "Error: No buffer space available: exit status 1");
  // The count limit stays at 31, where the halving ended.
  EXPECT_EQ(fw->nft().CurrentBatchLimits().count, 31u);
}

TEST_F(FakeNftTest, OldSyntaxIsLearnedOnceAndWarnedOnce) {
  std::string log = tools_.path() + "/args";
  // Logs every argument line. The terse listing shows the table and the chain with the loopback
  // rule, any `add set` with a block is refused as a syntax error, and everything else succeeds.
  auto fw = Make("echo \"$*\" >> " + log +
                 "\n"
                 "case \"$*\" in\n"
                 "  '-t -a list ruleset inet') printf 'table inet sorvel_agent {\\n"
                 "chain sorvel_agent_input {\\niifname \"lo\" return # handle 2\\n}\\n}\\n';;\n"
                 "  'add set '*'{'*) echo 'Error: syntax error, unexpected {' >&2; exit 1;;\n"
                 "esac\nexit 0");
  ASSERT_TRUE(fw->nft().CreateSet(ctx_, "sv.10.a.1.0", 60, false, true).ok());
  ASSERT_TRUE(fw->nft().CreateSet(ctx_, "sv.10.b.1.0", 0, true, false).ok());
  std::string args = tools_.Read("args");
  EXPECT_EQ(std::count(args.begin(), args.end(), '{'), 1);  // the block syntax was tried once
  // After the refusal the sets are created in the flat form, with counter and timeout written
  // after the flags.
  EXPECT_NE(args.find("add set inet sorvel_agent sv.10.a.1.0 type ipv4_addr flags "
                      "interval,timeout counter timeout 60s\n"),
            std::string::npos);
  // The second set is created in the flat form straight away: the learned syntax is kept for the
  // backend's lifetime.
  EXPECT_NE(args.find("add set inet sorvel_agent sv.10.b.1.0 type ipv6_addr flags "
                      "interval,timeout\n"),
            std::string::npos);
}

TEST_F(FakeNftTest, AHangingNftIsKilledAtTheTimeLimitAndReported) {
  // exec makes the sleep the process itself, so killing it at the limit ends the run.
  auto fw = Make("exec sleep 30");
  fw->SetCommandTimeout(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  Status st = fw->nft().AddIPsToSet(ctx_, "sv.10.k.1.0", {"10.0.0.1"}, 0, false, false);
  // Well under the 30 s sleep, so the run was killed at the limit rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, kToolTimeout);
  // The existence check lists too and times out the same way.
  Result<bool> exists = fw->nft().SetExists(ctx_, "sv.10.k.1.0", false);
  ASSERT_FALSE(exists.ok());
  // Both runs, and the version query made for the failure's log, hit the limit.
  std::map<std::string, CommandMetrics> m = fw->CommandMetricsSnapshot();
  ASSERT_EQ(m.size(), 1u);
  // Every nft run counted here timed out.
  EXPECT_GE(m.begin()->second.timeout_count, 2);
  EXPECT_EQ(m.begin()->second.timeout_count, m.begin()->second.count);
  // A tool that hangs is not a usable backend.
  EXPECT_FALSE(fw->nft().IsAvailable());
  EXPECT_EQ(fw->PreferredBackend(), "noop");
}

TEST_F(FakeNftTest, AnOldOrBrokenNftIsNotSelected) {
  // A fake script and whether nft should be selected with it.
  struct Case {
    const char* script;
    bool want;
  } cases[] = {
      {"[ \"$1\" = --version ] && echo 'nftables v0.9.1 (x)'; exit 0", false},
      {"[ \"$1\" = --version ] && echo 'nftables v0.9.2 (x)'; exit 0", true},
      {"[ \"$1\" = --version ] && { echo 'nftables v1.0.6'; exit 0; }; "
       "echo 'Error: Operation not permitted' >&2; exit 1",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // A new Firewall for each case, so no cached availability result carries over between cases.
    auto fw = Make(c.script);
    EXPECT_EQ(fw->nft().IsAvailable(), c.want);
    EXPECT_EQ(fw->PreferredBackend(), c.want ? "nft" : "noop");
  }
}

}  // namespace
}  // namespace sv::firewall
