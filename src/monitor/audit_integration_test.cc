/*
 * Tests the auditd integration at three levels. The first is the switch logic that decides whether
 * it runs and whether static rules are kept. The second is the process-start handler, driven
 * through hand-built lambdas. The third is a fixture that runs AuditdIntegration against a
 * shell-script auditctl in a temporary directory per test. The fake auditctl appends each argument
 * line to a "calls" file, so tests check the exact commands issued. The fixture's Deps() gives the
 * integration the fake clock, settings behind a mutex, the scan bases parsed from a config text
 * and the fake auditctl.
 */
#include "monitor/audit_integration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "os/process_runner.h"

namespace sv::monitor {
namespace {

using remediation::AutoRemediationAction;
using remediation::AutoRemediationResult;

// The rows trace CanInitializeAuditd. A customer "false" forces false even with the cloud on. A
// customer "true" leaves the decision to the cloud value, so cloud false still gives false. A set
// cloud value outranks installation, so "cloud on" is true with auditd not installed. Installation
// decides only when the cloud value is unset.
TEST(AuditdSwitchesTest, WhoDecidesWhetherTheIntegrationRuns) {
  struct Case {
    const char* name;
    std::optional<bool> enabled, customer_enabled;
    bool installed;
    bool want;
  };
  const std::vector<Case> cases = {
      {"customer off wins over cloud on", true, false, true, false},
      {"customer on defers to the cloud", false, true, true, false},
      {"cloud on", true, std::nullopt, false, true},
      {"cloud off", false, std::nullopt, true, false},
      {"unset: installed", std::nullopt, std::nullopt, true, true},
      {"unset: not installed", std::nullopt, std::nullopt, false, false},
      {"customer on, cloud unset: installed", std::nullopt, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuditdSwitches s;
    s.enabled = c.enabled;
    s.customer_enabled = c.customer_enabled;
    EXPECT_EQ(CanInitializeAuditd(s, c.installed), c.want);
  }
  // Static rules are off when unset. The cloud's true turns them on, and a customer false turns
  // them off again.
  AuditdSwitches s;
  EXPECT_FALSE(AuditdStaticRules(s));
  s.static_rules = true;
  EXPECT_TRUE(AuditdStaticRules(s));
  s.customer_static_rules = false;
  EXPECT_FALSE(AuditdStaticRules(s));

  // AuditdSwitchesFrom takes enabled and static_rules from the received JSON and customer_enabled
  // from the group itself. The extra sample_rate key does not stop the parse, and
  // customer_static_rules stays unset because the group never set it.
  AuditdSettings group;
  group.received = "{\"enabled\":true,\"static_rules\":false,\"sample_rate\":0.5}";
  group.customer_enabled = false;
  const AuditdSwitches from = AuditdSwitchesFrom(group);
  EXPECT_EQ(from.enabled, std::optional<bool>(true));
  EXPECT_EQ(from.static_rules, std::optional<bool>(false));
  EXPECT_EQ(from.customer_enabled, std::optional<bool>(false));
  EXPECT_FALSE(from.customer_static_rules.has_value());
  group.received = "{\"enabled\":\"yes\"}";  // not a boolean: not set
  EXPECT_FALSE(AuditdSwitchesFrom(group).enabled.has_value());
}

// One row of the process-start table. The defaults describe the full success path: found, parent 1
// matching the reported ppid, eligible, and kill and quarantine both succeeding. Each row changes
// only what it tests, and an empty counter means no counter is checked.
struct ProcessStartCase {
  const char* name;
  bool found = true;
  int parent = 1;
  bool eligible = true;
  bool killed = true;
  bool quarantined = true;
  const char* counter = "";
  std::vector<AutoRemediationAction> want;
};

// Every case reports pid 42 with ppid 1, so the mismatch row uses parent 2. Results must come in
// order: termination first, then quarantine. Nothing is queued when the kill fails.
TEST(AuditProcessStartTest, KillsOnlyTheReportedChildAndQueuesTaggedResults) {
  const std::vector<ProcessStartCase> cases = {
      {"not found", false, 1, true, true, true, "auditd_process_start_not_found", {}},
      {"the pid has another parent now",
       true,
       2,
       true,
       true,
       true,
       "auditd_process_start_ppid_mismatch",
       {}},
      {"not eligible", true, 1, false, true, true, "", {}},
      {"the kill failed", true, 1, true, false, true, "", {}},
      {"killed, nothing to quarantine",
       true,
       1,
       true,
       true,
       false,
       "auto_remediation_terminated_auditd",
       {AutoRemediationAction::kTerminateProcess}},
      {"killed and quarantined",
       true,
       1,
       true,
       true,
       true,
       "auto_remediation_terminated_auditd",
       {AutoRemediationAction::kTerminateProcess, AutoRemediationAction::kQuarantine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CounterCapture counters;
    // Capacity 10 is well above the two results one call can queue, so Send never has to wait
    // here.
    Channel<AutoRemediationResult> results(10);
    std::vector<int> killed;
    std::vector<std::string> quarantined;
    AuditProcessStartDeps d;
    d.lookup = [&](int pid) -> Result<ProcessSummary> {
      if (!c.found) return MakeAgentError("process_not_found", "gone");
      ProcessSummary p;
      p.pid = pid;
      p.parent_pid = c.parent;
      p.executable = "/tmp/miner";
      return p;
    };
    d.eligible = [&](const ProcessSummary&) { return c.eligible; };
    d.terminate = [&](int pid) {
      killed.push_back(pid);
      commands::TaskResponseItem item;
      item.success = c.killed;
      return item;
    };
    d.quarantine_if_malicious =
        [&](const Context&, const std::string& path) -> std::optional<commands::TaskResponseItem> {
      quarantined.push_back(path);
      if (!c.quarantined) return std::nullopt;
      commands::TaskResponseItem item;
      item.success = true;
      return item;
    };
    d.results = &results;
    HandleAuditProcessStart(Context::Background(SystemClock()), d, 42, 1);
    // *c.counter is the first character, so rows whose counter is "" skip this check.
    if (*c.counter) {
      EXPECT_EQ(counters.Count(c.counter), 1);
    }
    std::vector<AutoRemediationAction> got;
    while (auto r = results.TryReceive()) {
      got.push_back(r->action);
      // Each queued result must carry the "auditd" tag that the handler adds before sending.
      EXPECT_TRUE(r->item.context.tags.count("auditd"));
    }
    EXPECT_EQ(got, c.want);
    // Terminate must be reached only when the record was found, its parent is still 1 and it is
    // eligible. A failed kill still records the attempt on 42.
    if (c.found && c.parent == 1 && c.eligible) {
      EXPECT_EQ(killed, std::vector<int>{42});
    } else {
      EXPECT_TRUE(killed.empty());
    }
  }
}

// Each test gets its own directory, named by process id and test name, so runs never share the
// fake auditctl's calls file. TearDown removes the whole tree.
class AuditdIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("auditd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "plain");
    const std::string d = dir_.string();
    // The script logs "$*" to calls. It answers -s with two status lines and fails -W with a
    // not-found message, which is what removing an absent watch looks like. Every other call exits
    // 0.
    Write("auditctl",
          "#!/bin/sh\necho \"$*\" >> " + d +
              "/calls\n"
              "case \"$1\" in -s) printf 'enabled 1\\npid 77\\n';; -W) echo 'No such file or "
              "directory'; exit 1;; esac\nexit 0\n");
    ::chmod((dir_ / "auditctl").c_str(), 0755);
    // An empty companion file. StatusWithoutAuditctlOrCompanion deletes it to get the
    // not-installed status.
    Write("companion", "");
    AuditCtlOptions o;
    o.candidates = {(dir_ / "auditctl").string()};
    ctl_ = std::make_unique<AuditCtl>(SystemProcessRunner(), o);
    settings_ = std::make_shared<SorvelSettings>();
    settings_->auditd.rpc_outbound_address = "127.0.0.1";
    // The text gives three bases: one with a "(.*)" segment under home, and the same plain
    // directory twice. The tests therefore see both pattern trimming and a duplicate.
    ConfigReader reader(ConfigReaderOptions{[](const std::string&) { return true; }});
    auto cfg = reader.Parse("/cfg/agent.conf", "client_id=a\nclient_secret=b\nbase = " + d +
                                                   "/home/(.*)/public_html/\nbase = " + d +
                                                   "/plain/\nbase = " + d + "/plain/\n");
    ASSERT_TRUE(cfg.ok());
    // The reader adds built-in bases (crontab folders) after the file's own: keep the file's.
    for (const auto& b : cfg.value().scan_bases) {
      if (b.path.starts_with(d)) bases_.push_back(b);
    }
    // Three, not two, because the duplicate plain base is kept here and GetAuditdDirectories must
    // collapse it.
    ASSERT_EQ(bases_.size(), 3u);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  // When no call was made the file does not exist and this returns "", which several tests compare
  // against.
  std::string Calls() {
    std::ifstream in(dir_ / "calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Settings are returned under mu_ as a shared_ptr to const of the fixture's object. Port 0 in
  // the listen address lets the kernel choose a free port, which the end-to-end test reads back
  // through BoundAddress().
  AuditdIntegration::Deps Deps() {
    AuditdIntegration::Deps d;
    d.clock = &clock_;
    d.settings = [this] {
      std::lock_guard l(mu_);
      return std::shared_ptr<const SorvelSettings>(settings_);
    };
    d.scan_bases = [this] { return bases_; };
    d.auditctl = ctl_.get();
    d.companion_path = (dir_ / "companion").string();
    d.listen_address = [] { return std::string("127.0.0.1:0"); };
    d.call_deadline = std::chrono::seconds(5);
    return d;
  }

  std::filesystem::path dir_;
  FakeClock clock_;
  std::unique_ptr<AuditCtl> ctl_;
  std::mutex mu_;
  std::shared_ptr<SorvelSettings> settings_;
  std::vector<SorvelConfig> bases_;
};

TEST_F(AuditdIntegrationTest, DirectoriesToWatch) {
  const std::string d = dir_.string();
  // The "(.*)" base is cut to its fixed prefix "<dir>/home", and the two identical plain bases
  // give one entry, in config order.
  EXPECT_EQ(GetAuditdDirectories(bases_), (std::vector<std::string>{d + "/home", d + "/plain"}));
}

// With the customer switch off, the integration may not run. Without static rules it deletes its
// watches by key ("-D -k sorvel_filemon"). With static rules it leaves auditctl untouched.
TEST_F(AuditdIntegrationTest, NotAllowedToRunRemovesTheWatchesUnlessStatic) {
  settings_->auditd.received = "{\"enabled\":true}";
  settings_->auditd.customer_enabled = false;
  for (bool static_rules : {false, true}) {
    SCOPED_TRACE(static_rules);
    // Removing calls on each iteration means each Calls() comparison sees only this run's
    // commands.
    std::filesystem::remove(dir_ / "calls");
    settings_->auditd.customer_static_rules = static_rules;
    AuditdIntegration integration(Deps());
    Context run = Context::Background(clock_).WithCancel();
    std::thread t([&] { integration.Run(run, nullptr); });
    // The run ends once its start-up work is done.
    for (int i = 0; i < 500 && !integration.server(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(integration.server(), nullptr);
    ASSERT_TRUE(integration.server()->WaitReady(std::chrono::seconds(5)));
    clock_.AwaitWaiters(1);  // Run waits for the end of the run: the clean-up is done
    run.Cancel();
    t.join();
    EXPECT_EQ(Calls(), static_rules ? "" : "-D -k sorvel_filemon\n");
  }
}

TEST_F(AuditdIntegrationTest, EndToEndWithTheStandInCompanion) {
  if (::geteuid() != 0) GTEST_SKIP() << "the companion link serves root-owned peers only";
  const std::string d = dir_.string();
  // The companion's server, for the start's "CommandAndControl.Init".
  const std::string port_file = (dir_ / "port").string();
  const char* src = std::getenv("SV_SOURCE_DIR");
  const std::string companion =
      std::string(src ? src : ".") + "/tests/auditd_companion/companion.py";
  Context root = Context::Background(SystemClock());
  Context companion_run = root.WithCancel();
  std::string companion_out;
  std::thread serving([&] {
    ProcessSpec request;
    request.argv = {"python3", companion, "serve", port_file};
    request.env = {"PATH=/usr/bin:/bin"};
    request.timeout = std::chrono::seconds(60);
    auto r = SystemProcessRunner().Run(request, companion_run);
    if (r.ok()) companion_out = r.value().stdout_data;
  });
  // The loop waits up to 1000 × 10 ms. ASSERT_GT then fails if no port was ever written.
  for (int i = 0; i < 1000 && !std::filesystem::exists(port_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int port = 0;
  std::ifstream(port_file) >> port;
  ASSERT_GT(port, 0);
  settings_->auditd.rpc_outbound_port = port;
  settings_->auditd.received = "{\"enabled\":true}";
  settings_->auto_remediation.json = "{\"process_termination_enabled\":true}";

  AuditdIntegration::Deps deps = Deps();
  std::mutex seen_mu;
  std::vector<int> looked_up;
  // The lookup only records the pid and reports it gone, so the handler stops at "not found" and
  // nothing is killed. This shows the pid the companion sent reached the handler.
  deps.process_start.lookup = [&](int pid) -> Result<ProcessSummary> {
    std::lock_guard l(seen_mu);
    looked_up.push_back(pid);
    return MakeAgentError("process_not_found", "gone");
  };
  deps.process_start.eligible = [](const ProcessSummary&) { return true; };
  deps.process_start.terminate = [](int) { return commands::TaskResponseItem{}; };
  AuditdIntegration integration(std::move(deps));
  Channel<AutoRemediationResult> results(10);
  Context run = Context::Background(clock_).WithCancel();
  std::thread t([&] { integration.Run(run, &results); });
  for (int i = 0; i < 500 && !integration.server(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(integration.server(), nullptr);
  ASSERT_TRUE(integration.server()->WaitReady(std::chrono::seconds(5)));
  serving.join();  // the stand-in served the init call and ended
  EXPECT_NE(companion_out.find("CommandAndControl.Init"), std::string::npos) << companion_out;
  // For each watched directory the integration first removes any old watch with "-W … -p wa",
  // which the fake fails as not found. It then adds "-w … -p w", and every rule is keyed
  // sorvel_filemon.
  const std::string watches =
      "-W " + d + "/home -p wa -k sorvel_filemon\n-w " + d + "/home -p w -k sorvel_filemon\n-W " +
      d + "/plain -p wa -k sorvel_filemon\n-w " + d + "/plain -p w -k sorvel_filemon\n";
  EXPECT_EQ(Calls(), watches);

  // The companion calls the agent.
  ProcessSpec request;
  // One "call" run sends three requests in order. The pid goes out as the float 4242.0 and must
  // still reach lookup as 4242.
  request.argv = {"python3",
                  companion,
                  "call",
                  std::to_string(integration.server()->BoundAddress()->port()),
                  "Auditd.DaemonStart",
                  "{}",
                  "Auditd.Telemetry",
                  "{\"events\": 3}",
                  "Auditd.ProcessStart",
                  "{\"pid\": 4242.0, \"ppid\": 1}"};
  request.env = {"PATH=/usr/bin:/bin"};
  request.timeout = std::chrono::seconds(20);
  auto r = SystemProcessRunner().Run(request, root);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().stdout_data,
            "{\"error\": null, \"id\": 1, \"result\": 200}\n"
            "{\"error\": null, \"id\": 2, \"result\": 200}\n"
            "{\"error\": null, \"id\": 3, \"result\": 200}\n");
  EXPECT_EQ(Calls(), watches + watches);  // DaemonStart added the watches again

  const std::string status = integration.StatusJson();
  // The fake clock never advanced, so telemetry_last_heard equals its current wall time.
  // raw_status holds the fake "-s" lines as string pairs, and telemetry holds the last
  // Auditd.Telemetry payload.
  EXPECT_EQ(status,
            "{\"can_initialize\":true,\"is_installed\":true,\"is_running\":false,"
            "\"telemetry_last_heard\":" +
                std::to_string(clock_.WallNowMs()) +
                ",\"telemetry\":{\"events\":3},\"raw_status\":{\"enabled\":\"1\",\"pid\":\"77\"}}");
  run.Cancel();
  t.join();  // the process-start pool drained with the run
  std::lock_guard l(seen_mu);
  EXPECT_EQ(looked_up, std::vector<int>{4242});
}

// Pointing auditctl at a missing path and deleting the companion gives the all-false status. The
// lookup failure appears in raw_status in place of parsed status lines.
TEST_F(AuditdIntegrationTest, StatusWithoutAuditctlOrCompanion) {
  std::filesystem::remove(dir_ / "companion");
  AuditCtlOptions o;
  o.candidates = {(dir_ / "none").string()};
  AuditCtl missing(SystemProcessRunner(), o);
  AuditdIntegration::Deps d = Deps();
  d.auditctl = &missing;
  AuditdIntegration integration(std::move(d));
  EXPECT_EQ(integration.StatusJson(),
            "{\"can_initialize\":false,\"is_installed\":false,\"is_running\":false,"
            "\"raw_status\":{\"error\":\"auditctl executable not found\"}}");
  // Without a companion there is nothing to clean up.
  integration.CleanupWatchRules(Context::Background(clock_));
  EXPECT_EQ(Calls(), "");
}

// Port 0 leaves no companion to reach. The failure comes back as "connection unavailable" and is
// counted once in auditd_rpc_publish_errors.
TEST_F(AuditdIntegrationTest, PublishWithoutACompanionIsCountedAndUnavailable) {
  CounterCapture counters;
  settings_->auditd.rpc_outbound_port = 0;
  AuditdIntegration integration(Deps());
  auto r =
      integration.Publish(Context::Background(SystemClock()), "CommandAndControl.Init", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().details, "connection unavailable");
  EXPECT_EQ(counters.Count("auditd_rpc_publish_errors"), 1);
}

}  // namespace
}  // namespace sv::monitor
