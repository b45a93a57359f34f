// Fuzz target: received JSON through the reading helpers and back out through JsonWriter.
// Run with scripts/fuzz.sh (libFuzzer, clang); the test build replays its seed corpus.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = sv::ParseJson(text);
  if (!parsed.ok()) return 0;
  const nlohmann::json& j = parsed.value();
  for (const char* key : {"a", "key", "epoch", "path"}) {
    (void)sv::GetString(j, key).ok();
    (void)sv::GetBool(j, key).ok();
    (void)sv::GetDouble(j, key).ok();
    (void)sv::GetObject(j, key).ok();
    (void)sv::GetArray(j, key).ok();
    (void)sv::GetInteger<int64_t>(j, key).ok();
    (void)sv::GetInteger<uint32_t>(j, key).ok();
    if (const auto* m = sv::FindMember(j, key)) (void)sv::JsonNumberTruncatedToInt64(*m);
  }
  // What we write back must parse again (unless it was too deep to write).
  sv::JsonWriter w;
  w.Json(j);
  if (w.status().ok() && !nlohmann::json::accept(w.str())) __builtin_trap();
  return 0;
}
