// The ipset backend against the real `ipset`, `iptables` and `ip6tables` (Debian's nf_tables
// variant), inside a network namespace this test process creates for itself (the host's sets
// and tables are never seen), plus stand-in scripts for what a real kernel will not do on demand
// (a missing xt_set match, an old iptables without -w, hangs, failures, garbage listings).
#include "firewall/ipset_backend.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "base/log.h"
#include "cloud/sigv4.h"
#include "firewall/firewall.h"
#include "firewall/firewall_controller.h"
#include "firewall/firewall_error.h"
#include "firewall/ipset_test_support.h"
#include "firewall/managed_sets.h"
#include "firewall/test_tools.h"
#include "os/process_runner.h"
#include "os/unique_fd.h"

namespace sv::firewall {
namespace {

using std::chrono::seconds;
using testing::ToolDir;

// LANG=C keeps tool messages in English whatever the host's locale, which the text checks below
// depend on; stdout is capped at 64 MiB and each run at 60 s.
Result<ProcessResult> Exec(std::vector<std::string> argv) {
  ProcessSpec request;
  request.argv = std::move(argv);
  request.env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C"};
  request.timeout = seconds(60);
  request.stdout_cap = 64 << 20;
  return SystemProcessRunner().Run(request, Context());
}

// True only when the process ran and exited successfully; any failure just gives false, which
// CleanNamespace and the watcher thread rely on.
bool Ok(std::vector<std::string> argv) {
  Result<ProcessResult> r = Exec(std::move(argv));
  return r.ok() && r.value().Succeeded();
}

// The command line is joined before argv is moved into Exec, so the failure message can still show
// it.
void MustRun(std::vector<std::string> argv) {
  std::string line;
  for (const std::string& a : argv) line += a + " ";
  Result<ProcessResult> r = Exec(std::move(argv));
  ASSERT_TRUE(r.ok()) << line;
  ASSERT_TRUE(r.value().Succeeded()) << line << r.value().stderr_data;
}

// Drops empty lines, so blank and trailing lines never reach the comparisons.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string Tool(bool ipv6) { return ipv6 ? "/usr/sbin/ip6tables" : "/usr/sbin/iptables"; }

// `iptables -S <chain>` as the tool prints it, without the chain's own "-N"/"-P" line.
std::vector<std::string> ChainRules(bool ipv6, const std::string& chain = "SORVEL_AGENT") {
  // A chain that is missing or cannot be listed gives an empty list instead of a failure.
  Result<ProcessResult> r = Exec({Tool(ipv6), "-t", "filter", "-S", chain});
  std::vector<std::string> out;
  if (!r.ok() || !r.value().Succeeded()) return out;
  for (const std::string& line : Lines(r.value().stdout_data)) {
    if (line.rfind("-A ", 0) == 0) out.push_back(line);
  }
  return out;
}

// Matches what iptables -S prints for a set rule, e.g. Rule("s", "tcp", "DROP") is "-A
// SORVEL_AGENT -p tcp -m set --match-set s src -j DROP".
std::string Rule(const std::string& set, const std::string& proto, const std::string& target) {
  return "-A SORVEL_AGENT -p " + proto + " -m set --match-set " + set + " src -j " + target;
}
// The first agent-chain rule in each expected listing, ahead of all set rules.
const std::string kLoopback = "-A SORVEL_AGENT -i lo -j RETURN";
const std::string kJump = "-A INPUT -j SORVEL_AGENT";

// `ipset save <set>`: member to the rest of its line ("timeout 0 packets 0 bytes 0").
std::map<std::string, std::string> Members(const std::string& set) {
  std::map<std::string, std::string> out;
  Result<ProcessResult> r = Exec({"/usr/sbin/ipset", "save", set});
  if (!r.ok() || !r.value().Succeeded()) return out;
  for (const std::string& line : Lines(r.value().stdout_data)) {
    std::istringstream in(line);
    std::string verb, name, ip, rest;
    in >> verb >> name >> ip;
    // Only add lines are members; the create line is skipped.
    if (verb != "add") continue;
    std::getline(in, rest);
    out[ip] = std::string(rest.substr(rest.find_first_not_of(' ') == std::string::npos
                                          ? rest.size()
                                          : rest.find_first_not_of(' ')));
  }
  return out;
}

// The `create` line of `ipset save <set>`; "" when the set does not exist.
std::string CreateLine(const std::string& set) {
  Result<ProcessResult> r = Exec({"/usr/sbin/ipset", "save", set});
  if (!r.ok() || !r.value().Succeeded()) return "";
  // The create line is the first non-empty line of the save output; at() throws if a successful
  // save printed nothing.
  return Lines(r.value().stdout_data).at(0);
}

std::vector<std::string> SetNames() {
  Result<ProcessResult> r = Exec({"/usr/sbin/ipset", "list", "-name"});
  std::vector<std::string> out = r.ok() ? Lines(r.value().stdout_data) : std::vector<std::string>{};
  // Sorted so comparisons do not depend on the order the tool lists sets in.
  std::sort(out.begin(), out.end());
  return out;
}

// Empties the namespace's filter tables and ipsets.
void CleanNamespace() {
  // Rules are flushed and user chains deleted before the sets go, because the kernel refuses to
  // destroy a set a rule still uses; a bare destroy removes every set. Failures are ignored, since
  // a fresh namespace may have nothing to remove.
  for (bool ipv6 : {false, true}) {
    Ok({Tool(ipv6), "-t", "filter", "-F"});
    Ok({Tool(ipv6), "-t", "filter", "-X"});
  }
  Ok({"/usr/sbin/ipset", "destroy"});
}

// Keeps only message texts, under a lock, because the backend may log from other threads; Count
// matches whole messages exactly.
class CollectingLogSink final : public LogSink {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Write(const LogEntry& e) override {
    std::lock_guard lock(mu_);
    messages_.push_back(e.msg);
  }
  int Count(std::string_view msg) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), msg));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

