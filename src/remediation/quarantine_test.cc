/*
 * Tests quarantine end to end through HandleQuarantine, plus the name and scan-root helpers and a
 * direct Quarantiner call. The fixture needs root: it creates real users, hands their homes and
 * files to them with chown, and uses the real target-state check. Covered are per-user and global
 * placement and the fallback between them, a file swapped after the check, cross-device copies
 * onto a tmpfs or loop-mounted ext4, immutable sources, rejected file and directory directives,
 * directory quarantine, and crontab removal checked by hash. The quarantine-time attribute is read
 * back by python as an independent decoder.
 */
#include "remediation/quarantine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "base/cleanup.h"
#include "os/xattr.h"
#include "remediation/task_quarantine.h"
#include "remediation/test_env.h"

namespace sv::remediation {
namespace {

using testing::BasesFrom;
using testing::Exists;
using testing::List;
using testing::ReadFile;
using testing::RunOk;
using testing::TempDir;
using testing::TestUser;
using testing::WriteFile;

// Wraps the directives in one task named "quarantine", the form HandleQuarantine takes; the
// response then holds one item per directive.
commands::TaskObj QuarantineCommand(std::vector<commands::Directive> ds) {
  commands::TaskObj t;
  t.task = "quarantine";
  t.directives = std::move(ds);
  return t;
}

// Gives only a path, with no owner, size or hash, so the target-state check has nothing to compare
// except the file itself.
commands::Directive PathDirective(const std::string& path) {
  commands::Directive d;
  d.target.path = path;
  return d;
}

// The quarantine time attribute, read by python as an independent decoder.
int64_t QuarantineTimeOracle(const std::string& path) {
  // Unpacks the attribute as a little-endian signed 64-bit integer and prints it; stoll turns that
  // output back into the value the agent reported.
  std::string out = RunOk({"python3", "-c",
                           "import os,struct,sys;print(struct.unpack('<q',os.getxattr(sys.argv[1],"
                           "'user.security.s.quarantine_time'))[0])",
                           path});
  return std::stoll(out);
}

struct HostedUser {
  TestUser user;
  std::string home;
  std::string web;
};

class QuarantineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root is required because the tests chown to real test users and mount file systems.
    ASSERT_EQ(::geteuid(), 0u) << "needs root for real users";
    ::mkdir((tmp_ / "home").c_str(), 0755);
  }
  // Creates the home at mode 0750 and the web directory at 0755, both owned by the new user, so
  // that quarantine can be checked for keeping the owner.
  std::unique_ptr<HostedUser> MakeUser(std::string_view tag) {
    auto u = std::unique_ptr<HostedUser>(new HostedUser{TestUser(tag), "", ""});
    u->home = tmp_ / ("home/" + u->user.name());
    u->web = u->home + "/public_html";
    ::mkdir(u->home.c_str(), 0750);
    ::mkdir(u->web.c_str(), 0755);
    EXPECT_EQ(::chown(u->home.c_str(), u->user.uid(), u->user.gid()), 0);
    EXPECT_EQ(::chown(u->web.c_str(), u->user.uid(), u->user.gid()), 0);
    return u;
  }
  std::string UserFile(const HostedUser& u, const std::string& name, std::string_view content) {
    std::string p = u.web + "/" + name;
    // Files are mode 0640 and owned by the user, so the tests can check that the mode and owner
    // survive a move or a copy.
    WriteFile(p, content, 0640);
    EXPECT_EQ(::chown(p.c_str(), u.user.uid(), u.user.gid()), 0);
    return p;
  }
  // The scan-bases provider reads the fixture's bases_ at each call, so a later change to bases_
  // is seen, and the fixture must outlive the returned env.
  RemediationEnv Env(const std::string& config) {
    RemediationEnv env;
    env.clock = &SystemClock();
    bases_ = BasesFrom(config);
    env.scan_bases = [this] { return bases_; };
    env.task_file_state = state_.Fn();
    return env;
  }
  // The per-user pattern comes first; a non-empty global path adds the global directory as the
  // fallback.
  std::string UserPathConfig(const std::string& global = "") {
    std::string c = "base = " + tmp_.path() + "/home/\nquarantine.user = " + tmp_.path() +
                    "/home/$USER/.quarantine\n";
    if (!global.empty()) c += "quarantine.global = " + global + "\n";
    return c;
  }

