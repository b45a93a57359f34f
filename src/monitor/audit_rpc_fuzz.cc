// Fuzzes the JSON-RPC framing: the frame scanner, fed whole and byte by byte, must agree, and a
// frame it accepts is handed to the JSON parser as the server does.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "monitor/audit_rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = sv::monitor::FindRpcFrameEnd(text);
  sv::monitor::RpcFrameScanner scanner;
  bool agreed = false;
  for (size_t i = 1; i <= text.size(); ++i) {
    auto step = scanner.Scan(text.substr(0, i));
    if (!step.ok() || step.value().length != 0) {
      if (whole.ok() != step.ok()) __builtin_trap();
      if (whole.ok() && whole.value().length != step.value().length) __builtin_trap();
      agreed = true;
      break;
    }
  }
  if (!agreed && whole.ok() && whole.value().length != 0) __builtin_trap();
  if (whole.ok() && whole.value().length > 0) {
    if (whole.value().length > text.size()) __builtin_trap();
    try {
      const auto parsed = nlohmann::json::parse(text.substr(0, whole.value().length));
      (void)parsed;
    } catch (const nlohmann::json::exception&) {
    }
  }
  return 0;
}
