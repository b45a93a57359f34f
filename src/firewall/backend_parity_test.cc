// The parity suite: the same directive, temporary-block, flood, maintenance and wipe scenarios
// run against every backend, and each outcome, read back through the Backend interface from the
// tool's own listings, compared with one expected outcome that all backends share.
//
// One row per backend: its name and the function that sets up a host running it (inside
// namespaces the row creates, never the host's firewall). Each row runs as its own ctest entry
// (firewall_backend_parity_test_<name>, see CMakeLists.txt), in its own process, so a row may
// move the process into namespaces of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fake_clock.h"
#include "firewall/allow_shadowing.h"
#include "firewall/backend.h"
#include "firewall/firewall.h"
#include "firewall/firewall_error.h"
#include "firewall/managed_sets.h"
#include "firewall/test_tools.h"

namespace sv::firewall {
namespace {

// A host running one backend, set up for one test.
struct ParityHost {
  std::shared_ptr<Backend> backend;
  // Tool runs so far, all tools together.
  std::function<int64_t()> tool_runs;
  // Removes every managed set and the backend's own chain or table (the firewall's wipe).
  std::function<Status(const Context&)> wipe;
  // Advances the clock the backend's time-based checks read.
  std::function<void(Duration)> advance;
  // Whatever else must live as long as the host.
  std::shared_ptr<void> keep;
};

struct BackendRow {
  std::string name;
  // Sets up a fresh host; on failure fills `skip` with why the row cannot run here.
  std::function<std::optional<ParityHost>(std::string& skip)> make;
};

// nftables: the real `nft` in a network namespace of this process's own, flushed per test.
std::optional<ParityHost> MakeNftHost(std::string& skip) {
  skip = testing::EnterPrivateNetworkNamespace();
  if (!skip.empty()) return std::nullopt;
  if (access("/usr/sbin/nft", X_OK) != 0) {
    skip = "nft is not installed";
    return std::nullopt;
  }
  ProcessSpec flush;
  flush.argv = {"/usr/sbin/nft", "flush", "ruleset"};
  if (Result<ProcessResult> r = SystemProcessRunner().Run(flush, Context());
      !r.ok() || !r.value().Succeeded()) {
    skip = "cannot flush the namespace's ruleset";
    return std::nullopt;
  }
  struct Parts {
    FakeClock clock;
    std::unique_ptr<Firewall> firewall;
    std::unique_ptr<ManagedSets> managed;
  };
  auto parts = std::make_shared<Parts>();
  parts->firewall = std::make_unique<Firewall>(SystemProcessRunner(), parts->clock);
  parts->managed = std::make_unique<ManagedSets>(*parts->firewall);
  ParityHost host;
  host.backend = parts->firewall->FindBackend(kBackendNft);
  host.tool_runs = [p = parts.get()] {
    int64_t runs = 0;
    for (const auto& [name, m] : p->firewall->CommandMetricsSnapshot()) runs += m.count;
    return runs;
  };
  host.wipe = [p = parts.get()](const Context& ctx) { return p->managed->Wipe(ctx); };
  host.advance = [p = parts.get()](Duration d) { p->clock.Advance(d); };
  host.keep = parts;
  return host;
}

// The backend rows. The ipset-with-iptables row (MakeIpsetBackendForTest, ipset_test_support.h)
// and the firewalld row (FirewalldForTest, firewalld_test_support.h, in a mount namespace of its
// own) go here beside nft, each adapted to a ParityHost, and get their ctest entry in
// CMakeLists.txt.
std::vector<BackendRow> Rows() {
  return {
      {"nft", MakeNftHost},
  };
}

// ---- outcomes, as text every backend must produce identically ----

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// "<set> <action> <family> counters=<0|1> ttl=<s> [<element>/<ttl>, ...]" per managed set.
std::vector<std::string> ManagedOutcome(Backend& b, const Context& ctx) {
  SnapshotOptions options;
  options.with_entries = true;
  SnapshotResult snap = b.SnapshotManagedSets(ctx, "sv.", options);
  EXPECT_TRUE(snap.status.ok()) << ErrorMessage(snap.status.error());
  std::vector<std::string> out;
  for (const ManagedSetSnapshot& s : snap.sets) {
    std::vector<std::string> elements;
    for (const SetIP& e : s.entries) elements.push_back(e.ip + "/" + std::to_string(e.ttl_sec));
    std::string line = s.descriptor.name + " " + s.action + " " + s.descriptor.family +
                       " counters=" + (s.descriptor.has_counters ? "1" : "0") +
                       " ttl=" + std::to_string(s.ttl_sec) + " [";
    for (const std::string& e : Sorted(elements)) line += e + ",";
    out.push_back(line + "]");
  }
  return out;
}

std::vector<std::string> SetNames(Backend& b, const Context& ctx) {
  Result<std::vector<SetDescriptor>> sets = b.ListSetsWithPrefix(ctx, "sv.");
  EXPECT_TRUE(sets.ok());
  std::vector<std::string> out;
  if (sets.ok()) {
    for (const SetDescriptor& d : sets.value()) out.push_back(d.name);
  }
  return Sorted(out);
}

class BackendParityTest : public ::testing::TestWithParam<BackendRow> {
 protected:
  void SetUp() override {
    std::string skip;
    host_ = GetParam().make(skip);
    if (!host_) GTEST_SKIP() << skip;
  }