class IpsetBackendTest : public ::testing::Test {
 protected:
  // The namespace is entered once for the suite; a non-empty reason means it could not be, and
  // every test is then skipped.
  static void SetUpTestSuite() { netns_reason_ = testing::EnterPrivateNetworkNamespace(); }

  void SetUp() override {
    if (!netns_reason_.empty()) GTEST_SKIP() << netns_reason_;
    if (access("/usr/sbin/ipset", X_OK) != 0) GTEST_SKIP() << "ipset is not installed";
    CleanNamespace();
    // Loopback starts down in a new network namespace, so it is brought up for each test.
    MustRun({"/usr/sbin/ip", "link", "set", "lo", "up"});
    // nft is left out, so the selection has to fall to ipset.
    FirewallOptions options;
    options.nft_binary = "/nonexistent/nft";
    firewall_ = std::make_unique<Firewall>(SystemProcessRunner(), clock_, options);
  }
  void TearDown() override {
    // Cleans only when SetUp ran inside the namespace; otherwise this would empty the host's own
    // sets and tables.
    if (netns_reason_.empty()) CleanNamespace();
  }

  IpsetBackend& ipset() { return firewall_->ipset(); }

  // Create, load and rules in that order, because the rules name the set; an empty ips list loads
  // nothing, since AddIPsToSet returns early for it.
  void MakeSet(const std::string& set, bool ipv6, const std::string& action,
               std::vector<std::string> ips = {}, int64_t ttl = 0, bool counters = false) {
    ASSERT_TRUE(ipset().CreateSet(ctx_, set, ttl, ipv6, counters).ok());
    ASSERT_TRUE(ipset().AddIPsToSet(ctx_, set, ips, ttl, ipv6, counters).ok());
    ASSERT_TRUE(ipset().EnsureRulesForAction(ctx_, set, ipv6, action).ok());
  }

  static inline std::string netns_reason_;
  FakeClock clock_;
  Context ctx_;
  std::unique_ptr<Firewall> firewall_;
};

// Each registered URL's whole body is handed over as one chunk; any other URL fails with a 404
// message.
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

