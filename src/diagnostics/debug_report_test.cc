/*
 * Exercises BuildDebugReport end to end against a temporary directory that the fixture fills with
 * small shell scripts for the tools, log and configuration files, a cron directory and a command
 * queue, while FakeProbe and FakeSources answer health and heartbeat queries with fixed figures.
 * Sources() wires every source and path to that directory, so a test can replace one function
 * before building a report, which it then parses with nlohmann's ordered_json so member order is
 * kept. The tests cover member order and the absence of secrets, the members left out when no
 * debug setting is on, a tool that never answers, failing sources that leave null members with
 * reasons in `errors`, and a section too large to keep.
 */
#include "diagnostics/debug_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/clock.h"
#include "base/corrected_clock.h"
#include "gtest/gtest.h"

namespace sv::diagnostics {
namespace {

using nlohmann::ordered_json;

// The full-report test searches the report text for every constant here; only this one and kMacKey
// are returned by the `secrets` source, so the others must be kept out by the settings
// serialisation and the configuration-line redaction alone.
constexpr char kClientSecret[] =
    "Zm9vYmFyYmF6cXV4==";  // holds "=": the file's own redaction misses it
constexpr char kStorageSecret[] = "storage-secret-9f8e7d";
constexpr char kAgentToken[] = "agent-token-1a2b3c";
constexpr char kReportUrl[] = "https://report-key-77@errors.example.net/api/1";
constexpr char kMacKey[] = "bWFjLWtleS1ieXRlcy0xMjM0NTY3ODkwYWJjZGVmZ2hp";

// Threads() surfaces as `num_go_routines` (7) and max_procs as `cpu.current_max_procs` (2) in the
// tests below.
class FakeProbe : public cloud::HealthProbe {
 public:
  cloud::AgentHealth Agent() override {
    cloud::AgentHealth h;
    h.rss = 1234;
    return h;
  }
  cloud::SystemHealth System(bool include_partitions) override {
    cloud::SystemHealth s;
    s.max_procs = 2;
    // The partition is only filled when asked for, so `partitions` can be checked in the full
    // report, where the test expects device "/dev/sda1" under "/".
    if (include_partitions) {
      s.partitions.emplace();
      (*s.partitions)["/"].stat.device = "/dev/sda1";
    }
    return s;
  }
  int64_t Threads() override { return 7; }
};

class FakeSources : public cloud::HeartbeatSources {
 public:
  std::optional<std::vector<cloud::ProtectModuleRecord>> ProtectModules(const Context&,
                                                                        Duration) override {
    // The two records differ in their first field; from these two, the full-report test expects
    // `protect_info` to hold one member.
    cloud::ProtectModuleRecord with_both{"1.2", "8.2", "", "", "fpm", {}};
    cloud::ProtectModuleRecord php_only{"", "8.1", "", "", "cli", {}};
    return std::vector<cloud::ProtectModuleRecord>{with_both, php_only};
  }
  std::string ScanStatistics() override { return R"({"files":10})"; }
  std::string CurrentScanStatistics() override { return R"({"files":3})"; }
  std::string Auditd() override { return R"({"enabled":true})"; }
  std::string Fchange() override { return R"({"running":false})"; }
};

// Every member of a report with all optional sections, in order.
const std::vector<std::string>& FullOrder() {
  // The full-report test compares the report's keys with this list one by one, so `failure` and
  // `errors` are absent here: that test sends no failure and must produce no error.
  static const std::vector<std::string> order = {"@timestamp",
                                                 "trace",
                                                 "agent",
                                                 "health",
                                                 "comms",
                                                 "system",
                                                 "system_info",
                                                 "scan_statistics",
                                                 "current_scan_statistics",
                                                 "last_scanned_dir",
                                                 "last_scanned_file",
                                                 "tasks",
                                                 "protect_info",
                                                 "protect_uids",
                                                 "num_go_routines",
                                                 "memory",
                                                 "log",
                                                 "log_monitor",
                                                 "log_monitor_purged",
                                                 "kernlog",
                                                 "messagelog",
                                                 "syslog",
                                                 "journalctl",
                                                 "config_loaded",
                                                 "config_file",
                                                 "scan_bases",
                                                 "settings",
                                                 "top",
                                                 "iotop",
                                                 "iostat",
                                                 "ss",
                                                 "connections",
                                                 "netfilter_conn_track",
                                                 "hosts_deny",
                                                 "ipset_list",
                                                 "cronfiles",
                                                 "php_procs",
                                                 "open_files",
                                                 "file_descriptors",
                                                 "cmd_queue_size",
                                                 "auditd",
                                                 "fchange",
                                                 "bloom",
                                                 "reported_location_cache",
                                                 "channel_stats",
                                                 "partitions",
                                                 "page_size",
                                                 "cpu",
                                                 "cagefs_rasp_status",
                                                 "cagefs_mount_points",
                                                 "firewall",
                                                 "temporary_block_cache_size",
                                                 "temporary_all_time_block_cache_size",
                                                 "tcp_report",
                                                 "visitor_cache_size"};
  return order;
}

class DebugReportTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of `tmpl` in place and returns it, so `dir_` is a fresh directory
  // that the destructor removes.
  DebugReportTest() {
    std::string tmpl = ::testing::TempDir() + "report_XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    SetClockCorrectionMs(0);
    for (const char* tool : {"top", "iotop", "iostat", "ss", "ipset"}) {
      // Each script echoes "<tool> output", so a tool's member reads back as, for example, "top
      // output\n" with echo's newline.
      paths_[tool] = {Script(tool, std::string("echo ") + tool + " output")};
    }
    // journalctl's seventh argument is the unit.
    paths_["journalctl"] = {Script("journalctl", "echo \"journal of $7 ($3 lines, $5)\"")};
    // Besides the two secret-bearing lines the file holds a ';' comment, an indented '#' comment
    // naming client_secret and a section header; the full report expects `config_file` to be the
    // four lines "client_id = id-1", "client_secret =", "error_report_url =", "[scan]", so both
    // comments drop out and the two values are cut.
    Write("config", "; comment\nclient_id = id-1\nclient_secret = " + std::string(kClientSecret) +
                        "\n  # client_secret = old-one\nerror_report_url = " + kReportUrl +
                        "\n[scan]\n");
    // Two JSON lines around one that is not JSON: `log` must hold exactly the two, and the second
    // carries kMacKey, which only the final secret pass can remove.
    Write("agent.log", std::string(R"({"level":"info","msg":"one"})") + "\nnot json at all\n" +
                           R"({"level":"warning","msg":"mac )" + kMacKey + R"("})" + "\n");
    for (const char* f : {"kern.log", "messages", "syslog", "hosts.deny", "conntrack", "cagefs.mp",
                          "auditd.conf", "auditd.log", "fchange", "enable"}) {
      Write(f, std::string(f) + " line 1\n" + f + " line 2\n");
    }
    std::filesystem::create_directories(dir_ + "/cron.d");
    Write("cron.d/job", "@hourly true\n");
    // Three queued commands against a count limit of 2: the full report expects `cmd_queue_size`
    // to be 2, so the count stops at the limit.
    std::filesystem::create_directories(dir_ + "/state/cmdqueue");
    for (int i = 0; i < 3; ++i) Write("state/cmdqueue/c" + std::to_string(i), "{}");

    settings_ = std::make_shared<SorvelSettings>();
    // These two credentials appear nowhere but in the settings object, so their absence from the
    // text depends on the serialised settings blanking them.
    settings_->s3.secret_key = kStorageSecret;
    settings_->s3.agent_token = kAgentToken;
    settings_->s3.bucket = "bucket-1";
    settings_->error_report_url = kReportUrl;
    settings_->config.path = dir_ + "/config";
    // What the configuration parser keeps of the file's lines.
    settings_->config.config = {"client_id = id-1", "client_secret = " + std::string(kClientSecret),
                                "error_report_url = " + std::string(kReportUrl)};
    // The trailing slash matters: the command queue directory created above lives under this path.
    settings_->sorvel_directory = dir_ + "/state/";
    settings_->command_queue_count_limit = 2;
  }
  ~DebugReportTest() override { std::filesystem::remove_all(dir_); }

  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete when the path is returned.
  std::string Write(const std::string& rel, const std::string& content) {
    std::string path = dir_ + "/" + rel;
    std::ofstream(path) << content;
    return path;
  }
  std::string Script(const std::string& name, const std::string& body) {
    std::filesystem::create_directories(dir_ + "/bin");
    // The script runs through /bin/sh and needs the execute bit set by the chmod below before the
    // tool runner can start it.
    std::string path = Write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Every call builds a new struct, so a test can replace one function or path on its copy; the
  // pointers borrow fixture members, so the struct must not outlive the fixture.
  DebugReportSources Sources(ToolRunner& tools) {
    DebugReportSources s;
    s.clock = &SystemClock();
    s.probe = &probe_;
    s.comms = &comms_;
    s.heartbeat = &sources_;
    s.tools = &tools;
    s.proc = &proc_;
    s.fs = &RealFileSystem();
    s.paths.kern_log = dir_ + "/kern.log";
    s.paths.messages = dir_ + "/messages";
    s.paths.syslog = dir_ + "/syslog";
    s.paths.hosts_deny = dir_ + "/hosts.deny";
    s.paths.nf_conntrack = dir_ + "/conntrack";
    s.paths.cagefs_mount_points = dir_ + "/cagefs.mp";
    // Pointed at the existing top script so that `auditd.installed` comes out true in the full
    // report.
    s.paths.auditd_binary = dir_ + "/bin/top";
    s.paths.auditd_log = dir_ + "/auditd.log";
    s.paths.audit_files = {{"auditd.conf", dir_ + "/auditd.conf"}};
    s.paths.fchange_config = dir_ + "/fchange";
    s.paths.fchange_procfs = dir_ + "/enable";
    s.paths.cron_directories = {dir_ + "/cron.d"};
    s.last_scanned_dir = [] { return "/home/a/"; };
    s.last_scanned_file = [] { return "/home/a/x.php"; };
    s.protect_uids = [] { return R"({"1000":["8.2"]})"; };
    s.log_file = [this] { return dir_ + "/agent.log"; };
    // Records whether a purge was asked, which the tests check against the `purge_log_monitor`
    // switch; "true" is returned as the purge result.
    s.log_monitor = [this](bool purge, const Context&) {
      purge_asked_ = purge;
      return std::pair<std::string, std::string>(R"({"entries":[]})", "true");
    };
    // The pointer shares ownership of `settings_`, so a change made to it before the build is
    // visible to the report.
    s.settings = [this] { return std::shared_ptr<const SorvelSettings>(settings_); };
    s.scan_bases = [] { return std::vector<std::string>{"/home/", "/var/www/"}; };
    s.audit_rules = [](const Context&) -> Result<std::string> { return std::string("-a x"); };
    s.bloom = [] { return R"({"invalidation_cache":[],"delta_invalidation_cache":[]})"; };
    // `persistent` is an object only when the full cache is asked for and null otherwise, so both
    // shapes parse.
    s.location_cache = [](bool full, bool) {
      return std::string(R"({"persistent":)") + (full ? "{}" : "null") +
             R"(,"high_throughput_cardinality":0,"high_throughput_bytes":0})";
    };
    s.channel_stats = [] {
      // The first value surfaces as `channel_stats.activity_router.collator.length` (3) in the
      // full report.
      return std::map<std::string, ChannelStatsMap>{
          {"activity_router", {{"collator", ChannelStats{3, 100, false}}}}};
    };
    s.cagefs_rasp_status = [] { return R"({"share_dir_exists":false})"; };
    s.firewall = [] { return R"({"backend":"nft"})"; };
    s.temporary_block_cache_sizes = [] { return std::pair<int64_t, int64_t>(4, 9); };
    s.tcp_report = [](const Context&) -> Result<std::string> {
      return std::string(R"({"ips_over_limit":{}})");
    };
    s.visitor_cache_size = [] { return int64_t{12}; };
    // Only two of the five constants are listed, so the storage credentials and the report address
    // exercise the other redaction paths.
    s.secrets = [] { return std::vector<std::string>{kClientSecret, kMacKey}; };
    return s;
  }

  // The limit applies to each tool run; the hanging-tool test passes 1 s. `paths_` is copied here,
  // so entries must be changed before this call.
  ToolRunner Tools(Duration limit = std::chrono::seconds(10)) {
    ToolRunnerOptions o;
    o.paths = paths_;
    o.time_limit = limit;
    return ToolRunner(SystemProcessRunner(), RealFileSystem(), o);
  }

  std::string dir_;
  // Tool name to the paths the runner may use for it; a path that does not exist makes the tool
  // count as not found.
  std::map<std::string, std::vector<std::string>> paths_;
  std::shared_ptr<SorvelSettings> settings_;
  FakeProbe probe_;
  FakeSources sources_;
  cloud::AgentComms comms_{SystemClock()};
  os::ProcReader proc_{SystemClock(), ""};
  bool purge_asked_ = false;
};

TEST_F(DebugReportTest, FullReportHasEveryMemberInOrderAndNoSecret) {
  ToolRunner tools = Tools();
  DebugReportRequest req;
  req.raw_trace = R"({"id":"trace-1","span":{"id":"s"}})";
  // Every switch on, plus the purge, so every optional member of FullOrder() should be present.
  req.settings = DebugSettings::All();
  req.settings.purge_log_monitor = true;
  req.running_tasks_json = R"([{"task":"sync"}])";
  const std::string text =
      BuildDebugReport(Sources(tools), req, Context::Background(SystemClock()));

  ordered_json report = ordered_json::parse(text);  // throws on any member that does not parse
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  // On a mismatch the `errors` member, if any, is printed to show which section failed.
  EXPECT_EQ(keys, FullOrder()) << (report.contains("errors") ? report["errors"].dump() : "");
  for (const std::string& key : FullOrder()) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(report[key].is_null());
  }
  EXPECT_TRUE(purge_asked_);

