/*
 * Tests the monitor's decisions on in-memory records first: login.defs parsing, a table of report
 * decisions and report building. Then comes termination with real child processes, which needs
 * root and is skipped otherwise. After that the settings hand-off and the timer loop are checked,
 * with Run on a Worker driven by a FakeClock. FakeKnownHashes answers from two sets, and Running
 * builds a record with four uids that passes the running and uid-count checks. The timer tests
 * count ticks through the settings provider, which each pass calls once.
 */
#include "monitor/process_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fake_clock.h"
#include "base/worker.h"
#include "monitor/test_children.h"

namespace sv::monitor {
namespace {

class FakeKnownHashes final : public KnownHashes {
 public:
  bool IsKnownMaliciousSha256(std::string_view hex) const override {
    // Exact string match against the sets the tests fill in directly.
    return malicious.count(std::string(hex)) != 0;
  }
  bool IsKnownCleanSha256(std::string_view hex) const override {
    return clean.count(std::string(hex)) != 0;
  }
  std::set<std::string> malicious, clean;
};

ProcessSummary Running(int pid, int64_t start_ms, std::string sha, std::string user = "u") {
  ProcessSummary p;
  p.pid = pid;
  p.running = true;
  p.start_ms = start_ms;
  p.sha256 = std::move(sha);
  p.username = std::move(user);
  p.cmdline = "php -r x";
  // Four uids pass the more-than-one-uid check.
  p.uids = {1000, 1000, 1000, 1000};
  return p;
}

TEST(ProcessMonitorTest, LoginDefsRangesAndFallbacks) {
  // "UID_MIN 500 extra" has three words and "SYS_UID_MAX x" no number, so both keep their
  // fallbacks; "# comment" is skipped because its second word is not a number.
  OsAccountIds ids = ParseLoginDefs(
      "# comment\nSYS_UID_MIN 201\nUID_MAX   50000\nUID_MIN 500 extra\nSYS_UID_MAX x\n");
  EXPECT_EQ(ids.sys_uid_min, 201u);
  EXPECT_FALSE(ids.sys_uid_min_is_fallback);
  EXPECT_EQ(ids.uid_max, 50000u);
  EXPECT_FALSE(ids.uid_max_is_fallback);
  EXPECT_EQ(ids.uid_min, 1000u);  // the three-word line is skipped
  EXPECT_TRUE(ids.uid_min_is_fallback);
  EXPECT_EQ(ids.sys_uid_max, 999u);
  EXPECT_TRUE(ids.sys_uid_max_is_fallback);
}

TEST(ProcessMonitorTest, ReportDecision) {
  FakeKnownHashes known;
  known.malicious = {"bad"};
  known.clean = {"good"};
  ProcessMonitorSettings base;
  const int64_t now = 10'000'000;
  RE2 miner("xmrig");
  struct Case {
    std::string name;
    std::vector<ProcessSummary> processes;
    std::function<void(ProcessMonitorSettings&, ReportDecisionInput&)> set;
    bool want;
  };
  const std::vector<Case> cases = {
      {"empty registry", {}, [](auto& s, auto&) { s.report_every_msec = 1; }, false},
      {"periodic, never published",
       {Running(1, 5, "x")},
       [](auto& s, auto&) { s.report_every_msec = 60000; },
       true},
      {"periodic, not yet due",
       {Running(1, 5, "x")},
       [&](auto& s, auto& in) {
         s.report_every_msec = 60000;
         // Published 1000 ms ago with a 60000 ms period: not due, and the process start of 5 falls
         // before the last publication, so no event fires either.
         in.last_published_ms = now - 1000;
       },
       false},
      {"malicious new process", {Running(1, now - 10, "bad")}, [](auto&, auto&) {}, true},
      {"malicious but termination off",
       {Running(1, now - 10, "bad")},
       [](auto&, auto& in) { in.termination_enabled = false; },
       false},
      {"malicious but started before the last report",
       {Running(1, now - 10, "bad")},
       [&](auto&, auto& in) { in.last_published_ms = now - 5; },
       false},
      {"malicious but user excluded",
       {Running(1, now - 10, "bad", "backup")},
       [](auto& s, auto&) { s.report_exclude_users = {"backup"}; },
       false},
      {"no recent command poll",
       {Running(1, now - 10, "bad")},
       [&](auto&, auto& in) { in.last_command_poll_ms = now - 3'600'001; },
       false},
      {"cmdline expression",
       {[&] {
         auto p = Running(1, now - 10, "x");
         p.cmdline = "./xmrig --donate 0";
         return p;
       }()},
       [&](auto&, auto& in) { in.report_cmdline = &miner; },
       true},
      {"known clean is skipped",
       {[&] {
         auto p = Running(1, now - 10, "good");
         // The known-clean hash wins over the matching command line.
         p.cmdline = "./xmrig";
         return p;
       }()},
       [&](auto&, auto& in) { in.report_cmdline = &miner; },
       false},
      {"recent high CPU",
       {[&] {
         // 2000 ms old is under the 60 s minimum, and 95 is above 90.
         auto p = Running(1, now - 2000, "x");
         p.cpu_average = 95;
         return p;
       }()},
       [](auto& s, auto&) {
         s.report_high_cpu_min_runtime_sec = 60;
         s.report_high_cpu_over = 90;
       },
       true},
  };
  // Each case starts with termination enabled, a poll one second ago, nothing published and
  // default settings, then applies its own changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessMonitorSettings s = base;
    ReportDecisionInput in;
    in.processes = &c.processes;
    in.known = &known;
    in.termination_enabled = true;
    in.now_ms = now;
    in.last_command_poll_ms = now - 1000;
    c.set(s, in);
    in.settings = &s;
    EXPECT_EQ(ShouldReportProcesses(in), c.want);
  }
}

TEST(ProcessMonitorTest, ReportCountsKnownCleanImagesInsteadOfListingThem) {
  FakeKnownHashes known;
  known.clean = {"c"};
  RegistryReport reg;
  // Hashes c, c, m with c clean: one listed process, c counted twice, first_executable taken from
  // pid 1.
  reg.processes = {Running(1, 1, "c"), Running(2, 1, "c"), Running(3, 1, "m")};
  reg.processes[0].executable = "/usr/sbin/nginx";
  reg.last_refresh_ms = 77;
  ProcessReport r = BuildProcessReport(reg, known, OsAccountIds{}, 1234, "trace-1");
  JsonWriter w;
  r.ToJson(w);
  auto j = nlohmann::json::parse(w.Take());
  EXPECT_EQ(j["trace"]["id"], "trace-1");
  EXPECT_EQ(j["@timestamp"], 1234);
  EXPECT_EQ(j["count"], 3);
  ASSERT_EQ(j["processes"].size(), 1u);
  EXPECT_EQ(j["processes"][0]["pid"], 3);
  EXPECT_EQ(j["known_clean"]["c"]["count"], 2);
  EXPECT_EQ(j["known_clean"]["c"]["first_executable"], "/usr/sbin/nginx");
  EXPECT_EQ(j["last_refresh"], 77);
  EXPECT_EQ(j["account_ids"]["uid_min"], 1000);
  EXPECT_TRUE(j.contains("agent"));
}

// The monitor kills the child whose image is known malicious, and only it: not a child with
// another image, not root's process with the same image. It hands the result on and reports.
TEST(ProcessMonitorTest, TerminatesKnownMaliciousImagesOfOrdinaryUsers) {
  // Starting children as nobody and killing them needs root.
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  TempFolder folder;
  // An image of its own: sleep with one byte appended.
  const std::string sleeper = folder.CopyProgram("/bin/sleep", "miner");
  { std::ofstream(sleeper, std::ios::app) << '\0'; }
  // Only bad should die: root_bad shares its image but runs as root, and other runs as nobody with
  // /bin/sleep's image.
  Child bad = Child::Start(sleeper, {sleeper, "1000"}, kNobody);
  Child root_bad = Child::Start(sleeper, {sleeper, "1000"});
  Child other = Child::Start("/bin/sleep", {"sleep", "1000"}, kNobody);

  FakeClock clock;
  os::ProcReader reader(SystemClock(), "");
  ProcessRegistry registry(SystemClock(), reader, NameLookups{});
  ProcessMonitorSettings settings;
  settings.enabled = true;
  settings.resolve_process_hash = true;
  settings.hydrate_state_from_stat = true;
  // A 1 ms period with nothing yet published makes the report due.
  settings.report_every_msec = 1;
  // The full lookup (false) computes the image hash the monitor will see.
  auto judged = registry.NewProcessSummary(bad.pid(), false);
  ASSERT_TRUE(judged.ok());
  FakeKnownHashes known;
  known.malicious = {judged.value().sha256};
  Channel<remediation::AutoRemediationResult> results(16);
  std::vector<ProcessReport> published;
  ProcessMonitor::Deps deps;
  deps.registry = &registry;
  deps.settings = [&] { return settings; };
  deps.auto_remediation = [] {
    remediation::AutoRemediationSettings s;
    s.process_termination_enabled = true;
    return s;
  };
  deps.known = &known;
  deps.results = &results;
  deps.publish = [&](const ProcessReport& r, const Context&) {
    published.push_back(r);
    return Status::Ok();
  };
  ProcessMonitor monitor(clock, deps);
  // One pass run directly on this thread, with no wait on the timer.
  monitor.Tick(Context());

  const pid_t bad_pid = bad.pid();
  // Reap gives the signal that ended the child.
  EXPECT_EQ(bad.Reap(), SIGKILL);
  EXPECT_TRUE(root_bad.Alive());
  EXPECT_TRUE(other.Alive());
  auto r = results.TryReceive();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->action, remediation::AutoRemediationAction::kTerminateProcess);
  EXPECT_TRUE(r->item.success);
  EXPECT_EQ(r->item.directive->target.pid, bad_pid);
  EXPECT_EQ(nlohmann::json::parse(r->item.process)["pid"], bad_pid);
  EXPECT_TRUE(r->item.context.tags.count("auto_remediation"));
  // Exactly one result, because no quarantine is set in deps.
  EXPECT_FALSE(results.TryReceive().has_value());
  ASSERT_EQ(published.size(), 1u);
  EXPECT_GT(monitor.CurrentStatus().last_published_ms, 0);
}

