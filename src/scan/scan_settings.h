// ScanSettings: the settings object of a "sync" command, read with type checks (a member of the
// wrong kind is an "invalid_settings" error), plus the few decisions taken from it together
// with the agent settings.
//
// Thread safety: plain value.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "core/settings.h"
#include "file/file_state.h"
#include "scan/scan_stats.h"

namespace sv::scan {

inline constexpr std::string_view kInvalidSettings = "invalid_settings";
inline constexpr std::string_view kDefaultStateNamespace = "file_state";
// The content-read retry budget of a high-throughput scan when the agent sets none.
inline constexpr int64_t kDefaultHighThroughputRetryBudgetMs = 5000;

struct ScanSettings {
  std::string state_namespace;
  std::optional<bool> publish_start;
  bool publish_result = false;
  bool update_scan_stats = false;
  bool terminate_existing_sync = false;
  bool can_terminate = false;
  bool count_only = false;
  bool delta_only = false;
  int64_t delta_from = 0;
  bool delta_read_xattr = false;
  bool shallow = false;
  bool high_throughput = false;
  bool sampled = false;
  bool discard_missing = false;
  bool remove_xattrs_only = false;
  bool identity_check_only = false;
  std::optional<std::string> directory_exclusion;
  int64_t directory_batch_size = 0;
  std::optional<ScanStatistics> initial_stats;
  int64_t reporting_depth = 0;
  int64_t reporting_min_duration_sec = 0;
  std::set<std::string> scan_base_excluded_dirs;
  bool force_reporting = false;
  bool report_large_files = false;
  int64_t max_file_size_bytes = 0;
  bool force_disk_reporting = false;
  bool use_delta_cache = false;
  std::optional<bool> no_atime_enabled, no_ctty_enabled, non_block_enabled, direct_io_enabled,
      fadv_dont_need_enabled, fadv_sequential_enabled;
  std::optional<int64_t> buffer_size_bytes;
  bool collate_for_enrichment = false;
  std::string throttling;  // raw JSON object, empty when absent
  bool count_users = false;
  bool rebuild_location_cache = false;

  // Not serialised: the compiled `directory_exclusion` (null: none).
  std::shared_ptr<const RE2> compiled_exclusion;

  bool IsFullSync() const { return can_terminate && terminate_existing_sync && !shallow; }
  std::string StateNamespace() const {
    return state_namespace.empty() ? std::string(kDefaultStateNamespace) : state_namespace;
  }
  // The scan's size limit: its own when positive, else the agent's.
  int64_t MaxFileSize(const SorvelSettings& agent) const {
    return max_file_size_bytes > 0 ? max_file_size_bytes : agent.max_file_size_bytes;
  }
  bool ShouldReportIngressReject(const SorvelSettings& agent, int64_t size) const;
  // The exclusion pattern the walk applies: the scan's own when given (null when empty), else
  // the agent's high-throughput pattern for a high-throughput scan, else the agent's.
  std::shared_ptr<const RE2> EffectiveExclusion(const SorvelSettings& agent) const;
  // File content options: the agent's open options with this scan's overrides.
  file::FileContentOptions ContentOptions(const SorvelSettings& agent) const;
};

// Reads the command's settings (absent or null: all defaults).
Result<ScanSettings> ParseScanSettings(const nlohmann::json* settings);

}  // namespace sv::scan
