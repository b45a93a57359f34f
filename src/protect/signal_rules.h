// Signal rules: the cloud's list of patterns (the `signal_rules` member of the `protect`
// settings group) that block or sample signals, compiled once per settings change and matched
// against every signal.
//
// A rule needs an id (at most 64 bytes, unique), an action ("block", or "sample" with a rate in
// [0, 1], 1 when absent), at least one of the flags self_deletion, self_mutation, high_risk and
// high_mutation, and a path expression (at most 512 bytes, RE2, searched unanchored). At most 16
// rules. A list that does not compile is refused whole with the first error; the error texts
// reach the cloud as the cause of a failed settings command.
//
// SignalRuleSet holds the current compiled list and the settings it came from behind one
// pointer, replaced whole: matching takes the pointer and never waits for a change.
//
// Thread safety: SignalRuleSet may be used from any thread; the rest are plain values and pure
// functions.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/shared_slot.h"
#include "protect/signal_message.h"

namespace sv::protect {

inline constexpr size_t kMaxSignalRules = 16;
inline constexpr size_t kMaxSignalRuleIdBytes = 64;
inline constexpr size_t kMaxSignalRulePathRegexBytes = 512;

struct SignalRule {
  std::string id;
  std::string action;
  std::optional<float> sample_rate;
  std::vector<std::string> flags;
  std::string path_regex;
  std::string sapi;
  std::string intercepted_function;
};

// `SignalRulesSettings`.
struct SignalRulesSettings {
  std::optional<bool> enabled;  // absent means enabled
  std::string state_hash;
  std::vector<SignalRule> rules;

  bool Enabled() const { return enabled.value_or(true); }
};

// Errors: "signal_rules payload: <json error>", code "signal_rules_failed".
Result<SignalRulesSettings> DecodeSignalRulesSettings(const nlohmann::json& payload);

enum class SignalRuleMode : int { kBlock = 1, kSample = 2 };

struct CompiledSignalRule {
  std::string id;
  SignalRuleMode mode = SignalRuleMode::kBlock;
  float sample_rate = 0;
  bool self_deletion = false;
  bool self_mutation = false;
  bool high_risk = false;
  bool high_mutation = false;
  std::string sapi;
  std::string intercepted_function;
  std::shared_ptr<const RE2> path_regex;
};

// Receives unknown flags: (rule id, "invalid flag \"x\""). May be empty.
using UnknownFlagSink = std::function<void(std::string_view rule_id, std::string_view error)>;

// Errors carry the code "signal_rules_failed" and the exact text as details.
Result<std::vector<CompiledSignalRule>> CompileSignalRules(const std::vector<SignalRule>& rules,
                                                           const UnknownFlagSink& unknown_flag);

// What the matcher needs of a signal and of the settings.
struct SignalRuleInput {
  const SignalFromProtect* signal = nullptr;
  std::string path;  // the cleaned path, or the raw path when that is empty
  int64_t mod_high_risk_count = 0;
};

class SignalRuleSet {
 public:
  struct State {
    SignalRulesSettings settings;
    std::vector<CompiledSignalRule> rules;
  };

  SignalRuleSet() : state_(std::make_shared<const State>()) {}

  // `applySignalRules`: decodes and compiles `payload`; on success the new rules and settings
  // replace the old ones, on failure nothing changes and the error is returned.
  Status Apply(const nlohmann::json& payload, const UnknownFlagSink& unknown_flag = {});

  std::shared_ptr<const State> Current() const { return state_.load(); }

  // `matchSignalRule`: the first rule that matches, or null. `excluded` is the target-exclusion
  // test for the path (true: the path is never matched).
  static const CompiledSignalRule* Match(const State& state, const SignalRuleInput& input,
                                         const std::function<bool(std::string_view)>& excluded);

 private:
  SharedSlot<const State> state_;
};

}  // namespace sv::protect
