// The firewalld backend against a real firewalld (iptables backend) that each test starts in
// this process's own mount and network namespaces on a private bus. Outcomes are read back from
// firewall-cmd's own listings, iptables and ipset.
#include "firewall/firewalld_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cloud/sigv4.h"
#include "firewall/firewall_controller.h"
#include "firewall/firewall_error.h"
#include "firewall/firewalld_test_support.h"
#include "firewall/managed_sets.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

using testing::FirewalldForTest;
using testing::ToolText;

// Trims each line, drops blank ones and sorts the rest, so two dumps compare equal whatever order
// firewall-cmd prints its rules in.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string_view t = TrimBlanks(line);
    if (!t.empty()) out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Serves list bodies from memory by exact URL, handing each body to the callback as a single
// chunk; an unknown URL fails with a 404-style error.
class MemoryListSource final : public AddressListSource {
 public:
  std::map<std::string, std::string> bodies;
  Status Fetch(const Context&, const std::string& url,
               const std::function<Status(std::string_view)>& on_chunk) override {
    auto it = bodies.find(url);
    if (it == bodies.end()) return FirewallError(kToolFailed, "unexpected status code 404");
    return on_chunk(it->second);
  }
};

// Builds a set rule in the form `--get-all-rules` prints, with words joined by single spaces; the
// purge test also splits it on whitespace to get firewall-cmd arguments.
std::string Rule(const std::string& family, const std::string& priority, const std::string& set,
                 const std::string& proto, const std::string& target) {
  return family + " filter SORVEL_AGENT " + priority + " -m set --match-set " + set + " src -p " +
         proto + " -j " + target;
}

class FirewalldBackendTest : public ::testing::Test {
 protected:
  // Enters the namespaces once for the whole suite; a non-empty reason means the environment
  // cannot host firewalld, and every test is then skipped in SetUp.
  static void SetUpTestSuite() { reason_ = FirewalldForTest::EnterNamespaces(); }

  void SetUp() override {
    if (!reason_.empty()) GTEST_SKIP() << reason_;
    // Each test gets its own firewalld, so rules and sets from one test never reach the next.
    fw_ = std::make_unique<FirewalldForTest>();
    std::string why = fw_->Start();
    ASSERT_TRUE(why.empty()) << why;
    backend_ = fw_->MakeBackend();
  }
  void TearDown() override {
    // The backend is dropped before its firewalld is stopped.
    backend_.reset();
    if (fw_) fw_->Stop();
  }

  std::vector<std::string> Running() {
    return SortedLines(fw_->Cmd({"--direct", "--get-all-rules"}));
  }
  std::vector<std::string> Permanent() {
    return SortedLines(fw_->Cmd({"--permanent", "--direct", "--get-all-rules"}));
  }
  std::string Chain(bool ipv6 = false) {
    // Reads the rules the kernel has in force, as opposed to firewalld's own listings of its
    // configuration.
    return ToolText({ipv6 ? "/usr/sbin/ip6tables" : "/usr/sbin/iptables", "-S", "SORVEL_AGENT"});
  }

  // Creates the set with `ips` and ensures its rules.
  void Apply(const std::string& set, bool ipv6, const std::string& action,
             const std::vector<std::string>& ips) {
    // A TTL of 0 and counters on, the same arguments Apply passes to AddIPsToSet.
    ASSERT_TRUE(backend_->CreateSetIfAbsent(ctx_, set, 0, ipv6, true).ok());
    Status st = backend_->AddIPsToSet(ctx_, set, ips, 0, ipv6, true);
    ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
    st = backend_->EnsureRulesForAction(ctx_, set, ipv6, action);
    ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  }

  static inline std::string reason_;
  Context ctx_;
  std::unique_ptr<FirewalldForTest> fw_;
  std::unique_ptr<FirewalldBackend> backend_;
};

