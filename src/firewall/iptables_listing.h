// Readers of `iptables -S SORVEL_AGENT` (and the ip6tables twin): one "-A <chain> ..." line per
// rule, in chain order. A rule of a managed set reads
//   -A SORVEL_AGENT -p tcp -m set --match-set sv.10.k.1.1 src -j DROP
// Set names are compared as whole words: `sv.10.k.1.1` never matches `sv.10.k.1.10`.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv::firewall {

// The parts of one "-A" line the backend reads; views into the line. Empty when absent.
struct IptablesRule {
  std::string_view set;       // after "--match-set"
  std::string_view protocol;  // after "-p"
  std::string_view target;    // after "-j"
};

// nullopt for lines that are not rules ("-N", "-P", blank, anything else).
std::optional<IptablesRule> ParseIptablesRuleLine(std::string_view line);
// "RETURN" for allow and ignore, "DROP" for block, "" for other actions.
std::string_view IptablesTarget(std::string_view action);
// Whether a rule matches `set` with this protocol and target.
bool IptablesHasRule(std::string_view listing, std::string_view set, std::string_view protocol,
                     std::string_view target);
// The first rule of `set` decides: RETURN is "allow", DROP is "block"; nullopt when none (or
// the first one has another target).
std::optional<std::string> IptablesActionForSet(std::string_view listing, std::string_view set);
// The 1-based position where a rule of `set` with `action` goes: before the first rule of a
// managed set with a greater priority, or with the same priority and a greater rank (RETURN 0,
// DROP 1, other 2); after the last rule when none. Fails with "set name %q is not managed".
Result<int64_t> IptablesInsertPosition(std::string_view listing, std::string_view set,
                                       std::string_view action);

}  // namespace sv::firewall
