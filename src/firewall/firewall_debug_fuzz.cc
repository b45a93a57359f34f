// Feeds arbitrary text to every parser of the firewall debug snapshot (rule dumps, the
// conntrack statistics, csf.conf, /proc/net/tcp rows) and of the shadow check's allow entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "firewall/allow_shadowing.h"
#include "firewall/firewall_debug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace sv::firewall;
  (void)CountDumpRules(text, text.substr(text.size() / 2), text);
  (void)ParseConntrackStat(text);
  (void)ParseCsfSettings(text);
  PortStateTally tally;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    tally.AddRow(text.substr(pos, end - pos));
    pos = end + 1;
  }
  (void)tally.Busiest(20);
  size_t space = text.find(' ');
  if (space != std::string_view::npos) {
    (void)AllowEntryCovers(text.substr(0, space), text.substr(space + 1));
  }
  return 0;
}
