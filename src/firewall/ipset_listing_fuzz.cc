// Feeds arbitrary text to every reader of ipset output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "firewall/ipset_listing.h"

// Each whole-listing reader runs on the input. The streaming reader is then fed the same lines and
// told to collect entries once "Members:" arrives, so member parsing is reached on that path too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace sv::firewall;
  (void)ParseIpsetHeader(text);
  (void)ParseIpsetEntries(text);
  (void)ParseIpsetNames(text, "sv.");
  sv::firewall::IpsetListReader reader;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    reader.Line(text.substr(0, nl));
    if (reader.members_started()) reader.collect_entries = true;
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  (void)reader.unusable();
  return 0;
}
