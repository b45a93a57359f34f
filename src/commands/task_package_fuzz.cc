// Fuzz target: command packages as the cloud or the command-queue directory delivers them,
// through the decoder, the echo redaction and back out through the response writer.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
// Properties: no crash or sanitizer report; a decoded command's raw trace is a substring of the
// input; an echo copy holds the redaction text in place of the storage secret and token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/fake_clock.h"
#include "commands/task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const sv::FakeClock clock;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sv::commands::DecodedPackage d = sv::commands::DecodeTaskPackage(text);
  for (const sv::commands::TaskObj& t : d.package.commands) {
    if (!t.raw_trace.empty() && text.find(t.raw_trace) == std::string_view::npos) std::abort();
    if (t.settings && t.settings->is_object()) {
      auto s3 = t.settings->find("s3");
      if (s3 != t.settings->end() && s3->is_object()) {
        // The echo's own secret members hold the redaction text (the same value under another
        // member name is no secret of the store's).
        const auto echo = nlohmann::json::parse(t.echo, nullptr, false);
        if (echo.is_object() && echo.contains("settings") && echo["settings"].is_object() &&
            echo["settings"].contains("s3") && echo["settings"]["s3"].is_object()) {
          const auto& echoed = echo["settings"]["s3"];
          for (const char* member : {"secret_key", "agent_token"}) {
            if (s3->contains(member) && echoed.contains(member) &&
                echoed[member] != sv::commands::kRedacted) {
              std::abort();
            }
          }
        }
      }
    }
    sv::commands::TaskResponse r = sv::commands::NewTaskResponse(t, clock);
    sv::JsonWriter w;
    w.Value(r);
    w.Value(t);
  }
  return 0;
}
