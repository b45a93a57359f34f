// Feeds arbitrary text to every reader of `iptables -S` output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "firewall/iptables_listing.h"

// Fuzz entry point: reads the input bytes as listing text. It feeds the first line to the line
// parser and the whole text to each listing reader, with one fixed set name and the actions allow,
// block and log. Every result is discarded and it returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace sv::firewall;
  (void)ParseIptablesRuleLine(text.substr(0, text.find('\n')));
  (void)IptablesHasRule(text, "sv.10.k.1.1", "tcp", "DROP");
  (void)IptablesActionForSet(text, "sv.10.k.1.1");
  for (const char* action : {"allow", "block", "log"}) {
    (void)IptablesInsertPosition(text, "sv.10.k.1.1", action);
  }
  return 0;
}
