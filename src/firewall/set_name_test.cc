/*
 * Table tests for the set-name builders and parsers, the action and family normalisers, entry
 * validation, and error combining. Each row pairs inputs with either the exact result or the exact
 * error message, so any change in the accepted forms or in the wording of an error fails here.
 */
#include "firewall/set_name.h"

#include <gtest/gtest.h>

#include "firewall/address.h"
#include "firewall/firewall_error.h"

namespace sv::firewall {
namespace {

// The rows cover trimming and lowering, collapsing runs of symbols to one '-', dropping non-ASCII
// bytes, keeping a leading zero in the version, and each error path with its field prefix.
TEST(SetName, BuildsFromDirectiveFields) {
  struct Case {
    int64_t priority;
    const char* key;
    const char* version;
    const char* want;  // the name, or a substring of the error
    bool ok;
  } cases[] = {
      {10, "  Bad Bots!!  ", "1.2", "sv.10.bad-bots.1.2", true},
      {0, "a.b_c", " 01.2 ", "sv.0.a.b_c.01.2", true},
      {5, "Über-liste", "3.4", "sv.5.ber-liste.3.4", true},
      {10, "!!!", "1.2", "invalid key: value \"!!!\" normalised to empty", false},
      {10, "   ", "1.2", "invalid key: value is empty", false},
      {10, "k", "1.2.3", "invalid version: expected X.X", false},
      {10, "k", "1", "invalid version: expected X.X", false},
      {10, "k", "a.1", "invalid version: expected X.X", false},
      {10, "k", "", "invalid version: value is empty", false},
      {-1, "k", "1.2", "priority must be >= 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + c.version);
    Result<std::string> name = BuildSetName(c.priority, c.key, c.version);
    // The ok flag is asserted first, so value() or error() is only read on the matching side of
    // the Result.
    ASSERT_EQ(name.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(name.value(), c.want);
    } else {
      EXPECT_EQ(ErrorMessage(name.error()), c.want);
    }
  }
}

TEST(SetName, ParsesManagedNamesOnly) {
  std::optional<ManagedSetName> n = ParseManagedSetName("sv.10.a.b.1.2");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->priority, 10);
  EXPECT_EQ(n->key, "a.b");
  EXPECT_EQ(n->version, "1.2");
  // The minor is kept as text, so "1.10" is not read as 1.1.
  n = ParseManagedSetName("sv.10.k.1.10");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->version, "1.10");
  // The rejected names are: only four parts; negative priority; non-decimal priority; empty minor;
  // wrong prefix; empty key; non-decimal major; and the two that are too short to have any parts.
  for (const char* bad : {"sv.10.k.1", "sv.-1.k.1.2", "sv.x.k.1.2", "sv.10.k.1.", "xv.10.k.1.2",
                          "sv.10..1.2", "sv.10.k.a.2", "", "sv."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseManagedSetName(bad));
  }
  // A key that is itself empty between dots joins back to a non-empty key.
  EXPECT_TRUE(ParseManagedSetName("sv.10..x.1.2"));
}

TEST(SetName, ActionsAndFamilies) {
  // The empty action falls back to block, and "Ignore" maps to allow; the error quotes the raw
  // value as given.
  EXPECT_EQ(NormalizeAction("").value(), "block");
  EXPECT_EQ(NormalizeAction(" BLOCK ").value(), "block");
  EXPECT_EQ(NormalizeAction("Ignore").value(), "allow");
  EXPECT_EQ(NormalizeAction("allow").value(), "allow");
  EXPECT_EQ(ErrorMessage(NormalizeAction("Drop").error()), "unsupported action \"Drop\"");
  EXPECT_TRUE(ParseFamilyStrict(" IPv6 ").value());
  EXPECT_FALSE(ParseFamilyStrict("ipv4").value());
  EXPECT_EQ(ErrorMessage(ParseFamilyStrict("inet").error()), "unsupported family \"inet\"");
  // A blank removal family covers IPv4 then IPv6, while a named one covers only that family.
  EXPECT_EQ(FamiliesForRemoval("").value(), (std::vector<bool>{false, true}));
  EXPECT_EQ(FamiliesForRemoval("IPv6").value(), (std::vector<bool>{true}));
  EXPECT_FALSE(FamiliesForRemoval("x").ok());
}

// The expected results show that IPv4-mapped IPv6 addresses are refused in both families. They
// also show that zoned addresses, prefix lengths over 32 or with a leading zero, empty prefixes
// and trailing text are all refused.
TEST(Address, EntriesAreCheckedForFormAndFamily) {
  struct Case {
    const char* entry;
    bool ipv6;
    const char* error;  // empty when accepted
  } cases[] = {
      {"203.0.113.7", false, ""},
      {"10.0.0.0/8", false, ""},
      {"2001:db8::1", true, ""},
      {"2001:db8::/32", true, ""},
      {"::ffff:1.2.3.4", true, "expected ipv6, got \"::ffff:1.2.3.4\""},
      {"::ffff:1.2.3.4", false, "expected ipv4, got \"::ffff:1.2.3.4\""},
      {"2001:db8::1", false, "expected ipv4, got \"2001:db8::1\""},
      {"203.0.113.7", true, "expected ipv6, got \"203.0.113.7\""},
      {"203.0.113.256", false, "invalid ip \"203.0.113.256\""},
      {"fe80::1%eth0", true, "invalid ip \"fe80::1%eth0\""},
      {"", false, "invalid ip \"\""},
      {"10.0.0.0/33", false, "invalid cidr \"10.0.0.0/33\": bad prefix length"},
      {"10.0.0.0/08", false, "invalid cidr \"10.0.0.0/08\": bad prefix length"},
      {"10.0.0.0/", false, "invalid cidr \"10.0.0.0/\": bad prefix length"},
      {"x/8", false, "invalid cidr \"x/8\": bad address"},
      {"1.2.3.4 timeout 1s", false, "invalid ip \"1.2.3.4 timeout 1s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Status st = ValidateEntryForFamily(c.entry, c.ipv6);
    // An empty expected error marks an entry that must be accepted.
    if (*c.error == '\0') {
      EXPECT_TRUE(st.ok()) << ErrorMessage(st.error());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(ErrorMessage(st.error()), c.error);
    }
  }
}

TEST(FirewallErrors, CombineJoinsMessages) {
  // No errors combine to Ok; two or more messages are joined with "; ".
  EXPECT_TRUE(CombineErrors({}).ok());
  AgentError a = MakeAgentError(kToolFailed, "first");
  AgentError b = MakeAgentError(kToolFailed, "second");
  EXPECT_EQ(ErrorMessage(CombineErrors({a}).error()), "first");
  EXPECT_EQ(ErrorMessage(CombineErrors({a, b}).error()), "first; second");
}

}  // namespace
}  // namespace sv::firewall
