// Pure readers of what firewall-cmd and ipset print for the firewalld backend: firewalld's direct
// rule dump (`firewall-cmd [--permanent] --direct --get-all-rules`), its configuration file's
// backend choice, and the `ipset list` text of one set (header, elements) or of all names.
// Every function takes text from outside the agent, accepts anything (an unexpected line is
// skipped, never an error or a crash) and is exercised by firewalld_listing_fuzz.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/backend.h"

namespace sv::firewall {

// One direct rule as the dump lists it: "<family> <table> <chain> <priority> <args...>", split
// at blanks and tabs.
using DirectRuleFields = std::vector<std::string>;

// The dump's rules of `family` ("ipv4" or "ipv6": the line's first word) whose text contains
// `text`, each split into fields. Lines are trimmed; blank and foreign lines are skipped.
std::vector<DirectRuleFields> DirectRulesContaining(std::string_view dump, std::string_view family,
                                                    std::string_view text);
// The field after "--match-set", if any.
std::optional<std::string> DirectRuleSetName(const DirectRuleFields& fields);
// Whether the rule's words name the set exactly (not a longer name with the same beginning).
bool DirectRuleMatchesSet(const DirectRuleFields& fields, std::string_view set);
// Whether the fields include the word.
bool DirectRuleHasField(const DirectRuleFields& fields, std::string_view word);

// Whether firewalld's configuration text selects its nftables backend: the first non-comment
// line beginning "FirewallBackend" decides ("=nftables" or "=nft", any case and blanks).
bool FirewalldConfigSelectsNftables(std::string_view config);

// From `ipset list <set>` text.
struct IpsetListing {
  bool ipv6 = false;            // some line contains "family inet6"
  bool counters = false;        // the header line contains "counters"
  int64_t default_timeout = 0;  // the integer after "timeout" on the first "Header:" line
  bool has_header = false;      // a "Header:" line was seen
  std::vector<SetIP> entries;   // member lines whose first field is an address or network
};
IpsetListing ParseIpsetListing(std::string_view text);
// The non-empty trimmed names of `ipset list -name`.
std::vector<std::string> ParseIpsetNames(std::string_view text);

// The verdict of the first rule line of an `iptables -S` listing that names the set as a whole
// word after "--match-set": "allow" for RETURN, "block" for DROP, "unknown" for another target;
// nullopt when no line names the set.
std::optional<std::string> ActionFromIptablesListing(std::string_view listing,
                                                     std::string_view set);

}  // namespace sv::firewall
