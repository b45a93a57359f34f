// Fuzz target: the settings object of a sync command and its resume statistics. Any JSON must
// parse or fail with "invalid_settings"; parsed statistics must serialise to valid JSON.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json_writer.h"
#include "scan/scan_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;
  auto r = sv::scan::ParseScanSettings(&j);
  if (!r.ok()) {
    if (r.error().code != sv::scan::kInvalidSettings) std::abort();
    return 0;
  }
  if (r.value().initial_stats) {
    sv::JsonWriter w;
    w.Value(*r.value().initial_stats);
    if (nlohmann::json::parse(w.Take(), nullptr, false).is_discarded()) std::abort();
  }
  return 0;
}
