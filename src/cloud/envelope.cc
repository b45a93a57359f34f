/*
 * Writes the envelope members that the cloud JSON messages share (timestamp, trace, agent and
 * event) and the debug log message that uses them. A timestamp at or below zero becomes the
 * clock-corrected current time. The trace member uses the raw text if there is any, then a given
 * trace that has an id, and otherwise a new id.
 */
#include "cloud/envelope.h"

#include "base/corrected_clock.h"
#include "base/trace_id.h"
#include "cloud/auth.h"

namespace sv {

Timestamp ResolveTimestamp(Timestamp value, const Clock& clock) {
  return value > 0 ? value : CorrectedNowMs(clock);
}

void WriteTimestampMember(JsonWriter& w, Timestamp value, const Clock& clock) {
  w.Member("@timestamp", ResolveTimestamp(value, clock));
}

void WriteStampedTimestampMember(JsonWriter& w, Timestamp value) { w.Member("@timestamp", value); }

Trace Trace::New() { return Trace{GetNewTraceID(), std::nullopt, nlohmann::json()}; }

void Trace::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("id", id);
  if (span) {
    w.Key("span");
    w.BeginObject();
    w.Member("id", span->id);
    w.EndObject();
  }
  // Context is skipped both when it is null (a default-constructed json) and when it is an empty
  // object, so an untouched trace writes only its id.
  if (!context.is_null() && !context.empty()) w.JsonMember("context", context);
  w.EndObject();
}

void WriteTraceMember(JsonWriter& w, std::string_view raw_trace, const Trace* trace) {
  if (!raw_trace.empty()) {
    w.RawMember("trace", raw_trace);
  } else if (trace != nullptr && !trace->id.empty()) {
    w.Member("trace", *trace);
  } else {
    w.Member("trace", Trace::New());
  }
}

// The stored version field is never read: the build constant is always written.
void Agent::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("version", kAgentVersion);
  w.EndObject();
}

void WriteAgentMember(JsonWriter& w) { w.Member("agent", Agent{}); }

void Event::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("module", module);
  w.StringOmitEmpty("category", category);
  w.EndObject();
}

void AgentLogMessage::ToJson(JsonWriter& w) const {
  w.BeginObject();
  // An empty raw trace sends this to the stored trace, so a trace whose id is empty gets a fresh
  // id here.
  WriteTraceMember(w, "", &trace);
  WriteStampedTimestampMember(w, timestamp);
  WriteAgentMember(w);
  if (!context.empty()) {
    w.Key("context");
    w.StringMap(context);
  }
  w.Member("message", message);
  if (body_json) w.RawMember("body", *body_json);
  w.EndObject();
}

}  // namespace sv
