/*
 * Tests the target-state function from MakeTaskFileStateFn, through the RealTargetState helper, on
 * a 13-byte file owned by uid 1001 and gid 1002. The cases check owner, size and hash matching,
 * including hashes given in upper case. They check that links (the name itself, a dangling one, or
 * a parent directory), non-regular files and missing files are refused, and that nothing from a
 * link's target leaks into the result. They also check that the first read leaves a record that
 * the next check reports as prior, and that NoTaskFileState fails every file.
 */
#include "remediation/target_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <optional>

#include "remediation/test_env.h"

namespace sv::remediation {
namespace {

using testing::RealTargetState;
using testing::TempDir;
using testing::WriteFile;

// Turns the oracle's hash into upper case, so the check must compare digests without regard to
// case.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class TargetStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((tmp_ / "site").c_str(), 0755);
    // The content "<?php evil();" is 13 bytes, which is the size the cases expect.
    file_ = tmp_ / "site/index.php";
    WriteFile(file_, "<?php evil();", 0640);
    ASSERT_EQ(::chown(file_.c_str(), 1001, 1002), 0) << "needs root";
    sha_ = testing::Sha256Oracle(file_);
  }

  TempDir tmp_;
  RealTargetState state_;
  std::string file_;
  std::string sha_;
};

TEST_F(TargetStateTest, IdentityChecks) {
  struct Case {
    const char* name;
    std::optional<uint32_t> uid;
    int64_t size;
    std::string sha256;
    std::string code;  // empty: admitted
  } cases[] = {
      {"nothing expected", {}, 0, "", ""},
      {"owner, size and hash match", 1001u, 13, sha_, ""},
      {"hash in upper case", {}, 0, Upper(sha_), ""},
      {"other owner", 1003u, 0, "", "non_matching_user"},
      {"root as owner", 0u, 0, "", "non_matching_user"},
      {"other size", {}, 12, "", "non_matching_size"},
      {"other hash", {}, 0, std::string(64, 'a'), "non_matching_sha256"},
      {"right owner, other hash", 1001u, 13, std::string(64, 'b'), "non_matching_sha256"},
  };
  const TaskFileStateFn check = state_.Fn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commands::TaskFile t;
    t.path = file_;
    t.uid = c.uid;
    t.size = c.size;
    t.sha256 = c.sha256;
    TargetState s = check(Context(), file_, t);
    if (c.code.empty()) {
      ASSERT_TRUE(s.status.ok()) << s.status.code() << " " << s.status.error().details;
    } else {
      ASSERT_FALSE(s.status.ok());
      EXPECT_EQ(s.status.code(), c.code);
    }
    // CheckNoFollow also runs after a hash mismatch, so the record still describes the named file
    // with its true hash, inode and device.
    if (c.code.empty() || c.code == "non_matching_sha256") {
      // The record is the file's: a hash mismatch still reports what the file holds, which the
      // clean command compares with its source.
      struct stat st;
      ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
      EXPECT_EQ(s.current.path, file_);
      EXPECT_EQ(s.current.hash.sha256, sha_);
      EXPECT_EQ(s.current.size, 13);
      EXPECT_EQ(s.current.owner_id, 1001u);
      EXPECT_EQ(s.current.group_id, 1002u);
      EXPECT_EQ(s.current.inode, st.st_ino);
      EXPECT_EQ(s.current.dev, st.st_dev);
    }
  }
}

TEST_F(TargetStateTest, LinksOtherTypesAndMissingFilesAreRefused) {
  const std::string site = tmp_ / "site";
  ASSERT_EQ(::symlink(file_.c_str(), (site + "/link.php").c_str()), 0);
  // The dangling link fails the link-following check as missing; the later lstat of the name then
  // turns this into file_is_symlink.
  ASSERT_EQ(::symlink("/nonexistent/target", (site + "/dangling.php").c_str()), 0);
  ASSERT_EQ(::symlink(site.c_str(), (tmp_ / "linked-site").c_str()), 0);
  ASSERT_EQ(::mkdir((site + "/dir.php").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((site + "/fifo.php").c_str(), 0644), 0);
  struct Case {
    std::string path;
    std::optional<uint32_t> uid;
    std::string code;
  } cases[] = {
      {site + "/link.php", {}, "file_is_symlink"},
      // The owner check stats the link itself; it is still refused as a link.
      {site + "/link.php", 1001u, "file_is_symlink"},
      {site + "/dangling.php", {}, "file_is_symlink"},
      {tmp_ / "linked-site/index.php", {}, "parent_is_symlink"},
      {tmp_ / "linked-site/index.php", 1001u, "parent_is_symlink"},
      {site + "/dir.php", {}, "file_not_regular"},
      {site + "/fifo.php", {}, "file_not_regular"},  // and never blocks on the pipe
      {site + "/missing.php", {}, "file_not_found"},
      {tmp_ / "nosuchdir/index.php", {}, "directory_not_found"},
  };
  const TaskFileStateFn check = state_.Fn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.uid ? " with uid" : ""));
    commands::TaskFile t;
    t.path = c.path;
    t.uid = c.uid;
    TargetState s = check(Context(), c.path, t);
    ASSERT_FALSE(s.status.ok());
    EXPECT_EQ(s.status.code(), c.code) << s.status.error().details;
    // On any symlink code the record and the prior are cleared, so the hash is empty and the prior
    // is null.
    if (c.code.find("symlink") != std::string::npos) {
      // Nothing of the link's target is reported as the named file.
      EXPECT_TRUE(s.current.hash.sha256.empty());
      EXPECT_EQ(s.prior, nullptr);
    }
  }
}

TEST_F(TargetStateTest, RecordAndPriorFromTheMetadataAttribute) {
  const TaskFileStateFn check = state_.Fn();
  TargetState first = check(Context(), file_, {});
  ASSERT_TRUE(first.status.ok()) << first.status.error().details;
  // The first check reads the content itself; a record it builds is then written back to the
  // file's attribute.
  EXPECT_FALSE(first.current.context.from_cache);
  // The first read left a record on the file; the next check starts from it.
  TargetState second = check(Context(), file_, {});
  ASSERT_TRUE(second.status.ok());
  // The second check starts from the attribute the first one left, and reports it as prior.
  ASSERT_NE(second.prior, nullptr);
  EXPECT_EQ(second.prior->hash.sha256, sha_);
  EXPECT_EQ(second.current.hash.sha256, sha_);

  // With a mismatch, a prior record that says the same as the file is not repeated.
  commands::TaskFile other;
  other.sha256 = std::string(64, 'c');
  TargetState mismatch = check(Context(), file_, other);
  EXPECT_EQ(mismatch.status.code(), "non_matching_sha256");
  // When the prior record matches the file's current content, it is not returned as prior on a
  // mismatch.
  EXPECT_EQ(mismatch.prior, nullptr);
}

TEST(TargetStateWithoutCheck, EveryFileFails) {
  TargetState s = NoTaskFileState(Context(), "/etc/hostname", {});
  EXPECT_FALSE(s.status.ok());
  // Without a real check, every path fails and the record stays empty.
  EXPECT_TRUE(s.current.IsEmpty());
}

}  // namespace
}  // namespace sv::remediation
