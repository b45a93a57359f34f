/*
 * Checks the nft output readers on fixture text: durations, set elements and default timeouts,
 * descriptors and snapshots of a table, whole-word matching, rule handles and insert positions,
 * the tables listing and block extraction. kTable holds sets and one chain, kChainWithHandles adds
 * "# handle N" comments, and kRuleset puts the agent's table beside others.
 */
#include "firewall/nft_listing.h"

#include <gtest/gtest.h>

#include "firewall/firewall_error.h"

namespace sv::firewall {
namespace {

// A table as nft 1.0.6 lists it (`nft list table inet sorvel_agent`).
constexpr char kTable[] = R"(table inet sorvel_agent {
	set sv.10.k.1.1 {
		type ipv4_addr
		flags interval,timeout
		counter
		timeout 5m
		elements = { 203.0.113.7 counter packets 3 bytes 180 timeout 1h expires 59m,
			     198.51.100.0/24 counter packets 0 bytes 0 expires 4m59s992ms }
	}

	set sv.10.k.1.10 {
		type ipv4_addr
		flags interval,timeout
	}

	set sv.20.v6.1.0 {
		type ipv6_addr
		flags interval,timeout
		elements = { 2001:db8::/32 }
	}

	set sv.30.jumper.1.0 {
		type ipv4_addr
		flags interval,timeout
	}

	set other {
		type ipv4_addr
	}

	chain sorvel_agent_input {
		type filter hook input priority filter; policy accept;
		iifname "lo" return
		ip saddr @sv.10.k.1.10 drop
		ip6 saddr @sv.20.v6.1.0 return
		ip saddr @sv.30.jumper.1.0 jump elsewhere
		ip saddr @other drop
	}
}
)";

// Units add up ("1h30m" is 3600+1800), a trailing bare number counts as seconds ("5m3" is
// 300+3=303) and "2w" is 14×86400; an unknown unit, empty text or a number that overflows int64
// gives 0.
TEST(NftListing, Durations) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"1h30m", 5400},
               {"300s", 300},
               {"90", 90},
               {"1.5h", 0},
               {"1d", 86400},
               {"2w", 1209600},
               {"0s", 0},
               {"", 0},
               {"5m3", 303},
               {"1x", 0},
               {"99999999999999999999d", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseNftDuration(c.text), c.want);
  }
}

TEST(NftListing, SetElementsWithCountersAndTimeouts) {
  std::vector<SetIP> got = ParseNftSetElements(
      "table inet sorvel_agent {\n set s {\n  type ipv4_addr\n  elements = { 10.0.0.1 counter "
      "packets 3 bytes 180 timeout 1h expires 59m, 10.1.0.0/16 }\n }\n}\n");
  ASSERT_EQ(got.size(), 2u);
  // ttl_sec takes the element's timeout (1h = 3600), not its remaining "expires 59m".
  EXPECT_EQ(got[0], (SetIP{"10.0.0.1", 3, 180, 3600}));
  EXPECT_EQ(got[1], (SetIP{"10.1.0.0/16", 0, 0, 0}));

  // Listings spread elements over many lines, and bad numbers count as zero.
  got = ParseNftSetElements(
      "set s {\n elements = { 1.1.1.1, 2.2.2.2,\n\n     3.3.3.3 counter packets x bytes 9,\n"
      "     4.4.4.4 timeout 1.5h }\n}\n");
  ASSERT_EQ(got.size(), 4u);
  // "packets x" is not a number, so packets is 0 while "bytes 9" is still read.
  EXPECT_EQ(got[2], (SetIP{"3.3.3.3", 0, 9, 0}));
  EXPECT_EQ(got[3].ttl_sec, 0);
  EXPECT_TRUE(ParseNftSetElements("set s {\n type ipv4_addr\n}\n").empty());

  // nft leaves out an element's timeout when it equals the set's default.
  got = ParseNftSetElements(
      "set s {\n type ipv4_addr\n timeout 5m\n elements = { 1.1.1.1 expires 4m, 2.2.2.2 timeout "
      "1m expires 59s }\n}\n");
  ASSERT_EQ(got.size(), 2u);
  // The first element inherits the set's 5m (300); the second keeps its own 1m (60), not its 59s
  // expiry.
  EXPECT_EQ(got[0].ttl_sec, 300);
  EXPECT_EQ(got[1].ttl_sec, 60);
}