  TempDir tmp_;
  std::vector<SorvelConfig> bases_;
  testing::RealTargetState state_;
};

TEST(QuarantineNames, GeneratedNamesFitAndUseTheAlphabet) {
  // A name is the kept part of the original, an underscore, and eight characters from a-h and 0-8.
  const RE2 shape("^(.*)_[a-h0-8]{8}$");
  struct Case {
    std::string path;
    std::string base;
  } cases[] = {
      {"/home/a/public_html/x.php", "x.php"},
      {"/x/" + std::string(250, 'n'), std::string(246, 'n')},
      // 2-byte characters: the cut must not split one.
      {"/x/" +
           [] {
             std::string s;
             for (int i = 0; i < 125; ++i) s += "\xc3\xa9";
             return s;
           }(),
       [] {
         std::string s;
         for (int i = 0; i < 123; ++i) s += "\xc3\xa9";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 20));
    // For 250 one-byte characters, the base is cut to 246 bytes, so 246 + 1 + 8 = 255 bytes. For
    // 125 two-byte characters (250 bytes), 123 whole characters (246 bytes) are kept, never half
    // of one.
    std::string name = generateFilename(c.path);
    EXPECT_LE(name.size(), kMaxNameBytes);
    std::string base;
    ASSERT_TRUE(RE2::FullMatch(name, shape, &base)) << name;
    EXPECT_EQ(base, c.base);
  }
  // A path ending in a slash has no name part, so no name is generated.
  EXPECT_EQ(generateFilename("/home/a/dir/"), "");
  // The suffix is random, so two calls on the same path give different names.
  EXPECT_NE(generateFilename("/a/x"), generateFilename("/a/x"));
}

// The root is the base plus the first component below it when the path lies deeper. For a file
// directly in the base, or a path outside the base (as in the third case), the root is the base
// itself.
TEST(QuarantineNames, ScanRoot) {
  struct Case {
    const char* base;
    const char* path;
    const char* root;
  } cases[] = {
      {"/home/", "/home/alice/public_html/x.php", "/home/alice/"},
      {"/home/", "/home/x.php", "/home/"},
      {"/home/alice/", "/home/x", "/home/alice/"},
      {"/var/www/", "/var/www/site/a/b/c.php", "/var/www/site/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GetScanRoot(c.base, c.path), c.root);
  }
}

TEST_F(QuarantineTest, PerUserQuarantineKeepsOwnerModeAndStampsTime) {
  auto alice = MakeUser("a");
  const std::string file = UserFile(*alice, "x.php", "<?php evil();");
  RemediationEnv env = Env(UserPathConfig());
  auto resp = HandleQuarantine(Context(), env, QuarantineCommand({PathDirective(file)}));
  ASSERT_EQ(resp.items.size(), 1u);
  const auto& item = resp.items[0];
  ASSERT_TRUE(item.success) << item.error << " " << item.context.error;
  EXPECT_FALSE(Exists(file));
  const std::string qdir = alice->home + "/.quarantine";
  auto names = List(qdir);
  ASSERT_EQ(names.size(), 1u);
  // The moved copy keeps the original name followed by an underscore and the eight-character
  // suffix.
  EXPECT_TRUE(RE2::FullMatch(names[0], "x\\.php_[a-h0-8]{8}")) << names[0];
  const std::string moved = qdir + "/" + names[0];
  EXPECT_EQ(ReadFile(moved), "<?php evil();");
  struct stat st, dst;
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, alice->user.uid());
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(qdir.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_uid, alice->user.uid());
  // The per-user quarantine directory is created for its user at mode 0700.
  EXPECT_EQ(dst.st_mode & 07777, 0700u);
  ASSERT_TRUE(item.file.has_value());
  EXPECT_EQ(item.file->status, "quarantined");
  // Both path and quarantine_location name the moved copy, while original_location keeps where the
  // file was.
  EXPECT_EQ(item.file->path, moved);
  EXPECT_EQ(item.file->quarantine_location, moved);
  EXPECT_EQ(item.file->original_location, file);
  // The attribute on the copy must hold exactly the quarantine_time the response reports.
  EXPECT_EQ(QuarantineTimeOracle(moved), item.file->quarantine_time);
  ASSERT_NE(item.previous, nullptr);
  // previous is the record of the file at its old place, before the move.
  EXPECT_EQ(item.previous->path, file);
}

