/*
 * Decodes the rule-set JSON into ZoltaRules and writes it back out, compares versions by their
 * semantic version when both parse, and keeps in ZoltaRuleStore the encoded rule set and
 * per-process statistics under a shared mutex. Load encodes a rule set once, and CommandReply then
 * answers each module request from that text, from an echo of the request or from the disabled
 * reply, depending on the requested version.
 */
#include "waf/zolta_rules.h"

#include <charconv>
#include <mutex>

#include "base/json_reader.h"

namespace sv::waf {
namespace {

using nlohmann::json;

// A missing key leaves `out` as it is; a single non-string element fails the whole decode.
Status ReadStrings(const json& obj, std::string_view key, std::vector<std::string>& out) {
  ASSIGN_OR_RETURN(const json* list, GetArray(obj, key));
  if (list == nullptr) return Status::Ok();
  for (const json& s : *list) {
    if (!s.is_string()) return JsonKindError(key, "string", s, kJsonDecodeError);
    out.push_back(s.get<std::string>());
  }
  return Status::Ok();
}

// A missing key keeps the field's default; a value of the wrong kind is returned as an error by
// GetString.
Status ReadString(const json& obj, std::string_view key, std::string& out) {
  ASSIGN_OR_RETURN(std::optional<std::string> v, GetString(obj, key));
  if (v) out = std::move(*v);
  return Status::Ok();
}

Status ReadBool(const json& obj, std::string_view key, bool& out) {
  ASSIGN_OR_RETURN(std::optional<bool> v, GetBool(obj, key));
  if (v) out = *v;
  return Status::Ok();
}

Result<ZoltaRule> DecodeRule(const json& r) {
  if (!r.is_object()) return JsonKindError("rules", "object", r, kJsonDecodeError);
  ZoltaRule rule;
  RETURN_IF_ERROR(ReadString(r, "id", rule.id));
  // GetObject gives null when the key is absent; the kind is checked again before the context is
  // copied.
  ASSIGN_OR_RETURN(const json* context, GetObject(r, "context"));
  if (context != nullptr) {
    if (!context->is_object()) {
      return JsonKindError("context", "object", *context, kJsonDecodeError);
    }
    rule.context = *context;
  }
  RETURN_IF_ERROR(ReadString(r, "action", rule.action));
  ASSIGN_OR_RETURN(const json* conditions, GetArray(r, "conditions"));
  // A rule without conditions is returned with an empty list.
  if (conditions == nullptr) return rule;
  for (const json& c : *conditions) {
    if (!c.is_object()) return JsonKindError("conditions", "object", c, kJsonDecodeError);
    ZoltaCondition cond;
    RETURN_IF_ERROR(ReadStrings(c, "inputs", cond.inputs));
    RETURN_IF_ERROR(ReadString(c, "operator", cond.op));
    RETURN_IF_ERROR(ReadStrings(c, "value", cond.value));
    rule.conditions.push_back(std::move(cond));
  }
  return rule;
}

void WriteStrings(JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// The defaulted equality compares the prerelease text as well, so 1.0.0-rc and 1.0.0 differ; build
// metadata is never stored.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  bool operator==(const SemVer&) const = default;
};

bool ParseNumber(std::string_view s, uint64_t& out) {
  // Rejects empty text and leading zeros, so "01" fails and "0" passes; the check that every
  // character was consumed rejects trailing text.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool IsIdentifierText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  // Only letters, digits, '-' and '.' are allowed, with no dot at either end and no empty part
  // between two dots.
  return s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos;
}

std::optional<SemVer> ParseSemVer(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    if (!IsIdentifierText(s.substr(plus + 1))) return std::nullopt;
    s = s.substr(0, plus);
  }
  SemVer v;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (!IsIdentifierText(v.pre)) return std::nullopt;
    s = s.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t i = 0;
  while (true) {
    if (i == 3) return std::nullopt;
    const size_t dot = s.find('.');
    if (!ParseNumber(s.substr(0, dot), *parts[i++])) return std::nullopt;
    if (dot == std::string_view::npos) break;
    s = s.substr(dot + 1);
  }
  return v;
}

}  // namespace

