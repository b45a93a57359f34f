/*
 * Tests ParseAuditStatus on fixed texts, then AuditCtl against a shell script written for each
 * test into its own temporary directory. The script appends each argument list to "calls", writes
 * its sorted environment to "env", and answers -s, -l, -W, -w and -D from files the test writes
 * beside it. Checks cover the removal-then-add order of AddWatchRule, the fixed child environment,
 * how each failure maps to a code and details, a missing executable and a time limit. A last test
 * drives the machine's real auditctl under a per-process key and skips where auditctl or the
 * kernel refuses.
 */
#include "monitor/audit_ctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace sv::monitor {
namespace {

TEST(ParseAuditStatusTest, NameValueLines) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> want;
  };
  // In "-- x  y z" the first token is not a word, so "x" becomes the name and "y z" the value; in
  // "pid\t42\r\n" the tab counts as white space, but the carriage return stays in the value.
  const std::vector<Case> cases = {
      {"auditctl 3.0 output",
       "enabled 1\nfailure 1\npid 612\nrate_limit 0\nbacklog_limit 8192\nlost 0\nbacklog 0\n"
       "loginuid_immutable 0 unlocked\n",
       {{"enabled", "1"},
        {"failure", "1"},
        {"pid", "612"},
        {"rate_limit", "0"},
        {"backlog_limit", "8192"},
        {"lost", "0"},
        {"backlog", "0"},
        {"loginuid_immutable", "0 unlocked"}}},
      {"empty", "", {}},
      {"a word alone is no pair", "enabled\n\n   \n", {}},
      {"the first word followed by a blank", "-- x  y z\n", {{"x", "y z"}}},
      {"tabs and carriage returns", "pid\t42\r\n", {{"pid", "42\r"}}},
      {"a value may be empty", "pid \n", {{"pid", ""}}},
      {"later lines win", "pid 1\npid 2", {{"pid", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseAuditStatus(c.text), c.want);
  }
}

// A stand-in auditctl: records its arguments and environment and answers from files the test
// writes beside it.
class AuditCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the pid and the test name, so parallel test processes and successive tests
    // never share one calls or env file.
    dir_ = std::filesystem::temp_directory_path() /
           ("auditctl-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    // -W always exits 1 and by default prints a no-such-rule message, so the default path shows a
    // missing old rule is harmless; -w and -D succeed unless a w_out or D_out file exists, whose
    // text becomes the failing output; a sleep file makes every call sleep 30 seconds.
    Write(
        "auditctl",
        "#!/bin/sh\n"
        "d=" +
            d +
            "\n"
            "echo \"$*\" >> $d/calls\n"
            "env | sort > $d/env\n"
            "if [ -e $d/sleep ]; then sleep 30; fi\n"
            "case \"$1\" in\n"
            "  -s) cat $d/status; exit 0;;\n"
            "  -l) echo \"-w /home -p w -k sorvel_filemon\"; exit 0;;\n"
            "  -W) if [ -e $d/W_out ]; then cat $d/W_out; else echo 'Error deleting rule (No such "
            "file or directory)'; fi; exit 1;;\n"
            "  -w) if [ -e $d/w_out ]; then cat $d/w_out; exit 1; fi; exit 0;;\n"
            "  -D) if [ -e $d/D_out ]; then cat $d/D_out; exit 1; fi; echo 'No rules'; exit 0;;\n"
            "esac\n");
    ::chmod((dir_ / "auditctl").c_str(), 0755);
    // The first candidate never exists, so each AuditCtl built here has to pass over it and pick
    // the script.
    options_.candidates = {(dir_ / "missing").string(), (dir_ / "auditctl").string()};
    // A non-empty PATH unlike the default, so the env check can show that path_env reaches the
    // child.
    options_.path_env = "/usr/bin:/bin";
    watched_ = dir_ / "site";
    std::filesystem::create_directories(watched_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_, watched_;
  AuditCtlOptions options_;
  Context ctx_ = Context::Background(SystemClock());
};

TEST_F(AuditCtlTest, AddWatchRuleReplacesTheOldWatchWithAFixedEnvironment) {
  AuditCtl ctl(SystemProcessRunner(), options_);
  ASSERT_TRUE(ctl.AddWatchRule(watched_.string(), ctx_).ok());
  const std::string w = watched_.string();
  // The -W removal with -p wa must precede the -w add with -p w, both under the key.
  EXPECT_EQ(Read("calls"),
            "-W " + w + " -p wa -k sorvel_filemon\n-w " + w + " -p w -k sorvel_filemon\n");
  const std::string env = Read("env");
  for (const char* want : {"LANG=C\n", "PATH=/usr/bin:/bin\n", "TERM=dumb\n", "TZ=UTC\n"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(env.find(want), std::string::npos) << env;
  }
  // No HOME, with the fixed variables present, shows that the child's environment is built rather
  // than inherited from the test process.
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST_F(AuditCtlTest, AddWatchRuleOutcomes) {
  struct Case {
    const char* name;
    std::string W_out, w_out;  // empty: the stand-in's default answer
    std::string path;          // empty: the watched directory
    std::string want_code;     // empty: success
    int want_calls;
  };
  // The script is a regular file, so it serves as an existing path that is not a directory.
  const std::string file = (dir_ / "auditctl").string();
  // want_calls counts lines in calls: 2 when both -W and -w ran, 1 when a -W failure other than a
  // missing rule stopped before -w, and 0 when path checks failed before auditctl ran.
  const std::vector<Case> cases = {
      {"an existing watch is success", "", "Error sending add rule data request (Rule exists)\n",
       "", "", 2},
      {"another add failure is returned", "", "Error sending add rule data request (Invalid)\n", "",
       "auditctl_failed", 2},
      {"a removal failure other than a missing rule stops",
       "Error deleting rule (Operation not "
       "permitted)\n",
       "", "", "auditctl_failed", 1},
      {"relative path", "", "", "site/x", "absolute_path_required", 0},
      {"a file is not a directory", "", "", file, "target_not_directory", 0},
      {"a missing directory may be watched", "", "", (dir_ / "gone").string(), "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no call log and no answer files, so an earlier case's outputs cannot
    // leak in.
    std::filesystem::remove(dir_ / "calls");
    std::filesystem::remove(dir_ / "W_out");
    std::filesystem::remove(dir_ / "w_out");
    if (!c.W_out.empty()) Write("W_out", c.W_out);
    if (!c.w_out.empty()) Write("w_out", c.w_out);
    AuditCtl ctl(SystemProcessRunner(), options_);
    Status st = ctl.AddWatchRule(c.path.empty() ? watched_.string() : c.path, ctx_);
    if (c.want_code.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().details;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().code, c.want_code);
    }
    const std::string calls = Read("calls");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), c.want_calls) << calls;
  }
  // A failure carries how auditctl ended and what it said.
  Write("w_out", "Error sending add rule data request (Invalid)\n");
  AuditCtl ctl(SystemProcessRunner(), options_);
  Status st = ctl.AddWatchRule(watched_.string(), ctx_);
  ASSERT_FALSE(st.ok());
  // Details are "<how it ended>: <output>", here exit status 1 followed by the script's text
  // verbatim, newline included.
  EXPECT_EQ(st.error().details, "exit status 1: Error sending add rule data request (Invalid)\n");
}

TEST_F(AuditCtlTest, StatusRulesDeleteAndRunning) {
  // IsRunning is true for pid 612 and false once the file says pid 0, so the status is read afresh
  // on each call.
  Write("status", "enabled 1\npid 612\n");
  AuditCtl ctl(SystemProcessRunner(), options_);
  auto status = ctl.Status(ctx_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().at("pid"), "612");
  auto running = ctl.IsRunning(ctx_);
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(running.value());
  Write("status", "enabled 1\npid 0\n");
  EXPECT_FALSE(ctl.IsRunning(ctx_).value());

  auto rules = ctl.Rules(ctx_);
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules.value(), "-w /home -p w -k sorvel_filemon\n");

  // Removing calls first isolates the single -D invocation, whose arguments must be exactly -D, -k
  // and the key.
  std::filesystem::remove(dir_ / "calls");
  EXPECT_TRUE(ctl.DeleteAllWatchRules(ctx_).ok());
  EXPECT_EQ(Read("calls"), "-D -k sorvel_filemon\n");
  // With D_out present the script exits 1 and its message reaches the details unchanged.
  Write("D_out", "You must be root to run this program.\n");
  Status st = ctl.DeleteAllWatchRules(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().details, "exit status 1: You must be root to run this program.\n");
}

TEST_F(AuditCtlTest, MissingOrHangingAuditctl) {
  AuditCtlOptions none = options_;
  // Only the nonexistent candidate remains, so Status fails before running anything.
  none.candidates = {(dir_ / "missing").string()};
  AuditCtl missing(SystemProcessRunner(), none);
  auto st = missing.Status(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, "auditctl_not_found");
  EXPECT_EQ(st.error().details, "auditctl executable not found");

  // The script now sleeps 30 seconds; with a 300 ms limit the call fails with nothing after the
  // colon and returns well under 10 seconds, showing the limit ends the wait.
  Write("sleep", "");
  AuditCtlOptions quick = options_;
  quick.timeout = std::chrono::milliseconds(300);
  AuditCtl hanging(SystemProcessRunner(), quick);
  auto t0 = std::chrono::steady_clock::now();
  auto hung = hanging.Rules(ctx_);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().details, "time limit exceeded: ");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace sv::monitor

namespace sv::monitor {
namespace {

// The real auditctl on this machine's audit rules: a unique key, and the rules found are what
// is left. Skips with the reason where auditctl is missing or the kernel refuses audit.
TEST(RealAuditCtlTest, AWatchAppearsInTheRuleListAndIsGoneAfterTheCleanUp) {
  AuditCtlOptions o;
  // A key unique to this process keeps the test's rules apart from the agent's and from concurrent
  // runs, and lets the final check compare the whole rule list with the one from before.
  o.key = "sv_test_" + std::to_string(::getpid());
  AuditCtl ctl(SystemProcessRunner(), o);
  Context ctx = Context::Background(SystemClock());
  if (!ctl.Executable().ok()) GTEST_SKIP() << "auditctl is not installed";
  auto before = ctl.Rules(ctx);
  // Listing rules already needs audit privileges, so a failure here marks a machine without usable
  // audit rather than a failed test.
  if (!before.ok()) GTEST_SKIP() << "the kernel refuses audit: " << before.error().details;
  const auto dir = std::filesystem::temp_directory_path() / o.key;
  std::filesystem::create_directories(dir);
  const std::string rule = "-w " + dir.string() + " -p w -k " + o.key;

  Status added = ctl.AddWatchRule(dir.string(), ctx);
  // An add refused with "Operation not permitted" also skips, after removing the directory created
  // above.
  if (!added.ok() && added.error().details.find("Operation not permitted") != std::string::npos) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "the kernel refuses audit rules: " << added.error().details;
  }
  EXPECT_TRUE(added.ok()) << added.error().details;
  // The second time auditctl answers "Rule exists": still success.
  Status again = ctl.AddWatchRule(dir.string(), ctx);
  EXPECT_TRUE(again.ok()) << again.error().details;
  auto during = ctl.Rules(ctx);
  ASSERT_TRUE(during.ok());
  EXPECT_NE(during.value().find(rule), std::string::npos) << during.value();

  EXPECT_TRUE(ctl.DeleteAllWatchRules(ctx).ok());
  auto after = ctl.Rules(ctx);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value().find(o.key), std::string::npos) << after.value();
  // Equality with the earlier list shows the clean-up left every other rule as it was.
  EXPECT_EQ(after.value(), before.value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sv::monitor
