/*
 * Checks the agent adapters against real parts. The Bloom filter wrapper answers from shared
 * filters that carry a blocklist and delta invalidation. The throttle factory is checked for
 * whether it follows a scan's own settings or the agent's group, with a fake clock driving the
 * once-a-second re-read. Reported-location settings are decoded, and the persistent cache is
 * opened, written, reopened with a rebuild and read in a temporary directory.
 */
#include "scan/scan_adapters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fake_clock.h"
#include "core/settings_store.h"

namespace sv::scan {
namespace {

// Three distinct 64-character hex strings, so each filter below holds only its own key.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC(64, 'c');

// Fails every fetch, so building SvBloomFilters needs no network.
class NoDownloads final : public FileDownloader {
 public:
  Result<DownloadOutcome> Fetch(const Context&, const std::string&, int, int64_t) override {
    return MakeAgentError("http_download_failed", "no network in this test");
  }
};

// Builds a filter holding one key by serializing a Bloom filter of 8192 bits with 7 hashes and
// loading it back through NewFilterFromExport.
std::shared_ptr<SvFilter> FilterOf(const std::string& key) {
  BloomFilter bits(8192, 7);
  bits.Add(key);
  auto f =
      NewFilterFromExport(bits.Serialize(), SvFilterInfo{.version = "1", .source_sha256 = "x"});
  EXPECT_TRUE(f.ok());
  return f.value();
}

TEST(BloomKnownFileFiltersTest, AnswersFromTheSharedFiltersAndTheirOverrides) {
  SorvelSettings s;
  s.sha256_blocklist = {kHashC};
  s.use_delta_invalidation_cache = true;
  SettingsStore store(s);
  NoDownloads downloads;
  SvBloomFilters shared(store, downloads, SystemClock(), RealFileSystem());
  shared.UpdateKnownClean(*FilterOf(kHashA));
  shared.UpdateDeltaInvalidation(*FilterOf(kHashB));
  BloomKnownFileFilters filters(shared);

  EXPECT_TRUE(filters.IsKnownCleanSha256(kHashA));
  EXPECT_FALSE(filters.IsKnownCleanSha256(kHashB));
  EXPECT_TRUE(filters.IsKnownMaliciousSha256(kHashC));  // the blocklist
  EXPECT_FALSE(filters.IsKnownMaliciousSha256(kHashA));
  // kHashB is in the delta-invalidation filter, and inode 42 has not been recorded yet.
  EXPECT_TRUE(filters.IsDeltaInvalidation(kHashB, 42));
  // An invalidated inode is not invalidated again.
  filters.AddDeltaInvalidationInode(42);
  EXPECT_FALSE(filters.IsDeltaInvalidation(kHashB, 42));
  // Recording inode 42 leaves every other inode, such as 43, still answered from the filter.
  EXPECT_TRUE(filters.IsDeltaInvalidation(kHashB, 43));
}

class ThrottleFactoryTest : public ::testing::Test {
 protected:
  void SetAgentGroup(std::string json) {
    // The lock guards agent_group_ between this setter and the callback that the throttle calls
    // from Wait.
    std::lock_guard l(mu_);
    agent_group_ = std::move(json);
  }
  ScanThrottleFactory Factory() {
    return MakeScanThrottleFactory(
        [this] {
          std::lock_guard l(mu_);
          return agent_group_;
        },
        backpressure_, clock_);
  }
  // Reads the throttle's decision from the "target_rps" member of its state JSON, or 0 when that
  // member is absent.
  static int64_t TargetRps(const ScanThrottle& t) {
    return nlohmann::json::parse(t.StateJson()).value("target_rps", int64_t{0});
  }

