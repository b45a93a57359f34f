/*
 * Turns the text of ipset listings into header flags, member entries and set names, splitting
 * lines on '\n' and fields on spaces and tabs over string views. ParseIpsetHeader drives an
 * IpsetListReader and stops after "Members:". ParseIpsetEntries instead tries every line as a
 * member, relying on the header-prefix and address checks to drop the rest. The reader counts
 * header lines against kMaxIpsetHeaderLines and reads only the first "Header:" line. After that it
 * keeps members only while collect_entries is set.
 */
#include "firewall/ipset_listing.h"

#include <charconv>

#include "firewall/address.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The next blank-separated field of `rest`, consumed from it; empty at the end.
std::string_view NextField(std::string_view& rest) {
  // Blanks are skipped first, so a field is empty only at the end of the text, which is what ends
  // the callers' loops. For "  a b" the field is "a" and rest becomes " b".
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

// The whole view must parse: "12x", empty text and values beyond int64_t all give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Calls f(line) for each line of `text`, without its newline.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A false return stops the walk; a trailing newline adds no empty last line.
    if (!f(line)) return;
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

void ReadHeaderLine(std::string_view trimmed, bool& header_seen, IpsetHeader& out) {
  if (!StartsWith(trimmed, "Header:") || header_seen) return;
  header_seen = true;
  std::string_view rest = trimmed.substr(7);
  std::string_view prev;
  // prev is the field before f, so "timeout 3600" sets ttl_sec to 3600; a non-integer after
  // "timeout" changes nothing.
  for (std::string_view f = NextField(rest); !f.empty(); prev = f, f = NextField(rest)) {
    if (prev == "family" && f == "inet6") out.ipv6 = true;
    if (f == "counters") out.counters = true;
    if (prev == "timeout") {
      if (std::optional<int64_t> v = ParseInt(f)) out.ttl_sec = *v;
    }
  }
}

}  // namespace

bool IsIpsetHeaderLine(std::string_view t) {
  for (std::string_view p : {"Name:", "Type:", "Revision:", "Header:", "Size in memory:",
                             "References:", "Number of entries:", "Members:"}) {
    if (StartsWith(t, p)) return true;
  }
  return false;
}

std::optional<SetIP> ParseIpsetMemberLine(std::string_view line) {
  std::string_view trimmed = TrimBlanks(line);
  if (trimmed.empty() || IsIpsetHeaderLine(trimmed)) return std::nullopt;
  std::string_view rest = trimmed;
  std::string_view first = NextField(rest);
  if (!ValidateIPOrCIDR(first).ok()) return std::nullopt;
  SetIP ip;
  ip.ip = std::string(first);
  std::string_view prev;
  for (std::string_view f = NextField(rest); !f.empty(); prev = f, f = NextField(rest)) {
    std::optional<int64_t> v;
    // Only an integer right after one of these keywords counts. Other words such as "nomatch" are
    // skipped, and "packets x" leaves packets unchanged.
    if (prev == "packets" || prev == "bytes" || prev == "timeout") v = ParseInt(f);
    if (!v) continue;
    if (prev == "packets") ip.packets = *v;
    if (prev == "bytes") ip.bytes = *v;
    if (prev == "timeout") ip.ttl_sec = *v;
  }
  return ip;
}

IpsetHeader ParseIpsetHeader(std::string_view listing) {
  IpsetListReader reader;
  // Stopping after "Members:" spares a pass over every member line; if that line never comes,
  // every line is fed in.
  ForEachLine(listing, [&](std::string_view line) {
    reader.Line(line);
    return !reader.members_started();
  });
  return reader.header();
}

std::vector<SetIP> ParseIpsetEntries(std::string_view listing) {
  std::vector<SetIP> out;
  ForEachLine(listing, [&](std::string_view line) {
    if (std::optional<SetIP> ip = ParseIpsetMemberLine(line)) out.push_back(std::move(*ip));
    return true;
  });
  return out;
}

std::vector<std::string> ParseIpsetNames(std::string_view listing, std::string_view prefix) {
  std::vector<std::string> out;
  ForEachLine(listing, [&](std::string_view line) {
    std::string_view name = TrimBlanks(line);
    if (!name.empty() && StartsWith(name, prefix)) out.emplace_back(name);
    return true;
  });
  return out;
}

void IpsetListReader::Line(std::string_view line) {
  std::string_view trimmed = TrimBlanks(line);
  if (members_started_) {
    if (!collect_entries) return;
    if (std::optional<SetIP> ip = ParseIpsetMemberLine(trimmed)) entries.push_back(std::move(*ip));
    return;
  }
  if (too_many_headers_) return;
  // The count rises before the check, so with a limit of 32 the 33rd line is not read, and from
  // then on even "Members:" is ignored.
  if (++header_lines_ > kMaxIpsetHeaderLines) {
    too_many_headers_ = true;
    return;
  }
  ReadHeaderLine(trimmed, header_seen_, header_);
  // The "Members:" line itself is counted and read as a header line before the switch.
  if (StartsWith(trimmed, "Members:")) members_started_ = true;
}

}  // namespace sv::firewall
