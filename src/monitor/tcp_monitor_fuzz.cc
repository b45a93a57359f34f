// Fuzzes the parsers of the kernel's TCP tables.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitor/tcp_monitor_table.h"

// Feeds arbitrary bytes to both parsers and traps, so the fuzzer reports a crash, whenever a
// parsed connection has an empty state field.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& c : sv::monitor::ReadTCPConnections(text)) {
    if (c.state.empty()) __builtin_trap();
  }
  (void)sv::monitor::ParseProcAddress(text);
  return 0;
}