// Both plants must make the per-user directory unusable: the file still gets quarantined, but in
// the global directory, and bob's web root is not touched.
TEST_F(QuarantineTest, LinkedOrForeignUserDirectoryReceivesNothing) {
  auto alice = MakeUser("a");
  auto bob = MakeUser("b");
  UserFile(*bob, "index.php", "bob's site");
  const std::string global = tmp_ / "global";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"symlink to another user's web root",
       [&] { ASSERT_EQ(::symlink(bob->web.c_str(), (alice->home + "/.quarantine").c_str()), 0); }},
      {"directory owned by another user",
       [&] {
         ASSERT_EQ(::mkdir((alice->home + "/.quarantine").c_str(), 0777), 0);
         // A world-writable directory owned by bob under alice's home, with group 0.
         ASSERT_EQ(::chown((alice->home + "/.quarantine").c_str(), bob->user.uid(), 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's plant; remove_all deletes a symlink itself, not what it points
    // to.
    std::filesystem::remove_all(alice->home + "/.quarantine");
    c.plant();
    const auto bob_before = List(bob->web);
    const std::string file = UserFile(*alice, "x.php", "evil");
    RemediationEnv env = Env(UserPathConfig(global));
    auto resp = HandleQuarantine(Context(), env, QuarantineCommand({PathDirective(file)}));
    ASSERT_EQ(resp.items.size(), 1u);
    EXPECT_TRUE(resp.items[0].success) << resp.items[0].error;
    EXPECT_EQ(List(bob->web), bob_before);
    EXPECT_FALSE(Exists(file));
    ASSERT_TRUE(resp.items[0].file.has_value());
    // The fallback is the global directory, so the quarantined path starts with it.
    EXPECT_TRUE(resp.items[0].file->path.starts_with(global + "/")) << resp.items[0].file->path;
  }
}

TEST_F(QuarantineTest, LongNameIsQuarantined) {
  auto alice = MakeUser("a");
  const std::string name(250, 'L');
  const std::string file = UserFile(*alice, name, "evil");
  RemediationEnv env = Env(UserPathConfig());
  auto resp = HandleQuarantine(Context(), env, QuarantineCommand({PathDirective(file)}));
  ASSERT_TRUE(resp.items[0].success) << resp.items[0].error << resp.items[0].context.error;
  auto names = List(alice->home + "/.quarantine");
  ASSERT_EQ(names.size(), 1u) << resp.items[0].file->path;
  // A 250-byte name is cut to 246 bytes, so with the underscore and the suffix the stored name is
  // exactly 255 bytes.
  EXPECT_EQ(names[0].size(), 255u);
  EXPECT_FALSE(Exists(file));
}

TEST_F(QuarantineTest, WithoutQuarantinePathTheFileIsDeleted) {
  auto alice = MakeUser("a");
  const std::string file = UserFile(*alice, "x.php", "evil");
  RemediationEnv env = Env("base = " + tmp_.path() + "/home/\n");
  auto resp = HandleQuarantine(Context(), env, QuarantineCommand({PathDirective(file)}));
  ASSERT_TRUE(resp.items[0].success) << resp.items[0].error;
  EXPECT_FALSE(Exists(file));
  // With no quarantine directory configured the file is only deleted: the status is still
  // "quarantined", the location is empty, and the path stays the original one.
  EXPECT_EQ(resp.items[0].file->quarantine_location, "");
  EXPECT_EQ(resp.items[0].file->status, "quarantined");
  EXPECT_EQ(resp.items[0].file->path, file);
}

TEST_F(QuarantineTest, SwappedFileIsLeftAlone) {
  auto alice = MakeUser("a");
  const std::string file = UserFile(*alice, "x.php", "evil");
  // The record admitted here holds the device and inode of the first file.
  TargetState admitted = state_.Fn()(Context(), file, {});
  ASSERT_TRUE(admitted.status.ok());
  // The user replaces the file after the command looked at it.
  const std::string other = UserFile(*alice, "other.php", "innocent");
  // The rename puts a different inode under the same name after the check, just as a user racing
  // the command could.
  ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0);
  bases_ = BasesFrom("base = " + tmp_.path() + "/home/\n");
  // Calling the Quarantiner directly skips a fresh check, so only its own comparison of the inode
  // with the admitted record can catch the swap.
  Quarantiner q(SystemClock());
  auto r = q.performFileQuarantine(&admitted.current, &bases_[0]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "file_race_detected");
  // The race is refused before anything moves, so the replacing file keeps its content.
  EXPECT_EQ(ReadFile(file), "innocent");
}

// A global quarantine directory on another file system: the copy path.
class CrossDeviceTest : public QuarantineTest {
 protected:
  // A tmpfs mounted on the global directory puts it on another device, so the move there cannot be
  // a rename and takes the copy path. If the mount fails the test is skipped, and mounted_ stays
  // false so TearDown leaves the directory alone.
  void SetUp() override {
    QuarantineTest::SetUp();
    global_ = tmp_ / "global";
    ::mkdir(global_.c_str(), 0700);
    if (::mount("tmpfs", global_.c_str(), "tmpfs", 0, "size=4m") != 0) {
      GTEST_SKIP() << "cannot mount tmpfs";
    }
    mounted_ = true;
  }
  void TearDown() override {
    // MNT_DETACH unmounts even if something still holds the mount open.
    if (mounted_) ::umount2(global_.c_str(), MNT_DETACH);
  }
  std::string global_;
  bool mounted_ = false;
};

TEST_F(CrossDeviceTest, CopyKeepsOwnerModeAndRemovesOriginal) {
  auto alice = MakeUser("a");
  const std::string file = UserFile(*alice, "x.php", "evil bytes");
  RemediationEnv env =
      Env("base = " + tmp_.path() + "/home/\nquarantine.global = " + global_ + "\n");
  auto resp = HandleQuarantine(Context(), env, QuarantineCommand({PathDirective(file)}));
  ASSERT_TRUE(resp.items[0].success) << resp.items[0].error << resp.items[0].context.error;
  EXPECT_FALSE(Exists(file));
  auto names = List(global_);
  ASSERT_EQ(names.size(), 1u);
  const std::string moved = global_ + "/" + names[0];
  EXPECT_EQ(ReadFile(moved), "evil bytes");
  struct stat st;
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, alice->user.uid());
  // On the copy path the owner, group and mode are set on the new file, not inherited from the
  // rename.
  EXPECT_EQ(st.st_gid, alice->user.gid());
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(QuarantineTimeOracle(moved), resp.items[0].file->quarantine_time);
}

