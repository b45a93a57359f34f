/*
 * Tests the lock and reset commands against real files in a temporary tree. SetUp creates
 * home/u/index.php, owned by 1001:1001 with mode 0644, declares the home directory as the only
 * scan base, and wires a real target-state check and a fake clock into the environment. Each test
 * runs HandleLock or HandleReset and checks both the response items and the file's actual owner
 * and mode on disk. Restore-context parsing is checked on its own, and one reset test plants
 * legacy marker files and a status attribute to see which of them are removed.
 */
#include "remediation/task_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>

#include "base/fake_clock.h"
#include "file/xattr_metadata.h"
#include "remediation/task_reset.h"
#include "remediation/test_env.h"

namespace sv::remediation {
namespace {

using testing::BasesFrom;
using testing::TempDir;
using testing::WriteFile;

// Builds a command with only a task name and directives; it has no settings, so FileSettingsOf
// yields defaults.
commands::TaskObj Command(const char* name, std::vector<commands::Directive> ds) {
  commands::TaskObj t;
  t.task = name;
  t.directives = std::move(ds);
  return t;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((tmp_ / "home").c_str(), 0755);
    ::mkdir((tmp_ / "home/u").c_str(), 0755);
    file_ = tmp_ / "home/u/index.php";
    WriteFile(file_, "content", 0644);
    // Changing the owner to 1001 needs privileges, so the fixture expects to run as root.
    ASSERT_EQ(::chown(file_.c_str(), 1001, 1001), 0);
    // The single scan base is the home directory, so paths under it pass the base check and
    // /etc/passwd does not.
    bases_ = BasesFrom("base = " + tmp_.path() + "/home/\n");
    env_.clock = &clock_;
    // Captures this, so the provider returns bases_ as it stands when a handler runs.
    env_.scan_bases = [this] { return bases_; };
    env_.task_file_state = state_.Fn();
  }
  commands::Directive Target() {
    commands::Directive d;
    d.target.path = file_;
    return d;
  }
  struct stat Stat() {
    struct stat st {};
    EXPECT_EQ(::stat(file_.c_str(), &st), 0);
    return st;
  }

  TempDir tmp_;
  std::string file_;
  std::vector<SorvelConfig> bases_;
  testing::RealTargetState state_;
  FakeClock clock_;
  RemediationEnv env_;
};

TEST_F(LockTest, LockThenResetRestoresOwnership) {
  auto resp = HandleLock(Context(), env_, Command("lock", {Target()}));
  ASSERT_EQ(resp.items.size(), 1u);
  ASSERT_TRUE(resp.items[0].success) << resp.items[0].error << resp.items[0].context.error;
  struct stat st = Stat();
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(resp.items[0].file->status, "locked");
  EXPECT_EQ(resp.items[0].context.prior_uid, 1001u);
  EXPECT_EQ(resp.items[0].context.prior_gid, 1001u);
  EXPECT_EQ(resp.items[0].context.prior_mode, 0644u);

  // The second lock finds uid 0, gid 0 and mode 0400 on the opened file and refuses it.
  auto again = HandleLock(Context(), env_, Command("lock", {Target()}));
  EXPECT_FALSE(again.items[0].success);
  EXPECT_EQ(again.items[0].error, "cannot_lock");
  EXPECT_THAT(again.items[0].context.error,
              ::testing::HasSubstr("file is already uid 0 gid 0 mode 0400"));

  commands::Directive reset = Target();
  // 420 is decimal for octal 0644; the three values are the ones the first lock put in its item
  // context.
  reset.context = R"({"prior_uid":1001,"prior_gid":1001,"prior_mode":420})";
  auto r = HandleReset(Context(), env_, Command("reset", {reset}));
  ASSERT_TRUE(r.items[0].success) << r.items[0].error << r.items[0].context.error;
  st = Stat();
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_gid, 1001u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The reset sets status none first and then restores ownership, so both show in the item.
  EXPECT_EQ(r.items[0].file->status, "none");
  EXPECT_EQ(r.items[0].file->owner_id, 1001u);
}

TEST_F(LockTest, RefusalsChangeNothing) {
  RemediationEnv unprivileged = env_;
  // Only effective_uid differs; the scan bases and the state check are shared with env_.
  unprivileged.effective_uid = [] { return uid_t{1000}; };
  auto resp = HandleLock(Context(), unprivileged, Command("lock", {Target(), Target()}));
  ASSERT_EQ(resp.items.size(), 2u);
  for (const auto& item : resp.items) {
    EXPECT_EQ(item.error, "insufficient_privilege");
    EXPECT_THAT(item.context.error, ::testing::HasSubstr("lock requires a privileged agent"));
  }
  // Each case fails at a different step of HandleLock: the empty path at the first check,
  // /etc/passwd at the scan-base check, the relative path and the .. path at CheckTargetPath, and
  // the missing file at the target-state check.
  struct Case {
    std::string path;
    std::string code;
  } cases[] = {
      {"", "file_not_found"},
      {"/etc/passwd", "unknown_scanbase"},
      {"home/u/index.php", "invalid_path"},
      {tmp_.path() + "/home/u/../../../etc/passwd", "invalid_path"},
      {tmp_.path() + "/home/u/missing", "file_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    commands::Directive d;
    d.target.path = c.path;
    auto r = HandleLock(Context(), env_, Command("lock", {d}));
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].error, c.code);
  }
  // A symlink inside the base that points at the real file; the lock must fail and the target must
  // keep 1001 and 0644.
  const std::string link = tmp_ / "home/u/link.php";
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  commands::Directive d;
  d.target.path = link;
  auto r = HandleLock(Context(), env_, Command("lock", {d}));
  EXPECT_FALSE(r.items[0].success);
  struct stat st = Stat();
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(LockRestoreContext, Parsing) {
  struct Case {
    const char* raw;
    bool ok;
    bool present;
  } cases[] = {
      {"", true, false},
      {"null", true, false},
      {"{}", true, false},
      {R"({"prior_uid":1,"prior_gid":2,"prior_mode":420})", true, true},
      {R"({"prior_uid":1})", false, false},
      {R"({"prior_uid":-1,"prior_gid":2,"prior_mode":420})", false, false},
      {R"({"prior_uid":4294967296,"prior_gid":2,"prior_mode":420})", false, false},
      {"{not json", false, false},
  };
  // Empty text, null and {} all mean no restore; 4294967296 is one above the 32-bit maximum and -1
  // is not unsigned, so both are rejected, as are a lone prior_uid and broken JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = parseLockRestoreContext(c.raw);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().code, "invalid_restore_context");
    } else {
      EXPECT_EQ(r.value().has_value(), c.present);
    }
  }
  // The message for a partial context names all three keys.
  auto partial = parseLockRestoreContext(R"({"prior_uid":1001})");
  ASSERT_FALSE(partial.ok());
  EXPECT_THAT(partial.error().details,
              ::testing::HasSubstr("prior_uid, prior_gid, and prior_mode are all required"));
}

