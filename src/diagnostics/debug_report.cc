/*
 * Builds the diagnostics report as one JSON object in a single pass. Build fetches the settings
 * once, then Head, Logs, Configuration, Tools, Processes, Subsystems, Host and Tail write their
 * members in that fixed order into one JsonWriter. Every optional member goes through Section,
 * which turns a producer's JSON text, error or exception into a member, a null or nothing, and
 * files each problem in errors_, which Tail writes out last. When the object is complete, the
 * known secret values are scrubbed from the whole text. BuildDebugReport gives the build a single
 * time limit; JsonLogLines and GetJournalCtlLines are the shared log readers.
 */
#include "diagnostics/debug_report.h"

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/corrected_clock.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "cloud/envelope.h"
#include "diagnostics/cron_files.h"
#include "diagnostics/host_sections.h"
#include "diagnostics/proc_sections.h"
#include "diagnostics/secret_scrub.h"
#include "os/text_file_lines.h"

namespace sv::diagnostics {
namespace {

constexpr size_t kAgentLogLines = 50;
constexpr size_t kKernLogLines = 50;
constexpr size_t kMessageLogLines = 100;
constexpr size_t kSyslogLines = 50;
constexpr size_t kJournalLines = 500;
constexpr size_t kAuditdJournalLines = 500;
constexpr size_t kAuditdLogLines = 250;
constexpr size_t kFchangeJournalLines = 250;
constexpr char kAgentUnit[] = "sorvel-agent.service";

// Evaluated once at static initialisation; hardware_concurrency may report 0 when unknown, hence
// the floor of 1.
const int64_t kProcessorsAtStart = std::max<int64_t>(1, std::thread::hardware_concurrency());

// Lines, Str and Int turn values into JSON text, the form Section expects from every producer.
std::string Lines(const std::vector<std::string>& lines) {
  JsonWriter w;
  w.StringArray(lines);
  return w.Take();
}

std::string Str(std::string_view s) {
  JsonWriter w;
  w.String(s);
  return w.Take();
}

std::string Int(int64_t v) { return std::to_string(v); }

// Treats null and empty containers as "nothing to show", so Section writes no member for them.
bool EmptyJson(std::string_view json) {
  return json.empty() || json == "null" || json == "{}" || json == "[]";
}

// Keeps the system error's message as the details, so the errors entry reads "file_read_failed:
// <message>".
AgentError SysErr(const SysError& e, std::string_view code) {
  return MakeAgentError(code, e.Message());
}

// A file's lines as the report shows them; the error text when it cannot be read.
Result<std::string> FileLines(const std::string& path) {
  auto lines = os::ReadTextLines(path, kMaxFileReadBytes);
  if (!lines.ok()) return SysErr(lines.error(), "file_read_failed");
  return Lines(lines.value().lines);
}

// Reads only the end of the file, at most kLogTailReadBytes, and keeps its last n lines.
Result<std::string> LastLines(const std::string& path, size_t n) {
  auto lines = os::ReadLastLines(path, n, kLogTailReadBytes);
  if (!lines.ok()) return SysErr(lines.error(), "file_read_failed");
  return Lines(lines.value().lines);
}

// Removes the values of the configuration lines that hold secrets, whatever the rest of the line
// holds (a value may itself contain "=").
std::vector<std::string> RedactConfigLines(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    // Splitting at the first '=' keeps a value that itself contains '=' whole on the value side.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(line.data(), eq);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    // Example: " client_secret = a=b" has key "client_secret" after trimming and becomes "
    // client_secret =", so the key stays visible and the value is gone.
    if (key == "client_secret" || key == "error_report_url") line.resize(eq + 1);
  }
  return lines;
}

// The configuration file's lines as its parser keeps them: comment lines (";" or "#" first after
// blanks) left out.
std::vector<std::string> MeaningfulConfigLines(std::vector<std::string> lines) {
  std::vector<std::string> out;
  for (std::string& line : lines) {
    // '\r' counts as blank so CRLF files behave alike; an all-blank line yields npos and is kept.
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos && (line[first] == ';' || line[first] == '#')) continue;
    out.push_back(std::move(line));
  }
  return out;
}

// One-shot builder: it holds references to the sources, request and context, so it must not
// outlive the BuildDebugReport call that creates it.
class Builder {
 public:
  Builder(const DebugReportSources& s, const DebugReportRequest& r, const Context& ctx)
      : s_(s), r_(r), ctx_(ctx) {}

