// The last line of defence of the diagnostics report: every string (member names included) that
// contains one of the agent's secrets gets that secret replaced by "********". The report is
// built from redacted forms already; this pass catches a secret that reached it another way (a
// log line, a tool's output, a configuration line the file's own redaction missed).
//
// Secrets shorter than kMinScrubbedSecret are not searched for: replacing a two-letter text
// everywhere would wreck the report and such a value protects nothing.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sv::diagnostics {

inline constexpr size_t kMinScrubbedSecret = 4;

// Returns `json` (one complete JSON document) with the secrets replaced, members kept in order.
// A document that does not parse has the secrets' raw and JSON-escaped forms replaced in its
// text instead. `replaced` (optional) receives how many occurrences were replaced.
std::string ScrubSecrets(std::string_view json, const std::vector<std::string>& secrets,
                         size_t* replaced = nullptr);

}  // namespace sv::diagnostics