  for (const char* secret :
       {kClientSecret, kStorageSecret, kAgentToken, kReportUrl, kMacKey, "report-key-77"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos);
  }

  EXPECT_EQ(report["trace"]["id"], "trace-1");
  EXPECT_EQ(report["num_go_routines"], 7);
  // Only the JSON lines of the configured log file, in order.
  ASSERT_EQ(report["log"].size(), 2u);
  EXPECT_EQ(report["log"][0]["msg"], "one");
  // The two values are cut after "=", and the comment lines of the file are gone, traced against
  // the file written in the fixture.
  EXPECT_EQ(report["config_file"],
            ordered_json({"client_id = id-1", "client_secret =", "error_report_url =", "[scan]"}));
  // The parser's kept lines from `settings_->config.config` get the same cut inside
  // `config_loaded`.
  EXPECT_EQ(report["config_loaded"]["config"][1], "client_secret =");
  EXPECT_EQ(report["settings"]["s3"]["secret_key"], kBlankedSecret);
  EXPECT_EQ(report["settings"]["s3"]["bucket"], "bucket-1");
  EXPECT_EQ(report["top"], "top output\n");
  // Without a unit from the test the journal is that of the agent's service unit, 500 lines over 5
  // days.
  EXPECT_EQ(report["journalctl"],
            ordered_json({"journal of sorvel-agent.service (500 lines, 5 days ago)"}));
  EXPECT_EQ(report["auditd"]["auditd_log"],
            ordered_json({"journal of auditd (500 lines, 5 days ago)"}));
  EXPECT_EQ(report["auditd"]["installed"], true);
  EXPECT_EQ(report["fchange"]["config"], ordered_json({"fchange line 1", "fchange line 2"}));
  EXPECT_EQ(report["protect_info"].size(), 1u);
  EXPECT_EQ(report["cmd_queue_size"], 2);
  EXPECT_EQ(report["cronfiles"][0]["contents"], "@hourly true\n");
  // The descriptor total must agree with the number of listed open files in the same report.
  EXPECT_EQ(report["file_descriptors"]["total"].get<int64_t>(),
            static_cast<int64_t>(report["open_files"].size()));
  EXPECT_EQ(report["partitions"]["/"]["stat"]["device"], "/dev/sda1");
  EXPECT_EQ(report["temporary_all_time_block_cache_size"], 9);
  EXPECT_EQ(report["channel_stats"]["activity_router"]["collator"]["length"], 3);
}

TEST_F(DebugReportTest, ReportWithoutSettingsHasNoOptionalMember) {
  // iotop is pointed at a path that does not exist, which only shows in the second report built
  // below.
  paths_["iotop"] = {dir_ + "/bin/absent"};
  ToolRunner tools = Tools();
  const std::string text =
      BuildDebugReport(Sources(tools), DebugReportRequest{}, Context::Background(SystemClock()));
  ordered_json report = ordered_json::parse(text);
  for (const char* absent : {"protect_info",
                             "protect_uids",
                             "memory",
                             "log_monitor_purged",
                             "kernlog",
                             "top",
                             "iotop",
                             "iostat",
                             "ss",
                             "connections",
                             "netfilter_conn_track",
                             "hosts_deny",
                             "ipset_list",
                             "cronfiles",
                             "partitions",
                             "cagefs_rasp_status",
                             "cagefs_mount_points",
                             "firewall",
                             "temporary_block_cache_size",
                             "temporary_all_time_block_cache_size",
                             "visitor_cache_size",
                             "tasks",
                             "failure",
                             "errors"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(report.contains(absent));
  }
  // `php_procs` is present even with every switch off, but null.
  ASSERT_TRUE(report.contains("php_procs"));
  EXPECT_TRUE(report["php_procs"].is_null());
  EXPECT_FALSE(purge_asked_);

  // With only the I/O switch on, a host without iotop says so.
  DebugReportRequest io;
  io.settings.include_io = true;
  // The same runner is reused, so iotop is still missing while iostat runs normally.
  ordered_json with_io =
      ordered_json::parse(BuildDebugReport(Sources(tools), io, Context::Background(SystemClock())));
  EXPECT_EQ(with_io["iotop"], "couldn't find iotop binary");
  EXPECT_EQ(with_io["iostat"], "iostat output\n");
}

TEST_F(DebugReportTest, HangingToolYieldsItsErrorWithinItsLimitAndTheReportArrives) {
  // A tool that never answers (and leaves a grandchild holding its output pipe).
  paths_["ss"] = {Script("hang", "sleep 120 & sleep 120")};
  ToolRunner tools = Tools(std::chrono::seconds(1));
  DebugReportRequest req;
  req.settings.include_ss = true;
  req.settings.include_top = true;
  auto start = std::chrono::steady_clock::now();
  const std::string text =
      BuildDebugReport(Sources(tools), req, Context::Background(SystemClock()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  ordered_json report = ordered_json::parse(text);
  // The error text names the script path and the 1 s limit and ends in a newline, and it takes the
  // place of the tool's output.
  EXPECT_EQ(report["ss"], "error executing " + dir_ + "/bin/hang: timed out after 1 s\n");
  // Another tool in the same report is unaffected by the hang.
  EXPECT_EQ(report["top"], "top output\n");
  EXPECT_TRUE(report["settings"].is_object());
}

TEST_F(DebugReportTest, FailingSourcesLeaveTheirMemberAndSayWhy) {
  ToolRunner tools = Tools();
  DebugReportSources s = Sources(tools);
  // Four ways a section can fail: a source that throws, one that returns an error, a log file that
  // does not exist, and a source left unset.
  s.bloom = []() -> std::string { throw std::runtime_error("bloom exploded"); };
  s.tcp_report = [](const Context&) -> Result<std::string> {
    return MakeAgentError("timeout_exceeded", "no report within 250 ms");
  };
  s.log_file = [this] { return dir_ + "/no-such.log"; };
  s.location_cache = nullptr;
  DebugReportRequest req;
  // A failure in the request adds a `failure` member; its third field is read back as `where`.
  req.failure = PanicReport{"vector::at", "Run,Scan", "Collator"};
  req.settings_errors = {"include_top: expected a boolean, got string"};
  ordered_json report =
      ordered_json::parse(BuildDebugReport(s, req, Context::Background(SystemClock())));
  for (const char* key : {"bloom", "tcp_report", "log", "reported_location_cache"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(report.contains(key));
    EXPECT_TRUE(report[key].is_null());
  }
  EXPECT_EQ(report["failure"]["where"], "Collator");
  std::map<std::string, std::string> errors;
  for (const auto& e : report["errors"]) errors[e["section"]] = e["error"];
  EXPECT_EQ(errors["bloom"], "section_failed: bloom exploded");
  EXPECT_EQ(errors["tcp_report"], "timeout_exceeded: no report within 250 ms");
  // Only the prefix is checked, since the rest of the text comes from the system's error message.
  EXPECT_EQ(errors["log"].rfind("file_read_failed", 0), 0u) << errors["log"];
  EXPECT_EQ(errors["reported_location_cache"], "source_unavailable");
  // Errors from decoding the debug settings are reported under the section name "debug_settings".
  EXPECT_EQ(errors["debug_settings"], "include_top: expected a boolean, got string");
  // The rest of the report is intact.
  EXPECT_EQ(report["cpu"]["current_max_procs"], 2);
  // `errors` is the closing member, an array of section and error pairs.
  EXPECT_EQ(report.back().is_array(), true);
}

TEST_F(DebugReportTest, OversizedSectionIsReplacedByItsError) {
  ToolRunner tools = Tools();
  DebugReportSources s = Sources(tools);
  // The quotes make the JSON string two bytes longer than the content, so the section is just over
  // kMaxSectionBytes.
  s.firewall = [] { return "\"" + std::string(kMaxSectionBytes + 1, 'x') + "\""; };
  DebugReportRequest req;
  req.settings.include_firewall = true;
  const std::string text = BuildDebugReport(s, req, Context::Background(SystemClock()));
  // The whole report being smaller than the section shows the section was dropped rather than cut
  // short.
  EXPECT_LT(text.size(), kMaxSectionBytes);
  ordered_json report = ordered_json::parse(text);
  EXPECT_TRUE(report["firewall"].is_null());
  EXPECT_EQ(report["errors"][0]["section"], "firewall");
}

}  // namespace
}  // namespace sv::diagnostics
