/*
 * Builds one JSON debug report of the host's firewall: it runs four dump commands, writes each
 * section into its own JsonWriter, and GenerateFirewallDebug splices the finished sections in as
 * raw members in a fixed order. Sections read the agent's firewall, backends, metrics and
 * temporary sets, files under a configurable root such as /proc and the csf configuration, and
 * probe commands run through the firewall's CommandRunner. Rule counts parsed from the dumps feed
 * both the conntrack and host limiter sections, which also carry the dumps' truncated and
 * unavailable flags. Failures of the reads and commands shown here are written into the report as
 * error members rather than ending it.
 */
#include "firewall/firewall_debug.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"
#include "firewall/state_snapshot.h"
#include "os/file_system.h"
#include "os/file_util.h"
#include "os/line_scanner.h"

namespace sv::firewall {
namespace {

// Upper bound in bytes for the sysctl, pid and /proc process files read through ReadSmallFile.
constexpr size_t kSmallFileCap = 1 << 20;
// How many ports the port-state section lists at most.
constexpr size_t kMaxPorts = 20;
// The port scan checks the context for cancellation once every 4096 rows rather than on every row.
constexpr size_t kCancelCheckRows = 4096;

// Splits on spaces and tabs only; runs of either collapse and no empty field is produced, so " a\t
// b " gives "a" and "b". The views point into line, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}
bool StartsWith(std::string_view text, std::string_view what) {
  // substr clamps to the text's length, so a text shorter than what compares unequal instead of
  // throwing.
  return text.substr(0, what.size()) == what;
}

std::string FirstLine(std::string_view text) {
  // Trimming the whole text first skips leading blank lines, so the first non-blank line is
  // returned, itself trimmed.
  text = TrimBlanks(text);
  return std::string(TrimBlanks(text.substr(0, text.find('\n'))));
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  text = TrimBlanks(text);
  int64_t v = 0;
  // The trimmed text must be a decimal integer in full: "12\n" gives 12, while "", "12 kB" and
  // "+12" give nothing; a leading minus is accepted.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  SysResult<std::string> r = ReadWholeFile(RealFileSystem(), path, kSmallFileCap);
  // Any error from ReadWholeFile becomes nullopt, so callers can't tell a missing file from an
  // unreadable one.
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// A decimal integer file; unreadable or malformed counts as 0.
int64_t ReadIntFile(const std::string& path) {
  std::optional<std::string> text = ReadSmallFile(path);
  return text ? ParseDecimal(*text).value_or(0) : 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // ASCII letters only; every other byte passes through unchanged.
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// ---- raw dumps ----

struct Dump {
  // The command's standard output, empty when it printed nothing.
  std::string out;
  std::string error;  // the run error's text, "" when it succeeded
};

// kernel holds what goes into the report's kernel member; runs keeps every command's result by
// key, even empty ones, so later lookups by key always find an entry.
struct Dumps {
  std::map<std::string, std::string> kernel;  // the `kernel` member
  std::map<std::string, Dump> runs;
  // Set when a counted dump hit the runner's output cap, so rule counts taken from it are
  // incomplete.
  bool truncated = false;
  // Set when a counted dump failed for any reason other than the cap or a missing binary.
  bool unavailable = false;
};

Dumps CollectDumps(const Context& ctx, CommandRunner& runner) {
  // Compared by exact text with the run error, so it must match the wording the runner uses for an
  // over-cap output.
  const std::string cap_error =
      "firewall: command output exceeded " + std::to_string(kCommandOutputCap) + " byte buffer cap";
  struct DumpCommand {
    const char* key;
    const char* tool;
    std::vector<std::string> args;
    // Whether a failure of this command sets truncated or unavailable; ipset is not counted, and
    // its output is not passed to CountDumpRules.
    bool counted;
  };
  const DumpCommand commands[] = {
      {"nft_ruleset", "nft", {"list", "ruleset"}, true},
      {"iptables_save", "iptables-save", {}, true},
      {"ip6tables_save", "ip6tables-save", {}, true},
      {"ipset_save", "ipset", {"save"}, false},
  };
  Dumps d;
  for (const DumpCommand& s : commands) {
    CommandRun run = runner.RunCapture(ctx, s.tool, s.args);
    Dump dump;
    dump.out = std::move(run.stdout_data);
    if (!run.status.ok()) dump.error = ErrorMessage(run.status.error());
    // Each command adds up to three kernel entries, its output, key plus "_stderr" and key plus
    // "_error", each only when non-empty; a missing iptables-save, for instance, adds only
    // "iptables_save_error".
    if (!dump.out.empty()) d.kernel[s.key] = dump.out;
    if (!run.stderr_data.empty()) d.kernel[std::string(s.key) + "_stderr"] = run.stderr_data;
    if (!dump.error.empty()) d.kernel[std::string(s.key) + "_error"] = dump.error;
    if (s.counted && !dump.error.empty()) {
      if (dump.error == cap_error) {
        d.truncated = true;
      } else if (!StartsWith(dump.error, "binary not found: ")) {
        d.unavailable = true;
      }
    }
    d.runs[s.key] = std::move(dump);
  }
  return d;
}

// ---- internal and full state ----

void WriteTempBlocking(JsonWriter& w, const TempBlockingConfig& c) {
  w.BeginObject();
  w.Member("enabled", c.enabled);
  // Zero capacities are left out of the output.
  w.IntOmitZero("block_cache_capacity", c.block_cache_capacity);
  w.IntOmitZero("all_time_cache_capacity", c.all_time_cache_capacity);
  w.Key("tiers");
  w.BeginArray();
  for (const TempBlockingTier& t : c.tiers) {
    w.BeginObject();
    w.Member("priority", t.priority);
    w.Key("ipv4");
    w.StringArray(t.ipv4);
    w.Key("ipv6");
    w.StringArray(t.ipv6);
    w.Key("thresholds");
    w.BeginObject();
    for (const auto& [name, count] : t.thresholds) w.Member(name, count);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WriteToolVersion(JsonWriter& w, const Context& ctx, CommandRunner& runner,
                      std::string_view tool) {
  w.Key(tool);
  w.BeginObject();
  // An empty path means the tool was not found; then only available false is written and no
  // command runs.
  std::string path = runner.ResolveBinary(tool);
  w.Member("available", !path.empty());
  w.StringOmitEmpty("path", path);
  if (!path.empty()) {
    CommandRun run = runner.RunCapture(ctx, tool, {"--version"});
    std::string_view out = TrimBlanks(run.stdout_data);
    // When stdout is blank the version is taken from stderr instead.
    w.StringOmitEmpty("version", out.empty() ? TrimBlanks(run.stderr_data) : out);
    if (!run.status.ok()) w.StringOmitEmpty("error", StderrOrError(run));
  }
  w.EndObject();
}

void WriteInternal(JsonWriter& w, const Context& ctx, const FirewallDebugSources& s,
                   const FirewallConfig& config) {
  Firewall& fw = *s.firewall;
  w.BeginObject();
  w.Member("enabled", config.enabled);
  w.Member("command_timeout_s", config.command_timeout_s);
  w.Member("preferred_backend", fw.PreferredBackend());
  w.Key("backends");
  w.BeginArray();
  for (const auto& b : fw.RegisteredBackends()) {
    w.BeginObject();
    w.Member("name", b->Name());
    w.Member("available", b->IsAvailable());
    w.EndObject();
  }
  w.EndArray();
  w.Key("tool_versions");
  w.BeginObject();
  for (std::string_view tool : {"nft", "ipset", "iptables"}) {
    WriteToolVersion(w, ctx, fw.runner(), tool);
  }
  w.EndObject();
  // Without a metrics source the window fields are written as zeros from a default
  // MetricsWindowState.
  MetricsWindowState window = s.metrics ? s.metrics->WindowState() : MetricsWindowState{};
  w.Key("metrics");
  w.BeginObject();
  w.Member("last_window_ms", window.last_window_ms);
  w.Member("previous_set_count", window.previous_set_count);
  w.Member("previous_entry_count", window.previous_entry_count);
  w.EndObject();
  std::map<std::string, CommandMetrics> commands = fw.CommandMetricsSnapshot();
  // The whole command_exec_metrics member is omitted when the snapshot has no commands.
  if (!commands.empty()) {
    w.Key("command_exec_metrics");
    w.BeginObject();
    for (const auto& [name, m] : commands) {
      w.Key(name);
      w.BeginObject();
      w.Member("count", m.count);
      w.Member("total_duration_ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(m.total_duration).count());
      w.Member("max_duration_ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(m.max_duration).count());
      w.Member("timeout_count", m.timeout_count);
      w.StringOmitEmpty("last_error", m.last_error);
      // The error time is written, in seconds since the clock's epoch, only alongside a last
      // error.
      if (!m.last_error.empty()) {
        w.Member("last_error_time", std::chrono::duration_cast<std::chrono::seconds>(
                                        m.last_error_time.time_since_epoch())
                                        .count());
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.Key("temp_blocking");
  WriteTempBlocking(w, config.temp_blocking);
  w.Key("registered_temp_sets");
  w.BeginArray();
  // registered_temp_sets is always written, as an empty array when there are no temporary sets.
  if (s.temp_sets != nullptr) {
    for (const TempSetInfo& t : s.temp_sets->Entries()) {
      w.BeginObject();
      w.Member("set_name", t.set_name);
      w.Member("key", t.key);
      w.Member("ttl_sec", t.ttl_sec);
      w.Member("ipv6", t.is_ipv6);
      w.EndObject();
    }
  }
  w.EndArray();
  w.EndObject();
}

void WriteSetState(JsonWriter& w, const ManagedSetSnapshot& s) {
  w.BeginObject();
  w.Member("name", s.descriptor.name);
  w.Member("backend", s.descriptor.backend);
  w.Member("family", s.descriptor.family);
  w.Member("has_counters", s.descriptor.has_counters);
  // The set name is parsed back into priority, key and version; a name that doesn't parse gets
  // meta_error near the end of the object instead.
  std::optional<ManagedSetName> meta = ParseManagedSetName(s.descriptor.name);
  if (meta) {
    w.Key("meta");
    w.BeginObject();
    w.Member("priority", meta->priority);
    w.Member("key", meta->key);
    w.Member("version", meta->version);
    w.EndObject();
  }
  w.Member("action", s.action);
  std::string reporting;
  std::string detect_error;
  // allow and ignore both report as "ignore" and block as "block"; any other action writes no
  // reporting_action and a detect_action_error instead.
  if (s.action == kActionAllow || s.action == kActionIgnore) {
    reporting = "ignore";
  } else if (s.action == kActionBlock) {
    reporting = "block";
  } else {
    detect_error = "unsupported action " + Quote(s.action);
  }
  w.StringOmitEmpty("reporting_action", reporting);
  if (!s.entries.empty()) {
    w.Key("elements");
    w.BeginArray();
    for (const SetIP& e : s.entries) {
      w.BeginObject();
      w.Member("ip", e.ip);
      // Zero counters and a zero timeout are omitted from each element.
      w.IntOmitZero("packets", e.packets);
      w.IntOmitZero("bytes", e.bytes);
      w.IntOmitZero("timeout", e.ttl_sec);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!meta) w.Member("meta_error", "unexpected set name " + s.descriptor.name);
  w.StringOmitEmpty("detect_action_error", detect_error);
  w.EndObject();
}

void WriteFull(JsonWriter& w, const Context& ctx, const FirewallDebugSources& s,
               const FirewallConfig& config) {
  Firewall& fw = *s.firewall;
  w.BeginObject();
  w.Key("snapshot");
  w.Value(CurrentStateSnapshot(ctx, fw, config));
  w.Key("backends");
  w.BeginArray();
  SnapshotOptions options;
  // Only sets with the "sv." name prefix are requested, with their elements.
  options.with_entries = true;
  for (const auto& b : fw.RegisteredBackends()) {
    w.BeginObject();
    w.Member("name", b->Name());
    const bool available = b->IsAvailable();
    w.Member("available", available);
    if (available) {
      SnapshotResult snap = b->SnapshotManagedSets(ctx, "sv.", options);
      // An incomplete snapshot still has usable sets, so they are written and its error follows;
      // any other error writes only the error.
      const bool partial = !snap.status.ok() && snap.status.error().code == kSnapshotIncomplete;
      if (snap.status.ok() || partial) {
        if (!snap.sets.empty()) {
          w.Key("sets");
          w.BeginArray();
          for (const ManagedSetSnapshot& set : snap.sets) WriteSetState(w, set);
          w.EndArray();
        }
      }
      if (!snap.status.ok()) w.Member("error", ErrorMessage(snap.status.error()));
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WriteHostAddrs(JsonWriter& w, HostAddressCache* host) {
  std::vector<std::string> addrs;
  if (host != nullptr) {
    if (auto got = host->Get()) addrs = *got;
  }
  // Sorted so the output doesn't depend on the cache's order.
  std::sort(addrs.begin(), addrs.end());
  w.BeginObject();
  if (!addrs.empty()) {
    w.Key("addrs");
    w.StringArray(addrs);
  } else {
    // No cache, no snapshot or an empty one all give this error in place of addrs.
    w.Member("error", "no host address snapshot");
  }
  w.EndObject();
}

// ---- connection tracking, limiters, primitives, ports ----

void WriteConntrack(JsonWriter& w, const std::string& root, const RuleCounts& counts,
                    const Dumps& dumps) {
  const std::string sys = root + "/proc/sys/net/netfilter/";
  // Missing or malformed sysctl files count as 0 through ReadIntFile.
  const int64_t count = ReadIntFile(sys + "nf_conntrack_count");
  const int64_t max = ReadIntFile(sys + "nf_conntrack_max");
  ConntrackStat stat;
  std::string error;
  bool counters_unavailable = false;
  const std::string stat_path = root + "/proc/net/stat/nf_conntrack";
  // The per-processor statistics file is read with a 16 MiB cap; an unreadable file, or one with
  // no processor rows, marks the counters unavailable.
  SysResult<std::string> text = ReadWholeFile(RealFileSystem(), stat_path, 16 << 20);
  if (!text.ok()) {
    error = text.error().Message();
    counters_unavailable = true;
  } else {
    stat = ParseConntrackStat(text.value());
    counters_unavailable = stat.cpu_rows == 0;
  }
  w.BeginObject();
  // Present when any source shows conntrack: a processor row, a non-zero count or a non-zero max.
  w.Member("present", stat.cpu_rows > 0 || count > 0 || max > 0);
  w.Member("count", count);
  w.Member("max", max);
  w.Member("buckets", ReadIntFile(sys + "nf_conntrack_buckets"));
  // Integer percentage rounded down: count 1500 and max 65536 give 150000 / 65536 = 2; a zero max
  // writes 0 instead of dividing.
  w.Member("utilization_pct", max > 0 ? count * 100 / max : int64_t{0});
  w.Member("tcp_timeout_established_s", ReadIntFile(sys + "nf_conntrack_tcp_timeout_established"));
  w.Member("tcp_loose", ReadIntFile(sys + "nf_conntrack_tcp_loose"));
  w.Member("entries", stat.entries);
  w.Member("invalid", stat.invalid);
  w.Member("insert_failed", stat.insert_failed);
  w.Member("drop", stat.drop);
  w.Member("early_drop", stat.early_drop);
  w.Member("found", stat.found);
  w.Member("insert", stat.insert);
  w.Member("cpu_rows", stat.cpu_rows);
  w.BoolOmitFalse("counters_unavailable", counters_unavailable);
  w.Member("notrack_rules", counts.notrack);
  w.Member("notrack_rules_nft", counts.notrack_nft);
  // The dumps' flags travel with the counts derived from them.
  w.BoolOmitFalse("counts_truncated", dumps.truncated);
  w.BoolOmitFalse("rule_counts_unavailable", dumps.unavailable);
  w.StringOmitEmpty("error", error);
  w.EndObject();
}

bool LfdRunning(const std::string& root) {
  // Every path, /proc included, is taken under root.
  std::optional<std::string> pid_text = ReadSmallFile(root + "/var/run/lfd.pid");
  if (!pid_text) return false;
  std::optional<int64_t> pid = ParseDecimal(*pid_text);
  // A file that isn't a plain integer, or a pid of zero or below, means not running.
  if (!pid || *pid <= 0) return false;
  const std::string proc = root + "/proc/" + std::to_string(*pid);
  struct stat st;
  // A pid without a /proc directory means the process is gone.
  if (stat(proc.c_str(), &st) != 0) return false;
  std::string name;
  if (std::optional<std::string> comm = ReadSmallFile(proc + "/comm")) {
    name = std::string(TrimBlanks(*comm));
  }
  if (name.empty()) {
    // cmdline separates arguments with NUL bytes; the text before the first one is the program
    // path.
    if (std::optional<std::string> cmdline = ReadSmallFile(proc + "/cmdline")) {
      name = cmdline->substr(0, cmdline->find('\0'));
    }
  }
  name = Lower(name);
  // For example an empty comm and a cmdline of "/usr/sbin/LFD" become "lfd" after lowering and
  // keeping the part after the last slash.
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  // A prefix match, so a name such as "lfd - sleeping" also counts.
  return StartsWith(name, "lfd");
}

void WriteHostLimiters(JsonWriter& w, const std::string& root, const RuleCounts& counts,
                       const Dumps& dumps) {
  const std::string conf = root + "/etc/csf/csf.conf";
  struct stat st;
  // Only a regular file counts; a directory or a missing path means csf is absent.
  const bool present = stat(conf.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::map<std::string, std::string> settings;
  std::string error;
  if (present) {
    SysResult<std::string> text = ReadWholeFile(RealFileSystem(), conf, 4 << 20);
    if (text.ok()) {
      // Only the keys ParseCsfSettings knows are kept; csf_settings is omitted when none are
      // found.
      settings = ParseCsfSettings(text.value());
    } else {
      error = text.error().Message();
    }
  }
  w.BeginObject();
  w.Member("csf_present", present);
  w.Member("lfd_running", LfdRunning(root));
  if (!settings.empty()) {
    w.Key("csf_settings");
    w.StringMap(settings);
  }
  w.Member("rate_limit_rules", counts.rate_limit);
  w.Member("rate_limit_rules_nft", counts.rate_limit_nft);
  w.Member("conn_limit_rules", counts.conn_limit);
  w.Member("conn_limit_rules_nft", counts.conn_limit_nft);
  w.Member("csf_chain_rules", counts.csf_chain);
  w.BoolOmitFalse("counts_truncated", dumps.truncated);
  w.BoolOmitFalse("rule_counts_unavailable", dumps.unavailable);
  w.StringOmitEmpty("error", error);
  w.EndObject();
}

std::string ProbeFailure(const CommandRun& run) {
  // Reached when the command succeeded but printed only blanks, which callers count as a failed
  // probe.
  if (run.status.ok()) return "no output";
  std::string text = ErrorMessage(run.status.error());
  std::string first = FirstLine(run.stderr_data);
  // The run error, followed by the first non-blank stderr line when there is one.
  return first.empty() ? text : text + ": " + first;
}

void WriteRatePrimitives(JsonWriter& w, const Context& ctx, CommandRunner& runner) {
  struct Probe {
    const char* name;
    std::vector<std::string> args;
  };
  // Each probe asks iptables for a match's or target's help; it counts as usable only when the
  // command succeeds and prints something.
  const Probe probes[] = {
      {"hashlimit", {"-m", "hashlimit", "--help"}}, {"limit", {"-m", "limit", "--help"}},
      {"recent", {"-m", "recent", "--help"}},       {"connlimit", {"-m", "connlimit", "--help"}},
      {"set_target", {"-j", "SET", "--help"}},
  };
  std::map<std::string, std::string> errors;
  std::map<std::string, bool> ok;
  for (const Probe& p : probes) {
    CommandRun run = runner.RunCapture(ctx, "iptables", p.args);
    ok[p.name] = run.status.ok() && !TrimBlanks(run.stdout_data).empty();
    if (!ok[p.name]) errors[p.name] = ProbeFailure(run);
  }
  const bool nft_present = !runner.ResolveBinary("nft").empty();
  bool nft_limit_rate_ok = false;
  if (nft_present) {
    // nft -c checks the ruleset read from stdin ("-f -") without applying it, so the probe table
    // never reaches the kernel.
    CommandRun run = runner.RunStderrOnlyWithStdin(
        ctx, "nft", std::string(RatePrimitiveProbeRuleset()), {"-c", "-f", "-"});
    nft_limit_rate_ok = run.status.ok();
    if (!nft_limit_rate_ok) errors["nft_limit_rate"] = ProbeFailure(run);
  }
  w.BeginObject();
  w.Member("hashlimit_ok", ok["hashlimit"]);
  w.Member("limit_ok", ok["limit"]);
  w.Member("recent_ok", ok["recent"]);
  w.Member("connlimit_ok", ok["connlimit"]);
  w.Member("set_target_ok", ok["set_target"]);
  w.Member("nft_present", nft_present);
  w.Member("nft_limit_rate_ok", nft_limit_rate_ok);
  // errors is written only when at least one probe failed.
  if (!errors.empty()) {
    w.Key("errors");
    w.StringMap(errors);
  }
  w.EndObject();
}

void WritePortStates(JsonWriter& w, const Context& ctx, const std::string& root) {
  PortStateTally tally;
  int readable = 0;
  std::string error;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // Once a scan is cancelled, the second table is not read.
    if (!error.empty()) break;
    size_t rows = 0;
    LineScanOptions options;
    options.skip_overlong = true;
    SysResult<LineScanResult> scan =
        ScanFileLines(root + table, options, [&](std::string_view line) {
          // On cancellation the context's error is recorded and returning false stops the scan.
          if (++rows % kCancelCheckRows == 0 && ctx.Done()) {
            error = ErrorMessage(ctx.Err().error());
            return false;
          }
          // The first row of each table is its column header; passing an empty view makes AddRow
          // drop it, since it has fewer than four fields.
          tally.AddRow(rows == 1 ? std::string_view() : line);
          return true;
        });
    if (scan.ok()) ++readable;
  }
  // The error is set only when neither table could be read and no cancellation error already took
  // its place.
  if (readable == 0 && error.empty()) error = "no readable proc socket tables";
  const std::string v4 = root + "/proc/sys/net/ipv4/";
  std::vector<PortStateCounts> busiest = tally.Busiest(kMaxPorts);
  w.BeginObject();
  if (!busiest.empty()) {
    w.Key("ports");
    w.BeginArray();
    for (const PortStateCounts& p : busiest) {
      w.BeginObject();
      w.Member("port", p.port);
      w.Member("established", p.established);
      w.Member("syn_recv", p.syn_recv);
      w.Member("time_wait", p.time_wait);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Member("listening_ports", tally.listening_ports());
  w.Member("time_wait_total", tally.time_wait_total());
  w.Member("max_tw_buckets", ReadIntFile(v4 + "tcp_max_tw_buckets"));
  std::optional<std::string> recycle = ReadSmallFile(v4 + "tcp_tw_recycle");
  // tw_recycle_present tells a missing file apart from a value of 0, since both write 0 here.
  w.Member("tw_recycle", recycle ? ParseDecimal(*recycle).value_or(0) : int64_t{0});
  w.Member("tw_recycle_present", recycle.has_value());
  w.Member("syncookies", ReadIntFile(v4 + "tcp_syncookies"));
  w.Member("max_syn_backlog", ReadIntFile(v4 + "tcp_max_syn_backlog"));
  w.Member("somaxconn", ReadIntFile(root + "/proc/sys/net/core/somaxconn"));
  w.StringOmitEmpty("error", error);
  w.EndObject();
}

}  // namespace

// Removes double-quoted spans, quotes included, so quoted text such as a rule comment can't match
// the counters: `--comment "x -j NOTRACK" -j ACCEPT` becomes `--comment  -j ACCEPT`. A backslash
// inside quotes skips the next character, an unterminated quote drops the rest of the line, and a
// backslash outside quotes is kept.
std::string StripQuotedText(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\') {
        ++i;  // the escaped character stays inside the quotes
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

bool IsDumpRuleLine(std::string_view trimmed) {
  // Skips blank lines, '#' comments, iptables-save chain policy lines starting with ':' and "-N "
  // chain creations.
  return !trimmed.empty() && trimmed[0] != '#' && trimmed[0] != ':' && !StartsWith(trimmed, "-N ");
}

RuleCounts CountDumpRules(std::string_view iptables, std::string_view ip6tables,
                          std::string_view nft) {
  // A line naming any of these chains counts once in csf_chain, however many it names.
  static constexpr std::string_view kCsfChains[] = {"LOCALINPUT", "LOCALOUTPUT", "DENYIN",
                                                    "DENYOUT",    "ALLOWIN",     "ALLOWOUT",
                                                    "LOGDROPIN",  "LOGDROPOUT"};
  RuleCounts c;
  for (std::string_view dump : {iptables, ip6tables}) {
    ForEachLine(dump, [&](std::string_view raw) {
      std::string_view trimmed = TrimBlanks(raw);
      if (!IsDumpRuleLine(trimmed)) return;
      std::string line = StripQuotedText(trimmed);
      std::vector<std::string_view> fields = Fields(line);
      // A line counts at most once as notrack, for "--notrack" or a jump to NOTRACK; the jump
      // needs a following field, so a trailing "-j" alone does not count.
      for (size_t i = 0; i < fields.size(); ++i) {
        bool jump = (fields[i] == "-j" || fields[i] == "--jump") && i + 1 < fields.size() &&
                    fields[i + 1] == "NOTRACK";
        if (fields[i] == "--notrack" || jump) {
          ++c.notrack;
          break;
        }
      }
      // Each family of matches counts at most once per line, and a line with both a limit match
      // and connlimit counts in both totals.
      if (Contains(line, "-m hashlimit") || Contains(line, "-m limit ") ||
          Contains(line, "-m recent")) {
        ++c.rate_limit;
      }
      if (Contains(line, "-m connlimit")) ++c.conn_limit;
      for (std::string_view chain : kCsfChains) {
        if (Contains(line, chain)) {
          ++c.csf_chain;
          break;
        }
      }
    });
  }
  ForEachLine(nft, [&](std::string_view raw) {
    std::string_view trimmed = TrimBlanks(raw);
    if (!IsDumpRuleLine(trimmed)) return;
    std::string line = StripQuotedText(trimmed);
    bool declaration = false;
    // Table, chain, set, map and element declarations are not rules, so the word notrack there
    // isn't counted; the two checks below still look at every line.
    for (std::string_view word : {"table ", "chain ", "set ", "map ", "element "}) {
      declaration = declaration || StartsWith(line, word);
    }
    if (!declaration) {
      for (std::string_view f : Fields(line)) {
        if (f == "notrack") {
          ++c.notrack_nft;
          break;
        }
      }
    }
    if (Contains(line, "limit rate")) ++c.rate_limit_nft;
    if (Contains(line, "ct count")) ++c.conn_limit_nft;
  });
  // The nft counts are folded into the overall totals while the _nft members keep the nft share: 2
  // iptables notrack rules and 1 nft rule give notrack 3 and notrack_nft 1.
  c.notrack += c.notrack_nft;
  c.rate_limit += c.rate_limit_nft;
  c.conn_limit += c.conn_limit_nft;
  return c;
}

// The first line names the columns; each later non-empty line is one processor's row of
// hexadecimal values, matched to columns by position. Empty text gives all zeros and cpu_rows 0.
ConntrackStat ParseConntrackStat(std::string_view text) {
  ConntrackStat s;
  std::vector<std::string_view> columns;
  bool header = true;
  ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> fields = Fields(line);
    if (header) {
      columns = fields;
      header = false;
      return;
    }
    if (fields.empty()) return;
    const bool first = s.cpu_rows == 0;
    ++s.cpu_rows;
    // Fields beyond the header's column count are ignored.
    for (size_t i = 0; i < fields.size() && i < columns.size(); ++i) {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), v, 16);
      // A field that isn't entirely hexadecimal contributes nothing.
      if (ec != std::errc() || p != fields[i].data() + fields[i].size()) continue;
      // Wrapping sums stay defined; the kernel's counters are 32-bit per processor anyway.
      const int64_t value = static_cast<int64_t>(v & 0x7fffffffffffffffULL);
      // Adding as unsigned wraps instead of overflowing a signed sum; two rows with invalid
      // 0000000a and 00000005 add up to 15.
      auto add = [&](int64_t& into) {
        into = static_cast<int64_t>(static_cast<uint64_t>(into) + static_cast<uint64_t>(value));
      };
      std::string_view col = columns[i];
      // entries is taken from the first row only; the other columns are summed over all rows.
      if (col == "entries" && first) s.entries = value;
      if (col == "invalid") add(s.invalid);
      if (col == "insert_failed") add(s.insert_failed);
      if (col == "drop") add(s.drop);
      if (col == "early_drop") add(s.early_drop);
      if (col == "found") add(s.found);
      if (col == "insert") add(s.insert);
    }
  });
  return s;
}

// Reads KEY = value lines for the listed keys only, compared exactly and case-sensitively; a later
// line for the same key replaces an earlier one.
std::map<std::string, std::string> ParseCsfSettings(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"TESTING",        "SYNFLOOD",   "SYNFLOOD_RATE",
                                               "SYNFLOOD_BURST", "CONNLIMIT",  "PORTFLOOD",
                                               "CT_LIMIT",       "CT_INTERVAL"};
  std::map<std::string, std::string> out;
  ForEachLine(text, [&](std::string_view raw) {
    std::string_view line = TrimBlanks(raw);
    if (line.empty() || line[0] == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = TrimBlanks(line.substr(0, eq));
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return;
    std::string_view value = line.substr(eq + 1);
    // A '#' ends the value even inside quotes, and every double quote is removed: SYNFLOOD_RATE =
    // "100/s" # note gives 100/s.
    value = TrimBlanks(value.substr(0, value.find('#')));
    std::string cleaned;
    for (char ch : value) {
      if (ch != '"') cleaned.push_back(ch);
    }
    out[std::string(key)] = std::string(TrimBlanks(cleaned));
  });
  return out;
}

// Reads one row of /proc/net/tcp or tcp6: the port is the hexadecimal text after the last colon of
// the second field, and the state is the fourth field, two hexadecimal digits. "0100007F:0016"
// with state "0A" marks port 22 as listening.
void PortStateTally::AddRow(std::string_view line) {
  std::vector<std::string_view> f = Fields(line);
  if (f.size() < 4) return;
  size_t colon = f[1].rfind(':');
  if (colon == std::string_view::npos) return;
  std::string_view port_hex = f[1].substr(colon + 1);
  // More than four hex digits can't be a 16-bit port and the state must be two characters; such
  // rows are ignored, as is port 0.
  if (port_hex.empty() || port_hex.size() > 4 || f[3].size() != 2) return;
  uint32_t port = 0;
  auto [p, ec] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
  if (ec != std::errc() || p != port_hex.data() + port_hex.size() || port == 0) return;
  std::string state = Lower(f[3]);
  // Every accepted row creates its port's entry whatever the state, which Busiest relies on for
  // listening ports.
  PortStateCounts& c = ports_[port];
  c.port = port;
  // 01 is established, 03 SYN received, 06 TIME_WAIT and 0A (lowered to "0a") listening; other
  // states are not counted.
  if (state == "01") ++c.established;
  if (state == "03") ++c.syn_recv;
  if (state == "06") {
    ++c.time_wait;
    // The total counts TIME_WAIT rows on every port, listening or not.
    ++time_wait_total_;
  }
  if (state == "0a") listening_[port] = true;
}

std::vector<PortStateCounts> PortStateTally::Busiest(size_t limit) const {
  std::vector<PortStateCounts> out;
  // Only listening ports are reported; at() finds each one because AddRow creates a port's counts
  // before marking it listening.
  for (const auto& [port, listening] : listening_) out.push_back(ports_.at(port));
  // Ordered by established plus SYN received plus TIME_WAIT, highest first, ties by lower port:
  // 443 with 5, 0 and 2 (7) ranks above 22 with 3, and 80 above 8080 on equal sums.
  std::sort(out.begin(), out.end(), [](const PortStateCounts& a, const PortStateCounts& b) {
    int64_t sa = a.established + a.syn_recv + a.time_wait;
    int64_t sb = b.established + b.syn_recv + b.time_wait;
    return sa != sb ? sa > sb : a.port < b.port;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Distinct listening ports, whether or not they made the Busiest cut.
int64_t PortStateTally::listening_ports() const { return static_cast<int64_t>(listening_.size()); }

std::string_view RatePrimitiveProbeRuleset() {
  // A throwaway table for the nft -c probe, exercising a dynamic set with a timeout and a "limit
  // rate over" inside an update statement.
  return "table inet sv_probe_ratecheck {\n"
         "  set rate_src {\n"
         "    type ipv4_addr\n"
         "    flags dynamic,timeout\n"
         "    timeout 60s\n"
         "  }\n"
         "  chain input {\n"
         "    type filter hook input priority 0; policy accept;\n"
         "    tcp flags & (fin|syn|rst|ack) == syn update @rate_src { ip saddr limit rate over "
         "50/second } drop\n"
         "  }\n"
         "}\n";
}

std::string GenerateFirewallDebug(const Context& ctx, const FirewallDebugSources& s,
                                  const std::optional<FloodReport>& flood_report) {
  // Without a config source the defaults are normalised, so every section sees normalised settings
  // either way.
  const FirewallConfig config = s.config ? Normalized(s.config()) : Normalized(FirewallConfig{});
  CommandRunner& runner = s.firewall->runner();
  // In the order of collection; written in the record's member order below.
  Dumps dumps = CollectDumps(ctx, runner);
  JsonWriter internal;
  WriteInternal(internal, ctx, s, config);
  JsonWriter full;
  WriteFull(full, ctx, s, config);
  JsonWriter host;
  WriteHostAddrs(host, s.host);
  // Each key is found here because CollectDumps records every command in runs, even when its
  // output is empty.
  const RuleCounts counts =
      CountDumpRules(dumps.runs["iptables_save"].out, dumps.runs["ip6tables_save"].out,
                     dumps.runs["nft_ruleset"].out);
  JsonWriter conntrack;
  WriteConntrack(conntrack, s.root, counts, dumps);
  JsonWriter limiters;
  WriteHostLimiters(limiters, s.root, counts, dumps);
  JsonWriter primitives;
  WriteRatePrimitives(primitives, ctx, runner);
  JsonWriter ports;
  WritePortStates(ports, ctx, s.root);

  JsonWriter w;
  w.BeginObject();
  // The finished sections go in raw, in the fixed order internal, kernel, full, conntrack,
  // host_limiters, rate_primitives, port_states, host_addrs.
  w.RawMember("internal", internal.str());
  w.Key("kernel");
  w.StringMap(dumps.kernel);
  w.RawMember("full", full.str());
  w.RawMember("conntrack", conntrack.str());
  w.RawMember("host_limiters", limiters.str());
  w.RawMember("rate_primitives", primitives.str());
  w.RawMember("port_states", ports.str());
  w.RawMember("host_addrs", host.str());
  // The flood report is included only when one was passed and it differs from a
  // default-constructed FloodReport.
  if (flood_report && !(*flood_report == FloodReport{})) {
    w.Key("flood_report");
    w.Value(*flood_report);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace sv::firewall