TEST_F(IpsetBackendTest, DirectivesApplyAndRotateThroughTheToolsOwnListings) {
  EXPECT_EQ(firewall_->PreferredBackend(), "ipset");
  MemoryListSource lists;
  ManagedSets managed(*firewall_);
  FirewallController controller(*firewall_, managed, lists);
  auto directive = [&](const std::string& key, int priority, const std::string& version,
                       const std::string& body, const std::string& family,
                       const std::string& action, bool metrics = true) {
    // The URL differs per key, version and family, so each directive fetches its own body and the
    // checksum below matches it.
    std::string url = "http://lists/" + key + version + family;
    lists.bodies[url] = body;
    return nlohmann::json{{"directive", "add"}, {"key", key},
                          {"family", family},   {"action", action},
                          {"version", version}, {"priority", priority},
                          {"source_url", url},  {"source_sha256", Sha256Hex(body)},
                          {"metrics", metrics}, {"ttl_mins", 0}};
  };
  auto receive = [&](nlohmann::json directives) {
    nlohmann::json payload = {{"enabled", true}, {"directives", std::move(directives)}};
    return controller.ReceiveFirewallConfig(ctx_, &payload);
  };

  // Block becomes DROP and allow becomes RETURN, one rule each for tcp and udp, each family in its
  // own table.
  Status st = receive({directive("k", 10, "1.1", "203.0.113.7\n198.51.100.0/24\n", "ipv4", "block"),
                       directive("ok", 5, "1.0", "2001:db8::/32\n", "ipv6", "allow")});
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  EXPECT_EQ(ChainRules(false),
            (std::vector<std::string>{kLoopback, Rule("sv.10.k.1.1", "tcp", "DROP"),
                                      Rule("sv.10.k.1.1", "udp", "DROP")}));
  EXPECT_EQ(ChainRules(true),
            (std::vector<std::string>{kLoopback, Rule("sv.5.ok.1.0", "tcp", "RETURN"),
                                      Rule("sv.5.ok.1.0", "udp", "RETURN")}));
  // The jump into the agent chain is the first rule of INPUT in both families.
  for (bool ipv6 : {false, true}) EXPECT_EQ(ChainRules(ipv6, "INPUT").at(0), kJump);
  EXPECT_EQ(Members("sv.10.k.1.1"),
            (std::map<std::string, std::string>{{"198.51.100.0/24", "timeout 0 packets 0 bytes 0"},
                                                {"203.0.113.7", "timeout 0 packets 0 bytes 0"}}));
  EXPECT_NE(CreateLine("sv.5.ok.1.0").find("family inet6"), std::string::npos);

  // Rotation to 1.10: the new set takes over; 1.1 goes with its rules and 1.10 is never
  // mistaken for it.
  st = receive({directive("k", 10, "1.10", "192.0.2.1\n", "ipv4", "block")});
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  EXPECT_EQ(ChainRules(false),
            (std::vector<std::string>{kLoopback, Rule("sv.10.k.1.10", "tcp", "DROP"),
                                      Rule("sv.10.k.1.10", "udp", "DROP")}));
  EXPECT_EQ(SetNames(), (std::vector<std::string>{"sv.10.k.1.10", "sv.5.ok.1.0"}));
  EXPECT_EQ(Members("sv.10.k.1.10").count("192.0.2.1"), 1u);

  // Metrics off: the set is rebuilt without counters in place, its rules untouched.
  std::vector<std::string> rules = ChainRules(false);
  st = receive({directive("k", 10, "1.10", "192.0.2.1\n", "ipv4", "block", false)});
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  // Without counters, members show only their timeout, with no packet or byte counts.
  EXPECT_EQ(CreateLine("sv.10.k.1.10").find("counters"), std::string::npos);
  EXPECT_EQ(Members("sv.10.k.1.10"),
            (std::map<std::string, std::string>{{"192.0.2.1", "timeout 0"}}));
  EXPECT_EQ(ChainRules(false), rules);

  // Rules and set removed by hand: the next payload puts both back.
  for (const char* proto : {"tcp", "udp"}) {
    MustRun({"/usr/sbin/iptables", "-t", "filter", "-D", "SORVEL_AGENT", "-p", proto, "-m", "set",
             "--match-set", "sv.10.k.1.10", "src", "-j", "DROP"});
  }
  MustRun({"/usr/sbin/ipset", "destroy", "sv.10.k.1.10"});
  st = receive({directive("k", 10, "1.10", "192.0.2.1\n", "ipv4", "block", false)});
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  EXPECT_EQ(ChainRules(false), rules);
  EXPECT_EQ(Members("sv.10.k.1.10").size(), 1u);

  // Names sort as strings, so "sv.10.k.1.10" comes first and the allow set "sv.5.ok.1.0" second;
  // the first shows no counters, since metrics were turned off above.
  SnapshotResult snap = ipset().SnapshotManagedSets(ctx_, "sv.", {true, {}});
  ASSERT_TRUE(snap.status.ok());
  ASSERT_EQ(snap.sets.size(), 2u);
  EXPECT_EQ(snap.sets[0].descriptor,
            (SetDescriptor{"sv.10.k.1.10", false, "ipset", false, "ipv4"}));
  EXPECT_EQ(snap.sets[0].action, "block");
  EXPECT_EQ(snap.sets[0].entries, (std::vector<SetIP>{{"192.0.2.1", 0, 0, 0}}));
  EXPECT_EQ(snap.sets[1].action, "allow");

  // Turning the firewall off removes every set, both agent chains and both jumps.
  nlohmann::json off = {{"enabled", false}};
  ASSERT_TRUE(controller.ReceiveFirewallConfig(ctx_, &off).ok());
  EXPECT_EQ(SetNames(), std::vector<std::string>{});
  for (bool ipv6 : {false, true}) {
    EXPECT_FALSE(ipset().chain().ChainExists(ctx_, ipv6).value());
    EXPECT_TRUE(ChainRules(ipv6, "INPUT").empty());
  }
}

