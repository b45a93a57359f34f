/*
 * Writes scan statistics to JSON in member order, reads them back from a command's initial_stats,
 * and does the start and checkpoint arithmetic that lets a scan resume. Writing and reading walk
 * the same counter lists, so each counter's JSON key is its member name. LastScanRecord keeps the
 * shared records behind one mutex, and each call holds it for its whole body.
 */
#include "scan/scan_stats.h"

#include <string_view>
#include <utility>

#include "file/location_cache.h"

namespace sv::scan {
namespace {

// The int64 counters after the four that are always written, in member order, up to
// `scan_type`, then those between `scan_type` and `throttling`.
// clang-format off
#define SV_SCAN_COUNTERS_A(X)                                                              \
  X(missing_files) X(delta_invalidation_hits) X(recent_file_activity_dropped)              \
  X(location_hash_misses) X(state_cache_misses) X(scan_bases) X(scan_base_directories)     \
  X(directories) X(directories_pending) X(state_fetched) X(state_cache_hits)               \
  X(state_cache_writes) X(stat_calls) X(stat_call_retries) X(statx_calls)                  \
  X(statx_call_retries) X(files_found_below_reporting_depth)                               \
  X(directories_found_below_reporting_depth) X(incremental_progress_published)             \
  X(num_starts) X(start_time) X(end_time) X(runtime_s)
// The split lets ToJson write the scan_type string between the two groups. A new int64 counter
// goes into whichever list matches its place in the struct, and both ToJson and
// ScanStatisticsFromJson pick it up.
#define SV_SCAN_COUNTERS_B(X)                                                               \
  X(invalid_files) X(dir_read_errors) X(dir_write_errors) X(dir_failed_filter)              \
  X(dir_outside_scanbase) X(dir_scan_base_exclusion) X(dir_loop_hit) X(file_failed_filter)  \
  X(file_type_dropped) X(file_read_errors) X(file_delta_noop) X(known_clean_dropped)        \
  X(quarantined) X(state_throttle_duration_ms) X(state_throttle_count)
// clang-format on

}  // namespace

void ScanStatistics::ToJson(JsonWriter& w) const {
  w.BeginObject();
  // These four keys are written even at zero. Every later key is omitted when zero or empty, so a
  // reader must treat a missing key as zero.
  w.Member("files", files);
  w.Member("total_directories", total_directories);
  w.Member("total_files", total_files);
  w.Member("delta_files", delta_files);
#define SV_WRITE(name) w.IntOmitZero(#name, name);
  SV_SCAN_COUNTERS_A(SV_WRITE)
  w.StringOmitEmpty("scan_type", scan_type);
  SV_SCAN_COUNTERS_B(SV_WRITE)
#undef SV_WRITE
  w.RawOmitEmpty("throttling", throttling);
  w.IntOmitZero("location_hash_misses_dropped", location_hash_misses_dropped);
  w.IntOmitZero("location_cache_cardinality", location_cache_cardinality);
  w.RawOmitEmpty("location_cache_reader_stats", location_cache_reader_stats);
  w.RawOmitEmpty("location_cache_writer_stats", location_cache_writer_stats);
  w.IntOmitZero("uid_count", uid_count);
  w.EndObject();
}

Result<ScanStatistics> ScanStatisticsFromJson(const nlohmann::json& j) {
  if (!j.is_object()) {
    return MakeAgentError("invalid_settings", "initial_stats: not an object");
  }
  ScanStatistics s;
  std::string bad;
  // A missing or null key leaves the default. A non-integer records only the first bad key,
  // reading goes on, and the error is returned after all keys. get converts to the member's own
  // type, int64 or uint64.
  auto get_int = [&](const char* key, auto& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_number_integer()) {
      if (bad.empty()) bad = key;
      return;
    }
    out = it->template get<std::remove_reference_t<decltype(out)>>();
  };
  get_int("files", s.files);
  get_int("total_directories", s.total_directories);
  get_int("total_files", s.total_files);
  get_int("delta_files", s.delta_files);
#define SV_READ(name) get_int(#name, s.name);
  SV_SCAN_COUNTERS_A(SV_READ)
  SV_SCAN_COUNTERS_B(SV_READ)
#undef SV_READ
  get_int("location_hash_misses_dropped", s.location_hash_misses_dropped);
  get_int("location_cache_cardinality", s.location_cache_cardinality);
  get_int("uid_count", s.uid_count);
  // Unlike the counters, a scan_type or throttling of the wrong kind is skipped without error, and
  // the location-cache stats strings are never read back.
  if (auto it = j.find("scan_type"); it != j.end() && it->is_string()) {
    s.scan_type = it->get<std::string>();
  }
  if (auto it = j.find("throttling"); it != j.end() && it->is_object()) {
    s.throttling = it->dump();
  }
  if (!bad.empty()) {
    return MakeAgentError("invalid_settings", "initial_stats: " + bad + " is not an integer");
  }
  return s;
}

