// Feeds arbitrary text to every reader of nft output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "firewall/nft_listing.h"

// Results are thrown away, since only crashes and sanitizer reports from the readers matter here;
// ParseNftDuration sees at most the first 64 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view spans exactly `size` bytes, so the input needs no terminator.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace sv::firewall;
  (void)ParseNftDuration(text.substr(0, 64));
  (void)TablesListingHasTable(text, "inet", "sorvel_agent");
  // The chain and set lookups run only on a table block found in the input, as the tests do with a
  // ruleset listing.
  if (auto table = NftBlock(text, {"table", "inet", "sorvel_agent"})) {
    (void)NftBlock(*table, {"chain", "sorvel_agent_input"});
    (void)NftBlock(*table, {"set", "sv.10.k.1.1"});
  }
  (void)ParseNftSetElements(text);
  (void)ParseNftSetTTL(text);
  (void)ParseNftSetDescriptors(text, "sv.");
  (void)ParseNftTableSnapshot(text, "sv.", SnapshotOptions{true, {}});
  (void)ChainHasSelfExclusion(text);
  (void)RuleHandlesForSet(text, "ip", "sv.10.k.1.1", "drop");
  (void)ActionFromChain(text, "ip6", "sv.10.k.1.1");
  (void)FindInsertHandle(text, "sv.10.k.1.1", "block");
  return 0;
}
