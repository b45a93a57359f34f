/*
 * Tests BlockManager over a recording nft script: how it picks tiers and batches each family, how
 * long the block cache keeps an entry, safety exclusion, the all-time counter feeding thresholds,
 * failed placement and fallback, cache sizing under load, and concurrent callers, plus
 * HostAddressCache's refresh and retry timing. Each fixture test starts with the firewall and
 * temporary blocking on, one tier mapping "v4" and "v6" to block sets with 600 s and 1200 s
 * timeouts, and a threshold of five rasp hits. Tests then edit config_ in place, which the manager
 * rereads on every call.
 */
#include "firewall/block_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "firewall/block_test_support.h"

namespace sv::firewall {
namespace {

using std::chrono::seconds;
using testing::Contains;

constexpr const char* kHostPublic = "203.0.113.50";

// Builds a tier from its IPv4 keys, IPv6 keys and counter thresholds; the tests pair a key such as
// "v4" with the registered set sv.10.v4.1.0.
TempBlockingTier Tier(std::vector<std::string> v4, std::vector<std::string> v6,
                      TempBlockingThresholds thresholds) {
  TempBlockingTier t;
  t.ipv4 = std::move(v4);
  t.ipv6 = std::move(v6);
  t.thresholds = std::move(thresholds);
  return t;
}

class BlockManagerTest : public ::testing::Test {
 protected:
  // The initialiser list depends on declaration order: clock_ before nft_ and host_, host_ before
  // sets_ (whose lambda reads it), and sets_ before manager_.
  BlockManagerTest()
      : nft_(clock_),
        host_(clock_,
              [] {
                // The host then owns exactly one address, the public one the exclusion test
                // expects to be skipped.
                return SysResult<std::vector<std::string>>(std::vector<std::string>{kHostPublic});
              }),
        sets_(nft_.firewall(), [this] { return *host_.Get(); }),
        manager_(
            sets_, host_, [this] { return config_; }, clock_) {
    // Setting config_ after manager_ is built still takes effect, because the manager reads it
    // through the lambda on each call.
    config_.enabled = true;
    config_.temp_blocking.enabled = true;
    config_.temp_blocking.tiers = {Tier({"v4"}, {"v6"}, {{"rasp_hits", 5}})};
    // A 600 s IPv4 block set and a 1200 s IPv6 block set, so the two families expire at different
    // times later in the test.
    sets_.Register("sv.10.v4.1.0", 600, false, "block", false);
    sets_.Register("sv.10.v6.1.0", 1200, true, "block", false);
  }

