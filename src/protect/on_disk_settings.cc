/*
 * Converts the on-disk runtime-protection settings between JSON and RaspOnDiskSettings, derives
 * the loader's directories and include paths, parses octal modes, and assembles the loader text.
 * Decoding runs one Decoder over the top object and another over each of "dir" and "file". Each
 * Decoder keeps only its first type error, and the outer one takes an inner error only when it has
 * none yet, so the error returned is the first one met in member order. Encoding writes members in
 * a fixed order and leaves out optional members that are empty, false or zero, which decode back
 * to those same defaults. Encoding a decoded record therefore gives the same text a second time.
 * BuildRaspLoader takes the include paths as a list, in the form RaspOnDiskIncludes returns.
 */
#include "protect/on_disk_settings.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "visitors/state_file_format.h"

namespace sv::protect {
namespace {

using nlohmann::json;

AgentError OnDiskError(std::string_view text) { return MakeAgentError(kRaspOnDiskError, text); }

// Adds a slash only when it is missing: "/var/lib/x" and "/var/lib/x/" both join with "share" to
// "/var/lib/x/share", and an empty dir gives "/share".
std::string Join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path.append(name);
  return path;
}

// The decoders below return false and set `error` on a member of the wrong kind.
struct Decoder {
  const json& obj;
  // Put in front of the key in error messages: "" at the top level, "dir." or "file." inside a
  // sub-object.
  std::string where;
  std::optional<AgentError> error;

