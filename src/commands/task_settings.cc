/*
 * Applies a partial settings document to the shared settings record. Apply walks fixed key tables
 * and per-group decoders and turns each member of the right kind into a queued change closure,
 * then runs every closure inside one SettingsStore::Update, so the record moves in a single step.
 * Work that touches the outside world happens while the closures are being collected, before the
 * record changes: restarting storage, installing MAC keys, writing the audit companion's file and
 * calling group hooks. The remaining callbacks run afterwards against the updated snapshot. Handle
 * wraps Apply for a task and turns its outcome into one queued response.
 */
#include "commands/task_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/trace_id.h"
#include "core/logging.h"
#include "file/partitioned_bitmap.h"
#include "file/xattr_mac_keys.h"

namespace sv::commands {
namespace {

using Change = std::function<void(SorvelSettings&)>;

// Pairs a wire key with the record member it sets, so one loop serves every scalar of a kind; a
// change closure applies the pointer-to-member as s.*member.
struct BoolKey {
  const char* key;
  bool SorvelSettings::*member;
};
struct IntKey {
  const char* key;
  int64_t SorvelSettings::*member;
};
struct StringKey {
  const char* key;
  std::string SorvelSettings::*member;
};

// Only a JSON boolean under one of these keys replaces the member; numbers such as 0 or 1 and
// other kinds leave it as it is.
constexpr BoolKey kBools[] = {
    {"use_statx", &SorvelSettings::use_statx},
    {"xattr_disabled", &SorvelSettings::xattr_disabled},
    {"no_ctty_enabled", &SorvelSettings::no_ctty_enabled},
    {"no_atime_enabled", &SorvelSettings::no_atime_enabled},
    {"non_block_enabled", &SorvelSettings::non_block_enabled},
    {"direct_io_enabled", &SorvelSettings::direct_io_enabled},
    {"log_level_sticky", &SorvelSettings::log_level_sticky},
    {"scan_depth_first", &SorvelSettings::scan_depth_first},
    {"log_queue_entries", &SorvelSettings::log_queue_entries},
    {"log_protect_messages", &SorvelSettings::log_protect_messages},
    {"report_large_files", &SorvelSettings::report_large_files},
    {"report_large_files_high_throughput", &SorvelSettings::report_large_files_high_throughput},
    {"fadv_dont_need_enabled", &SorvelSettings::fadv_dont_need_enabled},
    {"fadv_sequential_enabled", &SorvelSettings::fadv_sequential_enabled},
    {"use_scan_directory_options", &SorvelSettings::use_scan_directory_options},
    {"heartbeat_include_partitions", &SorvelSettings::heartbeat_include_partitions},
    {"use_delta_invalidation_cache", &SorvelSettings::use_delta_invalidation_cache},
    {"heartbeat_disable_protect_stats", &SorvelSettings::heartbeat_disable_protect_stats},
    {"auto_max_procs_enabled", &SorvelSettings::auto_max_procs_enabled},
};

// Values go through Int: 7.9 becomes 7 and -3.5 becomes -3, while strings, booleans, null and
// 1e300 leave the member untouched, as the tests check.
constexpr IntKey kInts[] = {
    {"log_level", &SorvelSettings::log_level},
    {"cloud_log_level", &SorvelSettings::cloud_log_level},
    {"log_monitor_level", &SorvelSettings::log_monitor_level},
    {"log_monitor_limit", &SorvelSettings::log_monitor_limit},
    {"truncate_limit", &SorvelSettings::truncate_limit},
    {"buffer_size_bytes", &SorvelSettings::buffer_size_bytes},
    {"scan_flush_time_s", &SorvelSettings::scan_flush_time_s},
    {"activation_interval", &SorvelSettings::activation_interval},
    {"max_file_size_bytes", &SorvelSettings::max_file_size_bytes},
    {"min_file_size_bytes", &SorvelSettings::min_file_size_bytes},
    {"directory_batch_size", &SorvelSettings::directory_batch_size},
    {"http_upload_max_bytes", &SorvelSettings::http_upload_max_bytes},
    {"state_batch_sleep_msec", &SorvelSettings::state_batch_sleep_msec},
    {"collator_truncate_limit", &SorvelSettings::collator_truncate_limit},
    {"collator_truncate_time_s", &SorvelSettings::collator_truncate_time_s},
    {"blocking_io_max_retry_ms", &SorvelSettings::blocking_io_max_retry_ms},
    {"blocking_io_retry_delay_ms", &SorvelSettings::blocking_io_retry_delay_ms},
    {"blocking_io_max_retry_ms_high_throughput",
     &SorvelSettings::blocking_io_max_retry_ms_high_throughput},
    {"blocksized_aligned_io_retries", &SorvelSettings::blocksized_aligned_io_retries},
    {"command_queue_count_limit", &SorvelSettings::command_queue_count_limit},
    {"scan_state_throttle_count", &SorvelSettings::scan_state_throttle_count},
    {"scan_state_throttle_sleep_ms", &SorvelSettings::scan_state_throttle_sleep_ms},
    {"auto_remediation_flush_limit", &SorvelSettings::auto_remediation_flush_limit},
    {"auto_remediation_flush_time_s", &SorvelSettings::auto_remediation_flush_time_s},
    {"scan_breadth_first_max_queue", &SorvelSettings::scan_breadth_first_max_queue},
    {"enhanced_xattr_max_refresh_sec", &SorvelSettings::enhanced_xattr_max_refresh_sec},
    {"enhanced_xattr_ctime_buffer_ms", &SorvelSettings::enhanced_xattr_ctime_buffer_ms},
    {"enhanced_xattr_delta_cache_sec", &SorvelSettings::enhanced_xattr_delta_cache_sec},
    {"max_zolta_rule_file_size_bytes", &SorvelSettings::max_zolta_rule_file_size_bytes},
    {"max_bloom_filter_file_size_bytes", &SorvelSettings::max_bloom_filter_file_size_bytes},
    {"heartbeat_interval", &SorvelSettings::heartbeat_interval},
    {"command_queue_poll_msec", &SorvelSettings::command_queue_poll_msec},
    {"command_poll_timeout_sec", &SorvelSettings::command_poll_timeout_sec},
};

// Only string values are taken; an empty string is still a string and replaces the stored one.
constexpr StringKey kStrings[] = {
    {"service_url", &SorvelSettings::service_url},
    {"sorvel_directory", &SorvelSettings::sorvel_directory},
    {"extension", &SorvelSettings::extension},
    {"directory_exclusion", &SorvelSettings::directory_exclusion},
    {"high_throughput_exclusion", &SorvelSettings::high_throughput_exclusion},
};

// Groups stored as received for owners built elsewhere: present members replace stored ones.
constexpr struct {
  const char* key;
  OpaqueGroup SorvelSettings::*member;
} kOpaqueGroups[] = {
    {"filters", &SorvelSettings::filters},
    {"fchange_monitor", &SorvelSettings::fchange_monitor},
    {"scan_throttling", &SorvelSettings::scan_throttling},
    {"auto_remediation", &SorvelSettings::auto_remediation},
    {"reported_location_cache_v2", &SorvelSettings::reported_location_cache_v2},
};

// Returns the member only when it is present and a JSON string; a missing key and a wrong kind
// both give nullopt, so callers cannot tell them apart.
std::optional<std::string> Str(const nlohmann::json& g, const char* key) {
  auto it = g.find(key);
  if (it == g.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Same contract as Str, for JSON booleans only.
std::optional<bool> Bool(const nlohmann::json& g, const char* key) {
  auto it = g.find(key);
  if (it == g.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}
// Unlike Str and Bool, the kind check is left to JsonNumberTruncatedToInt64; the tests show it
// yields nothing for strings, booleans and null.
std::optional<int64_t> Int(const nlohmann::json& g, const char* key) {
  auto it = g.find(key);
  if (it == g.end()) return std::nullopt;
  return JsonNumberTruncatedToInt64(*it);
}

// Members of a group whose own members are updated one by one rather than replaced whole, by
// name, each with the same rule for its members.
struct MergeRule {
  // For each member name, the rule for merging that member's own members; a name absent from this
  // map is replaced whole.
  std::map<std::string, MergeRule, std::less<>> nested;
};

// Walks only the update's members, so stored members the update omits survive. A member recurses
// only when the rule names it and both the stored and incoming values are objects; otherwise,
// including an object arriving over a non-object, the incoming value overwrites. Example with rule
// {rasp:{}}: stored {rasp:{a:1,b:2},p:1} and update {rasp:{b:3}} give {rasp:{a:1,b:3},p:1}; with
// an empty rule rasp would become {b:3}.
void MergeInto(nlohmann::json& base, const nlohmann::json& update, const MergeRule& rule) {
  for (auto it = update.begin(); it != update.end(); ++it) {
    auto nested = rule.nested.find(it.key());
    auto old = base.find(it.key());
    if (nested != rule.nested.end() && it.value().is_object() && old != base.end() &&
        old->is_object()) {
      MergeInto(*old, it.value(), nested->second);
    } else {
      base[it.key()] = it.value();
    }
  }
}

// The stored group text with the present members of `update` applied over it.
std::string MergeOver(const std::string& stored, const nlohmann::json& update,
                      const MergeRule& rule = {}) {
  // Starts from an empty object when nothing is stored or the stored text does not parse to an
  // object, so an unreadable stored group is dropped instead of failing the command.
  nlohmann::json base = nlohmann::json::object();
  if (!stored.empty()) {
    if (auto parsed = ParseJson(stored); parsed.ok() && parsed.value().is_object()) {
      base = std::move(parsed).value();
    }
  }
  MergeInto(base, update, rule);
  // The replace error handler substitutes invalid UTF-8 in strings instead of throwing, so the
  // dump does not throw out of the closure running inside Update.
  return base.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The protection group changes its RASP settings, their caches and the signal sampling settings
// member by member; every other member is replaced whole.
const MergeRule& ProtectMergeRule() {
  // Built once on first use. Under it an update {rasp:{visitor_cache:{max_size:6}}} changes only
  // max_size inside the stored visitor_cache and keeps rasp's other members, while an incoming
  // rasp.on_disk object replaces the stored one whole.
  static const MergeRule kRule{{
      {"rasp", MergeRule{{{"visitor_cache", MergeRule{}},
                          {"user_cache", MergeRule{}},
                          {"verified_visitor_cache", MergeRule{}}}}},
      {"signal_sampling", MergeRule{}},
  }};
  return kRule;
}

// A protection group without `backtrace_size_limit` sets it back to 3.
constexpr int64_t kDefaultBacktraceSizeLimit = 3;

// Each call overwrites the previous code and cause, so with several failing groups the response
// reports the one Apply reached last.
void Fail(SettingsOutcome& out, std::string_view code, std::string_view cause) {
  out.complete = false;
  out.error = std::string(code);
  out.cause = std::string(cause);
}

// Accepts only an absolute path whose components are all non-empty and neither "." nor "..": "/"
// passes, while "/a/", "/a//b" and "/a/../b" fail. The scan starts at index 1; when no further
// slash exists j becomes the size, so the last component is checked and i moves past the end.
bool IsCleanAbsoluteDir(std::string_view dir) {
  if (dir.empty() || dir.front() != '/') return false;
  if (dir == "/") return true;
  if (dir.back() == '/') return false;
  size_t i = 1;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string_view::npos) j = dir.size();
    std::string_view part = dir.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

// A single directory entry name: no separator, no NUL byte that would cut the C string short, and
// not a self or parent reference.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Reads errno at call time, so callers must call it before anything else can overwrite errno;
// ENOENT becomes "directory_not_found" and any other errno "file_write_error".
Status SysError(std::string_view what) {
  return MakeAgentError(errno == ENOENT ? "directory_not_found" : "file_write_error",
                        std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Status WriteAuditdSettingsFile(const std::string& path_dir, const std::string& name,
                               const std::string& content) {
  // Both checks are lexical; symlinks among the directory's components are caught later by
  // O_NOFOLLOW.
  if (!IsCleanAbsoluteDir(path_dir) || !IsPlainFileName(name)) {
    return MakeAgentError("invalid_path", "auditd settings path is not a clean absolute path");
  }
  // Descends from the root holding one descriptor at a time, so each component is resolved
  // relative to the parent already opened, not by walking a path string again.
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open /");
  size_t i = 1;
  // For path_dir "/" the loop does not run and the file goes straight into the root.
  while (i < path_dir.size()) {
    size_t j = path_dir.find('/', i);
    if (j == std::string::npos) j = path_dir.size();
    const std::string part = path_dir.substr(i, j - i);
    // O_NOFOLLOW makes a symlinked component fail to open, and O_DIRECTORY rejects a component
    // that is not a directory.
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close below may change errno, so the openat error is kept and restored before SysError reads
    // it.
    const int saved = errno;
    close(fd);
    if (next < 0) {
      errno = saved;
      return SysError("open " + part);
    }
    fd = next;
    i = j + 1;
  }
  // A hidden name made unique per call by a new trace ID and placed in the target directory, so
  // the later rename stays within one directory.
  const std::string tmp = "." + name + "." + GetNewTraceID() + ".tmp";
  // O_EXCL refuses any existing entry of that name, including a symlink, so the temporary file is
  // always one this call created.
  int out = openat(fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    // SysError runs before close(fd) so that errno still describes the failed create.
    Status st = SysError("create");
    close(fd);
    return st;
  }
  // The mode passed to openat is narrowed by the process umask; fchmod sets 0644 exactly.
  bool ok = fchmod(out, 0644) == 0;
  size_t done = 0;
  while (ok && done < content.size()) {
    // Loops because write may accept fewer bytes than asked. EINTR retries, and a zero-byte write
    // counts as a failure so the loop cannot spin.
    ssize_t n = write(out, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  Status st;
  if (!ok) st = SysError("write");
  // A failing close is reported only when nothing failed earlier, so the first error's errno is
  // the one returned.
  if (close(out) != 0 && st.ok()) st = SysError("close");
  // renameat replaces the target in one step, so readers see either the old file or the complete
  // new one.
  if (st.ok() && renameat(fd, tmp.c_str(), fd, name.c_str()) != 0) st = SysError("rename");
  // Any failure removes the temporary file, leaving the directory as it was before the call.
  if (!st.ok()) unlinkat(fd, tmp.c_str(), 0);
  close(fd);
  return st;
}

// apply_mu is held for the whole call, so the hooks, file writes and record updates of two
// commands never interleave.
SettingsOutcome TaskSettings::Apply(TaskSettingsDeps& d, const nlohmann::json& settings) {
  std::lock_guard apply_lock(d.apply_mu);
  SettingsOutcome out;
  // A document that is not an object applies nothing, calls no hook or callback and still reports
  // success.
  if (!settings.is_object()) return out;
  std::vector<Change> changes;
  // Taken before any change so that auto_max_procs_enabled can be compared with the record after
  // the update.
  const auto before = d.store->Snapshot();

  for (const BoolKey& k : kBools) {
    if (auto v = Bool(settings, k.key)) {
      changes.push_back([m = k.member, b = *v](SorvelSettings& s) { s.*m = b; });
    }
  }
  if (auto v = Bool(settings, "heartbeat_use_api")) {
    changes.push_back([b = *v](SorvelSettings& s) { s.heartbeat_use_api = b; });
  }
  for (const IntKey& k : kInts) {
    // Non-finite or out-of-range numbers are ignored rather than converted.
    if (auto v = Int(settings, k.key)) {
      changes.push_back([m = k.member, n = *v](SorvelSettings& s) { s.*m = n; });
    }
  }
  for (const StringKey& k : kStrings) {
    if (auto v = Str(settings, k.key)) {
      changes.push_back([m = k.member, str = *v](SorvelSettings& s) { s.*m = str; });
    }
  }
  // Entries are added to the stored set, never removed. Non-string elements are skipped, so
  // ["aa",3,"bb"] adds "aa" and "bb", and an empty array changes nothing.
  if (auto it = settings.find("sha256_blocklist"); it != settings.end() && it->is_array()) {
    std::vector<std::string> add;
    for (const auto& e : *it) {
      if (e.is_string()) add.push_back(e.get<std::string>());
    }
    changes.push_back(
        [add](SorvelSettings& s) { s.sha256_blocklist.insert(add.begin(), add.end()); });
  }
  // null clears the list, an array replaces it, and any other kind is ignored.
  if (auto it = settings.find("volatile_path_components"); it != settings.end()) {
    if (it->is_null()) {
      changes.push_back([](SorvelSettings& s) { s.volatile_path_components.clear(); });
    } else if (it->is_array()) {
      std::vector<VolatilePathComponent> list;
      bool bad = false;
      for (const auto& e : *it) {
        // One non-object element rejects the whole array and leaves the stored list untouched; the
        // valid elements are not kept either.
        if (!e.is_object()) {
          bad = true;
          break;
        }
        VolatilePathComponent c;
        if (auto a = e.find("anchors"); a != e.end() && a->is_array()) {
          for (const auto& s : *a) {
            if (s.is_string()) c.anchors.push_back(s.get<std::string>());
          }
        }
        // Each element is built fresh, so a missing or wrong-kind member takes these defaults
        // instead of a stored value.
        c.is_prefix = Bool(e, "is_prefix").value_or(false);
        c.dynamic_segments = Int(e, "dynamic_segments").value_or(0);
        if (auto o = e.find("optional_suffixes"); o != e.end() && o->is_array()) {
          for (const auto& s : *o) {
            if (s.is_string()) c.optional_suffixes.push_back(s.get<std::string>());
          }
        }
        list.push_back(std::move(c));
      }
      if (!bad) {
        changes.push_back([list](SorvelSettings& s) { s.volatile_path_components = list; });
      }
    }
  }

  // Groups.
  if (auto g = settings.find("s3"); g != settings.end() && g->is_object()) {
    // The group is rebuilt from scratch, so members the command leaves out become empty or false
    // instead of keeping their stored values.
    S3Settings fresh;
    fresh.bucket = Str(*g, "bucket").value_or("");
    fresh.region = Str(*g, "region").value_or("");
    fresh.access_key = Str(*g, "access_key").value_or("");
    fresh.secret_key = Str(*g, "secret_key").value_or("");
    fresh.agent_token = Str(*g, "agent_token").value_or("");
    fresh.endpoint_override = Str(*g, "endpoint_override").value_or("");
    fresh.use_path_style = Bool(*g, "use_path_style").value_or(false);
    fresh.compress_snappy = Bool(*g, "compress_snappy").value_or(false);
    fresh.rate_limiter = Bool(*g, "rate_limiter").value_or(false);
    // Without both keys the group is ignored without a failure and the storage client is not
    // touched. With both, the client restarts here, before the record update, and the group is
    // stored only if that succeeds; otherwise the stored group stays and the command fails.
    if (!fresh.access_key.empty() && !fresh.secret_key.empty()) {
      Status st = d.restart_storage ? d.restart_storage(fresh)
                                    : MakeAgentError("s3_settings_failed", "no storage client");
      if (st.ok()) {
        changes.push_back([fresh](SorvelSettings& s) { s.s3 = fresh; });
      } else {
        // Only the error code goes to the log, never the group's keys.
        LogWarning("S3 settings failure", {{"error", st.error().code}});
        Fail(out, "s3_settings_failed", st.error().code + ": " + st.error().details);
      }
    }
  }
  // The incoming object replaces the whole regex map; members that are not strings are dropped.
  if (auto g = settings.find("regex"); g != settings.end() && g->is_object()) {
    std::map<std::string, std::string> regex;
    for (auto it = g->begin(); it != g->end(); ++it) {
      if (it.value().is_string()) regex[it.key()] = it.value().get<std::string>();
    }
    changes.push_back([regex](SorvelSettings& s) {
      s.regex = regex;
      // Runs inside the same Update that stores the patterns, so whatever it derives from s.regex
      // is rebuilt in the same step.
      CompileFileTests(s);
    });
  }
  // The keys go straight to the registry and never into the record; with no registry set, the
  // group is ignored.
  if (auto g = settings.find("xattr_mac"); g != settings.end() && g->is_object() && d.mac_keys) {
    // The tests show that a rejected group leaves the installed keys in place and that an empty
    // key list changes nothing.
    Status st = d.mac_keys->UnmarshalXattrMac(*g);
    if (!st.ok()) {
      LogWarning("Xattr MAC key settings failure", {{"error", st.error().details}});
      Fail(out, "xattr_mac_settings_failed", st.error().details);
    }
  }
  if (auto g = settings.find("auditd"); g != settings.end() && g->is_object()) {
    const nlohmann::json group = *g;
    changes.push_back([group](SorvelSettings& s) {
      // The whole group is kept by merging it over the stored text; the typed fields below then
      // change only for members present with the right kind.
      s.auditd.received = MergeOver(s.auditd.received, group);
      if (auto v = Int(group, "max_concurrent_syncs")) s.auditd.max_concurrent_syncs = *v;
      if (auto v = Int(group, "rpc_inbound_port")) s.auditd.rpc_inbound_port = *v;
      if (auto v = Int(group, "rpc_outbound_port")) s.auditd.rpc_outbound_port = *v;
      if (auto v = Str(group, "rpc_inbound_address")) s.auditd.rpc_inbound_address = *v;
      if (auto v = Str(group, "rpc_outbound_address")) s.auditd.rpc_outbound_address = *v;
    });
    // The package settings are written to disk now, before the record update; an empty object
    // writes nothing.
    if (auto p = group.find("package_settings");
        p != group.end() && p->is_object() && !p->empty()) {
      const std::string content = p->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::vector<std::pair<std::string, std::string>> targets;
      const std::string def = d.auditd_settings_path;
      const size_t slash = def.rfind('/');
      // Splits the default path at its last slash: "/var/cache/sorvel-agent-auditd/settings.json"
      // gives the directory "/var/cache/sorvel-agent-auditd" and the name "settings.json", and
      // "/s.json" keeps "/" as its directory.
      targets.emplace_back(def.substr(0, slash == 0 ? 1 : slash), def.substr(slash + 1));
      const std::string data_dir = Str(*p, "data_directory").value_or("");
      std::string file_name = Str(*p, "settings_file").value_or("");
      // A settings_file that is missing, of the wrong kind or empty means "settings.json".
      if (file_name.empty()) file_name = "settings.json";
      std::string joined = data_dir + "/" + file_name;
      // A second copy goes to data_directory only when one is given and neither it nor the joined
      // path equals the default file path, so identical path text is not written twice.
      if (!data_dir.empty() && data_dir != def && joined != def) {
        targets.emplace_back(data_dir, file_name);
      }
      bool wrote = false;
      for (const auto& [dir, name] : targets) {
        // Every target is tried even if an earlier one failed. A missing directory is skipped
        // without a log entry and other errors are logged; no write error fails the command.
        Status st = WriteAuditdSettingsFile(dir, name, content);
        if (st.ok()) {
          wrote = true;
        } else if (st.error().code != "directory_not_found") {
          LogError("Unable to persist auditd settings", {{"error", st.error().details}});
        }
      }
      // The companion is asked to re-init once per command, and only when at least one file was
      // written.
      if (wrote && d.auditd_init) d.auditd_init();
    }
  }
  if (auto g = settings.find("tcp_monitor"); g != settings.end() && g->is_object()) {
    const nlohmann::json group = *g;
    // Only members present with the right kind change; absent ones keep their stored values.
    changes.push_back([group](SorvelSettings& s) {
      if (auto v = Bool(group, "enabled")) s.tcp_monitor.enabled = *v;
      if (auto v = Int(group, "time_between_scans_sec")) s.tcp_monitor.time_between_scans_sec = *v;
      if (auto v = Int(group, "max_tolerable_connections")) {
        s.tcp_monitor.max_tolerable_connections = *v;
      }
      if (auto v = Int(group, "truncate_limit")) s.tcp_monitor.truncate_limit = *v;
    });
  }
  if (auto g = settings.find("process_monitor"); g != settings.end() && g->is_object()) {
    changes.push_back([group = *g](SorvelSettings& s) {
      // FromJson decodes over the stored group it is handed, so members the command leaves out or
      // sends with the wrong kind keep their values. The received text is merged as well, which
      // keeps unknown members for serialisation.
      s.process_monitor = ProcessMonitorSettings::FromJson(group, std::move(s.process_monitor));
      s.process_monitor.received = MergeOver(s.process_monitor.received, group);
    });
  }
  if (auto g = settings.find("protect"); g != settings.end() && g->is_object()) {
    const nlohmann::json group = *g;
    changes.push_back([group](SorvelSettings& s) {
      nlohmann::json update = group;
      // Inserted into the copy that gets merged, so a command without backtrace_size_limit resets
      // the stored value to 3 instead of keeping it.
      if (!update.contains("backtrace_size_limit")) {
        update["backtrace_size_limit"] = kDefaultBacktraceSizeLimit;
      }
      s.protect.received = MergeOver(s.protect.received, update, ProtectMergeRule());
      if (auto v = Str(group, "ip_address")) s.protect.ip_address = *v;
      if (auto v = Int(group, "port")) s.protect.port = *v;
      if (auto v = Int(group, "config_refresh_interval")) s.protect.config_refresh_interval = *v;
      if (auto v = Int(group, "stats_interval")) s.protect.stats_interval = *v;
      if (auto v = Int(group, "activation_truncate_limit")) {
        s.protect.activation_truncate_limit = *v;
      }
      if (auto v = Int(group, "deposit_truncate_limit")) s.protect.deposit_truncate_limit = *v;
      // Only these three members of rasp have typed fields; the rest of rasp lives only in the
      // merged text.
      if (auto r = group.find("rasp"); r != group.end() && r->is_object()) {
        if (auto v = Bool(*r, "report_presigned_url_enabled")) {
          s.protect.rasp.report_presigned_url_enabled = *v;
        }
        if (auto v = Int(*r, "report_presigned_url_max_per_min_global")) {
          s.protect.rasp.report_presigned_url_max_per_min_global = *v;
        }
        if (auto v = Int(*r, "report_presigned_url_max_per_min_per_conn")) {
          s.protect.rasp.report_presigned_url_max_per_min_per_conn = *v;
        }
      }
    });
  }
  if (auto g = settings.find("zolta"); g != settings.end() && g->is_object()) {
    const nlohmann::json group = *g;
    changes.push_back([group](SorvelSettings& s) {
      s.zolta.received = MergeOver(s.zolta.received, group);
      if (auto v = Str(group, "ip_address")) s.zolta.ip_address = *v;
      if (auto v = Int(group, "traffic_port")) s.zolta.traffic_port = *v;
      if (auto v = Int(group, "command_port")) s.zolta.command_port = *v;
      if (auto v = Int(group, "truncate_limit")) s.zolta.truncate_limit = *v;
    });
  }
  if (auto g = settings.find("firewall"); g != settings.end() && g->is_object()) {
    const nlohmann::json group = *g;
    changes.push_back([group](SorvelSettings& s) {
      // Unlike the other groups, the firewall text is replaced whole rather than merged, and
      // flush_time_s falls back to 0 when the command leaves it out.
      s.firewall.json = group.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      s.firewall.flush_time_s = Int(group, "flush_time_s").value_or(0);
    });
  }
  // Merged with the empty rule, so each nested object in these groups is replaced whole: stored
  // {a:1,b:{x:1}} with update {b:{y:2}} gives {a:1,b:{y:2}}.
  for (const auto& og : kOpaqueGroups) {
    if (auto g = settings.find(og.key); g != settings.end() && g->is_object()) {
      changes.push_back([m = og.member, group = *g](SorvelSettings& s) {
        (s.*m).json = MergeOver((s.*m).json, group);
      });
    }
  }
  // Owners wired elsewhere, each told in turn.
  static constexpr std::pair<const char*, const char*> kHookFailures[] = {
      {"filters", "bloom_filter_load_failed"},
      {"firewall", "firewall_config_failed"},
      {"protect", "rasp_settings_failed"},
      {"zolta", "zolta_settings_failed"},
  };
  // Hooks run in the map's key order and before the record update, so a hook sees the incoming
  // group, not the merged one. A failing hook does not stop the change queued above for its group
  // from reaching the record.
  for (const auto& [key, hook] : d.group_hooks) {
    auto g = settings.find(key);
    if (g == settings.end() || !g->is_object() || !hook) continue;
    Status st = hook(*g);
    if (st.ok()) continue;
    std::string code = st.error().code;
    for (const auto& [k, c] : kHookFailures) {
      // An error without a code gets its group's fixed code from kHookFailures; a group not listed
      // there keeps the empty code.
      if (key == k && code.empty()) code = c;
    }
    Fail(out, code, st.error().details);
  }

  // Every queued change runs in one Update, in the order queued; nothing touched the record before
  // this point.
  const auto after = d.store->Update([&](SorvelSettings& s) {
    for (const Change& c : changes) c(s);
  });

  // Runs after every command, not only those carrying a log level, using the level derived from
  // the updated record.
  if (d.logger) d.logger->SetThreshold(after->derived.logger_level);
  if (d.log_levels) d.log_levels(after->derived);
  // Presence alone triggers the reset, whatever the value's kind, so a heartbeat_interval of 0
  // still resets.
  if (settings.contains("heartbeat_interval") && d.reset_heartbeat) d.reset_heartbeat();
  // Re-armed only for a positive number: 250 or 250.7 re-arms, while 0, -5 or "250" do not.
  if (auto v = Int(settings, "command_queue_poll_msec"); v && *v > 0 && d.rearm_cmdqueue) {
    d.rearm_cmdqueue(*v);
  }
  if (auto g = settings.find("reported_location_cache_v2");
      g != settings.end() && g->is_object() && d.set_high_throughput_window) {
    // A value that is not a number leaves the window alone. A number that does not convert falls
    // back to the lowest int64_t, and the tests show that it and zero both give the default
    // window.
    if (auto it = g->find("high_throughput_ttl_secs"); it != g->end() && it->is_number()) {
      // Out of range becomes the most negative value, which means the default window.
      const int64_t secs =
          JsonNumberTruncatedToInt64(*it).value_or(std::numeric_limits<int64_t>::min());
      d.set_high_throughput_window(HighThroughputWindow(secs));
    }
  }
  if (auto g = settings.find("process_monitor");
      g != settings.end() && g->is_object() && d.process_monitor) {
    const std::optional<int64_t> refresh = Int(*g, "refresh_msec");
    // Passes the group now in force, with rearm true only for a positive refresh_msec in this
    // command: 1500.9 truncates to 1500 and re-arms, while 0 does not.
    d.process_monitor(after->process_monitor, refresh.has_value() && *refresh > 0);
  }
  if (auto g = settings.find("protect");
      g != settings.end() && g->is_object() && d.protect_changed) {
    d.protect_changed();
  }
  // Fires only on an actual change, so resending the current value calls nothing.
  if (before->auto_max_procs_enabled != after->auto_max_procs_enabled && d.auto_max_procs) {
    d.auto_max_procs(after->auto_max_procs_enabled);
  }
  return out;
}

// Runs Apply on the shared dependencies and queues one response for the task.
void TaskSettings::Handle(const Context& ctx, TaskObj& task, Channel<TaskResponse>& responses) {
  LogInfo("Agent has been sent new settings", {{"task", "settings"}});
  // A task without settings applies an empty object: nothing changes, but a response still goes
  // out.
  const nlohmann::json settings = task.settings.value_or(nlohmann::json::object());
  bool error_only = false;
  // Quiet mode is on only when GetBool succeeds and yields a value that is true.
  if (auto v = GetBool(settings, "publish_result_error_only"); v.ok() && v.value()) {
    error_only = *v.value();
  }
  SettingsOutcome outcome = Apply(*d_, settings);
  TaskResponse response = NewTaskResponse(task, *d_->clock);
  // The response carries context only on failure, holding the code and cause of the last failing
  // group.
  if (!outcome.complete) {
    response.complete = false;
    response.context = nlohmann::json{{"error", outcome.error}, {"cause", outcome.cause}};
  }
  // In quiet mode a complete response stays local; a failed one is still sent to the cloud.
  if (error_only && response.complete) response.send_to_cloud = false;
  responses.Send(std::move(response), ctx);
}

}  // namespace sv::commands
