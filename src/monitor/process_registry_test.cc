/*
 * Runs as root and checks ProcessRegistry against real children started as kNobody or as root. It
 * covers the record built for one process, the running image's hash against the file on disk, the
 * cache that reads each version once, refresh bookkeeping, and the kill paths with their owner
 * checks and pid reuse. Each test gets a fresh registry over a system ProcReader with FixedNames,
 * so usernames and groups are predictable. Sha256Sum supplies expected hashes from an independent
 * tool.
 */
#include "monitor/process_registry.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "monitor/test_children.h"
#include "os/process_runner.h"

namespace sv::monitor {
namespace {

constexpr char kSleep[] = "/bin/sleep";

// sha256sum as an oracle that shares no code with the agent.
std::string Sha256Sum(const std::string& path) {
  // Keeps the first 64 characters of stdout, the hex digest before the file name. A failed run
  // records a test failure and returns an empty string.
  ProcessSpec request;
  request.argv = {"sha256sum", path};
  auto r = SystemProcessRunner().Run(request, Context());
  EXPECT_TRUE(r.ok() && r.value().Succeeded());
  return r.ok() ? r.value().stdout_data.substr(0, 64) : std::string();
}

// Only ids 0 and kNobody get names, and every other id gets an empty name, so expectations on
// username, group and owner never depend on the host's accounts.
NameLookups FixedNames() {
  return NameLookups{[](uint32_t uid) {
                       return uid == 0 ? "root" : uid == kNobody ? "nobody" : "";
                     },
                     [](uint32_t gid) {
                       return std::string(gid == 0 ? "root" : gid == kNobody ? "nogroup" : "");
                     }};
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting children as another user, writing ns_last_pid and killing root's processes need
    // root, so every test in this fixture is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  }
  os::ProcReader reader_{SystemClock(), ""};
  // Declared after reader_, so the reader is constructed before the registry's constructor
  // receives it.
  ProcessRegistry registry_{SystemClock(), reader_, FixedNames()};
  TempFolder folder_;
};

TEST_F(RegistryTest, RecordOfAChildNamedWithParenthesesAndSpaces) {
  // The name "a) b (c" holds parentheses and spaces, the characters that bound the name field in
  // /proc/<pid>/stat, so a parser that stops at the first ')' would misread every later field.
  const std::string prog = folder_.CopyProgram(kSleep, "a) b (c");
  // Started as kNobody in the temp folder, which the record must report as its cwd.
  Child child = Child::Start(prog, {prog, "1000", "1"}, kNobody, folder_.path());
  auto rec = registry_.NewProcessSummary(child.pid(), false);
  ASSERT_TRUE(rec.ok()) << rec.error().details;
  const ProcessSummary& r = rec.value();
  EXPECT_EQ(r.pid, child.pid());
  EXPECT_EQ(r.parent_pid, ::getpid());
  EXPECT_TRUE(r.running);
  // The name has 7 characters, under the 15 at which ProcessTitle stops trusting the stat name, so
  // the title is the name unchanged.
  EXPECT_EQ(r.title, "a) b (c");
  EXPECT_EQ(r.executable, prog);
  // The argument list joined by single spaces: prog, "1000", "1".
  EXPECT_EQ(r.cmdline, prog + " 1000 1");
  EXPECT_EQ(r.cwd, folder_.path());
  // Real, effective, saved and filesystem uid are all kNobody because the child runs entirely as
  // that user.
  EXPECT_THAT(r.uids, ::testing::ElementsAre(kNobody, kNobody, kNobody, kNobody));
  EXPECT_EQ(r.username, "nobody");
  EXPECT_EQ(r.group, "nogroup");
  // With uid_min 1000 the test expects kNobody to count as an ordinary account.
  EXPECT_FALSE(r.IsPrivileged(1000));
  // Boot time plus start ticks: the child started just now (ticks are 10 ms).
  const int64_t now = SystemClock().WallNowMs();
  // The start time must fall within the last ten seconds, which proves the boot time and tick
  // conversion give a wall-clock time.
  EXPECT_LE(r.start_ms, now);
  EXPECT_GT(r.start_ms, now - 10000);
  // The copy is identical to /bin/sleep, so the image hash and the file hash both equal its
  // digest.
  const std::string hex = Sha256Sum(kSleep);
  EXPECT_EQ(r.sha256, hex);
  EXPECT_EQ(r.file.sha256, hex);
  // The expectations require the copy to be root-owned with mode 0755, and FixedNames maps uid 0
  // to "root".
  EXPECT_EQ(r.file.owner, "root");
  EXPECT_EQ(r.file.mode, 0755u);
  EXPECT_FALSE(r.context.executable_missing);
  EXPECT_FALSE(r.context.executable_stale.has_value());
  // The image and file hashes are equal, and the set keeps the value once.
  EXPECT_EQ(r.associated_sha256.count(hex), 1u);
  // The record's JSON keeps the name as it is.
  EXPECT_NE(r.ToJsonText().find("\"title\":\"a) b (c\""), std::string::npos);
}

TEST_F(RegistryTest, DeletedExecutableIsMissingButItsImageIsStillHashed) {
  const std::string prog = folder_.CopyProgram(kSleep, "miner");
  // Hashed before the unlink, because the path no longer exists afterwards.
  const std::string original = Sha256Sum(prog);
  Child child = Child::Start(prog, {prog, "1000"}, kNobody);
  ASSERT_EQ(::unlink(prog.c_str()), 0);
  auto rec = registry_.NewProcessSummary(child.pid(), false);
  ASSERT_TRUE(rec.ok()) << rec.error().details;
  EXPECT_EQ(rec.value().executable, prog);  // without " (deleted)"
  EXPECT_TRUE(rec.value().context.executable_missing);
  // The running image is still readable and keeps the original hash, while the file on disk yields
  // none.
  EXPECT_EQ(rec.value().sha256, original);
  EXPECT_TRUE(rec.value().file.sha256.empty());
}

TEST_F(RegistryTest, ExecutableSwappedForALinkIsNotFollowed) {
  const std::string prog = folder_.CopyProgram(kSleep, "tool");
  Child child = Child::Start(prog, {prog, "1000"}, kNobody);
  // The user replaces the binary with a link to a secret file.
  std::ofstream(folder_.path() + "/secret") << "TOP SECRET";
  // The binary is replaced after the child started, so the running image stays /bin/sleep while
  // the path now names a symlink.
  ASSERT_EQ(::unlink(prog.c_str()), 0);
  ASSERT_EQ(::symlink((folder_.path() + "/secret").c_str(), prog.c_str()), 0);
  auto rec = registry_.NewProcessSummary(child.pid(), false);
  ASSERT_TRUE(rec.ok());
  // The link is treated as a missing executable: no hash and no leading bytes, so the secret
  // file's content never enters the record.
  EXPECT_TRUE(rec.value().context.executable_missing);
  EXPECT_TRUE(rec.value().file.sha256.empty());
  EXPECT_EQ(rec.value().file.context.leading_bytes, "");
  EXPECT_EQ(rec.value().sha256, Sha256Sum(kSleep));
}

TEST_F(RegistryTest, ReplacedExecutableIsStaleAndCtimeStale) {
  const std::string prog = folder_.CopyProgram(kSleep, "svc");
  Child child = Child::Start(prog, {prog, "1000"}, kNobody);
  // A new version lands under the same name after the process started.
  const std::string next = folder_.CopyProgram("/bin/true", "svc.new");
  // rename replaces the directory entry atomically, and the running image keeps the old inode.
  ASSERT_EQ(::rename(next.c_str(), prog.c_str()), 0);
  // chmod moves the file's ctime past the process start, which is what executable_ctime_stale
  // detects.
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);  // a change after the start
  auto rec = registry_.NewProcessSummary(child.pid(), false);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec.value().file.sha256, Sha256Sum("/bin/true"));
  EXPECT_EQ(rec.value().sha256, Sha256Sum(kSleep));
  EXPECT_EQ(rec.value().context.executable_stale, std::optional<bool>(true));
  EXPECT_EQ(rec.value().context.executable_ctime_stale, std::optional<bool>(true));
  // Two different values: the running image's hash (sleep) and the file's hash (true).
  EXPECT_EQ(rec.value().associated_sha256.size(), 2u);
  // A binary unchanged since long before the start correlates.
  Child old = Child::Start(kSleep, {"sleep", "1000"}, kNobody);
  auto rec_old = registry_.NewProcessSummary(old.pid(), false);
  ASSERT_TRUE(rec_old.ok());
  EXPECT_EQ(rec_old.value().context.executable_ctime_stale, std::optional<bool>(false));
}