TEST_F(FirewalldBackendTest, DirectivesLandInBothConfigurationsAndSurviveAReload) {
  EXPECT_TRUE(backend_->IsAvailable());
  // Priorities follow priority*10 + rank: sv.3 allow gives 30, sv.3 block gives 31 and sv.5 block
  // gives 51, so allow sorts before block at equal set priority.
  Apply("sv.3.office.1.0", false, "allow", {"198.51.100.0/24"});
  Apply("sv.3.bad.1.0", false, "block", {"203.0.113.7", "203.0.113.8"});
  Apply("sv.5.bad6.1.0", true, "block", {"2001:db8::/32"});

  // Each set gets one rule per protocol (tcp and udp): allow maps to RETURN and block to DROP; the
  // jump sits at 0 and the loopback return at -1 in each family.
  std::vector<std::string> expected = SortedLines(
      "ipv4 filter INPUT 0 -j SORVEL_AGENT\n"
      "ipv4 filter SORVEL_AGENT -1 -i lo -j RETURN\n"
      "ipv6 filter INPUT 0 -j SORVEL_AGENT\n"
      "ipv6 filter SORVEL_AGENT -1 -i lo -j RETURN\n" +
      Rule("ipv4", "30", "sv.3.office.1.0", "tcp", "RETURN") + "\n" +
      Rule("ipv4", "30", "sv.3.office.1.0", "udp", "RETURN") + "\n" +
      Rule("ipv4", "31", "sv.3.bad.1.0", "tcp", "DROP") + "\n" +
      Rule("ipv4", "31", "sv.3.bad.1.0", "udp", "DROP") + "\n" +
      Rule("ipv6", "51", "sv.5.bad6.1.0", "tcp", "DROP") + "\n" +
      Rule("ipv6", "51", "sv.5.bad6.1.0", "udp", "DROP") + "\n");
  EXPECT_EQ(Running(), expected);
  // The permanent configuration must match the running one line for line, or a reload would change
  // what is in force.
  EXPECT_EQ(Permanent(), expected);

  // Ensuring again changes nothing.
  ASSERT_TRUE(backend_->EnsureRulesForAction(ctx_, "sv.3.bad.1.0", false, "block").ok());
  EXPECT_EQ(Running(), expected);

  auto check_in_force = [&] {
    // `iptables -S` prints `-p tcp` before the set match, so these substrings find a rule of
    // either protocol, and their offsets give the order the kernel evaluates them in.
    std::string chain = Chain();
    // Loopback first, then allow before block at equal set priority.
    size_t lo = chain.find("-i lo -j RETURN");
    size_t allow = chain.find("--match-set sv.3.office.1.0 src -j RETURN");
    size_t block = chain.find("--match-set sv.3.bad.1.0 src -j DROP");
    EXPECT_NE(lo, std::string::npos) << chain;
    EXPECT_NE(allow, std::string::npos) << chain;
    EXPECT_NE(block, std::string::npos) << chain;
    EXPECT_LT(lo, allow);
    EXPECT_LT(allow, block);
    // The jump from INPUT shows up in INPUT_direct in the kernel.
    EXPECT_NE(ToolText({"/usr/sbin/iptables", "-S", "INPUT_direct"}).find("-j SORVEL_AGENT"),
              std::string::npos);
    EXPECT_NE(Chain(true).find("--match-set sv.5.bad6.1.0 src -j DROP"), std::string::npos);
  };
  check_in_force();

  // After a reload firewalld rebuilds the rules from the permanent configuration alone, so
  // identical results show the permanent copy is complete.
  ASSERT_TRUE(fw_->Reload());
  EXPECT_EQ(Running(), expected);
  check_in_force();

  // What the backend reads back.
  SnapshotOptions with_entries;
  with_entries.with_entries = true;
  SnapshotResult snap = backend_->SnapshotManagedSets(ctx_, "sv.", with_entries);
  ASSERT_TRUE(snap.status.ok()) << ErrorMessage(snap.status.error());
  // Sets come back in name order: "sv.3.bad" sorts before "sv.3.office", which sorts before
  // "sv.5.bad6".
  ASSERT_EQ(snap.sets.size(), 3u);
  EXPECT_EQ(snap.sets[0].descriptor.name, "sv.3.bad.1.0");
  // The action is read back from the rules in force, not stored separately.
  EXPECT_EQ(snap.sets[0].action, "block");
  EXPECT_EQ(snap.sets[0].descriptor.backend, "firewalld");
  EXPECT_TRUE(snap.sets[0].descriptor.has_counters);
  EXPECT_EQ(snap.sets[0].entries.size(), 2u);
  EXPECT_EQ(snap.sets[1].action, "allow");
  EXPECT_TRUE(snap.sets[2].descriptor.is_ipv6);
  EXPECT_EQ(backend_->DetectAction(ctx_, "sv.3.office.1.0", false).value(), "allow");
  // The "sv.5." prefix selects only the IPv6 set.
  std::vector<SetDescriptor> listed = backend_->ListSetsWithPrefix(ctx_, "sv.5.").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].family, "ipv6");
}