  std::string Build();

 private:
  // kNull writes "key": null when there is nothing to show; kOmit leaves the key out of the
  // report.
  enum class Absent { kNull, kOmit };

  // Writes `key` with what `produce` returns: a JSON value, or "" for "nothing to show". A
  // failure (error or exception) is recorded and leaves the member absent.
  void Section(std::string_view key, const std::function<Result<std::string>()>& produce,
               Absent absent = Absent::kNull) {
    std::string value;
    try {
      Result<std::string> got = produce();
      if (got.ok()) {
        value = std::move(got).value();
      } else {
        Fail(key,
             got.error().code + (got.error().details.empty() ? "" : ": " + got.error().details));
      }
    } catch (const std::exception& e) {
      Fail(key, std::string("section_failed: ") + e.what());
    } catch (...) {
      Fail(key, "section_failed: unknown");
    }
    if (!value.empty()) {
      // The limit counts what has been written so far, so a section is dropped with an error when
      // it alone exceeds kMaxSectionBytes or would push the report past kMaxReportBytes; earlier
      // sections therefore win over later ones.
      if (value.size() > kMaxSectionBytes || w_.str().size() + value.size() > kMaxReportBytes) {
        Fail(key, "section_too_large: " + std::to_string(value.size()) + " bytes");
        value.clear();
      }
    }
    // Errors, exceptions, oversize values and "" all end here, as null or as no member at all.
    if (value.empty()) {
      if (absent == Absent::kNull) {
        w_.Key(key);
        w_.Null();
      }
      return;
    }
    // The value is written verbatim, so every producer must return well-formed JSON text.
    w_.RawMember(key, value);
  }

  // A section whose source was not handed in.
  static Result<std::string> Unavailable() { return MakeAgentError("source_unavailable", ""); }

  void Fail(std::string_view key, std::string text) {
    errors_.emplace_back(std::string(key), std::move(text));
  }

  std::string Tool(const std::string& name, const std::vector<std::string>& args) {
    // Without a tool runner the section still holds a readable message as a JSON string rather
    // than failing.
    if (s_.tools == nullptr) return Str("couldn't find " + name + " binary");
    return Str(s_.tools->Run(name, args, ctx_));
  }

  void Head();
  void Logs();
  void Configuration();
  void Tools();
  void Processes();
  void Subsystems();
  void Host();
  void Tail();

  const DebugReportSources& s_;
  const DebugReportRequest& r_;
  const Context& ctx_;
  // Initialised from r_, which is declared earlier and so is bound first.
  const DebugSettings& opt_ = r_.settings;
  JsonWriter w_;
  std::vector<std::pair<std::string, std::string>> errors_;
  // Fetched once in Build; null when there is no settings source or it threw, and then every
  // section that needs it reports source_unavailable.
  std::shared_ptr<const SorvelSettings> settings_;
};

