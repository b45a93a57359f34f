// The readers of ipset and iptables listings, on texts as the real tools print them.
#include "firewall/ipset_listing.h"

#include <gtest/gtest.h>

#include "firewall/iptables_listing.h"

namespace sv::firewall {
namespace {

// The last member has an invalid address and must be dropped; the "Header:" line supplies timeout
// 3600 and the counters word.
constexpr const char* kCountersListing = R"(Name: sv.10.k.1.1
Type: hash:net
Revision: 7
Header: family inet hashsize 1024 maxelem 16777216 timeout 3600 counters bucketsize 12 initval 0x4bcf0fe6
Size in memory: 648
References: 2
Number of entries: 3
Members:
10.0.0.1 timeout 3599 packets 3 bytes 180
10.1.0.0/16 timeout 0 packets 0 bytes 0
not-an-address timeout 5
)";

// The inet6 family sets ipv6; "timeout 0" leaves ttl_sec at 0, and no counters word appears.
constexpr const char* kIpv6Listing = R"(Name: sv.5.six.1.0
Type: hash:net
Revision: 7
Header: family inet6 hashsize 1024 maxelem 65536 timeout 0 bucketsize 12 initval 0xac62cd6c
Size in memory: 1336
References: 0
Number of entries: 1
Members:
2001:db8::/32 timeout 0
)";

TEST(IpsetListingTest, HeaderAndMembersAsTheToolPrintsThem) {
  IpsetHeader h = ParseIpsetHeader(kCountersListing);
  EXPECT_FALSE(h.ipv6);
  EXPECT_TRUE(h.counters);
  EXPECT_EQ(h.ttl_sec, 3600);
  EXPECT_EQ(ParseIpsetEntries(kCountersListing),
            (std::vector<SetIP>{{"10.0.0.1", 3, 180, 3599}, {"10.1.0.0/16", 0, 0, 0}}));

  IpsetHeader six = ParseIpsetHeader(kIpv6Listing);
  EXPECT_TRUE(six.ipv6);
  EXPECT_FALSE(six.counters);
  EXPECT_EQ(six.ttl_sec, 0);
  EXPECT_EQ(ParseIpsetEntries(kIpv6Listing), (std::vector<SetIP>{{"2001:db8::/32", 0, 0, 0}}));
}

// Covers blanks and a trailing '\r' around the fields, a non-integer or int64_t-overflowing value
// leaving its field at 0, an unknown word ("nomatch") being skipped, header lines, an out-of-range
// octet, and a line whose first field is a keyword.
TEST(IpsetListingTest, MemberLines) {
  struct Case {
    const char* line;
    std::optional<SetIP> want;
  } cases[] = {
      {"10.0.0.1", SetIP{"10.0.0.1", 0, 0, 0}},
      {"  10.0.0.1 timeout 7 \r", SetIP{"10.0.0.1", 0, 0, 7}},
      {"10.0.0.1 packets x bytes 9", SetIP{"10.0.0.1", 0, 9, 0}},
      {"10.0.0.1 nomatch timeout 5", SetIP{"10.0.0.1", 0, 0, 5}},
      {"10.0.0.1 packets 99999999999999999999", SetIP{"10.0.0.1", 0, 0, 0}},
      {"Members:", std::nullopt},
      {"Header: family inet", std::nullopt},
      {"", std::nullopt},
      {"10.0.0.300", std::nullopt},
      {"timeout 5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseIpsetMemberLine(c.line), c.want);
  }
}

TEST(IpsetListingTest, StreamingReaderStopsCollectingUnlessAskedAndRejectsLongHeaders) {
  IpsetListReader reader;
  std::string_view text = kCountersListing;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    reader.Line(text.substr(0, nl));
    // collect_entries is already false by default; setting it after "Members:" shows that member
    // lines are dropped while the header is still read.
    if (reader.members_started()) reader.collect_entries = false;
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  EXPECT_TRUE(reader.members_started());
  EXPECT_FALSE(reader.unusable());
  EXPECT_TRUE(reader.entries.empty());
  EXPECT_EQ(reader.header().ttl_sec, 3600);

  IpsetListReader flooded;
  // 33 header lines exceed the limit of 32, so the following "Members:" is ignored and
  // members_started stays false.
  for (size_t i = 0; i < kMaxIpsetHeaderLines + 1; ++i) flooded.Line("Name: x");
  flooded.Line("Members:");
  EXPECT_TRUE(flooded.unusable());
  EXPECT_FALSE(flooded.members_started());

  EXPECT_TRUE(IpsetListReader().unusable());  // no output at all
}

TEST(IpsetListingTest, NamesWithPrefixInTheToolsOrder) {
  // "other" and "sv" fail the prefix, the blank line is skipped and the padded name is trimmed.
  // sv.20 stays ahead of sv.10 because no sorting is done.
  EXPECT_EQ(ParseIpsetNames("sv.20.b.1.0\nother\n  sv.10.a.1.0 \n\nsv\n", "sv."),
            (std::vector<std::string>{"sv.20.b.1.0", "sv.10.a.1.0"}));
}

constexpr const char* kChain = R"(-N SORVEL_AGENT
-A SORVEL_AGENT -i lo -j RETURN
-A SORVEL_AGENT -p tcp -m set --match-set sv.10.a.1.0 src -j RETURN
-A SORVEL_AGENT -p udp -m set --match-set sv.10.a.1.0 src -j RETURN
-A SORVEL_AGENT -p tcp -m set --match-set sv.20.b.1.0 src -j DROP
-A SORVEL_AGENT -p udp -m set --match-set sv.20.b.1.0 src -j DROP
)";

