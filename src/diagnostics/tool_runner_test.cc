/*
 * Runs ToolRunner against small shell scripts in a fresh temporary directory, covering lookup
 * order, the text for each outcome, the output cap, the exact environment and the end of a hanging
 * process group. Path overrides keep host tools out, apart from /usr/bin/env in the environment
 * test.
 */
#include "diagnostics/tool_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "gtest/gtest.h"

namespace sv::diagnostics {
namespace {

class ToolRunnerTest : public ::testing::Test {
 protected:
  ToolRunnerTest() {
    std::string tmpl = ::testing::TempDir() + "tools_XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~ToolRunnerTest() override { std::filesystem::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  ToolRunner Runner(std::map<std::string, std::vector<std::string>> paths,
                    Duration limit = std::chrono::seconds(5)) {
    ToolRunnerOptions o;
    o.paths = std::move(paths);
    o.time_limit = limit;
    // A 64-byte cap lets the noisy script overflow it with little output.
    o.output_cap = 64;
    return ToolRunner(SystemProcessRunner(), RealFileSystem(), o);
  }

  std::string dir_;
};

TEST_F(ToolRunnerTest, ValueIsOutputErrorTextOrMissingBinary) {
  const std::string ok = Script("ok", "echo \"args:$*\"");
  const std::string err = Script("err", "echo partial; echo broken >&2; exit 1");
  const std::string quiet_fail = Script("quiet", "echo some; exit 3");
  const std::string not_exec = Script("plain", "echo never", 0644);
  const std::string noisy =
      Script("noisy", "i=0; while [ $i -lt 50 ]; do echo 0123456789; i=$((i+1)); done");
  // Lookup of "top" skips the missing file and the 0644 script before reaching ok; "iotop" has no
  // usable path at all.
  ToolRunner runner = Runner({{"top", {dir_ + "/absent", not_exec, ok}},
                              {"ss", {err}},
                              {"ipset", {quiet_fail}},
                              {"iostat", {noisy}},
                              {"iotop", {dir_ + "/absent", not_exec}}});
  Context ctx = Context::Background(SystemClock());
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    std::string want;
  };
  // The ss script writes to both streams, so its value is stderr "broken\n" plus the added
  // newline, with "partial" dropped; ipset exits 3 without error output and still yields its
  // output.
  for (const Case& c : std::vector<Case>{
           {"top", {"-b", "-n", "1"}, "args:-b -n 1\n"},
           {"ss", {}, "error executing " + err + ": broken\n\n"},
           {"ipset", {"list"}, "some\n"},
           {"iotop", {}, "couldn't find iotop binary"},
           {"journalctl", {}, "couldn't find journalctl binary"},
           {"unknown", {}, "couldn't find unknown binary"},
       }) {
    SCOPED_TRACE(c.tool);
    // A journalctl override with only a missing path keeps the host's own journalctl out of the
    // result, since the override replaces the built-in list.
    if (std::string(c.tool) == "journalctl") {
      ToolRunner none = Runner({{"journalctl", {dir_ + "/absent"}}});
      EXPECT_EQ(none.Run(c.tool, c.args, ctx), c.want);
      continue;
    }
    EXPECT_EQ(runner.Run(c.tool, c.args, ctx), c.want);
  }
  // Output beyond the cap is cut and says so.
  std::string cut = runner.Run("iostat", {}, ctx);
  // 50 lines of 11 bytes give 550 bytes in all; rfind at position 0 checks that the kept output
  // starts with the first line.
  EXPECT_EQ(cut.rfind("0123456789\n", 0), 0u);
  EXPECT_NE(cut.find("[output cut at 64 of 550 bytes]"), std::string::npos) << cut;
}

TEST_F(ToolRunnerTest, EnvironmentIsExactlyTheFixedOne) {
  // env itself is the tool (a shell script would add its own PWD).
  ToolRunnerOptions o;
  // env prints its environment one variable per line, so exact equality shows nothing beyond the
  // four fixed entries reached the child.
  o.paths = {{"top", {"/usr/bin/env"}}};
  // An explicit empty PATH yields the default list, whatever the test process's own PATH is.
  o.env = ToolEnvironment("");
  ToolRunner runner(SystemProcessRunner(), RealFileSystem(), o);
  EXPECT_EQ(runner.Run("top", {}, Context::Background(SystemClock())),
            "PATH=/usr/bin:/usr/sbin:/bin:/sbin\nLANG=C\nTERM=dumb\nTZ=UTC\n");
  EXPECT_EQ(ToolEnvironment("/opt/bin").front(), "PATH=/opt/bin");
}

TEST_F(ToolRunnerTest, HangingToolEndsWithItsErrorWithinTheLimit) {
  // The grandchild holds the pipes too: the whole process group must die.
  const std::string hang = Script("hang", "sleep 60 & sleep 60");
  ToolRunner runner = Runner({{"top", {hang}}}, std::chrono::seconds(1));
  auto start = std::chrono::steady_clock::now();
  std::string got = runner.Run("top", {"-b"}, Context::Background(SystemClock()));
  auto took = std::chrono::steady_clock::now() - start;
  // With a 1 s limit the message reads "1 s"; finishing under 5 s shows Run did not wait for
  // either 60 s sleep.
  EXPECT_EQ(got, "error executing " + hang + ": timed out after 1 s\n");
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace sv::diagnostics
