/*
 * Exercises RaspOnDiskFiles on the real file system inside a scratch directory, with a fake clock
 * for the ageing of staged files. The fixture puts the parent directory under the scratch path and
 * requires the test process's own uid and gid, so writes and checks pass without privileges.
 * WriteAll fills the directory through the writer itself. The tests cover the modes the policies
 * give, an existing parent left alone, a symlinked directory refused, the exact text of each check
 * failure, deactivation, removal of a disabled cache's state file, and the cleanup of staged
 * files.
 */
#include "protect/on_disk_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "protect/on_disk_test_support.h"

namespace sv::protect {
namespace {

using testing::ModeOf;
using testing::Present;
using testing::ReadRaw;
using testing::WriteRaw;

class OnDiskFilesTest : public ::testing::Test {
 protected:
  // files_ is built from clock_, which is declared before it and so is already constructed.
  // settings_ is filled in afterwards because Loc() reads it only when a test runs.
  OnDiskFilesTest() : files_(RealFileSystem(), clock_) {
    settings_.enabled = true;
    settings_.parent_dir = scratch_.path() + "/share";
    settings_.file.required_owner_uid = settings_.dir.required_owner_uid = ::getuid();
    settings_.file.required_owner_gid = settings_.dir.required_owner_gid = ::getgid();
  }
  // Resolved anew at each call, so a test that edits settings_ before writing (as
  // FilePolicy0640StaysCompliant does) has the change reach both the writes and the checks.
  RaspOnDiskLocation Loc() const { return LocateRaspOnDisk(settings_, "/unused"); }
  std::string Full() const { return scratch_.path() + "/share/sorvel-protect"; }
  // The loader and the files of the enabled caches, written through the writer.
  void WriteAll(bool visitor, bool user) {
    ASSERT_TRUE(files_.CreateOrReplaceFile(Loc(), "loader.php", "<?php ?>").ok());
    if (visitor) {
      ASSERT_TRUE(files_.CreateOrReplaceFile(Loc(), "svvisitors.php", "v").ok());
    }
    if (user) {
      ASSERT_TRUE(files_.CreateOrReplaceFile(Loc(), "svusers.php", "u").ok());
    }
  }

  testing::ScratchDir scratch_;
  FakeClock clock_;
  RaspOnDiskFiles files_;
  RaspOnDiskSettings settings_;
};

TEST_F(OnDiskFilesTest, WritesWithThePoliciesAndPassesTheCheck) {
  WriteAll(true, true);
  // These modes come from the policies in settings_ as the constructor leaves them: 0711 for the
  // parent the writer created and for the protected directory, 0700 for the staging directory and
  // 0644 for the loader.
  EXPECT_EQ(ModeOf(scratch_.path() + "/share"), 0711u);
  EXPECT_EQ(ModeOf(Full()), 0711u);
  EXPECT_EQ(ModeOf(scratch_.path() + "/share/.sorvel-protect-tmp"), 0700u);
  EXPECT_EQ(ModeOf(Full() + "/loader.php"), 0644u);
  EXPECT_EQ(ReadRaw(Full() + "/loader.php"), "<?php ?>");
  Status st = files_.AssertCompliant(Loc(), true, true);
  EXPECT_TRUE(st.ok()) << st.error().details;
}

// A parent directory that existed is never chowned or chmodded; the agent's own directory is.
TEST_F(OnDiskFilesTest, ExistingParentKeepsItsMode) {
  ASSERT_EQ(::mkdir((scratch_.path() + "/share").c_str(), 0750), 0);
  ::chmod((scratch_.path() + "/share").c_str(), 0750);
  WriteAll(false, false);
  EXPECT_EQ(ModeOf(scratch_.path() + "/share"), 0750u);
  EXPECT_EQ(ModeOf(Full()), 0711u);
}

// State files are checked against the file policy they are written with, so a policy of 0640
// stays compliant across checks.
TEST_F(OnDiskFilesTest, FilePolicy0640StaysCompliant) {
  settings_.file.required_bits_octal = "0640";
  WriteAll(true, true);
  EXPECT_EQ(ModeOf(Full() + "/svvisitors.php"), 0640u);
  // Checking three times shows that a passing check leaves the 0640 file as it is, rather than
  // bringing it to some other mode that the next check would refuse.
  for (int i = 0; i < 3; ++i) {
    Status st = files_.AssertCompliant(Loc(), true, true);
    ASSERT_TRUE(st.ok()) << st.error().details;
  }
  EXPECT_TRUE(Present(Full() + "/svvisitors.php"));
}

// The directory replaced by a link to a directory of files fails the check, and neither the
// check nor the deactivation nor a write touches the link's target.
TEST_F(OnDiskFilesTest, DirectorySwappedForSymlinkIsRefusedAndNotFollowed) {
  WriteAll(false, false);
  const std::string target = scratch_.path() + "/victim";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  WriteRaw(target + "/secret.txt", "keep me", 0600);
  WriteRaw(target + "/loader.php", "victim loader", 0644);
  // The check and the deactivation leave the directory empty, which rmdir needs before the
  // directory can be swapped for the link.
  ASSERT_TRUE(files_.AssertCompliant(Loc(), false, false).ok());
  files_.Deactivate(Loc());
  ASSERT_EQ(::rmdir(Full().c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), Full().c_str()), 0);

  Status st = files_.AssertCompliant(Loc(), false, false);
  ASSERT_FALSE(st.ok());
  // The check stops at the link itself and reports it, without reading the target's entries.
  EXPECT_EQ(st.error().details, Full() + " is a symlink");
  files_.Deactivate(Loc());
  Status write = files_.CreateOrReplaceFile(Loc(), "loader.php", "new");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().details, Full() + " is a symlink");

