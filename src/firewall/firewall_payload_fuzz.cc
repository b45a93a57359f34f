// Feeds arbitrary JSON documents to the firewall payload parser and the normaliser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "firewall/firewall_config.h"
#include "firewall/set_name.h"

// Input that is not JSON or not a valid payload returns at once. Each directive of the normalised
// config then passes through the set-name, action and family helpers, and the results are
// discarded, so only crashes or sanitizer reports surface.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sv::Result<nlohmann::json> doc = sv::ParseJson(text);
  if (!doc.ok()) return 0;
  sv::Result<sv::firewall::ParsedPayload> parsed = sv::firewall::ParseFirewallPayload(doc.value());
  if (!parsed.ok()) return 0;
  sv::firewall::FirewallConfig n = sv::firewall::Normalized(parsed.value().config);
  for (const auto& d : n.directives) {
    (void)sv::firewall::BuildSetName(d.priority, d.key, d.version);
    (void)sv::firewall::NormalizeAction(d.action);
    (void)sv::firewall::FamiliesForRemoval(d.family);
  }
  (void)n.flood_protection.ThresholdForPort(443);
  return 0;
}
