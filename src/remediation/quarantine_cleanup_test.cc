/*
 * Tests QuarantineCleanup on a temporary tree holding two test users' homes, each with a web
 * directory. Files get the quarantine-time attribute from a separate python process, so the
 * attribute encoding is checked by an independent writer rather than the agent's own code. Each
 * test builds scan bases from a config text, makes one Run with the host clock, and then checks
 * which paths still exist. The tests cover the age limit, nesting depth, files without the
 * attribute, users' own files outside the quarantine directories, and links in both the global and
 * the per-user directories.
 */
#include "remediation/quarantine_cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "remediation/test_env.h"

namespace sv::remediation {
namespace {

using testing::BasesFrom;
using testing::Exists;
using testing::RunOk;
using testing::TempDir;
using testing::TestUser;
using testing::WriteFile;

// Stamps lie age_hours * kHour seconds before now; for example, 337 hours is 1213200 seconds.
constexpr int64_t kHour = 3600;

// Whole seconds since the epoch, taken from the same SystemClock the cleanup under test is given,
// so ages just either side of the limit are judged against the same time base.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             SystemClock().WallNow().time_since_epoch())
      .count();
}

// Writes a file stamped (by python, as an independent encoder) `age_hours` ago.
void Stamped(const std::string& path, int64_t age_hours) {
  WriteFile(path, "q");
  // The value is packed as a little-endian signed 64-bit count of seconds ('<q'), and the
  // attribute name is passed in full to the python process.
  RunOk({"python3", "-c",
         "import os,struct,sys;os.setxattr(sys.argv[1],'user.security.s.quarantine_time',"
         "struct.pack('<q',int(sys.argv[2])))",
         path, std::to_string(NowSeconds() - age_hours * kHour)});
}

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((tmp_ / "home").c_str(), 0755);
    for (const TestUser* u : {&alice_, &bob_}) {
      const std::string home = tmp_ / ("home/" + u->name());
      ::mkdir(home.c_str(), 0755);
      ::mkdir((home + "/public_html").c_str(), 0755);
    }
  }
  std::string Home(const TestUser& u) { return tmp_ / ("home/" + u.name()); }

  TempDir tmp_;
  TestUser alice_{"ca"};
  TestUser bob_{"cb"};
};

TEST_F(CleanupTest, PerUserPatternRemovesOnlyOldQuarantinedFiles) {
  const std::string aq = Home(alice_) + "/.quarantine";
  ::mkdir(aq.c_str(), 0700);
  // These nested directories put files at several depths below the quarantine directory; the cases
  // below fix the expected reach, with files under a/b/c/d removed and the file under a/b/c/d/e
  // kept.
  for (const char* d : {"/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/b/c/d/e"}) {
    ::mkdir((aq + d).c_str(), 0700);
  }
  struct Case {
    std::string path;
    int64_t age_hours;  // < 0: no attribute
    // The expected outcome after one Run: true means the path must be gone.
    bool removed;
  } cases[] = {
      {aq + "/old.php_abcdefgh", 337, true},
      {aq + "/fresh.php_abcdefgh", 335, false},
      {aq + "/noattr.php", -1, false},
      {aq + "/a/b/c/third_level_file", 400, true},
      {aq + "/a/b/c/d/fourth_level_file", 400, true},
      {aq + "/a/b/c/d/e/too_deep", 400, false},
      // The users' own files, even with an old attribute a user can set on them.
      {Home(alice_) + "/public_html/index.php", -1, false},
      {Home(alice_) + "/public_html/stamped.php", 1000, false},
      {Home(bob_) + "/public_html/stamped.php", 1000, false},
      {Home(bob_) + "/old_in_home", 1000, false},
  };
  for (const auto& c : cases) {
    // A negative age writes a plain file with no attribute, which the cleanup must leave alone.
    if (c.age_hours < 0) {
      WriteFile(c.path, "x");
    } else {
      Stamped(c.path, c.age_hours);
    }
  }
  // The per-user pattern uses $USER, so alice's quarantine directory is home/<alice>/.quarantine;
  // bob has no such directory, so his entry finds nothing to walk.
  auto bases = BasesFrom("base = " + tmp_.path() + "/home/\nquarantine.user = " + tmp_.path() +
                         "/home/$USER/.quarantine\n");
  ASSERT_FALSE(bases.empty());
  // Besides the two real users, the lister returns an empty name, "..", and an unknown name; none
  // of them may lead the run to remove anything outside alice's quarantine directory.
  QuarantineCleanup cleanup(SystemClock(), [&] {
    return std::vector<std::string>{alice_.name(), bob_.name(), "", "..", "nosuchuser"};
  });
  cleanup.Run(Context(), bases);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Exists(c.path), !c.removed);
  }
}

TEST_F(CleanupTest, GlobalDirectoryLinksAreNotFollowed) {
  const std::string global = tmp_ / "global";
  ::mkdir(global.c_str(), 0700);
  const std::string outside = tmp_ / "outside";
  ::mkdir(outside.c_str(), 0755);
  Stamped(outside + "/victim", 1000);
  Stamped(global + "/old", 1000);
  // One link points at a directory outside the quarantine directory and one at a stamped file
  // outside it; neither may be followed.
  ASSERT_EQ(::symlink(outside.c_str(), (global + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), (global + "/filelink").c_str()), 0);
  auto bases = BasesFrom("base = " + tmp_.path() + "/home/\nquarantine.global = " + global + "\n");
  QuarantineCleanup cleanup(SystemClock(), [] { return std::vector<std::string>{}; });
  cleanup.Run(Context(), bases);
  EXPECT_FALSE(Exists(global + "/old"));
  EXPECT_TRUE(Exists(outside + "/victim"));
  // The file link is not a regular file with the attribute, so it stays in place.
  EXPECT_TRUE(Exists(global + "/filelink"));
}

TEST_F(CleanupTest, LinkedUserQuarantineDirectoryIsNotWalked) {
  // Alice's quarantine directory points at Bob's web root, which holds a stamped file.
  const std::string bob_web = Home(bob_) + "/public_html";
  Stamped(bob_web + "/stamped.php", 1000);
  // Alice's quarantine name is a link into bob's web root; opening the directory without following
  // links must refuse it, so bob's stamped file survives.
  ASSERT_EQ(::symlink(bob_web.c_str(), (Home(alice_) + "/.quarantine").c_str()), 0);
  auto bases = BasesFrom("base = " + tmp_.path() + "/home/\nquarantine.user = " + tmp_.path() +
                         "/home/$USER/.quarantine\n");
  QuarantineCleanup cleanup(SystemClock(), [&] { return std::vector<std::string>{alice_.name()}; });
  cleanup.Run(Context(), bases);
  EXPECT_TRUE(Exists(bob_web + "/stamped.php"));
}

}  // namespace
}  // namespace sv::remediation
