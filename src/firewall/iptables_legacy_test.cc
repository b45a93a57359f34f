// The ipset backend's chain handling against the legacy variant of iptables and ip6tables. The
// legacy binary is bind-mounted over the nf_tables one inside a private mount namespace of this
// test process, which also has a network namespace of its own: the host's tables and tools are
// never touched.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/fake_clock.h"
#include "firewall/firewall.h"
#include "firewall/firewall_error.h"
#include "firewall/ipset_backend.h"
#include "firewall/test_tools.h"
#include "os/process_runner.h"

namespace sv::firewall {
namespace {

constexpr const char* kLegacy = "/usr/sbin/xtables-legacy-multi";
constexpr const char* kNft = "/usr/sbin/xtables-nft-multi";

// Once per process, before any thread starts: a private mount namespace where the nf_tables
// variant is the legacy one, then a private network namespace. "" on success, else why not.
std::string EnterLegacyNamespaces() {
  if (access(kLegacy, X_OK) != 0 || access(kNft, X_OK) != 0) return "xtables binaries missing";
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("cannot create a mount namespace: ") + std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  }
  if (mount(kLegacy, kNft, nullptr, MS_BIND, nullptr) != 0) {
    return std::string("cannot bind the legacy variant: ") + std::strerror(errno);
  }
  return testing::EnterPrivateNetworkNamespace();
}

std::string Out(std::vector<std::string> argv) {
  ProcessSpec request;
  request.argv = std::move(argv);
  request.env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C"};
  request.timeout = std::chrono::seconds(60);
  Result<ProcessResult> r = SystemProcessRunner().Run(request, Context());
  return r.ok() ? r.value().stdout_data + r.value().stderr_data : "";
}

std::vector<std::string> Rules(const std::string& tool, const std::string& chain) {
  std::vector<std::string> out;
  std::istringstream in(Out({tool, "-t", "filter", "-S", chain}));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-A ", 0) == 0) out.push_back(line);
  }
  return out;
}

std::string Rule(const std::string& set, const std::string& proto, const std::string& target) {
  return "-A SORVEL_AGENT -p " + proto + " -m set --match-set " + set + " src -j " + target;
}

class IptablesLegacyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reason_ = EnterLegacyNamespaces(); }

  void SetUp() override {
    if (!reason_.empty()) GTEST_SKIP() << reason_;
    ASSERT_NE(Out({"/usr/sbin/iptables", "--version"}).find("legacy"), std::string::npos);
    ASSERT_NE(Out({"/usr/sbin/ip6tables", "--version"}).find("legacy"), std::string::npos);
    FirewallOptions options;
    options.nft_binary = "/nonexistent/nft";
    firewall_ = std::make_unique<Firewall>(SystemProcessRunner(), clock_, options);
  }

  static inline std::string reason_;
  FakeClock clock_;
  Context ctx_;
  std::unique_ptr<Firewall> firewall_;
};

TEST_F(IptablesLegacyTest, ChainRulesAndTeardownWithTheLegacyTools) {
  IpsetBackend& b = firewall_->ipset();
  EXPECT_EQ(firewall_->PreferredBackend(), "ipset");
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6);
    // "No chain/target/match by that name" and "Couldn't load target" both mean not there.
    Result<bool> chain = b.chain().ChainExists(ctx_, ipv6);
    ASSERT_TRUE(chain.ok()) << ErrorMessage(chain.error());
    EXPECT_FALSE(chain.value());
    Result<bool> jump = b.chain().JumpRuleExists(ctx_, ipv6);
    ASSERT_TRUE(jump.ok()) << ErrorMessage(jump.error());
    EXPECT_FALSE(jump.value());
  }
  for (const char* set : {"sv.10.k.1.10", "sv.10.k.1.1"}) {
    ASSERT_TRUE(b.CreateSet(ctx_, set, 0, false, false).ok());
  }
  ASSERT_TRUE(b.CreateSet(ctx_, "sv.5.six.1.0", 0, true, false).ok());
  ASSERT_TRUE(b.EnsureRulesForAction(ctx_, "sv.10.k.1.10", false, "block").ok());
  ASSERT_TRUE(b.EnsureRulesForAction(ctx_, "sv.10.k.1.1", false, "allow").ok());
  ASSERT_TRUE(b.EnsureRulesForAction(ctx_, "sv.5.six.1.0", true, "block").ok());
  EXPECT_EQ(Rules("/usr/sbin/iptables", "SORVEL_AGENT"),
            (std::vector<std::string>{
                "-A SORVEL_AGENT -i lo -j RETURN", Rule("sv.10.k.1.1", "tcp", "RETURN"),
                Rule("sv.10.k.1.1", "udp", "RETURN"), Rule("sv.10.k.1.10", "tcp", "DROP"),
                Rule("sv.10.k.1.10", "udp", "DROP")}));
  EXPECT_EQ(Rules("/usr/sbin/ip6tables", "INPUT"),
            std::vector<std::string>{"-A INPUT -j SORVEL_AGENT"});
  EXPECT_EQ(b.DetectAction(ctx_, "sv.10.k.1.1", false).value(), "allow");
  EXPECT_EQ(b.DetectAction(ctx_, "sv.10.k.1.10", false).value(), "block");

  ASSERT_TRUE(b.RemoveRulesForSet(ctx_, "sv.10.k.1.1", false, "rotate").ok());
  ASSERT_TRUE(b.DeleteSet(ctx_, "sv.10.k.1.1").ok());
  // The legacy tool says "Set ... doesn't exist" for a rule of a set that is gone.
  ASSERT_TRUE(b.RemoveRulesForSet(ctx_, "sv.10.k.1.1", false, "rotate").ok());
  EXPECT_EQ(Rules("/usr/sbin/iptables", "SORVEL_AGENT").size(), 3u);

  for (bool ipv6 : {false, true}) {
    ASSERT_TRUE(
        b.RemoveRulesForSet(ctx_, ipv6 ? "sv.5.six.1.0" : "sv.10.k.1.10", ipv6, "wipe").ok());
    ASSERT_TRUE(b.chain().Teardown(ctx_, ipv6).ok());
    EXPECT_FALSE(b.chain().ChainExists(ctx_, ipv6).value());
  }
  EXPECT_TRUE(Rules("/usr/sbin/iptables", "INPUT").empty());
  for (const char* set : {"sv.10.k.1.10", "sv.5.six.1.0"}) ASSERT_TRUE(b.DeleteSet(ctx_, set).ok());
}

}  // namespace
}  // namespace sv::firewall