TEST_F(IpsetBackendTest, RulesArePlacedByPriorityAndOnlyMissingOnesAreAdded) {
  MakeSet("sv.10.a.1.0", false, "allow");
  MakeSet("sv.20.b.1.0", false, "block");
  MakeSet("sv.15.c.1.0", false, "block");
  MakeSet("sv.20.d.1.0", false, "allow");
  // Lowest priority number first, and at equal priority allow before block: sv.20.d (allow) sits
  // ahead of sv.20.b (block).
  EXPECT_EQ(
      ChainRules(false),
      (std::vector<std::string>{
          kLoopback, Rule("sv.10.a.1.0", "tcp", "RETURN"), Rule("sv.10.a.1.0", "udp", "RETURN"),
          Rule("sv.15.c.1.0", "tcp", "DROP"), Rule("sv.15.c.1.0", "udp", "DROP"),
          Rule("sv.20.d.1.0", "tcp", "RETURN"), Rule("sv.20.d.1.0", "udp", "RETURN"),
          Rule("sv.20.b.1.0", "tcp", "DROP"), Rule("sv.20.b.1.0", "udp", "DROP")}));

  // A UDP rule deleted by hand comes back alone, in its place.
  MustRun({"/usr/sbin/iptables", "-t", "filter", "-D", "SORVEL_AGENT", "-p", "udp", "-m", "set",
           "--match-set", "sv.15.c.1.0", "src", "-j", "DROP"});
  std::vector<std::string> before = ChainRules(false);
  ASSERT_TRUE(ipset().EnsureRulesForAction(ctx_, "sv.15.c.1.0", false, "block").ok());
  std::vector<std::string> after = ChainRules(false);
  ASSERT_EQ(after.size(), before.size() + 1);
  // The restored rule is at index 4: after the loopback rule, both rules of sv.10.a and the TCP
  // rule of sv.15.c.
  EXPECT_EQ(after[4], Rule("sv.15.c.1.0", "udp", "DROP"));
  // With every rule present, a second ensure adds nothing.
  ASSERT_TRUE(ipset().EnsureRulesForAction(ctx_, "sv.15.c.1.0", false, "block").ok());
  EXPECT_EQ(ChainRules(false), after);

  EXPECT_EQ(ipset().DetectAction(ctx_, "sv.20.d.1.0", false).value(), "allow");
  EXPECT_EQ(ipset().DetectAction(ctx_, "sv.20.b.1.0", false).value(), "block");
  // Actions other than allow and block change nothing.
  ASSERT_TRUE(ipset().EnsureRulesForAction(ctx_, "sv.20.b.1.0", false, "log").ok());
  EXPECT_EQ(ChainRules(false), after);

  ASSERT_TRUE(ipset().RemoveRulesForSet(ctx_, "sv.15.c.1.0", false, "test").ok());
  ASSERT_TRUE(ipset().RemoveRulesForSet(ctx_, "sv.15.c.1.0", false, "test").ok());  // none left
  ASSERT_TRUE(ipset().DeleteSet(ctx_, "sv.15.c.1.0").ok());
  // A set gone from the kernel has no rules to remove, whatever the tool says about it.
  ASSERT_TRUE(ipset().RemoveRulesForSet(ctx_, "sv.15.c.1.0", false, "test").ok());
  ASSERT_TRUE(ipset().DeleteSet(ctx_, "sv.15.c.1.0").ok());
  // Seven rules remain: loopback plus two for each of the three remaining sets.
  EXPECT_EQ(ChainRules(false).size(), 7u);
}

TEST_F(IpsetBackendTest, ARotationNeighbourIsNeverTakenForTheSet) {
  // 1.1 is a leading part of 1.10, and the rules of one must never be read as the other's.
  MakeSet("sv.10.k.1.10", false, "block");
  ASSERT_TRUE(ipset().CreateSet(ctx_, "sv.10.k.1.1", 0, false, false).ok());
  Result<std::string> action = ipset().DetectAction(ctx_, "sv.10.k.1.1", false);
  ASSERT_FALSE(action.ok());
  EXPECT_EQ(ErrorMessage(action.error()), "iptables rule for sv.10.k.1.1 not found");
  // The rules of 1.10 do not count as those of 1.1.
  ASSERT_TRUE(ipset().EnsureRulesForAction(ctx_, "sv.10.k.1.1", false, "block").ok());
  // Two rules of its own beside the two of 1.10 and the loopback rule, five in all.
  EXPECT_EQ(ChainRules(false).size(), 5u);
  // Both sets now have rules, so both are in the snapshot.
  SnapshotResult snap = ipset().SnapshotManagedSets(ctx_, "sv.", {});
  ASSERT_EQ(snap.sets.size(), 2u);
  ASSERT_TRUE(ipset().RemoveRulesForSet(ctx_, "sv.10.k.1.1", false, "rotate").ok());
  ASSERT_TRUE(ipset().DeleteSet(ctx_, "sv.10.k.1.1").ok());
  EXPECT_EQ(ChainRules(false),
            (std::vector<std::string>{kLoopback, Rule("sv.10.k.1.10", "tcp", "DROP"),
                                      Rule("sv.10.k.1.10", "udp", "DROP")}));
}

TEST_F(IpsetBackendTest, ChainJumpAndLoopbackRuleComeBackAfterHandEdits) {
  // The nf_tables variant says "is incompatible, use 'nft' tool" for a chain that is not there.
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6);
    Result<bool> exists = ipset().chain().ChainExists(ctx_, ipv6);
    ASSERT_TRUE(exists.ok()) << ErrorMessage(exists.error());
    EXPECT_FALSE(exists.value());
    // With no chain there is no jump either, and both come back as false, not as errors.
    EXPECT_FALSE(ipset().chain().JumpRuleExists(ctx_, ipv6).value());
  }
  MakeSet("sv.10.a.1.0", true, "block");
  EXPECT_TRUE(ipset().chain().ChainExists(ctx_, true).value());
  EXPECT_TRUE(ipset().chain().JumpRuleExists(ctx_, true).value());

  // Half-deleted by hand: the jump gone and the chain flushed.
  MustRun({"/usr/sbin/ip6tables", "-t", "filter", "-D", "INPUT", "-j", "SORVEL_AGENT"});
  MustRun({"/usr/sbin/ip6tables", "-t", "filter", "-F", "SORVEL_AGENT"});
  clock_.Advance(seconds(31));  // the loopback rule is checked at most every 30 s
  ASSERT_TRUE(ipset().EnsureRulesForAction(ctx_, "sv.10.a.1.0", true, "block").ok());
  EXPECT_EQ(ChainRules(true),
            (std::vector<std::string>{kLoopback, Rule("sv.10.a.1.0", "tcp", "DROP"),
                                      Rule("sv.10.a.1.0", "udp", "DROP")}));
  EXPECT_EQ(ChainRules(true, "INPUT"), std::vector<std::string>{kJump});

  // Teardown removes duplicate jumps as well, and a second teardown has nothing to do.
  MustRun({"/usr/sbin/ip6tables", "-t", "filter", "-I", "INPUT", "1", "-j", "SORVEL_AGENT"});
  // Removing the set's rules leaves the chain; Teardown then removes it together with both copies
  // of the jump.
  ASSERT_TRUE(ipset().RemoveRulesForSet(ctx_, "sv.10.a.1.0", true, "wipe").ok());
  ASSERT_TRUE(ipset().chain().Teardown(ctx_, true).ok());
  ASSERT_TRUE(ipset().chain().Teardown(ctx_, true).ok());
  EXPECT_TRUE(ChainRules(true, "INPUT").empty());
  EXPECT_FALSE(ipset().chain().ChainExists(ctx_, true).value());
}

