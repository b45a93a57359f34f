// Fuzz target: the outside texts the diagnostics report parses (a "debug" command's settings,
// /proc maps, cmdline and socket tables) and the secret scrub over arbitrary documents.
//   scripts/fuzz.sh 30 report_input_fuzz
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "diagnostics/debug_settings.h"
#include "diagnostics/host_sections.h"
#include "diagnostics/proc_sections.h"
#include "diagnostics/secret_scrub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) (void)sv::diagnostics::DecodeDebugSettings(j);
  (void)sv::diagnostics::PhpLibrariesFromMaps(text);
  (void)sv::diagnostics::SplitCmdline(text);
  std::string rows;
  (void)sv::diagnostics::AppendConnectionsJson(text, "tcp6", 0, rows);
  if (!rows.empty() && !nlohmann::json::accept("[" + rows + "]")) __builtin_trap();
  const std::string secret(text.substr(0, std::min<size_t>(8, text.size())));
  std::string scrubbed = sv::diagnostics::ScrubSecrets(text, {secret});
  if (!j.is_discarded() && secret.size() >= sv::diagnostics::kMinScrubbedSecret &&
      !nlohmann::json::accept(scrubbed)) {
    __builtin_trap();
  }
  return 0;
}
