/*
 * Checks the readers against small fixed texts that hold traps real output can contain: a set name
 * that begins another set's name, padding with CRLF endings, a family word with a suffix, blank
 * lines, tab separators, malformed header and member lines, and unexpected targets. The last test
 * pins FirewalldBackend::DirectPriority results for a few names and actions.
 */
#include "firewall/firewalld_listing.h"

#include <gtest/gtest.h>

#include "firewall/firewalld_backend.h"

namespace sv::firewall {
namespace {

// Among the ipv4 lines with "--match-set ", only the second (sv.10.k.1.10) and the padded,
// CRLF-ended third count; the ipv6, "ipv4x" and tab-separated loopback lines test the other
// filters.
constexpr std::string_view kDump =
    "ipv4 filter INPUT 0 -j SORVEL_AGENT\n"
    "ipv4 filter SORVEL_AGENT 101 -m set --match-set sv.10.k.1.10 src -p tcp -j DROP\n"
    "  ipv4 filter SORVEL_AGENT 101 -m set --match-set sv.10.k.1.1 src -p udp -j DROP  \r\n"
    "ipv6 filter SORVEL_AGENT 101 -m set --match-set sv.10.k.1.1 src -p tcp -j DROP\n"
    "ipv4x filter SORVEL_AGENT 1 -m set --match-set sv.10.k.1.1 src -j DROP\n"
    "\n"
    "ipv4\tfilter SORVEL_AGENT -1 -i lo -j RETURN\n";

TEST(FirewalldDump, RulesAreFilteredByFamilyAndTextAndSplitIntoFields) {
  std::vector<DirectRuleFields> rules = DirectRulesContaining(kDump, "ipv4", "--match-set ");
  // Exactly those two: the INPUT jump lacks "--match-set " and the "ipv4x" line fails the family
  // check.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[1],
            (DirectRuleFields{"ipv4", "filter", "SORVEL_AGENT", "101", "-m", "set", "--match-set",
                              "sv.10.k.1.1", "src", "-p", "udp", "-j", "DROP"}));
  EXPECT_EQ(DirectRuleSetName(rules[0]), "sv.10.k.1.10");
  // Whole names only: the rule of sv.10.k.1.10 is not a rule of sv.10.k.1.1.
  EXPECT_FALSE(DirectRuleMatchesSet(rules[0], "sv.10.k.1.1"));
  EXPECT_TRUE(DirectRuleMatchesSet(rules[1], "sv.10.k.1.1"));
  // The trailing blank in the text excludes sv.10.k.1.10, whose name continues with '0'.
  EXPECT_EQ(DirectRulesContaining(kDump, "ipv4", "--match-set sv.10.k.1.1 ").size(), 1u);
  EXPECT_EQ(DirectRulesContaining(kDump, "ipv6", "SORVEL_AGENT").size(), 1u);
  // Only the tab-separated line contains "-i lo", and its tab still separates the family from the
  // table.
  std::vector<DirectRuleFields> loop = DirectRulesContaining(kDump, "ipv4", "-i lo");
  ASSERT_EQ(loop.size(), 1u);
  EXPECT_TRUE(DirectRuleHasField(loop[0], "lo"));
  EXPECT_FALSE(DirectRuleSetName(loop[0]).has_value());
}

TEST(FirewalldDump, UnexpectedTextGivesNoRules) {
  // Each text yields either no ipv4 rules or rules without a set: "ipv4 " is trimmed to a bare
  // family word, and the NUL-led line does not start with the family.
  for (std::string_view text :
       {std::string_view(""), std::string_view("FirewallD is not running\n"),
        std::string_view("ipv4"), std::string_view("ipv4 "), std::string_view("\n\n\r\n"),
        std::string_view("ipv6 filter X 0 -m set --match-set\n"),
        std::string_view("\0ipv4 a", 7)}) {
    SCOPED_TRACE(std::string(text));
    for (const DirectRuleFields& rule : DirectRulesContaining(text, "ipv4", "--match-set ")) {
      EXPECT_FALSE(DirectRuleSetName(rule).has_value());
    }
  }
  // Searching without the trailing blank does find the rule whose "--match-set" is its last field,
  // and that rule still has no set name.
  std::vector<DirectRuleFields> dangling =
      DirectRulesContaining("ipv6 filter X 0 -m set --match-set\n", "ipv6", "--match-set");
  ASSERT_EQ(dangling.size(), 1u);
  EXPECT_FALSE(DirectRuleSetName(dangling[0]).has_value());
}

// The commented line is skipped, case and blanks around '=' are ignored, a later nftables line
// cannot override an earlier iptables one, and a missing or doubled '=' value fails.
TEST(FirewalldConfig, OnlyTheFirstBackendLineDecides) {
  struct Case {
    std::string_view text;
    bool nftables;
  } cases[] = {
      {"FirewallBackend=nftables\n", true},
      {"# FirewallBackend=iptables\nFirewallBackend = NFT \n", true},
      {"  FirewallBackend=nftables\n", true},
      {"FirewallBackend=iptables\nFirewallBackend=nftables\n", false},
      {"DefaultZone=public\n", false},
      {"", false},
      {"FirewallBackend\n", false},
      {"FirewallBackend==nftables\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(FirewalldConfigSelectsNftables(c.text), c.nftables);
  }
}

TEST(IpsetListingText, HeaderMembersAndJunk) {
  IpsetListing l = ParseIpsetListing(
      "Name: sv.10.k.1.0\nType: hash:net\nRevision: 7\n"
      "Header: family inet6 hashsize 1024 maxelem 65536 timeout 600 counters bucketsize 12\n"
      "Size in memory: 1400\nReferences: 2\nNumber of entries: 3\nMembers:\n"
      "2001:db8::/32 timeout 599 packets 7 bytes 420\n"
      "2001:db8:1::1 timeout x packets 1\n"
      "not-an-address timeout 1\n"
      "\n");
  EXPECT_TRUE(l.ipv6);
  EXPECT_TRUE(l.counters);
  EXPECT_TRUE(l.has_header);
  EXPECT_EQ(l.default_timeout, 600);
  // SetIP lists address, packets, bytes and TTL. The second entry keeps packets 1 after its
  // non-integer timeout pair is skipped, and "not-an-address" gives no entry.
  ASSERT_EQ(l.entries.size(), 2u);
  EXPECT_EQ(l.entries[0], (SetIP{"2001:db8::/32", 7, 420, 599}));
  EXPECT_EQ(l.entries[1], (SetIP{"2001:db8:1::1", 1, 0, 0}));

  IpsetListing plain = ParseIpsetListing("Header: family inet hashsize 1024\nMembers:\n");
  EXPECT_FALSE(plain.ipv6);
  EXPECT_FALSE(plain.counters);
  EXPECT_EQ(plain.default_timeout, 0);
  EXPECT_TRUE(plain.entries.empty());
  EXPECT_FALSE(ParseIpsetListing("garbage\n\x01\x02").has_header);
  EXPECT_EQ(ParseIpsetNames(" a \n\nsv.1.k.1.0\n"), (std::vector<std::string>{"a", "sv.1.k.1.0"}));
}

TEST(IptablesListingText, ActionComesFromTheRuleNamingTheWholeSet) {
  constexpr std::string_view listing =
      "-N SORVEL_AGENT\n"
      "-A SORVEL_AGENT -i lo -j RETURN\n"
      "-A SORVEL_AGENT -p tcp -m set --match-set sv.10.k.1.10 src -j RETURN\n"
      "-A SORVEL_AGENT -p tcp -m set --match-set sv.10.k.1.1 src -j DROP\n"
      "-A SORVEL_AGENT -p tcp -m set --match-set sv.3.x.1.0 src -j LOG\n";
  // Names are matched whole: sv.10.k.1.1 gets DROP's "block" although sv.10.k.1.10's line comes
  // first, LOG gives "unknown", and the prefix "sv.10.k.1" names no set.
  EXPECT_EQ(ActionFromIptablesListing(listing, "sv.10.k.1.1"), "block");
  EXPECT_EQ(ActionFromIptablesListing(listing, "sv.10.k.1.10"), "allow");
  EXPECT_EQ(ActionFromIptablesListing(listing, "sv.3.x.1.0"), "unknown");
  EXPECT_EQ(ActionFromIptablesListing(listing, "sv.10.k.1"), std::nullopt);
}

// The expected values follow the test's name: the set's priority (3 in sv.3.k.1.0) times ten, plus
// 0 for allow or ignore, 1 for block and 2 for log; a name without that form, such as "custom",
// expects 0.
TEST(FirewalldPriority, SetPriorityTimesTenPlusRank) {
  struct Case {
    std::string_view set, action;
    int64_t priority;
  } cases[] = {
      {"sv.3.k.1.0", "allow", 30}, {"sv.3.k.1.0", "ignore", 30}, {"sv.3.k.1.0", "block", 31},
      {"sv.3.k.1.0", "log", 32},   {"sv.0.k.1.0", "allow", 0},   {"custom", "block", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + std::string(c.action));
    EXPECT_EQ(FirewalldBackend::DirectPriority(c.set, c.action), c.priority);
  }
}

}  // namespace
}  // namespace sv::firewall
