/*
 * Exercises the directory helpers on a fresh temporary tree under the real file system, plus a
 * fault-injecting wrapper for the fingerprint move. Modes are read with lstat and masked to the
 * permission bits. A fixed umask makes the directories the tests create themselves come out with
 * the modes asked for, so expected values like 0755 hold on any machine.
 */
#include "agent/directories.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/faulty_file_system.h"

namespace sv {
namespace {

class DirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv_agent_dirs_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Restored in TearDown so the test process's umask is unchanged for other tests.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static bool IsDir(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  static void Write(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  std::string root_;
  mode_t old_umask_ = 0;
};

TEST_F(DirectoriesTest, MissingBaseIsCreatedPrivateWithItsSubdirectories) {
  // Trailing slash and two missing parents: the parents are created too, at 0700, as checked
  // below.
  std::string base = root_ + "/a/b/cache/";
  ASSERT_TRUE(MakeStandardDirectories(RealFileSystem(), base).ok());
  EXPECT_EQ(Mode(root_ + "/a/b/cache"), 0700u);
  EXPECT_EQ(Mode(root_ + "/a"), 0700u);
  for (const char* sub : {"cmdqueue", "quarantine", "tmp"}) {
    SCOPED_TRACE(sub);
    EXPECT_TRUE(IsDir(base + sub));
    EXPECT_EQ(Mode(base + sub), 0700u);
  }
  // A second start changes nothing and succeeds.
  ASSERT_TRUE(MakeStandardDirectories(RealFileSystem(), base).ok());
}

TEST_F(DirectoriesTest, ExistingBaseKeepsItsModeAndGetsSubdirectories) {
  std::string base = root_ + "/cache/";
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  ASSERT_TRUE(MakeStandardDirectories(RealFileSystem(), base).ok());
  // Unlike the state directory, an existing base directory keeps its mode.
  EXPECT_EQ(Mode(base), 0755u);
  EXPECT_TRUE(IsDir(base + "tmp"));
}

TEST_F(DirectoriesTest, BaseThatIsAFileIsFatalWithTheMessage) {
  // No trailing slash here, so the message carries the path exactly as given.
  std::string base = root_ + "/file";
  Write(base, "x");
  Status s = MakeStandardDirectories(RealFileSystem(), base);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.code(), "Sorvel base directory is not a directory: " + base);
}

TEST_F(DirectoriesTest, BaseThatCannotBeCreatedIsFatalWithTheMessage) {
  Write(root_ + "/file", "x");
  // A file as a parent makes the status lookup fail with ENOTDIR, so creation is never tried.
  std::string base = root_ + "/file/sub/";
  Status s = MakeStandardDirectories(RealFileSystem(), base);
  ASSERT_FALSE(s.ok());
  // ENOTDIR: the status cannot be read for a reason other than absence.
  EXPECT_EQ(s.code(), "Sorvel base directory does not exist: " + base);
}

TEST_F(DirectoriesTest, StateDirectoryIsCreatedAndForcedTo0711) {
  std::string def = root_ + "/state/";
  ASSERT_TRUE(ensureSorvelStateDirectory(RealFileSystem(), def, def).ok());
  EXPECT_EQ(Mode(root_ + "/state"), 0711u);

  // Loosened to 0755, as an older install would leave it; the next call restores 0711.
  ASSERT_EQ(::chmod((root_ + "/state").c_str(), 0755), 0);
  ASSERT_TRUE(ensureSorvelStateDirectory(RealFileSystem(), def, def).ok());
  EXPECT_EQ(Mode(root_ + "/state"), 0711u);
}

TEST_F(DirectoriesTest, NestedStateDirectoryAlsoFixesTheDefaultOne) {
  std::string def = root_ + "/state/";
  // The default starts at 0755 and is fixed because the requested directory lies inside it.
  ASSERT_EQ(::mkdir(def.c_str(), 0755), 0);
  ASSERT_TRUE(ensureSorvelStateDirectory(RealFileSystem(), def + "inner/", def).ok());
  EXPECT_EQ(Mode(root_ + "/state"), 0711u);
  EXPECT_EQ(Mode(root_ + "/state/inner"), 0711u);

  // A directory elsewhere leaves the default alone.
  ASSERT_EQ(::chmod(def.c_str(), 0755), 0);
  ASSERT_TRUE(ensureSorvelStateDirectory(RealFileSystem(), root_ + "/other/", def).ok());
  EXPECT_EQ(Mode(root_ + "/state"), 0755u);
  // A sibling whose name only starts with the default's is not inside it.
  ASSERT_TRUE(ensureSorvelStateDirectory(RealFileSystem(), root_ + "/state2/", def).ok());
  EXPECT_EQ(Mode(root_ + "/state"), 0755u);
}

TEST_F(DirectoriesTest, StateDirectoryThatIsAFileIsAnError) {
  std::string p = root_ + "/state";
  Write(p, "x");
  Status s = ensureSorvelStateDirectory(RealFileSystem(), p, p);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().details.find(p + " is not a directory"), std::string::npos)
      << s.error().details;
}