TEST_F(IpsetBackendTest, SnapshotsSetsAndEntriesAsTheToolListsThem) {
  // Four sets: a block set with counters and a 3600 s timeout, an IPv6 allow set, a managed name
  // with no rule, and one outside the prefix.
  MakeSet("sv.10.blk.1.0", false, "block", {"203.0.113.7", "198.51.100.0/24"}, 3600, true);
  MakeSet("sv.20.ok6.1.0", true, "allow", {"2001:db8::1"}, 0, false);
  ASSERT_TRUE(ipset().CreateSet(ctx_, "sv.30.norule.1.0", 0, false, false).ok());
  ASSERT_TRUE(ipset().CreateSet(ctx_, "other", 0, false, false).ok());

  // Under these options the allow set, which has a member, comes back with no entries.
  SnapshotOptions block_entries{true, {"block"}};
  SnapshotResult snap = ipset().SnapshotManagedSets(ctx_, "sv.", block_entries);
  ASSERT_TRUE(snap.status.ok()) << ErrorMessage(snap.status.error());
  // The set without a rule and the one outside the prefix are left out, leaving two.
  ASSERT_EQ(snap.sets.size(), 2u);
  EXPECT_EQ(snap.sets[0].descriptor,
            (SetDescriptor{"sv.10.blk.1.0", false, "ipset", true, "ipv4"}));
  EXPECT_EQ(snap.sets[0].ttl_sec, 3600);
  ASSERT_EQ(snap.sets[0].entries.size(), 2u);
  // Sorted by address so the checks do not depend on the tool's member order.
  std::sort(snap.sets[0].entries.begin(), snap.sets[0].entries.end(),
            [](const SetIP& a, const SetIP& b) { return a.ip < b.ip; });
  EXPECT_EQ(snap.sets[0].entries[0].ip, "198.51.100.0/24");
  EXPECT_EQ(snap.sets[0].entries[1].ip, "203.0.113.7");
  EXPECT_GT(snap.sets[0].entries[0].ttl_sec, 3500);  // the remaining time the tool prints
  EXPECT_EQ(snap.sets[1].descriptor,
            (SetDescriptor{"sv.20.ok6.1.0", true, "ipset", false, "ipv6"}));
  EXPECT_TRUE(snap.sets[1].entries.empty());

  Result<std::vector<SetDescriptor>> listed = ipset().ListSetsWithPrefix(ctx_, "sv.");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value().size(), 3u);  // the set without a rule is listed here
  EXPECT_EQ(ipset().SetTTL(ctx_, "sv.10.blk.1.0", false).value(), 3600);
  EXPECT_TRUE(ipset().SetExists(ctx_, "sv.30.norule.1.0", false).value());
  // A missing set is false for SetExists and an empty list for GetSetEntries, not an error.
  EXPECT_FALSE(ipset().SetExists(ctx_, "sv.30.gone.1.0", false).value());
  EXPECT_TRUE(ipset().GetSetEntries(ctx_, "sv.30.gone.1.0").value().empty());
  // CreateSet fails on an existing set, while CreateSetIfAbsent leaves it and succeeds.
  EXPECT_FALSE(ipset().CreateSet(ctx_, "sv.30.norule.1.0", 0, false, false).ok());
  EXPECT_TRUE(ipset().CreateSetIfAbsent(ctx_, "sv.30.norule.1.0", 0, false, false).ok());
  // The kernel refuses to destroy a set a rule still uses.
  EXPECT_FALSE(ipset().DeleteSet(ctx_, "sv.10.blk.1.0").ok());

  // A single add refreshes an element's timeout; an element already present is no error.
  ASSERT_TRUE(ipset().AddIPToSet(ctx_, "sv.10.blk.1.0", "203.0.113.7", 60, false).ok());
  // Re-adding the same member through restore --exist succeeds without a duplicate, so the set
  // still holds two.
  ASSERT_TRUE(ipset().AddIPsToSet(ctx_, "sv.10.blk.1.0", {"203.0.113.7"}, 3600, false, true).ok());
  EXPECT_EQ(Members("sv.10.blk.1.0").size(), 2u);
}

