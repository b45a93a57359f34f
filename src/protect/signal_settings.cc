/*
 * Builds SignalSettings from the settings record. The `protect` text and the `auto_remediation`
 * JSON are each parsed into an object; empty, unparsable or non-object text gives an empty object.
 * Each member is read by a small helper that falls back to false, 0 or an empty string when the
 * key is absent or of the wrong kind. The nested `signal_sampling` object is read only when it is
 * an object. SignalSettingsCache rebuilds the result only when handed a different snapshot
 * pointer, so callers passing the same snapshot share one parsed copy.
 */
#include "protect/signal_settings.h"

#include <cmath>
#include <limits>

#include "base/json_reader.h"
#include "core/settings.h"

namespace sv::protect {
namespace {

using nlohmann::json;

// Only a real JSON boolean true reads as true: "true" as a string, or the number 1, reads as
// false.
bool Bool(const json& obj, std::string_view key) {
  const json* m = FindMember(obj, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

// Conversion is left to JsonNumberTruncatedToInt64; any value it yields nothing for, such as a
// string, reads as 0.
int64_t Int(const json& obj, std::string_view key) {
  const json* m = FindMember(obj, key);
  if (m == nullptr) return 0;
  return JsonNumberTruncatedToInt64(*m).value_or(0);
}

// Non-numbers, NaN and infinities read as 0. Finite values beyond float range are clamped to
// ±float max, e.g. 1e39 gives about 3.4e38.
float Float(const json& obj, std::string_view key) {
  const json* m = FindMember(obj, key);
  if (m == nullptr || !m->is_number()) return 0;
  const double d = m->get<double>();
  if (!std::isfinite(d)) return 0;
  // The clamp must come first: static_cast of a double outside float's range is undefined
  // behaviour.
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

std::string String(const json& obj, std::string_view key) {
  const json* m = FindMember(obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// Text such as "[1]" parses, but it is not an object, so it also yields {}, and every lookup on it
// misses.
json ParseObject(const std::string& text) {
  if (text.empty()) return json::object();
  auto parsed = ParseJson(text);
  if (!parsed.ok() || !parsed.value().is_object()) return json::object();
  return std::move(parsed).value();
}

}  // namespace

// Any rate missing from `j` reads as 0. A flush_limit or flush_time_s below 1 is stored as read;
// FlushLimit and FlushTimeSeconds later turn it into 500 and 60.
SignalSamplingSettings SamplingSettingsFromJson(const json& j) {
  SignalSamplingSettings s;
  s.enabled = Bool(j, "enabled");
  s.flush_limit = Int(j, "flush_limit");
  s.flush_time_s = Int(j, "flush_time_s");
  s.all = Float(j, "all");
  s.excessive_runtime = Float(j, "excessive_runtime");
  s.self_mutation = Float(j, "self_mutation");
  s.self_deletion = Float(j, "self_deletion");
  s.user_function = Float(j, "user_function");
  s.high_risk = Float(j, "high_risk");
  s.high_mutation = Float(j, "high_mutation");
  s.cli = Float(j, "cli");
  s.action_block = Float(j, "action_block");
  s.action_log = Float(j, "action_log");
  s.action_eval = Float(j, "action_eval");
  return s;
}

// This cannot fail: with an empty `protect` text, every `protect` member takes its default.
SignalSettings SignalSettingsFrom(const SorvelSettings& settings) {
  const json p = ParseObject(settings.protect.received);
  SignalSettings s;
  s.signal_processing_enabled = Bool(p, "signal_processing_enabled");
  s.signal_processing_stats_enabled = Bool(p, "signal_processing_stats_enabled");
  s.terminate_long_running_secs = Int(p, "terminate_long_running_secs");
  s.terminate_long_running_orphan_secs = Int(p, "terminate_long_running_orphan_secs");
  s.terminate_long_running_stale_secs = Int(p, "terminate_long_running_stale_secs");
  s.terminate_bad_hashes = Bool(p, "terminate_bad_hashes");
  s.terminate_orphans = Bool(p, "terminate_orphans");
  s.detect_bad_hashes = Bool(p, "detect_bad_hashes");
  s.resolve_cagefs_paths = Bool(p, "resolve_cagefs_paths");
  s.enrich_fileless_cli_process = Bool(p, "enrich_fileless_cli_process");
  s.associate_hash_with_cli_process = Bool(p, "associate_hash_with_cli_process");
  s.associate_bad_hash_with_process = Bool(p, "associate_bad_hash_with_process");
  s.associate_self_deletion_hash_with_process =
      Bool(p, "associate_self_deletion_hash_with_process");
  s.associate_self_mutation_hash_with_process =
      Bool(p, "associate_self_mutation_hash_with_process");
  s.upload_self_deletion_limit_bytes = Int(p, "upload_self_deletion_limit_bytes");
  s.upload_self_mutation_limit_bytes = Int(p, "upload_self_mutation_limit_bytes");
  s.upload_hourly_limit = Int(p, "upload_hourly_limit");
  // The string is passed on as read; it is empty when the key is absent or not a string.
  s.upload_exclusion_regex = CompileFilterExpression(String(p, "upload_exclusion_regex"));
  s.mod_high_risk_count = Int(p, "mod_high_risk_count");
  // When `signal_sampling` is missing or not an object, `s.sampling` keeps its defaults, with
  // sampling disabled.
  if (const json* sampling = FindMember(p, "signal_sampling");
      sampling != nullptr && sampling->is_object()) {
    s.sampling = SamplingSettingsFromJson(*sampling);
  }

  const json ar = ParseObject(settings.auto_remediation.json);
  s.quarantine_globally_enabled = Bool(ar, "quarantine_globally_enabled");
  // These come straight from the record's typed fields, not from JSON.
  s.min_file_size_bytes = settings.min_file_size_bytes;
  s.max_file_size_bytes = settings.max_file_size_bytes;
  FileOptions& f = s.read_options;
  f.no_atime_enabled = settings.no_atime_enabled;
  f.no_ctty_enabled = settings.no_ctty_enabled;
  f.non_block_enabled = settings.non_block_enabled;
  f.direct_io_enabled = settings.direct_io_enabled;
  f.fadv_dont_need_enabled = settings.fadv_dont_need_enabled;
  f.fadv_sequential_enabled = settings.fadv_sequential_enabled;
  // The read cap mirrors max_file_size_bytes, so file reads and the size check share one upper
  // limit.
  f.buffer_size_bytes = static_cast<int>(settings.buffer_size_bytes);
  f.max_size_bytes = settings.max_file_size_bytes;
  return s;
}

// The snapshot is compared by pointer, not content, so a new snapshot with identical settings
// still reparses. A null snapshot yields default settings and is cached like any other. Parsing
// happens under the lock, so callers racing on a change parse only once. Holders of an earlier
// result keep it alive after it is replaced.
std::shared_ptr<const SignalSettings> SignalSettingsCache::Get(
    const std::shared_ptr<const SorvelSettings>& snapshot) {
  std::lock_guard lock(mu_);
  if (!parsed_ || source_ != snapshot) {
    parsed_ = std::make_shared<const SignalSettings>(snapshot ? SignalSettingsFrom(*snapshot)
                                                              : SignalSettings());
    source_ = snapshot;
  }
  return parsed_;
}

}  // namespace sv::protect
