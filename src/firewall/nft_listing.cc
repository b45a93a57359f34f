/*
 * Reads the text that nft prints for tables, sets and chains by scanning lines and blank-separated
 * words. It cuts out blocks, parses set elements with their counters and timeouts, set descriptors
 * and set TTLs, and answers questions about chain rules: presence, handles, action and where a new
 * rule belongs. ParseNftTableSnapshot splits a table into set blocks and chain lines, maps each
 * set and protocol to the verdict of its first rule, then fills one snapshot per managed set.
 * Returned string_views point into the listing passed in.
 */
#include "firewall/nft_listing.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

// Treats space, tab, newline and carriage return as word separators.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Calls fn(line) for every line of `text`, without the newline.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  // Empty text makes no call, and a final "\n" produces no trailing empty line. A last line
  // without a newline is still passed on. Scanning stops as soon as fn returns false.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// Splits on runs of blanks and never yields an empty word, so blank or empty input gives an empty
// vector.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Succeeds only when the whole non-empty string is a number that fits in int64_t. Trailing text or
// overflow fails, so "12;" is rejected.
bool ParseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// The word after "handle" in a rule line; nullopt when there is none or it is not a number.
std::optional<int64_t> HandleOf(std::string_view line) {
  std::vector<std::string_view> words = Words(line);
  // The first "handle" followed by a numeric word wins; a "handle" followed by anything else is
  // passed over.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    int64_t h;
    if (words[i] == "handle" && ParseInt(words[i + 1], h)) return h;
  }
  return std::nullopt;
}

// The set name after "saddr @" (it runs up to a blank, tab, comma, brace or ';').
std::optional<std::string_view> ReferencedSet(std::string_view line, std::string_view marker) {
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + marker.size());
  size_t end = rest.find_first_of(" \t\n,{};");
  std::string_view name = rest.substr(0, end);
  if (name.empty()) return std::nullopt;
  return name;
}

// Ranks rule lines in the same order that ActionRank ranks actions: return (0), drop (1), anything
// else (2). FindInsertHandle compares the two ranks.
int RuleRank(std::string_view line) {
  if (LineHasWord(line, "return")) return 0;
  if (LineHasWord(line, "drop")) return 1;
  return 2;
}

int ActionRank(std::string_view action) {
  if (action == kActionAllow || action == kActionIgnore) return 0;
  if (action == kActionBlock) return 1;
  return 2;
}

// An element listed without a timeout of its own; see ParseNftSetElements.
constexpr int64_t kNoElementTimeout = -1;

void ParseElementPiece(std::string_view piece, std::vector<SetIP>& out) {
  std::vector<std::string_view> f = Words(piece);
  if (f.empty()) return;
  SetIP ip;
  ip.ttl_sec = kNoElementTimeout;
  std::string_view addr = f[0];
  while (!addr.empty() && addr.back() == ',') addr.remove_suffix(1);
  if (addr.empty()) return;
  ip.ip = std::string(addr);
  // Requires i + 1 < size so that every key read here has a value after it; a key in the last word
  // is ignored.
  for (size_t i = 1; i + 1 < f.size(); ++i) {
    std::string_view key = f[i];
    std::string_view value = f[i + 1];
    if (key == "packets" || key == "bytes") {
      int64_t n = 0;
      if (!ParseInt(value, n)) {
        LogDebug("firewall: failed to parse nft counter",
                 {{"ip", ip.ip}, {"field", key}, {"value", value}, {"error", "invalid number"}});
        n = 0;
      }
      (key == "packets" ? ip.packets : ip.bytes) = n;
      ++i;
    } else if (key == "timeout") {
      ip.ttl_sec = ParseNftDuration(value);
      // ParseNftDuration returns 0 for bad text, so only a literal "0s" counts as a real zero.
      if (ip.ttl_sec == 0 && value != "0s") {
        LogDebug("firewall: failed to parse nft element timeout",
                 {{"ip", ip.ip}, {"field", "ttl_sec"}, {"value", value}});
      }
      ++i;
    }
  }
  out.push_back(std::move(ip));
}

