// Rule maintenance against the real `nft`, inside a network namespace this test process creates
// for itself (the host's tables are never seen), plus a fake `nft` for a repair that fails.
#include "firewall/rule_maintenance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"
#include "firewall/test_tools.h"

namespace sv::firewall {
namespace {

using testing::NftText;
using testing::ToolDir;

// The rules of the agent's chain as `nft list chain` prints them, in order; empty without chain.
std::vector<std::string> ChainRules() {
  // The chain listing holds a header line, the chain's hook line and one line per rule between the
  // braces; only the rule lines are kept.
  std::string text = NftText({"list", "chain", "inet", "sorvel_agent", "sorvel_agent_input"});
  std::vector<std::string> rules;
  bool inside = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // Each line is trimmed, so indentation in the listing never affects the comparison with
    // kRules.
    std::string line(TrimBlanks(std::string_view(text).substr(pos, end - pos)));
    pos = end + 1;
    // A prefix test: rfind at position 0 matches only at the start of the line.
    if (line.rfind("chain ", 0) == 0) {
      inside = true;
    } else if (inside && line == "}") {
      inside = false;
    } else if (inside && !line.empty() && line.rfind("type ", 0) != 0) {
      rules.push_back(line);
    }
  }
  return rules;
}

// Runs nft directly, outside the Firewall, to change the ruleset behind the agent's back; any
// failure aborts the calling test.
void NftByHand(const std::vector<std::string>& args) {
  ProcessSpec request;
  request.argv = {"/usr/sbin/nft"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  Result<ProcessResult> r = SystemProcessRunner().Run(request, Context());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().Succeeded()) << r.value().stderr_data;
}

// Sums the run counts of every tool the Firewall has recorded, so a difference taken around a call
// gives the number of tool runs it cost.
int64_t ToolRuns(Firewall& firewall) {
  int64_t runs = 0;
  for (const auto& [name, m] : firewall.CommandMetricsSnapshot()) runs += m.count;
  return runs;
}

// The chain every test starts from and expects after a repair: the loopback return first, then the
// allow set's return, then the two block drops.
const std::vector<std::string> kRules = {
    "iifname \"lo\" return",
    "ip saddr @sv.5.office.1.0 return",
    "ip saddr @sv.10.bad.1.0 drop",
    "ip6 saddr @sv.10.bad6.1.0 drop",
};

class RuleMaintenanceTest : public ::testing::Test {
 protected:
  // The namespace is entered once for the whole suite; a non-empty reason means it could not be
  // made, and every test is skipped.
  static void SetUpTestSuite() { netns_reason_ = testing::EnterPrivateNetworkNamespace(); }

  void SetUp() override {
    if (!netns_reason_.empty()) GTEST_SKIP() << netns_reason_;
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    // Tests in the suite share one namespace, so the ruleset is emptied before each test to keep
    // one test's leftovers out of the next.
    NftByHand({"flush", "ruleset"});
    firewall_ = std::make_unique<Firewall>(SystemProcessRunner(), clock_);
    maintenance_ = std::make_unique<RuleMaintenance>(
        *firewall_, wipe_mu_,
        [this](std::string_view key, const AgentError&) { reported_.emplace_back(key); });
    // The asserts pin the backend to nft, so the sets built below through nft() are the ones
    // Maintain later repairs.
    ASSERT_TRUE(firewall_->InitializeBackend().ok());
    ASSERT_EQ(firewall_->PreferredBackend(), "nft");
    MakeList("sv.5.office.1.0", "allow", false);
    MakeList("sv.10.bad.1.0", "block", false);
    MakeList("sv.10.bad6.1.0", "block", true);
    // Confirms the starting chain, so a later mismatch can only come from what the test itself
    // removed.
    ASSERT_EQ(ChainRules(), kRules);
  }

  void MakeList(const std::string& set, std::string_view action, bool ipv6) {
    ASSERT_TRUE(firewall_->nft().CreateSet(ctx_, set, 0, ipv6, true).ok());
    Status st = firewall_->nft().EnsureRulesForAction(ctx_, set, ipv6, action);
    ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  }

