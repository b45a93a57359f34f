// ScanStatistics: the counters of one scan, in the member order the cloud reads, and the resume
// arithmetic that lets the cloud restart an interrupted scan from a checkpoint copy. The
// statistics summary is the record of the last completed scan kept for the heartbeat.
//
// Thread safety: a ScanStatistics belongs to the scan task that runs it; copies (checkpoints)
// are handed to readers. LastScanRecord is safe from any thread (records replaced whole).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_writer.h"

namespace sv {
class PersistentLocationCache;
}

namespace sv::scan {

struct ScanStatistics {
  // Files admitted by the ingress filter plus files answered by a delta short cut (change time
  // older than the reference, or recorded hash still valid). In a delta scan a file answered
  // from its attribute is counted twice, once when filterFiles admits it and once when
  // deltaXattrSha256ShortCircuit drops it as unchanged: the cloud reads the figure counted so.
  int64_t files = 0;
  int64_t total_directories = 0;
  int64_t total_files = 0;
  int64_t delta_files = 0;
  // Omitted when zero from here on.
  int64_t missing_files = 0;
  int64_t delta_invalidation_hits = 0;
  int64_t recent_file_activity_dropped = 0;
  int64_t location_hash_misses = 0;
  int64_t state_cache_misses = 0;
  int64_t scan_bases = 0;
  int64_t scan_base_directories = 0;
  int64_t directories = 0;
  int64_t directories_pending = 0;
  int64_t state_fetched = 0;
  int64_t state_cache_hits = 0;
  int64_t state_cache_writes = 0;
  int64_t stat_calls = 0;
  int64_t stat_call_retries = 0;
  int64_t statx_calls = 0;
  int64_t statx_call_retries = 0;
  int64_t files_found_below_reporting_depth = 0;
  int64_t directories_found_below_reporting_depth = 0;
  int64_t incremental_progress_published = 0;
  int64_t num_starts = 0;
  int64_t start_time = 0;
  int64_t end_time = 0;
  int64_t runtime_s = 0;
  std::string scan_type;
  int64_t invalid_files = 0;
  int64_t dir_read_errors = 0;
  int64_t dir_write_errors = 0;
  int64_t dir_failed_filter = 0;
  int64_t dir_outside_scanbase = 0;
  int64_t dir_scan_base_exclusion = 0;
  int64_t dir_loop_hit = 0;
  int64_t file_failed_filter = 0;
  int64_t file_type_dropped = 0;
  int64_t file_read_errors = 0;
  int64_t file_delta_noop = 0;
  int64_t known_clean_dropped = 0;
  int64_t quarantined = 0;
  int64_t state_throttle_duration_ms = 0;
  int64_t state_throttle_count = 0;
  std::string throttling;  // raw JSON of the throttle state, omitted when empty
  int64_t location_hash_misses_dropped = 0;
  uint64_t location_cache_cardinality = 0;
  std::string location_cache_reader_stats;  // raw JSON, omitted when empty
  std::string location_cache_writer_stats;  // raw JSON, omitted when empty
  uint64_t uid_count = 0;

  // Not serialised.
  std::shared_ptr<std::set<uint32_t>> uids;  // distinct owner uids (count_users)
  int64_t earlier_runtime_ms = 0;            // run time of earlier starts
  int64_t this_start_ms = 0;                 // wall ms of this start

  void ToJson(JsonWriter& w) const;

  // Counts a start: removes what the last checkpoint counted below the reporting depth (those
  // directories are walked again), keeps the first start time, and notes this start.
  void StartOrResume(bool is_delta, int64_t now_ms);
  // A copy for publishing. `final` stamps the end time.
  ScanStatistics Checkpoint(bool final, bool count_users, int64_t now_ms) const;
  void RecordUid(uint32_t uid);
  // Copies the reported-location cache's reader and writer statistics and the writer's total
  // cardinality.
  void UpdateCacheStats(PersistentLocationCache& cache);
};

// Reads `initial_stats` (unknown keys ignored). Errors: "invalid_settings".
Result<ScanStatistics> ScanStatisticsFromJson(const nlohmann::json& j);

struct ScanStatisticsSummary {
  int64_t start_time = 0;
  int64_t end_time = 0;
  int64_t files = 0;
  int64_t total_files = 0;
  std::string scan_type;
  uint64_t location_cache_cardinality = 0;

  static ScanStatisticsSummary From(const ScanStatistics& s);
  void ToJson(JsonWriter& w) const;
};

// The process-wide record of scans shared with the heartbeat and the debug report: the last
// completed scan, the last scan start time (delta reference) and the live statistics.
class LastScanRecord {
 public:
  explicit LastScanRecord(int64_t last_scan_start_ms = 0) : last_start_ms_(last_scan_start_ms) {}

  int64_t LastScanStartMs() const;
  void SetLastScanStartMs(int64_t ms);
  std::optional<ScanStatisticsSummary> LastScan() const;
  // Records a completed scan and moves the start time to its start.
  void RecordCompletedScan(const ScanStatistics& final_stats);

  std::shared_ptr<const ScanStatistics> Live() const;
  void SetLive(std::shared_ptr<const ScanStatistics> s);

 private:
  mutable std::mutex mu_;
  int64_t last_start_ms_;
  std::optional<ScanStatisticsSummary> last_;
  std::shared_ptr<const ScanStatistics> live_;
};

}  // namespace sv::scan