  FakeClock clock_;
  testing::RecordingNft nft_;
  HostAddressCache host_;
  TempSets sets_;
  FirewallConfig config_;
  BlockManager manager_;
  Context ctx_;
};

TEST_F(BlockManagerTest, BlocksByTierInOneBatchPerFamilyAndRemembers) {
  const std::map<std::string, int64_t> hot = {{"rasp_hits", 5}};
  // All three reach the threshold of 5. The mapped address is put in canonical form, so the IPv4
  // batch gets two elements and the IPv6 batch one, and all 3 count as blocked.
  EXPECT_EQ(manager_.Handle(ctx_, {"203.0.113.7", "::ffff:198.51.100.9", "2001:db8::7"}, hot), 3);
  std::vector<std::string> batches = nft_.Batches();
  ASSERT_EQ(batches.size(), 2u);
  // The mapped address is an IPv4 offender and goes with the IPv4 batch.
  EXPECT_TRUE(Contains(batches[0], "sv.10.v4.1.0 { 203.0.113.7 timeout 600s, 198.51.100.9"));
  EXPECT_TRUE(Contains(batches[1], "sv.10.v6.1.0 { 2001:db8::7 timeout 1200s }"));
  // The all-time count is keyed by the canonical form, not by the mapped spelling that was passed
  // in.
  EXPECT_EQ(manager_.all_time().Get("198.51.100.9"), 1);

  // Still blocked: counted without another tool run, in either form of the address.
  EXPECT_EQ(manager_.Handle(ctx_, {"203.0.113.7", "::ffff:198.51.100.9"}, hot), 2);
  // Both hits come from the block cache, so no third batch is fed, but the all-time count still
  // rises to 2.
  EXPECT_EQ(nft_.Batches().size(), 2u);
  EXPECT_EQ(manager_.all_time().Get("198.51.100.9"), 2);

  // The cache follows each family's set TTL.
  clock_.Advance(seconds(601));
  // At 601 s the 600 s IPv4 entry has expired while the 1200 s IPv6 one has not. Only the IPv4
  // address is placed again, in a third batch, and both are still reported blocked.
  EXPECT_EQ(manager_.Handle(ctx_, {"203.0.113.7", "2001:db8::7"}, hot), 2);
  batches = nft_.Batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_TRUE(Contains(batches[2], "sv.10.v4.1.0 { 203.0.113.7 timeout 600s }"));

  // Below every threshold: counted, not blocked.
  EXPECT_EQ(manager_.Handle(ctx_, {"198.51.100.77"}, {{"rasp_hits", 4}}), 0);
  EXPECT_EQ(manager_.all_time().Get("198.51.100.77"), 1);
  EXPECT_EQ(nft_.Batches().size(), 3u);
}

TEST_F(BlockManagerTest, SafetyExcludedAddressesAreNeverBlockedNorCounted) {
  // Loopback, private, link-local, unique-local, unspecified, the host's own address in plain and
  // mapped form, a mapped private address, and text that is not an address.
  const char* excluded[] = {
      "127.0.0.1", "::1",     "10.1.2.3",  "192.168.0.9",         "172.16.4.4",      "fe80::1",
      "fd00::1",   "0.0.0.0", kHostPublic, "::ffff:203.0.113.50", "::ffff:10.0.0.1", "not-an-ip"};
  for (const char* a : excluded) {
    SCOPED_TRACE(a);
    EXPECT_EQ(manager_.Handle(ctx_, {a}, {{"rasp_hits", 100}}), 0);
    EXPECT_EQ(manager_.all_time().Get(a), 0);
  }
  // An empty cache shows that no form of any of these addresses was counted, not just the raw
  // spellings queried above.
  EXPECT_EQ(manager_.all_time().Len(), 0u);
  EXPECT_TRUE(nft_.Batches().empty());
}

TEST_F(BlockManagerTest, AllTimeCountReachesItsTierAndDisabledBlockingStillCounts) {
  // Only the all-time counter can trigger this tier, so the block depends on repeated calls alone.
  config_.temp_blocking.tiers = {Tier({"v4"}, {}, {{"all_time_blocked", 3}})};
  config_.temp_blocking.enabled = false;
  EXPECT_EQ(manager_.Handle(ctx_, {"203.0.113.7"}, {}), 0);
  EXPECT_EQ(manager_.all_time().Get("203.0.113.7"), 1);
  config_.temp_blocking.enabled = true;
  // Temporary blocking is back on, but a count of 2 is still under 3.
  EXPECT_EQ(manager_.Handle(ctx_, {"203.0.113.7"}, {}), 0);  // count 2
  EXPECT_TRUE(nft_.Batches().empty());
  // The count is raised before the tiers are tested, so this third call meets the threshold of 3
  // on its own.
  EXPECT_EQ(manager_.Handle(ctx_, {"203.0.113.7"}, {}), 1);  // count 3: incremented, then tested
  ASSERT_EQ(nft_.Batches().size(), 1u);

  // A disabled firewall (a wipe in progress) places nothing either.
  config_.enabled = false;
  // 700 s outlasts the set's 600 s, so the block cache no longer holds the address and a placement
  // would be needed. With the firewall off, none is made, yet the count reaches 4.
  clock_.Advance(seconds(700));
  EXPECT_EQ(manager_.Handle(ctx_, {"203.0.113.7"}, {}), 0);
  EXPECT_EQ(nft_.Batches().size(), 1u);
  EXPECT_EQ(manager_.all_time().Get("203.0.113.7"), 4);
}

// Three ways placement can fail. Each case uses a fresh address so no earlier result is cached,
// and each rewrites the tier, replacing the one before.
TEST_F(BlockManagerTest, UnplaceableOffendersStayUnblocked) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"no set registered for the tier's key",
       [&] {
         config_.temp_blocking.tiers = {Tier({"missing"}, {}, {{"rasp_hits", 1}})};
       }},
      {"only an allow set for the key",
       [&] {
         // A set with the "allow" action exists under the key, but it is not used for blocking.
         sets_.Register("sv.10.allowed.1.0", 600, false, "allow", false);
         config_.temp_blocking.tiers = {Tier({"allowed"}, {}, {{"rasp_hits", 1}})};
       }},
      {"the set refuses the batch",
       [&] {
         config_.temp_blocking.tiers = {Tier({"v4"}, {}, {{"rasp_hits", 1}})};
         // The script rejects any batch that names this set, so nothing is recorded and the block
         // is not cached.
         nft_.FailSet("sv.10.v4.1.0");
       }},
  };
  int address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::string a = "198.51.100." + std::to_string(address++);
    EXPECT_EQ(manager_.Handle(ctx_, {a}, {{"rasp_hits", 10}}), 0);
    EXPECT_FALSE(manager_.block_cache().IsBlocked(a));
  }
  EXPECT_TRUE(nft_.Batches().empty());
  // All three addresses were still counted, even though none could be placed.
  EXPECT_EQ(manager_.all_time().Len(), 3u);
}