// A process that has just started is looked up without its hashes; it is judged on its running
// image once that is hashed, and only when the settings ask for hashes.
TEST(ProcessMonitorTest, AQuickRecordIsHashedBeforeItIsJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  TempFolder folder;
  const std::string sleeper = folder.CopyProgram("/bin/sleep", "fresh-miner");
  { std::ofstream(sleeper, std::ios::app) << '\1'; }
  Child bad = Child::Start(sleeper, {sleeper, "1000"}, kNobody);
  os::ProcReader reader(SystemClock(), "");
  ProcessRegistry registry(SystemClock(), reader, NameLookups{});
  auto full = registry.NewProcessSummary(bad.pid(), false);
  ASSERT_TRUE(full.ok());
  FakeKnownHashes known;
  known.malicious = {full.value().sha256};
  // The quick lookup (true) leaves sha256 empty.
  auto quick = registry.NewProcessSummary(bad.pid(), true);
  ASSERT_TRUE(quick.ok());
  ASSERT_TRUE(quick.value().sha256.empty());
  ProcessMonitorSettings settings;
  settings.resolve_process_hash = true;
  // Without a hash the record cannot be eligible.
  EXPECT_FALSE(IsProcessEligibleForAutoTermination(quick.value(), settings, true,
                                                   registry.Options().uid_min, known));
  EXPECT_TRUE(
      IsQuickRecordEligibleForAutoTermination(registry, quick.value(), settings, true, known));
  // quick.value() is still without a hash, since the eligibility check hashed only its own copy.
  EXPECT_FALSE(
      IsQuickRecordEligibleForAutoTermination(registry, quick.value(), settings, false, known));
  settings.resolve_process_hash = false;
  EXPECT_FALSE(
      IsQuickRecordEligibleForAutoTermination(registry, quick.value(), settings, true, known));
}