void ScanStatistics::StartOrResume(bool is_delta, int64_t now_ms) {
  ++num_starts;
  // Example: a checkpoint with total_files 1000 and files_found_below_reporting_depth 200 resumes
  // at 800 with that counter at 0. Those directories are walked again and count their files anew.
  total_files -= files_found_below_reporting_depth;
  total_directories -= directories_found_below_reporting_depth;
  directories -= directories_found_below_reporting_depth;
  files_found_below_reporting_depth = 0;
  directories_found_below_reporting_depth = 0;
  // Zero means no start yet, so only the first start sets start_time.
  if (start_time == 0) start_time = now_ms;
  this_start_ms = now_ms;
  // A checkpoint's runtime_s already covers every earlier start, so it becomes the base that this
  // start adds to.
  earlier_runtime_ms = runtime_s * 1000;
  scan_type = is_delta ? "delta" : "sync";
}

ScanStatistics ScanStatistics::Checkpoint(bool final, bool count_users, int64_t now_ms) const {
  ScanStatistics c = *this;
  if (final) c.end_time = now_ms;
  // Each part is divided separately: this_start_ms 10000, now 12500 and earlier_runtime_ms 3000
  // give 2 + 3 = 5 s.
  c.runtime_s = (now_ms - this_start_ms) / 1000 + earlier_runtime_ms / 1000;
  c.total_directories = c.directories;
  // Zero unless users are counted and at least one uid was recorded.
  c.uid_count = (count_users && uids) ? uids->size() : 0;
  c.uids.reset();  // a copy never shares the live set
  return c;
}

void ScanStatistics::RecordUid(uint32_t uid) {
  // The set is created on first use. A repeated uid is ignored, so the set's size is the number of
  // distinct owners.
  if (!uids) uids = std::make_shared<std::set<uint32_t>>();
  uids->insert(uid);
}

void ScanStatistics::UpdateCacheStats(PersistentLocationCache& cache) {
  auto json = [](const ShardedBitmapManagerStats& st) {
    JsonWriter w;
    w.Value(st);
    return w.Take();
  };
  location_cache_reader_stats = json(cache.reader().Stats());
  // Taken once, so the writer JSON and the cardinality come from the same snapshot.
  const ShardedBitmapManagerStats writer = cache.writer().Stats();
  location_cache_writer_stats = json(writer);
  location_cache_cardinality = writer.total_cardinality;
}

ScanStatisticsSummary ScanStatisticsSummary::From(const ScanStatistics& s) {
  ScanStatisticsSummary r;
  r.start_time = s.start_time;
  r.end_time = s.end_time;
  r.files = s.files;
  r.total_files = s.total_files;
  r.scan_type = s.scan_type;
  r.location_cache_cardinality = s.location_cache_cardinality;
  return r;
}

void ScanStatisticsSummary::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.IntOmitZero("start_time", start_time);
  w.IntOmitZero("end_time", end_time);
  w.Member("files", files);
  w.Member("total_files", total_files);
  w.StringOmitEmpty("scan_type", scan_type);
  w.IntOmitZero("location_cache_cardinality", location_cache_cardinality);
  w.EndObject();
}

int64_t LastScanRecord::LastScanStartMs() const {
  std::lock_guard l(mu_);
  return last_start_ms_;
}
void LastScanRecord::SetLastScanStartMs(int64_t ms) {
  std::lock_guard l(mu_);
  last_start_ms_ = ms;
}
std::optional<ScanStatisticsSummary> LastScanRecord::LastScan() const {
  std::lock_guard l(mu_);
  return last_;
}
// The summary and the start time change under one lock, so a reader never sees one updated without
// the other.
void LastScanRecord::RecordCompletedScan(const ScanStatistics& final_stats) {
  std::lock_guard l(mu_);
  last_ = ScanStatisticsSummary::From(final_stats);
  last_start_ms_ = final_stats.start_time;
}
// The returned pointer keeps the statistics alive for the caller even after SetLive replaces them.
std::shared_ptr<const ScanStatistics> LastScanRecord::Live() const {
  std::lock_guard l(mu_);
  return live_;
}
void LastScanRecord::SetLive(std::shared_ptr<const ScanStatistics> s) {
  std::lock_guard l(mu_);
  live_ = std::move(s);
}

}  // namespace sv::scan