TEST_F(BlockManagerTest, AFailingSetFallsBackToTheNextOfTheTier) {
  // A second block set with a 60 s timeout, listed after "v4" in the tier.
  sets_.Register("sv.20.spare.1.0", 60, false, "block", false);
  config_.temp_blocking.tiers = {Tier({"v4", "spare"}, {}, {{"rasp_hits", 1}})};
  nft_.FailSet("sv.10.v4.1.0");
  EXPECT_EQ(manager_.Handle(ctx_, {"203.0.113.7"}, {{"rasp_hits", 1}}), 1);
  std::vector<std::string> batches = nft_.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(Contains(batches[0], "sv.20.spare.1.0 { 203.0.113.7 timeout 60s }"));
  // Remembered for the 60 s the kernel was given, not the tier's first set's 600 s: once the
  // kernel lets it go, the next offence blocks it again.
  clock_.Advance(seconds(61));
  // 61 s is past the 60 s the spare set was given, though still within the first set's 600 s.
  EXPECT_FALSE(manager_.block_cache().IsBlocked("203.0.113.7"));
  EXPECT_EQ(manager_.Handle(ctx_, {"203.0.113.7"}, {{"rasp_hits", 1}}), 1);
  EXPECT_EQ(nft_.Batches().size(), 2u);
}

TEST_F(BlockManagerTest, AFloodOfRequestsKeepsTheCachesBounded) {
  FirewallConfig sized = config_;
  sized.temp_blocking.block_cache_capacity = 200;
  sized.temp_blocking.all_time_cache_capacity = 300;
  manager_.HandleFirewallConfigChange(sized);
  EXPECT_EQ(manager_.block_cache().GetCapacity(), 200);
  EXPECT_EQ(manager_.all_time().GetCapacity(), 300);
  config_.temp_blocking.enabled = false;
  for (int i = 0; i < 20000; ++i) {
    // Builds 20000 distinct IPv6 addresses from the pair (i % 10000, i / 10000). Blocking is off,
    // so only the all-time cache grows, and it must stay at its capacity of 300.
    std::string a = "2001:db8::" + std::to_string(i % 10000) + ":" + std::to_string(i / 10000);
    manager_.Handle(ctx_, {a}, {{"rasp_hits", 1}});
  }
  EXPECT_EQ(manager_.all_time().Len(), 300u);
  // config_ leaves the capacities at zero, which falls back to a block-cache capacity of 10000.
  manager_.HandleFirewallConfigChange(config_);  // zero: the default
  EXPECT_EQ(manager_.block_cache().GetCapacity(), 10000);
}