// Runs at least once, so text without a comma is parsed as one piece. Empty pieces, such as the
// one after a trailing comma, add nothing.
void ParseElementsText(std::string_view text, std::vector<SetIP>& out) {
  while (true) {
    size_t comma = text.find(',');
    ParseElementPiece(TrimBlanks(text.substr(0, comma)), out);
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

// The name of a "set NAME {" line.
std::string_view SetNameOfLine(std::string_view trimmed) {
  std::vector<std::string_view> w = Words(trimmed);
  if (w.size() < 2) return {};
  std::string_view name = w[1];
  if (!name.empty() && name.back() == '{') name.remove_suffix(1);
  return name;
}

// Counts every brace on the line, including any inside comments or quoted text.
int BraceDelta(std::string_view line) {
  int d = 0;
  for (char c : line) d += c == '{' ? 1 : c == '}' ? -1 : 0;
  return d;
}

}  // namespace

// Matches the first line whose words before any '#' are the header followed by a lone "{". For
// example, header {"table", "inet", "sorvel_agent"} matches "table inet sorvel_agent {". It then
// follows brace depth until the block closes, and the result runs from that header line to the end
// of its closing line.
std::optional<std::string_view> NftBlock(std::string_view listing,
                                         std::initializer_list<std::string_view> header) {
  std::optional<size_t> begin;
  int depth = 0;
  std::optional<std::string_view> found;
  ForEachLine(listing, [&](std::string_view raw) {
    // raw points into listing, so the pointer difference gives the line's offset in the listing.
    const size_t line_at = static_cast<size_t>(raw.data() - listing.data());
    std::string_view line = TrimBlanks(raw);
    if (!begin) {
      std::vector<std::string_view> words = Words(line.substr(0, line.find('#')));
      if (words.size() != header.size() + 1 || words.back() != "{") return true;
      if (!std::equal(header.begin(), header.end(), words.begin())) return true;
      begin = line_at;
    }
    depth += BraceDelta(line);
    if (depth > 0) return true;
    found = listing.substr(*begin, line_at + raw.size() - *begin);
    return false;
  });
  // A block cut off before its braces balance runs to the end of the listing.
  if (!found && begin) found = listing.substr(*begin);
  return found;
}

// Sums number-and-unit pairs, so "1h30m" is 3600 + 1800 = 5400. Trailing digits without a unit
// count as seconds, so "90" is 90. Empty text gives 0, and any other character or an overflow also
// returns 0.
int64_t ParseNftDuration(std::string_view text) {
  int64_t total = 0;
  int64_t number = 0;
  bool pending = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // Checks before multiplying, so adding another digit cannot overflow int64_t.
      if (number > (INT64_MAX - 9) / 10) return 0;
      number = number * 10 + (c - '0');
      pending = true;
      continue;
    }
    int64_t unit;
    switch (c) {
      case 'd':
        unit = 86400;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      case 's':
        unit = 1;
        break;
      case 'w':
        unit = 604800;
        break;
      default:
        return 0;
    }
    // Checks both the product and the sum, so total never wraps before the add.
    if (number > INT64_MAX / unit || total > INT64_MAX - number * unit) return 0;
    total += number * unit;
    number = 0;
    pending = false;
  }
  if (pending) {
    if (total > INT64_MAX - number) return 0;
    total += number;
  }
  return total;
}

bool TablesListingHasTable(std::string_view listing, std::string_view family,
                           std::string_view table) {
  // Needs an exact trimmed line such as "table inet sorvel_agent". A line that only begins that
  // way does not count, and scanning stops at the first match.
  std::string want = "table " + std::string(family) + " " + std::string(table);
  bool found = false;
  ForEachLine(listing, [&](std::string_view line) {
    found = TrimBlanks(line) == want;
    return !found;
  });
  return found;
}

std::vector<SetIP> ParseNftSetElements(std::string_view listing) {
  std::vector<SetIP> out;
  bool inside = false;
  ForEachLine(listing, [&](std::string_view raw) {
    std::string_view line = TrimBlanks(raw);
    if (!inside) {
      // Set header lines are passed over before searching for the elements block.
      if (StartsWith(line, "set ") || StartsWith(line, "type ") || StartsWith(line, "flags ")) {
        return true;
      }
      size_t at = line.find("elements = {");
      if (at == std::string_view::npos) return true;
      // 12 is the length of "elements = {". The text after it may hold elements on the same line.
      line = line.substr(at + 12);
      inside = true;
    } else if (line.empty()) {
      return true;
    }
    size_t close = line.find('}');
    ParseElementsText(line.substr(0, close), out);
    // Parsing ends at the first '}'. Text after it on that line is dropped, and later element
    // blocks are not read.
    return close == std::string_view::npos;
  });
  // nft prints an element's timeout only when it differs from the set's default: an element
  // without one in a set with a default timeout was configured with that default.
  const int64_t set_default = ParseNftSetTTL(listing);
  for (SetIP& ip : out) {
    if (ip.ttl_sec == kNoElementTimeout) ip.ttl_sec = set_default;
  }
  return out;
}

