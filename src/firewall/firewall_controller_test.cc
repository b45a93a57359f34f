// The settings group end to end against the real `nft`, in a network namespace this test
// process creates for itself; address lists come from an in-memory source that streams them in
// small pieces.
#include "firewall/firewall_controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fake_clock.h"
#include "cloud/sigv4.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"
#include "firewall/test_tools.h"

namespace sv::firewall {
namespace {

class MemoryListSource final : public AddressListSource {
 public:
  // Keyed by full URL; ListDirective fills it before any payload is received, so concurrent Fetch
  // calls only read it.
  std::map<std::string, std::string> bodies;
  // Atomic because the concurrency test fetches from two threads at once.
  std::atomic<int> fetches{0};
  Status Fetch(const Context&, const std::string& url,
               const std::function<Status(std::string_view)>& on_chunk) override {
    // Counted before the lookup, so a download of an unknown URL still counts as a fetch.
    ++fetches;
    auto it = bodies.find(url);
    // An unknown URL yields a status-code failure; the controller adds its own prefix, as the 404
    // case in the failure table expects.
    if (it == bodies.end()) return FirewallError(kToolFailed, "unexpected status code 404");
    std::string_view body = it->second;
    // The first chunk the callback refuses ends the download with that error, and no further
    // chunks are sent.
    for (size_t at = 0; at < body.size(); at += 7) RETURN_IF_ERROR(on_chunk(body.substr(at, 7)));
    return Status::Ok();
  }
};

// Splits nft output into lines and drops the empty ones, so blank separators never reach the
// filters below.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

using testing::NftText;

// The agent's rules in chain order, without the loopback rule and handles.
std::vector<std::string> Rules() {
  std::vector<std::string> out;
  for (const std::string& line :
       Lines(NftText({"list", "chain", "inet", "sorvel_agent", "sorvel_agent_input"}))) {
    std::string_view t = TrimBlanks(line);
    // Only lines that match a set by source address are kept, which leaves out the chain header,
    // the hook line and the loopback rule.
    if (t.find("saddr @") != std::string_view::npos) out.emplace_back(t);
  }
  return out;
}

// Every set name in the namespace's ruleset, sorted so comparisons don't depend on nft's listing
// order; the sort is textual, so "sv.10..." comes before "sv.5...".
std::vector<std::string> SetNames() {
  std::vector<std::string> out;
  for (const std::string& line : Lines(NftText({"list", "sets"}))) {
    std::string_view t = TrimBlanks(line);
    // Takes the word after "set " up to the next space: "set sv.10.k.1.0 {" gives "sv.10.k.1.0".
    if (t.rfind("set ", 0) == 0) out.emplace_back(t.substr(4, t.find(' ', 4) - 4));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FirewallControllerTest : public ::testing::Test {
 protected:
  // Entered once for the whole suite; an empty reason means the namespace is in place, anything
  // else is the text every test is skipped with.
  static void SetUpTestSuite() { netns_reason_ = testing::EnterPrivateNetworkNamespace(); }

  void SetUp() override {
    if (!netns_reason_.empty()) GTEST_SKIP() << netns_reason_;
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
    // Each test starts from an empty ruleset, so no table or set carries over from one test into
    // the next.
    NftText({"flush", "ruleset"});
    // Each object is built from the ones constructed before it, so this order is required.
    firewall_ = std::make_unique<Firewall>(SystemProcessRunner(), clock_);
    managed_ = std::make_unique<ManagedSets>(*firewall_);
    temp_sets_ = std::make_unique<TempSets>(
        *firewall_, [] { return std::vector<std::string>{"198.51.100.77"}; });
    controller_ =
        std::make_unique<FirewallController>(*firewall_, *managed_, lists_, temp_sets_.get());
  }

  // A list served at http://lists/<name> and the directive JSON that loads it.
  std::string ListDirective(const std::string& name, const std::string& key, int priority,
                            const std::string& version, const std::string& body,
                            const std::string& family = "ipv4", const std::string& action = "block",
                            std::string sha = "") {
    // Registers the body under its URL as a side effect, so lists exist in the source as soon as
    // their directive text is built.
    std::string url = "http://lists/" + name;
    lists_.bodies[url] = body;
    // An empty sha means the body's real digest; a caller passes another value, such as 64 'a'
    // characters, to make verification fail.
    if (sha.empty()) sha = Sha256Hex(body);
    return nlohmann::json{{"directive", "add"}, {"key", key},          {"family", family},
                          {"action", action},   {"version", version},  {"priority", priority},
                          {"source_url", url},  {"source_sha256", sha}}
        .dump();
  }

  Status Receive(const std::string& json) {
    // nlohmann::json::parse throws on malformed text, so every payload given here must be valid
    // JSON.
    nlohmann::json payload = nlohmann::json::parse(json);
    return controller_->ReceiveFirewallConfig(ctx_, &payload);
  }

  static inline std::string netns_reason_;
  // Members are destroyed in reverse order, so controller_ goes first while lists_, temp_sets_,
  // managed_ and firewall_, which it was built from, are still alive.
  FakeClock clock_;
  Context ctx_;
  MemoryListSource lists_;
  std::unique_ptr<Firewall> firewall_;
  std::unique_ptr<ManagedSets> managed_;
  std::unique_ptr<TempSets> temp_sets_;
  std::unique_ptr<FirewallController> controller_;
};

TEST_F(FirewallControllerTest, VersionRotationKeepsTheNewRuleAndTheOtherFamily) {
  // The first list has a comment, a blank line and a repeated address; both directives share key k
  // but differ in family and version.
  Status st = Receive(R"({"enabled":true,"state_hash":"h1","directives":[)" +
                      ListDirective("a", "k", 10, "1.1", "# list\n203.0.113.7\n\n203.0.113.7\n") +
                      "," + ListDirective("a6", "k", 10, "2.0", "2001:db8::/32\n", "ipv6") + "]}");
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  EXPECT_EQ(controller_->CurrentConfig().state_hash, "h1");
  // "1.10" is a different version from "1.1", so the IPv4 list rotates to a new set; its body has
  // a CRLF line end and no final newline.
  st = Receive(R"({"enabled":true,"state_hash":"h2","directives":[)" +
               ListDirective("b", "k", 10, "1.10", "198.51.100.0/24\r\n203.0.113.9") + "]}");
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  // The IPv6 list of the same key is another family: the rotation leaves it alone.
  EXPECT_EQ(Rules(), (std::vector<std::string>{"ip6 saddr @sv.10.k.2.0 drop",
                                               "ip saddr @sv.10.k.1.10 drop"}));
  EXPECT_EQ(SetNames(), (std::vector<std::string>{"sv.10.k.1.10", "sv.10.k.2.0"}));
  std::vector<SetIP> entries = firewall_->nft().GetSetEntries(ctx_, "sv.10.k.1.10").value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(controller_->CurrentConfig().state_hash, "h2");

  // The same payload again downloads nothing and changes nothing.
  int fetches = lists_.fetches;
  // The repeat omits state_hash; only downloads and rules are checked here.
  ASSERT_TRUE(Receive(R"({"enabled":true,"directives":[)" +
                      ListDirective("b", "k", 10, "1.10", "198.51.100.0/24\r\n203.0.113.9") + "]}")
                  .ok());
  EXPECT_EQ(lists_.fetches, fetches);
  EXPECT_EQ(Rules().size(), 2u);
}

TEST_F(FirewallControllerTest, AWrongHashOrBadListRemovesNothingThatWasWorking) {
  ASSERT_TRUE(Receive(R"({"enabled":true,"state_hash":"h1","directives":[)" +
                      ListDirective("a", "k", 10, "1.0", "203.0.113.7\n") + "]}")
                  .ok());
  // Each case pairs a key k, version 2.0 directive with the exact error its payload must fail
  // with; lists b, c and d are registered while the array is built, before any payload is
  // received.
  struct Case {
    std::string directive;
    std::string cause;
  } cases[] = {
      {ListDirective("b", "k", 10, "2.0", "198.51.100.1\n", "ipv4", "block", std::string(64, 'a')),
       "failed to apply directives: add k: source: sha256 mismatch: expected " +
           std::string(64, 'a') + " got " + Sha256Hex("198.51.100.1\n")},
      {ListDirective("c", "k", 10, "2.0", "198.51.100.1\nnot-an-ip\n"),
       "failed to apply directives: add k: source: invalid ip \"not-an-ip\""},
      {ListDirective("d", "k", 10, "2.0", "2001:db8::1\n"),
       "failed to apply directives: add k: source: expected ipv4, got \"2001:db8::1\""},
      {R"({"directive":"add","key":"k","family":"ipv4","version":"2.0","source_url":"http://lists/none","source_sha256":"ab"})",
       "failed to apply directives: add k: source: download: unexpected status code 404"},
      {R"({"directive":"add","key":"k","family":"ipv4","version":"2.0","source_url":"http://lists/a"})",
       "failed to apply directives: add k: source: sha256 is required for directive k"},
      {R"({"directive":"add","key":"!!!","family":"ipv4","version":"2.0"})",
       "failed to apply directives: add !!!: invalid key: value \"!!!\" normalised to empty"},
      {R"({"directive":"add","key":"k","family":"inet","version":"2.0"})",
       "failed to apply directives: add k: unsupported family \"inet\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    // Every case starts from the state h1 left, since a failed payload changes no set or rule.
    Status st = Receive(R"({"enabled":true,"state_hash":"h2","directives":[)" + c.directive + "]}");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(ErrorMessage(st.error()), c.cause);
    // Only the 1.0 set and its drop rule remain: no failed version 2.0 replaces them.
    EXPECT_EQ(Rules(), (std::vector<std::string>{"ip saddr @sv.10.k.1.0 drop"}));
    EXPECT_EQ(SetNames(), (std::vector<std::string>{"sv.10.k.1.0"}));
    // The stored values changed, so the old hash is gone; the new one is not committed.
    EXPECT_EQ(controller_->CurrentConfig().state_hash, "");
  }
}

TEST_F(FirewallControllerTest, AnUnverifiedLeftoverIsReplacedOnlyAfterTheNewListVerifies) {
  ASSERT_TRUE(Receive(R"({"enabled":true,"directives":[)" +
                      ListDirective("a", "k", 10, "1.0", "203.0.113.7\n") + "]}")
                  .ok());
  // The rule goes behind the agent's back: the set is no longer a list in force.
  NftText({"flush", "chain", "inet", "sorvel_agent", "sorvel_agent_input"});
  // Same key and version, so the new list would use the leftover's name sv.10.k.1.0; the wrong sha
  // makes it fail verification.
  Status bad = Receive(
      R"({"enabled":true,"directives":[)" +
      ListDirective("a", "k", 10, "1.0", "203.0.113.8\n", "ipv4", "block", std::string(64, 'b')) +
      "]}");
  ASSERT_FALSE(bad.ok());
  // The leftover keeps its single old entry, so a failed download does not empty an existing set.
  EXPECT_EQ(firewall_->nft().GetSetEntries(ctx_, "sv.10.k.1.0").value().size(), 1u);
  // With a verified list the leftover is replaced and gets its rule back.
  Status st = Receive(R"({"enabled":true,"directives":[)" +
                      ListDirective("a", "k", 10, "1.0", "203.0.113.8\n198.51.100.8\n") + "]}");
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  EXPECT_EQ(Rules(), (std::vector<std::string>{"ip saddr @sv.10.k.1.0 drop"}));
  std::vector<SetIP> entries = firewall_->nft().GetSetEntries(ctx_, "sv.10.k.1.0").value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ip, "198.51.100.8");
}

TEST_F(FirewallControllerTest, ADirectiveListsOnceAndAnUnchangedReloadRunsNftOnce) {
  // Reads the nft run count from a fresh metrics snapshot; each step checks the difference before
  // and after its receive.
  auto nft_runs = [&] { return firewall_->CommandMetricsSnapshot()["nft"].count; };
  // Selects the backend (version, probe) and sweeps once (one listing).
  ASSERT_TRUE(Receive(R"({"enabled":true})").ok());
  struct Step {
    const char* what;
    std::string payload;
    // Expected nft invocations for the step; a value of 1 also means no download is expected.
    int64_t runs;
  } steps[] = {
      // The listing, table, chain, loopback rule, set, load, the listing again (the set is
      // new), rule.
      {"first load",
       R"({"enabled":true,"directives":[)" +
           ListDirective("a", "k", 10, "1.0", "203.0.113.0/24\n198.51.100.7\n") + "]}",
       8},
      // The listing shows the set and its rule in force: nothing is fetched or sent.
      {"unchanged reload", "", 1},
      // The listing, set, load, the listing again, rule; then the old version goes: the
      // listing again (the rules changed), its rule and its set.
      {"next version",
       R"({"enabled":true,"directives":[)" + ListDirective("b", "k", 10, "1.1", "203.0.113.9\n") +
           "]}",
       8},
  };
  std::string last;
  for (Step& step : steps) {
    SCOPED_TRACE(step.what);
    // An empty payload repeats the previous step's one, which is why the loop takes steps by
    // non-const reference.
    if (step.payload.empty()) step.payload = last;
    last = step.payload;
    int fetches = lists_.fetches;
    int64_t before = nft_runs();
    Status st = Receive(step.payload);
    ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
    EXPECT_EQ(nft_runs() - before, step.runs);
    // Every step except the unchanged reload downloads its list exactly once.
    EXPECT_EQ(lists_.fetches - fetches, step.runs == 1 ? 0 : 1);
  }
  // After the rotation only version 1.1 remains, with its set and its rule.
  EXPECT_EQ(SetNames(), (std::vector<std::string>{"sv.10.k.1.1"}));
  EXPECT_EQ(Rules(), (std::vector<std::string>{"ip saddr @sv.10.k.1.1 drop"}));
}

TEST_F(FirewallControllerTest, ASetDeletedByHandGetsItsRuleBack) {
  const std::string payload = R"({"enabled":true,"directives":[)" +
                              ListDirective("a", "k", 10, "1.0", "203.0.113.7\n") + "]}";
  ASSERT_TRUE(Receive(payload).ok());
  // The rule is flushed and the set deleted outside the controller, so reapplying the same payload
  // has to recreate both.
  NftText({"flush", "chain", "inet", "sorvel_agent", "sorvel_agent_input"});
  NftText({"delete", "set", "inet", "sorvel_agent", "sv.10.k.1.0"});
  ASSERT_TRUE(Receive(payload).ok());
  EXPECT_EQ(Rules(), (std::vector<std::string>{"ip saddr @sv.10.k.1.0 drop"}));
  EXPECT_EQ(firewall_->nft().GetSetEntries(ctx_, "sv.10.k.1.0").value().size(), 1u);
}

TEST_F(FirewallControllerTest, RemovalsActionChangesAndTheWipe) {
  ASSERT_TRUE(
      Receive(R"({"enabled":true,"directives":[)" +
              ListDirective("a", "k", 10, "1.0", "203.0.113.7\n") + "," +
              ListDirective("a6", "k", 10, "1.1", "2001:db8::1\n", "ipv6") + "," +
              ListDirective("o", "office", 5, "1.0", "198.51.100.0/24\n", "ipv4", "ignore") + "]}")
          .ok());
  // The priority 5 rule comes first; the ignore action shows as return and block as drop.
  EXPECT_EQ(Rules(), (std::vector<std::string>{"ip saddr @sv.5.office.1.0 return",
                                               "ip saddr @sv.10.k.1.0 drop",
                                               "ip6 saddr @sv.10.k.1.1 drop"}));
  // A list of the other family under a name already in use is refused, and nothing changes.
  Status clash = Receive(R"({"enabled":true,"directives":[)" +
                         ListDirective("c6", "k", 10, "1.0", "2001:db8::2\n", "ipv6") + "]}");
  // Version 1.0 of the IPv6 list would take the name sv.10.k.1.0 that the IPv4 set already has, so
  // the payload fails.
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(ErrorMessage(clash.error()),
            "failed to apply directives: add k: nft: set sv.10.k.1.0 already holds ipv4 addresses");
  EXPECT_EQ(Rules().size(), 3u);
  // The same list with another action: only the rule changes.
  int fetches = lists_.fetches;
  ASSERT_TRUE(Receive(R"({"enabled":true,"directives":[)" +
                      ListDirective("o", "office", 5, "1.0", "198.51.100.0/24\n", "ipv4", "block") +
                      "]}")
                  .ok());
  // No download happens: only the verdict of the existing rule changes.
  EXPECT_EQ(lists_.fetches, fetches);
  EXPECT_EQ(Rules()[0], "ip saddr @sv.5.office.1.0 drop");

  // Key and family differ only in case from the stored ones, and the removal still deletes the
  // IPv6 set sv.10.k.1.1.
  ASSERT_TRUE(
      Receive(R"({"enabled":true,"directives":[{"directive":"remove","key":"K","family":"IPv6"}]})")
          .ok());
  EXPECT_EQ(SetNames(), (std::vector<std::string>{"sv.10.k.1.0", "sv.5.office.1.0"}));
  // Without a family, the removal takes the remaining set of key k.
  ASSERT_TRUE(Receive(R"({"enabled":true,"directives":[{"directive":"remove","key":"k"}]})").ok());
  EXPECT_EQ(SetNames(), (std::vector<std::string>{"sv.5.office.1.0"}));

  // Directives while disabled are ignored; disabling wipes the table.
  ASSERT_TRUE(Receive(R"({"enabled":false,"state_hash":"off"})").ok());
  EXPECT_FALSE(controller_->CurrentConfig().enabled);
  EXPECT_EQ(controller_->CurrentConfig().state_hash, "off");
  // nft prints nothing when no tables exist, so the empty string means the agent's table was
  // removed.
  EXPECT_EQ(NftText({"list", "tables"}), "");
  // This payload has no enabled field and the controller stays disabled, so its directive creates
  // nothing.
  ASSERT_TRUE(
      Receive(R"({"directives":[)" + ListDirective("a", "k", 10, "1.0", "203.0.113.7\n") + "]}")
          .ok());
  EXPECT_EQ(NftText({"list", "tables"}), "");
}

TEST_F(FirewallControllerTest, StateHashIsCommittedOnlyForAppliedPayloads) {
  // An empty object leaves the normalised default configuration.
  ASSERT_TRUE(Receive("{}").ok());
  EXPECT_EQ(controller_->CurrentConfig(), Normalized(FirewallConfig{}));
  ASSERT_TRUE(Receive(R"({"state_hash":"h"})").ok());
  EXPECT_EQ(controller_->CurrentConfig().state_hash, "h");
  EXPECT_EQ(NftText({"list", "tables"}), "");  // the firewall was not touched
  // Changing stored values clears the hash; the 900-second timeout is stored as 600, as the
  // assertion below checks.
  ASSERT_TRUE(Receive(R"({"truncate_limit":10,"command_timeout_s":900})").ok());
  EXPECT_EQ(controller_->CurrentConfig().state_hash, "");
  EXPECT_EQ(controller_->CurrentConfig().truncate_limit, 10);
  EXPECT_EQ(controller_->CurrentConfig().command_timeout_s, 600);
  // A JSON array is not an object payload and is refused with the message below.
  nlohmann::json bad = nlohmann::json::array();
  Status st = controller_->ReceiveFirewallConfig(ctx_, &bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ErrorMessage(st.error()),
            "invalid firewall config payload: expected map[string]interface{} payload");
  // A null payload is accepted and reports success.
  EXPECT_TRUE(controller_->ReceiveFirewallConfig(ctx_, nullptr).ok());
}

TEST_F(FirewallControllerTest, TwoPayloadsAtOnceLeaveOneConsistentState) {
  std::string first = R"({"enabled":true,"directives":[)" +
                      ListDirective("a", "k", 10, "1.1", "203.0.113.7\n") + "]}";
  std::string second = R"({"enabled":true,"directives":[)" +
                       ListDirective("b", "k", 10, "1.2", "203.0.113.8\n") + "]}";
  Status a, b;
  // Both threads share the controller, the list source and its atomic fetch counter.
  std::thread t1([&] { a = Receive(first); });
  std::thread t2([&] { b = Receive(second); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Either version may win, but exactly one set must remain and the single rule must name it.
  std::vector<std::string> sets = SetNames();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(Rules(), (std::vector<std::string>{"ip saddr @" + sets[0] + " drop"}));
}

TEST_F(FirewallControllerTest, TemporaryBlocksLandInTheirFamilysSetAndNeverHitTheHost) {
  // Only temp4 and temp6 are named by the tier and carry a TTL, while other has neither; none has
  // a source_url, so the sets start empty.
  Status st = Receive(R"({"enabled":true,
      "temporary_blocking":{"enabled":true,"tiers":[{"priority":1,"ipv4":["temp4"],"ipv6":["temp6"],
                                                     "thresholds":{"hits":3}}]},
      "directives":[
        {"directive":"add","key":"temp4","family":"ipv4","version":"1.0","priority":50,"ttl_mins":5},
        {"directive":"add","key":"temp6","family":"ipv6","version":"1.0","priority":50,"ttl_mins":5},
        {"directive":"add","key":"other","family":"ipv4","version":"1.0","priority":50}]})");
  ASSERT_TRUE(st.ok()) << ErrorMessage(st.error());
  // Two registered temporary sets, one for each family.
  ASSERT_EQ(temp_sets_->Entries().size(), 2u);
  const TempBlockingTier tier = controller_->CurrentConfig().temp_blocking.tiers.at(0);
  Placement p = temp_sets_->Place(ctx_,
                                  {"::ffff:203.0.113.7", "127.0.0.1", "10.1.2.3", "2001:db8::5",
                                   "fe80::1", "198.51.100.77", "::ffff:198.51.100.77"},
                                  "block", 0, tier);
  EXPECT_EQ(p.placed, (std::vector<std::string>{"203.0.113.7", "2001:db8::5"}));
  EXPECT_EQ(p.not_placed.size(), 5u);
  EXPECT_EQ(p.sets["203.0.113.7"].set_name, "sv.50.temp4.1.0");
  // 300 seconds is the directive's ttl_mins of 5 times 60.
  EXPECT_EQ(p.sets["203.0.113.7"].ttl_sec, 300);
  std::vector<SetIP> v4 = firewall_->nft().GetSetEntries(ctx_, "sv.50.temp4.1.0").value();
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].ip, "203.0.113.7");
  EXPECT_EQ(firewall_->nft().GetSetEntries(ctx_, "sv.50.temp6.1.0").value().size(), 1u);

  // An allow placement finds no allow set in the tier: nothing is placed.
  Placement allow = temp_sets_->Place(ctx_, {"203.0.113.8"}, "allow", 0, tier);
  EXPECT_TRUE(allow.placed.empty());
  EXPECT_EQ(allow.not_placed, (std::vector<std::string>{"203.0.113.8"}));

  // Removing the key drops it from the registry; a wipe empties it.
  ASSERT_TRUE(
      Receive(R"({"enabled":true,"directives":[{"directive":"remove","key":"temp6"}]})").ok());
  // Only the temp6 registration goes; temp4 stays.
  EXPECT_EQ(temp_sets_->Entries().size(), 1u);
  ASSERT_TRUE(Receive(R"({"enabled":false})").ok());
  // Disabling leaves no registered temporary sets.
  EXPECT_TRUE(temp_sets_->Entries().empty());
}

// Repeated entries are loaded once, the first of them where it stood; chunks split lines anywhere.
TEST(AddressListReader, RepeatedEntriesAreKeptOnceInListOrder) {
  FakeClock clock;
  // The deadline is 60 seconds ahead on a fake clock that never moves here, so time cannot run
  // out.
  AddressListReader reader(false, clock, clock.MonotonicNow() + std::chrono::seconds(60));
  const std::string body =
      "198.51.100.9\n10.0.0.1\n# comment\n198.51.100.9\n10.0.0.0/8\n  10.0.0.1  \n\n"
      "203.0.113.5\n10.0.0.0/8\n198.51.100.9";
  // 7-byte pieces split lines and addresses, as the streaming source does.
  for (size_t at = 0; at < body.size(); at += 7) ASSERT_TRUE(reader.Add(body.substr(at, 7)).ok());
  // Finish checks the digest of the whole body, not of any single chunk.
  Result<std::vector<std::string>> got = reader.Finish(Sha256Hex(body));
  ASSERT_TRUE(got.ok()) << ErrorMessage(got.error());
  EXPECT_EQ(got.value(),
            (std::vector<std::string>{"198.51.100.9", "10.0.0.1", "10.0.0.0/8", "203.0.113.5"}));
}

TEST(AddressListReader, BodiesOverTheCapOrWithOverlongLinesAreRefused) {
  FakeClock clock;
  AddressListReader reader(false, clock, clock.MonotonicNow() + std::chrono::seconds(60));
  std::string chunk(1 << 20, 'x');
  Status st;
  // 1 MiB chunks; the loop stops at the first refusal and makes at most 65 calls, and 65 MiB is
  // past the 67108864-byte (64 MiB) limit in the expected message.
  for (int i = 0; i <= 64 && st.ok(); ++i) st = reader.Add(chunk);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ErrorMessage(st.error()), "list exceeds 67108864 bytes");

  AddressListReader long_line(false, clock, clock.MonotonicNow() + std::chrono::seconds(60));
  // A single 11 MiB line: Add accepts it and the refusal comes only from Finish.
  std::string body = std::string(11 << 20, '1') + "\n";
  ASSERT_TRUE(long_line.Add(body).ok());
  Result<std::vector<std::string>> got = long_line.Finish(Sha256Hex(body));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ErrorMessage(got.error()), "failed to parse ip list: line too long");

  // The deadline equals the current time and the fake clock then moves a second past it, so Finish
  // reports the timeout even though Add succeeded.
  AddressListReader slow(false, clock, clock.MonotonicNow());
  clock.Advance(std::chrono::seconds(1));
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "10.0.0.1\n";
  ASSERT_TRUE(slow.Add(many).ok());
  got = slow.Finish(Sha256Hex(many));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(ErrorMessage(got.error()), "parsing timeout exceeded: context deadline exceeded");
}

}  // namespace
}  // namespace sv::firewall