  // Later failures are dropped, so the message names the earliest bad member this decoder saw.
  void Fail(std::string_view key, std::string_view want, const json& got) {
    if (!error) {
      error = OnDiskError("on_disk " + where + std::string(key) + ": want " + std::string(want) +
                          ", got " + std::string(JsonKindName(got)));
    }
  }
  // Absent members and JSON null both give nullptr, so the target field keeps its default.
  const json* Find(std::string_view key) {
    const json* m = FindMember(obj, key);
    return m == nullptr || m->is_null() ? nullptr : m;
  }
  void String(std::string_view key, std::string& out) {
    if (const json* m = Find(key)) {
      if (m->is_string()) {
        out = m->get<std::string>();
      } else {
        Fail(key, "string", *m);
      }
    }
  }
  void Bool(std::string_view key, bool& out) {
    if (const json* m = Find(key)) {
      if (m->is_boolean()) {
        out = m->get<bool>();
      } else {
        Fail(key, "boolean", *m);
      }
    }
  }
  void Int(std::string_view key, int64_t& out) {
    if (const json* m = Find(key)) {
      // A non-number and a number the helper cannot convert both fail with the same "integer"
      // message.
      auto v = m->is_number() ? JsonNumberTruncatedToInt64(*m) : std::nullopt;
      if (v) {
        out = *v;
      } else {
        Fail(key, "integer", *m);
      }
    }
  }
  void Raw(std::string_view key, std::string& out) {
    if (const json* m = Find(key)) {
      // Any JSON kind is accepted here, so Raw never fails; the value is dumped compactly, and
      // invalid UTF-8 is replaced instead of throwing.
      out = m->dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  void Policy(RaspOnDiskPolicy& p) {
    String("required_bits_octal", p.required_bits_octal);
    Int("required_owner_uid", p.required_owner_uid);
    Int("required_owner_gid", p.required_owner_gid);
  }
};

void WritePolicy(JsonWriter& w, const RaspOnDiskPolicy& p) {
  w.Member("required_bits_octal", p.required_bits_octal);
  w.Member("required_owner_uid", p.required_owner_uid);
  w.Member("required_owner_gid", p.required_owner_gid);
}

// Empty raw JSON, or an empty object or array, counts as absent.
bool RawIsEmpty(std::string_view raw) {
  // Compares only exact compact text, which matches what Raw's dump produces for null and empty
  // containers.
  return raw.empty() || raw == "null" || raw == "{}" || raw == "[]";
}

}  // namespace

RaspOnDiskPolicy RaspOnDiskSettings::DirectoryPolicy() const {
  RaspOnDiskPolicy p = dir;
  // The stored uid and gid are kept as they are; only an empty mode text becomes "0711".
  if (p.required_bits_octal.empty()) p.required_bits_octal = kDefaultDirectoryMode;
  return p;
}

RaspOnDiskPolicy RaspOnDiskSettings::FilePolicy() const {
  RaspOnDiskPolicy p = file;
  if (p.required_bits_octal.empty()) p.required_bits_octal = kDefaultFileMode;
  return p;
}

std::string RaspOnDiskSettings::LoaderFileName() const {
  return filename.empty() ? std::string(kDefaultLoaderFileName) : filename;
}

// A non-object value is rejected at once. Otherwise every member is tried, and only the first
// error is returned.
Result<RaspOnDiskSettings> DecodeRaspOnDiskSettings(const json& value) {
  if (!value.is_object()) {
    return OnDiskError("on_disk: want object, got " + std::string(JsonKindName(value)));
  }
  RaspOnDiskSettings s;
  Decoder d{value, "", std::nullopt};
  d.Bool("enabled", s.enabled);
  // Pairs each sub-object with its policy and its name field; the name key is "parent_dir" under
  // "dir" and "filename" under "file".
  for (auto [key, policy, name] :
       {std::tuple<const char*, RaspOnDiskPolicy*, std::string*>{"dir", &s.dir, &s.parent_dir},
        {"file", &s.file, &s.filename}}) {
    const json* m = d.Find(key);
    if (m == nullptr) continue;
    if (!m->is_object()) {
      // The error is recorded, and the loop moves on without reading inside the member.
      d.Fail(key, "object", *m);
      continue;
    }
    Decoder inner{*m, std::string(key) + ".", std::nullopt};
    inner.String(std::string_view(key) == "dir" ? "parent_dir" : "filename", *name);
    inner.Policy(*policy);
    // The outer decoder takes the inner error only if it has none, so an earlier top-level error
    // wins.
    if (inner.error && !d.error) d.error = inner.error;
  }
  d.Raw("agent_settings", s.agent_settings_json);
  d.Raw("module_settings", s.module_settings_json);
  d.String("context", s.context);
  d.Bool("stale_opcache_fallback", s.stale_opcache_fallback);
  d.Int("assert_interval_secs", s.assert_interval_secs);
  d.Int("last_assertion", s.last_assertion);
  d.Bool("is_valid", s.is_valid);
  if (d.error) return *d.error;
  return s;
}

// "dir" and "file" are always written with all three policy members. Optional members are left
// out, and they decode back to the same defaults.
std::string EncodeRaspOnDiskSettings(const RaspOnDiskSettings& s) {
  JsonWriter w;
  w.BeginObject();
  w.Member("enabled", s.enabled);
  w.Key("dir");
  w.BeginObject();
  w.Member("parent_dir", s.parent_dir);
  WritePolicy(w, s.dir);
  w.EndObject();
  w.Key("file");
  w.BeginObject();
  w.Member("filename", s.filename);
  WritePolicy(w, s.file);
  w.EndObject();
  // Raw text is copied unchanged. An "{}" or "null" read by Raw is dropped here and decodes back
  // as an empty string, which then encodes the same way.
  if (!RawIsEmpty(s.agent_settings_json)) w.RawMember("agent_settings", s.agent_settings_json);
  if (!RawIsEmpty(s.module_settings_json)) w.RawMember("module_settings", s.module_settings_json);
  w.StringOmitEmpty("context", s.context);
  w.BoolOmitFalse("stale_opcache_fallback", s.stale_opcache_fallback);
  w.IntOmitZero("assert_interval_secs", s.assert_interval_secs);
  w.IntOmitZero("last_assertion", s.last_assertion);
  w.Member("is_valid", s.is_valid);
  w.EndObject();
  return w.Take();
}

// Accepts only digits 0 to 7, with no sign or prefix, and allows leading zeros. The bound is
// checked after every digit: "10000" gives 1, 8, 64, 512, 4096 and fails at the fifth digit,
// because 07777 is 4095.
Result<mode_t> ParseOctalMode(std::string_view text) {
  if (text.empty()) return OnDiskError("empty octal string");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') {
      return OnDiskError("strconv.ParseUint: parsing \"" + std::string(text) +
                         "\": invalid syntax");
    }
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > 07777) return OnDiskError("octal \"" + std::string(text) + "\" exceeds 07777");
  }
  return static_cast<mode_t>(v);
}