// Returns the duration on the first "timeout" line that does not mention "elements" and parses to
// a non-zero value. A line that parses to 0 keeps the search going, and no such line gives 0.
int64_t ParseNftSetTTL(std::string_view listing) {
  int64_t ttl = 0;
  ForEachLine(listing, [&](std::string_view raw) {
    std::string_view line = TrimBlanks(raw);
    if (!StartsWith(line, "timeout ") || line.find("elements") != std::string_view::npos) {
      return true;
    }
    std::vector<std::string_view> w = Words(line);
    if (w.size() >= 2) ttl = ParseNftDuration(w[1]);
    return ttl == 0;
  });
  return ttl;
}

// A descriptor opens at each "set " line and closes at a lone "}", at the next set or at the end
// of the listing. Only names that start with prefix are kept, and the result is sorted by name.
std::vector<SetDescriptor> ParseNftSetDescriptors(std::string_view listing,
                                                  std::string_view prefix) {
  std::vector<SetDescriptor> out;
  std::optional<SetDescriptor> open;
  std::string type;
  auto close = [&] {
    if (open && StartsWith(open->name, prefix)) {
      // A type line such as "type ipv6_addr" marks the set as IPv6; the family name follows from
      // that.
      open->is_ipv6 = type.find("ipv6") != std::string::npos;
      open->family = std::string(FamilyName(open->is_ipv6));
      out.push_back(std::move(*open));
    }
    open.reset();
  };
  ForEachLine(listing, [&](std::string_view raw) {
    std::string_view line = TrimBlanks(raw);
    if (StartsWith(line, "set ")) {
      close();
      open = SetDescriptor{};
      open->name = std::string(SetNameOfLine(line));
      open->backend = std::string(kBackendNft);
      type.clear();
    } else if (open) {
      if (StartsWith(line, "type ")) type = std::string(line.substr(5));
      // Any line of the open set that contains "counter" sets the flag, element lines included.
      if (line.find("counter") != std::string_view::npos) open->has_counters = true;
      if (line == "}") close();
    }
    return true;
  });
  // Closes a last set that the listing ends inside.
  close();
  std::sort(out.begin(), out.end(),
            [](const SetDescriptor& a, const SetDescriptor& b) { return a.name < b.name; });
  return out;
}

