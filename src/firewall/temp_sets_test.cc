/*
 * Checks the safety filter and canonical forms on fixed addresses, then checks the registry's
 * update, rotation, per-family lookup, pruning and unregistering rules. None of the registry calls
 * runs a tool.
 */
#include "firewall/temp_sets.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "os/process_runner.h"

namespace sv::firewall {
namespace {

TEST(TempSets, SafetyExclusionAndMappedAddresses) {
  // Given in canonical form, because IsSafetyExcluded compares host addresses by exact text.
  const std::vector<std::string> host = {"203.0.113.50", "2001:db8::50"};
  struct Case {
    const char* address;
    bool excluded;
  } cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.32.0.1", false},
      {"192.168.0.9", true},
      {"169.254.1.1", true},
      {"224.0.0.251", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"fd00::1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"203.0.113.50", true},
      {"::ffff:203.0.113.50", true},
      {"::ffff:10.0.0.1", true},
      {"2001:db8::50", true},
      {"203.0.113.7", false},
      {"2001:db8::7", false},
      {"not-an-address", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsSafetyExcluded(c.address, host), c.excluded);
  }
  // Mapped addresses become IPv4, uppercase hex and zero groups are normalized, and a prefix
  // length makes the text invalid.
  EXPECT_EQ(CanonicalAddress("::ffff:203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(CanonicalAddress("2001:DB8:0::7"), "2001:db8::7");
  EXPECT_FALSE(CanonicalAddress("203.0.113.7/32"));
}

// Trace of the calls: "not-managed" is dropped. 1.0 is updated in place to 600 s with counters.
// 1.1 then takes slot 0 with 900 s. The IPv6 2.0 gets its own entry, and so does "log". That
// leaves three entries, in the order k IPv4, k IPv6, log.
TEST(TempSets, RegistryKeepsOneSetPerKeyAndFamily) {
  FakeClock clock;
  Firewall firewall(SystemProcessRunner(), clock);
  TempSets sets(firewall, nullptr);
  sets.Register("not-managed", 60, false, "block", false);
  sets.Register("sv.5.k.1.0", 300, false, "block", false);
  sets.Register("sv.5.k.1.0", 600, false, "block", true);   // same set: updated
  sets.Register("sv.5.k.1.1", 900, false, "block", false);  // rotation: replaces 1.0
  sets.Register("sv.5.k.2.0", 900, true, "block", false);   // the other family: its own entry
  sets.Register("sv.5.log.1.0", 60, false, "allow", false);
  std::vector<TempSetInfo> all = sets.Entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].set_name, "sv.5.k.1.1");
  EXPECT_EQ(all[0].ttl_sec, 900);

  TempBlockingTier tier;
  tier.ipv4 = {"k", "log"};
  // The IPv4 lookup finds the k and log entries. The IPv6 lookup finds nothing while the tier's
  // IPv6 key list is empty.
  EXPECT_EQ(sets.Find(tier, false).size(), 2u);
  EXPECT_EQ(sets.Find(tier, true).size(), 0u);
  tier.ipv6 = {"k"};
  EXPECT_EQ(sets.Find(tier, true).size(), 1u);

  FirewallConfig config;
  TempBlockingTier keep;
  keep.ipv4 = {"log"};
  config.flood_protection.tiers = {keep};
  // Only flood protection names "log" and the temporary-blocking tiers are empty, so both k
  // entries are dropped.
  sets.PruneOrphaned(config);
  ASSERT_EQ(sets.Entries().size(), 1u);
  EXPECT_EQ(sets.Entries()[0].key, "log");
  sets.UnregisterKey("log");
  EXPECT_TRUE(sets.Entries().empty());
}

}  // namespace
}  // namespace sv::firewall