TEST_F(CrossDeviceTest, ImmutableSourceIsAFailureAndLeavesNoCopy) {
  auto alice = MakeUser("a");
  const std::string file = UserFile(*alice, "x.php", "evil bytes");
  int rc = 0;
  // Passing rc makes the exit status available instead of a hard failure, so file systems without
  // the immutable flag lead to a skip.
  RunOk({"chattr", "+i", file}, std::nullopt, &rc);
  if (rc != 0) GTEST_SKIP() << "chattr +i unsupported here";
  // Clears the flag again at scope exit so the temporary directory can be removed.
  Cleanup undo([&] { RunOk({"chattr", "-i", file}, std::nullopt, &rc); });
  RemediationEnv env =
      Env("base = " + tmp_.path() + "/home/\nquarantine.global = " + global_ + "\n");
  auto resp = HandleQuarantine(Context(), env, QuarantineCommand({PathDirective(file)}));
  ASSERT_EQ(resp.items.size(), 1u);
  EXPECT_FALSE(resp.items[0].success);
  EXPECT_NE(resp.items[0].error, "");
  EXPECT_TRUE(Exists(file));
  // An immutable source cannot be removed after copying, so the copy must not remain in the global
  // directory either.
  EXPECT_THAT(List(global_), ::testing::IsEmpty());
}

