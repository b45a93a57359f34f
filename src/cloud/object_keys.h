// Object keys of the messages written to the bucket. The cloud side picks objects up by key:
//   standard: <namespace>/<enterprise id>/<agent id>/<trace id>/<T>-<R>
//   command:  <namespace>/<enterprise id>/<agent id>/<trace id>/<command name>/<T>-<R>
// T is the cloud-corrected time in Unix milliseconds (decimal), R eight random capital letters
// drawn uniformly from "A" to "Y". The publisher appends ".sz" to Snappy-framed objects.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace sv {

// Namespaces in use.
inline constexpr std::string_view kNsCommandResult = "command_result";
inline constexpr std::string_view kNsHeartbeat = "heartbeat";
inline constexpr std::string_view kNsFileState = "file_state";
inline constexpr std::string_view kNsActivation = "activation";
inline constexpr std::string_view kNsRaspSignal = "rasp_signal";
inline constexpr std::string_view kNsProcess = "process";
inline constexpr std::string_view kNsFirewall = "firewall";
inline constexpr std::string_view kNsDebug = "debug";

inline constexpr std::string_view kSnappyKeySuffix = ".sz";

// Who the keys belong to (from the login record).
struct KeyOwner {
  std::string enterprise_id;
  std::string agent_id;
};

// Eight letters, each uniform in "A".."Y".
std::string RandomKeyLetters();

// "<now_ms>-<letters>".
std::string KeyLeaf(int64_t now_ms);

std::string StandardKey(std::string_view ns, std::string_view trace_id, const KeyOwner& owner,
                        int64_t now_ms);
std::string TaskKey(std::string_view ns, std::string_view trace_id, std::string_view command_name,
                    const KeyOwner& owner, int64_t now_ms);

// The same at the cloud-corrected current time of `clock`.
std::string StandardKey(std::string_view ns, std::string_view trace_id, const KeyOwner& owner,
                        const Clock& clock);
std::string TaskKey(std::string_view ns, std::string_view trace_id, std::string_view command_name,
                    const KeyOwner& owner, const Clock& clock);

}  // namespace sv