std::string RaspOnDiskParentDirectory(const RaspOnDiskSettings& s,
                                      const std::string& state_directory) {
  if (!s.parent_dir.empty()) return s.parent_dir;
  // Without a parent_dir or a state directory, the result is "/var/lib/sorvel-agent/share".
  return Join(state_directory.empty() ? "/var/lib/sorvel-agent/" : state_directory, "share");
}

std::string RaspOnDiskFullDirectory(const RaspOnDiskSettings& s,
                                    const std::string& state_directory) {
  return Join(RaspOnDiskParentDirectory(s, state_directory), kRaspDirectoryName);
}

std::string RaspOnDiskStagingDirectory(const RaspOnDiskSettings& s,
                                       const std::string& state_directory) {
  return Join(RaspOnDiskParentDirectory(s, state_directory), kRaspStagingDirectoryName);
}

std::vector<std::string> RaspOnDiskIncludes(bool visitor_enabled, bool user_enabled,
                                            const RaspOnDiskSettings& s,
                                            const std::string& state_directory) {
  std::vector<std::string> out;
  const std::string dir = RaspOnDiskFullDirectory(s, state_directory);
  // The visitor file always comes before the user file when both are enabled.
  if (visitor_enabled) out.push_back(Join(dir, kVisitorStateFileName));
  if (user_enabled) out.push_back(Join(dir, kUserStateFileName));
  return out;
}

Result<std::string> BuildRaspLoader(std::string_view rasp_code_base64,
                                    std::string_view module_settings_json,
                                    const std::vector<std::string>& includes) {
  // Checked before decoding; module settings of "null", "{}" or "[]" count as empty here.
  if (rasp_code_base64.empty() || RawIsEmpty(module_settings_json)) {
    return OnDiskError("rasp code or settings empty");
  }
  auto decoded = Base64Decode(rasp_code_base64);
  if (!decoded.ok()) {
    return OnDiskError("rasp code base64 decode failed: " + decoded.error().details);
  }
  std::string code = std::move(decoded).value();
  JsonWriter agent;
  agent.BeginObject();
  agent.Key("includes");
  agent.StringArray(includes);
  agent.EndObject();
  if (!agent.status().ok()) return OnDiskError("rasp agent settings could not be serialised");
  // Judging by the tests, a single quote becomes \' and each backslash is doubled, inside
  // surrounding quotes.
  const std::string cloud_literal = visitors::PhpSingleQuoted(module_settings_json);
  const std::string agent_literal = visitors::PhpSingleQuoted(agent.Take());
  // The placeholders include their quotes, so the quoted literal replaces the whole quoted token.
  constexpr std::string_view kCloud = "'{{CLOUD_SETTINGS}}'";
  constexpr std::string_view kAgent = "'{{AGENT_SETTINGS}}'";
  // Only the first occurrence is replaced. A missing placeholder leaves the code unchanged and is
  // not an error.
  if (size_t at = code.find(kCloud); at != std::string::npos) {
    code.replace(at, kCloud.size(), cloud_literal);
  }
  if (size_t at = code.find(kAgent); at != std::string::npos) {
    code.replace(at, kAgent.size(), agent_literal);
  }
  return code;
}

}  // namespace sv::protect
