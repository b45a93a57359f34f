// Feeds arbitrary text to the connection-table parsers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "firewall/flood_proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace sv::firewall;
  (void)ParseProcAddress(text);
  // ToString runs on each decoded result so inet_ntop is exercised as well.
  if (auto decoded = DecodeProcAddress(text)) (void)decoded->first.ToString();
  size_t start = 0;
  // Using <= means empty input, and the empty tail after a final newline, are each parsed as one
  // empty line; start then passes the size and the loop ends.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (auto row = ParseEstablishedRow(text.substr(start, nl - start)))
      (void)row->remote.ToString();
    start = nl + 1;
  }
  return 0;
}