  // The target's files and its mode are unchanged after the check, the deactivation and the failed
  // write.
  EXPECT_EQ(ReadRaw(target + "/secret.txt"), "keep me");
  EXPECT_EQ(ReadRaw(target + "/loader.php"), "victim loader");
  EXPECT_EQ(ModeOf(target), 0755u);
}

TEST_F(OnDiskFilesTest, CheckFailures) {
  struct Case {
    const char* name;
    std::function<void(const std::string& full)> spoil;
    bool visitor;
    std::string want;
  };
  const std::string full = Full();
  const Case cases[] = {
      {"foreign file", [](const std::string& f) { WriteRaw(f + "/evil.php", "x"); }, false,
       "unexpected entry in rasp directory: \"evil.php\""},
      {"loader mode", [](const std::string& f) { ::chmod((f + "/loader.php").c_str(), 0664); },
       false, "invalid mode: got 0664, want 0644"},
      {"directory mode", [](const std::string& f) { ::chmod(f.c_str(), 0755); }, false,
       "invalid mode: got 0755, want 0711"},
      {"loader is a link",
       [](const std::string& f) {
         ::unlink((f + "/loader.php").c_str());
         ::symlink("/etc/passwd", (f + "/loader.php").c_str());
       },
       false, full + "/loader.php is a symlink"},
      {"loader is a fifo",
       [](const std::string& f) {
         ::unlink((f + "/loader.php").c_str());
         ::mkfifo((f + "/loader.php").c_str(), 0644);
       },
       false, full + "/loader.php is not a regular file"},
      {"missing state file", [](const std::string&) {}, true,
       "svvisitors.php: lstat " + full + "/svvisitors.php: no such file or directory"},
      {"loader owner",
       [](const std::string& f) { ::chown((f + "/loader.php").c_str(), 65534, ::getgid()); }, false,
       "owner uid mismatch: got 65534, want " + std::to_string(::getuid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly emptied and rewritten directory, since the previous case
    // left a spoiled one behind.
    files_.Deactivate(Loc());
    WriteAll(false, false);
    c.spoil(full);
    // Only the missing-state-file case enables the visitor cache; in the others no state file is
    // expected, so each spoiling step is the only fault found.
    Status st = files_.AssertCompliant(Loc(), c.visitor, false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().details, c.want);
  }
}

TEST_F(OnDiskFilesTest, DeactivateEmptiesTheDirectoryWithSubdirectories) {
  WriteAll(true, false);
  ASSERT_EQ(::mkdir((Full() + "/sub").c_str(), 0755), 0);
  WriteRaw(Full() + "/sub/f", "x");
  // The link points at a real system directory: deactivation removes the link entry, and
  // /etc/passwd still being present shows that nothing was followed.
  ASSERT_EQ(::symlink("/etc", (Full() + "/link").c_str()), 0);
  files_.Deactivate(Loc());
  EXPECT_TRUE(Present(Full()));
  EXPECT_FALSE(Present(Full() + "/loader.php"));
  EXPECT_FALSE(Present(Full() + "/sub"));
  EXPECT_FALSE(Present(Full() + "/link"));
  EXPECT_TRUE(Present("/etc/passwd"));
}

TEST_F(OnDiskFilesTest, StaleStateFileOfDisabledCacheIsRemovedAndCounted) {
  // Counts only the counters posted while it is alive.
  CounterCapture counters;
  WriteAll(true, false);
  Status st = files_.AssertCompliant(Loc(), /*visitor=*/false, false);
  ASSERT_TRUE(st.ok()) << st.error().details;
  EXPECT_FALSE(Present(Full() + "/svvisitors.php"));
  EXPECT_TRUE(Present(Full() + "/loader.php"));
  EXPECT_EQ(counters.Count("rasp_on_disk_stale_visitor_cache_removed"), 1);
}

// Only staged files older than an hour are removed; a failed write leaves no staged file.
TEST_F(OnDiskFilesTest, LeftoverStagedFilesAreRemovedByAge) {
  WriteAll(false, false);
  const std::string staging = scratch_.path() + "/share/.sorvel-protect-tmp";
  WriteRaw(staging + "/.rasp-loader-old.tmp", "old");
  WriteRaw(staging + "/.rasp-loader-new.tmp", "new");
  WriteRaw(staging + "/other", "x");
  // Leaves the access time alone and sets the modification time two hours back, past the one-hour
  // limit.
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (staging + "/.rasp-loader-old.tmp").c_str(), times, 0), 0);
  // The fake clock's wall time is set to real time because the staged files' ages are measured
  // against their real modification times.
  clock_.SetWall(std::chrono::system_clock::now());
  ASSERT_TRUE(files_.CreateOrReplaceFile(Loc(), "loader.php", "again").ok());
  EXPECT_FALSE(Present(staging + "/.rasp-loader-old.tmp"));
  EXPECT_TRUE(Present(staging + "/.rasp-loader-new.tmp"));
  EXPECT_TRUE(Present(staging + "/other"));

  // A directory at the target name makes the write fail after staging, which tests that the failed
  // write removes its own staged file.
  ASSERT_EQ(::mkdir((Full() + "/dir.php").c_str(), 0755), 0);
  Status st = files_.CreateOrReplaceFile(Loc(), "dir.php", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().details, Full() + "/dir.php is not a regular file");
  auto names = RealFileSystem().OpenAt(AT_FDCWD, staging, O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(names.ok());
  auto listed = RealFileSystem().ReadDirectory(names.value().get(), 100);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value().size(), 2u);  // the young staged file and "other"
}

}  // namespace
}  // namespace sv::protect
