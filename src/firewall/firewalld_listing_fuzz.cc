// Feeds arbitrary text to every reader of firewall-cmd, ipset and iptables output that the
// firewalld backend uses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "firewall/firewalld_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace sv::firewall;
  for (std::string_view family : {"ipv4", "ipv6"}) {
    for (const DirectRuleFields& rule : DirectRulesContaining(text, family, "--match-set ")) {
      (void)DirectRuleSetName(rule);
      (void)DirectRuleMatchesSet(rule, "sv.10.k.1.1");
      (void)DirectRuleHasField(rule, "lo");
    }
    (void)DirectRulesContaining(text, family, "");
  }
  (void)FirewalldConfigSelectsNftables(text);
  (void)ParseIpsetListing(text);
  (void)ParseIpsetNames(text);
  (void)ActionFromIptablesListing(text, "sv.10.k.1.1");
  return 0;
}