// A settings command hands the flags and limits to the registry at once; limits that are not
// positive leave the registry's own.
TEST(ProcessMonitorTest, SettingsReachTheRegistryWithoutATick) {
  os::ProcReader reader(SystemClock(), "");
  ProcessRegistry registry(SystemClock(), reader, NameLookups{});
  ProcessMonitor::Deps deps;
  deps.registry = &registry;
  // uid_min reaches the registry from the account ids, not from the settings.
  deps.account_ids.uid_min = 500;
  ProcessMonitor monitor(SystemClock(), deps);
  ProcessMonitorSettings s;
  s.resolve_process_hash = true;
  s.profile_memory = true;
  s.associated_hash_limit = 3;
  monitor.ApplySettings(s);
  RegistryOptions o = registry.Options();
  EXPECT_TRUE(o.resolve_process_hash);
  // hydrate_state_from_stat was never set.
  EXPECT_FALSE(o.hydrate_state_from_stat);
  EXPECT_TRUE(o.profile_memory);
  EXPECT_EQ(o.associated_hash_limit, 3u);
  EXPECT_EQ(o.uid_min, 500u);
  s.resolve_process_hash = false;
  // Negative values leave the hash limit at 3 and the cache size as it was.
  s.associated_hash_limit = -1;
  s.cache_size = -5;
  monitor.ApplySettings(s);
  o = registry.Options();
  EXPECT_FALSE(o.resolve_process_hash);
  EXPECT_EQ(o.associated_hash_limit, 3u);
}

