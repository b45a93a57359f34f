/*
 * Tests entry coverage case by case, then the shadow check against a fake backend that returns
 * fixed sets and records the snapshot options it was asked for.
 */
#include "firewall/allow_shadowing.h"

#include <gtest/gtest.h>

#include "firewall/firewall_error.h"

namespace sv::firewall {
namespace {

// Returns the same sets and status on every call, so later calls differ only by the status they
// set.
class AllowSets : public NoopBackend {
 public:
  SnapshotResult SnapshotManagedSets(const Context&, std::string_view,
                                     const SnapshotOptions& options) override {
    asked = options;
    return {sets, status};
  }
  std::vector<ManagedSetSnapshot> sets;
  Status status;
  SnapshotOptions asked;
};

ManagedSetSnapshot Allow(const std::string& name, std::vector<std::string> entries,
                         std::string action = "allow", bool ipv6 = false) {
  ManagedSetSnapshot s;
  // Fields in order: name, family flag, backend, counters, family text.
  s.descriptor = {name, ipv6, "nft", false, ipv6 ? "ipv6" : "ipv4"};
  s.action = std::move(action);
  for (auto& e : entries) s.entries.push_back({e, 0, 0, 0});
  return s;
}

// Only the set name is filled in; the check reads nothing else of a placement.
BlockedSet In(const std::string& set) { return BlockedSet{set, "", "", 0, false}; }

TEST(AllowShadowingTest, EntriesCoverAddressesByPrefixRangeOrExactMatch) {
  struct Case {
    std::string entry, address;
    std::optional<bool> want;
  };
  // The ::ffff /120 case takes the mapped-network path: 120 - 96 leaves a /24.
  const std::vector<Case> cases = {
      {"203.0.113.0/24", "203.0.113.7", true},
      {"203.0.113.0/24", "203.0.114.7", false},
      {"203.0.113.9/24", "203.0.113.200", true},  // masked to its prefix
      {"203.0.113.7", "203.0.113.7", true},
      {"203.0.113.7", "203.0.113.8", false},
      {"198.51.100.10-198.51.100.20", "198.51.100.15", true},
      {"198.51.100.10-198.51.100.20", "198.51.100.21", false},
      {"198.51.100.20-198.51.100.10", "198.51.100.15", std::nullopt},  // reversed
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "203.0.113.7", false},
      {"203.0.113.0/24", "::ffff:203.0.113.7", true},  // mapped address counts as IPv4
      {"::ffff:203.0.113.0/120", "203.0.113.7", true},
      {"0.0.0.0/0", "192.0.2.1", true},
      {"203.0.113.0/33", "203.0.113.7", std::nullopt},
      {"not-an-address", "203.0.113.7", std::nullopt},
      {"203.0.113.0/", "203.0.113.7", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " vs " + c.address);
    EXPECT_EQ(AllowEntryCovers(c.entry, c.address), c.want);
  }
}

TEST(AllowShadowingTest, OnlyAllowListsOfHigherOrEqualPrecedenceShadowAPlacement) {
  AllowSets backend;
  // The fake returns sets in this order, and the check walks them as given; the first covering
  // candidate wins.
  backend.sets = {
      Allow("sv.20.x.1.0", {"203.0.113.0/24"}),  // lower precedence than the flood set
      Allow("sv.5.office.1.0", {"bogus", "203.0.113.0/24"}),
      Allow("sv.10.range.1.0", {"198.51.100.10-198.51.100.20"}, "ignore"),
      Allow("sv.1.v6.1.0", {"2001:db8::/32"}, "allow", true),
      Allow("sv.1.block.1.0", {"192.0.2.0/24"}, "block"),
      Allow("unmanaged", {"192.0.2.0/24"}),
  };
  std::map<std::string, BlockedSet> placements = {
      {"203.0.113.7", In("sv.10.flood.1.0")},   {"198.51.100.15", In("sv.10.flood.1.0")},
      {"198.51.100.25", In("sv.10.flood.1.0")}, {"2001:db8::9", In("sv.10.flood6.1.0")},
      {"192.0.2.5", In("sv.10.flood.1.0")},     {"203.0.113.8", In("sv.1.flood.1.0")},
  };
  std::map<std::string, std::string> got =
      ShadowedByHigherPriorityAllow(Context(), backend, placements);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"203.0.113.7", "sv.5.office.1.0"},
                                                     {"198.51.100.15", "sv.10.range.1.0"},
                                                     {"2001:db8::9", "sv.1.v6.1.0"}}));
  // Elements are asked for only for allow and ignore sets.
  EXPECT_TRUE(backend.asked.with_entries);
  EXPECT_EQ(backend.asked.entry_actions, (std::vector<std::string>{"allow", "ignore"}));

  // A partial snapshot is still used; any other failure shadows nothing.
  backend.status = FirewallError(kSnapshotIncomplete, "firewall: managed set snapshot incomplete");
  // A partial snapshot gives the same three results.
  EXPECT_EQ(ShadowedByHigherPriorityAllow(Context(), backend, placements).size(), 3u);
  backend.status = FirewallError(kToolFailed, "nft list table failed");
  EXPECT_TRUE(ShadowedByHigherPriorityAllow(Context(), backend, placements).empty());
  EXPECT_TRUE(ShadowedByHigherPriorityAllow(Context(), backend, {}).empty());
}

}  // namespace
}  // namespace sv::firewall