TEST_F(RegistryTest, OneBinaryIsReadOncePerVersion) {
  const std::string prog = folder_.CopyProgram(kSleep, "worker");
  Child a = Child::Start(prog, {prog, "1000"}, kNobody);
  Child b = Child::Start(prog, {prog, "1001"}, kNobody);
  // Taken after both children started, so only reads made by the two summaries are counted.
  const uint64_t before = registry_.cache().Reads();
  ASSERT_TRUE(registry_.NewProcessSummary(a.pid(), false).ok());
  ASSERT_TRUE(registry_.NewProcessSummary(b.pid(), false).ok());
  // The file on disk and both images are one version: one read for all four hashes.
  EXPECT_EQ(registry_.cache().Reads() - before, 1u);
}

TEST_F(RegistryTest, RefreshAddsNewProcessesAndRemovesEndedOnes) {
  Child child = Child::Start(kSleep, {"sleep", "1000"}, kNobody);
  RefreshSummary first = registry_.Refresh();
  EXPECT_TRUE(first.refresh_error.empty()) << first.refresh_error;
  EXPECT_GT(first.new_processes, 0);
  EXPECT_EQ(first.total_processes, static_cast<int64_t>(registry_.Size()));
  // The expectations require a lookup with true to mark the record tainted.
  auto lookup = registry_.ProcessStateForPid(child.pid(), true);
  ASSERT_TRUE(lookup.ok());
  EXPECT_TRUE(lookup.value().tainted);

  RefreshSummary second = registry_.Refresh();
  EXPECT_GE(second.tainted_processes, 1);  // the lookup's record is written back
  child.KillAndReap();
  // The reaped child is gone from /proc, so this refresh must drop at least its record.
  RefreshSummary third = registry_.Refresh();
  EXPECT_GE(third.removed_processes, 1);
  bool present = false;
  for (const auto& r : registry_.Report().processes) present |= r.pid == child.pid();
  EXPECT_FALSE(present);
  // The pid is larger than Linux's largest possible pid_max, so no process can hold it.
  EXPECT_EQ(registry_.ProcessStateForPid(999999999, true).error().code, kProcessNotFound);
}