// The source on a real ext4 file system (loop-mounted, so the test does not depend on what /tmp
// is) and immutable: neither the rename nor the removal after the copy can succeed.
TEST_F(CrossDeviceTest, ImmutableSourceOnExt4IsNeverReportedQuarantined) {
  const std::string mnt = tmp_ / "ext4";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  // A loop-mounted ext4 image gives a file system where the immutable flag is known to work,
  // whatever /tmp is.
  testing::LoopExt4 ext4(tmp_ / "ext4.img", mnt);
  if (!ext4.ok()) GTEST_SKIP() << ext4.error();
  TestUser alice("i");
  const std::string home = mnt + "/home/" + alice.name();
  const std::string web = home + "/public_html";
  ::mkdir((mnt + "/home").c_str(), 0755);
  // Home and web are owned by the user, as on a real host, so the per-user case can pick a
  // quarantine directory under this home.
  for (const std::string& d : {home, web}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(::chown(d.c_str(), alice.uid(), alice.gid()), 0);
  }
  const std::string file = web + "/x.php";
  WriteFile(file, "evil bytes", 0640);
  ASSERT_EQ(::chown(file.c_str(), alice.uid(), alice.gid()), 0);
  int rc = 0;
  const std::string out = RunOk({"chattr", "+i", file}, std::nullopt, &rc);
  ASSERT_EQ(rc, 0) << "chattr +i on ext4: " << out;

  const std::string base = "base = " + mnt + "/home/\n";
  struct Case {
    const char* name;
    std::string config;
  } cases[] = {
      {"global directory only", base + "quarantine.global = " + global_ + "\n"},
      {"per-user directory, then the global one",
       base + "quarantine.user = " + mnt +
           "/home/$USER/.quarantine\nquarantine.global = " + global_ + "\n"},
  };
  // Both configurations must fail, keep the source bytes, and leave both quarantine directories
  // empty: whichever directory is tried, the source can be neither renamed nor removed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemediationEnv env = Env(c.config);
    auto resp = HandleQuarantine(Context(), env, QuarantineCommand({PathDirective(file)}));
    ASSERT_EQ(resp.items.size(), 1u);
    EXPECT_FALSE(resp.items[0].success);
    EXPECT_NE(resp.items[0].error, "");
    // A failed item may still carry a file record, but that record must never say "quarantined".
    if (resp.items[0].file.has_value()) {
      EXPECT_NE(resp.items[0].file->status, "quarantined");
    }
    EXPECT_EQ(ReadFile(file), "evil bytes");
    EXPECT_THAT(List(global_), ::testing::IsEmpty());
    EXPECT_THAT(List(home + "/.quarantine"), ::testing::IsEmpty());
  }
}