TEST_F(FirewalldBackendTest, RotationRemovesOnlyTheOldVersionsRules) {
  // "sv.10.k.1.1" is a prefix of "sv.10.k.1.10", so removal has to match the whole set name; both
  // get priority 101 (10*10 + 1 for block).
  Apply("sv.10.k.1.10", false, "block", {"203.0.113.10"});
  Apply("sv.10.k.1.1", false, "block", {"203.0.113.1"});
  Status st = backend_->RemoveRulesForSet(ctx_, "sv.10.k.1.1", false, "remove_set");
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  ASSERT_TRUE(backend_->DeleteSet(ctx_, "sv.10.k.1.1").ok());

  for (const std::vector<std::string>& dump : {Running(), Permanent()}) {
    std::string all;
    for (const std::string& line : dump) all += line + "\n";
    // The trailing space keeps this check from matching the rules of "sv.10.k.1.10".
    EXPECT_EQ(all.find("sv.10.k.1.1 "), std::string::npos) << all;
    EXPECT_NE(all.find(Rule("ipv4", "101", "sv.10.k.1.10", "tcp", "DROP")), std::string::npos)
        << all;
    EXPECT_NE(all.find(Rule("ipv4", "101", "sv.10.k.1.10", "udp", "DROP")), std::string::npos)
        << all;
  }
  EXPECT_EQ(backend_->SetExists(ctx_, "sv.10.k.1.1", false).value(), false);
  EXPECT_EQ(backend_->GetSetEntries(ctx_, "sv.10.k.1.10").value().size(), 1u);
  // Removing again is no error.
  st = backend_->RemoveRulesForSet(ctx_, "sv.10.k.1.1", false, "remove_set");
  EXPECT_TRUE(st.ok()) << ErrorMessage(st.error());
}

TEST_F(FirewalldBackendTest, AJumpMissingOnlyFromThePermanentConfigurationIsAddedThereAlone) {
  Apply("sv.1.k.1.0", false, "block", {"203.0.113.1"});
  bool ok = false;
  // The jump is removed from the permanent configuration only, so running and kernel state still
  // have it.
  fw_->Cmd({"--permanent", "--direct", "--remove-rule", "ipv4", "filter", "INPUT", "0", "-j",
            "SORVEL_AGENT"},
           &ok);
  ASSERT_TRUE(ok);
  std::vector<std::string> running = Running();
  std::string input_direct = ToolText({"/usr/sbin/iptables", "-S", "INPUT_direct"});

  // A new backend has no recent check to skip on.
  std::unique_ptr<FirewalldBackend> fresh = fw_->MakeBackend();
  // The permanent jump is restored while the running rules and the kernel's INPUT_direct stay byte
  // for byte as they were.
  Status st = fresh->EnsureChainAndJump(ctx_, false);
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  std::vector<std::string> permanent = Permanent();
  EXPECT_NE(std::find(permanent.begin(), permanent.end(), "ipv4 filter INPUT 0 -j SORVEL_AGENT"),
            permanent.end());
  EXPECT_EQ(Running(), running);
  EXPECT_EQ(ToolText({"/usr/sbin/iptables", "-S", "INPUT_direct"}), input_direct);
}

TEST_F(FirewalldBackendTest, ThePurgeRemovesOnlyRulesOfVanishedManagedSets) {
  Apply("sv.10.live.1.0", false, "block", {"203.0.113.1"});
  // Permanent rules naming a destroyed managed set and a set that is not the agent's.
  for (std::string set : {"sv.10.k.1.0", "custom_list"}) {
    bool ok = false;
    std::vector<std::string> args = {"--permanent", "--direct", "--add-rule"};
    std::istringstream words(Rule("ipv4", "101", set, "tcp", "DROP"));
    for (std::string w; words >> w;) args.push_back(w);
    fw_->Cmd(args, &ok);
    ASSERT_TRUE(ok) << set;
  }
  Status st = backend_->PurgeOrphanRegistryRules(ctx_);
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  std::vector<std::string> permanent = Permanent();
  auto has = [&](const std::string& rule) {
    return std::find(permanent.begin(), permanent.end(), rule) != permanent.end();
  };
  EXPECT_FALSE(has(Rule("ipv4", "101", "sv.10.k.1.0", "tcp", "DROP")));
  EXPECT_TRUE(has(Rule("ipv4", "101", "custom_list", "tcp", "DROP")));
  // Rules whose "sv." set still exists are left alone.
  EXPECT_TRUE(has(Rule("ipv4", "101", "sv.10.live.1.0", "tcp", "DROP")));
  EXPECT_TRUE(has(Rule("ipv4", "101", "sv.10.live.1.0", "udp", "DROP")));
}

