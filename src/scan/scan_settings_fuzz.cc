// Fuzz target: the settings object of a sync command and its resume statistics. Any JSON must
// parse or fail with "invalid_settings"; parsed statistics must serialise to valid JSON.
// Build and run (from the source root, with a clang whose library has std::source_location):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     src/scan/scan_settings_fuzz.cc src/scan/scan_settings.cc src/scan/scan_stats.cc \
//     src/core/settings.cc src/core/logging.cc src/base/*.cc \
//     $(pkg-config --cflags --libs re2) -lcrypto -lz -lsnappy -lxxhash -luuid -o
//     /tmp/scan_settings_fuzz
//   /tmp/scan_settings_fuzz -max_total_time=60 -max_len=4096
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
