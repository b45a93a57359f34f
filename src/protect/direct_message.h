// The runtime-protection records that travel between the extension, the agent and the cloud:
// `ProtectActivationMsg` (message types 2, 7, 9 and 10), the direct request it carries in `rasp`
// (`ProtectRaspDirectPeekMsg`) with its payloads, and `RaspItem`, one runtime-protection event
// for the cloud.
//
// Decoding follows the agent's rule for outside JSON: unknown members are ignored, absent or
// null members read as not set, a member of the wrong kind (or an integer out of range) is an
// error carrying the code the caller names. Backtraces and the `rasp` member are kept as the
// JSON received, so what goes to the cloud carries them unchanged.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "file/agent_file.h"
#include "protect/signal_message.h"

namespace sv {
class JsonWriter;
}

namespace sv::protect {

// `ProtectActivationMsg`.
struct ProtectActivationMsg {
  std::string path;
  std::string url;
  std::string ip;
  int64_t pid = 0;
  int64_t action = 0;  // 0 none, 1 log, 2 block
  int32_t count = 0;
  int64_t start = 0;         // milliseconds
  int64_t end = 0;           // milliseconds
  nlohmann::json backtrace;  // the array received; null when absent
  std::optional<ProtectSignalContext> context;
  std::string user_agent;
  std::string referrer;
  std::string cwd;
  std::string php;
  std::string sapi;
  std::string protect;
  std::string request_id;
  std::string rasp;  // raw JSON; empty when absent

  // The outbound form: `action` as text, `backtrace_original_size` with the frames received and,
  // with `backtrace_size_limit` above 1 and more frames than that, the first limit-1 frames
  // followed by the last.
  void ToJson(JsonWriter& w, int64_t backtrace_size_limit) const;
  void ToJson(JsonWriter& w) const { ToJson(w, 0); }
};

// "none", "logged", "blocked"; "" for any other value.
std::string_view ActivationActionText(int64_t action);

Result<ProtectActivationMsg> DecodeActivation(std::string_view body, std::string_view error_code);

// `ProtectRaspDirectPeekMsg`: valid only with a non-empty `version` and `action`.
struct DirectPeek {
  std::string version;
  std::string action;
  nlohmann::json payload;  // null when absent
};
Result<DirectPeek> DecodeDirectPeek(std::string_view rasp);

// `ProtectRaspDirectPeekActivationPayload`.
struct DetectionPayload {
  std::string action;  // "log" or "block"
  std::string rule_id;
  std::string file_owner;
  std::string visitor_id;
  std::vector<std::string> related_ips;
};
Result<DetectionPayload> DecodeDetectionPayload(const nlohmann::json& payload);

// `ProtectRaspDirectStateRequestPayload`.
struct StateRequestPayload {
  std::string visitor_id;
  std::vector<std::string> keys;
};
Result<StateRequestPayload> DecodeStateRequest(const nlohmann::json& payload);

// `ProtectRaspDirectPerUserConfigRequest`: the `path`.
Result<std::string> DecodePerUserRequest(const nlohmann::json& payload);

// The `owner` of the `file` of a `ProtectRaspDirectPeekGenericPayload`; empty when absent.
std::string GenericPayloadOwner(const nlohmann::json& payload);

// A visitor id is 1 to 64 ASCII letters or digits.
bool ValidVisitorId(std::string_view id);

// `RaspItem`.
struct RaspItem {
  std::optional<file::AgentFile> file;
  std::optional<ProtectActivationMsg> activation;

  void ToJson(JsonWriter& w, int64_t backtrace_size_limit) const;
};

// Writes "backtrace" cut to `backtrace_size_limit` frames (the first limit-1 and the last) and
// "backtrace_original_size", when `backtrace` is a non-empty array.
void WriteCutBacktrace(JsonWriter& w, const nlohmann::json& backtrace,
                       int64_t backtrace_size_limit);

// Opens a batch message of the "protect" event: @timestamp, trace, agent, event {"protect",
// event_kind}, and begins its "items" array; the caller writes the items and closes both.
void BeginProtectBatch(JsonWriter& w, const std::string& trace_id, int64_t now_ms,
                       std::string_view event_kind);

// `RaspItemsMsgForCloud`: @timestamp, trace, agent, event {"protect", "rasp"}, items.
std::string EncodeRaspItemsMessage(const std::vector<RaspItem>& items, const std::string& trace_id,
                                   int64_t now_ms, int64_t backtrace_size_limit);

// The exact replies.
inline constexpr std::string_view kDirectFailureReply = "{\"success\":false}";
inline constexpr std::string_view kDirectEmptyReply = "{}";

}  // namespace sv::protect