TEST_F(FirewalldBackendTest, FirewalldStoppingMidLoadIsReportedAndTheWorkingRulesStay) {
  Apply("sv.10.old.1.0", false, "block", {"203.0.113.1"});
  // Killed rather than stopped, so firewalld leaves its rules in the kernel.
  fw_->Kill();  // gone without cleaning up: its rules stay in the kernel

  // Sets go through ipset alone and still work with firewalld gone.
  ASSERT_TRUE(backend_->CreateSet(ctx_, "sv.10.new.1.0", 0, false, false).ok());
  ASSERT_TRUE(backend_->AddIPsToSet(ctx_, "sv.10.new.1.0", {"203.0.113.2"}, 0, false, false).ok());
  // A fresh backend: no recent chain check to lean on.
  std::unique_ptr<FirewalldBackend> fresh = fw_->MakeBackend();
  EXPECT_FALSE(fresh->IsAvailable());
  Status st = fresh->EnsureRulesForAction(ctx_, "sv.10.new.1.0", false, "block");
  ASSERT_FALSE(st.ok());
  // The failure carries the firewall-cmd command that failed, here the permanent chain creation.
  EXPECT_NE(ErrorMessage(st.error()).find("firewall-cmd --permanent --direct --add-chain"),
            std::string::npos)
      << ErrorMessage(st.error());
  // The backend that already checked its chain still fails on the rule itself.
  st = backend_->EnsureRulesForAction(ctx_, "sv.10.new.1.0", false, "block");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(ErrorMessage(st.error()).find("--match-set sv.10.new.1.0"), std::string::npos);

  std::string chain = Chain();
  // The rules already in the kernel keep working.
  EXPECT_NE(chain.find("--match-set sv.10.old.1.0 src -j DROP"), std::string::npos) << chain;
  EXPECT_EQ(backend_->GetSetEntries(ctx_, "sv.10.old.1.0").value().size(), 1u);

  // Removing rules while firewalld is away is not reported as done: the permanent rule stays.
  EXPECT_FALSE(fresh->RemoveRulesForSet(ctx_, "sv.10.old.1.0", false, "remove_set").ok());
}

TEST_F(FirewalldBackendTest, ADirectiveRotationFrom1Dot1To1Dot10KeepsOnlyTheNewVersion) {
  FirewallOptions options;
  // With nft unusable, firewalld is the backend the controller picks.
  options.nft_binary = "/nonexistent/nft";  // firewalld is then the first usable backend
  RealClock clock;
  Firewall firewall(SystemProcessRunner(), clock, options);
  ASSERT_EQ(firewall.PreferredBackend(), "firewalld");
  ManagedSets managed(firewall);
  MemoryListSource lists;
  FirewallController controller(firewall, managed, lists);
  auto receive = [&](const std::string& version, const std::string& body) {
    std::string url = "http://lists/" + version;
    lists.bodies[url] = body;
    // The checksum is computed from the body itself, so the download passes verification. Versions
    // 1.1 and 1.10 at priority 10 produce the sets "sv.10.k.1.1" and "sv.10.k.1.10".
    nlohmann::json payload = {{"enabled", true},
                              {"directives",
                               {{{"directive", "add"},
                                 {"key", "k"},
                                 {"family", "ipv4"},
                                 {"action", "block"},
                                 {"version", version},
                                 {"priority", 10},
                                 {"source_url", url},
                                 {"source_sha256", Sha256Hex(body)}}}}};
    return controller.ReceiveFirewallConfig(ctx_, &payload);
  };
  Status st = receive("1.1", "203.0.113.1\n");
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  st = receive("1.10", "203.0.113.10\n198.51.100.0/24\n");
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());

  // Only the new version's two rules remain in both configurations, at 101 = 10*10 + 1 for block.
  std::vector<std::string> expected_rules = {Rule("ipv4", "101", "sv.10.k.1.10", "tcp", "DROP"),
                                             Rule("ipv4", "101", "sv.10.k.1.10", "udp", "DROP")};
  for (const std::vector<std::string>& dump : {Running(), Permanent()}) {
    std::vector<std::string> set_rules;
    for (const std::string& line : dump) {
      if (line.find("--match-set") != std::string::npos) set_rules.push_back(line);
    }
    EXPECT_EQ(set_rules, expected_rules);
  }
  // The old version's ipset is destroyed along with its rules.
  EXPECT_EQ(ToolText({"/usr/sbin/ipset", "list", "-name"}), "sv.10.k.1.10\n");
  EXPECT_EQ(firewall.firewalld().GetSetEntries(ctx_, "sv.10.k.1.10").value().size(), 2u);
  std::string chain = Chain();
  EXPECT_NE(chain.find("--match-set sv.10.k.1.10 src -j DROP"), std::string::npos) << chain;
  // The trailing space keeps "sv.10.k.1.10" from matching the old set's name.
  EXPECT_EQ(chain.find("--match-set sv.10.k.1.1 "), std::string::npos) << chain;
}

}  // namespace
}  // namespace sv::firewall
