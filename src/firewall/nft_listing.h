// Readers of what `nft` prints: set listings, chain listings (with and without rule handles) and
// whole-table listings. Pure functions over text, so they are fed fixture strings in tests and
// fuzzed; the nftables backend runs the tool and hands the output here.
//
// Set names in rule lines are matched as whole words: a rule on "sv.10.k.1.10" never counts as a
// rule on "sv.10.k.1.1". Verdicts are matched as whole words too, so a set whose key contains
// "drop" or "return" cannot pass for a verdict.
//
// Thread safety: pure functions (the only side effect is debug or warning logging).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firewall/backend.h"

namespace sv::firewall {

// "1h30m" is 5400, "300s" 300, "90" 90; any other character ("1.5h") makes the whole value 0.
int64_t ParseNftDuration(std::string_view text);

// The block that opens with a trimmed line of the words `header` followed by "{" (a "# handle N"
// comment after it allowed), through the line that balances its braces; nullopt when no line
// opens it. Finds a table in `nft list ruleset` ({"table", "inet", "sorvel_agent"}), a chain or a
// set inside a table ({"chain", "sorvel_agent_input"}, {"set", "sv.10.k.1.0"}).
std::optional<std::string_view> NftBlock(std::string_view listing,
                                         std::initializer_list<std::string_view> header);

// True when a trimmed line of `nft list tables` is "table inet sorvel_agent".
bool TablesListingHasTable(std::string_view listing, std::string_view family,
                           std::string_view table);

// The elements of a `list set` output, with their counters and configured timeouts.
std::vector<SetIP> ParseNftSetElements(std::string_view listing);
// The set's default element timeout from a `list set` output; 0 when none.
int64_t ParseNftSetTTL(std::string_view listing);

// The sets of a `list table` output whose names begin with `prefix`, sorted by name.
std::vector<SetDescriptor> ParseNftSetDescriptors(std::string_view listing,
                                                  std::string_view prefix);
// The sets of a `list table` output whose names begin with `prefix` and that a rule of the
// table references, with the rule's verdict, sorted by name. Entries are read when `options`
// want them for the set's action.
std::vector<ManagedSetSnapshot> ParseNftTableSnapshot(std::string_view listing,
                                                      std::string_view prefix,
                                                      const SnapshotOptions& options);

// "ip" or "ip6".
std::string_view ProtocolWord(bool ipv6);
// "drop" for block, "return" for allow; empty for other actions.
std::string_view VerdictForAction(std::string_view action);
// True when the line holds "<proto> saddr @<set>" with `set` as a whole word.
bool LineReferencesSet(std::string_view line, std::string_view proto, std::string_view set);
// True when `word` appears in the line as a blank-separated word (a trailing ';' or ',' allowed).
bool LineHasWord(std::string_view line, std::string_view word);

// True when a rule of the chain listing returns loopback traffic ("iifname lo return").
bool ChainHasSelfExclusion(std::string_view chain_listing);
// True when a rule of the chain listing applies `verdict` to `set`.
bool ChainHasRule(std::string_view chain_listing, std::string_view proto, std::string_view set,
                  std::string_view verdict);
// The handles of the rules (in a `-a list chain` output) that apply `verdict` to `set`.
std::vector<int64_t> RuleHandlesForSet(std::string_view chain_listing, std::string_view proto,
                                       std::string_view set, std::string_view verdict);
// "allow" or "block" from the first rule on the set; nullopt when no rule decides.
std::optional<std::string> ActionFromChain(std::string_view chain_listing, std::string_view proto,
                                           std::string_view set);
// Where a new rule for `set` with `action` goes in a `-a list chain` output: the handle of the
// first rule on a managed set with a greater priority, or the same priority and a greater rank
// (allow 0, block 1, other 2); nullopt to append. Fails when `set` is not a managed set name or
// the chosen line has no handle.
Result<std::optional<int64_t>> FindInsertHandle(std::string_view chain_listing,
                                                std::string_view set, std::string_view action);

}  // namespace sv::firewall