// First pass: collects each set's inner lines and every chain line. Second pass: maps rules to
// verdicts, then builds one snapshot per managed set that has a rule for its own protocol.
std::vector<ManagedSetSnapshot> ParseNftTableSnapshot(std::string_view listing,
                                                      std::string_view prefix,
                                                      const SnapshotOptions& options) {
  struct SetBlock {
    std::string name;
    std::string text;
  };
  std::vector<SetBlock> sets;
  std::vector<std::string_view> chain_lines;
  enum class In { kNone, kSet, kChain } in = In::kNone;
  int depth = 0;
  ForEachLine(listing, [&](std::string_view raw) {
    std::string_view line = TrimBlanks(raw);
    if (in == In::kNone) {
      if (StartsWith(line, "set ")) {
        in = In::kSet;
        sets.push_back({std::string(SetNameOfLine(line)), {}});
      } else if (StartsWith(line, "chain ")) {
        in = In::kChain;
      } else {
        return true;
      }
      // Depth starts from the opening line. A one-line block such as "set x { }" closes at once
      // and leaves an empty text.
      depth = BraceDelta(line);
      if (depth <= 0) in = In::kNone;
      return true;
    }
    if (in == In::kSet) {
      // Set text keeps raw indentation and excludes the opening line; the parsers applied to it
      // later trim each line themselves.
      sets.back().text.append(raw).push_back('\n');
    } else {
      // Lines from all chains are pooled and stored trimmed.
      chain_lines.push_back(line);
    }
    depth += BraceDelta(line);
    if (depth <= 0) in = In::kNone;
    return true;
  });

  // Verdicts by (set name, protocol word); the first rule on a set decides.
  std::map<std::pair<std::string, std::string>, std::string> verdicts;
  for (std::string_view line : chain_lines) {
    // "ip6 saddr @" does not contain "ip saddr @", so trying ip6 first only matters when a line
    // holds both. 11 and 10 are the lengths of the two markers.
    std::string_view proto = "ip6";
    size_t at = line.find("ip6 saddr @");
    size_t marker_len = 11;
    if (at == std::string_view::npos) {
      at = line.find("ip saddr @");
      proto = "ip";
      marker_len = 10;
    }
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + marker_len);
    size_t end = rest.find_first_of(" \t\n,{}");
    std::string name(rest.substr(0, end));
    if (name.empty()) continue;
    std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
    tail = tail.substr(0, tail.find('#'));
    std::string verdict;
    // The first verdict word after the set reference decides. drop maps to block, accept or return
    // to allow, and goto, jump, queue, reject or continue to unknown. Other words such as counter
    // are skipped, and nothing after '#' is read.
    for (std::string_view w : Words(tail)) {
      while (!w.empty() && (w.back() == ';' || w.back() == ',')) w.remove_suffix(1);
      if (w == "drop") {
        verdict = "block";
      } else if (w == "accept" || w == "return") {
        verdict = "allow";
      } else if (w == "goto" || w == "jump" || w == "queue" || w == "reject" || w == "continue") {
        verdict = "unknown";
      }
      if (!verdict.empty()) break;
    }
    if (verdict.empty()) continue;
    verdicts.emplace(std::make_pair(std::move(name), std::string(proto)), std::move(verdict));
  }

  std::vector<ManagedSetSnapshot> out;
  for (const SetBlock& block : sets) {
    if (!StartsWith(block.name, prefix)) continue;
    ManagedSetSnapshot snap;
    snap.descriptor.name = block.name;
    snap.descriptor.backend = std::string(kBackendNft);
    bool seen_elements = false;
    ForEachLine(block.text, [&](std::string_view raw) {
      std::string_view line = TrimBlanks(raw);
      if (StartsWith(line, "type ")) {
        snap.descriptor.is_ipv6 = line.find("ipv6") != std::string_view::npos;
      }
      if (line.find("elements = {") != std::string_view::npos) seen_elements = true;
      // Only a bare "counter" statement before the elements block marks the set as counted, so
      // element counters do not set the flag.
      if (!seen_elements && (line == "counter" || line == "counter;")) {
        snap.descriptor.has_counters = true;
      }
      return true;
    });
    snap.descriptor.family = std::string(FamilyName(snap.descriptor.is_ipv6));
    snap.ttl_sec = ParseNftSetTTL(block.text);
    // The lookup uses the protocol from the set's own type, so a rule on the same name under the
    // other protocol does not count.
    auto it = verdicts.find({block.name, std::string(ProtocolWord(snap.descriptor.is_ipv6))});
    if (it == verdicts.end()) {
      LogDebug("firewall: managed set missing firewall rule; skipping",
               {{"set", block.name}, {"backend", kBackendNft}});
      continue;
    }
    snap.action = it->second;
    // Elements are parsed only when the options ask for this action.
    if (options.WantsEntries(snap.action)) snap.entries = ParseNftSetElements(block.text);
    out.push_back(std::move(snap));
  }
  std::sort(out.begin(), out.end(), [](const ManagedSetSnapshot& a, const ManagedSetSnapshot& b) {
    return a.descriptor.name < b.descriptor.name;
  });
  return out;
}

std::string_view ProtocolWord(bool ipv6) { return ipv6 ? "ip6" : "ip"; }

// Maps block to drop and allow to return, the words that ActionFromChain reads back. Any other
// action gives an empty view.
std::string_view VerdictForAction(std::string_view action) {
  if (action == kActionBlock) return "drop";
  if (action == kActionAllow) return "return";
  return {};
}

// Matches only whole references: set "sv.a" does not match "ip saddr @sv.ab", and "xip saddr
// @sv.a" is rejected. Later occurrences on the line are still tried.
bool LineReferencesSet(std::string_view line, std::string_view proto, std::string_view set) {
  std::string pattern = std::string(proto) + " saddr @" + std::string(set);
  for (size_t at = line.find(pattern); at != std::string_view::npos;
       at = line.find(pattern, at + 1)) {
    bool starts_word = at == 0 || IsBlank(line[at - 1]);
    size_t after = at + pattern.size();
    bool ends_word = after == line.size() ||
                     std::string_view(" \t\n,{};").find(line[after]) != std::string_view::npos;
    if (starts_word && ends_word) return true;
  }
  return false;
}