TEST_F(RegistryTest, KillsAnOrdinaryUsersProcessButNeverRoots) {
  Child user = Child::Start(kSleep, {"sleep", "1000"}, kNobody);
  Child root = Child::Start(kSleep, {"sleep", "1000"});
  auto killed = registry_.KillProcessById(user.pid());
  // kNobody is an ordinary account, so the kill is allowed and the returned record shows the
  // process ended.
  ASSERT_TRUE(killed.ok()) << killed.error().code;
  EXPECT_FALSE(killed.value().running);
  EXPECT_GT(killed.value().terminated_ms, 0);
  EXPECT_EQ(user.Reap(), SIGKILL);

  // The root child falls under the privileged rule and must survive the refusal.
  auto refused = registry_.KillProcessById(root.pid());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, kProcessOwnerRejected);
  EXPECT_TRUE(root.Alive());

  // The expectations require pid 0 to be refused before any lookup.
  EXPECT_EQ(registry_.KillProcessById(0).error().code, kRequiredContextMissing);
  ProcessSummary no_uids;
  no_uids.pid = root.pid();
  // A summary without uids cannot be judged for ownership, so Kill refuses it and nothing is
  // signalled.
  EXPECT_EQ(registry_.Kill(no_uids).error().code, kProcessOwnerUnavailable);
  EXPECT_TRUE(root.Alive());
}

