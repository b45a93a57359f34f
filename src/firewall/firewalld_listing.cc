/*
 * Reads text printed by firewall-cmd, ipset and iptables without running anything. Each reader
 * splits its input with Lines into trimmed lines and, where needed, with Fields into words, then
 * compares whole words or substrings. No state is kept between calls, and lines that do not fit
 * are skipped.
 */
#include "firewall/firewalld_listing.h"

#include <charconv>

#include "firewall/address.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The loop runs while start <= size, so empty text gives one empty line and "a\n" gives {"a", ""};
// callers skip empty lines themselves.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimBlanks(text.substr(start, end - start));
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trimming again after removing '\r' drops blanks that stood before a CRLF ending, as in "DROP
    // \r".
    out.push_back(TrimBlanks(line));
    start = end + 1;
  }
  return out;
}

// Runs of blanks or tabs yield no empty fields; any other byte, such as '\r' or NUL, stays inside
// a field.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// The whole string must be one decimal integer that fits int64_t: "600" gives 600, while "", "x"
// or an overflowing value give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A line beginning with any of these is a header line and never a member, "Members:" included.
constexpr std::string_view kHeaderPrefixes[] = {
    "Name:",           "Type:",       "Revision:",          "Header:",
    "Size in memory:", "References:", "Number of entries:", "Members:"};

}  // namespace

std::vector<DirectRuleFields> DirectRulesContaining(std::string_view dump, std::string_view family,
                                                    std::string_view text) {
  std::vector<DirectRuleFields> out;
  for (std::string_view line : Lines(dump)) {
    // The family must be the whole first word: "ipv4x ..." and a bare "ipv4" are rejected.
    if (line.size() <= family.size() || !StartsWith(line, family)) continue;
    if (line[family.size()] != ' ' && line[family.size()] != '\t') continue;
    // An empty text keeps every line of the family.
    if (line.find(text) == std::string_view::npos) continue;
    out.push_back(Fields(line));
  }
  return out;
}

// When the first "--match-set" is the last field, the rule has no set name.
std::optional<std::string> DirectRuleSetName(const DirectRuleFields& fields) {
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] == "--match-set") return fields[i + 1];
  }
  return std::nullopt;
}

bool DirectRuleMatchesSet(const DirectRuleFields& fields, std::string_view set) {
  std::optional<std::string> name = DirectRuleSetName(fields);
  return name.has_value() && *name == set;
}

bool DirectRuleHasField(const DirectRuleFields& fields, std::string_view word) {
  for (const std::string& f : fields) {
    if (f == word) return true;
  }
  return false;
}

bool FirewalldConfigSelectsNftables(std::string_view config) {
  for (std::string_view line : Lines(config)) {
    if (line.empty() || line.front() == '#') continue;
    if (!StartsWith(line, "FirewallBackend")) continue;
    // The '=' is optional and only one is removed: "FirewallBackend = NFT" gives true, while
    // "FirewallBackend==nftables" leaves "=nftables" and gives false.
    std::string value = Lower(TrimBlanks(line.substr(std::string_view("FirewallBackend").size())));
    std::string_view v = value;
    if (!v.empty() && v.front() == '=') v = TrimBlanks(v.substr(1));
    // The first matching line returns, so later FirewallBackend lines are never read.
    return v == "nftables" || v == "nft";
  }
  return false;
}

IpsetListing ParseIpsetListing(std::string_view text) {
  IpsetListing out;
  for (std::string_view line : Lines(text)) {
    if (line.empty()) continue;
    // Checked on every line, members included, not only on the header.
    if (line.find("family inet6") != std::string_view::npos) out.ipv6 = true;
    bool header_line = false;
    for (std::string_view prefix : kHeaderPrefixes) {
      if (StartsWith(line, prefix)) header_line = true;
    }
    if (header_line) {
      if (StartsWith(line, "Header:") && !out.has_header) {
        out.has_header = true;
        std::vector<std::string> words = Fields(line);
        for (size_t i = 0; i < words.size(); ++i) {
          if (words[i] == "counters") out.counters = true;
          if (words[i] == "timeout" && i + 1 < words.size()) {
            out.default_timeout = ParseInt(words[i + 1]).value_or(0);
          }
        }
      }
      continue;
    }
    std::vector<std::string> words = Fields(line);
    if (words.empty() || !ValidateIPOrCIDR(words[0]).ok()) continue;
    SetIP ip;
    ip.ip = words[0];
    // Words after the address are read as keyword/value pairs; a pair with a non-integer value is
    // skipped without breaking the pairing, so "timeout x packets 1" still sets packets to 1.
    for (size_t i = 1; i + 1 < words.size(); i += 2) {
      std::optional<int64_t> value = ParseInt(words[i + 1]);
      if (!value) continue;
      if (words[i] == "packets") ip.packets = *value;
      if (words[i] == "bytes") ip.bytes = *value;
      if (words[i] == "timeout") ip.ttl_sec = *value;
    }
    out.entries.push_back(std::move(ip));
  }
  return out;
}

std::vector<std::string> ParseIpsetNames(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(text)) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::optional<std::string> ActionFromIptablesListing(std::string_view listing,
                                                     std::string_view set) {
  for (std::string_view line : Lines(listing)) {
    std::vector<std::string> words = Fields(line);
    bool names_set = false;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "--match-set" && words[i + 1] == set) names_set = true;
    }
    if (!names_set) continue;
    // Only the first line naming the set is examined; if that line has no RETURN or DROP target it
    // yields "unknown" and the search stops.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "-j") continue;
      if (words[i + 1] == "RETURN") return std::string(kActionAllow);
      if (words[i + 1] == "DROP") return std::string(kActionBlock);
    }
    return std::string("unknown");
  }
  return std::nullopt;
}

}  // namespace sv::firewall