// Trailing ';' and ',' are stripped before comparing, so "drop;" counts as "drop".
bool LineHasWord(std::string_view line, std::string_view word) {
  for (std::string_view w : Words(line)) {
    while (!w.empty() && (w.back() == ';' || w.back() == ',')) w.remove_suffix(1);
    if (w == word) return true;
  }
  return false;
}

// Looks for a line that both names the loopback input interface, quoted or not, and returns; the
// scan stops at the first such line.
bool ChainHasSelfExclusion(std::string_view chain_listing) {
  bool found = false;
  ForEachLine(chain_listing, [&](std::string_view line) {
    std::vector<std::string_view> w = Words(line);
    bool lo = false;
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "iifname" && (w[i + 1] == "lo" || w[i + 1] == "\"lo\"")) lo = true;
    }
    found = lo && LineHasWord(line, "return");
    return !found;
  });
  return found;
}

bool ChainHasRule(std::string_view chain_listing, std::string_view proto, std::string_view set,
                  std::string_view verdict) {
  bool found = false;
  ForEachLine(chain_listing, [&](std::string_view line) {
    found = LineReferencesSet(line, proto, set) && LineHasWord(line, verdict);
    return !found;
  });
  return found;
}

// Collects a handle from every matching line. Lines without a numeric handle are skipped silently.
std::vector<int64_t> RuleHandlesForSet(std::string_view chain_listing, std::string_view proto,
                                       std::string_view set, std::string_view verdict) {
  std::vector<int64_t> out;
  ForEachLine(chain_listing, [&](std::string_view line) {
    if (LineReferencesSet(line, proto, set) && LineHasWord(line, verdict)) {
      if (std::optional<int64_t> h = HandleOf(line)) out.push_back(*h);
    }
    return true;
  });
  return out;
}

// The first line that references the set and holds return or drop decides. return is checked
// first, so a line with both gives allow. Lines with neither are passed over, and no match gives
// nullopt.
std::optional<std::string> ActionFromChain(std::string_view chain_listing, std::string_view proto,
                                           std::string_view set) {
  std::optional<std::string> action;
  ForEachLine(chain_listing, [&](std::string_view line) {
    if (!LineReferencesSet(line, proto, set)) return true;
    if (LineHasWord(line, "return")) {
      action = std::string(kActionAllow);
    } else if (LineHasWord(line, "drop")) {
      action = std::string(kActionBlock);
    }
    return !action.has_value();
  });
  return action;
}

// Finds the handle of the first rule, in listing order, that must come after a new rule for set.
// That is a managed set with a higher priority value, or the same priority and a higher rank.
// Example: inserting a block rule (rank 1) passes same-priority drop rules and lands before the
// first same-priority rule with neither return nor drop. No such rule gives an empty optional.
Result<std::optional<int64_t>> FindInsertHandle(std::string_view chain_listing,
                                                std::string_view set, std::string_view action) {
  std::optional<ManagedSetName> mine = ParseManagedSetName(set);
  if (!mine) return FirewallError(kInvalidInput, "set name " + Quote(set) + " is not managed");
  int my_rank = ActionRank(action);
  std::optional<std::string_view> chosen;
  ForEachLine(chain_listing, [&](std::string_view raw) {
    std::string_view line = TrimBlanks(raw);
    // Only lines that show a handle are candidates.
    if (!LineHasWord(line, "handle")) return true;
    // "saddr @" matches both ip and ip6 rules; references that do not parse as managed set names
    // are skipped.
    std::optional<std::string_view> name = ReferencedSet(line, "saddr @");
    if (!name) return true;
    std::optional<ManagedSetName> other = ParseManagedSetName(*name);
    if (!other) return true;
    if (other->priority > mine->priority ||
        (other->priority == mine->priority && RuleRank(line) > my_rank)) {
      chosen = line;
      return false;
    }
    return true;
  });
  if (!chosen) return std::optional<int64_t>();
  std::optional<int64_t> handle = HandleOf(*chosen);
  // A candidate chosen for holding the word "handle" may still lack a numeric value after it; that
  // is reported as a tool failure.
  if (!handle) {
    return FirewallError(kToolFailed, "nft rule line missing handle: " + Quote(*chosen));
  }
  return handle;
}

}  // namespace sv::firewall
