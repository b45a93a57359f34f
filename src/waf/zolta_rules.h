// The companion firewall's rule set and the process-wide store that serves it.
//
// `ZoltaRules` is decoded from the file the settings command downloads (strict about kinds,
// unknown members ignored) and encoded once, when it is loaded, into the reply the command
// port sends. The store keeps, under one reader/writer lock: the loaded flag, the loaded
// version, the encoded rule set, and the request statistics each web server process sent
// (`ZoltaProc`, by process id).
//
// The loaded version is the rule set's `ruleset_version` (its `version` when that is empty):
// the member the module asks with and the heartbeat reports.
//
// Thread safety: ZoltaRuleStore may be used from any thread; readers share the lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "waf/zolta_messages.h"

namespace sv::waf {

inline constexpr char kZoltaUnloadedVersion[] = "0.0.0";
inline constexpr char kZoltaDisabledReply[] = "{\"enabled\": false}";

struct ZoltaCondition {
  std::vector<std::string> inputs;  // omitted when empty
  std::string op;                   // "operator"
  std::vector<std::string> value;
};

struct ZoltaRule {
  std::string id;
  nlohmann::json context;  // an object; omitted when empty
  std::string action;
  std::vector<ZoltaCondition> conditions;
};

struct ZoltaRules {
  bool ruleset_is_current = false;
  std::string version;
  std::string ruleset_version;
  std::vector<ZoltaRule> rules;  // omitted when empty
  bool enabled = false;

  void ToJson(JsonWriter& w) const;
  // The version the store is loaded with (see the header comment).
  const std::string& LoadedVersion() const {
    return ruleset_version.empty() ? version : ruleset_version;
  }
};
// Errors: "json_decode_error" with the decoder's text.
Result<ZoltaRules> DecodeZoltaRules(std::string_view bytes);

// Whether two versions name the same rule set: compared as semantic versions
// ("[v]MAJOR[.MINOR[.PATCH]][-PRE][+BUILD]", build metadata ignored) when both parse; when only
// one parses they differ; when neither parses, only the same text is the same version.
bool SameZoltaVersion(std::string_view a, std::string_view b);

// `ZoltaModuleStatus` for the heartbeat: {"enabled": loaded, "ruleset_version": version}.
struct ZoltaModuleStatus {
  bool enabled = false;
  std::string ruleset_version = kZoltaUnloadedVersion;
  void ToJson(JsonWriter& w) const;
};

class ZoltaRuleStore {
 public:
  // Not loaded, version "0.0.0" (the settings command calls this before every download).
  void Unload();
  // `EnableZolta` with a decoded rule set: loaded with its version; the reply is encoded here.
  void Load(const ZoltaRules& rules);

  // The command port's answer to a request's bytes: "{\"enabled\": false}" when nothing is
  // loaded; the request's own bytes when it asks with the loaded version; else the rule set.
  // A request that does not decode is an error (the connection is closed without a reply).
  // The rule set is shared, not copied, however many modules ask at once.
  Result<std::shared_ptr<const std::string>> CommandReply(std::string_view request_bytes) const;

  ZoltaModuleStatus Status() const;

  // Stores a process's statistics by its process id (the later message wins). At most
  // kMaxStatsProcesses processes are kept: a new one beyond that is dropped (false).
  static constexpr size_t kMaxStatsProcesses = 4096;
  bool StoreStats(ZoltaProc proc);
  // Drops statistics received before `cutoff_ms`.
  void PruneStats(int64_t cutoff_ms);
  std::map<int64_t, ZoltaProc> Stats() const;

 private:
  mutable std::shared_mutex mu_;
  bool loaded_ = false;                          // guarded by mu_
  std::string version_ = kZoltaUnloadedVersion;  // guarded by mu_
  std::shared_ptr<const std::string> encoded_;   // guarded by mu_
  std::map<int64_t, ZoltaProc> stats_;           // guarded by mu_
};

}  // namespace sv::waf
