// Fuzz target for the checks of an upgrade command's source URL and digest (outside input from
// the cloud): whatever is accepted is an https URL whose host, up to the first "/", is one of
// the allowed hosts, and a digest that is safe to use as a path component.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/task_upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> hosts = {"packages.sorvel.io", "a"};
  if (sv::commands::isValidSourceUrl(input, hosts)) {
    std::string lower(input);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.starts_with("https://")) __builtin_trap();
    const std::string_view rest = std::string_view(lower).substr(8);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) __builtin_trap();
    const std::string host(rest.substr(0, slash));
    if (host != hosts[0] && host != hosts[1]) __builtin_trap();
  }
  if (sv::commands::IsSourceSha256(input)) {
    if (input.find('/') != std::string_view::npos || input.find('.') != std::string_view::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
