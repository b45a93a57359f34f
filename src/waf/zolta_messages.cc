/*
 * Decodes the firewall's JSON messages into plain structs and writes rules, activations and items
 * back as JSON. Every decoder first requires a top-level object. It then reads members through
 * helpers that keep a field's default when the member is absent and pass on any getter error, so a
 * wrong kind fails the whole message. ClassifyTrafficDatagram picks the decoder for a UDP datagram
 * by its text prefix. GetZoltaActivationKey builds the key that the roll-up merges on.
 */
#include "waf/zolta_messages.h"

#include <nlohmann/json.hpp>

#include "base/json_reader.h"

namespace sv::waf {
namespace {

using nlohmann::json;

// The brace must fall within the first 10 bytes: in "XXXXXXXXXXACT{}" it sits at index 13, so the
// datagram is classified as other.
constexpr size_t kKindWindow = 10;

// Valid JSON that is an array, string or number is refused here; the details name the kind that
// was found.
Result<json> ParseObject(std::string_view bytes) {
  ASSIGN_OR_RETURN(json doc, ParseJson(bytes));
  if (!doc.is_object()) {
    return MakeAgentError(kJsonDecodeError,
                          "expected an object, got " + std::string(JsonKindName(doc)));
  }
  return doc;
}

// A nullopt from the getter leaves out untouched, which is how absent members keep the struct's
// defaults.
Status ReadString(const json& obj, std::string_view key, std::string& out) {
  ASSIGN_OR_RETURN(std::optional<std::string> v, GetString(obj, key));
  if (v) out = std::move(*v);
  return Status::Ok();
}

// GetInteger is instantiated with the field's own type, so for the uint32_t count the tests see -1
// and 4294967296 refused.
template <std::integral T>
Status ReadInteger(const json& obj, std::string_view key, T& out) {
  ASSIGN_OR_RETURN(std::optional<T> v, GetInteger<T>(obj, key));
  if (v) out = *v;
  return Status::Ok();
}

Status ReadDouble(const json& obj, std::string_view key, double& out) {
  ASSIGN_OR_RETURN(std::optional<double> v, GetDouble(obj, key));
  if (v) out = *v;
  return Status::Ok();
}

// A missing rule leaves the rule empty, and a null context counts as absent. A present context is
// stored as compact text, with invalid UTF-8 replaced. Because nlohmann objects keep their keys
// sorted, {"b":1,"a":[2]} is stored as {"a":[2],"b":1}.
Status ReadRule(const json& obj, RuleFromZolta& rule) {
  ASSIGN_OR_RETURN(const json* r, GetObject(obj, "rule"));
  if (r == nullptr) return Status::Ok();
  RETURN_IF_ERROR(ReadString(*r, "ruleset_version", rule.ruleset_version));
  RETURN_IF_ERROR(ReadString(*r, "id", rule.id));
  if (const json* c = FindMember(*r, "context"); c != nullptr && !c->is_null()) {
    rule.context_json = c->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  ASSIGN_OR_RETURN(const json* matches, GetArray(*r, "matches"));
  if (matches == nullptr) return Status::Ok();
  // One non-object entry fails the whole message; matches keep their order, since the first one
  // feeds the roll-up key.
  for (const json& m : *matches) {
    if (!m.is_object()) return JsonKindError("matches", "object", m, kJsonDecodeError);
    ZoltaMatch match;
    RETURN_IF_ERROR(ReadString(m, "attribute", match.attribute));
    RETURN_IF_ERROR(ReadString(m, "value", match.value));
    rule.matches.push_back(std::move(match));
  }
  return Status::Ok();
}

}  // namespace

// Only ruleset_version is read; "{}" decodes to an empty version.
Result<ZoltaConfigRequest> DecodeZoltaConfigRequest(std::string_view bytes) {
  ASSIGN_OR_RETURN(json doc, ParseObject(bytes));
  ZoltaConfigRequest req;
  RETURN_IF_ERROR(ReadString(doc, "ruleset_version", req.ruleset_version));
  return req;
}

// ruleset_version and id are always written, even when empty; context and matches appear only when
// present.
void RuleFromZolta::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("ruleset_version", ruleset_version);
  w.Member("id", id);
  if (!context_json.empty()) {
    w.Key("context");
    w.Raw(context_json);
  }
  if (!matches.empty()) {
    w.Key("matches");
    w.BeginArray();
    for (const ZoltaMatch& m : matches) {
      w.BeginObject();
      w.Member("attribute", m.attribute);
      w.Member("value", m.value);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// path and user_agent are omitted when empty. Every other member is written even at its default,
// as the bare-rule test expects.
void ZoltaActivationMsg::ToJson(JsonWriter& w) const {
  w.BeginObject();
  if (!path.empty()) w.Member("path", path);
  w.Member("url", url);
  w.Member("ip", ip);
  w.Member("method", method);
  w.Member("action", action);
  w.Member("count", count);
  w.Member("start", start);
  w.Member("end", end);
  w.Member("sample_key", sample_key);
  w.Key("rule");
  rule.ToJson(w);
  w.Member("referrer", referrer);
  if (!user_agent.empty()) w.Member("user_agent", user_agent);
  w.EndObject();
}

Result<ZoltaActivationMsg> DecodeZoltaActivationMsg(std::string_view bytes) {
  ASSIGN_OR_RETURN(json doc, ParseObject(bytes));
  ZoltaActivationMsg m;
  RETURN_IF_ERROR(ReadString(doc, "path", m.path));
  RETURN_IF_ERROR(ReadString(doc, "url", m.url));
  RETURN_IF_ERROR(ReadString(doc, "ip", m.ip));
  RETURN_IF_ERROR(ReadString(doc, "method", m.method));
  RETURN_IF_ERROR(ReadString(doc, "action", m.action));
  RETURN_IF_ERROR(ReadInteger(doc, "count", m.count));
  RETURN_IF_ERROR(ReadInteger(doc, "start", m.start));
  RETURN_IF_ERROR(ReadInteger(doc, "end", m.end));
  RETURN_IF_ERROR(ReadString(doc, "sample_key", m.sample_key));
  RETURN_IF_ERROR(ReadRule(doc, m.rule));
  RETURN_IF_ERROR(ReadString(doc, "referrer", m.referrer));
  RETURN_IF_ERROR(ReadString(doc, "user_agent", m.user_agent));
  return m;
}

// Example: rule r7 whose first match is args with value x'-- gives "r7:args:x'--"; later matches
// do not affect the key.
std::string GetZoltaActivationKey(const ZoltaActivationMsg& msg) {
  if (msg.rule.matches.empty()) return msg.rule.id + ":missing:matches";
  const ZoltaMatch& first = msg.rule.matches.front();
  return msg.rule.id + ":" + first.attribute + ":" + first.value;
}

Result<ZoltaProc> DecodeZoltaProc(std::string_view bytes) {
  ASSIGN_OR_RETURN(json doc, ParseObject(bytes));
  ZoltaProc p;
  RETURN_IF_ERROR(ReadString(doc, "zolta_version", p.zolta_version));
  RETURN_IF_ERROR(ReadString(doc, "server", p.server));
  RETURN_IF_ERROR(ReadString(doc, "server_version", p.server_version));
  RETURN_IF_ERROR(ReadInteger(doc, "requests", p.requests));
  RETURN_IF_ERROR(ReadInteger(doc, "blocked", p.blocked));
  RETURN_IF_ERROR(ReadDouble(doc, "slowest_request_us", p.slowest_request_us));
  RETURN_IF_ERROR(ReadDouble(doc, "fastest_request_us", p.fastest_request_us));
  RETURN_IF_ERROR(ReadDouble(doc, "average_request_us", p.average_request_us));
  RETURN_IF_ERROR(ReadInteger(doc, "start_time", p.start_time));
  RETURN_IF_ERROR(ReadInteger(doc, "end_time", p.end_time));
  RETURN_IF_ERROR(ReadInteger(doc, "proc", p.proc));
  ASSIGN_OR_RETURN(std::optional<bool> enabled, GetBool(doc, "enabled"));
  // An absent enabled means false, while a non-boolean such as 1 fails the decode.
  p.enabled = enabled.value_or(false);
  return p;
}

// The kind is the exact text before the first brace, so "STATS {}" and "act{}" are other. The body
// is a view into the caller's datagram and must not outlive it.
TrafficDatagram ClassifyTrafficDatagram(std::string_view datagram) {
  const size_t brace = datagram.substr(0, kKindWindow).find('{');
  if (brace == std::string_view::npos) return {};
  const std::string_view kind = datagram.substr(0, brace);
  // substr(3) starts at the brace because "ACT" is three bytes long; likewise substr(5) for
  // "STATS".
  if (kind == "ACT") return {TrafficKind::kActivation, datagram.substr(3)};
  if (kind == "STATS") return {TrafficKind::kStats, datagram.substr(5)};
  return {};
}

// file and previous are raw JSON emitted only when non-empty; activation is always written.
void ZoltaActivationItem::ToJson(JsonWriter& w) const {
  w.BeginObject();
  if (!file_json.empty()) {
    w.Key("file");
    w.Raw(file_json);
  }
  if (!previous_json.empty()) {
    w.Key("previous");
    w.Raw(previous_json);
  }
  w.Key("activation");
  activation.ToJson(w);
  w.EndObject();
}

}  // namespace sv::waf
