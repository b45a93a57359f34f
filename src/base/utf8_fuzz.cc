// Fuzz target: UTF-8 checks and both repairs, checked against each other and against
// nlohmann's own UTF-8 validation.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool valid = sv::IsValidUtf8(in);
  const std::string runs = sv::ToValidUtf8(in);
  const std::string bytes = sv::ReplaceInvalidUtf8Bytes(in);
  if (!sv::IsValidUtf8(runs) || !sv::IsValidUtf8(bytes)) __builtin_trap();
  if (valid && (runs != in || bytes != in)) __builtin_trap();
  if (!valid && runs == in) __builtin_trap();
  // An independent validator: nlohmann rejects a JSON string holding invalid UTF-8.
  if (in.find_first_of(std::string_view("\"\\\0", 3)) == std::string_view::npos) {
    bool control = false;
    for (unsigned char c : in) control |= c < 0x20;
    if (!control && nlohmann::json::accept("\"" + std::string(in) + "\"") != valid)
      __builtin_trap();
  }
  return 0;
}