void Builder::Head() {
  // Read once, so @timestamp and the comms health below use the same correction.
  const int64_t correction = ClockCorrectionMs();
  w_.Member("@timestamp", SaturatingAdd(s_.clock->WallNowMs(), correction));
  w_.IntOmitZero("drift_ms", correction);
  WriteTraceMember(w_, r_.raw_trace);
  WriteAgentMember(w_);
  Section("health", [&]() -> Result<std::string> {
    if (s_.probe == nullptr) return Unavailable();
    JsonWriter w;
    w.Value(s_.probe->Agent());
    return w.Take();
  });
  Section("comms", [&]() -> Result<std::string> {
    if (s_.comms == nullptr) return Unavailable();
    JsonWriter w;
    w.Value(s_.comms->GetAgentCommsHealth(correction, s_.clock->MonotonicNow() - s_.start));
    return w.Take();
  });
  Section("system", [&]() -> Result<std::string> {
    if (s_.probe == nullptr) return Unavailable();
    JsonWriter w;
    w.Value(s_.probe->System(false));
    return w.Take();
  });
  Section("system_info", [&]() -> Result<std::string> {
    int64_t procs = 0;
    if (s_.proc != nullptr) {
      // A failed pid listing leaves the count at 0 rather than failing the section.
      if (auto pids = s_.proc->ListPids(); pids.ok()) procs = pids.value().size();
    }
    return SystemInfoJson(s_.paths.host_root, procs);
  });
  Section(
      "scan_statistics",
      [&]() -> Result<std::string> {
        // No heartbeat gives "", which kOmit turns into no member.
        return s_.heartbeat ? s_.heartbeat->ScanStatistics() : std::string();
      },
      Absent::kOmit);
  Section(
      "current_scan_statistics",
      [&]() -> Result<std::string> {
        return s_.heartbeat ? s_.heartbeat->CurrentScanStatistics() : std::string();
      },
      Absent::kOmit);
  Section(
      "last_scanned_dir",
      [&]() -> Result<std::string> {
        std::string d = s_.last_scanned_dir ? s_.last_scanned_dir() : "";
        return d.empty() ? "" : Str(d);
      },
      Absent::kOmit);
  Section(
      "last_scanned_file",
      [&]() -> Result<std::string> {
        std::string f = s_.last_scanned_file ? s_.last_scanned_file() : "";
        return f.empty() ? "" : Str(f);
      },
      Absent::kOmit);
  Section(
      "tasks",
      [&]() -> Result<std::string> {
        // The caller's JSON is inserted verbatim when it holds anything.
        return EmptyJson(r_.running_tasks_json) ? "" : r_.running_tasks_json;
      },
      Absent::kOmit);
  if (opt_.include_protect) {
    Section("protect_info", [&]() -> Result<std::string> {
      if (s_.heartbeat == nullptr) return Unavailable();
      // A missing answer within kExchangeWait becomes a timeout_exceeded error, leaving the member
      // null.
      auto modules = s_.heartbeat->ProtectModules(ctx_, kExchangeWait);
      if (!modules) return MakeAgentError("timeout_exceeded", "no answer within 250 ms");
      JsonWriter w;
      w.BeginArray();
      for (const auto& m : *modules) {
        // Modules lacking either version are skipped, so the array may be empty.
        if (m.protect_version.empty() || m.php_version.empty()) continue;
        w.BeginObject();
        w.Member("protect_version", m.protect_version);
        w.Member("php_version", m.php_version);
        w.Member("ini", m.ini);
        w.Member("server", m.server);
        w.Member("sapi", m.sapi);
        w.Key("stats");
        w.BeginObject();
        for (const auto& [k, v] : m.stats) w.Member(k, v);
        w.EndObject();
        w.EndObject();
      }
      w.EndArray();
      return w.Take();
    });
  }
  if (opt_.include_protect_uids) {
    Section(
        "protect_uids",
        [&]() -> Result<std::string> {
          if (!s_.protect_uids) return Unavailable();
          std::string v = s_.protect_uids();
          return EmptyJson(v) ? "" : v;
        },
        Absent::kOmit);
  }
  Section("num_go_routines", [&]() -> Result<std::string> {
    // At least 1, whether or not a probe is present.
    return Int(std::max<int64_t>(1, s_.probe ? s_.probe->Threads() : 1));
  });
  if (opt_.include_memory) {
    Section("memory", [&]() -> Result<std::string> { return MemoryStatsJson(); });
  }
}

void Builder::Logs() {
  Section("log", [&]() -> Result<std::string> {
    if (!s_.log_file) return Unavailable();
    const std::string path = s_.log_file();
    // An empty path or "-" means the agent logs to standard error, so there is no file to tail.
    if (path.empty() || path == "-") {
      return MakeAgentError("log_not_in_file", "the agent logs to standard error");
    }
    // Lines that are not valid JSON are dropped; the rest are joined as raw array elements.
    auto lines = JsonLogLines(path, kAgentLogLines);
    if (!lines.ok()) return lines.error();
    std::string out = "[";
    for (size_t i = 0; i < lines.value().size(); ++i) {
      if (i > 0) out += ',';
      out += lines.value()[i];
    }
    return out + "]";
  });
  std::string purged;
  // Fills purged as a side effect, so log_monitor must run before log_monitor_purged; when it is
  // unavailable, purged stays empty and that member is null.
  Section("log_monitor", [&]() -> Result<std::string> {
    if (!s_.log_monitor) return Unavailable();
    auto [entries, purge_result] = s_.log_monitor(opt_.purge_log_monitor, ctx_);
    purged = std::move(purge_result);
    return entries;
  });
  if (opt_.purge_log_monitor) {
    Section("log_monitor_purged", [&]() -> Result<std::string> { return purged; });
  }
  if (opt_.include_kern_log) {
    Section("kernlog", [&] { return LastLines(s_.paths.kern_log, kKernLogLines); });
  }
  Section("messagelog", [&] { return LastLines(s_.paths.messages, kMessageLogLines); });
  Section("syslog", [&] { return LastLines(s_.paths.syslog, kSyslogLines); });
  Section("journalctl", [&]() -> Result<std::string> {
    if (s_.tools == nullptr) return Unavailable();
    return Lines(GetJournalCtlLines(*s_.tools, kAgentUnit, kJournalLines, ctx_));
  });
}

