/*
 * Exercises SystemProcessRunner against real programs, some run through /bin/sh scripts and some
 * through argv directly. It checks exit codes, signals, captured and streamed output, caps, stdin,
 * the exact environment and the closing of inherited descriptors. Most tests bound the wall time,
 * usually under 5 s, to show that a sleeping child or a leftover pipe holder cannot stall Run. Two
 * tests drive a FakeClock to show that moving the clock by hand wakes a run blocked in poll().
 * Dead reads /proc to confirm that group kills reached grandchildren.
 */
#include "os/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/fake_clock.h"

namespace sv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The shell gets a PATH so it can find the utilities its script names; the runner itself never
// consults PATH for argv[0], which goes through its fixed search list.
ProcessSpec Shell(const std::string& script) {
  ProcessSpec proc_job;
  proc_job.argv = {"/bin/sh", "-c", script};
  proc_job.env = {"PATH=/usr/bin:/bin"};
  return proc_job;
}

// On an error it records a test failure with the details and returns a default ProcessResult
// (exit_code -1), so the caller's expectations fail rather than the test crashing.
ProcessResult MustRun(const ProcessSpec& proc_job, const Context& ctx = Context()) {
  auto r = SystemProcessRunner().Run(proc_job, ctx);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().details);
  return r.ok() ? r.value() : ProcessResult{};
}

// True when `pid` is gone or only a zombie waiting for its reaper.
bool Dead(pid_t pid) {
  // A missing stat file means the process is already reaped. The state letter sits two characters
  // after the last ')', because the command name in parentheses may itself hold ')' or spaces; for
  // "123 (sleep) Z ..." that letter is 'Z'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ProcessRunnerTest, ExitCodesSignalsAndOutputs) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    std::string out, err;
  };
  // The third case writes a NUL byte to show that capture is byte-exact, then TERMs its own shell,
  // so exit_code stays -1 and term_signal is SIGTERM.
  const Case cases[] = {
      {"echo hello; echo oops >&2", 0, 0, "hello\n", "oops\n"},
      {"exit 3", 3, 0, "", ""},
      {"printf 'a\\0b'; kill -TERM $$", -1, SIGTERM, std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = MustRun(Shell(c.script));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.signal);
    EXPECT_EQ(r.stdout_data, c.out);
    EXPECT_EQ(r.stderr_data, c.err);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.Succeeded(), c.exit_code == 0);
  }
}

TEST(ProcessRunnerTest, EnvironmentIsExactlyTheGivenOne) {
  // The variable is set in the test's own environment; it must not show up in the child's, which
  // holds only the entries in `env`.
  setenv("SV_RUNNER_LEAK", "secret", 1);
  ProcessSpec proc_job;
  proc_job.argv = {"/usr/bin/env"};
  proc_job.env = {"A=1", "B=two words"};
  ProcessResult r = MustRun(proc_job);
  EXPECT_EQ(r.stdout_data, "A=1\nB=two words\n");
  proc_job.env.clear();
  // With an empty env list the child has no environment at all, so env prints nothing.
  EXPECT_EQ(MustRun(proc_job).stdout_data, "");
  unsetenv("SV_RUNNER_LEAK");
}

TEST(ProcessRunnerTest, NoInheritedDescriptors) {
  // A descriptor opened without close-on-exec must still not reach the child.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ProcessSpec proc_job;
  proc_job.argv = {"/bin/ls", "/proc/self/fd"};
  ProcessResult r = MustRun(proc_job);
  close(leaky);
  // 0-2 are the standard streams, 3 is ls's own handle on the directory.
  EXPECT_EQ(r.stdout_data, "0\n1\n2\n3\n");
}

TEST(ProcessRunnerTest, ArgumentsAreNeverInterpretedByAShell) {
  ProcessSpec proc_job;
  // "printf" has no slash, so it is resolved through the fixed search list even though env is
  // empty and no PATH exists.
  proc_job.argv = {"printf", "%s|", "$(id)", "; rm -rf /", "a b"};
  ProcessResult r = MustRun(proc_job);
  EXPECT_EQ(r.stdout_data, "$(id)|; rm -rf /|a b|");
}

TEST(ProcessRunnerTest, StartFailuresAreErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> dir;
  };
  // Each case fails at a different point: resolution by path, a name missing from the search list,
  // a non-executable file, chdir, and an empty argv caught before fork.
  const Case cases[] = {{{"/nonexistent/program"}, std::nullopt},
                        {{"no-such-program-anywhere"}, std::nullopt},
                        {{"/etc/hostname"}, std::nullopt},
                        {{"/bin/true"}, "/nonexistent-dir"},
                        {{}, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "<empty>" : c.argv[0]);
    ProcessSpec proc_job;
    proc_job.argv = c.argv;
    proc_job.working_dir = c.dir;
    auto r = SystemProcessRunner().Run(proc_job, Context());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "process_start_failed");
  }
}

