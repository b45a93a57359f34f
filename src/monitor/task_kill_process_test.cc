/*
 * Exercises HandleKillProcess against real child processes that run as an unprivileged user, with
 * a registry reading the live /proc. Each test builds a command with KillCommand, runs it through
 * Run, and checks both the response items and whether the child actually died. Reap returning
 * SIGKILL confirms a kill, and Alive confirms a refusal. Starting children as another user and
 * signalling them needs root, so every test skips without it.
 */
#include "monitor/task_kill_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "base/fake_clock.h"
#include "monitor/test_children.h"

namespace sv::monitor {
namespace {

constexpr char kSleep[] = "/bin/sleep";

// Each target becomes one directive, kept in order. Settings are attached only when
// `discard_missing` is given, so the default calls decode a command that has no settings at all.
commands::TaskObj KillCommand(std::vector<commands::TaskFile> targets,
                              std::optional<bool> discard_missing = std::nullopt) {
  commands::TaskObj cmd;
  cmd.task = "kill_process";
  cmd.raw_trace = R"({"id":"t1"})";
  if (discard_missing.has_value()) {
    cmd.settings = nlohmann::json{{"discard_missing", *discard_missing}};
  }
  for (auto& t : targets) {
    commands::Directive d;
    d.target = std::move(t);
    cmd.directives.push_back(std::move(d));
  }
  return cmd;
}

// The item's `process` field holds the record as raw JSON text. nlohmann's parse throws on text
// that is not valid JSON, which fails the test.
nlohmann::json ProcessOf(const commands::TaskResponseItem& item) {
  return nlohmann::json::parse(item.process);
}

class KillProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting children as kNobody and killing them both require root privileges.
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  }
  commands::TaskResponse Run(const commands::TaskObj& cmd) {
    return HandleKillProcess(Context(), registry_, cmd, clock_);
  }
  // Only the handler gets the fake clock, for the item timestamps. The registry and the reader use
  // the system clock.
  FakeClock clock_;
  // The registry below holds a reference to reader_, so reader_ must stay declared above it:
  // members are built in declaration order.
  os::ProcReader reader_{SystemClock(), ""};
  ProcessRegistry registry_{SystemClock(), reader_, NameLookups{}};
  TempFolder folder_;
};

TEST_F(KillProcessTest, ByPidKillsAfterEveryCheckPasses) {
  const std::string prog = folder_.CopyProgram(kSleep, "miner");
  // The arguments make the command line end in "1000 1". The regex "0 1$" passes only when the
  // arguments are joined with a space and matched at the end.
  Child child = Child::Start(prog, {prog, "1000", "1"}, kNobody, folder_.path());
  // Judging the process first yields both hashes the target must carry: the file's on-disk hash
  // and the running image's hash.
  auto judged = registry_.ProcessStateForPid(child.pid(), false);
  ASSERT_TRUE(judged.ok());
  commands::TaskFile t;
  t.pid = child.pid();
  t.executable = prog;
  t.executable_sha256 = judged.value().file.sha256;
  t.process_sha256 = judged.value().sha256;
  t.process_cmdline_regex = "0 1$";
  t.process_cwd = folder_.path();
  auto resp = Run(KillCommand({t}));
  ASSERT_EQ(resp.items.size(), 1u);
  EXPECT_TRUE(resp.items[0].success) << resp.items[0].error;
  EXPECT_EQ(ProcessOf(resp.items[0])["pid"], child.pid());
  // After the kill, the reported record says the process is no longer running and carries a
  // termination entry.
  EXPECT_EQ(ProcessOf(resp.items[0])["running"], false);
  EXPECT_TRUE(ProcessOf(resp.items[0]).contains("terminated"));
  EXPECT_EQ(child.Reap(), SIGKILL);
  EXPECT_TRUE(resp.send_to_cloud);
}

TEST_F(KillProcessTest, EachMismatchIsNamedAndKillsNothing) {
  const std::string prog = folder_.CopyProgram(kSleep, "app");
  Child child = Child::Start(prog, {prog, "1000"}, kNobody, folder_.path());
  struct Case {
    std::string name;
    std::function<void(commands::TaskFile&)> set;
    std::string error;
  };
  // Each case sets one wrong criterion on an otherwise bare pid target. For the bad expression,
  // the error is the expression compiler's own message.
  const std::vector<Case> cases = {
      {"executable", [](auto& t) { t.executable = "/usr/bin/other"; }, "non_matching_executable"},
      {"on-disk hash", [](auto& t) { t.executable_sha256 = std::string(64, 'a'); },
       "non_matching_executable_sha256"},
      {"image hash", [](auto& t) { t.process_sha256 = std::string(64, 'b'); },
       "non_matching_process_sha256"},
      {"user", [](auto& t) { t.process_username = "alice"; }, "non_matching_username"},
      {"cmdline", [](auto& t) { t.process_cmdline_regex = "^php"; }, "non_matching_cmdline"},
      {"cwd", [](auto& t) { t.process_cwd = "/srv"; }, "non_matching_cwd"},
      {"bad expression", [](auto& t) { t.process_cmdline_regex = "(unclosed"; },
       "missing ): (unclosed"},
  };
  // One child serves every case, so checking Alive after each case proves that no refused check
  // killed it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands::TaskFile t;
    t.pid = child.pid();
    c.set(t);
    auto resp = Run(KillCommand({t}));
    ASSERT_EQ(resp.items.size(), 1u);
    EXPECT_FALSE(resp.items[0].success);
    EXPECT_EQ(resp.items[0].error, c.error);
    EXPECT_TRUE(child.Alive());
  }
}