// Only a set-level timeout line counts; an element's timeout inside the elements braces is not
// read as the default.
TEST(NftListing, SetTtlIsTheDefaultTimeoutNotAnElements) {
  EXPECT_EQ(ParseNftSetTTL("set s {\n timeout 5m\n}\n"), 300);
  EXPECT_EQ(ParseNftSetTTL("set s {\n elements = { 1.1.1.1 timeout 1h }\n}\n"), 0);
  EXPECT_EQ(ParseNftSetTTL("set s {\n timeout 0s\n timeout 2m\n}\n"), 120);
}

TEST(NftListing, DescriptorsIncludeSetsWithoutRules) {
  // kTable has five sets; "other" lacks the "sv." prefix, leaving four sorted by name, so
  // sv.10.k.1.1 precedes sv.10.k.1.10 though it has no rule.
  std::vector<SetDescriptor> sets = ParseNftSetDescriptors(kTable, "sv.");
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[0], (SetDescriptor{"sv.10.k.1.1", false, "nft", true, "ipv4"}));
  EXPECT_EQ(sets[1].name, "sv.10.k.1.10");
  EXPECT_FALSE(sets[1].has_counters);
  EXPECT_EQ(sets[2], (SetDescriptor{"sv.20.v6.1.0", true, "nft", false, "ipv6"}));
}

TEST(NftListing, SnapshotKeepsOnlySetsWithRulesAndTheirVerdicts) {
  SnapshotOptions opts{true, {"block"}};
  // Rules exist for sv.10.k.1.10 (drop), sv.20.v6.1.0 (ip6 return) and sv.30.jumper.1.0 (jump);
  // "other" is left out by its prefix.
  std::vector<ManagedSetSnapshot> snap = ParseNftTableSnapshot(kTable, "sv.", opts);
  // sv.10.k.1.1 has no rule of its own: the rule on sv.10.k.1.10 must not count for it.
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].descriptor.name, "sv.10.k.1.10");
  EXPECT_EQ(snap[0].action, "block");
  EXPECT_EQ(snap[1].descriptor.name, "sv.20.v6.1.0");
  EXPECT_EQ(snap[1].action, "allow");
  EXPECT_TRUE(snap[1].entries.empty());  // entries were asked for block sets only
  // A jump is neither drop nor return, so sv.30.jumper.1.0 is kept with action "unknown".
  EXPECT_EQ(snap[2].action, "unknown");

  std::string with_rule = kTable;
  // A drop rule on sv.10.k.1.1 placed ahead of the sv.10.k.1.10 rule gives the first set a rule of
  // its own.
  with_rule.insert(with_rule.find("\t\tip saddr @sv.10.k.1.10"),
                   "\t\tip saddr @sv.10.k.1.1 drop\n");
  // With an empty action list the block set's entries are still read, while the {"block"} options
  // above left the allow set without them.
  snap = ParseNftTableSnapshot(with_rule, "sv.", SnapshotOptions{true, {}});
  ASSERT_EQ(snap.size(), 4u);
  EXPECT_EQ(snap[0].descriptor.name, "sv.10.k.1.1");
  EXPECT_TRUE(snap[0].descriptor.has_counters);
  EXPECT_EQ(snap[0].ttl_sec, 300);
  ASSERT_EQ(snap[0].entries.size(), 2u);
  EXPECT_EQ(snap[0].entries[0], (SetIP{"203.0.113.7", 3, 180, 3600}));
}