TEST(ProcessRunnerTest, WorkingDirectoryAndStdin) {
  ProcessSpec proc_job = Shell("pwd; cat; cat");
  proc_job.working_dir = "/proc";
  // 300000 bytes is more than one socket buffer holds, so sending must interleave with reading
  // stdout. The second cat sees EOF at once, which only happens because the runner closes its end
  // once everything is sent.
  proc_job.stdin_data = std::string(300000, 'x');  // more than a socket buffer holds
  ProcessResult r = MustRun(proc_job);
  EXPECT_EQ(r.stdout_data, "/proc\n" + *proc_job.stdin_data);
  // A child that does not read its input must not hang or kill the runner.
  ProcessSpec ignores = Shell("exit 0");
  // The child exits without reading. The failed send closes the runner's end instead of raising
  // SIGPIPE, and the run still reports the child's exit code.
  ignores.stdin_data = std::string(1 << 20, 'y');
  EXPECT_EQ(MustRun(ignores).exit_code, 0);
}

TEST(ProcessRunnerTest, StderrIntoStdoutKeepsTheOrderWritten) {
  ProcessSpec proc_job = Shell("echo one; echo two >&2; echo three; echo four >&2");
  // Both streams share one pipe, so the interleaving survives exactly as written.
  proc_job.stderr_to_stdout = true;
  ProcessResult r = MustRun(proc_job);
  EXPECT_EQ(r.stdout_data, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(r.stderr_data, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessRunnerTest, OutputCapsDiscardButCount) {
  // stdout keeps 1000 of 100000 bytes and is flagged truncated. stderr fills its 5000-byte cap
  // exactly, so nothing is discarded and it is not flagged.
  ProcessSpec proc_job = Shell("head -c 100000 /dev/zero; head -c 5000 /dev/zero >&2");
  proc_job.stdout_cap = 1000;
  proc_job.stderr_cap = 5000;
  ProcessResult r = MustRun(proc_job);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_data.size(), 1000u);
  EXPECT_EQ(r.stdout_total, 100000u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_data.size(), 5000u);
  EXPECT_EQ(r.stderr_total, 5000u);
  EXPECT_FALSE(r.stderr_truncated);
}

TEST(ProcessRunnerTest, SinksReceiveEverythingInOrderAndNothingIsCaptured) {
  // Far more than any cap, so nothing can pass through the captured strings by accident.
  ProcessSpec proc_job = Shell("seq 1 300000; seq 1 1000 >&2");
  // Caps of 10 bytes would visibly cut the output, so the complete, ordered sink contents prove
  // that sinks bypass the caps.
  proc_job.stdout_cap = 10;
  proc_job.stderr_cap = 10;
  std::string out, err;
  proc_job.stdout_sink = [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  };
  proc_job.stderr_sink = [&](std::string_view chunk) {
    err.append(chunk);
    return true;
  };
  ProcessResult r = MustRun(proc_job);
  EXPECT_TRUE(r.Succeeded());
  EXPECT_FALSE(r.stopped);
  EXPECT_TRUE(r.stdout_data.empty());
  EXPECT_TRUE(r.stderr_data.empty());
  EXPECT_EQ(r.stdout_total, out.size());
  std::ostringstream want_out, want_err;
  for (int i = 1; i <= 300000; ++i) want_out << i << "\n";
  for (int i = 1; i <= 1000; ++i) want_err << i << "\n";
  EXPECT_EQ(out, want_out.str());
  EXPECT_EQ(err, want_err.str());
}

TEST(ProcessRunnerTest, SinkRefusingMoreStopsAChildThatWouldRunOn) {
  // The child would print forever and then sleep; the sink's refusal must end it at once.
  ProcessSpec proc_job = Shell("echo first; yes; sleep 30");
  proc_job.timeout = seconds(20);
  size_t calls = 0;
  // The sink accepts calls 1 and 2 and refuses call 3. After that no chunk reaches it, so calls
  // stays 3. With `yes` flooding stdout, finishing well inside the 20 s timeout shows that the
  // refusal, not the timer, ended the run.
  proc_job.stdout_sink = [&](std::string_view) { return ++calls < 3; };
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = MustRun(proc_job);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(calls, 3u);
}

TEST(ProcessRunnerTest, FullStderrWhileStdoutIsReadDoesNotDeadlock) {
  // 2 MB per stream is far beyond a pipe buffer. Because stderr is written first, a runner that
  // only read stdout would leave the child blocked forever.
  ProcessSpec proc_job = Shell("head -c 2000000 /dev/zero >&2; head -c 2000000 /dev/zero");
  proc_job.timeout = seconds(20);
  ProcessResult r = MustRun(proc_job);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stderr_total, 2000000u);
  EXPECT_EQ(r.stdout_total, 2000000u);
}

