// Fuzz target: a downloaded rule-set file through the decoder and back out as the command port's
// reply, and version texts through the comparison. Run with scripts/fuzz.sh 30 zolta_rules_fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "waf/zolta_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = sv::waf::DecodeZoltaRules(text);
  if (rules.ok()) {
    sv::waf::ZoltaRuleStore store;
    store.Load(rules.value());
    // What the module receives must decode to the same rule set.
    auto reply = store.CommandReply(R"({"ruleset_version":""})");
    if (reply.ok() && !sv::waf::SameZoltaVersion("", rules.value().LoadedVersion())) {
      auto again = sv::waf::DecodeZoltaRules(*reply.value());
      if (!again.ok() || again.value().rules.size() != rules.value().rules.size()) __builtin_trap();
    }
  }
  const size_t half = size / 2;
  const bool same = sv::waf::SameZoltaVersion(text.substr(0, half), text.substr(half));
  if (same != sv::waf::SameZoltaVersion(text.substr(half), text.substr(0, half))) __builtin_trap();
  return 0;
}
