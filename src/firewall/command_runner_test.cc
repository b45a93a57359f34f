/*
 * Exercises CommandRunner end to end by writing small shell scripts into temporary tool
 * directories and running them through the real process runner. The tests then check the
 * environment, lookup order, error text, metrics, time limit and output caps the runner reports.
 * ToolVersions is tested on top of the same runner: it parses tool banners into number lists and
 * keeps one probe per tool. CachedProbe is driven by a fake clock, so its validity window can be
 * stepped second by second. Each test builds its own runner, so the binary cache and metrics start
 * empty every time.
 */
#include "firewall/command_runner.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "firewall/firewall_error.h"
#include "firewall/test_tools.h"
#include "firewall/tool_version.h"

namespace sv::firewall {
namespace {

using testing::ToolDir;

// Two tool directories, searched in construction order, let the tests check which one a lookup
// picks.
class CommandRunnerTest : public ::testing::Test {
 protected:
  ToolDir dir_;
  ToolDir second_;
  RealClock clock_;
  // Members initialise in declaration order, so both directories exist before runner_ is built
  // from their paths.
  CommandRunner runner_{SystemProcessRunner(), clock_, {dir_.path(), second_.path()}};
};

TEST_F(CommandRunnerTest, ToolsRunWithTheFixedEnvironmentAndArguments) {
  dir_.AddScript("show", "env | sort; for a in \"$@\"; do echo \"arg:$a\"; done");
  // This variable is set in the test process only; the exact comparison below fails if it reaches
  // the child.
  setenv("SV_LEAK_CHECK", "1", 1);
  // A space, a brace and a dollar sign come back unchanged, because the arguments are passed
  // without a shell re-parsing them.
  CommandRun run = runner_.RunCapture(Context(), "show", {"a b", "{", "$HOME"});
  ASSERT_TRUE(run.status.ok()) << ErrorMessage(run.status.error());
  // /bin/sh adds PWD (and may add SHLVL) itself; everything else is what the runner gave.
  std::string env;
  std::istringstream lines(run.stdout_data);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 is a prefix test, so only these shell-added variables are skipped.
    if (line.rfind("PWD=", 0) == 0 || line.rfind("SHLVL=", 0) == 0) continue;
    env += line + "\n";
  }
  // env | sort prints the variables alphabetically, before the echoed arguments.
  EXPECT_EQ(env,
            "LANG=C\nPATH=/usr/bin:/usr/sbin:/bin:/sbin\nTERM=dumb\nTZ=UTC\n"
            "arg:a b\narg:{\narg:$HOME\n");
}

TEST_F(CommandRunnerTest, BinaryLookupUsesTheFixedDirectoriesInOrder) {
  // Nothing is installed yet, so lookup is empty and the run fails with "binary not found" before
  // starting anything.
  EXPECT_EQ(runner_.ResolveBinary("tool"), "");
  CommandRun missing = runner_.RunStderrOnly(Context(), "tool", {});
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(ErrorMessage(missing.status.error()), "binary not found: tool");

  // Not found is not remembered: a tool installed later is found.
  std::string later = second_.AddScript("tool", "exit 0");
  EXPECT_EQ(runner_.ResolveBinary("tool"), later);
  // A found path is remembered, even when an earlier directory gains the tool afterwards.
  dir_.AddScript("tool", "exit 0");
  // The cached path from the second directory wins, even though the first directory now holds the
  // tool too.
  EXPECT_EQ(runner_.ResolveBinary("tool"), later);
  // An absolute name is returned as given, without checking that it exists.
  EXPECT_EQ(runner_.ResolveBinary("/abs/path/tool"), "/abs/path/tool");
}

TEST_F(CommandRunnerTest, FailuresKeepTheToolsMessageAndCountInMetrics) {
  dir_.AddScript("fail", "echo 'Error: No such file or directory' >&2; exit 1");
  dir_.AddScript("ok", "cat >/dev/null; echo fine");
  CommandRun run = runner_.RunStderrOnly(Context(), "fail", {});
  ASSERT_FALSE(run.status.ok());
  // The status holds only the exit status; the tool's own message comes from StderrOrError.
  EXPECT_EQ(ErrorMessage(run.status.error()), "exit status 1");
  EXPECT_EQ(StderrOrError(run), "Error: No such file or directory");
  // One MiB of input, drained by cat, checks that a large stdin reaches the child in full and the
  // run still succeeds.
  CommandRun fed = runner_.RunStderrOnlyWithStdin(Context(), "ok", std::string(1 << 20, 'x'), {});
  EXPECT_TRUE(fed.status.ok());
  EXPECT_EQ(fed.stdout_data, "");  // stdout is not kept by the stderr-only variant

  // Metrics are keyed by the tool name as passed in, one entry per tool.
  std::map<std::string, CommandMetrics> m = runner_.Metrics();
  EXPECT_EQ(m["fail"].count, 1);
  EXPECT_EQ(m["fail"].last_error, "exit status 1");
  EXPECT_EQ(m["fail"].timeout_count, 0);
  EXPECT_EQ(m["ok"].count, 1);
  EXPECT_EQ(m["ok"].last_error, "");
}

TEST_F(CommandRunnerTest, AHangingToolIsKilledAtTheTimeLimit) {
  // The script stays alive for 30 s unless it is killed.
  dir_.AddScript("hang", "sleep 30 & wait");
  runner_.SetCommandTimeout(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  CommandRun run = runner_.RunCapture(Context(), "hang", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().code, kToolTimeout);
  // Ten seconds is well below the script's 30 s sleep, so finishing earlier shows the child was
  // stopped at the limit.
  EXPECT_LT(took, std::chrono::seconds(10));
  std::map<std::string, CommandMetrics> m = runner_.Metrics();
  EXPECT_EQ(m["hang"].timeout_count, 1);
  EXPECT_GE(m["hang"].max_duration, std::chrono::milliseconds(300));
}

TEST_F(CommandRunnerTest, OutputBeyondTheCapFailsEvenOnSuccess) {
  // One byte over the 10485760 cap against exactly the cap, so the cap is inclusive.
  dir_.AddScript("big", "head -c 10485761 /dev/zero");
  dir_.AddScript("exact", "head -c 10485760 /dev/zero");
  CommandRun big = runner_.RunCapture(Context(), "big", {});
  ASSERT_FALSE(big.status.ok());
  EXPECT_EQ(ErrorMessage(big.status.error()),
            "firewall: command output exceeded 10485760 byte buffer cap");
  EXPECT_TRUE(runner_.RunCapture(Context(), "exact", {}).status.ok());
}

TEST(ToolVersion, ParsesAndCompares) {
  // The dotted number after "v" is split into components; a banner without it fails with a message
  // naming the tool and the text.
  EXPECT_EQ(ParseToolVersion("nftables", "nft", "nftables v1.0.6 (Lester Gooch #5)").value(),
            (std::vector<int>{1, 0, 6}));
  EXPECT_EQ(ParseToolVersion("ipset", "ipset", "ipset v7.17, protocol version: 7").value(),
            (std::vector<int>{7, 17}));
  EXPECT_EQ(ParseToolVersion("iptables", "iptables", "iptables v1.8.9 (nf_tables)").value(),
            (std::vector<int>{1, 8, 9}));
  EXPECT_EQ(ErrorMessage(ParseToolVersion("nftables", "nft", "nft 1.0").error()),
            "failed to parse nft version from: nft 1.0");
  EXPECT_LT(CompareVersions({1, 4, 13}, {1, 8}), 0);
  EXPECT_EQ(CompareVersions({0, 9, 2}, {0, 9, 2}), 0);
  // Missing trailing components compare as zero, so 1.0 equals 1.0.0.
  EXPECT_EQ(CompareVersions({1, 0}, {1, 0, 0}), 0);
  EXPECT_LT(CompareVersions({0, 9, 1}, {0, 9, 2}), 0);
  // Components compare as numbers, not text: at the second position, 22 beats 9.
  EXPECT_GT(CompareVersions({6, 22}, {6, 9, 99}), 0);
}

TEST(ToolVersion, SufficiencyAndCaching) {
  ToolDir dir;
  RealClock clock;
  CommandRunner runner(SystemProcessRunner(), clock, {dir.path()});
  ToolVersions versions(runner);
  EXPECT_FALSE(versions.IsSufficient("nft", "nftables", {0, 9, 2}));  // missing
  dir.AddScript("nft", "echo run >> " + dir.path() + "/runs; echo 'nftables v0.9.1 (x)'");
  EXPECT_FALSE(versions.IsSufficient("nft", "nftables", {0, 9, 2}));
  EXPECT_TRUE(versions.IsSufficient("nft", "nftables", {0, 9, 0}));
  // The script appends one line to "runs" per run, so a single line shows the second query reused
  // the stored version.
  EXPECT_EQ(dir.Read("runs"), "run\n");  // asked once, then remembered
  dir.AddScript("bad", "echo 'something else'");
  EXPECT_FALSE(versions.IsSufficient("bad", "nftables", {0, 9, 2}));
  dir.AddScript("broken", "echo oops >&2; exit 3");
  EXPECT_FALSE(versions.IsSufficient("broken", "nftables", {0, 9, 2}));
  // When the version probe fails, the log field's value is that run's error text.
  EXPECT_EQ(versions.VersionLogField("broken").value, "exit status 3");
  EXPECT_EQ(versions.VersionLogField("nft").key, "nft_version_raw");
  EXPECT_EQ(versions.VersionLogField("absent").key, "absent_available");
}

TEST(CachedProbe, AnswerIsKeptForItsValidity) {
  FakeClock clock;
  int runs = 0;
  bool answer = true;
  // The probe counts its calls and returns whatever `answer` holds at the time of the call.
  CachedProbe probe(clock, std::chrono::seconds(60), [&] {
    ++runs;
    return answer;
  });
  EXPECT_TRUE(probe.Get());
  answer = false;
  clock.Advance(std::chrono::seconds(59));
  // 59 s is still inside the 60 s validity, so the old true answer comes back without a new call.
  EXPECT_TRUE(probe.Get());
  EXPECT_EQ(runs, 1);
  clock.Advance(std::chrono::seconds(1));
  // At exactly 60 s the answer has expired, so the probe runs again and sees false.
  EXPECT_FALSE(probe.Get());
  EXPECT_EQ(runs, 2);
  // Forget drops the stored answer at once, whatever the clock says.
  probe.Forget();
  answer = true;
  EXPECT_TRUE(probe.Get());
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace sv::firewall

namespace sv::firewall {
namespace {

TEST(CommandRunnerStreamTest, LinesArriveWholeAndAnOversizedLineFailsTheRun) {
  ToolDir dir;
  RealClock clock;
  CommandRunner runner(SystemProcessRunner(), clock, {dir.path()});
  // head -c cuts the line to the given length; the last line has no newline.
  dir.AddScript("lines",
                "head -c \"$1\" /dev/zero | tr '\\0' x; printf '\\nb\\r\\n\\nlast'; "
                "[ \"$2\" = fail ] && exit 3; exit 0");
  // `lines` is how many lines the reader should receive.
  struct Case {
    std::string length;
    std::string mode;
    bool ok;
    size_t lines;
  } cases[] = {
      {"65536", "", true, 4},        // exactly the cap passes
      {"65537", "", false, 0},       // one byte more fails, and nothing reaches the reader
      {"10", "fail", false, 4},      // the exit status still counts
      {"200000", "fail", false, 0},  // a failing run keeps its own error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length + " " + c.mode);
    std::vector<std::string> lines;
    CommandRun run =
        runner.RunStreamLines(Context(), "lines", {c.length, c.mode}, [&](std::string_view line) {
          lines.emplace_back(line);
          return true;
        });
    EXPECT_EQ(run.status.ok(), c.ok);
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines > 0) {
      EXPECT_EQ(lines[0], std::string(std::stoul(c.length), 'x'));
      // The carriage return before the newline is stripped, leaving "b".
      EXPECT_EQ(lines[1], "b");
      EXPECT_EQ(lines[2], "");
      EXPECT_EQ(lines[3], "last");
    }
    if (c.length == "65537") {
      EXPECT_EQ(ErrorMessage(run.status.error()),
                "firewall: command emitted a line exceeding 65536 bytes");
    }
    if (c.mode == "fail") {
      // Both failing cases report the exit status, including the one with an oversized line: the
      // line error replaces only a success.
      EXPECT_EQ(ErrorMessage(run.status.error()), "exit status 3");
    }
  }

  // A reader that has what it wants stops the tool; that is a success.
  dir.AddScript("endless", "while :; do echo y; done");
  int seen = 0;
  CommandRun run =
      runner.RunStreamLines(Context(), "endless", {}, [&](std::string_view) { return ++seen < 3; });
  EXPECT_TRUE(run.status.ok());
  // Exactly three calls: nothing is handed on after the reader says stop.
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace sv::firewall