TEST(ProcessRunnerTest, TimeoutKillsTheWholeProcessGroup) {
  // $! prints the background sleep's pid, and `wait` keeps the shell alive until the 300 ms
  // timeout. The SIGKILL to the group must also reach that grandchild, which is polled for up to
  // 200 × 5 ms.
  ProcessSpec proc_job = Shell("sleep 30 & echo $!; wait");
  proc_job.timeout = milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = MustRun(proc_job);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  pid_t grandchild = std::stoi(r.stdout_data);
  for (int i = 0; i < 200 && !Dead(grandchild); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(Dead(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST(ProcessRunnerTest, ExitedChildLeavingABackgroundHolderDoesNotHang) {
  // The shell exits at once while the background sleep still holds stdout open. The pidfd wake-up
  // kills the rest of the group, so the drain ends instead of waiting 30 s.
  ProcessSpec proc_job = Shell("sleep 30 & echo $!");
  ProcessResult r = MustRun(proc_job);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  pid_t grandchild = std::stoi(r.stdout_data);
  for (int i = 0; i < 200 && !Dead(grandchild); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(Dead(grandchild));
}

TEST(ProcessRunnerTest, DescendantThatLeftTheGroupCannotHangTheRunner) {
  for (bool with_timeout : {false, true}) {
    SCOPED_TRACE(with_timeout ? "timed out" : "exited");
    ProcessSpec proc_job =
        Shell(with_timeout ? "setsid sleep 30 & echo $!; sleep 30" : "setsid sleep 30 & echo $!");
    if (with_timeout) proc_job.timeout = milliseconds(200);
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = MustRun(proc_job);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    EXPECT_EQ(r.timed_out, with_timeout);
    pid_t escaped = std::stoi(r.stdout_data);
    ASSERT_GT(escaped, 1);
    kill(escaped, SIGKILL);
  }
}

TEST(ProcessRunnerTest, CancellationAndContextDeadline) {
  Context root;
  Context ctx = root.WithCancel();
  // `exec sleep` makes the child itself the sleeper, so the cancel after 100 ms must kill it
  // directly.
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  ProcessResult r = MustRun(Shell("exec sleep 30"), ctx);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_FALSE(r.Succeeded());

  // A deadline on a hand-driven clock is noticed too.
  FakeClock clock;
  // spec.timeout stays zero, so only the context deadline applies. The result is `cancelled`
  // rather than `timed_out`.
  Context limited = Context::Background(clock).WithTimeout(seconds(60));
  std::thread advancer([&] { clock.Advance(seconds(61)); });
  ProcessResult d = MustRun(Shell("exec sleep 30"), limited);
  advancer.join();
  EXPECT_TRUE(d.cancelled);
}

// A run waiting in poll() on a hand-driven clock ends as soon as the clock passes its context's
// deadline, not at the next periodic look at the clock.
TEST(ProcessRunnerTest, HandDrivenClockEndsTheWaitAtOnce) {
  // Opening the FIFO for reading blocks until the child opens it for writing, which proves the
  // runner has started and is waiting in poll().
  char dir_template[] = "/tmp/sv-runner-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string fifo = dir + "/started";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FakeClock clock;
  Context ctx = Context::Background(clock).WithTimeout(seconds(60));
  std::optional<ProcessResult> result;
  std::thread runner(
      [&] { result = MustRun(Shell("echo up > " + fifo + "; exec sleep 30"), ctx); });
  // The child has started once it opens the FIFO: the runner is waiting on it by then.
  std::ifstream started(fifo);
  std::string line;
  std::getline(started, line);
  EXPECT_EQ(line, "up");
  const auto before = std::chrono::steady_clock::now();
  clock.Advance(seconds(61));
  runner.join();
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->cancelled);
  EXPECT_EQ(result->term_signal, SIGKILL);
  // The poll timeout was computed from the fake clock's remaining 60 s, so without the eventfd
  // wake-up from WatchAdvance this join would take about 60 real seconds.
  EXPECT_LT(waited, milliseconds(500));
  unlink(fifo.c_str());
  rmdir(dir.c_str());
}

TEST(ProcessRunnerTest, ConcurrentRunsKeepTheirOwnOutputs) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        ProcessSpec proc_job;
        proc_job.argv = {"/bin/echo", std::to_string(t * 100 + i)};
        auto r = SystemProcessRunner().Run(proc_job, Context());
        if (r.ok() && r.value().stdout_data == std::to_string(t * 100 + i) + "\n") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads × 5 runs gives 20. Each thread checks for its own number, so any mixed-up output
  // lowers the count.
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
}  // namespace sv