TEST_F(IpsetBackendTest, ACountersChangeKeepsTheSetBlockingThroughout) {
  std::vector<std::string> ips;
  for (int i = 0; i < 10000; ++i) {
    ips.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
  }
  // 10000 addresses give the restore ten command timeouts, one per thousand.
  MakeSet("sv.10.big.1.0", false, "block", ips, 0, false);
  std::vector<std::string> rules = ChainRules(false);
  std::atomic<bool> stop{false};
  std::atomic<int> probes{0}, misses{0};
  // Tests membership in a tight loop while the rebuild runs; any miss would mean the name held no
  // such member for a moment.
  std::thread watcher([&] {
    while (!stop) {
      ++probes;
      if (!Ok({"/usr/sbin/ipset", "test", "sv.10.big.1.0", "10.20.30.1"})) ++misses;
    }
  });
  Status st = ipset().ReconcileSetCounters(ctx_, "sv.10.big.1.0", false, true);
  stop = true;
  watcher.join();
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  EXPECT_GT(probes, 0);
  EXPECT_EQ(misses, 0);
  EXPECT_NE(CreateLine("sv.10.big.1.0").find("counters"), std::string::npos);
  EXPECT_EQ(Members("sv.10.big.1.0").size(), 10000u);
  EXPECT_EQ(ChainRules(false), rules);
  // The swap set is gone afterwards.
  EXPECT_EQ(CreateLine(std::string(kIpsetSwapSet)), "");
}

TEST_F(IpsetBackendTest, SelectionPicksIpsetWhenNftIsTooOldAndNothingWithoutXtSet) {
  ToolDir dir;
  // Only nft is a script, reporting an old version; the ipset tools are links to the real
  // binaries, so only the nft version keeps nftables from being chosen.
  dir.AddScript("nft", R"(if [ "$1" = "--version" ]; then echo "nftables v0.9.1"; exit 0; fi
exit 0)");
  for (const char* tool : {"ipset", "iptables", "ip6tables"}) {
    ASSERT_EQ(
        symlink((std::string("/usr/sbin/") + tool).c_str(), (dir.path() + "/" + tool).c_str()), 0);
  }
  FirewallOptions options;
  options.tool_dirs = {dir.path()};
  {
    Firewall firewall(SystemProcessRunner(), clock_, options);
    EXPECT_EQ(firewall.PreferredBackend(), "ipset");
  }

  // A kernel without xt_set: iptables cannot load the match.
  ToolDir bare;
  // These versions pass the minimums (ipset 7.17, iptables 1.8.9), so only the xt_set probe
  // decides; the ipset script prints its version for any arguments.
  bare.AddScript("ipset", R"(echo "ipset v7.17, protocol version: 7")");
  bare.AddScript("ip6tables", R"sh(echo "ip6tables v1.8.9 (legacy)")sh");
  // Answers --version and fails every other call with the missing-match message the probe looks
  // for.
  bare.AddScript("iptables",
                 R"sh(if [ "$1" = "--version" ]; then echo "iptables v1.8.9 (legacy)"; exit 0; fi
echo "iptables v1.8.9 (legacy): Couldn't load match \`set':No such file or directory" >&2
echo >&2
echo "Try \`iptables -h' or 'iptables --help' for more information." >&2
exit 2)sh");
  options.tool_dirs = {bare.path()};
  Firewall without(SystemProcessRunner(), clock_, options);
  EXPECT_FALSE(without.ipset().IsAvailable());
  // With no usable backend, selection falls to noop.
  EXPECT_EQ(without.PreferredBackend(), "noop");

  // Missing tools: unavailable, and every operation says which binary is missing.
  ToolDir empty;
  // Nothing resolves from an empty directory, and each error names the first binary its operation
  // needs.
  options.tool_dirs = {empty.path()};
  Firewall missing(SystemProcessRunner(), clock_, options);
  EXPECT_FALSE(missing.ipset().IsAvailable());
  Status st = missing.ipset().CreateSet(ctx_, "sv.1.a.1.0", 0, false, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ErrorMessage(st.error()), "binary not found: ipset");
  st = missing.ipset().EnsureRulesForAction(ctx_, "sv.1.a.1.0", false, "block");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(ErrorMessage(st.error()).find("binary not found: iptables"), std::string::npos);
}

// Stand-ins for tools that misbehave. Each logs its arguments to "calls".
class IpsetStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FirewallOptions options;
    // Tools resolve only from the test's own directory.
    options.tool_dirs = {dir_.path()};
    firewall_ = std::make_unique<Firewall>(SystemProcessRunner(), clock_, options);
  }
  void AddTool(const std::string& name, const std::string& body) {
    // Each script first appends its name and arguments to the calls file, so Calls() lists every
    // run in order.
    dir_.AddScript(name, "echo \"" + name + " $*\" >> '" + dir_.path() + "/calls'\n" + body);
  }
  std::vector<std::string> Calls() const { return Lines(dir_.Read("calls")); }

  ToolDir dir_;
  FakeClock clock_;
  Context ctx_;
  std::unique_ptr<Firewall> firewall_;
};

TEST_F(IpsetStandInTest, AnIptablesWithoutWaitIsToldOnceAndThenRunWithoutIt) {
  // Rejects -w, reports an old version, and succeeds on everything else.
  AddTool("iptables", R"(case "$1" in
  -w) echo "iptables v1.4.7: unknown option \`-w'" >&2; exit 2;;
  --version) echo "iptables v1.4.7"; exit 0;;