// Positions count the "-A" lines from 1: loopback is 1, the sv.10.a rules are 2 and 3, and the
// sv.20.b rules are 4 and 5, so 6 is past the end.
TEST(IptablesListingTest, InsertPositionsFollowPriorityThenAllowBeforeBlock) {
  struct Case {
    const char* set;
    const char* action;
    int64_t want;
  } cases[] = {
      {"sv.15.c.1.0", "block", 4},  // before the first sv.20.b rule
      {"sv.20.d.1.0", "allow", 4},  // allow before block at equal priority
      {"sv.20.d.1.0", "block", 6},  // after the last rule
      {"sv.5.e.1.0", "block", 2},   // after the loopback rule
      {"sv.10.f.1.0", "block", 4}, {"sv.10.f.1.0", "ignore", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.action);
    Result<int64_t> pos = IptablesInsertPosition(kChain, c.set, c.action);
    ASSERT_TRUE(pos.ok());
    EXPECT_EQ(pos.value(), c.want);
  }
  // An empty chain puts the first rule at position 1; a name outside the managed naming is refused
  // with an error.
  EXPECT_EQ(IptablesInsertPosition("", "sv.1.a.1.0", "block").value(), 1);
  Result<int64_t> bad = IptablesInsertPosition(kChain, "custom", "block");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().details, "set name \"custom\" is not managed");
}

TEST(IptablesListingTest, SetNamesMatchAsWholeWords) {
  const std::string chain =
      "-N SORVEL_AGENT\n"
      "-A SORVEL_AGENT -p tcp -m set --match-set sv.10.k.1.10 src -j RETURN\n"
      "-A SORVEL_AGENT -p udp -m set --match-set sv.10.k.1.10 src -j RETURN\n";
  // sv.10.k.1.1 is a prefix of sv.10.k.1.10 yet finds no rule, and a matching set with the wrong
  // target also fails.
  EXPECT_FALSE(IptablesHasRule(chain, "sv.10.k.1.1", "tcp", "RETURN"));
  EXPECT_TRUE(IptablesHasRule(chain, "sv.10.k.1.10", "tcp", "RETURN"));
  EXPECT_FALSE(IptablesHasRule(chain, "sv.10.k.1.10", "tcp", "DROP"));
  EXPECT_EQ(IptablesActionForSet(chain, "sv.10.k.1.1"), std::nullopt);
  // A RETURN rule reads as "allow" and a DROP rule as "block".
  EXPECT_EQ(IptablesActionForSet(chain, "sv.10.k.1.10"), "allow");
  EXPECT_EQ(IptablesActionForSet(kChain, "sv.20.b.1.0"), "block");
  // The rotation's new set goes after the old one, not before it.
  EXPECT_EQ(IptablesInsertPosition(chain, "sv.10.k.1.1", "allow").value(), 3);
}

TEST(IptablesListingTest, RuleLines) {
  std::optional<IptablesRule> r =
      ParseIptablesRuleLine("-A SORVEL_AGENT -p udp -m set --match-set s src -j DROP");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->set, "s");
  EXPECT_EQ(r->protocol, "udp");
  EXPECT_EQ(r->target, "DROP");
  // "-N" and "-P" lines and empty text are not rules.
  EXPECT_FALSE(ParseIptablesRuleLine("-N SORVEL_AGENT"));
  EXPECT_FALSE(ParseIptablesRuleLine("-P INPUT ACCEPT"));
  EXPECT_FALSE(ParseIptablesRuleLine(""));
  r = ParseIptablesRuleLine("-A SORVEL_AGENT -m set --match-set");  // cut short
  ASSERT_TRUE(r);
  // Still a rule, with an empty set rather than no result.
  EXPECT_EQ(r->set, "");
}

}  // namespace
}  // namespace sv::firewall