// In these cases a set name matches when a blank, a comma or the line's end follows it, not when
// it runs on (sv.10.k.1.10 for sv.10.k.1.1); "ip" must match whole, so "ip6" and "xip" fail.
TEST(NftListing, SetNamesMatchAsWholeWords) {
  struct Case {
    const char* line;
    const char* set;
    bool want;
  } cases[] = {
      {"ip saddr @sv.10.k.1.10 drop", "sv.10.k.1.1", false},
      {"ip saddr @sv.10.k.1.10 drop", "sv.10.k.1.10", true},
      {"ip saddr @sv.10.k.1.1 drop # handle 7", "sv.10.k.1.1", true},
      {"ip saddr @sv.10.k.1.1", "sv.10.k.1.1", true},
      {"ip saddr @sv.10.k.1.1,x", "sv.10.k.1.1", true},
      {"ip6 saddr @sv.10.k.1.1 drop", "sv.10.k.1.1", false},
      {"xip saddr @sv.10.k.1.1 drop", "sv.10.k.1.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(LineReferencesSet(c.line, "ip", c.set), c.want);
  }
  // A key holding a verdict word is not a verdict.
  EXPECT_FALSE(
      ChainHasRule("ip saddr @sv.1.dropzone.1.0 return", "ip", "sv.1.dropzone.1.0", "drop"));
  // The "return" inside the name is ignored; the trailing drop makes the action block.
  EXPECT_EQ(ActionFromChain("ip saddr @sv.1.return.1.0 drop", "ip", "sv.1.return.1.0"), "block");
}

// Handles here do not follow rule order (9 comes between 4 and 5), so the insert cases show the
// handle of the line found.
constexpr char kChainWithHandles[] = R"(table inet sorvel_agent {
	chain sorvel_agent_input { # handle 2
		type filter hook input priority filter; policy accept;
		iifname "lo" return # handle 3
		ip saddr @sv.10.a.1.0 return # handle 4
		ip saddr @sv.10.k.1.10 drop # handle 9
		ip saddr @sv.20.b.1.0 drop # handle 5
		ip6 saddr @sv.20.b6.1.0 drop # handle 6
	}
}
)";

TEST(NftListing, HandlesAndInsertPositions) {
  EXPECT_EQ(RuleHandlesForSet(kChainWithHandles, "ip", "sv.10.k.1.10", "drop"),
            (std::vector<int64_t>{9}));
  EXPECT_TRUE(RuleHandlesForSet(kChainWithHandles, "ip", "sv.10.k.1.1", "drop").empty());
  EXPECT_TRUE(RuleHandlesForSet(kChainWithHandles, "ip", "sv.10.a.1.0", "drop").empty());
  EXPECT_TRUE(ChainHasSelfExclusion(kChainWithHandles));
  EXPECT_FALSE(ChainHasSelfExclusion("iifname \"lost\" return\nip saddr @x drop\n"));

  struct Case {
    const char* set;
    const char* action;
    std::optional<int64_t> want;
  } cases[] = {
      {"sv.10.c.1.0", "block", 5},  // after the allow and block of priority 10, before 20
      {"sv.10.c.1.0", "allow", 9},  // allow goes before the priority-10 block
      {"sv.20.d.1.0", "allow", 5},  // before the block rules of priority 20
      {"sv.20.d.1.0", "block", std::nullopt},
      {"sv.5.e.1.0", "block", 4},
      {"sv.99.z.1.0", "allow", std::nullopt},
  };
  // The priority is the number after "sv.". For sv.5.e.1.0 the first managed rule (handle 4,
  // priority 10) already ranks higher; sv.99.z.1.0 is passed by no rule, so the result is nullopt
  // and the rule is appended.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.action);
    Result<std::optional<int64_t>> got = FindInsertHandle(kChainWithHandles, c.set, c.action);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), c.want);
  }
  Result<std::optional<int64_t>> unmanaged = FindInsertHandle(kChainWithHandles, "other", "block");
  ASSERT_FALSE(unmanaged.ok());
  EXPECT_EQ(ErrorMessage(unmanaged.error()), "set name \"other\" is not managed");
  Result<std::optional<int64_t>> no_handle =
      FindInsertHandle("ip saddr @sv.30.x.1.0 drop # handle\n", "sv.10.c.1.0", "block");
  ASSERT_FALSE(no_handle.ok());
  EXPECT_EQ(ErrorMessage(no_handle.error()),
            "nft rule line missing handle: \"ip saddr @sv.30.x.1.0 drop # handle\"");
}

TEST(NftListing, TablesListing) {
  EXPECT_TRUE(
      TablesListingHasTable("table ip filter\ntable inet sorvel_agent\n", "inet", "sorvel_agent"));
  // The whole trimmed line must match, so a table whose name only starts with sorvel_agent is not
  // found.
  EXPECT_FALSE(TablesListingHasTable("table inet sorvel_agent_old\n", "inet", "sorvel_agent"));
}