esac
exit 0)");
  auto logs = std::make_shared<CollectingLogSink>();
  std::shared_ptr<LogSink> previous = CurrentLogSink();
  // The sink is swapped in only around the two setups and the previous one restored afterwards.
  InstallLogSink(logs);
  Status st = firewall_->ipset().chain().EnsureSetup(ctx_, false);
  Status again = firewall_->ipset().chain().EnsureSetup(ctx_, false);
  InstallLogSink(previous);
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  ASSERT_TRUE(again.ok());
  // Two setups, one warning: the rejection is remembered after the first.
  EXPECT_EQ(logs->Count("firewall: iptables rejected -w; running without the xtables lock wait"),
            1);
  EXPECT_TRUE(firewall_->ipset().chain().WaitRejected(false));
  std::vector<std::string> calls = Calls();
  ASSERT_GE(calls.size(), 4u);
  // Only the first run carried the wait option (-w 5); every later run, the second setup's
  // included, went without it.
  EXPECT_EQ(calls[0], "iptables -w 5 -t filter -nL SORVEL_AGENT");
  for (size_t i = 1; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i]);
    EXPECT_EQ(calls[i].find("-w"), std::string::npos);
  }
}

TEST_F(IpsetStandInTest, AHangingChainCheckIsNotRetriedForTenSeconds) {
  // Every run sleeps 30 s, far past the 300 ms command timeout, so the chain check times out.
  AddTool("iptables", "sleep 30");
  firewall_->SetCommandTimeout(std::chrono::milliseconds(300));
  Status st = firewall_->ipset().EnsureRulesForAction(ctx_, "sv.1.a.1.0", false, "block");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, kChainProbeIncomplete);
  EXPECT_EQ(ErrorMessage(st.error())
                .rfind("chain probe did not complete: iptables chain check "
                       "failed: ",
                       0),
            0u);
  // One timed-out check, one run.
  EXPECT_EQ(Calls().size(), 1u);
  // Within 10 s the same answer comes back without running the tool.
  clock_.Advance(seconds(9));
  EXPECT_EQ(firewall_->ipset().chain().EnsureSetup(ctx_, false).error().code,
            kChainProbeIncomplete);
  EXPECT_EQ(Calls().size(), 1u);
  // The other family is not held back, and after 10 s the tool is asked again.
  AddTool("ip6tables", "exit 0");
  // The IPv4 hold-off does not hold back IPv6, whose tool succeeds.
  EXPECT_TRUE(firewall_->ipset().chain().EnsureSetup(ctx_, true).ok());
  // 9 + 2 = 11 s is past the 10 s hold-off, so this setup runs iptables again: two runs, each
  // counted as a timeout in the command metrics.
  clock_.Advance(seconds(2));
  firewall_->ipset().chain().EnsureSetup(ctx_, false).IgnoreError();
  int iptables_runs = 0;
  for (const std::string& c : Calls()) iptables_runs += c.rfind("iptables ", 0) == 0;
  EXPECT_EQ(iptables_runs, 2);
  EXPECT_EQ(firewall_->CommandMetricsSnapshot()["iptables"].timeout_count, 2);
}

TEST_F(IpsetStandInTest, ToolFailuresAndUnusableListingsComeBackAsErrors) {
  // restore reads and discards its stdin before failing, so the script write never meets a closed
  // pipe; list -name names three sets: one missing, one printing forty Name lines, one a proper
  // listing with one member; destroy always fails as in use.
  AddTool("ipset", R"(case "$1" in
  restore) cat > /dev/null; echo "ipset v7.17: Error in line 3: Hash is full, cannot add more elements" >&2; exit 1;;
  list)
    if [ "$2" = "-name" ]; then printf 'sv.1.a.1.0\nsv.2.b.1.0\nsv.3.gone.1.0\n'; exit 0; fi
    if [ "$2" = "sv.3.gone.1.0" ]; then echo "ipset v7.17: The set with the given name does not exist" >&2; exit 1; fi
    if [ "$2" = "sv.2.b.1.0" ]; then i=0; while [ $i -lt 40 ]; do echo "Name: x"; i=$((i+1)); done; exit 0; fi
    printf 'Name: %s\nType: hash:net\nHeader: family inet hashsize 1024 maxelem 65536 timeout 0\nMembers:\n10.0.0.1 timeout 0\n' "$2"; exit 0;;
  destroy) echo "ipset v7.17: Set cannot be destroyed: it is in use by a kernel component" >&2; exit 1;;
