/*
 * Exercises EvaluateFileFlags on files in a fresh temporary directory: which patterns match, the
 * 10,000-byte read limit and the zero padding, and the refusal code for an empty file, a link, a
 * pipe, a replaced file and a missing path.
 */
#include "scan/file_flags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace sv::scan {
namespace {

class FileFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv_flags_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tests_["eval"] = std::make_shared<RE2>("eval\\(");
    tests_["tail"] = std::make_shared<RE2>("TAIL");
    // Matches x followed by a NUL byte, which a file ending in x only gets from the buffer's zero
    // padding.
    tests_["zero"] = std::make_shared<RE2>("x\\x00");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // lstat describes the path itself, not a link target; a missing path gives nullopt, so no
  // identity is passed.
  static std::optional<FileIdentity> IdentityOfPath(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return IdentityOf(st);
  }

  std::string dir_;
  FileFlagTests tests_;
};

TEST_F(FileFlagsTest, PatternsSeeTheFirstTenThousandBytesOnly) {
  struct Case {
    const char* name;
    std::string content;
    std::map<std::string, bool> want;
  };
  // The second case puts TAIL and eval( right after exactly kFileFlagsReadSize bytes, so neither
  // falls inside the read.
  const std::vector<Case> cases = {
      {"match", "<?php eval($x); TAIL", {{"eval", true}, {"tail", true}, {"zero", false}}},
      {"beyond the read",
       std::string(kFileFlagsReadSize, 'a') + "TAIL eval(",
       {{"eval", false}, {"tail", false}, {"zero", false}}},
      // A short file is matched with the zero padding of the buffer behind it.
      {"padding", "ends with x", {{"eval", false}, {"tail", false}, {"zero", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Write("f.php", c.content);
    // Every case rewrites f.php, and its identity is taken after the write, so it matches the file
    // being read.
    auto r = EvaluateFileFlags(p, tests_, IdentityOfPath(p));
    ASSERT_TRUE(r.ok()) << r.error().details;
    EXPECT_EQ(r.value(), c.want);
  }
}

TEST_F(FileFlagsTest, RefusesWhatIsNotTheAdmittedRegularFile) {
  const std::string target = Write("target.php", "eval(");
  const std::string empty = Write("empty.php", "");
  const std::string link = dir_ + "/link.php";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo.php";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);  // nobody writes: a blocking open would hang
  const std::string swapped = Write("swapped.php", "eval(");
  // The identity is taken before the file is deleted and recreated under the same name, so the new
  // inode differs from the admitted one.
  const auto admitted = IdentityOfPath(swapped);
  ASSERT_EQ(::unlink(swapped.c_str()), 0);
  Write("keep.php", "");  // keeps the freed inode from being reused at once
  Write("swapped.php", "eval(");
  struct Case {
    const char* name;
    std::string path;
    std::optional<FileIdentity> admitted;
    const char* code;
  };
  // Only the empty file gets through the open to the read, where zero bytes give file_read_error;
  // the others fail while opening.
  const std::vector<Case> cases = {
      {"empty file", empty, IdentityOfPath(empty), "file_read_error"},
      {"symbolic link", link, std::nullopt, "file_is_symlink"},
      {"named pipe", fifo, std::nullopt, "file_not_regular"},
      {"replaced after admission", swapped, admitted, "file_race_detected"},
      {"missing", dir_ + "/gone.php", std::nullopt, "file_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EvaluateFileFlags(c.path, tests_, c.admitted);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code) << r.error().details;
  }
  // Without patterns nothing is opened.
  auto none = EvaluateFileFlags(dir_ + "/gone.php", {}, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

}  // namespace
}  // namespace sv::scan