TEST_F(QuarantineTest, BadDirectivesChangeNothing) {
  auto alice = MakeUser("a");
  const std::string file = UserFile(*alice, "x.php", "evil");
  ::mkdir((tmp_ / "outside").c_str(), 0755);
  const std::string secret = tmp_ / "outside/secret";
  WriteFile(secret, "keep me");
  RemediationEnv env = Env(UserPathConfig());
  struct Case {
    std::string path;
    std::string code;
  } cases[] = {
      {"home/x.php", "invalid_path"},
      {alice->web + "/../../../outside/secret", "invalid_path"},
      {alice->web + "/x.php\n", "invalid_path"},
      {secret, "no_scan_base"},
      {"", "file_not_found"},
      {alice->web + "/missing.php", "file_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = HandleQuarantine(Context(), env, QuarantineCommand({PathDirective(c.path)}));
    ASSERT_EQ(resp.items.size(), 1u);
    EXPECT_FALSE(resp.items[0].success);
    EXPECT_EQ(resp.items[0].error, c.code);
  }
  EXPECT_EQ(ReadFile(secret), "keep me");
  EXPECT_EQ(ReadFile(file), "evil");
  // No rejected directive may create the per-user quarantine directory as a side effect.
  EXPECT_FALSE(Exists(alice->home + "/.quarantine"));
}

TEST_F(QuarantineTest, DirectoryQuarantine) {
  auto alice = MakeUser("a");
  const std::string outside = tmp_ / "outside";
  ::mkdir(outside.c_str(), 0755);
  WriteFile(outside + "/keep", "outside content");
  const std::string cache = alice->home + "/cache";
  ::mkdir(cache.c_str(), 0755);
  ::mkdir((cache + "/deep").c_str(), 0755);
  WriteFile(cache + "/deep/a.php", "x");
  // A link inside the directory points outside; removing the directory must drop the link, not
  // what it points to.
  ASSERT_EQ(::symlink(outside.c_str(), (cache + "/link").c_str()), 0);
  RemediationEnv env = Env(UserPathConfig());
  commands::Directive d;
  d.target.directory = cache;
  auto resp = HandleQuarantine(Context(), env, QuarantineCommand({d}));
  ASSERT_TRUE(resp.items[0].success) << resp.items[0].error << resp.items[0].context.error;
  EXPECT_EQ(resp.items[0].file->status, "quarantined");
  EXPECT_FALSE(Exists(cache));
  EXPECT_EQ(ReadFile(outside + "/keep"), "outside content");

  struct Case {
    std::string dir;
    std::string code;
    std::string details;
  } cases[] = {
      {"relative/dir", "invalid_target_directory", "Absolute path required"},
      {"/", "invalid_target_directory", "Cannot operate on root directories"},
      {"/home", "invalid_target_directory", "Cannot operate on root directories"},
      {"/home/alice", "invalid_target_directory", "Cannot operate on root directories"},
      {"/var/www", "invalid_target_directory", "Cannot operate on root directories"},
      {"/virtfs/alice/home", "invalid_target_directory", "Cannot operate on virtfs directories"},
      {outside, "unknown_scanbase", ""},
      {tmp_ / "home", "invalid_target_directory", "Cannot operate on entire scan base"},
      {alice->home + "/missing", "directory_not_found", ""},
      {alice->web + "/../../../outside", "invalid_path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    commands::Directive bad;
    bad.target.directory = c.dir;
    auto r = HandleQuarantine(Context(), env, QuarantineCommand({bad}));
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_FALSE(r.items[0].success);
    EXPECT_EQ(r.items[0].error, c.code);
    if (!c.details.empty()) {
      EXPECT_THAT(r.items[0].context.error, ::testing::HasSubstr(c.details));
    }
  }
  EXPECT_EQ(ReadFile(outside + "/keep"), "outside content");
  const std::string file = UserFile(*alice, "f.php", "x");
  // A regular file given as the target directory is refused and stays where it is.
  commands::Directive not_dir;
  not_dir.target.directory = file;
  auto r = HandleQuarantine(Context(), env, QuarantineCommand({not_dir}));
  EXPECT_EQ(r.items[0].error, "invalid_target_directory");
  EXPECT_TRUE(Exists(file));
}

TEST_F(QuarantineTest, CrontabWithMismatchedHashIsLeftInPlace) {
  auto alice = MakeUser("c");
  // The crontab is installed through the crontab tool and listed once, so the mismatch case can be
  // checked against an unchanged listing.
  const std::string tab = "# m h dom mon dow command\n*/5 * * * * /bin/true\n";
  RunOk({"crontab", "-u", alice->user.name(), "-"}, tab);
  const std::string listing = RunOk({"crontab", "-u", alice->user.name(), "-l"});
  CronTab cron(SystemProcessRunner(), "");
  RemediationEnv env = Env(UserPathConfig());
  env.cron = &cron;
  commands::Directive d;
  d.target.type = "cron";
  d.target.user = alice->user.name();
  d.target.path = "/var/spool/cron/crontabs/" + alice->user.name();
  // Sixty-four 'a' characters are a well-formed digest that does not match the listing, so the
  // hash check fails before anything is removed.
  d.target.sha256 = std::string(64, 'a');
  auto resp = HandleQuarantine(Context(), env, QuarantineCommand({d}));
  ASSERT_EQ(resp.items.size(), 1u);
  EXPECT_FALSE(resp.items[0].success);
  EXPECT_EQ(resp.items[0].error, "non_matching_sha256");
  EXPECT_EQ(RunOk({"crontab", "-u", alice->user.name(), "-l"}), listing);

  // The right hash (sha256sum of the listing as the oracle) removes it.
  const std::string listing_file = tmp_ / "listing";
  WriteFile(listing_file, RunOk({"crontab", "-u", alice->user.name(), "-l"}));
  // The hash that matches is the SHA-256 of what crontab -l prints for the user, computed with
  // sha256sum.
  d.target.sha256 = testing::Sha256Oracle(listing_file);
  resp = HandleQuarantine(Context(), env, QuarantineCommand({d}));
  ASSERT_TRUE(resp.items[0].success) << resp.items[0].error << resp.items[0].context.error;
  int rc = 0;
  std::string after = RunOk({"crontab", "-u", alice->user.name(), "-l"}, std::nullopt, &rc);
  EXPECT_NE(rc, 0);
  // After removal, listing the user's crontab fails with "no crontab for".
  EXPECT_THAT(after, ::testing::HasSubstr("no crontab for"));

  // A system account is never eligible.
  d.target.user = "root";
  resp = HandleQuarantine(Context(), env, QuarantineCommand({d}));
  // For root the item fails with target_user_rejected.
  EXPECT_EQ(resp.items[0].error, "target_user_rejected");
}

}  // namespace
}  // namespace sv::remediation
