/*
 * Turns a sync command's JSON settings into a ScanSettings and answers the decisions that mix it
 * with the agent settings. Reader looks up each key, treats a missing or null member as absent so
 * the default stays, and keeps only the first type error. ParseScanSettings reads every key
 * through Reader and turns that error into an "invalid_settings" failure. The other methods choose
 * between the scan's value and the agent's: a present or positive scan value wins, otherwise the
 * agent's is used.
 */
#include "scan/scan_settings.h"

#include <chrono>
#include <string>

namespace sv::scan {
namespace {

// A member of the wrong kind leaves the output untouched and records "<key> must be <kind>". Only
// the first message is kept, so the error names the first bad key in reading order.
class Reader {
 public:
  explicit Reader(const nlohmann::json& j) : j_(j) {}

  void Bool(const char* key, bool& out) {
    if (auto v = Find(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        Bad(key, "a boolean");
    }
  }
  // On a wrong type, Bool records the error and `out` is still set to false, as in OptInt and
  // OptString. That value is never used, because the recorded error fails the whole parse.
  void OptBool(const char* key, std::optional<bool>& out) {
    bool b = false;
    if (Find(key)) {
      Bool(key, b);
      out = b;
    }
  }
  void Int(const char* key, int64_t& out) {
    if (auto v = Find(key)) {
      if (v->is_number_integer())
        out = v->get<int64_t>();
      else
        Bad(key, "an integer");
    }
  }
  void OptInt(const char* key, std::optional<int64_t>& out) {
    int64_t i = 0;
    if (Find(key)) {
      Int(key, i);
      out = i;
    }
  }
  void String(const char* key, std::string& out) {
    if (auto v = Find(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        Bad(key, "a string");
    }
  }
  void OptString(const char* key, std::optional<std::string>& out) {
    std::string s;
    if (Find(key)) {
      String(key, s);
      out = s;
    }
  }
  // Adds to `out` without clearing it. A non-string element stops the loop with the earlier
  // elements already inserted.
  void StringSet(const char* key, std::set<std::string>& out) {
    auto v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Bad(key, "an array");
    for (const auto& e : *v) {
      if (!e.is_string()) return Bad(key, "an array of strings");
      out.insert(e.get<std::string>());
    }
  }
  // A null member counts as absent, so "key": null keeps the default and does not fail the type
  // check.
  const nlohmann::json* Find(const char* key) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key, const char* want) {
    if (error_.empty()) error_ = std::string(key) + " must be " + want;
  }
  const std::string& error() const { return error_; }

 private:
  const nlohmann::json& j_;
  std::string error_;
};

}  // namespace

Result<ScanSettings> ParseScanSettings(const nlohmann::json* settings) {
  ScanSettings s;
  if (settings == nullptr || settings->is_null()) return s;
  if (!settings->is_object()) {
    return MakeAgentError(kInvalidSettings, "settings must be an object");
  }
  Reader r(*settings);
  // Keys are read in this order, and because Reader keeps only the first error, this order decides
  // which bad key the message names.
  r.String("state_namespace", s.state_namespace);
  r.OptBool("publish_start", s.publish_start);
  r.Bool("publish_result", s.publish_result);
  r.Bool("update_scan_stats", s.update_scan_stats);
  r.Bool("terminate_existing_sync", s.terminate_existing_sync);
  r.Bool("can_terminate", s.can_terminate);
  r.Bool("count_only", s.count_only);
  r.Bool("delta_only", s.delta_only);
  r.Int("delta_from", s.delta_from);
  r.Bool("delta_read_xattr", s.delta_read_xattr);
  r.Bool("shallow", s.shallow);
  r.Bool("high_throughput", s.high_throughput);
  r.Bool("sampled", s.sampled);
  r.Bool("discard_missing", s.discard_missing);
  r.Bool("remove_xattrs_only", s.remove_xattrs_only);
  r.Bool("identity_check_only", s.identity_check_only);
  r.OptString("directory_exclusion", s.directory_exclusion);
  r.Int("directory_batch_size", s.directory_batch_size);
  // A bad initial_stats returns its own error at once, even when an earlier key has already
  // recorded a type error.
  if (auto v = r.Find("initial_stats")) {
    auto st = ScanStatisticsFromJson(*v);
    if (!st.ok()) return st.error();
    s.initial_stats = std::move(st).value();
  }
  r.Int("reporting_depth", s.reporting_depth);
  r.Int("reporting_min_duration_sec", s.reporting_min_duration_sec);
  r.StringSet("scan_base_excluded_dirs", s.scan_base_excluded_dirs);
  r.Bool("force_reporting", s.force_reporting);
  r.Bool("report_large_files", s.report_large_files);
  r.Int("max_file_size_bytes", s.max_file_size_bytes);
  r.Bool("force_disk_reporting", s.force_disk_reporting);
  r.Bool("use_delta_cache", s.use_delta_cache);
  r.OptBool("no_atime_enabled", s.no_atime_enabled);
  r.OptBool("no_ctty_enabled", s.no_ctty_enabled);
  r.OptBool("non_block_enabled", s.non_block_enabled);
  r.OptBool("direct_io_enabled", s.direct_io_enabled);
  r.OptBool("fadv_dont_need_enabled", s.fadv_dont_need_enabled);
  r.OptBool("fadv_sequential_enabled", s.fadv_sequential_enabled);
  r.OptInt("buffer_size_bytes", s.buffer_size_bytes);
  r.Bool("collate_for_enrichment", s.collate_for_enrichment);
  if (auto v = r.Find("throttling")) {
    if (v->is_object())
      s.throttling = v->dump();
    else
      r.Bad("throttling", "an object");
  }
  r.Bool("count_users", s.count_users);
  r.Bool("rebuild_location_cache", s.rebuild_location_cache);
  if (!r.error().empty()) return MakeAgentError(kInvalidSettings, r.error());
  // Compiled only when the key is present and every type check has passed; otherwise
  // compiled_exclusion stays null.
  if (s.directory_exclusion) s.compiled_exclusion = CompileFilterExpression(*s.directory_exclusion);
  return s;
}

// force_reporting reports at any size. Otherwise large-file reporting must be on, and the size
// must exceed a positive limit. With a limit of 100, size 150 reports and size 100 does not; a
// limit of zero or less never reports.
bool ScanSettings::ShouldReportIngressReject(const SorvelSettings& agent, int64_t size) const {
  if (force_reporting) return true;
  const bool large_on = report_large_files || agent.report_large_files ||
                        (high_throughput && agent.report_large_files_high_throughput);
  const int64_t max = MaxFileSize(agent);
  return large_on && max > 0 && size > max;
}

std::shared_ptr<const RE2> ScanSettings::EffectiveExclusion(const SorvelSettings& agent) const {
  // A present directory_exclusion wins even for a high-throughput scan.
  if (directory_exclusion) return compiled_exclusion;
  if (high_throughput) return agent.derived.high_throughput_exclusion;
  return agent.derived.directory_exclusion;
}

file::FileContentOptions ScanSettings::ContentOptions(const SorvelSettings& agent) const {
  file::FileContentOptions o;
  o.force_disk_reporting = force_disk_reporting;
  o.use_delta_cache = delta_only;
  o.block_io = true;
  // A high-throughput scan gives up on a file quickly; other scans take the agent-wide budget
  // (zero here: the file layer reads blocking_io_max_retry_ms, 2 hours when unset).
  if (high_throughput) {
    // For example, an agent value of 750 gives 750 ms, while 0 or a negative value gives 5000 ms.
    const int64_t ht = agent.blocking_io_max_retry_ms_high_throughput;
    o.block_io_max_duration =
        std::chrono::milliseconds(ht > 0 ? ht : kDefaultHighThroughputRetryBudgetMs);
  } else {
    o.block_io_max_duration = Duration::zero();
  }
  FileOptions& f = o.file_options;
  // Each open option takes the scan's value when the key was given, else the agent's;
  // buffer_size_bytes is narrowed to int after that choice.
  f.no_atime_enabled = no_atime_enabled.value_or(agent.no_atime_enabled);
  f.no_ctty_enabled = no_ctty_enabled.value_or(agent.no_ctty_enabled);
  f.non_block_enabled = non_block_enabled.value_or(agent.non_block_enabled);
  f.direct_io_enabled = direct_io_enabled.value_or(agent.direct_io_enabled);
  f.fadv_dont_need_enabled = fadv_dont_need_enabled.value_or(agent.fadv_dont_need_enabled);
  f.fadv_sequential_enabled = fadv_sequential_enabled.value_or(agent.fadv_sequential_enabled);
  f.buffer_size_bytes = static_cast<int>(buffer_size_bytes.value_or(agent.buffer_size_bytes));
  f.max_size_bytes = MaxFileSize(agent);
  return o;
}

}  // namespace sv::scan