  // One firewall tick, 300 s after the previous one.
  void Tick() {
    // Exactly 300 s after the last run is due, because the throttle skips only when less than 300
    // s have passed.
    clock_.Advance(std::chrono::seconds(300));
    maintenance_->Maintain(ctx_, true);
  }

  static inline std::string netns_reason_;
  FakeClock clock_;
  Context ctx_;
  std::mutex wipe_mu_;
  std::unique_ptr<Firewall> firewall_;
  std::unique_ptr<RuleMaintenance> maintenance_;
  std::vector<std::string> reported_;
};

TEST_F(RuleMaintenanceTest, AnUnchangedHostCostsOneListingPerTickAndNothingIsApplied) {
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE(tick);
    int64_t before = ToolRuns(*firewall_);
    Tick();
    // When nothing is missing, a repair costs exactly one tool run, the listing, and applies no
    // change.
    EXPECT_EQ(ToolRuns(*firewall_) - before, 1);
    EXPECT_EQ(ChainRules(), kRules);
  }
  // Within 300 s of the last run nothing runs at all.
  int64_t before = ToolRuns(*firewall_);
  // At 299 s the throttle still reports the repair as not due, so no tool runs at all.
  clock_.Advance(std::chrono::seconds(299));
  maintenance_->Maintain(ctx_, true);
  EXPECT_EQ(ToolRuns(*firewall_), before);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(RuleMaintenanceTest, WhatWasRemovedByHandComesBackAtTheNextTick) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> by_hand;
  };
  const std::string handle_of_lo = [] {
    std::string text =
        NftText({"-a", "list", "chain", "inet", "sorvel_agent", "sorvel_agent_input"});
    size_t lo = text.find("iifname \"lo\" return # handle ");
    // 29 is the length of the prefix searched for (`iifname "lo" return # handle `), so substr
    // takes the handle digits up to the end of the line; empty when the rule is absent.
    return lo == std::string::npos ? std::string()
                                   : text.substr(lo + 29, text.find('\n', lo) - lo - 29);
  }();
  ASSERT_FALSE(handle_of_lo.empty());
  const std::vector<Case> cases = {
      {"the loopback rule",
       {{"delete", "rule", "inet", "sorvel_agent", "sorvel_agent_input", "handle", handle_of_lo}}},
      {"every rule", {{"flush", "chain", "inet", "sorvel_agent", "sorvel_agent_input"}}},
      {"the chain",
       {{"flush", "chain", "inet", "sorvel_agent", "sorvel_agent_input"},
        {"delete", "chain", "inet", "sorvel_agent", "sorvel_agent_input"}}},
  };
  // The cases run in order on the same ruleset; each relies on the previous tick having restored
  // kRules, and each tick's 300 s advance makes the throttle due.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& args : c.by_hand) NftByHand(args);
    // Confirms the manual commands really damaged the chain, so a passing check after the tick
    // proves a repair.
    ASSERT_NE(ChainRules(), kRules);
    Tick();
    // The loopback exclusion is first again, and the lists' rules keep their order.
    EXPECT_EQ(ChainRules(), kRules);
    EXPECT_TRUE(reported_.empty());
  }
}

TEST_F(RuleMaintenanceTest, ATableRemovedWholeOrADisabledFirewallIsLeftAlone) {
  NftByHand({"delete", "table", "inet", "sorvel_agent"});
  // With the table gone, the tick neither re-creates it nor reports a failure.
  Tick();
  EXPECT_EQ(NftText({"list", "tables"}), "");
  EXPECT_TRUE(reported_.empty());

  // Re-creates the table and chain, then empties the chain, so an enabled repair would have
  // something to restore.
  ASSERT_TRUE(firewall_->nft().EnsureTableAndChain(ctx_).ok());
  NftByHand({"flush", "chain", "inet", "sorvel_agent", "sorvel_agent_input"});
  int64_t before = ToolRuns(*firewall_);
  clock_.Advance(std::chrono::seconds(300));
  // Although 300 s have passed, a disabled firewall makes Maintain return before any tool runs,
  // and the chain stays empty.
  maintenance_->Maintain(ctx_, false);
  EXPECT_EQ(ToolRuns(*firewall_), before);
  EXPECT_TRUE(ChainRules().empty());
}

