// Names of managed sets and the small normalisers every backend and the clean-up code share.
// Every set the agent creates is named "sv.<priority>.<key>.<X>.<Y>" (priority in decimal, the
// sanitised key, the two parts of the list's version), so the agent finds its own sets again on
// any backend after any restart without keeping a record of them.
//
// Actions: "allow" and "ignore" let a source through the agent's chain, "block" drops it.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv::firewall {

inline constexpr std::string_view kActionAllow = "allow";
inline constexpr std::string_view kActionBlock = "block";
inline constexpr std::string_view kActionIgnore = "ignore";

struct ManagedSetName {
  int64_t priority = 0;
  std::string key;
  std::string version;  // "X.Y" as written in the name
};

// Lower-cased and trimmed; runs of characters other than a-z, 0-9, '-', '.', '_' become one '-';
// leading and trailing '-' are trimmed. Errors: "value is empty", "value %q normalised to empty".
Result<std::string> SanitizeIdentifier(std::string_view raw);
// Trimmed "X.Y" with two decimal integers, kept as written. Errors: "value is empty",
// "expected X.X".
Result<std::string> NormalizeVersion(std::string_view raw);
// "sv.<priority>.<sanitised key>.<version>". Errors: "priority must be >= 0",
// "invalid key: ...", "invalid version: ...".
Result<std::string> BuildSetName(int64_t priority, std::string_view key, std::string_view version);
// The parts of a managed set name; nullopt for any other name.
std::optional<ManagedSetName> ParseManagedSetName(std::string_view name);

// "allow", "block" (also for an empty action) or "allow" for "ignore"; anything else fails with
// "unsupported action %q".
Result<std::string> NormalizeAction(std::string_view raw);
// true for IPv6. Accepts "ipv4"/"ipv6" in any case with blanks around; else
// "unsupported family %q".
Result<bool> ParseFamilyStrict(std::string_view raw);
// The families a removal covers: both for an empty value, else the one named.
Result<std::vector<bool>> FamiliesForRemoval(std::string_view raw);

std::string_view FamilyName(bool ipv6);
// Go-style %q quoting, used in the messages above.
std::string Quote(std::string_view s);
std::string_view TrimBlanks(std::string_view s);

}  // namespace sv::firewall
