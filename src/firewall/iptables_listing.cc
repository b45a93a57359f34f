/*
 * Reads the text of `iptables -S` for the agent chain one `-A` line at a time. It answers what
 * IptablesChain asks: whether a set has a rule for a given protocol and target, which action the
 * set's first rule expresses, and at which 1-based rule number a new rule belongs. Ordering
 * compares the priority parsed from managed set names, then a rank in which RETURN and
 * allow/ignore come before DROP and block.
 */
#include "firewall/iptables_listing.h"

#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

// Splits off the next blank-separated token and advances rest past it. When only blanks remain,
// rest is emptied and an empty view is returned, which ends the caller's loop.
std::string_view NextField(std::string_view& rest) {
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(b);
  size_t e = rest.find_first_of(" \t");
  std::string_view field = rest.substr(0, e);
  rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  return field;
}

template <typename F>
void ForEachRule(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (std::optional<IptablesRule> rule = ParseIptablesRuleLine(line)) {
      if (!f(*rule)) return;
    }
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

int Rank(std::string_view target) {
  if (target == "RETURN") return 0;
  if (target == "DROP") return 1;
  return 2;
}

int ActionRank(std::string_view action) {
  if (action == kActionAllow || action == kActionIgnore) return 0;
  if (action == kActionBlock) return 1;
  return 2;
}

}  // namespace

std::optional<IptablesRule> ParseIptablesRuleLine(std::string_view line) {
  std::string_view rest = TrimBlanks(line);
  // Only appended-rule lines count, so -N and -P lines yield nullopt. The chain name after -A is
  // read as an ordinary field and ignored.
  if (NextField(rest) != "-A") return std::nullopt;
  IptablesRule rule;
  for (std::string_view f = NextField(rest); !f.empty(); f = NextField(rest)) {
    if (f == "--match-set") {
      rule.set = NextField(rest);
    } else if (f == "-p" || f == "--protocol") {
      rule.protocol = NextField(rest);
    } else if (f == "-j" || f == "--jump") {
      rule.target = NextField(rest);
    }
  }
  return rule;
}

std::string_view IptablesTarget(std::string_view action) {
  if (action == kActionAllow || action == kActionIgnore) return "RETURN";
  if (action == kActionBlock) return "DROP";
  return "";
}

bool IptablesHasRule(std::string_view listing, std::string_view set, std::string_view protocol,
                     std::string_view target) {
  bool found = false;
  ForEachRule(listing, [&](const IptablesRule& r) {
    // found is overwritten for each rule, so it is true only when the rule that stopped the walk
    // matched all three fields.
    found = r.set == set && r.protocol == protocol && r.target == target;
    return !found;
  });
  return found;
}

std::optional<std::string> IptablesActionForSet(std::string_view listing, std::string_view set) {
  std::optional<std::string> action;
  ForEachRule(listing, [&](const IptablesRule& r) {
    if (r.set != set) return true;
    if (r.target == "RETURN") action = std::string(kActionAllow);
    if (r.target == "DROP") action = std::string(kActionBlock);
    return false;
  });
  return action;
}

Result<int64_t> IptablesInsertPosition(std::string_view listing, std::string_view set,
                                       std::string_view action) {
  std::optional<ManagedSetName> own = ParseManagedSetName(set);
  if (!own) return FirewallError(kInvalidInput, "set name " + Quote(set) + " is not managed");
  const int rank = ActionRank(action);
  // line counts every parsed rule, including the loopback rule with no set, so it matches the rule
  // number that -I takes.
  int64_t line = 0;
  int64_t position = 0;
  ForEachRule(listing, [&](const IptablesRule& r) {
    ++line;
    if (r.set.empty()) return true;
    std::optional<ManagedSetName> other = ParseManagedSetName(r.set);
    if (!other) return true;
    // Example: rule 1 is the loopback rule and rule 2 is a DROP for a priority-10 set. An allow
    // for another priority-10 set has rank 0 while DROP ranks 1, so position becomes 2 and the
    // allow lands before the block.
    if (other->priority > own->priority ||
        (other->priority == own->priority && Rank(r.target) > rank)) {
      position = line;
      return false;
    }
    return true;
  });
  // With no later-ordered rule, the result is one past the last rule and never 0, so EnsureRules
  // uses -I even at the end.
  return position > 0 ? position : line + 1;
}

}  // namespace sv::firewall
