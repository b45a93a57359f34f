// The companion web-application firewall's messages, as this agent reads and writes them.
//
// - `ZoltaConfigRequest` (TCP command port): {"ruleset_version": "..."}.
// - Traffic datagrams (UDP): a kind before the first "{" within the first 10 bytes, then JSON:
//   "ACT{...}" an activation (`ZoltaActivationMsg`), "STATS{...}" request statistics
//   (`ZoltaProc`). Anything else is not for us.
// - `ZoltaActivationItem`, the published form of a rolled-up activation.
//
// Decoding is strict about kinds (a member of the wrong JSON kind fails the message) and
// ignores unknown members. Errors have the code "json_decode_error".
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace sv::waf {

struct ZoltaConfigRequest {
  std::string ruleset_version;
};
Result<ZoltaConfigRequest> DecodeZoltaConfigRequest(std::string_view bytes);

struct ZoltaMatch {
  std::string attribute;
  std::string value;
};

// `RuleFromZolta`.
struct RuleFromZolta {
  std::string ruleset_version;
  std::string id;
  std::string context_json;  // raw JSON; omitted when empty
  std::vector<ZoltaMatch> matches;
  void ToJson(JsonWriter& w) const;
};

struct ZoltaActivationMsg {
  std::string path;  // omitted when empty
  std::string url;
  std::string ip;
  std::string method;
  std::string action;
  uint32_t count = 0;
  int64_t start = 0;  // milliseconds
  int64_t end = 0;    // milliseconds
  std::string sample_key;
  RuleFromZolta rule;
  std::string referrer;
  std::string user_agent;  // omitted when empty
  void ToJson(JsonWriter& w) const;
};
Result<ZoltaActivationMsg> DecodeZoltaActivationMsg(std::string_view bytes);

// `GetZoltaActivationKey`: "<rule id>:<first match's attribute>:<its value>", or
// "<rule id>:missing:matches" without a match.
std::string GetZoltaActivationKey(const ZoltaActivationMsg& msg);

// `ZoltaProc`: one web server process's request statistics.
struct ZoltaProc {
  std::string zolta_version;
  std::string server;
  std::string server_version;
  int64_t requests = 0;
  int64_t blocked = 0;
  double slowest_request_us = 0;
  double fastest_request_us = 0;
  double average_request_us = 0;
  int64_t start_time = 0;
  int64_t end_time = 0;
  int64_t proc = 0;
  bool enabled = false;
  int64_t received_ms = 0;  // stamped by the agent
};
Result<ZoltaProc> DecodeZoltaProc(std::string_view bytes);

enum class TrafficKind { kActivation, kStats, kOther };
struct TrafficDatagram {
  TrafficKind kind = TrafficKind::kOther;
  std::string_view body;  // a view into the datagram: what follows the kind
};
// Splits a datagram into its kind and body.
TrafficDatagram ClassifyTrafficDatagram(std::string_view datagram);

// `ZoltaActivationItem`: file and previous are raw JSON (`AgentFile`, `PriorAgentFileState`),
// omitted when empty.
struct ZoltaActivationItem {
  std::string file_json;
  std::string previous_json;
  ZoltaActivationMsg activation;
  void ToJson(JsonWriter& w) const;
};

}  // namespace sv::waf