void Builder::Configuration() {
  Section("config_loaded", [&]() -> Result<std::string> {
    if (!settings_) return Unavailable();
    // Redacts a copy, leaving the shared settings untouched.
    ConfigGroup group = settings_->config;
    group.config = RedactConfigLines(std::move(group.config));
    JsonWriter w;
    w.BeginObject();
    w.Member("path", group.path);
    w.Key("tags");
    w.StringArray(group.tags);
    if (!group.config.empty()) {
      w.Key("config");
      w.StringArray(group.config);
    }
    w.EndObject();
    return w.Take();
  });
  Section("config_file", [&]() -> Result<std::string> {
    if (!settings_) return Unavailable();
    const std::string& path = settings_->config.path;
    // An empty path is reported as its own error instead of trying to read "".
    if (path.empty()) return MakeAgentError("config_path_unset", "");
    auto lines = os::ReadTextLines(path, kMaxFileReadBytes);
    if (!lines.ok()) {
      LogWarning("failed to open sorvel config file",
                 {{"error", lines.error().Message()}, {"filename", path}});
      return SysErr(lines.error(), "config_read_failed");
    }
    // Comment lines are removed first, then secret values are cut from what remains.
    return Lines(RedactConfigLines(MeaningfulConfigLines(std::move(lines.value().lines))));
  });
  Section("scan_bases", [&]() -> Result<std::string> {
    if (!s_.scan_bases) return Unavailable();
    return Lines(s_.scan_bases());
  });
  Section("settings", [&]() -> Result<std::string> {
    if (!settings_) return Unavailable();
    // The copy is redacted before ToJson, so the stored config lines never carry client_secret
    // values.
    SorvelSettings copy = *settings_;
    copy.config.config = RedactConfigLines(std::move(copy.config.config));
    JsonWriter w;
    copy.ToJson(w);
    return w.Take();
  });
}

void Builder::Tools() {
  if (opt_.include_top) Section("top", [&] { return Tool("top", {"-b", "-n", "1"}); });
  if (opt_.include_io) {
    Section("iotop", [&] { return Tool("iotop", {"-b", "-n", "1", "-P", "-o", "-k"}); });
    Section("iostat", [&] { return Tool("iostat", {"-cdxyzk"}); });
  }
  if (opt_.include_ss) Section("ss", [&] { return Tool("ss", {"-tulwnp"}); });
  if (opt_.include_connections) {
    Section("connections",
            [&]() -> Result<std::string> { return ConnectionsJson(s_.paths.host_root); });
  }
  if (opt_.include_netfilter_conn_track) {
    Section("netfilter_conn_track", [&] { return FileLines(s_.paths.nf_conntrack); });
  }
  if (opt_.include_hosts_deny) {
    Section("hosts_deny", [&] { return FileLines(s_.paths.hosts_deny); });
  }
  if (opt_.include_ipset_list) Section("ipset_list", [&] { return Tool("ipset", {"list"}); });
  if (opt_.include_cron) {
    Section("cronfiles", [&]() -> Result<std::string> {
      if (s_.fs == nullptr) return Unavailable();
      // Falls back to the default directories when none are configured; files beyond the limits
      // are reported in errors while the listed ones are still written.
      CronFiles cron =
          ListCronFiles(*s_.fs, s_.paths.cron_directories.empty() ? DefaultCronDirectories()
                                                                  : s_.paths.cron_directories);
      if (cron.left_out > 0) {
        Fail("cronfiles",
             "cron_files_left_out: " + std::to_string(cron.left_out) + " files beyond the limits");
      }
      JsonWriter w;
      w.BeginArray();
      for (const CronFile& f : cron.files) {
        w.BeginObject();
        w.Member("path", f.path);
        w.Member("contents", f.contents);
        w.EndObject();
      }
      w.EndArray();
      return w.Take();
    });
  }
}

