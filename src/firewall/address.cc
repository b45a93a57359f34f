/*
 * Checks address text with inet_pton, trying IPv4 first and then IPv6, and gives IPv6 addresses
 * that start with the 12-byte IPv4-mapped prefix a family of their own, so the family check
 * refuses them for both IPv4 and IPv6 sets. ValidateIPOrCIDR accepts a bare address, or an address
 * followed by a plain decimal prefix length of at most 32 for IPv4 and 128 otherwise.
 * ValidateEntryForFamily runs it first and then the family check.
 */
#include "firewall/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

enum class Family { kNone, kV4, kV6, kV4Mapped };

Family ParseAddress(std::string_view text) {
  // Longer text is refused before the copy.
  if (text.empty() || text.size() > 64) return Family::kNone;
  // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return Family::kV4;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, kMapped, 12) == 0 ? Family::kV4Mapped : Family::kV6;
  }
  return Family::kNone;
}

// Only the part before the first '/' decides the family; a bare address is taken whole.
Family FamilyOf(std::string_view entry) { return ParseAddress(entry.substr(0, entry.find('/'))); }

}  // namespace

Status ValidateIPOrCIDR(std::string_view entry) {
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos) {
    if (ParseAddress(entry) == Family::kNone) {
      return FirewallError(kInvalidInput, "invalid ip " + Quote(entry));
    }
    return Status::Ok();
  }
  auto bad = [&](std::string_view why) {
    return FirewallError(kInvalidInput, "invalid cidr " + Quote(entry) + ": " + std::string(why));
  };
  Family f = ParseAddress(entry.substr(0, slash));
  if (f == Family::kNone) return bad("bad address");
  std::string_view bits = entry.substr(slash + 1);
  int n = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // "/0" is accepted, but "/08" and "/00" are refused, so every prefix has one spelling.
  bool leading_zero = bits.size() > 1 && bits.front() == '0';
  int max = f == Family::kV4 ? 32 : 128;
  // from_chars takes a leading '-', hence the n < 0 check; p must reach the end, so "24x" or "24 "
  // fails.
  if (bits.empty() || ec != std::errc() || p != bits.data() + bits.size() || leading_zero ||
      n < 0 || n > max) {
    return bad("bad prefix length");
  }
  return Status::Ok();
}

Status CheckIPFamily(std::string_view entry, bool ipv6) {
  Family f = FamilyOf(entry);
  if (ipv6 && f != Family::kV6) {
    return FirewallError(kInvalidInput, "expected ipv6, got " + Quote(entry));
  }
  if (!ipv6 && f != Family::kV4) {
    return FirewallError(kInvalidInput, "expected ipv4, got " + Quote(entry));
  }
  return Status::Ok();
}

Status ValidateEntryForFamily(std::string_view entry, bool ipv6) {
  RETURN_IF_ERROR(ValidateIPOrCIDR(entry));
  return CheckIPFamily(entry, ipv6);
}

}  // namespace sv::firewall
