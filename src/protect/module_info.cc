/*
 * Converts ProtectModuleInfo to and from JSON. DecodeModuleInfo parses the body, requires an
 * object and reads each known member through helpers. A member that is absent or null leaves its
 * field at the default. A member of the wrong kind returns a protect_module_malformed error, and
 * decoding stops at the first error. ToJson writes the same members back, with stats emitted
 * verbatim.
 */
#include "protect/module_info.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace sv::protect {
namespace {

constexpr std::string_view kMalformed = "protect_module_malformed";

Status ReadString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  // An absent or null member yields an empty optional and leaves out untouched. A wrong kind
  // returns the error.
  auto v = GetString(obj, key, kMalformed);
  if (!v.ok()) return v.status();
  if (v.value()) out = std::move(*v.value());
  return Status::Ok();
}

template <typename T>
Status ReadInteger(const nlohmann::json& obj, std::string_view key, T& out) {
  auto v = GetInteger<T>(obj, key, kMalformed);
  if (!v.ok()) return v.status();
  if (v.value()) out = *v.value();
  return Status::Ok();
}

}  // namespace

void ProtectModuleInfo::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("ini", ini);
  w.Member("php", php);
  w.Member("protect", protect);
  w.Member("sapi", sapi);
  w.Member("config_id", config_id);
  w.Member("server", server);
  // remediation_enabled is written only when true. stats is null when nothing was received;
  // otherwise the stored text is inserted as is.
  w.BoolOmitFalse("remediation_enabled", remediation_enabled);
  w.Member("last_change", last_change);
  w.StringOmitEmpty("status", status);
  w.OptionalMember("uid", uid);
  w.OptionalMember("euid", euid);
  w.Key("stats");
  if (stats_json.empty()) {
    w.Null();
  } else {
    w.Raw(stats_json);
  }
  w.EndObject();
}

Result<ProtectModuleInfo> DecodeModuleInfo(std::string_view body) {
  auto parsed = ParseJson(body, kMalformed);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = parsed.value();
  // A body that is valid JSON but not an object, such as an array or a number, is malformed.
  if (!j.is_object()) return JsonKindError("", "object", j, kMalformed);
  ProtectModuleInfo m;
  RETURN_IF_ERROR(ReadString(j, "ini", m.ini));
  RETURN_IF_ERROR(ReadString(j, "php", m.php));
  RETURN_IF_ERROR(ReadString(j, "protect", m.protect));
  RETURN_IF_ERROR(ReadString(j, "sapi", m.sapi));
  RETURN_IF_ERROR(ReadInteger(j, "config_id", m.config_id));
  RETURN_IF_ERROR(ReadString(j, "server", m.server));
  auto remediation = GetBool(j, "remediation_enabled", kMalformed);
  if (!remediation.ok()) return remediation.error();
  // An absent or null member reads as false.
  m.remediation_enabled = remediation.value().value_or(false);
  RETURN_IF_ERROR(ReadInteger(j, "last_change", m.last_change));
  RETURN_IF_ERROR(ReadString(j, "status", m.status));
  uint32_t id = 0;
  // Checked first because ReadInteger leaves its target untouched when the member is absent or
  // null. Without the check, uid would be set to 0 instead of staying unset. id is shared with
  // euid, but each read overwrites it.
  if (FindMember(j, "uid") != nullptr && !FindMember(j, "uid")->is_null()) {
    RETURN_IF_ERROR(ReadInteger(j, "uid", id));
    m.uid = id;
  }
  if (FindMember(j, "euid") != nullptr && !FindMember(j, "euid")->is_null()) {
    RETURN_IF_ERROR(ReadInteger(j, "euid", id));
    m.euid = id;
  }
  auto stats = GetObject(j, "stats", kMalformed);
  if (!stats.ok()) return stats.error();
  if (stats.value() != nullptr) {
    if (!stats.value()->is_object()) {
      return JsonKindError("stats", "object", *stats.value(), kMalformed);
    }
    // Stored compact, with invalid UTF-8 replaced instead of throwing, so a bad byte inside stats
    // does not fail decoding.
    m.stats_json = stats.value()->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return m;
}

}  // namespace sv::protect
