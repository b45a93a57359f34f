/*
 * Tests DeltaStat on a real temporary file and a symbolic link to it, its ENOSYS fallback through
 * a fault-injecting file system, and the protected-hardlinks probe against a /sys tree built under
 * a temporary root.
 */
#include "file/delta_stat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

#include "file/hardlink_probe.h"
#include "testing/faulty_file_system.h"

namespace sv {
namespace {

class DeltaStatTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory holding a one-byte file f and a link l that points to it.
  void SetUp() override {
    std::string tmpl = "/tmp/sv_ds_XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    file_ = dir_ + "/f";
    std::ofstream(file_) << "x";
    link_ = dir_ + "/l";
    ASSERT_EQ(symlink(file_.c_str(), link_.c_str()), 0);
  }
  void TearDown() override {
    unlink(link_.c_str());
    unlink(file_.c_str());
    rmdir(dir_.c_str());
  }
  // Uses the same millisecond conversion as DeltaStat, so the values compare exactly.
  static int64_t CtimeMs(const struct stat& st) {
    return (st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec) / 1000000;
  }
  std::string dir_, file_, link_;
};

TEST_F(DeltaStatTest, StatxDoesNotFollowTheFinalLinkFullStatDoes) {
  struct stat f {
  }, l{};
  ASSERT_EQ(stat(file_.c_str(), &f), 0);
  ASSERT_EQ(lstat(link_.c_str(), &l), 0);
  auto sx = DeltaStat(RealFileSystem(), file_, true, true);
  ASSERT_TRUE(sx.ok());
  EXPECT_EQ(sx.value().ctime_ms, CtimeMs(f));
  EXPECT_EQ(sx.value().uid, f.st_uid);
  EXPECT_FALSE(sx.value().full_stat.has_value());
  // statx does not follow the final link, so the expected value is the link's own ctime, taken
  // from lstat.
  auto sl = DeltaStat(RealFileSystem(), link_, true, false);
  ASSERT_TRUE(sl.ok());
  EXPECT_EQ(sl.value().ctime_ms, CtimeMs(l));
  // With statx off, the full stat follows the link: the inode is the target's and full_stat is
  // filled.
  auto full = DeltaStat(RealFileSystem(), link_, false, true);
  ASSERT_TRUE(full.ok());
  ASSERT_TRUE(full.value().full_stat.has_value());
  EXPECT_EQ(full.value().full_stat->st_ino, f.st_ino);  // followed to the target
  EXPECT_EQ(full.value().ctime_ms, CtimeMs(f));
  auto missing = DeltaStat(RealFileSystem(), dir_ + "/none", true, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().err, ENOENT);
}

TEST_F(DeltaStatTest, EnosysFallsBackOnceForTheProcess) {
  testing::FaultyFileSystem fs(RealFileSystem());
  // Every statx through fs fails with ENOSYS, yet all three calls must still succeed through the
  // full stat.
  fs.Inject(testing::FsFault::Error(testing::FsOp::kStatx, "", ENOSYS));
  EXPECT_FALSE(fs.StatxUnavailable());
  for (int i = 0; i < 3; ++i) {
    auto r = DeltaStat(fs, file_, true, true);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().full_stat.has_value());
  }
  // Only one fault fired: after the first ENOSYS, StatxUnavailable is true and DeltaStat skips
  // statx.
  EXPECT_EQ(fs.fired(), 1);  // statx was asked once, then never again
  EXPECT_TRUE(fs.StatxUnavailable());
}

TEST_F(DeltaStatTest, OtherStatxFailuresAreReturnedAsTheyAre) {
  testing::FaultyFileSystem fs(RealFileSystem());
  // EIO is not ENOSYS, so it is returned as it is and statx stays marked available.
  fs.Inject(testing::FsFault::Error(testing::FsOp::kStatx, "", EIO));
  auto r = DeltaStat(fs, file_, true, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().err, EIO);
  EXPECT_FALSE(fs.StatxUnavailable());
}

// The probe reads root + "/sys/fs/protected_hardlinks", so the test builds that path under a
// temporary directory.
TEST(HardlinkProbeTest, OnlyExactlyOneMeansProtected) {
  std::string tmpl = "/tmp/sv_hl_XXXXXX";
  const std::string root = ::mkdtemp(tmpl.data());
  ASSERT_EQ(mkdir((root + "/sys").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sys/fs").c_str(), 0755), 0);
  const std::string file = root + "/sys/fs/protected_hardlinks";
  struct Case {
    const char* content;
    bool disabled;
  };
  // Only the value 1, with surrounding whitespace allowed, reports protected (false); 0, 2, an
  // empty file and 11 all report disabled.
  for (const Case& c : {Case{"1\n", false}, Case{"  1 \t\n", false}, Case{"0\n", true},
                        Case{"2\n", true}, Case{"", true}, Case{"11", true}}) {
    SCOPED_TRACE(c.content);
    std::ofstream(file, std::ios::trunc) << c.content;
    EXPECT_EQ(probeProtectedHardlinks(root), c.disabled);
  }
  unlink(file.c_str());
  // A missing file also reports disabled.
  EXPECT_TRUE(probeProtectedHardlinks(root));  // unreadable
  rmdir((root + "/sys/fs").c_str());
  rmdir((root + "/sys").c_str());
  rmdir(root.c_str());
}

}  // namespace
}  // namespace sv
