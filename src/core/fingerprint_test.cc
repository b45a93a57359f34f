/*
 * Tests GetFingerprint, which returns the 16 bytes stored at a path as they are, or generates a
 * fresh value and tries to store it when the content is any other length. Each fixture test works
 * in a new mkdtemp directory that TearDown removes, with path_ naming the fingerprint file inside
 * it. The fault cases wrap RealFileSystem in FaultyFileSystem and inject one error, crash or short
 * write per run, then check that the earlier file survives untouched. The last test checks the
 * generator's alphabet and spread without touching the file system.
 */
#include "core/fingerprint.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testing/faulty_file_system.h"

namespace sv {
namespace {

class FingerprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv-fp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/.sorvelfp";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A generated value is 16 characters from a-h and 0-8, a 17-symbol alphabet; stored content that
  // GetFingerprint keeps as it is need not pass this check.
  static void ExpectWellFormed(const std::string& fp) {
    ASSERT_EQ(fp.size(), 16u);
    for (char c : fp) {
      EXPECT_TRUE((c >= 'a' && c <= 'h') || (c >= '0' && c <= '8')) << c;
    }
  }
  std::string dir_, path_;
};

TEST_F(FingerprintTest, NewFileHasModeAndContent) {
  // Setting the umask to 022 pins the expected mode, and it is restored straight after the call so
  // later tests see the process's usual mask.
  mode_t old = ::umask(022);
  std::string fp = GetFingerprint(RealFileSystem(), path_);
  ::umask(old);
  ExpectWellFormed(fp);
  EXPECT_EQ(Read(path_), fp);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);                    // 0666 less the umask
  EXPECT_EQ(GetFingerprint(RealFileSystem(), path_), fp);  // stable once stored
}

TEST_F(FingerprintTest, ExistingContentRules) {
  struct Case {
    std::string content;
    bool kept;
  } cases[] = {
      {"abcdefgh01234567", true},
      {std::string("\x01\xff!~ zz 99 \0\n\t..", 16), true},  // any 16 bytes are used as they are
      {"abcdefgh01234567\n", false},                         // 17 bytes: replaced
      {"abc", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The trace shows the size rather than the content because the second case holds binary bytes,
    // including a zero byte.
    SCOPED_TRACE(c.content.size());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
    std::string fp = GetFingerprint(RealFileSystem(), path_);
    if (c.kept) {
      EXPECT_EQ(fp, c.content);
    } else {
      ExpectWellFormed(fp);
      EXPECT_EQ(Read(path_), fp);
    }
  }
}

TEST_F(FingerprintTest, UnwritableLocationStillGivesFreshFingerprints) {
  // The parent directory is never created, so every store fails; each call must still generate a
  // value rather than reuse an earlier one, and no file may appear.
  std::string nowhere = dir_ + "/missing-dir/.sorvelfp";
  std::string a = GetFingerprint(RealFileSystem(), nowhere);
  std::string b = GetFingerprint(RealFileSystem(), nowhere);
  ExpectWellFormed(a);
  ExpectWellFormed(b);
  EXPECT_NE(a, b);
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

TEST_F(FingerprintTest, SymlinkIsNotFollowed) {
  std::string target = dir_ + "/target";
  std::ofstream(target) << "keep me";
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  std::string fp = GetFingerprint(RealFileSystem(), path_);
  ExpectWellFormed(fp);
  // The target holds 7 bytes, so reading through the link would count as bad content and lead to a
  // rewrite; an unchanged target shows the link itself was what got handled.
  EXPECT_EQ(Read(target), "keep me");
}

// Every fault while replacing a bad file leaves the old file as it was, with no temporary file
// beside it (a crash leaves its temporary file, as a dead process would); the run still gets a
// well-formed fingerprint. A file that cannot be read is never replaced.
TEST_F(FingerprintTest, FaultsKeepThePreviousFile) {
  using ::sv::testing::FsFault;
  using ::sv::testing::FsOp;
  struct Case {
    const char* name;
    std::string before;
    FsFault fault;
    bool leaves_temporary;
  } cases[] = {
      {"disk full on write", "abc", FsFault::Error(FsOp::kWrite, ".sorvelfp", ENOSPC), false},
      {"EIO on sync", "abc", FsFault::Error(FsOp::kFsync, ".sorvelfp", EIO), false},
      {"EINTR on write", "abc", FsFault::Error(FsOp::kWrite, ".sorvelfp", EINTR), false},
      {"rename refused", "abc", FsFault::Error(FsOp::kRename, ".sorvelfp", EIO), false},
      {"crash before rename", "abc", FsFault::Crash(FsOp::kRename, ".sorvelfp"), true},
      {"EIO reading a good file", "abcdefgh01234567", FsFault::Error(FsOp::kRead, ".sorvelfp", EIO),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is rebuilt for each case, so a temporary file left by the crash case does not
    // raise the next case's entry count.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(path_, std::ios::binary) << c.before;
    ::sv::testing::FaultyFileSystem fs(RealFileSystem());
    fs.Inject(c.fault);
    ExpectWellFormed(GetFingerprint(fs, path_));
    // Exactly one firing shows the fault was reached on this path and not skipped.
    EXPECT_EQ(fs.fired(), 1);
    EXPECT_EQ(Read(path_), c.before);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
    // One entry is the fingerprint file alone; the crash case adds its leftover temporary file.
    EXPECT_EQ(entries, c.leaves_temporary ? 2u : 1u);
  }
}

TEST_F(FingerprintTest, ShortWritesStillStoreTheWholeFingerprint) {
  ::sv::testing::FaultyFileSystem fs(RealFileSystem());
  fs.Inject(::sv::testing::FsFault::Short(::sv::testing::FsOp::kWrite, 3));
  std::string fp = GetFingerprint(fs, path_);
  // The fault fires three times and the file still ends up holding the whole value, so partial
  // writes must be continued until every byte is out.
  EXPECT_EQ(fs.fired(), 3);
  EXPECT_EQ(Read(path_), fp);
}

TEST(GenerateFingerprint, UsesEveryCharacterOfTheAlphabetEvenly) {
  std::map<char, int> counts;
  constexpr int kDraws = 2000;
  for (int i = 0; i < kDraws; ++i) {
    for (char c : GenerateFingerprint(16)) ++counts[c];
  }
  ASSERT_EQ(counts.size(), 17u);
  EXPECT_EQ(counts.count('9'), 0u);
  // 2000 draws of 16 characters give 32000 characters, about 1882.35 per symbol; the 15% margin
  // accepts counts from about 1600 to 2165.
  const double expected = kDraws * 16 / 17.0;  // ~1882 each
  for (auto [c, n] : counts) {
    EXPECT_NEAR(n, expected, expected * 0.15) << c;
  }
  EXPECT_EQ(GenerateFingerprint(5).size(), 5u);
  EXPECT_TRUE(GenerateFingerprint(0).empty());
}

}  // namespace
}  // namespace sv