  FakeClock clock_;
  // Backpressure whose settings are all defaults, so only the throttle's own settings affect
  // target_rps.
  ScanBackpressure backpressure_{clock_, [] { return ThrottleSettings{}; }};
  std::mutex mu_;
  std::string agent_group_;
  // Waits end at once: the tests look at the throttle's decisions, not at its sleeps.
  Context stopped_ = [] {
    Context c = Context().WithCancel();
    c.Cancel();
    return c;
  }();
};

TEST_F(ThrottleFactoryTest, ScanSettingsAreFollowedAsGiven) {
  SetAgentGroup(R"({"max_requests_per_second":50})");
  // The scan's own 100 requests per second is used, not the agent group's 50.
  auto t = Factory()(R"({"max_requests_per_second":100,"target_directory_batch_perc":2})");
  t->Wait(stopped_);
  EXPECT_EQ(TargetRps(*t), 100);
  EXPECT_EQ(t->TargetDirectoryBatchSize(), 200);
  SetAgentGroup(R"({"max_requests_per_second":10})");
  // Even after a group change and five seconds, a throttle built from the scan's own settings
  // keeps 100, because it never reads the group.
  clock_.Advance(std::chrono::seconds(5));
  t->Wait(stopped_);
  EXPECT_EQ(TargetRps(*t), 100);
}

TEST_F(ThrottleFactoryTest, WithoutScanSettingsTheAgentGroupIsFollowedWhileTheScanRuns) {
  struct Case {
    const char* name;
    std::string scan_json;
  };
  // Both empty scan text and scan text whose member has the wrong type produce a throttle that
  // follows the agent group.
  for (const Case& c :
       {Case{"no scan settings", ""},
        Case{"scan settings that do not decode", R"({"max_requests_per_second":"fast"})"}}) {
    SCOPED_TRACE(c.name);
    // The group is cleared before the throttle is built, so each case starts from no settings.
    SetAgentGroup("");
    auto t = Factory()(c.scan_json);
    t->Wait(stopped_);
    EXPECT_EQ(TargetRps(*t), 0);  // no settings: never sleeps
    SetAgentGroup(R"({"max_requests_per_second":50})");
    t->Wait(stopped_);
    EXPECT_EQ(TargetRps(*t), 0);  // read again at most once a second
    // Exactly one second reaches next_check_, so this Wait reads the group again and picks up 50.
    clock_.Advance(std::chrono::seconds(1));
    t->Wait(stopped_);
    EXPECT_EQ(TargetRps(*t), 50);
  }
}

TEST(ReportedLocationsTest, SettingsGroupAndPersistentCacheOfTheAgent) {
  struct Case {
    const char* json;
    bool enabled;
    int64_t soft_limit;
  };
  // Each member decodes on its own: an "enabled" that is not a boolean gives false while
  // soft_limit 3 is kept, and a non-numeric soft_limit gives 0 while enabled stays true.
  const std::vector<Case> cases = {
      {"", false, 0},
      {"not json", false, 0},
      {R"({"enabled":"yes","soft_limit":3})", false, 3},
      {R"({"enabled":true,"soft_limit":"x","high_throughput_ttl_secs":60})", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    SorvelSettings agent;
    agent.reported_location_cache_v2.json = c.json;
    ReportedLocationCacheSettings s = ReportedLocationCacheFromSettings(agent);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.soft_limit, c.soft_limit);
  }

  char tmpl[] = "/tmp/sv_locs_XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl, giving the test its own empty directory.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  SorvelSettings agent;
  agent.sorvel_directory = dir;
  agent.reported_location_cache_v2.json = R"({"enabled":true})";
  // A null partitioned bitmap is allowed and is returned unchanged by Partitioned.
  AgentReportedLocations locations(RealFileSystem(), nullptr, SystemClock());
  EXPECT_EQ(locations.Partitioned(), nullptr);
  {
    // The first open in an empty directory reports an initial seed; the entry added here is closed
    // with Close(true).
    auto cache = locations.OpenPersistent(agent, false);
    ASSERT_NE(cache, nullptr);
    EXPECT_TRUE(cache->is_initial_seed());
    cache->Add(1000, 7);
    ASSERT_TRUE(cache->Close(true).ok());
  }
  {
    // The reopen with rebuild set still finds the entry added before Close(true).
    auto cache = locations.OpenPersistent(agent, true);
    ASSERT_NE(cache, nullptr);
    EXPECT_FALSE(cache->is_initial_seed());
    EXPECT_TRUE(cache->is_rebuild());
    EXPECT_TRUE(cache->Contains(1000, 7));
    ASSERT_TRUE(cache->Close(false).ok());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sv::scan
