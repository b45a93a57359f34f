/*
 * Tests the file routines against the real file system in a fresh temporary directory per test,
 * and through FaultyFileSystem, which injects errors, short reads and crashes at chosen
 * operations. Each test builds its fixtures with plain POSIX and standard-library calls, runs one
 * routine, then checks the result, the file contents and how many entries the directory holds.
 * Table-driven cases run in loops under SCOPED_TRACE, so a failure names its case. SetUp must
 * succeed before a test touches dir_, and TearDown removes the whole tree.
 */
#include "os/file_util.h"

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

using ::sv::testing::FaultyFileSystem;
using ::sv::testing::FsFault;
using ::sv::testing::FsOp;

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/sv-file-util-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts every name in dir_, hidden ones included, so a temporary file left behind shows up as
  // an extra entry.
  size_t Entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }
  std::string dir_;
};

TEST_F(FileUtilTest, ReadWholeFileCapAndRefusals) {
  const std::string file = dir_ + "/f";
  std::ofstream(file, std::ios::binary) << std::string(100, 'x');
  ASSERT_EQ(::symlink(file.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t cap;
    int err;  // 0: read whole
  } cases[] = {
      {file, 100, 0},
      {file, 99, EFBIG},
      {dir_ + "/link", 100, ELOOP},
      {dir_ + "/fifo", 100, EINVAL},
      {dir_ + "/missing", 100, ENOENT},
      {dir_, 100, EINVAL},
  };
  // Cap 100 passes because the reader asks for cap + 1 = 101 bytes, gets 100 and then a zero-byte
  // read. Cap 99 asks for 100 bytes, gets all 100, and 100 > 99 gives EFBIG. The link fails at
  // open because of O_NOFOLLOW. The FIFO opens without blocking (O_NONBLOCK) and is then refused,
  // as the directory is, by the regular-file check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
    auto r = ReadWholeFile(RealFileSystem(), c.path, c.cap);
    if (c.err == 0) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r.value(), std::string(100, 'x'));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().err, c.err) << r.error().Message();
    }
  }
  // Files that report size 0 are read whole.
  auto proc = ReadWholeFile(RealFileSystem(), "/proc/self/status", 1 << 20);
  ASSERT_TRUE(proc.ok());
  EXPECT_NE(proc.value().find("Pid:"), std::string::npos);
  // Short reads are followed to the end.
  FaultyFileSystem faulty(RealFileSystem());
  // The read loop stops only on a zero-byte read, so all 100 bytes arrive however few each single
  // read returns.
  faulty.Inject(FsFault::Short(FsOp::kRead, 5));
  auto r = ReadWholeFile(faulty, file, 100);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 100u);
}

TEST_F(FileUtilTest, ReplaceFileAtomicallySetsTheModeAndReplacesALink) {
  const std::string target = dir_ + "/target";
  const std::string file = dir_ + "/f";
  std::ofstream(target) << "secret";
  ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
  // Under umask 077, an open with 0644 alone would create 0600. The later 0644 check passes only
  // because the routine also calls fchmod. The umask is restored at once so that no other test
  // runs under it.
  const mode_t old = ::umask(077);
  auto w = ReplaceFileAtomically(RealFileSystem(), file, "new", 0644);
  ::umask(old);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(Slurp(target), "secret");  // the link itself was replaced
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Slurp(file), "new");
  // Two entries, target and f: after the rename no temporary name remains.
  EXPECT_EQ(Entries(), 2u);
}

// ReplaceFileAtomically syncs the temporary file first and the directory second. So in the
// "directory sync" row the second fsync is the one after the rename. That row is the only one
// where the new content is in place, yet the call still fails.
TEST_F(FileUtilTest, ReplaceFileAtomicallyFaultsKeepTheOldFile) {
  const std::string file = dir_ + "/f";
  struct Case {
    const char* name;
    ::sv::testing::FsFault fault;
    bool replaced;
    size_t entries;
  } cases[] = {
      {"open temporary", FsFault::Error(FsOp::kOpen, "f.tmp", ENOSPC), false, 1},
      {"write", FsFault::Error(FsOp::kWrite, "f.tmp", ENOSPC), false, 1},
      {"interrupted write", FsFault::Error(FsOp::kWrite, "f.tmp", EINTR), false, 1},
      {"sync", FsFault::Error(FsOp::kFsync, "f.tmp", EIO), false, 1},
      {"rename", FsFault::Error(FsOp::kRename, "f.tmp", EIO), false, 1},
      {"crash before rename", FsFault::Crash(FsOp::kRename, ""), false, 2},
      // After the rename only the directory's sync fails: the new file is in place and the
      // caller is told it may not be durable.
      {"directory sync", FsFault::Error(FsOp::kFsync, "", EIO).Skip(1), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dir_ is shared by every iteration, so each case starts from a rebuilt directory holding only
    // the "old" file.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(file) << "old";
    FaultyFileSystem faulty(RealFileSystem());
    faulty.Inject(c.fault);
    auto w = ReplaceFileAtomically(faulty, file, "new content", 0600);
    // Every row expects failure. An EINTR from write is not retried by the write loop, so it fails
    // like ENOSPC.
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(faulty.fired(), 1);
    EXPECT_EQ(Slurp(file), c.replaced ? "new content" : "old");
    // Only the crash row expects two entries: the old file plus the hidden temporary file that the
    // skipped cleanup leaves behind.
    EXPECT_EQ(Entries(), c.entries);
    // What a crash leaves behind is a hidden name, which directory readers skip.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name != "f") {
        EXPECT_EQ(name.front(), '.') << name;
      }
    }
  }
}

// For a trailing slash, the walk makes each prefix up to "c" and then stops, because the last
// slash ends the string. Components that already exist return EEXIST, which is ignored. The second
// call returns early because the first stat already finds a directory.
TEST_F(FileUtilTest, MakeDirectoryPath) {
  const std::string deep = dir_ + "/a/b/c/";
  ASSERT_TRUE(MakeDirectoryPath(RealFileSystem(), deep, 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(MakeDirectoryPath(RealFileSystem(), deep, 0700).ok());  // already there
  std::ofstream(dir_ + "/file") << "x";
  auto r = MakeDirectoryPath(RealFileSystem(), dir_ + "/file", 0700);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().err, ENOTDIR);
  // Stat of ".../file/sub" fails with ENOTDIR, not ENOENT, so the error is returned before any
  // mkdir is tried.
  auto under = MakeDirectoryPath(RealFileSystem(), dir_ + "/file/sub", 0700);
  EXPECT_FALSE(under.ok());
  FaultyFileSystem faulty(RealFileSystem());
  // The expectations show the walk stops at the failed component: "x", made before it, stays, and
  // nothing after it is created.
  faulty.Inject(FsFault::Error(FsOp::kMkdir, "/x/y", ENOSPC));
  EXPECT_FALSE(MakeDirectoryPath(faulty, dir_ + "/x/y/z", 0700).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/x"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x/y"));
}

// Trailing slashes are stripped first, so "/a/b/" splits like "/a/b". A slash at index 0 leaves an
// empty directory part, which becomes "/".
TEST(SplitDirectory, Cases) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  } cases[] = {{"/a/b", "/a", "b"},
               {"/a/b/", "/a", "b"},
               {"/b", "/", "b"},
               {"b", ".", "b"},
               {"a/b", "a", "b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [dir, name] = SplitDirectory(c.path);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(name, c.name);
  }
}

}  // namespace
}  // namespace sv
