// The firewalld backend against stand-in tools (shell scripts) for what a real firewalld cannot
// be made to do on demand: print unexpected dumps, vanish between a command and its check, or be
// configured for nftables.
#include <gtest/gtest.h>

#include <fstream>

#include "base/fake_clock.h"
#include "firewall/firewall_error.h"
#include "firewall/firewalld_backend.h"
#include "firewall/test_tools.h"

namespace sv::firewall {
namespace {

using testing::ToolDir;

// The real ipset, in a network namespace of this test process.
class FirewalldSetsTest : public ::testing::Test {
 protected:
  // An empty reason means this process has its own network namespace, so ipset changes stay out of
  // the host.
  static void SetUpTestSuite() { reason_ = testing::EnterPrivateNetworkNamespace(); }
  static inline std::string reason_;
};

TEST_F(FirewalldSetsTest, ASetTakesAListLongerThanIpsetsDefaultLimit) {
  if (!reason_.empty()) GTEST_SKIP() << reason_;
  if (access("/usr/sbin/ipset", X_OK) != 0) GTEST_SKIP() << "ipset is not installed";
  RealClock clock;
  CommandRunner runner(SystemProcessRunner(), clock);
  ToolVersions versions(runner);
  FirewalldBackend backend(runner, versions, clock);
  Context ctx;
  std::vector<std::string> ips;
  for (int i = 0; i < 70000; ++i) {
    ips.push_back("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                  std::to_string(i & 255));
  }
  ASSERT_TRUE(backend.CreateSet(ctx, "sv.1.big.1.0", 0, false, true).ok());
  Status st = backend.AddIPsToSet(ctx, "sv.1.big.1.0", ips, 0, false, true);
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  EXPECT_EQ(backend.GetSetEntries(ctx, "sv.1.big.1.0").value().size(), ips.size());
  EXPECT_TRUE(backend.SetExists(ctx, "sv.1.big.1.0", false).value());
  // Creating a set that already exists is an error.
  EXPECT_FALSE(backend.CreateSet(ctx, "sv.1.big.1.0", 0, false, true).ok());
  EXPECT_TRUE(backend.DeleteSet(ctx, "sv.1.big.1.0").ok());
  // Deleting a set that is already gone returns success.
  EXPECT_TRUE(backend.DeleteSet(ctx, "sv.1.big.1.0").ok());
  EXPECT_FALSE(backend.SetExists(ctx, "sv.1.big.1.0", false).value());
}

class FirewalldFakeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tools_.path().empty());
    tools_.AddScript("ipset",
                     "echo \"$*\" >> " + tools_.path() +
                         "/ipset.log\n"
                         "case \"$1\" in --version) echo 'ipset v7.17, protocol version: 7';;\n"
                         "list) echo sv.1.k.1.0; echo sv.1.k.1.1; echo custom;; esac\nexit 0");
    for (const char* tool : {"iptables", "ip6tables"}) {
      tools_.AddScript(tool,
                       "case \"$1\" in --version) echo 'iptables v1.8.9 (legacy)';; esac\n"
                       "exit 0");
    }
    config_ = tools_.path() + "/firewalld.conf";
    // The commented-out nftables line must not count; only the active iptables setting does.
    std::ofstream(config_) << "# FirewallBackend=nftables\nFirewallBackend=iptables\n";
  }

  // firewall-cmd: logs its arguments, then runs `body`.
  void FirewallCmd(const std::string& body) {
    tools_.AddScript("firewall-cmd",
                     "echo \"$*\" >> " + tools_.path() + "/firewall-cmd.log\n" + body);
  }

  std::unique_ptr<FirewalldBackend> Backend() {
    FirewalldOptions options;
    options.config_path = config_;
    return std::make_unique<FirewalldBackend>(runner_, versions_, clock_, options);
  }

  ToolDir tools_;
  FakeClock clock_;
  CommandRunner runner_{SystemProcessRunner(), clock_, {tools_.path()}};
  ToolVersions versions_{runner_};
  std::string config_;
  Context ctx_;
};