TEST_F(BlockManagerTest, ConcurrentCallersCountEveryVisitOnce) {
  // With a threshold of one, every call is an offence, so 4 threads × 8 visitors make 32 calls.
  config_.temp_blocking.tiers = {Tier({"v4"}, {}, {{"rasp_hits", 1}})};
  std::vector<std::string> visitors;
  for (int i = 1; i <= 8; ++i) visitors.push_back("198.51.100." + std::to_string(i));
  std::vector<std::thread> callers;
  std::atomic<int> blocked{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (const std::string& v : visitors)
        blocked += manager_.Handle(ctx_, {v}, {{"rasp_hits", 1}});
    });
  }
  // Resizes the caches concurrently with the callers, including zero, which falls back to the
  // default.
  callers.emplace_back([&] {
    for (int64_t capacity : {100, 0, 50, 0}) {
      FirewallConfig sized;
      sized.temp_blocking.block_cache_capacity = capacity;
      sized.temp_blocking.all_time_cache_capacity = capacity;
      manager_.HandleFirewallConfigChange(sized);
    }
  });
  for (std::thread& t : callers) t.join();
  // The first call for a visitor places it and later calls find it cached, so each of the 32 calls
  // returns 1.
  EXPECT_EQ(blocked.load(), 32);  // every call finds its visitor blocked, by itself or before
  for (const std::string& v : visitors) {
    SCOPED_TRACE(v);
    // Four threads each visited every address once, so each visitor's all-time count is exactly 4.
    EXPECT_EQ(manager_.all_time().Get(v), 4);
    EXPECT_TRUE(manager_.block_cache().IsBlocked(v));
  }
}

// Also checks canonicalisation of host addresses: a mapped entry matches its IPv4 form and an
// upper-case IPv6 entry matches lower case.
TEST(HostAddressCache, KeepsAReadForAMinuteAndRetriesAFailureAfterTenSeconds) {
  FakeClock clock;
  int reads = 0;
  bool fail = false;
  HostAddressCache cache(clock, [&]() -> SysResult<std::vector<std::string>> {
    ++reads;
    if (fail) return MakeSysError(EPERM, "getifaddrs");
    return std::vector<std::string>{"203.0.113.50", "::ffff:198.51.100.1", "2001:DB8::1"};
  });
  // Captures the counters raised from here on, so the failed read below can be counted.
  CounterCapture counters;
  EXPECT_TRUE(cache.Contains("198.51.100.1"));
  EXPECT_TRUE(cache.Contains("2001:db8::1"));
  EXPECT_EQ(reads, 1);
  clock.Advance(seconds(59));
  EXPECT_TRUE(cache.Contains("203.0.113.50"));
  EXPECT_EQ(reads, 1);

  // At 60 s the cached read is stale. The re-read fails and the earlier addresses are kept.
  fail = true;
  clock.Advance(seconds(1));
  EXPECT_TRUE(cache.Contains("203.0.113.50"));  // the previous set stays
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(counters.Count("firewall_host_addrs_read_failed"), 1);
  clock.Advance(seconds(9));
  cache.Get();
  // 9 s after the failure is too soon for a retry, so no read happens.
  EXPECT_EQ(reads, 2);
  clock.Advance(seconds(1));
  cache.Get();
  // At 10 s after the failure, a retry read is made.
  EXPECT_EQ(reads, 3);

  cache.Clear();
  // Clear forces a read. The reader still fails, so nothing is held afterward.
  EXPECT_FALSE(cache.Contains("203.0.113.50"));
  EXPECT_EQ(reads, 4);
}

TEST(HostAddressCache, ReadsTheRealInterfaces) {
  FakeClock clock;
  HostAddressCache cache(clock);
  // Uses the default reader, which looks at the interfaces themselves; the process's loopback
  // address should be among them.
  EXPECT_TRUE(cache.Contains("127.0.0.1"));
}

}  // namespace
}  // namespace sv::firewall