TEST_F(RegistryTest, CheckFailureKillsNothing) {
  Child user = Child::Start(kSleep, {"sleep", "1000"}, kNobody);
  // The check's error code is returned unchanged, and the process must still be alive afterwards.
  auto r = registry_.KillProcessById(user.pid(), [](ProcessSummary&) -> Status {
    return MakeAgentError("non_matching_cwd", "x");
  });
  EXPECT_EQ(r.error().code, "non_matching_cwd");
  EXPECT_TRUE(user.Alive());
}

// Writes `pid - 1` to ns_last_pid and forks until a child gets `pid` (other processes on the
// machine may take it first).
std::optional<Child> StartWithPid(pid_t pid) {
  // Each attempt can lose the pid to another process that forks first, so the attempts are bounded
  // at 50.
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      // The inner block closes the stream and flushes pid - 1 to the kernel before the fork.
      // Without it, the value could still be in the buffer when the child is created.
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      // The file is missing or not writable, so the caller skips the test.
      if (!last) return std::nullopt;
      last << (pid - 1);
    }
    Child c = Child::Start(kSleep, {"sleep", "1000"}, kNobody);
    if (c.pid() == pid) return c;
  }
  return std::nullopt;
}

TEST_F(RegistryTest, PidReusedAfterJudgementIsNotSignalled) {
  Child judged = Child::Start(kSleep, {"sleep", "1000"}, kNobody);
  const pid_t pid = judged.pid();
  // The record is taken while the judged process runs, and it is later passed to Kill after that
  // process has ended.
  auto rec = registry_.ProcessStateForPid(pid, false);
  ASSERT_TRUE(rec.ok());
  judged.KillAndReap();
  // The judged process is gone: nothing to signal.
  EXPECT_EQ(registry_.Kill(rec.value()).code(), kProcessNotFound);

  std::optional<Child> reused = StartWithPid(pid);
  if (!reused.has_value()) GTEST_SKIP() << "could not force the reuse of pid " << pid;
  // Same pid, different process: the old record must not match the new one, so the test expects
  // not found and a live child.
  Status s = registry_.Kill(rec.value());
  EXPECT_EQ(s.code(), kProcessNotFound);
  EXPECT_TRUE(reused->Alive());
}

TEST_F(RegistryTest, KillByFilterTouchesOnlyWhatTheFilterAccepts) {
  const std::string prog = folder_.CopyProgram(kSleep, "bad");
  Child bad = Child::Start(prog, {prog, "1000"}, kNobody);
  Child good = Child::Start(kSleep, {"sleep", "1000"}, kNobody);
  Child root_bad = Child::Start(prog, {prog, "1000"});
  // The filter accepts only the copied "bad" program, so good (running /bin/sleep) is never
  // touched. false asks for no hash resolution.
  auto results = registry_.KillProcessesByFilter(
      [&](const ProcessSummary& r) { return r.executable == prog; }, false);
  // Both the user's and root's instance of the copy match, and each gets its own result.
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    SCOPED_TRACE(r.process.pid);
    if (r.process.pid == bad.pid()) {
      EXPECT_TRUE(r.success);
      EXPECT_FALSE(r.process.running);
    } else {
      EXPECT_EQ(r.process.pid, root_bad.pid());
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error, kProcessOwnerRejected);
    }
  }
  EXPECT_EQ(bad.Reap(), SIGKILL);
  EXPECT_TRUE(good.Alive());
  EXPECT_TRUE(root_bad.Alive());
}

}  // namespace
}  // namespace sv::monitor
