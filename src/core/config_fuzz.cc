// Fuzz target: the customer configuration file parser. Any input must parse or fail cleanly;
// on success every scan base path is absolute with a trailing "/", carries its compiled
// expression, and no recorded line holds a client secret value.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  sv::ConfigReaderOptions options;
  options.path_exists = [size](const std::string&) { return size % 2 == 0; };
  sv::ConfigReader reader(options);
  auto result = reader.Parse("/fuzz.conf", in);
  if (!result.ok()) return 0;
  const sv::AgentConfig& config = result.value();
  for (const auto& base : config.scan_bases) {
    if (base.path.empty() || base.path.front() != '/' || base.path.back() != '/') std::abort();
    if (base.regex == nullptr) std::abort();
    if (base.exclude_dirs.size() > 1) std::abort();
    (void)base.PathPieces();
  }
  for (const auto& line : config.config.config) {
    std::string_view l = line;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos || l.ends_with('=')) continue;
    std::string_view key = l.substr(0, eq);
    key.remove_prefix(std::min(key.size(), key.find_first_not_of(" \t\v\f\r")));
    key = key.substr(0, key.find_last_not_of(" \t\v\f\r") + 1);
    if (key != "client_secret") continue;
    // Recorded with its value: then that line must not have set the secret.
    sv::ConfigReader alone(options);
    auto single = alone.Parse("/fuzz.conf", std::string(l) + "\nbase=/x\n");
    if (single.ok() && !single.value().client_secret.empty()) std::abort();
  }
  return 0;
}
