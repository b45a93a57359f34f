// Fuzz target: a traffic datagram or a command request from the companion module, through the
// classification, the message decoders, the roll-up and the command reply. Run with
// scripts/fuzz.sh 30 zolta_traffic_fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "waf/zolta_activations.h"
#include "waf/zolta_messages.h"
#include "waf/zolta_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const sv::waf::TrafficDatagram t = sv::waf::ClassifyTrafficDatagram(text);
  if (t.kind == sv::waf::TrafficKind::kActivation) {
    auto msg = sv::waf::DecodeZoltaActivationMsg(t.body);
    if (msg.ok()) {
      sv::waf::ZoltaActivationRollup rollup;
      rollup.Add(msg.value(), 1);
      rollup.Add(msg.value(), 2);
      sv::waf::ZoltaActivationItem item;
      item.activation = rollup.Take().begin()->second;
      sv::JsonWriter w;
      w.Value(item);
    }
  } else if (t.kind == sv::waf::TrafficKind::kStats) {
    (void)sv::waf::DecodeZoltaProc(t.body).ok();
  }
  static sv::waf::ZoltaRuleStore* store = [] {
    auto* s = new sv::waf::ZoltaRuleStore();
    auto rules = sv::waf::DecodeZoltaRules(R"({"version":"1","ruleset_version":"1.2.3"})");
    if (rules.ok()) s->Load(rules.value());
    return s;
  }();
  (void)store->CommandReply(text).ok();
  return 0;
}
