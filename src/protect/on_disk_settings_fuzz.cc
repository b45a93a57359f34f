// Feeds arbitrary bytes to the on-disk settings decoder (as JSON from the cloud), the octal mode
// parser and the loader builder. A decoded record must encode to JSON that decodes to the same
// encoding, and a parsed mode never exceeds 07777.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "protect/on_disk_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sv::protect;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto mode = ParseOctalMode(input); mode.ok() && mode.value() > 07777) __builtin_trap();
  const size_t cut = input.find('\n');
  if (cut != std::string_view::npos) {
    (void)BuildRaspLoader(input.substr(0, cut), input.substr(cut + 1), {"/a/svvisitors.php"});
  }
  auto parsed = sv::ParseJson(input);
  if (!parsed.ok()) return 0;
  auto decoded = DecodeRaspOnDiskSettings(parsed.value());
  if (!decoded.ok()) return 0;
  const std::string once = EncodeRaspOnDiskSettings(decoded.value());
  auto again = sv::ParseJson(once);
  if (!again.ok()) __builtin_trap();
  auto redecoded = DecodeRaspOnDiskSettings(again.value());
  if (!redecoded.ok() || EncodeRaspOnDiskSettings(redecoded.value()) != once) __builtin_trap();
  (void)RaspOnDiskFullDirectory(decoded.value(), "/var/lib/sorvel-agent/");
  (void)ParseOctalMode(decoded.value().FilePolicy().required_bits_octal);
  return 0;
}