TEST_F(RuleMaintenanceTest, MaintenanceWaitsForARunningWipe) {
  // The test thread holds the wipe mutex, so the worker's Maintain blocks in EnsureChainRules
  // until unlock.
  std::unique_lock wipe(wipe_mu_);
  std::atomic<bool> done{false};
  std::thread t([&] {
    clock_.Advance(std::chrono::seconds(300));
    maintenance_->Maintain(ctx_, true);
    done = true;
  });
  // The wipe removes everything while maintenance waits; maintenance then finds no table.
  NftByHand({"delete", "table", "inet", "sorvel_agent"});
  // The worker cannot finish while the mutex is held, whatever point it has reached.
  EXPECT_FALSE(done.load());
  wipe.unlock();
  t.join();
  // Once released, maintenance finds no table and leaves the ruleset empty.
  EXPECT_EQ(NftText({"list", "tables"}), "");
}

// A repair that fails is counted and reported, and the next tick tries again.
TEST(RuleMaintenanceFailureTest, AFailedRepairIsCountedAndReported) {
  ToolDir tools;
  // A table without the chain, and a tool that refuses to add the chain.
  std::string nft = tools.AddScript("nft", R"SH(
case "$*" in
  --version) echo "nftables v1.0.6 (Lester Gooch #5)";;
  "-t -a list ruleset inet") printf 'table inet sorvel_agent { # handle 1\n}\n';;
  "add chain"*) echo "Error: Operation not permitted" >&2; exit 1;;
  *) exit 0;;
esac)SH");
  FakeClock fake_clock;
  FirewallOptions options;
  options.nft_binary = nft;
  Firewall firewall(SystemProcessRunner(), fake_clock, options);
  std::mutex wipe_mu;
  std::vector<std::string> reported;
  RuleMaintenance maintenance(firewall, wipe_mu, [&](std::string_view key, const AgentError& e) {
    reported.push_back(std::string(key) + ": " + ErrorMessage(e));
  });
  CounterCapture counters;
  // No previous run is recorded, so the throttle is due without advancing the clock.
  maintenance.Maintain(Context(), true);
  EXPECT_EQ(counters.Count("firewall_chain_ensure_failed"), 1);
  ASSERT_EQ(reported.size(), 1u);
  // The reported message is the failed tool command followed by its stderr.
  EXPECT_EQ(reported[0],
            "firewall_chain_ensure_failed: nft add chain failed: Error: Operation not permitted");
  // The throttle records its time before the repair runs, so a failed repair also waits 300 s;
  // after that it is retried and counted again.
  fake_clock.Advance(std::chrono::seconds(300));
  maintenance.Maintain(Context(), true);
  EXPECT_EQ(counters.Count("firewall_chain_ensure_failed"), 2);
}

TEST(RuleMaintenanceFailureTest, TheDoNothingBackendRunsNoTool) {
  ToolDir tools;  // no tool at all
  FakeClock fake_clock;
  FirewallOptions options;
  // The only tool directory is empty, so no tool is found and the do-nothing backend is chosen.
  options.tool_dirs = {tools.path()};
  Firewall firewall(SystemProcessRunner(), fake_clock, options);
  std::mutex wipe_mu;
  RuleMaintenance maintenance(firewall, wipe_mu);
  // EnsureChainRules returns Ok at once for the do-nothing backend, before the lock or the
  // throttle.
  EXPECT_TRUE(maintenance.EnsureChainRules(Context()).ok());
  EXPECT_EQ(firewall.PreferredBackend(), "noop");
  EXPECT_EQ(ToolRuns(firewall), 0);
}

}  // namespace
}  // namespace sv::firewall