// The context is parsed before ResetStatus or any ownership change, so a bad context leaves the
// owner at 1001.
TEST_F(LockTest, ResetWithPartialContextFails) {
  commands::Directive reset = Target();
  reset.context = R"({"prior_uid":1001})";
  auto r = HandleReset(Context(), env_, Command("reset", {reset}));
  EXPECT_EQ(r.items[0].error, "invalid_restore_context");
  EXPECT_EQ(Stat().st_uid, 1001u);
}

// A reset to status "none" clears what older agents left for the file: the status attribute and
// the "log" and "block" marker files below the agent directory; other files' markers stay.
TEST_F(LockTest, ResetRemovesLegacyStatusAndMarkerFiles) {
  const std::string agent_dir = tmp_ / "agent";
  env_.agent_dir = agent_dir;
  auto plant = [](const std::string& marker) {
    std::filesystem::create_directories(std::filesystem::path(marker).parent_path());
    WriteFile(marker, "");
  };
  // Markers are keyed by kind and by encoded file path; the .bak marker belongs to another file
  // and must survive the reset.
  const std::string log_marker = file::GetEncodedPath(agent_dir, "log", file_);
  const std::string block_marker = file::GetEncodedPath(agent_dir, "block", file_);
  const std::string other_marker = file::GetEncodedPath(agent_dir, "log", file_ + ".bak");
  plant(log_marker);
  plant(block_marker);
  plant(other_marker);
  // 11 is the length of "quarantined" without a terminator.
  ASSERT_EQ(::lsetxattr(file_.c_str(), "user.security.s.status", "quarantined", 11, 0), 0);

  auto r = HandleReset(Context(), env_, Command("reset", {Target()}));
  ASSERT_EQ(r.items.size(), 1u);
  ASSERT_TRUE(r.items[0].success) << r.items[0].error << " " << r.items[0].context.error;
  EXPECT_EQ(r.items[0].file->status, "none");
  EXPECT_FALSE(testing::Exists(log_marker));
  EXPECT_FALSE(testing::Exists(block_marker));
  EXPECT_TRUE(testing::Exists(other_marker));
  char buf[32];
  // A negative result means the status attribute is gone.
  EXPECT_LT(::lgetxattr(file_.c_str(), "user.security.s.status", buf, sizeof buf), 0);

  // Nothing left to remove is no error; a marker that cannot be removed is.
  EXPECT_TRUE(HandleReset(Context(), env_, Command("reset", {Target()})).items[0].success);
  // A non-empty directory at the block marker's path makes its removal fail, which reset reports
  // as file_delete_error.
  ASSERT_EQ(::mkdir(block_marker.c_str(), 0755), 0);
  WriteFile(block_marker + "/x", "");
  auto stuck = HandleReset(Context(), env_, Command("reset", {Target()}));
  EXPECT_FALSE(stuck.items[0].success);
  EXPECT_EQ(stuck.items[0].error, "file_delete_error");
}

}  // namespace
}  // namespace sv::remediation
