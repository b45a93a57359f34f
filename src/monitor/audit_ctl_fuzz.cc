// Fuzzes the parser of `auditctl -s` output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitor/audit_ctl.h"

// Feeds arbitrary bytes to ParseAuditStatus and traps when a parsed name is empty or holds a
// newline, or a value holds a newline, since each pair must come from a single line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed =
      sv::monitor::ParseAuditStatus(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [name, value] : parsed) {
    if (name.empty() || name.find('\n') != std::string::npos) __builtin_trap();
    if (value.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
