// The heartbeat's firewall state, read back from the real `nft` inside a network namespace this
// test process creates (the host's tables are never seen), plus a fake `nft` that hangs.
#include "firewall/state_snapshot.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "firewall/firewall_error.h"
#include "firewall/test_tools.h"
#include "os/process_runner.h"

namespace sv::firewall {
namespace {

// Serializes a snapshot through its own ToJson, so the tests can compare the whole heartbeat
// payload as one string.
std::string Json(const StateSnapshot& s) {
  JsonWriter w;
  s.ToJson(w);
  return w.Take();
}

// Gives the script to the real nft on stdin (`-f -`), without going through the Firewall, to shape
// kernel state directly. On failure, the ASSERTs record a fatal failure with nft's stderr and
// return from this helper.
void NftByHand(const std::string& script) {
  ProcessSpec request;
  request.argv = {"/usr/sbin/nft", "-f", "-"};
  request.stdin_data = script;
  Result<ProcessResult> r = SystemProcessRunner().Run(request, Context());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().Succeeded()) << r.value().stderr_data;
}

class StateSnapshotTest : public ::testing::Test {
 protected:
  // Entered once for the whole suite. A non-empty reason makes every test skip in SetUp.
  static void SetUpTestSuite() { netns_reason_ = testing::EnterPrivateNetworkNamespace(); }
  void SetUp() override {
    if (!netns_reason_.empty()) GTEST_SKIP() << netns_reason_;
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    // The namespace lives for the whole suite, so each test flushes it and builds a new Firewall
    // over the empty ruleset.
    NftByHand("flush ruleset\n");
    firewall_ = std::make_unique<Firewall>(SystemProcessRunner(), clock_);
  }
  static inline std::string netns_reason_;
  FakeClock clock_;
  Context ctx_;
  std::unique_ptr<Firewall> firewall_;
};

// The list is ordered by key, then family, then version, not by priority: alpha IPv4 (priority 10)
// comes before alpha IPv6 (priority 5). CreateSet's arguments map to TTL seconds, IPv6 and
// metrics, as the expected JSON shows.
TEST_F(StateSnapshotTest, ListsTheManagedSetsInForceSortedByKeyFamilyAndVersion) {
  NftBackend& nft = firewall_->nft();
  ASSERT_TRUE(nft.CreateSet(ctx_, "sv.20.zeta.1.0", 90, false, true).ok());
  ASSERT_TRUE(nft.EnsureRulesForAction(ctx_, "sv.20.zeta.1.0", false, "block").ok());
  ASSERT_TRUE(nft.CreateSet(ctx_, "sv.5.alpha.2.1", 0, true, false).ok());
  ASSERT_TRUE(nft.EnsureRulesForAction(ctx_, "sv.5.alpha.2.1", true, "allow").ok());
  ASSERT_TRUE(nft.CreateSet(ctx_, "sv.10.alpha.1.0", 3600, false, false).ok());
  ASSERT_TRUE(nft.EnsureRulesForAction(ctx_, "sv.10.alpha.1.0", false, "block").ok());
  // No rule: not in force. A rule that jumps elsewhere: verdict unknown. Not managed: ignored.
  ASSERT_TRUE(nft.CreateSet(ctx_, "sv.10.norule.1.0", 0, false, false).ok());
  // None of these three sets appears in the expected listing below.
  NftByHand(
      "add chain inet sorvel_agent other\n"
      "add set inet sorvel_agent sv.10.jump.1.0 { type ipv4_addr ; flags interval,timeout ; }\n"
      "add rule inet sorvel_agent sorvel_agent_input ip saddr @sv.10.jump.1.0 jump other\n"
      "add set inet sorvel_agent mine { type ipv4_addr ; }\n"
      "add rule inet sorvel_agent sorvel_agent_input ip saddr @mine drop\n");

  FirewallConfig config;
  config.enabled = true;
  config.state_hash = "h1";
  StateSnapshot snap = CurrentStateSnapshot(ctx_, *firewall_, config);
  // TTLs become whole minutes: 3600 s gives 60 and 90 s gives 1. A TTL of 0 leaves ttl_mins out.
  // The "allow" set is reported with the action "ignore".
  EXPECT_EQ(Json(snap),
            "{\"enabled\":true,\"capable\":true,\"timed_out\":false,\"lists\":["
            "{\"priority\":10,\"key\":\"alpha\",\"action\":\"block\",\"family\":\"ipv4\","
            "\"metrics\":false,\"version\":\"1.0\",\"ttl_mins\":60},"
            "{\"priority\":5,\"key\":\"alpha\",\"action\":\"ignore\",\"family\":\"ipv6\","
            "\"metrics\":false,\"version\":\"2.1\"},"
            "{\"priority\":20,\"key\":\"zeta\",\"action\":\"block\",\"family\":\"ipv4\","
            "\"metrics\":true,\"version\":\"1.0\",\"ttl_mins\":1}],\"state_hash\":\"h1\"}");

  // Disabled: no lists, whatever the kernel holds; the hash is reported either way.
  config.enabled = false;
  // Still capable, and lists is null rather than empty.
  EXPECT_EQ(Json(CurrentStateSnapshot(ctx_, *firewall_, config)),
            "{\"enabled\":false,\"capable\":true,\"timed_out\":false,\"lists\":null,"
            "\"state_hash\":\"h1\"}");
  // Enabled with nothing in force.
  NftByHand("flush ruleset\n");
  config.enabled = true;
  // An empty hash leaves the state_hash field out of the JSON.
  config.state_hash.clear();
  EXPECT_EQ(Json(CurrentStateSnapshot(ctx_, *firewall_, config)),
            "{\"enabled\":true,\"capable\":true,\"timed_out\":false,\"lists\":null}");
}

// The name gives priority, key and version; the key may contain dots, as in "a.b". TTLs of 59 s
// and -5 s both give no ttl_mins. A name with too few parts, or an unsupported action, is reported
// as an error.
TEST(StateEntryTest, EntriesComeFromTheNameAndTheSnapshot) {
  struct Case {
    const char* name;
    const char* action;
    int64_t ttl;
    const char* want;  // the entry's JSON, or the error
  } cases[] = {
      {"sv.10.a.b.1.2", "allow", 59,
       "{\"priority\":10,\"key\":\"a.b\",\"action\":\"ignore\","
       "\"family\":\"ipv4\",\"metrics\":false,\"version\":\"1.2\"}"},
      {"sv.0.k.3.4", "block", -5,
       "{\"priority\":0,\"key\":\"k\",\"action\":\"block\","
       "\"family\":\"ipv4\",\"metrics\":false,\"version\":\"3.4\"}"},
      {"sv.10.k.1", "block", 0, "unexpected set name sv.10.k.1"},
      {"sv.10.k.1.0", "reject", 0,
       "state action label for sv.10.k.1.0: unsupported action \"reject\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedSetSnapshot s;
    // The descriptor's "ipv4" is the family that each expected entry reports.
    s.descriptor = SetDescriptor{c.name, false, "nft", false, "ipv4"};
    s.action = c.action;
    s.ttl_sec = c.ttl;
    Result<StateEntry> e = StateEntryFromSnapshot(s);
    if (e.ok()) {
      JsonWriter w;
      e.value().ToJson(w);
      EXPECT_EQ(w.Take(), c.want);
    } else {
      EXPECT_EQ(ErrorMessage(e.error()), c.want);
    }
  }
}

// The script answers --version. The first other call only creates the marker file. Every later
// call sleeps 30 s, so the snapshot's listing runs past the 300 ms command timeout.
TEST(StateSnapshotFakeTest, AHangingListingIsReportedAsTimedOut) {
  testing::ToolDir tools;
  // The availability probe's listing answers; every later listing hangs.
  const std::string probed = tools.path() + "/probed";
  std::string nft =
      tools.AddScript("nft", "case \"$*\" in\n  --version) echo 'nftables v1.0.6';;\n  *) [ -e " +
                                 probed + " ] && exec sleep 30\n     touch " + probed + ";;\nesac");
  FakeClock clock;
  FirewallOptions options;
  options.nft_binary = nft;
  Firewall firewall(SystemProcessRunner(), clock, options);
  firewall.SetCommandTimeout(std::chrono::milliseconds(300));
  FirewallConfig config;
  config.enabled = true;
  StateSnapshot snap = CurrentStateSnapshot(Context(), firewall, config);
  EXPECT_TRUE(snap.capable);
  EXPECT_TRUE(snap.timed_out);
  EXPECT_TRUE(snap.lists.empty());
}

// With no directory holding nft, the snapshot reports not capable and not timed out.
TEST(StateSnapshotFakeTest, WithoutAUsableToolTheAgentIsNotCapable) {
  FakeClock clock;
  FirewallOptions options;
  options.tool_dirs = {"/nonexistent"};
  Firewall firewall(SystemProcessRunner(), clock, options);
  FirewallConfig config;
  config.enabled = true;
  StateSnapshot snap = CurrentStateSnapshot(Context(), firewall, config);
  EXPECT_FALSE(snap.capable);
  EXPECT_FALSE(snap.timed_out);
}

}  // namespace
}  // namespace sv::firewall