TEST_F(KillProcessTest, CtimeCorrelationPassesForAnOldBinaryOnly) {
  Child old = Child::Start(kSleep, {"sleep", "1000"}, kNobody);
  const std::string prog = folder_.CopyProgram(kSleep, "fresh");
  Child fresh = Child::Start(prog, {prog, "1000"}, kNobody);
  // The chmod gives the copied file a ctime later than its process's start, while /bin/sleep's
  // ctime predates its process.
  ASSERT_EQ(::chmod(prog.c_str(), 0700), 0);  // the file changes after the start
  commands::TaskFile t;
  t.executable_ctime_correlation = true;
  t.pid = fresh.pid();
  auto refused = Run(KillCommand({t}));
  ASSERT_EQ(refused.items.size(), 1u);
  EXPECT_EQ(refused.items[0].error, "executable_ctime_correlation_failure");
  EXPECT_TRUE(fresh.Alive());
  t.pid = old.pid();
  auto done = Run(KillCommand({t}));
  ASSERT_EQ(done.items.size(), 1u);
  EXPECT_TRUE(done.items[0].success) << done.items[0].error;
  EXPECT_EQ(old.Reap(), SIGKILL);
}

TEST_F(KillProcessTest, RootProcessIsRefusedAndLives) {
  // Without a user argument the child runs as root, and the owner check refuses it.
  Child root = Child::Start(kSleep, {"sleep", "1000"});
  commands::TaskFile t;
  t.pid = root.pid();
  auto resp = Run(KillCommand({t}));
  ASSERT_EQ(resp.items.size(), 1u);
  EXPECT_FALSE(resp.items[0].success);
  EXPECT_EQ(resp.items[0].error, kProcessOwnerRejected);
  EXPECT_TRUE(root.Alive());
}

TEST_F(KillProcessTest, OnlyTheImageHashMatchesNothing) {
  Child child = Child::Start(kSleep, {"sleep", "1000"}, kNobody);
  auto judged = registry_.ProcessStateForPid(child.pid(), false);
  ASSERT_TRUE(judged.ok());
  commands::TaskFile t;
  t.process_sha256 = judged.value().sha256;
  t.process_retries = 2;
  // The image hash is the only criterion set, so the target matches nothing, not even the live
  // child that has this hash.
  auto resp = Run(KillCommand({t}));
  ASSERT_EQ(resp.items.size(), 1u);
  EXPECT_FALSE(resp.items[0].success);
  EXPECT_EQ(resp.items[0].error, kNoMatchingProcesses);
  EXPECT_TRUE(child.Alive());
  // With discard_missing nothing is reported and nothing goes to the cloud.
  auto quiet = Run(KillCommand({t}, true));
  EXPECT_TRUE(quiet.items.empty());
  EXPECT_FALSE(quiet.send_to_cloud);
}

TEST_F(KillProcessTest, ByCriteriaKillsEveryMatchAndNothingElse) {
  const std::string prog = folder_.CopyProgram(kSleep, "xmrig");
  Child a = Child::Start(prog, {prog, "1000"}, kNobody);
  Child b = Child::Start(prog, {prog, "1001"}, kNobody);
  // `other` runs /bin/sleep itself, whose content equals the copy, so the on-disk hash alone would
  // match it as well.
  Child other = Child::Start(kSleep, {"sleep", "1000"}, kNobody);
  auto judged = registry_.ProcessStateForPid(a.pid(), false);
  ASSERT_TRUE(judged.ok());
  commands::TaskFile t;
  t.executable_sha256 = judged.value().file.sha256;
  // /bin/sleep has the same content as the copy: the executable path tells them apart.
  t.executable = prog;
  auto resp = Run(KillCommand({t}));
  ASSERT_EQ(resp.items.size(), 2u);
  // The order of items is not fixed, so each one is only checked to name one of the two copies.
  for (const auto& item : resp.items) {
    EXPECT_TRUE(item.success) << item.error;
    const int pid = ProcessOf(item)["pid"];
    EXPECT_TRUE(pid == a.pid() || pid == b.pid()) << pid;
  }
  EXPECT_EQ(a.Reap(), SIGKILL);
  EXPECT_EQ(b.Reap(), SIGKILL);
  EXPECT_TRUE(other.Alive());
}

TEST_F(KillProcessTest, EndedPidWithDiscardMissingSendsNothing) {
  Child child = Child::Start(kSleep, {"sleep", "1000"}, kNobody);
  const pid_t pid = child.pid();
  // The child is killed and reaped before the command runs, so the pid names a process that is
  // already gone.
  child.KillAndReap();
  commands::TaskFile t;
  t.pid = pid;
  auto quiet = Run(KillCommand({t}, true));
  EXPECT_TRUE(quiet.items.empty());
  EXPECT_FALSE(quiet.send_to_cloud);
  auto loud = Run(KillCommand({t}));
  ASSERT_EQ(loud.items.size(), 1u);
  // Without discard_missing, the gone pid yields a not-found item and the response is sent.
  EXPECT_EQ(loud.items[0].error, kProcessNotFound);
  EXPECT_TRUE(loud.send_to_cloud);
}

}  // namespace
}  // namespace sv::monitor
