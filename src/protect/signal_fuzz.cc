// Feeds arbitrary bytes to the signal decoder and the path views built from a decoded signal, and,
// as a `signal_rules` payload, to the rule decoder, compiler and matcher.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "protect/signal_message.h"
#include "protect/signal_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sv::protect;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto signal = DecodeSignal(input);
  if (signal.ok()) {
    const SignalFromProtect& s = signal.value();
    const std::string cleaned = CleanedFilepath(s);
    (void)CagefsFilepath(cleaned.empty() ? s.path : cleaned, s.cwd);
    // What is encoded decodes to the same signal.
    auto again = DecodeSignal(s.ToJsonText());
    if (!again.ok() || again.value().ToJsonText() != s.ToJsonText()) __builtin_trap();
    (void)EncodeSignalReply(2, {}, s.trace);
  }
  const nlohmann::json payload = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return 0;
  SignalRuleSet rules;
  if (rules.Apply(payload).ok() && signal.ok()) {
    SignalRuleInput in{
        .signal = &signal.value(), .path = signal.value().path, .mod_high_risk_count = 0};
    (void)SignalRuleSet::Match(*rules.Current(), in, {});
  }
  return 0;
}