TEST_F(FirewalldFakeToolsTest, AvailableOnlyWhenRunningOnItsIptablesBackend) {
  // Each check builds a new backend because IsAvailable keeps its answer for 60 s, and the fake
  // clock never advances.
  FirewallCmd("echo running");
  EXPECT_TRUE(Backend()->IsAvailable());
  FirewallCmd("echo 'not running'; exit 252");
  EXPECT_FALSE(Backend()->IsAvailable());
  FirewallCmd("echo running");
  // Spaces around '=' and a mixed-case value still count as the nftables backend.
  std::ofstream(config_) << "FirewallBackend = NFTables\n";
  EXPECT_FALSE(Backend()->IsAvailable());
}

TEST_F(FirewalldFakeToolsTest, UnexpectedDumpTextRemovesNothing) {
  FirewallCmd(
      "case \"$*\" in *get-all-rules*) printf 'Error: surprise\\nipv4\\nipv4 filter X 0 "
      "--match-set\\n\\001\\002 ipv6 --match-set sv.9.gone.1.0\\n';; esac\nexit 0");
  std::unique_ptr<FirewalldBackend> backend = Backend();
  Status st = backend->PurgeOrphanRegistryRules(ctx_);
  EXPECT_TRUE(st.ok()) << ErrorMessage(st.error());
  st = backend->RemoveRulesForSet(ctx_, "sv.1.k.1.0", false, "remove_set");
  EXPECT_TRUE(st.ok()) << ErrorMessage(st.error());
  // No `--remove-rule` was issued for either the purge or the set removal.
  EXPECT_EQ(tools_.Read("firewall-cmd.log").find("--remove-rule"), std::string::npos)
      << tools_.Read("firewall-cmd.log");
}

TEST_F(FirewalldFakeToolsTest, ARemovalFirewalldCouldNotAnswerIsAFailure) {
  // The dump lists a rule; then firewalld is gone: the removal and its check both fail.
  FirewallCmd(
      "case \"$*\" in\n"
      "*get-all-rules*) echo 'ipv4 filter SORVEL_AGENT 11 -m set --match-set sv.1.k.1.0 src -p "
      "tcp -j DROP';;\n"
      "*) echo 'FirewallD is not running' >&2; exit 252;;\nesac");
  std::unique_ptr<FirewalldBackend> backend = Backend();
  Status st = backend->RemoveRulesForSet(ctx_, "sv.1.k.1.0", false, "remove_set");
  ASSERT_FALSE(st.ok());
  // The message carries both the failing command and firewall-cmd's stderr.
  EXPECT_NE(ErrorMessage(st.error())
                .find("firewall-cmd --direct --remove-rule ipv4 filter SORVEL_AGENT 11 -m set "
                      "--match-set sv.1.k.1.0 src -p tcp -j DROP: FirewallD is not running"),
            std::string::npos)
      << ErrorMessage(st.error());

  st = backend->EnsureRulesForAction(ctx_, "sv.1.k.1.0", false, "block");
  ASSERT_FALSE(st.ok());
  // Adding rules fails at chain creation, before any set rule is tried.
  EXPECT_NE(ErrorMessage(st.error())
                .find("firewall-cmd --permanent --direct --add-chain ipv4 filter SORVEL_AGENT"),
            std::string::npos)
      << ErrorMessage(st.error());
}

TEST_F(FirewalldFakeToolsTest, AFailedAddWhoseRuleIsInPlaceIsSuccess) {
  // Every add fails, but every query reports the rule as present.
  FirewallCmd(
      "case \"$*\" in\n"
      "*--query-*) echo yes;;\n"
      "*--add-*) echo 'Error: COMMAND_FAILED' >&2; exit 1;;\nesac\nexit 0");
  std::unique_ptr<FirewalldBackend> backend = Backend();
  // sv.1 with allow gives priority 10 (1*10 + 0) and target RETURN.
  Status st = backend->EnsureRulesForAction(ctx_, "sv.1.k.1.0", false, "allow");
  EXPECT_TRUE(st.ok()) << ErrorMessage(st.error());
  std::string log = tools_.Read("firewall-cmd.log");
  // The udp rule comes after the tcp rule, so finding its add in the log shows the failed tcp add
  // was accepted as success and did not stop the sequence.
  EXPECT_NE(log.find("--direct --add-rule ipv4 filter SORVEL_AGENT 10 -m set --match-set "
                     "sv.1.k.1.0 src -p udp -j RETURN"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace sv::firewall