TEST_F(DirectoriesTest, CopyFileCopiesPrivatelyAndFollowsNoLink) {
  // 20004 bytes take three 8192-byte reads, two full and one of 3620, so both the chunk loop and
  // end of file are exercised.
  Write(root_ + "/src", std::string(20000, 'q') + "tail");
  ASSERT_TRUE(CopyFile(RealFileSystem(), root_ + "/src", root_ + "/dst").ok());
  EXPECT_EQ(Read(root_ + "/dst"), std::string(20000, 'q') + "tail");
  EXPECT_EQ(Mode(root_ + "/dst"), 0600u);

  // Neither a linked source nor a linked target is followed.
  ASSERT_EQ(::symlink((root_ + "/src").c_str(), (root_ + "/lsrc").c_str()), 0);
  // O_NOFOLLOW makes opening the linked source fail, so nothing is copied through it.
  EXPECT_FALSE(CopyFile(RealFileSystem(), root_ + "/lsrc", root_ + "/dst2").ok());
  Write(root_ + "/victim", "keep");
  ASSERT_EQ(::symlink((root_ + "/victim").c_str(), (root_ + "/ldst").c_str()), 0);
  EXPECT_FALSE(CopyFile(RealFileSystem(), root_ + "/src", root_ + "/ldst").ok());
  // The linked target's open fails too, leaving the file it points at untouched.
  EXPECT_EQ(Read(root_ + "/victim"), "keep");
}

TEST_F(DirectoriesTest, FingerprintMigrationTable) {
  // Each row gives where a fingerprint starts (base, state), whether the state directory is
  // usable, which directory MigrateFingerprint should return, and what each directory holds
  // afterwards. The two contents differ, so the check shows which copy survived.
  struct Case {
    const char* name;
    bool in_base, in_state, state_usable;
    std::string want_dir;  // "base" or "state"
    bool base_left, state_has;
    std::string state_content;
  };
  // "In both" keeps the base file and the state content, because an existing state fingerprint is
  // not overwritten; "state unusable" returns base without touching either directory.
  const Case cases[] = {
      {"only in base: moved", true, false, true, "state", false, true, "basefp0123456789"},
      {"in both: state kept, base untouched", true, true, true, "state", true, true,
       "statefp123456789"},
      {"only in state", false, true, true, "state", false, true, "statefp123456789"},
      {"in neither", false, false, true, "state", false, false, ""},
      {"state unusable", true, false, false, "base", true, false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Directories are named after the row, so rows sharing the temporary root cannot see each
    // other's files.
    std::string base = root_ + "/" + tc.name + "-base/";
    std::string state = root_ + "/" + tc.name + "-state/";
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(state.c_str(), 0711), 0);
    if (tc.in_base) Write(base + ".sorvelfp", "basefp0123456789");
    if (tc.in_state) Write(state + ".sorvelfp", "statefp123456789");
    std::string got = MigrateFingerprint(RealFileSystem(), base, state, tc.state_usable);
    EXPECT_EQ(got, tc.want_dir == "base" ? base : state);
    EXPECT_EQ(Exists(base + ".sorvelfp"), tc.base_left);
    EXPECT_EQ(Exists(state + ".sorvelfp"), tc.state_has);
    if (tc.state_has) {
      EXPECT_EQ(Read(state + ".sorvelfp"), tc.state_content);
    }
  }
}

TEST_F(DirectoriesTest, FailedFingerprintCopyKeepsUsingTheBaseDirectory) {
  std::string base = root_ + "/base/";
  std::string state = root_ + "/state/";
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(state.c_str(), 0711), 0);
  // Opens, but cannot be read: the copy fails half-way.
  ASSERT_EQ(::mkdir((base + ".sorvelfp").c_str(), 0700), 0);
  EXPECT_EQ(MigrateFingerprint(RealFileSystem(), base, state, true), base);
  EXPECT_TRUE(IsDir(base + ".sorvelfp"));
  EXPECT_FALSE(Exists(state + ".sorvelfp"));  // the partial copy is removed
}

// A fault while copying the fingerprint keeps the agent on the old file: nothing is lost, and
// no partial copy is left in the state directory.
TEST_F(DirectoriesTest, FingerprintMigrationFaultsKeepTheOldFile) {
  using ::sv::testing::FsFault;
  using ::sv::testing::FsOp;
  const std::string base = root_ + "/base/";
  const std::string state = root_ + "/state/";
  // One fault per pass: on the source read, the target write, the target sync and the target open.
  // The first three fail after the target exists and must remove it.
  const FsFault faults[] = {
      FsFault::Error(FsOp::kRead, "base/.sorvelfp", EIO),
      FsFault::Error(FsOp::kWrite, "state/.sorvelfp", ENOSPC),
      FsFault::Error(FsOp::kFsync, "state/.sorvelfp", EIO),
      FsFault::Error(FsOp::kOpen, "state/.sorvelfp", EACCES),
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault.op));
    // Rebuilt each pass so a leftover from the previous fault cannot pass the checks.
    std::filesystem::remove_all(base);
    std::filesystem::remove_all(state);
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(state.c_str(), 0711), 0);
    Write(base + ".sorvelfp", "abcdefgh01234567");
    ::sv::testing::FaultyFileSystem fs(RealFileSystem());
    fs.Inject(fault);
    EXPECT_EQ(MigrateFingerprint(fs, base, state, true), base);
    // Exactly one firing shows the injected operation was reached and failed once.
    EXPECT_EQ(fs.fired(), 1);
    EXPECT_EQ(Read(base + ".sorvelfp"), "abcdefgh01234567");
    EXPECT_FALSE(Exists(state + ".sorvelfp"));
  }
}

}  // namespace
}  // namespace sv
