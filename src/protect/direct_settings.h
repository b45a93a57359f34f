// The settings the direct runtime-protection messages read, gathered from the settings record:
// the typed members of the `protect` group (upload-URL switches and limits, the activation
// truncate limit) and the members kept in the group as received (the RASP flush interval, the
// error sample rate, the backtrace limit and the on-disk agent settings with the per-user
// feature masks).
//
// A member of the wrong kind reads as not set, so one bad value cannot stop the handlers;
// DirectSettingsFrom never fails. DirectSettingsCache keeps the settings made from the last
// snapshot it saw, so a request pays for parsing only after a settings change.
//
// Thread safety: plain values; DirectSettingsCache may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sv {
struct SorvelSettings;
}

namespace sv::protect {

// `RaspPerUserFeatures`: per path prefix, the feature mask `s`.
struct RaspPerUserFeatures {
  std::map<std::string, int64_t> paths;

  // `MostSpecific`: the mask of the longest entry key (a "/" appended when missing) that begins
  // `path`; nothing for an empty path, and an empty key never matches.
  std::optional<int64_t> MostSpecific(const std::string& path) const;
};

struct DirectSettings {
  int64_t truncate_interval_sec = 0;      // 120 when not positive
  int64_t activation_truncate_limit = 0;  // 5000 when not positive
  bool report_presigned_url_enabled = true;
  int64_t presign_max_per_min_global = 0;
  int64_t presign_max_per_min_per_conn = 0;
  double error_sample_rate = 0;
  int64_t backtrace_size_limit = 0;
  bool rasp_enabled = false;
  bool on_disk_enabled = false;
  std::string loader_filename;  // "loader.php" when empty
  // rasp.on_disk.agent_settings
  int64_t agent_settings_mode = 0;
  int64_t global_features = 0;
  RaspPerUserFeatures per_user;

  int64_t TruncateIntervalSeconds() const {
    return truncate_interval_sec > 0 ? truncate_interval_sec : 120;
  }
  int64_t TruncateLimit() const {
    return activation_truncate_limit > 0 ? activation_truncate_limit : 5000;
  }
  std::string LoaderFilename() const {
    return loader_filename.empty() ? "loader.php" : loader_filename;
  }
};

DirectSettings DirectSettingsFrom(const SorvelSettings& settings);

class DirectSettingsCache {
 public:
  std::shared_ptr<const DirectSettings> Get(const std::shared_ptr<const SorvelSettings>& snapshot);

 private:
  std::mutex mu_;
  std::shared_ptr<const SorvelSettings> source_;  // guarded by mu_
  std::shared_ptr<const DirectSettings> parsed_;  // guarded by mu_
};

}  // namespace sv::protect
