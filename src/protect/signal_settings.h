// The settings signal analysis reads, gathered from the settings record: the members of the
// `protect` group (kept there as the JSON object the cloud sent), `quarantine_globally_enabled`
// of the `auto_remediation` group, the file-size limits and the file read options.
//
// A member of the wrong kind reads as not set (its default), so one bad value cannot stop the
// analysis; SignalSettingsFrom never fails.
//
// SignalSettingsCache keeps the settings made from the last snapshot it saw, so a signal pays for
// parsing only after a settings change.
//
// Thread safety: plain values; SignalSettingsCache may be used from any thread.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "file/file_options.h"

namespace sv {
struct SorvelSettings;
}

namespace sv::protect {

// `ProtectSignalSampling`.
struct SignalSamplingSettings {
  bool enabled = false;
  int64_t flush_limit = 0;   // 500 when below 1
  int64_t flush_time_s = 0;  // 60 when below 1
  float all = 0;
  float excessive_runtime = 0;
  float self_mutation = 0;
  float self_deletion = 0;
  float user_function = 0;
  float high_risk = 0;
  float high_mutation = 0;
  float cli = 0;
  float action_block = 0;
  float action_log = 0;
  float action_eval = 0;

  int64_t FlushLimit() const { return flush_limit < 1 ? 500 : flush_limit; }
  int64_t FlushTimeSeconds() const { return flush_time_s < 1 ? 60 : flush_time_s; }
};

struct SignalSettings {
  bool signal_processing_enabled = false;
  bool signal_processing_stats_enabled = false;
  int64_t terminate_long_running_secs = 0;
  int64_t terminate_long_running_orphan_secs = 0;
  int64_t terminate_long_running_stale_secs = 0;
  bool terminate_bad_hashes = false;
  bool terminate_orphans = false;
  bool detect_bad_hashes = false;
  bool resolve_cagefs_paths = false;
  bool enrich_fileless_cli_process = false;
  bool associate_hash_with_cli_process = false;
  bool associate_bad_hash_with_process = false;
  bool associate_self_deletion_hash_with_process = false;
  bool associate_self_mutation_hash_with_process = false;
  int64_t upload_self_deletion_limit_bytes = 0;
  int64_t upload_self_mutation_limit_bytes = 0;
  int64_t upload_hourly_limit = 0;
  std::shared_ptr<const RE2> upload_exclusion_regex;  // null: no filtering
  int64_t mod_high_risk_count = 0;
  SignalSamplingSettings sampling;
  // Outside the `protect` group.
  bool quarantine_globally_enabled = false;
  int64_t min_file_size_bytes = 0;
  int64_t max_file_size_bytes = 0;
  FileOptions read_options;
};

SignalSettings SignalSettingsFrom(const SorvelSettings& settings);
// The `signal_sampling` object (tests and the sampling worker).
SignalSamplingSettings SamplingSettingsFromJson(const nlohmann::json& j);

class SignalSettingsCache {
 public:
  std::shared_ptr<const SignalSettings> Get(const std::shared_ptr<const SorvelSettings>& snapshot);

 private:
  std::mutex mu_;
  std::shared_ptr<const SorvelSettings> source_;  // guarded by mu_
  std::shared_ptr<const SignalSettings> parsed_;  // guarded by mu_
};

}  // namespace sv::protect
