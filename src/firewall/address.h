// Checks of the addresses and networks the firewall is asked to put into sets: each entry must
// be an address ("203.0.113.7", "2001:db8::1") or a network in prefix notation
// ("203.0.113.0/24") of the set's family. Zones and other decorations are refused.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "base/error.h"

namespace sv::firewall {

// Errors: "invalid ip %q", "invalid cidr %q: <why>".
Status ValidateIPOrCIDR(std::string_view entry);
// Errors: "expected ipv6, got %q" (also for IPv4-mapped IPv6 addresses), "expected ipv4, got %q".
// REQUIRES: ValidateIPOrCIDR(entry) is ok.
Status CheckIPFamily(std::string_view entry, bool ipv6);
// Both checks.
Status ValidateEntryForFamily(std::string_view entry, bool ipv6);

}  // namespace sv::firewall
