// The common envelope of every JSON message sent to the bucket: `@timestamp`, `trace`, `agent`,
// `event`, then the payload. Each message type writes its own members in its own order with
// the helpers here, so the member order of every message stays exact.
//
// Thread safety: plain values; the helpers are pure apart from reading the clock.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json_writer.h"

namespace sv {

// Unix milliseconds. 0 or below means "now": resolved against the producer's clock, either when
// the message is stamped or when it is encoded with a clock at hand.
using Timestamp = int64_t;

// `value`, or the cloud-corrected current time of `clock` when value <= 0.
Timestamp ResolveTimestamp(Timestamp value, const Clock& clock);
// Writes "@timestamp": ResolveTimestamp(value).
void WriteTimestampMember(JsonWriter& w, Timestamp value, const Clock& clock);
// Writes "@timestamp": value, of a message its producer stamped with ResolveTimestamp (a ToJson
// has no clock of its own).
void WriteStampedTimestampMember(JsonWriter& w, Timestamp value);

struct TraceSpan {
  std::string id;
};

struct Trace {
  std::string id;
  std::optional<TraceSpan> span;  // omitted when absent
  nlohmann::json context;         // an object; omitted when null or empty

  // A trace with a new random id.
  static Trace New();
  void ToJson(JsonWriter& w) const;
};

// Writes "trace": the raw JSON as received when it is not empty, else `trace`, else (no id)
// {"id": new trace id}.
void WriteTraceMember(JsonWriter& w, std::string_view raw_trace, const Trace* trace = nullptr);

// Always written with the build's version, whatever `version` holds.
struct Agent {
  std::string version;
  void ToJson(JsonWriter& w) const;
};
// Writes "agent": {"version": <build version>}.
void WriteAgentMember(JsonWriter& w);

struct Event {
  std::string module;
  std::string category;  // omitted when empty
  void ToJson(JsonWriter& w) const;
};

// A log entry, error report or malformed-message report for the "debug" namespace.
struct AgentLogMessage {
  Trace trace;
  Timestamp timestamp = 0;                     // stamped by the producer
  std::map<std::string, std::string> context;  // omitted when empty
  std::string message;
  std::optional<std::string> body_json;  // any JSON value; omitted when absent

  // Members in this order: trace, @timestamp, agent, context, message, body.
  void ToJson(JsonWriter& w) const;
};

}  // namespace sv
