// The shadow check: before the flood monitor reports an address as blocked, it asks whether an
// allow (or ignore) list of higher or equal precedence covers the address, in which case the
// block has no effect: the agent's chain returns the source before it reaches the block rule.
//
// Allow entries are single addresses, networks in prefix notation, or inclusive ranges "a-b";
// IPv4-mapped IPv6 addresses count as the IPv4 address they carry, on both sides.
//
// Blocking: one snapshot of the backend's allow and ignore sets with their elements.
// Thread safety: free functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "firewall/backend.h"
#include "firewall/temp_sets.h"

namespace sv::firewall {

// ShadowedByHigherPriorityAllow: address to the name of the first allow or ignore set (by name)
// of the address's family, whose priority is lower than or equal to that of the placement's
// set, that covers the address. Empty for empty placements or when the snapshot failed (a
// partial snapshot is still used).
std::map<std::string, std::string> ShadowedByHigherPriorityAllow(
    const Context& ctx, Backend& backend, const std::map<std::string, BlockedSet>& placements);

// Whether the allow entry `entry` ("a", "a/n" or "a-b") covers `address`; nullopt when the
// entry does not parse (a reversed range does not parse).
std::optional<bool> AllowEntryCovers(std::string_view entry, std::string_view address);

}  // namespace sv::firewall