esac
exit 0)");
  // Lists a rule only for sv.1.a.1.0; ip6tables fails, so the IPv6 rule text stays empty.
  AddTool(
      "iptables",
      R"(printf -- '-N SORVEL_AGENT\n-A SORVEL_AGENT -p tcp -m set --match-set sv.1.a.1.0 src -j DROP\n')");
  AddTool("ip6tables", "exit 1");
  IpsetBackend& b = firewall_->ipset();
  Status st =
      b.AddIPsToSet(ctx_, "sv.1.a.1.0", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 0, false, false);
  ASSERT_FALSE(st.ok());
  // The restore failure is the tool's stderr as it is; the destroy failure below carries an "ipset
  // destroy failed: " prefix.
  EXPECT_EQ(ErrorMessage(st.error()),
            "ipset v7.17: Error in line 3: Hash is full, cannot add more elements");
  st = b.DeleteSet(ctx_, "sv.1.a.1.0");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ErrorMessage(st.error()),
            "ipset destroy failed: ipset v7.17: Set cannot be destroyed: it is in use by a kernel "
            "component");

  SnapshotResult snap = b.SnapshotManagedSets(ctx_, "sv.", {true, {}});
  ASSERT_EQ(snap.sets.size(), 1u);  // the vanished set is skipped, the garbled one counted
  EXPECT_EQ(snap.sets[0].descriptor.name, "sv.1.a.1.0");
  EXPECT_EQ(snap.sets[0].entries, (std::vector<SetIP>{{"10.0.0.1", 0, 0, 0}}));
  ASSERT_FALSE(snap.status.ok());
  EXPECT_EQ(snap.status.error().code, kSnapshotIncomplete);
  // The count is over all three prefix-matched names, the vanished one included.
  EXPECT_EQ(ErrorMessage(snap.status.error()),
            "firewall: managed set snapshot incomplete: 1 of 3 managed sets unreadable");
}

// The peer: in its own network namespace, waits for its end of the veth pair, then on each
// request opens one new TCP connection and says whether it got through.
constexpr const char* kPeerScript = R"(
import os, socket, subprocess, sys, time
d, server, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
def put(name, text):
    with open(d + '/' + name + '.tmp', 'w') as f: f.write(text)
    os.rename(d + '/' + name + '.tmp', d + '/' + name)
def wait(name):
    end = time.time() + 60
    while not os.path.exists(d + '/' + name):
        if time.time() > end: sys.exit(3)
        time.sleep(0.01)
put('pid', str(os.getpid()))
wait('veth')
for cmd in (['link', 'set', 'lo', 'up'], ['addr', 'add', '198.51.100.2/24', 'dev', 'veth1'],
            ['link', 'set', 'veth1', 'up'], ['route', 'add', '203.0.113.0/24', 'dev', 'veth1']):
    subprocess.run(['/usr/sbin/ip'] + cmd, check=True)
for i in range(3):
    wait('probe%d' % i)
    try:
        socket.create_connection((server, port), timeout=2).close(); result = 'open'
    except OSError:
        result = 'blocked'
    put('probed%d' % i, result)
)";

// Polls every 10 ms on the real steady clock, not the fake one; the peer writes each file under a
// temporary name and renames it, so a file that exists is complete.
bool WaitForFile(const std::string& path, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A missing file reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the file's existence matters to the peer.
void Touch(const std::string& path) { std::ofstream(path) << "1"; }

TEST_F(IpsetBackendTest, ABlockedPeerCannotOpenANewConnection) {
  // The zeroed address binds any interface on an ephemeral port, which getsockname then reports.
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener.get(), 64), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  ToolDir scratch;
  const std::string& d = scratch.path();
  std::thread peer([&] {
    ProcessSpec request;
    request.argv = {"/usr/bin/unshare", "-n", "/usr/bin/python3", "-c",
                    kPeerScript,        d,    "203.0.113.1",      std::to_string(port)};
    request.env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin"};
    request.timeout = seconds(120);
    (void)SystemProcessRunner().Run(request, Context());
  });
  // The destructor touches every probe file so the peer's loop can finish even when an assertion
  // returns early, then joins, so the thread is never left joinable. Declared after scratch, it is
  // destroyed first, so the peer is done before its directory goes.
  struct Joiner {
    std::thread& t;
    std::string d;
    ~Joiner() {
      for (int i = 0; i < 3; ++i) Touch(d + "/probe" + std::to_string(i));
      t.join();
    }
  } joiner{peer, d};
  ASSERT_TRUE(WaitForFile(d + "/pid", seconds(30)));
  // The peer's end of the pair is created straight in its namespace, found by the PID it wrote;
  // the veth file then tells it to configure its side.
  MustRun({"/usr/sbin/ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns",
           ReadFile(d + "/pid")});
  MustRun({"/usr/sbin/ip", "addr", "add", "203.0.113.1/24", "dev", "veth0"});
  MustRun({"/usr/sbin/ip", "link", "set", "veth0", "up"});
  MustRun({"/usr/sbin/ip", "route", "add", "198.51.100.0/24", "dev", "veth0"});
  Touch(d + "/veth");
  auto probe = [&](int i) {
    Touch(d + "/probe" + std::to_string(i));
    EXPECT_TRUE(WaitForFile(d + "/probed" + std::to_string(i), seconds(30)));
    return ReadFile(d + "/probed" + std::to_string(i));
  };

  EXPECT_EQ(probe(0), "open");
  // Blocking the peer's whole subnet drops its new TCP connection.
  MakeSet("sv.10.bad.1.0", false, "block", {"198.51.100.0/24"});
  EXPECT_EQ(probe(1), "blocked");
  // An allow list of higher rank lets the peer through again.
  MakeSet("sv.5.good.1.0", false, "allow", {"198.51.100.2"});
  // The allow set has priority 5, so its RETURN rule comes before the priority 10 DROP and the
  // peer's connection leaves the chain first.
  EXPECT_EQ(probe(2), "open");
}

}  // namespace
}  // namespace sv::firewall