// The "rules" key is left out when empty; a rule's context is written only as a non-empty object,
// and inputs only when present.
void ZoltaRules::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("ruleset_is_current", ruleset_is_current);
  w.Member("version", version);
  w.Member("ruleset_version", ruleset_version);
  if (!rules.empty()) {
    w.Key("rules");
    w.BeginArray();
    for (const ZoltaRule& r : rules) {
      w.BeginObject();
      w.Member("id", r.id);
      if (r.context.is_object() && !r.context.empty()) {
        w.Key("context");
        w.Json(r.context);
      }
      w.Member("action", r.action);
      w.Key("conditions");
      w.BeginArray();
      for (const ZoltaCondition& c : r.conditions) {
        w.BeginObject();
        if (!c.inputs.empty()) {
          w.Key("inputs");
          WriteStrings(w, c.inputs);
        }
        w.Member("operator", c.op);
        w.Key("value");
        WriteStrings(w, c.value);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  }
  w.Member("enabled", enabled);
  w.EndObject();
}

// Any error in any rule fails the whole decode; missing top-level fields keep their defaults.
Result<ZoltaRules> DecodeZoltaRules(std::string_view bytes) {
  ASSIGN_OR_RETURN(json doc, ParseJson(bytes));
  if (!doc.is_object()) return JsonKindError("rules file", "object", doc, kJsonDecodeError);
  ZoltaRules rules;
  RETURN_IF_ERROR(ReadBool(doc, "ruleset_is_current", rules.ruleset_is_current));
  RETURN_IF_ERROR(ReadString(doc, "version", rules.version));
  RETURN_IF_ERROR(ReadString(doc, "ruleset_version", rules.ruleset_version));
  RETURN_IF_ERROR(ReadBool(doc, "enabled", rules.enabled));
  ASSIGN_OR_RETURN(const json* list, GetArray(doc, "rules"));
  if (list != nullptr) {
    rules.rules.reserve(list->size());
    for (const json& r : *list) {
      ASSIGN_OR_RETURN(ZoltaRule rule, DecodeRule(r));
      rules.rules.push_back(std::move(rule));
    }
  }
  return rules;
}

// "v2.0" and "2.0.0" are the same version, while one that parses never equals one that does not;
// two unparsable strings are compared as text.
bool SameZoltaVersion(std::string_view a, std::string_view b) {
  const std::optional<SemVer> va = ParseSemVer(a);
  const std::optional<SemVer> vb = ParseSemVer(b);
  if (va && vb) return *va == *vb;
  if (va || vb) return false;
  return a == b;
}

void ZoltaModuleStatus::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("enabled", enabled);
  w.Member("ruleset_version", ruleset_version);
  w.EndObject();
}

void ZoltaRuleStore::Unload() {
  std::unique_lock lock(mu_);
  loaded_ = false;
  version_ = kZoltaUnloadedVersion;
  encoded_.reset();
}

void ZoltaRuleStore::Load(const ZoltaRules& rules) {
  JsonWriter w;
  w.Value(rules);
  // The encoding is built before the lock is taken, so the exclusive section only swaps values,
  // and readers holding the old pointer keep the old text.
  auto encoded = std::make_shared<const std::string>(w.Take());
  std::unique_lock lock(mu_);
  loaded_ = true;
  version_ = rules.LoadedVersion();
  encoded_ = std::move(encoded);
}

Result<std::shared_ptr<const std::string>> ZoltaRuleStore::CommandReply(
    std::string_view request_bytes) const {
  // A request that does not decode is an error, returned before the lock is taken.
  ASSIGN_OR_RETURN(ZoltaConfigRequest req, DecodeZoltaConfigRequest(request_bytes));
  std::shared_lock lock(mu_);
  if (!loaded_ || !encoded_) return std::make_shared<const std::string>(kZoltaDisabledReply);
  // When the module already has this version, its own request bytes go back as the reply.
  if (SameZoltaVersion(req.ruleset_version, version_)) {
    return std::make_shared<const std::string>(request_bytes);
  }
  return encoded_;
}

ZoltaModuleStatus ZoltaRuleStore::Status() const {
  std::shared_lock lock(mu_);
  return ZoltaModuleStatus{loaded_, version_};
}

bool ZoltaRuleStore::StoreStats(ZoltaProc proc) {
  std::unique_lock lock(mu_);
  // A process already in the table can still be updated when the table is full; only new ones are
  // refused.
  if (stats_.size() >= kMaxStatsProcesses && stats_.count(proc.proc) == 0) return false;
  stats_[proc.proc] = std::move(proc);
  return true;
}

void ZoltaRuleStore::PruneStats(int64_t cutoff_ms) {
  std::unique_lock lock(mu_);
  // Strictly older entries go: one received exactly at the cutoff stays.
  std::erase_if(stats_, [cutoff_ms](const auto& e) { return e.second.received_ms < cutoff_ms; });
}

std::map<int64_t, ZoltaProc> ZoltaRuleStore::Stats() const {
  std::shared_lock lock(mu_);
  // Returns a copy, so callers read it without holding the lock.
  return stats_;
}

}  // namespace sv::waf
