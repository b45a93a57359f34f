/*
 * Exercises WalkDirectory and RemoveTree on temporary trees. The tests check that links are
 * reported and never followed, that each entry is seen once with a resolved type, and the order of
 * `leave`. They also walk wide and deep trees under a lowered descriptor limit and check that
 * kStop ends the walk at once. A tmpfs mounted in a private namespace must be flagged but not
 * entered, and RemoveTree must remove a link rather than its target.
 */
#include "os/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "os/fs.h"
#include "os/remove_tree.h"

namespace sv {
namespace {

// mkdtemp fills in the X's and creates a new directory; the filled template becomes the result.
std::string MakeTemp() {
  std::string tmpl = "/tmp/sv_walk_XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// Creates or truncates `name` below `dirfd` and requires at least one byte of `data` to be
// written.
void Touch(int dirfd, const char* name, const char* data = "x") {
  auto fd = OpenAt(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(fd.ok());
  ASSERT_GT(write(fd.value().get(), data, strlen(data)), 0);
}

// Builds `levels` nested directories named "d" below `root` through descriptors only.
void BuildDeep(const std::string& root, int levels) {
  auto fd = OpenAt(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd.ok());
  // `cur` replaces the previous level's descriptor at each step, so every mkdir and open uses a
  // one-component name.
  UniqueFd cur = std::move(fd).value();
  for (int i = 0; i < levels; ++i) {
    ASSERT_TRUE(MkdirAt(cur.get(), "d", 0755).ok());
    auto next = OpenAt(cur.get(), "d", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(next.ok());
    cur = std::move(next).value();
  }
  Touch(cur.get(), "bottom.txt");
}

// root_ is the tree that is walked; outside_ holds precious.txt, the target that links point at,
// so tests can check it survives.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTemp();
    outside_ = MakeTemp();
    auto fd = OpenAt(AT_FDCWD, outside_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd.ok());
    Touch(fd.value().get(), "precious.txt");
  }
  void TearDown() override {
    (void)RemoveTree(root_);
    (void)RemoveTree(outside_);
  }
  std::string root_;
  std::string outside_;
};

TEST_F(WalkTest, NeverFollowsLinksAndVisitsEverythingOnce) {
  const std::string sub = root_ + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/to_outside").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), (sub + "/deeper_link").c_str()), 0);
  ASSERT_EQ(symlink("/", (sub + "/to_root").c_str()), 0);
  std::ofstream(sub + "/a.php") << "x";
  std::multiset<std::string> seen;
  WalkCallbacks cb;
  cb.visit = [&](const WalkEntry& e) {
    // A multiset keyed by relative path and type, so a duplicate visit shows up as an extra
    // element.
    seen.insert(std::string(e.path.substr(root_.size())) + ":" + std::to_string(e.type));
    EXPECT_NE(e.type, DT_UNKNOWN);
    return WalkAction::kContinue;
  };
  std::vector<std::string> left;
  cb.leave = [&](const WalkEntry& e, int) {
    left.emplace_back(e.path.substr(root_.size()));
    return WalkAction::kContinue;
  };
  auto r = WalkDirectory(root_, cb);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());
  // Exactly five entries: the three links arrive as DT_LNK, nothing from outside_ or "/" appears,
  // and the root itself is absent.
  const std::multiset<std::string> want = {
      "/sub:" + std::to_string(DT_DIR), "/to_outside:" + std::to_string(DT_LNK),
      "/sub/deeper_link:" + std::to_string(DT_LNK), "/sub/to_root:" + std::to_string(DT_LNK),
      "/sub/a.php:" + std::to_string(DT_REG)};
  EXPECT_EQ(seen, want);
  // `leave` runs only for the entered directory, never for links or the root.
  EXPECT_EQ(left, std::vector<std::string>{"/sub"});

  // Removing the tree removes the links, never what they point to.
  ASSERT_TRUE(RemoveTree(root_).ok());
  struct stat st {};
  EXPECT_NE(lstat(root_.c_str(), &st), 0);
  EXPECT_EQ(stat((outside_ + "/precious.txt").c_str(), &st), 0);
  ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);  // for TearDown
}

TEST_F(WalkTest, WideAndDeepTreesWithBoundedDescriptors) {
  // 20,001 entries in one directory.
  const std::string wide = root_ + "/wide";
  ASSERT_EQ(mkdir(wide.c_str(), 0755), 0);
  auto wfd = OpenAt(AT_FDCWD, wide.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(wfd.ok());
  for (int i = 0; i < 20001; ++i) {
    // 20,001 records far exceed one 32 KiB getdents64 batch, so ReadAll must loop.
    auto f = OpenAt(wfd.value().get(), std::to_string(i).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(f.ok());
  }
  // 1,500 levels: the path is far beyond PATH_MAX.
  const std::string deep = root_ + "/deep";
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  BuildDeep(deep, 1500);

  // A descriptor limit below the depth proves that parents are released and re-entered.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // 256 is well under the 1,500 levels but above kMaxHeldDirFds, so the walk only succeeds if
  // parents are released and re-entered.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  int files = 0;
  int dirs = 0;
  int max_depth = 0;
  int leaves = 0;
  bool bottom = false;
  WalkCallbacks cb;
  cb.visit = [&](const WalkEntry& e) {
    if (e.type == DT_DIR)
      ++dirs;
    else
      ++files;
    if (e.depth > max_depth) max_depth = e.depth;
    if (e.name == "bottom.txt") bottom = true;
    return WalkAction::kContinue;
  };
  cb.leave = [&](const WalkEntry&, int) {
    ++leaves;
    return WalkAction::kContinue;
  };
  auto r = WalkDirectory(root_, cb);
  // Restored before any assertion can return, so later tests never run with the low limit.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The wide files plus bottom.txt.
  EXPECT_EQ(files, 20001 + 1);
  // "wide", "deep" and the 1,500 "d" levels.
  EXPECT_EQ(dirs, 2 + 1500);
  EXPECT_EQ(leaves, dirs);
  // "deep" is at depth 1, level k of "d" at k + 1, and bottom.txt, inside level 1,500, at 1,502.
  EXPECT_EQ(max_depth, 1502);
  EXPECT_TRUE(bottom);

  // Stop is honoured at once.
  int visits = 0;
  WalkCallbacks stop;
  stop.visit = [&](const WalkEntry&) {
    // Exactly ten visits after kStop on the tenth proves nothing more was visited.
    return ++visits == 10 ? WalkAction::kStop : WalkAction::kContinue;
  };
  auto s = WalkDirectory(root_, stop);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s.value());
  EXPECT_EQ(visits, 10);

  ASSERT_TRUE(RemoveTree(root_).ok());
  ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
}

// In a private mount namespace: a tmpfs mounted inside the tree is seen but neither entered nor
// emptied. Exit status: number of failed checks, 77 when the set-up is impossible.
int MountBody(const std::string& root) {
  // Runs in a forked child, so the new namespace and the mount never touch the test process; 77
  // means the test is skipped.
  if (unshare(CLONE_NEWNS) != 0) return 77;
  // Making every mount private keeps the tmpfs from propagating outside this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  const std::string mnt = root + "/mnt";
  if (mkdir(mnt.c_str(), 0755) != 0) return 77;
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
  std::ofstream(mnt + "/inside.txt") << "keep";
  std::ofstream(root + "/outside.txt") << "go";
  int failures = 0;
  bool entered = false;
  bool flagged = false;
  WalkCallbacks cb;
  cb.visit = [&](const WalkEntry& e) {
    if (e.name == "inside.txt") entered = true;
    if (e.name == "mnt" && e.other_device) flagged = true;
    return WalkAction::kContinue;
  };
  auto r = WalkDirectory(root, cb);
  if (!r.ok() || entered || !flagged) ++failures;
  auto rm = RemoveTree(root);
  struct stat st {};
  if (!rm.ok() || rm.value()) ++failures;  // the mount keeps the root
  // The file inside the mount must survive the removal, while the one outside it must be gone.
  if (stat((mnt + "/inside.txt").c_str(), &st) != 0) ++failures;
  if (stat((root + "/outside.txt").c_str(), &st) == 0) ++failures;
  umount(mnt.c_str());
  return failures;
}

TEST_F(WalkTest, StaysOnOneDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount in a private namespace";
  // The exit status carries the failure count out of the child.
  pid_t pid = fork();
  if (pid == 0) _exit(MountBody(root_));
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RemoveTreeTest, RemovesAFileOrALinkItself) {
  const std::string dir = MakeTemp();
  const std::string target = dir + "/t";
  std::ofstream(target) << "x";
  const std::string link = dir + "/l";
  ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
  // Removing the link must leave the directory it points to, and the file inside it, untouched.
  ASSERT_TRUE(RemoveTree(link).ok());
  struct stat st {};
  EXPECT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  EXPECT_FALSE(RemoveTree(dir + "/none").ok());
  ASSERT_TRUE(RemoveTree(dir).ok());
  EXPECT_NE(lstat(dir.c_str(), &st), 0);
}

}  // namespace
}  // namespace sv
