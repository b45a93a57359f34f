/*
 * Decodes the extension's JSON bodies into the records of the header and encodes activations and
 * runtime-protection items for the cloud. Every decoder chains small readers that leave a field at
 * its default when the member is absent or null, and that stop at the first error, which carries
 * the caller's code. Encoders write through a JsonWriter. BeginProtectBatch opens the envelope and
 * its items array, and EncodeRaspItemsMessage writes the items and closes both in order.
 */
#include "protect/direct_message.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "cloud/envelope.h"

namespace sv::protect {
namespace {

using nlohmann::json;

// Overwrites out only when GetString found a value, so an absent or null member keeps the default.
Status ReadString(const json& obj, std::string_view key, std::string& out, std::string_view code) {
  auto v = GetString(obj, key, code);
  if (!v.ok()) return v.status();
  if (v.value()) out = std::move(*v.value());
  return Status::Ok();
}

// Same pattern for integers; GetInteger reports a value outside T's range as an error.
template <typename T>
Status ReadInt(const json& obj, std::string_view key, T& out, std::string_view code) {
  auto v = GetInteger<T>(obj, key, code);
  if (!v.ok()) return v.status();
  if (v.value()) out = *v.value();
  return Status::Ok();
}

// A body that parses but is not an object, such as "[1]", is an error naming the kind it found.
Result<json> ParseObject(std::string_view text, std::string_view code) {
  auto parsed = ParseJson(text, code);
  if (!parsed.ok()) return parsed.error();
  if (!parsed.value().is_object()) {
    return MakeAgentError(code, "json: cannot unmarshal " +
                                    std::string(JsonKindName(parsed.value())) + " into an object");
  }
  return std::move(parsed).value();
}

Result<ProtectSignalContext> DecodeContext(const json& c, std::string_view code) {
  ProtectSignalContext out;
  Status s = ReadString(c, "sha256", out.sha256, code);
  if (s.ok()) s = ReadInt(c, "size", out.size, code);
  if (s.ok()) s = ReadInt(c, "mode", out.mode, code);
  if (s.ok()) s = ReadInt(c, "ctime", out.ctime, code);
  if (s.ok()) s = ReadInt(c, "mtime", out.mtime, code);
  if (!s.ok()) return s.error();
  // Read as uint32_t, so a negative or larger uid or gid is an error.
  for (auto [key, slot] : {std::pair{"uid", &out.uid}, std::pair{"gid", &out.gid}}) {
    auto v = GetInteger<uint32_t>(c, key, code);
    if (!v.ok()) return v.error();
    *slot = v.value();
  }
  return out;
}

}  // namespace

std::string_view ActivationActionText(int64_t action) {
  switch (action) {
    case 0:
      return "none";
    case 1:
      return "logged";
    case 2:
      return "blocked";
    default:
      return "";
  }
}

// path, action, count, start and end are always written; the other strings, pid and context are
// left out when empty, zero or unset.
void ProtectActivationMsg::ToJson(JsonWriter& w, int64_t backtrace_size_limit) const {
  w.BeginObject();
  w.Member("path", path);
  w.StringOmitEmpty("url", url);
  w.StringOmitEmpty("ip", ip);
  w.IntOmitZero("pid", pid);
  w.Member("action", ActivationActionText(action));
  w.Member("count", static_cast<int64_t>(count));
  w.Member("start", start);
  w.Member("end", end);
  WriteCutBacktrace(w, backtrace, backtrace_size_limit);
  if (context) w.Member("context", *context);
  w.StringOmitEmpty("user_agent", user_agent);
  w.StringOmitEmpty("referrer", referrer);
  w.StringOmitEmpty("cwd", cwd);
  w.StringOmitEmpty("php", php);
  w.StringOmitEmpty("sapi", sapi);
  w.StringOmitEmpty("protect", protect);
  w.StringOmitEmpty("request_id", request_id);
  // Inserted as JSON text rather than as a quoted string.
  w.RawOmitEmpty("rasp", rasp);
  w.EndObject();
}

Result<ProtectActivationMsg> DecodeActivation(std::string_view body, std::string_view code) {
  auto parsed = ParseObject(body, code);
  if (!parsed.ok()) return parsed.error();
  const json& j = parsed.value();
  ProtectActivationMsg m;
  Status s = Status::Ok();
  // Once s holds an error, the remaining reads are skipped and that first error is returned.
  for (auto [key, slot] :
       {std::pair{"path", &m.path}, std::pair{"url", &m.url}, std::pair{"ip", &m.ip},
        std::pair{"user_agent", &m.user_agent}, std::pair{"referrer", &m.referrer},
        std::pair{"cwd", &m.cwd}, std::pair{"php", &m.php}, std::pair{"sapi", &m.sapi},
        std::pair{"protect", &m.protect}, std::pair{"request_id", &m.request_id}}) {
    if (s.ok()) s = ReadString(j, key, *slot, code);
  }
  if (s.ok()) s = ReadInt(j, "pid", m.pid, code);
  if (s.ok()) s = ReadInt(j, "action", m.action, code);
  if (s.ok()) s = ReadInt(j, "count", m.count, code);
  if (s.ok()) s = ReadInt(j, "start", m.start, code);
  if (s.ok()) s = ReadInt(j, "end", m.end, code);
  if (!s.ok()) return s.error();
  auto bt = GetArray(j, "backtrace", code);
  if (!bt.ok()) return bt.error();
  // Left null when absent, which WriteCutBacktrace then skips.
  if (bt.value() != nullptr) m.backtrace = *bt.value();
  auto ctx = GetObject(j, "context", code);
  if (!ctx.ok()) return ctx.error();
  if (ctx.value() != nullptr) {
    // A present context that is not an object fails under the caller's code.
    if (!ctx.value()->is_object()) return JsonKindError("context", "object", *ctx.value(), code);
    auto c = DecodeContext(*ctx.value(), code);
    if (!c.ok()) return c.error();
    m.context = std::move(c).value();
  }
  // Any non-null kind is kept as its dump; {"rasp":"x"} stores "\"x\"", which DecodeDirectPeek
  // later rejects as not an object.
  if (const json* r = FindMember(j, "rasp"); r != nullptr && !r->is_null()) m.rasp = r->dump();
  return m;
}

Result<DirectPeek> DecodeDirectPeek(std::string_view rasp) {
  constexpr std::string_view kCode = "protect_rasp_direct_peek_invalid";
  // Empty means the activation had no rasp member.
  if (rasp.empty()) return MakeAgentError(kCode, "no direct request");
  auto parsed = ParseObject(rasp, kCode);
  if (!parsed.ok()) return parsed.error();
  DirectPeek p;
  Status s = ReadString(parsed.value(), "version", p.version, kCode);
  if (s.ok()) s = ReadString(parsed.value(), "action", p.action, kCode);
  if (!s.ok()) return s.error();
  // Absent or null members leave these empty, so this check also rejects missing ones.
  if (p.version.empty() || p.action.empty()) {
    return MakeAgentError(kCode, "empty version or action");
  }
  // Copied whatever its kind; each payload decoder checks the kind itself.
  if (const json* pl = FindMember(parsed.value(), "payload"); pl != nullptr) p.payload = *pl;
  return p;
}

Result<DetectionPayload> DecodeDetectionPayload(const json& payload) {
  constexpr std::string_view kCode = "protect_rasp_direct_invalid_activation";
  if (!payload.is_object()) return JsonKindError("payload", "object", payload, kCode);
  DetectionPayload d;
  Status s = ReadString(payload, "action", d.action, kCode);
  if (s.ok()) s = ReadString(payload, "visitor_id", d.visitor_id, kCode);
  if (!s.ok()) return s.error();
  // Reads nested members: {"rule":{"id":"r1"}} sets rule_id to "r1" and leaves file_owner empty,
  // because an absent object is skipped.
  for (auto [key, member, slot] :
       {std::tuple{"rule", "id", &d.rule_id}, std::tuple{"file", "owner", &d.file_owner}}) {
    auto obj = GetObject(payload, key, kCode);
    if (!obj.ok()) return obj.error();
    if (obj.value() == nullptr) continue;
    if (!obj.value()->is_object()) return JsonKindError(key, "object", *obj.value(), kCode);
    if (Status r = ReadString(*obj.value(), member, *slot, kCode); !r.ok()) return r.error();
  }
  auto ips = GetArray(payload, "related_ips", kCode);
  if (!ips.ok()) return ips.error();
  if (ips.value() != nullptr) {
    // The first non-string element fails the whole decode; no partial list is returned.
    for (const json& ip : *ips.value()) {
      if (!ip.is_string()) return JsonKindError("related_ips", "string", ip, kCode);
      d.related_ips.push_back(ip.get<std::string>());
    }
  }
  return d;
}

Result<StateRequestPayload> DecodeStateRequest(const json& payload) {
  constexpr std::string_view kCode = "protect_rasp_state_invalid_request";
  if (!payload.is_object()) return JsonKindError("payload", "object", payload, kCode);
  StateRequestPayload r;
  if (Status s = ReadString(payload, "visitor_id", r.visitor_id, kCode); !s.ok()) return s.error();
  auto keys = GetArray(payload, "keys", kCode);
  if (!keys.ok()) return keys.error();
  if (keys.value() != nullptr) {
    for (const json& k : *keys.value()) {
      if (!k.is_string()) return JsonKindError("keys", "string", k, kCode);
      r.keys.push_back(k.get<std::string>());
    }
  }
  return r;
}

Result<std::string> DecodePerUserRequest(const json& payload) {
  constexpr std::string_view kCode = "protect_rasp_per_user_invalid_request";
  if (!payload.is_object()) return JsonKindError("payload", "object", payload, kCode);
  std::string path;
  // An absent path yields an empty string, not an error.
  if (Status s = ReadString(payload, "path", path, kCode); !s.ok()) return s.error();
  return path;
}

// Never fails: a missing file or owner, or an owner that is not a string, gives "".
std::string GenericPayloadOwner(const json& payload) {
  const json* file = FindMember(payload, "file");
  if (file == nullptr) return "";
  const json* owner = FindMember(*file, "owner");
  return owner != nullptr && owner->is_string() ? owner->get<std::string>() : "";
}

bool ValidVisitorId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Explicit ranges keep the test ASCII-only whatever the locale.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

void RaspItem::ToJson(JsonWriter& w, int64_t backtrace_size_limit) const {
  w.BeginObject();
  // An absent or empty file is left out entirely.
  if (file && !file->IsEmpty()) w.Member("file", *file);
  if (activation) {
    w.Key("activation");
    activation->ToJson(w, backtrace_size_limit);
  }
  w.EndObject();
}

void WriteCutBacktrace(JsonWriter& w, const nlohmann::json& backtrace,
                       int64_t backtrace_size_limit) {
  if (!backtrace.is_array() || backtrace.empty()) return;
  const size_t frames = backtrace.size();
  // Limits of 1 or below become 0, meaning no cut.
  const auto limit = static_cast<size_t>(backtrace_size_limit > 1 ? backtrace_size_limit : 0);
  w.Key("backtrace");
  // Example: 10 frames with limit 4 writes frames 0, 1 and 2, then 9; 3 frames with limit 4 are
  // written whole.
  if (limit > 1 && frames > limit) {
    w.BeginArray();
    for (size_t i = 0; i + 1 < limit; ++i) w.Json(backtrace[i]);
    w.Json(backtrace[frames - 1]);
    w.EndArray();
  } else {
    w.Json(backtrace);
  }
  // Always nonzero here, since empty or non-array backtraces returned earlier; with 10 frames cut
  // to 4 it still reports 10.
  w.IntOmitZero("backtrace_original_size", static_cast<int64_t>(frames));
}

// Leaves the object and its items array open; the caller must end the array, then the object.
void BeginProtectBatch(JsonWriter& w, const std::string& trace_id, int64_t now_ms,
                       std::string_view event_kind) {
  w.BeginObject();
  WriteStampedTimestampMember(w, now_ms);
  Trace trace;
  trace.id = trace_id;
  WriteTraceMember(w, "", &trace);
  WriteAgentMember(w);
  w.Member("event", Event{"protect", std::string(event_kind)});
  w.Key("items");
  w.BeginArray();
}

std::string EncodeRaspItemsMessage(const std::vector<RaspItem>& items, const std::string& trace_id,
                                   int64_t now_ms, int64_t backtrace_size_limit) {
  JsonWriter w;
  BeginProtectBatch(w, trace_id, now_ms, "rasp");
  for (const RaspItem& item : items) item.ToJson(w, backtrace_size_limit);
  w.EndArray();
  w.EndObject();
  return w.str();
}

}  // namespace sv::protect
