// ProtectModuleInfo: what the extension tells about itself in type-4 and type-12 messages (its
// PHP installation, versions, the configuration id it holds, its state and statistics), decoded
// from the message body and encoded again for the module-information worker and for tests.
//
// Decoding follows the agent's rule for outside JSON: unknown members are ignored, absent or null
// members read as not set, a member of the wrong kind is an error.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace sv {
class JsonWriter;
}

namespace sv::protect {

struct ProtectModuleInfo {
  std::string ini;        // the php.ini path of the PHP installation
  std::string php;        // PHP version
  std::string protect;    // extension version
  std::string sapi;       // PHP server API name
  int64_t config_id = 0;  // the configuration id the extension holds; 0 when none
  std::string server;
  bool remediation_enabled = false;
  int64_t last_change = 0;  // milliseconds
  std::string status;       // "shutdown" closes a stream connection
  std::optional<uint32_t> uid;
  std::optional<uint32_t> euid;
  std::string stats_json;  // the `stats` object as received, empty when absent

  // When the agent last heard it (not on the wire).
  WallTime last_heard{};

  bool IsShutdown() const { return status == "shutdown"; }
  void ToJson(JsonWriter& w) const;
};

// Errors: "protect_module_malformed" with the JSON error in the details.
Result<ProtectModuleInfo> DecodeModuleInfo(std::string_view body);

}  // namespace sv::protect