// What `nft -t -a list ruleset inet` prints: tables of the host beside the agent's, handles
// after the opening braces and the rules.
constexpr char kRuleset[] =
    "table inet filter { # handle 3\n"
    "\tchain input { # handle 1\n"
    "\t\ttype filter hook input priority filter; policy accept;\n"
    "\t}\n"
    "}\n"
    "table inet sorvel_agent { # handle 7\n"
    "\tset sv.10.k.1.1 { # handle 2\n"
    "\t\ttype ipv4_addr\n"
    "\t\tflags interval,timeout\n"
    "\t\ttimeout 5m\n"
    "\t}\n"
    "\n"
    "\tchain sorvel_agent_input { # handle 1\n"
    "\t\ttype filter hook input priority filter; policy accept;\n"
    "\t\tiifname \"lo\" return # handle 5\n"
    "\t\tip saddr @sv.10.k.1.1 drop # handle 3\n"
    "\t}\n"
    "}\n"
    "table inet sorvel_agent_old {\n"
    "}\n";

// NftBlock has to pass the host's table and its chain, accept "# handle 7" after the brace and
// ignore sorvel_agent_old.
TEST(NftListing, BlocksOfARulesetListing) {
  std::optional<std::string_view> table = NftBlock(kRuleset, {"table", "inet", "sorvel_agent"});
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->substr(0, 27), "table inet sorvel_agent { #");
  // The block ends at the brace that closes the table; the newline after it is left out.
  EXPECT_EQ(table->substr(table->size() - 4), "\t}\n}");
  struct Case {
    std::initializer_list<std::string_view> header;
    std::string_view text;  // what the block holds; "" when there is none
  } cases[] = {
      {{"set", "sv.10.k.1.1"},
       "\tset sv.10.k.1.1 { # handle 2\n\t\ttype ipv4_addr\n\t\tflags interval,timeout\n"
       "\t\ttimeout 5m\n\t}"},
      {{"set", "sv.10.k.1"}, ""},
      {{"set", "sv.10.k.1.10"}, ""},
      {{"chain", "input"}, ""},  // another table's chain
      {{"chain", "sorvel_agent_input"},
       "\tchain sorvel_agent_input { # handle 1\n"
       "\t\ttype filter hook input priority filter; policy accept;\n"
       "\t\tiifname \"lo\" return # handle 5\n\t\tip saddr @sv.10.k.1.1 drop # handle 3\n\t}"},
  };
  // Inside the table view a name that is only a prefix (sv.10.k.1) finds nothing, and the host's
  // chain input lies outside the view; found blocks keep their leading tab.
  for (const Case& c : cases) {
    SCOPED_TRACE(*(c.header.begin() + 1));
    std::optional<std::string_view> block = NftBlock(*table, c.header);
    EXPECT_EQ(block.value_or(""), c.text);
  }
  // What the other readers take from the blocks.
  std::string_view chain = NftBlock(*table, {"chain", "sorvel_agent_input"}).value();
  EXPECT_TRUE(ChainHasSelfExclusion(chain));
  EXPECT_EQ(RuleHandlesForSet(chain, "ip", "sv.10.k.1.1", "drop"), std::vector<int64_t>{3});
  EXPECT_EQ(ParseNftSetTTL(NftBlock(*table, {"set", "sv.10.k.1.1"}).value()), 300);
  ASSERT_EQ(ParseNftTableSnapshot(*table, "sv.", {}).size(), 1u);
  EXPECT_EQ(ParseNftSetDescriptors(*table, "sv.").size(), 1u);

  EXPECT_FALSE(NftBlock("", {"table", "inet", "sorvel_agent"}).has_value());
  EXPECT_FALSE(NftBlock("table inet sorvel_agent\n", {"table", "inet", "sorvel_agent"}));
  // A listing cut off inside the block gives the rest of it.
  EXPECT_EQ(NftBlock("x\ntable inet sorvel_agent {\n\tset a {", {"table", "inet", "sorvel_agent"})
                .value_or(""),
            "table inet sorvel_agent {\n\tset a {");
}

}  // namespace
}  // namespace sv::firewall
