/*
 * Builds and parses the dotted names of managed sets, and normalises the directive fields that
 * feed them. BuildSetName checks the priority, then passes the key through SanitizeIdentifier and
 * the version through NormalizeVersion, prefixing each error with the field that failed.
 * ParseManagedSetName splits a name on dots. It reads the last two parts as the version and
 * everything between the priority and them as the key, so keys containing dots survive the round
 * trip. TrimBlanks, Lower and Quote are shared helpers, and Quote renders raw values in error
 * messages.
 */
#include "firewall/set_name.h"

#include <charconv>
#include <cstdio>

#include "firewall/firewall_error.h"

namespace sv::firewall {
namespace {

// The whole string must be consumed and fit in int64: "01" gives 1, while "1a", "" and overflowing
// values fail. A leading '-' is accepted by from_chars, so callers check the sign themselves.
bool ParseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (*begin == '+') ++begin;  // Go's Atoi accepts a sign
  auto [p, ec] = std::from_chars(begin, end, out);
  return ec == std::errc() && p == end;
}

// ASCII only: bytes 0x80 and above pass through unchanged, and SanitizeIdentifier later turns them
// into '-'.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Returns a view into the argument, so the caller's string must outlive the result.
std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Quote and backslash are backslash-escaped, and control bytes and DEL become \xNN; a tab, for
// example, becomes \x09. Bytes from 0x80 up are copied unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Result<std::string> SanitizeIdentifier(std::string_view raw) {
  std::string lowered = Lower(TrimBlanks(raw));
  if (lowered.empty()) return FirewallError(kInvalidInput, "value is empty");
  std::string out;
  bool in_run = false;
  // Each run of rejected characters becomes a single '-'. For example, "  Bad Bots!!  " trims and
  // lowers to "bad bots!!", becomes "bad-bots-", and the trailing '-' is then cut to give
  // "bad-bots". In "Über-liste" the two bytes of Ü become one '-', which is then trimmed.
  for (char c : lowered) {
    bool keep =
        c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    if (keep) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  // Input made only of rejected characters or dashes, such as "!!!" giving "-", leaves nothing;
  // the error quotes the original raw value.
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) {
    return FirewallError(kInvalidInput, "value " + Quote(raw) + " normalised to empty");
  }
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

Result<std::string> NormalizeVersion(std::string_view raw) {
  std::string_view v = TrimBlanks(raw);
  if (v.empty()) return FirewallError(kInvalidInput, "value is empty");
  // The version needs exactly one dot with a decimal on each side. The trimmed text is returned as
  // written, so " 01.2 " gives "01.2" with its leading zero kept; n only receives the parse.
  size_t dot = v.find('.');
  int64_t n;
  if (dot == std::string_view::npos || v.find('.', dot + 1) != std::string_view::npos ||
      !ParseDecimal(v.substr(0, dot), n) || !ParseDecimal(v.substr(dot + 1), n)) {
    return FirewallError(kInvalidInput, "expected X.X");
  }
  return std::string(v);
}

Result<std::string> BuildSetName(int64_t priority, std::string_view key, std::string_view version) {
  // The priority is checked first, so a negative priority is reported even when the key and
  // version are also bad.
  if (priority < 0) return FirewallError(kInvalidInput, "priority must be >= 0");
  Result<std::string> k = SanitizeIdentifier(key);
  if (!k.ok()) return WrapError("invalid key", k.error());
  Result<std::string> v = NormalizeVersion(version);
  if (!v.ok()) return WrapError("invalid version", v.error());
  return "sv." + std::to_string(priority) + "." + k.value() + "." + v.value();
}

std::optional<ManagedSetName> ParseManagedSetName(std::string_view name) {
  // substr clamps on short input, so "" and "sv" simply fail the prefix test.
  if (name.substr(0, 3) != "sv.") return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    // For the last part dot is npos, and substr takes the rest of the name.
    parts.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // At least five parts are needed: sv, the priority, one or more key parts, the major and the
  // minor.
  if (parts.size() < 5 || parts[0] != "sv") return std::nullopt;
  ManagedSetName out;
  int64_t major, minor;
  if (!ParseDecimal(parts[1], out.priority) || out.priority < 0) return std::nullopt;
  std::string_view last2 = parts[parts.size() - 2];
  std::string_view last1 = parts.back();
  if (!ParseDecimal(last2, major) || !ParseDecimal(last1, minor)) return std::nullopt;
  // The middle parts are rejoined with dots: "sv.10.a.b.1.2" splits into sv, 10, a, b, 1, 2,
  // giving key "a.b" and version "1.2".
  for (size_t i = 2; i + 2 < parts.size(); ++i) {
    if (i > 2) out.key += '.';
    out.key += parts[i];
  }
  // "sv.10..1.2" has a single empty key part and fails here, while "sv.10..x.1.2" joins to ".x"
  // and passes.
  if (out.key.empty()) return std::nullopt;
  // The version is rebuilt from the text as written, so "1.10" stays "1.10".
  out.version = std::string(last2) + "." + std::string(last1);
  return out;
}

Result<std::string> NormalizeAction(std::string_view raw) {
  std::string a = Lower(TrimBlanks(raw));
  // An empty or blank action means block.
  if (a.empty() || a == kActionBlock) return std::string(kActionBlock);
  if (a == kActionAllow || a == kActionIgnore) return std::string(kActionAllow);
  return FirewallError(kInvalidInput, "unsupported action " + Quote(raw));
}

Result<bool> ParseFamilyStrict(std::string_view raw) {
  std::string f = Lower(TrimBlanks(raw));
  if (f == "ipv4") return false;
  if (f == "ipv6") return true;
  return FirewallError(kInvalidInput, "unsupported family " + Quote(raw));
}

Result<std::vector<bool>> FamiliesForRemoval(std::string_view raw) {
  // A blank value means both families, IPv4 first; otherwise the named family's error is
  // propagated.
  if (TrimBlanks(raw).empty()) return std::vector<bool>{false, true};
  ASSIGN_OR_RETURN(bool ipv6, ParseFamilyStrict(raw));
  return std::vector<bool>{ipv6};
}

std::string_view FamilyName(bool ipv6) { return ipv6 ? "ipv6" : "ipv4"; }

}  // namespace sv::firewall
