// Readers of what the `ipset` tool prints: `ipset list <set>` (header lines, then "Members:" and
// one member per line) and `ipset list -name` (one set name per line). They work on views of
// the tool's text and allocate only for what they return, so a listing of a million members
// costs one pass and the entries themselves.
//
// Thread safety: pure functions; an IpsetListReader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/backend.h"

namespace sv::firewall {

// More header lines than this before "Members:" make a listing unusable.
inline constexpr size_t kMaxIpsetHeaderLines = 32;

// What the header lines of one set say.
struct IpsetHeader {
  bool ipv6 = false;      // "family inet6"
  bool counters = false;  // the word "counters" on the "Header:" line
  int64_t ttl_sec = 0;    // the integer after "timeout" on the first "Header:" line; 0 when none
};

// True for the lines `ipset list` prints before the members ("Name:", "Type:", "Revision:",
// "Header:", "Size in memory:", "References:", "Number of entries:", "Members:").
bool IsIpsetHeaderLine(std::string_view trimmed);
// One member line: the first field must be an address or a network; "packets", "bytes" and
// "timeout" followed by an integer fill the counters and the timeout. nullopt for anything else.
std::optional<SetIP> ParseIpsetMemberLine(std::string_view line);
// The header of a whole listing (read from the header lines only).
IpsetHeader ParseIpsetHeader(std::string_view listing);
// The members of a whole listing.
std::vector<SetIP> ParseIpsetEntries(std::string_view listing);
// The non-empty trimmed names of `ipset list -name` that begin with `prefix`, in the tool's
// order.
std::vector<std::string> ParseIpsetNames(std::string_view listing, std::string_view prefix);

// Reads one set's listing line by line as it streams: header lines up to and including the
// first "Members:" line, then members, kept only while `collect_entries` is set (decided by the
// caller once the header is complete).
class IpsetListReader {
 public:
  void Line(std::string_view line);

  // The "Members:" line has arrived: the header is complete.
  bool members_started() const { return members_started_; }
  // Too many header lines, or none: the output cannot be trusted.
  bool unusable() const { return too_many_headers_ || header_lines_ == 0; }
  const IpsetHeader& header() const { return header_; }
  size_t header_lines() const { return header_lines_; }

  bool collect_entries = false;
  std::vector<SetIP> entries;

 private:
  IpsetHeader header_;
  size_t header_lines_ = 0;
  bool header_seen_ = false;  // the first "Header:" line was read
  bool members_started_ = false;
  bool too_many_headers_ = false;
};

}  // namespace sv::firewall