// The first pass comes 300 seconds after the start, then one every period; the worker ends with
// its context.
TEST(ProcessMonitorTest, TicksOnTheClockAndStopsWithTheContext) {
  FakeClock clock;
  Channel<int> ticks(8);
  ProcessMonitor::Deps deps;
  deps.settings = [&] {
    // The provider runs once per pass, so each message counts one tick; default settings are
    // disabled, so the pass ends there.
    ticks.TrySend(1);
    return ProcessMonitorSettings{};  // disabled: the pass ends at once
  };
  ProcessMonitor monitor(clock, deps);
  Context run = Context::Background(clock).WithCancel();
  Worker worker = Worker::Start(
      "ProcessMonitor", [&](const Context& ctx) { monitor.Run(ctx); }, run);
  // Waits until the worker is blocked on the clock, so the advance is not lost.
  clock.AwaitWaiters(1);
  // 299 s gives no tick; the 300th second gives the first one.
  clock.Advance(std::chrono::seconds(299));
  EXPECT_FALSE(ticks.TryReceive().has_value());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(ticks.Receive(Context()).has_value());
  clock.AwaitWaiters(1);
  clock.Advance(ProcessMonitor::kInitialPeriod);
  EXPECT_TRUE(ticks.Receive(Context()).has_value());
  EXPECT_FALSE(monitor.CurrentStatus().enabled);
  worker.Stop();
  worker.Join();
  EXPECT_TRUE(worker.Finished());
  EXPECT_FALSE(worker.Panicked());
}

// The settings re-arm the timer: a period beyond the clock's range is cut to the longest one,
// a period that is not positive changes nothing, and a short one takes effect at once.
TEST(ProcessMonitorTest, SettingsReArmTheTimer) {
  FakeClock clock;
  Channel<int> ticks(8);
  ProcessMonitor::Deps deps;
  deps.settings = [&] {
    ticks.TrySend(1);
    return ProcessMonitorSettings{};
  };
  ProcessMonitor monitor(clock, deps);
  Context run = Context::Background(clock).WithCancel();
  Worker worker = Worker::Start(
      "ProcessMonitor", [&](const Context& ctx) { monitor.Run(ctx); }, run);
  clock.AwaitWaiters(1);
  // Cut to kMaxPeriod, a year; 0 and -5 are then ignored, so the year stays.
  monitor.SetRefreshPeriodMs(std::numeric_limits<int64_t>::max());
  monitor.SetRefreshPeriodMs(0);
  monitor.SetRefreshPeriodMs(-5);
  clock.AwaitWaiters(1);
  // 300 s pass with no tick, because the period is now a year.
  clock.Advance(ProcessMonitor::kInitialPeriod);
  EXPECT_FALSE(ticks.TryReceive().has_value());
  monitor.SetRefreshPeriodMs(1000);
  // The worker may still be leaving its old wait when time moves: a tick must come within a
  // few simulated seconds, far below the 300 s it had.
  int seconds = 0;
  for (; seconds < 60; ++seconds) {
    clock.AwaitWaiters(1);
    clock.Advance(std::chrono::seconds(1));
    // Each receive is bounded by 200 ms of real time, so a missing tick ends the loop instead of
    // hanging it.
    const Context soon =
        Context::Background(SystemClock()).WithTimeout(std::chrono::milliseconds(200));
    if (ticks.Receive(soon).has_value()) break;
  }
  EXPECT_LT(seconds, 60);
  worker.Stop();
  worker.Join();
  EXPECT_FALSE(worker.Panicked());
}

}  // namespace
}  // namespace sv::monitor
