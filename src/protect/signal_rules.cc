/*
 * Turns the signal_rules settings payload into compiled rules and matches signals against them.
 * DecodeSignalRulesSettings reads enabled, state_hash and the rules array, and every typing error
 * becomes a signal_rules_failed error. CompileSignalRules then validates each rule in order
 * (trimmed id, action and rate, flags, path regex) and stops at the first bad one.
 * SignalRuleSet::Apply stores a new state only after both steps succeed, so a rejected payload
 * leaves the previous rules in force. Match walks the compiled rules in payload order and returns
 * the first for which all the conditions hold.
 */
#include "protect/signal_rules.h"

#include <cmath>
#include <set>

#include "base/json_reader.h"

namespace sv::protect {
namespace {

constexpr std::string_view kRulesFailed = "signal_rules_failed";

// Empty or whitespace-only input gives "", which the compile checks treat as blank.
std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A double-quoted, escaped rendering of `s` for error texts.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      static const char* kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

AgentError RuleError(std::string text) { return MakeAgentError(kRulesFailed, text); }

// Prefixes the getter's details so every decoding failure reads as a payload error under
// kRulesFailed.
AgentError PayloadError(const AgentError& e) {
  return RuleError("signal_rules payload: " + e.details);
}

// Absent string members stay empty and are judged during compilation; an absent sample_rate stays
// unset so compilation can default it.
Result<SignalRule> DecodeRule(const nlohmann::json& j) {
  if (!j.is_object()) return PayloadError(JsonKindError("rules", "object", j, kRulesFailed));
  SignalRule r;
  auto str = [&](std::string_view key, std::string& out) -> Status {
    auto v = GetString(j, key, kRulesFailed);
    if (!v.ok()) return PayloadError(v.error());
    if (v.value()) out = *v.value();
    return Status::Ok();
  };
  RETURN_IF_ERROR(str("id", r.id));
  RETURN_IF_ERROR(str("action", r.action));
  RETURN_IF_ERROR(str("path_regex", r.path_regex));
  RETURN_IF_ERROR(str("sapi", r.sapi));
  RETURN_IF_ERROR(str("intercepted_function", r.intercepted_function));
  auto rate = GetDouble(j, "sample_rate", kRulesFailed);
  if (!rate.ok()) return PayloadError(rate.error());
  if (rate.value()) r.sample_rate = static_cast<float>(*rate.value());
  auto flags = GetArray(j, "flags", kRulesFailed);
  if (!flags.ok()) return PayloadError(flags.error());
  // Absent flags leave the list empty, which compilation rejects because no known flag is set.
  if (flags.value() != nullptr) {
    for (const auto& f : *flags.value()) {
      if (!f.is_string()) return PayloadError(JsonKindError("flags", "string", f, kRulesFailed));
      r.flags.push_back(f.get<std::string>());
    }
  }
  return r;
}

// Strictly greater: a create/mutate count of 5 against a limit of 5 is not high.
bool HighMutation(const SignalFromProtect& s, int64_t mod_high_risk_count) {
  return s.current_create_mutate_count > mod_high_risk_count;
}

}  // namespace

Result<SignalRulesSettings> DecodeSignalRulesSettings(const nlohmann::json& payload) {
  if (!payload.is_object()) {
    return PayloadError(JsonKindError("signal_rules", "object", payload, kRulesFailed));
  }
  SignalRulesSettings s;
  auto enabled = GetBool(payload, "enabled", kRulesFailed);
  if (!enabled.ok()) return PayloadError(enabled.error());
  s.enabled = enabled.value();
  auto hash = GetString(payload, "state_hash", kRulesFailed);
  if (!hash.ok()) return PayloadError(hash.error());
  if (hash.value()) s.state_hash = *hash.value();
  auto rules = GetArray(payload, "rules", kRulesFailed);
  if (!rules.ok()) return PayloadError(rules.error());
  if (rules.value() != nullptr) {
    for (const auto& r : *rules.value()) {
      // The first bad rule fails the whole payload; its error is already wrapped.
      auto rule = DecodeRule(r);
      if (!rule.ok()) return rule.error();
      s.rules.push_back(std::move(rule).value());
    }
  }
  return s;
}

Result<std::vector<CompiledSignalRule>> CompileSignalRules(const std::vector<SignalRule>& rules,
                                                           const UnknownFlagSink& unknown_flag) {
  // The count is checked before any rule is examined.
  if (rules.size() > kMaxSignalRules) {
    return RuleError("too many rules (" + std::to_string(rules.size()) + ", max " +
                     std::to_string(kMaxSignalRules) + ")");
  }
  std::vector<CompiledSignalRule> out;
  std::set<std::string> seen;
  for (const SignalRule& rule : rules) {
    CompiledSignalRule c;
    // Ids are compared after trimming, so " a" and "a" are duplicates.
    c.id = Trim(rule.id);
    if (c.id.empty()) return RuleError("rule id is blank");
    if (c.id.size() > kMaxSignalRuleIdBytes) {
      return RuleError("rule " + c.id + ": id exceeds " + std::to_string(kMaxSignalRuleIdBytes) +
                       " bytes");
    }
    if (!seen.insert(c.id).second) return RuleError("rule " + c.id + ": duplicate id");

    const std::string action = Trim(rule.action);
    // The action is matched without regard to case, but error texts quote the trimmed text as
    // written.
    const std::string action_lower = Lower(action);
    if (action_lower == "block") {
      c.mode = SignalRuleMode::kBlock;
    } else if (action_lower == "sample") {
      c.mode = SignalRuleMode::kSample;
      // An absent rate means 1, so every matching signal is sampled; NaN, infinities, negatives
      // and values above 1 are rejected. Block rules leave their sample_rate unread.
      c.sample_rate = rule.sample_rate.value_or(1.0F);
      if (!std::isfinite(c.sample_rate) || c.sample_rate < 0 || c.sample_rate > 1) {
        return RuleError("rule " + c.id + ": sample_rate must be between 0 and 1");
      }
    } else {
      return RuleError("rule " + c.id + ": invalid action " + Quote(action));
    }

    for (const std::string& raw : rule.flags) {
      const std::string flag = Lower(Trim(raw));
      // Blank flags are skipped. Unknown ones go to the sink when one is given and are otherwise
      // ignored; by themselves they never fail the rule.
      if (flag.empty()) continue;
      if (flag == "self_deletion") {
        c.self_deletion = true;
      } else if (flag == "self_mutation") {
        c.self_mutation = true;
      } else if (flag == "high_risk") {
        c.high_risk = true;
      } else if (flag == "high_mutation") {
        c.high_mutation = true;
      } else if (unknown_flag) {
        unknown_flag(c.id, "invalid flag " + Quote(raw));
      }
    }
    // Match requires at least one set flag to hold, so a rule with none could never match and is
    // rejected here.
    if (!c.self_deletion && !c.self_mutation && !c.high_risk && !c.high_mutation) {
      return RuleError("rule " + c.id +
                       ": flags must include self_deletion, self_mutation, high_risk, or "
                       "high_mutation");
    }

    const std::string pattern = Trim(rule.path_regex);
    if (pattern.empty()) return RuleError("rule " + c.id + ": path_regex is required");
    if (pattern.size() > kMaxSignalRulePathRegexBytes) {
      return RuleError("rule " + c.id + ": path_regex exceeds " +
                       std::to_string(kMaxSignalRulePathRegexBytes) + " bytes");
    }
    RE2::Options options;
    // Compile errors come back in the rule error instead of being logged by RE2.
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) {
      return RuleError("rule " + c.id + ": path_regex does not compile: " + re->error());
    }
    c.path_regex = std::move(re);
    // Left empty, sapi and intercepted_function impose no condition in Match.
    c.sapi = Trim(rule.sapi);
    c.intercepted_function = Trim(rule.intercepted_function);
    out.push_back(std::move(c));
  }
  return out;
}

