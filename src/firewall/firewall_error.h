// Error values of the firewall subsystem. Every failure carries a snake_case code (what kind of
// failure) and, in its details, the message the firewall reports to the cloud as the cause
// ("nft add set failed: ...", "binary not found: nft"). CombineErrors folds the failures of a
// walk that goes on after each failure into one value.
//
// Thread safety: plain functions over values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv::firewall {

inline constexpr std::string_view kToolFailed = "firewall_tool_failed";
inline constexpr std::string_view kToolTimeout = "firewall_tool_timeout";
inline constexpr std::string_view kBinaryNotFound = "firewall_binary_not_found";
inline constexpr std::string_view kOutputTooLarge = "firewall_output_too_large";
inline constexpr std::string_view kInvalidInput = "firewall_invalid_input";
inline constexpr std::string_view kNoBackend = "firewall_no_backend";
inline constexpr std::string_view kSnapshotIncomplete = "firewall_snapshot_incomplete";
inline constexpr std::string_view kMultipleErrors = "firewall_errors";

// A counted error whose details are exactly `message`.
AgentError FirewallError(std::string_view code, std::string message,
                         SourceLocation where = SourceLocation::Current());

// The message of an error: its details, or its code when it has none.
std::string ErrorMessage(const AgentError& error);

// Ok for no error, the error itself for one, otherwise one error whose message is every message
// joined by "; ".
Status CombineErrors(const std::vector<AgentError>& errors);

// Prefixes the message: "<prefix>: <message>", keeping the code.
AgentError WrapError(std::string_view prefix, AgentError error);

}  // namespace sv::firewall