  Backend& b() { return *host_->backend; }

  // A managed list as a directive makes it: the set, its rule, its elements.
  void MakeList(const std::string& set, std::string_view action, bool ipv6,
                const std::vector<std::string>& elements, int64_t ttl = 0, bool counters = false) {
    ASSERT_TRUE(b().CreateSet(ctx_, set, ttl, ipv6, counters).ok()) << set;
    Status rule = b().EnsureRulesForAction(ctx_, set, ipv6, action);
    ASSERT_TRUE(rule.ok()) << ErrorMessage(rule.error());
    Status load = b().AddIPsToSet(ctx_, set, elements, ttl, ipv6, counters);
    ASSERT_TRUE(load.ok()) << ErrorMessage(load.error());
  }

  std::optional<ParityHost> host_;
  Context ctx_;
};

TEST_P(BackendParityTest, DirectivesBuildTheSameListsRulesAndElements) {
  MakeList("sv.10.bad.1.0", "block", false, {"203.0.113.7", "198.51.100.0/24"});
  MakeList("sv.5.office.1.0", "allow", false, {"192.0.2.1"}, 0, true);
  MakeList("sv.10.bad6.1.0", "block", true, {"2001:db8::/32"});
  MakeList("sv.10.bad.1.1", "block", false, {"203.0.113.8"});  // not a prefix of 1.10 (W1)
  MakeList("sv.10.bad.1.10", "block", false, {"203.0.113.9"});
  // Loading again, and ensuring again, changes nothing.
  ASSERT_TRUE(b().AddIPsToSet(ctx_, "sv.10.bad.1.0", {"203.0.113.7"}, 0, false, false).ok());
  ASSERT_TRUE(b().EnsureRulesForAction(ctx_, "sv.10.bad.1.0", false, "block").ok());
  // A set without a rule is listed but is no list in force.
  ASSERT_TRUE(b().CreateSet(ctx_, "sv.30.norule.1.0", 0, false, false).ok());

  EXPECT_EQ(ManagedOutcome(b(), ctx_),
            (std::vector<std::string>{
                "sv.10.bad.1.0 block ipv4 counters=0 ttl=0 [198.51.100.0/24/0,203.0.113.7/0,]",
                "sv.10.bad.1.1 block ipv4 counters=0 ttl=0 [203.0.113.8/0,]",
                "sv.10.bad.1.10 block ipv4 counters=0 ttl=0 [203.0.113.9/0,]",
                "sv.10.bad6.1.0 block ipv6 counters=0 ttl=0 [2001:db8::/32/0,]",
                "sv.5.office.1.0 allow ipv4 counters=1 ttl=0 [192.0.2.1/0,]",
            }));
  EXPECT_EQ(SetNames(b(), ctx_),
            (std::vector<std::string>{"sv.10.bad.1.0", "sv.10.bad.1.1", "sv.10.bad.1.10",
                                      "sv.10.bad6.1.0", "sv.30.norule.1.0", "sv.5.office.1.0"}));
  EXPECT_EQ(b().DetectAction(ctx_, "sv.5.office.1.0", false).value(), "allow");
  EXPECT_EQ(b().DetectAction(ctx_, "sv.10.bad6.1.0", true).value(), "block");
  EXPECT_FALSE(b().DetectAction(ctx_, "sv.30.norule.1.0", false).ok());

  // Removing one version's rules and set leaves its neighbours whole.
  ASSERT_TRUE(b().RemoveRulesForSet(ctx_, "sv.10.bad.1.1", false, "remove_set").ok());
  ASSERT_TRUE(b().DeleteSet(ctx_, "sv.10.bad.1.1").ok());
  ASSERT_TRUE(b().DeleteSet(ctx_, "sv.10.bad.1.1").ok());  // a missing set is no error
  EXPECT_EQ(ManagedOutcome(b(), ctx_).size(), 4u);
  EXPECT_EQ(b().DetectAction(ctx_, "sv.10.bad.1.10", false).value(), "block");
}

TEST_P(BackendParityTest, TemporaryBlocksCarryTheirTimeouts) {
  MakeList("sv.50.temp.1.0", "block", false, {}, 300, true);
  ASSERT_TRUE(b().AddIPToSet(ctx_, "sv.50.temp.1.0", "203.0.113.7", 120, false).ok());
  ASSERT_TRUE(
      b().AddIPsToSet(ctx_, "sv.50.temp.1.0", {"203.0.113.8", "203.0.113.9"}, 600, false, true)
          .ok());
  // An address already blocked is no error.
  ASSERT_TRUE(b().AddIPToSet(ctx_, "sv.50.temp.1.0", "203.0.113.7", 120, false).ok());
  EXPECT_EQ(b().SetTTL(ctx_, "sv.50.temp.1.0", false).value(), 300);
  EXPECT_EQ(ManagedOutcome(b(), ctx_),
            (std::vector<std::string>{"sv.50.temp.1.0 block ipv4 counters=1 ttl=300 "
                                      "[203.0.113.7/120,203.0.113.8/600,203.0.113.9/600,]"}));
  // A temporary set that vanished is re-created by the next single block.
  ASSERT_TRUE(b().RemoveRulesForSet(ctx_, "sv.50.temp.1.0", false, "remove_set").ok());
  ASSERT_TRUE(b().DeleteSet(ctx_, "sv.50.temp.1.0").ok());
  ASSERT_TRUE(b().AddIPToSet(ctx_, "sv.50.temp.1.0", "203.0.113.10", 60, false).ok());
  std::vector<SetIP> entries = b().GetSetEntries(ctx_, "sv.50.temp.1.0").value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ip, "203.0.113.10");
  EXPECT_EQ(entries[0].ttl_sec, 60);
}

TEST_P(BackendParityTest, FloodBlocksAreShadowedOnlyByAllowListsOfHigherPrecedence) {
  MakeList("sv.5.office.1.0", "allow", false, {"203.0.113.0/24"});
  MakeList("sv.20.late.1.0", "allow", false, {"198.51.100.0/24"});
  MakeList("sv.10.flood.1.0", "block", false, {}, 300, true);
  ASSERT_TRUE(
      b().AddIPsToSet(ctx_, "sv.10.flood.1.0", {"203.0.113.7", "198.51.100.7"}, 300, false, true)
          .ok());
  std::map<std::string, BlockedSet> placements = {
      {"203.0.113.7", {"sv.10.flood.1.0", "flood", "1.0", 300, false}},
      {"198.51.100.7", {"sv.10.flood.1.0", "flood", "1.0", 300, false}},
  };
  EXPECT_EQ(ShadowedByHigherPriorityAllow(ctx_, b(), placements),
            (std::map<std::string, std::string>{{"203.0.113.7", "sv.5.office.1.0"}}));
  EXPECT_EQ(ManagedOutcome(b(), ctx_)[0],
            "sv.10.flood.1.0 block ipv4 counters=1 ttl=300 [198.51.100.7/300,203.0.113.7/300,]");
}

TEST_P(BackendParityTest, MaintenanceOnAnUnchangedHostListsOnceAndChangesNothing) {
  MakeList("sv.10.bad.1.0", "block", false, {"203.0.113.7"});
  const std::vector<std::string> before = ManagedOutcome(b(), ctx_);
  host_->advance(std::chrono::seconds(300));
  const int64_t runs = host_->tool_runs();
  ASSERT_TRUE(b().RepairChainRules(ctx_).ok());
  // One listing for each tool the backend drives; nftables drives one.
  EXPECT_EQ(host_->tool_runs() - runs, 1);
  EXPECT_EQ(ManagedOutcome(b(), ctx_), before);
}

TEST_P(BackendParityTest, TheWipeRemovesEverythingAndMaintenanceDoesNotBringItBack) {
  MakeList("sv.10.bad.1.0", "block", false, {"203.0.113.7"});
  MakeList("sv.5.office.1.0", "allow", true, {"2001:db8::1"});
  Status wiped = host_->wipe(ctx_);
  ASSERT_TRUE(wiped.ok()) << ErrorMessage(wiped.error());
  EXPECT_TRUE(SetNames(b(), ctx_).empty());
  EXPECT_TRUE(ManagedOutcome(b(), ctx_).empty());
  host_->advance(std::chrono::seconds(300));
  ASSERT_TRUE(b().RepairChainRules(ctx_).ok());
  EXPECT_TRUE(SetNames(b(), ctx_).empty());
  // The next directive builds everything again.
  MakeList("sv.10.bad.2.0", "block", false, {"203.0.113.7"});
  EXPECT_EQ(
      ManagedOutcome(b(), ctx_),
      (std::vector<std::string>{"sv.10.bad.2.0 block ipv4 counters=0 ttl=0 [203.0.113.7/0,]"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendParityTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<BackendRow>& row) {
                           return row.param.name;
                         });

}  // namespace
}  // namespace sv::firewall