Status SignalRuleSet::Apply(const nlohmann::json& payload, const UnknownFlagSink& unknown_flag) {
  auto decoded = DecodeSignalRulesSettings(payload);
  if (!decoded.ok()) return decoded.error();
  auto next = std::make_shared<State>();
  next->settings = std::move(decoded).value();
  // When the settings are not enabled, the rules are decoded but not compiled, and Match returns
  // nothing for that state.
  if (next->settings.Enabled()) {
    auto compiled = CompileSignalRules(next->settings.rules, unknown_flag);
    if (!compiled.ok()) return compiled.error();
    next->rules = std::move(compiled).value();
  }
  // Reached only after decoding and any compilation succeed, so the old state stays until a
  // payload is fully accepted.
  state_.store(std::move(next));
  return Status::Ok();
}

const CompiledSignalRule* SignalRuleSet::Match(
    const State& state, const SignalRuleInput& input,
    const std::function<bool(std::string_view)>& excluded) {
  // excluded, when given, can veto the path before any rule is tried; an empty path never matches.
  if (!state.settings.Enabled() || state.rules.empty() || input.signal == nullptr) return nullptr;
  if (input.path.empty() || (excluded && excluded(input.path))) return nullptr;
  const SignalFromProtect& s = *input.signal;
  for (const CompiledSignalRule& rule : state.rules) {
    // A rule's flags are alternatives: a rule flagged self_deletion and high_risk matches a signal
    // that only has current_high_risk_count 1.
    const bool requirement = (rule.self_deletion && s.is_self_deletion) ||
                             (rule.self_mutation && s.is_self_mutation) ||
                             (rule.high_risk && s.current_high_risk_count > 0) ||
                             (rule.high_mutation && HighMutation(s, input.mod_high_risk_count));
    if (!requirement) continue;
    // sapi and intercepted_function are compared exactly, including case.
    if (!rule.sapi.empty() && rule.sapi != s.sapi) continue;
    if (!rule.intercepted_function.empty() && rule.intercepted_function != s.intercepted_function) {
      continue;
    }
    // PartialMatch lets an unanchored pattern match anywhere, so "wp-content" matches
    // "/home/u/wp-content/x.php".
    if (!RE2::PartialMatch(input.path, *rule.path_regex)) continue;
    // The pointer refers into state.rules and is valid only while the caller keeps that state
    // alive.
    return &rule;
  }
  return nullptr;
}

}  // namespace sv::protect
