// Fuzz target: the document of a settings command, applied to a settings record with every group
// the record models. Whatever the JSON, each group is applied or refused on its own without a
// crash, and the record still serialises to valid JSON afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/fake_clock.h"
#include "base/json_writer.h"
#include "commands/task_settings.h"
#include "core/settings_store.h"
#include "file/xattr_mac_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json settings = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (settings.is_discarded()) return 0;

  sv::FakeClock clock;
  sv::SettingsStore store;
  sv::file::XattrMacKeyRegistry keys;
  sv::commands::TaskSettingsDeps deps;
  deps.store = &store;
  deps.clock = &clock;
  deps.mac_keys = &keys;
  // A directory that does not exist: the audit companion's file is refused, never written.
  deps.auditd_settings_path = "/nonexistent/sorvel-settings-fuzz/settings.json";
  sv::commands::TaskSettings::Apply(deps, settings);

  sv::JsonWriter w;
  store.Snapshot()->ToJson(w);
  if (nlohmann::json::parse(w.Take(), nullptr, false).is_discarded()) std::abort();
  return 0;
}