void Builder::Processes() {
  // Always present: null unless asked for.
  Section("php_procs", [&]() -> Result<std::string> {
    // Returning "" gives a null member, so "php_procs" is present even when not requested.
    if (!opt_.include_php) return std::string();
    if (s_.proc == nullptr) return Unavailable();
    // Runtimes are computed against the current wall time in whole seconds.
    auto procs = PhpProcesses(*s_.proc, s_.clock->WallNowMs() / 1000, ctx_);
    if (!procs.ok()) return procs.error();
    JsonWriter w;
    w.BeginObject();
    for (const auto& [pid, p] : procs.value()) {
      w.Key(std::to_string(pid));
      w.BeginObject();
      w.Key("cmdline");
      w.StringArray(p.cmdline);
      w.Key("lib");
      w.StringArray(p.lib);
      w.Member("runtime_s", p.runtime_s);
      w.EndObject();
    }
    w.EndObject();
    return w.Take();
  });
  // Filled by open_files and read by file_descriptors; if open_files fails, file_descriptors
  // reports source_unavailable.
  std::optional<DescriptorReport> fds;
  Section("open_files", [&]() -> Result<std::string> {
    if (s_.proc == nullptr) return Unavailable();
    auto d = Descriptors(*s_.proc);
    if (!d.ok()) return d.error();
    fds = std::move(d).value();
    return Lines(fds->open_files);
  });
  Section("file_descriptors", [&]() -> Result<std::string> {
    if (!fds) return Unavailable();
    JsonWriter w;
    w.BeginObject();
    w.Member("total", fds->total);
    w.Member("sockets", fds->sockets);
    w.Member("files", fds->files);
    w.Member("memfds", fds->memfds);
    w.EndObject();
    return w.Take();
  });
  Section("cmd_queue_size", [&]() -> Result<std::string> {
    if (!settings_ || s_.fs == nullptr) return Unavailable();
    std::string dir = settings_->sorvel_directory;
    // Joins the path with exactly one slash: "/var/sv" and "/var/sv/" both give
    // "/var/sv/cmdqueue".
    if (!dir.empty() && dir.back() != '/') dir += '/';
    dir += "cmdqueue";
    auto fd = s_.fs->OpenAt(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (!fd.ok()) return SysErr(fd.error(), "cmd_queue_unreadable");
    // A negative configured limit becomes 0; the count reported never exceeds the limit passed to
    // ReadDirectory.
    const size_t limit =
        static_cast<size_t>(std::max<int64_t>(0, settings_->command_queue_count_limit));
    auto names = s_.fs->ReadDirectory(fd.value().get(), limit);
    if (!names.ok()) return SysErr(names.error(), "cmd_queue_unreadable");
    return Int(static_cast<int64_t>(names.value().size()));
  });
}

void Builder::Subsystems() {
  Section("auditd", [&]() -> Result<std::string> {
    JsonWriter w;
    w.BeginObject();
    // The heartbeat's status is inserted as raw JSON; an empty one is written as null.
    std::string status = s_.heartbeat ? s_.heartbeat->Auditd() : "";
    w.Key("status");
    if (status.empty()) {
      w.Null();
    } else {
      w.Raw(status);
    }
    std::string rules;
    // Rules problems are shown inline as text, so the section itself never fails because of them.
    if (!s_.audit_rules) {
      rules = "source_unavailable";
    } else if (auto got = s_.audit_rules(ctx_); got.ok()) {
      rules = got.value();
    } else {
      rules = got.error().code + ": " + got.error().details;
    }
    w.Member("rules", rules);
    bool installed = false;
    // Counts as installed when the binary at the configured path can be stat'ed.
    if (s_.fs != nullptr) installed = s_.fs->FstatAt(AT_FDCWD, s_.paths.auditd_binary, 0).ok();
    w.Member("installed", installed);
    w.Key("auditd_log");
    w.StringArray(s_.tools ? GetJournalCtlLines(*s_.tools, "auditd", kAuditdJournalLines, ctx_)
                           : std::vector<std::string>{"couldn't find journalctl binary"});
    // Each unreadable file holds its error message instead of lines, keeping the other members.
    for (const auto& [member, path] : s_.paths.audit_files) {
      auto lines = os::ReadTextLines(path, kMaxFileReadBytes);
      w.Key(member);
      if (lines.ok()) {
        w.StringArray(lines.value().lines);
      } else {
        w.String(lines.error().Message());
      }
    }
    auto tail = os::ReadLastLines(s_.paths.auditd_log, kAuditdLogLines, kLogTailReadBytes);
    w.Key("sorvel_agent_auditd_log");
    if (tail.ok()) {
      w.StringArray(tail.value().lines);
    } else {
      w.String(tail.error().Message());
    }
    w.EndObject();
    return w.Take();
  });
  Section("fchange", [&]() -> Result<std::string> {
    JsonWriter w;
    w.BeginObject();
    std::string status = s_.heartbeat ? s_.heartbeat->Fchange() : "";
    w.Key("status");
    if (status.empty()) {
      w.Null();
    } else {
      w.Raw(status);
    }
    w.Key("log");
    w.StringArray(s_.tools ? GetJournalCtlLines(*s_.tools, "cloudlinux-file-change-collector",
                                                kFchangeJournalLines, ctx_)
                           : std::vector<std::string>{"couldn't find journalctl binary"});
    const std::pair<std::string_view, std::string> files[] = {
        {"config", s_.paths.fchange_config}, {"procfs_enable", s_.paths.fchange_procfs}};
    for (const auto& [member, path] : files) {
      auto lines = os::ReadTextLines(path, kMaxFileReadBytes);
      w.Key(member);
      if (lines.ok()) {
        w.StringArray(lines.value().lines);
      } else {
        w.String(lines.error().Message());
      }
    }
    w.EndObject();
    return w.Take();
  });
  Section("bloom", [&]() -> Result<std::string> {
    if (!s_.bloom) return Unavailable();
    return s_.bloom();
  });
  Section("reported_location_cache", [&]() -> Result<std::string> {
    if (!s_.location_cache) return Unavailable();
    return s_.location_cache(opt_.include_full_disk_cache, opt_.purge_location_disk_cache);
  });
  Section("channel_stats", [&]() -> Result<std::string> {
    if (!s_.channel_stats) return Unavailable();
    JsonWriter w;
    w.BeginObject();
    for (const auto& [group, queues] : s_.channel_stats()) {
      w.Key(group);
      w.BeginObject();
      for (const auto& [name, st] : queues) {
        w.Key(name);
        w.BeginObject();
        w.Member("length", static_cast<uint64_t>(st.length));
        w.Member("capacity", static_cast<uint64_t>(st.capacity));
        w.Member("full", st.full);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndObject();
    return w.Take();
  });
}

void Builder::Host() {
  if (opt_.include_partitions) {
    Section("partitions", [&]() -> Result<std::string> {
      if (s_.probe == nullptr) return Unavailable();
      cloud::SystemHealth sys = s_.probe->System(true);
      // No partition data yields "", so the member is null.
      if (!sys.partitions) return std::string();
      // The heartbeat's own writer gives the partitions their shape; take them from it.
      JsonWriter w;
      w.Value(sys);
      // Parsing without exceptions marks bad input as discarded; dump replaces invalid UTF-8
      // instead of throwing.
      nlohmann::json parsed = nlohmann::json::parse(w.str(), nullptr, false);
      if (parsed.is_discarded() || !parsed.contains("partitions")) return std::string();
      return parsed["partitions"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
  }
  Section("page_size", [&]() -> Result<std::string> { return Int(PageSize()); });
  Section("cpu", [&]() -> Result<std::string> {
    JsonWriter w;
    w.BeginObject();
    w.Member("original_max_procs",
             s_.original_max_procs ? s_.original_max_procs() : kProcessorsAtStart);
    int64_t current = kProcessorsAtStart;
    if (s_.probe != nullptr) {
      // Uses the probe's value only when positive, else the processor count taken at start.
      int64_t m = s_.probe->System(false).max_procs;
      if (m > 0) current = m;
    }
    w.Member("current_max_procs", current);
    w.Member("auto_max_procs_enabled", settings_ ? settings_->auto_max_procs_enabled : false);
    w.EndObject();
    return w.Take();
  });
  // cagefs_rasp_status is included when cagefs is requested or on-disk protection is enabled.
  const bool on_disk = s_.on_disk_protection_enabled && s_.on_disk_protection_enabled();
  if (opt_.include_cagefs || on_disk) {
    Section("cagefs_rasp_status", [&]() -> Result<std::string> {
      if (!s_.cagefs_rasp_status) return Unavailable();
      return s_.cagefs_rasp_status();
    });
  }
  if (opt_.include_cagefs) {
    Section("cagefs_mount_points", [&] { return FileLines(s_.paths.cagefs_mount_points); });
  }
  if (opt_.include_firewall) {
    Section("firewall", [&]() -> Result<std::string> {
      if (!s_.firewall) return Unavailable();
      return s_.firewall();
    });
  }
  if (opt_.include_temporary_blocking) {
    // Filled by the first section and read by the second, so both sizes come from one call.
    std::optional<std::pair<int64_t, int64_t>> sizes;
    Section("temporary_block_cache_size", [&]() -> Result<std::string> {
      if (!s_.temporary_block_cache_sizes) return Unavailable();
      sizes = s_.temporary_block_cache_sizes();
      return Int(sizes->first);
    });
    Section("temporary_all_time_block_cache_size", [&]() -> Result<std::string> {
      if (!sizes) return Unavailable();
      return Int(sizes->second);
    });
  }
  Section("tcp_report", [&]() -> Result<std::string> {
    if (!s_.tcp_report) return Unavailable();
    return s_.tcp_report(ctx_);
  });
  if (opt_.include_visitor_cache_size) {
    Section("visitor_cache_size", [&]() -> Result<std::string> {
      if (!s_.visitor_cache_size) return Unavailable();
      return Int(s_.visitor_cache_size());
    });
  }
}

void Builder::Tail() {
  // Written only for failure reports, after every other section.
  if (r_.failure) {
    w_.Key("failure");
    w_.BeginObject();
    w_.Member("value", r_.failure->value);
    w_.Member("functions", r_.failure->functions);
    w_.Member("where", r_.failure->where);
    w_.EndObject();
  }
  // Settings decode errors go after the section errors, so they are always the last entries.
  for (const std::string& e : r_.settings_errors) errors_.emplace_back("debug_settings", e);
  if (!errors_.empty()) {
    w_.Key("errors");
    w_.BeginArray();
    for (const auto& [section, text] : errors_) {
      w_.BeginObject();
      w_.Member("section", section);
      w_.Member("error", text);
      w_.EndObject();
    }
    w_.EndArray();
  }
}

std::string Builder::Build() {
  // A throwing settings source is treated as absent rather than aborting the report.
  if (s_.settings) {
    try {
      settings_ = s_.settings();
    } catch (...) {
      settings_.reset();
    }
  }
  w_.BeginObject();
  Head();
  Logs();
  Configuration();
  Tools();
  Processes();
  Subsystems();
  Host();
  Tail();
  w_.EndObject();
  // Scrubbing runs on the finished text, so a secret value is replaced wherever any section
  // happened to include it.
  std::vector<std::string> secrets;
  if (s_.secrets) secrets = s_.secrets();
  if (settings_) {
    secrets.push_back(settings_->s3.secret_key);
    secrets.push_back(settings_->s3.agent_token);
    secrets.push_back(settings_->error_report_url);
  }
  return ScrubSecrets(w_.str(), secrets);
}

}  // namespace

Result<std::vector<std::string>> JsonLogLines(const std::string& path, size_t n) {
  auto lines = os::ReadLastLines(path, n, kLogTailReadBytes);
  if (!lines.ok()) return SysErr(lines.error(), "file_read_failed");
  std::vector<std::string> out;
  for (std::string& line : lines.value().lines) {
    // Keeps only lines that parse as complete JSON, dropping truncated or plain-text ones.
    if (nlohmann::json::accept(line)) out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> GetJournalCtlLines(const ToolRunner& tools, const std::string& unit,
                                            size_t n, const Context& ctx) {
  // Asks for at most n lines of the unit from the last five days, without a pager.
  std::string text = tools.Run(
      "journalctl",
      {"--no-pager", "--lines", std::to_string(n), "--since", "5 days ago", "--unit", unit}, ctx);
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on '\n' and drops empty lines; a final line without a newline is still kept.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string BuildDebugReport(const DebugReportSources& sources, const DebugReportRequest& request,
                             const Context& ctx) {
  // One deadline covers the whole build, and every source call sees this bounded context.
  Context bounded = ctx.WithTimeout(kReportTimeLimit);
  Builder b(sources, request, bounded);
  return b.Build();
}

}  // namespace sv::diagnostics
