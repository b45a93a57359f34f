/*
 * Runs ListCronFiles against a real temporary tree. It checks nested files, file and directory
 * links, the depth limit, trailing-slash and absent roots, and that files beyond the count cap are
 * counted in left_out.
 */
#include "diagnostics/cron_files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "gtest/gtest.h"

namespace sv::diagnostics {
namespace {

TEST(CronFilesTest, WalksNestedDirectoriesWithoutFollowingLinks) {
  std::string tmpl = ::testing::TempDir() + "cron_XXXXXX";
  // mkdtemp fills in the XXXXXX in place and creates a unique directory.
  const std::string root = ::mkdtemp(tmpl.data());
  auto write = [&](const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << content;
  };
  write("cron.d/php", "*/5 * * * * root php /x.php\n");
  write("spool/crontabs/alice", "@daily backup\n");
  write("outside/secret", "not a cron file\n");
  // A link pointing outside the roots must be listed with failure text, never with its target's
  // contents.
  std::filesystem::create_symlink(root + "/outside/secret", root + "/cron.d/link");
  std::filesystem::create_directory_symlink(root + "/outside", root + "/cron.d/dirlink");
  // Deeper than ten levels below the root is not listed.
  std::string deep = "spool";
  // With spool at depth 1, d8 is at depth 10: its file is listed, but d9 is not entered, so
  // too-deep in d10 is never reached.
  for (int i = 0; i < 11; ++i) deep += "/d" + std::to_string(i);
  write(deep + "/too-deep", "x\n");
  write("spool/d0/d1/d2/d3/d4/d5/d6/d7/d8/shallow-enough", "y\n");

  // The trailing slash on the spool root checks path joining, and the absent root must be skipped
  // without affecting the others.
  CronFiles got =
      ListCronFiles(RealFileSystem(), {root + "/cron.d", root + "/spool/", root + "/absent"});
  std::map<std::string, std::string> by_path;
  for (const CronFile& f : got.files) by_path[f.path] = f.contents;
  EXPECT_EQ(by_path[root + "/cron.d/php"], "*/5 * * * * root php /x.php\n");
  EXPECT_EQ(by_path[root + "/spool/crontabs/alice"], "@daily backup\n");
  ASSERT_TRUE(by_path.count(root + "/cron.d/link"));
  EXPECT_EQ(by_path[root + "/cron.d/link"].rfind("failed to read file:", 0), 0u);
  EXPECT_EQ(by_path[root + "/cron.d/link"].find("not a cron file"), std::string::npos);
  // The directory link is listed as a file that cannot be read, never walked.
  EXPECT_EQ(by_path.count(root + "/cron.d/dirlink/secret"), 0u);
  EXPECT_EQ(by_path.count(root + "/" + deep + "/too-deep"), 0u);
  EXPECT_EQ(by_path.count(root + "/spool/d0/d1/d2/d3/d4/d5/d6/d7/d8/shallow-enough"), 1u);
  EXPECT_EQ(got.left_out, 0u);
  std::filesystem::remove_all(root);
}

TEST(CronFilesTest, FileCountIsCapped) {
  std::string tmpl = ::testing::TempDir() + "cronmany_XXXXXX";
  const std::string root = ::mkdtemp(tmpl.data());
  // Five files beyond the cap: exactly kCronMaxFiles are listed and the five extra are only
  // counted.
  for (size_t i = 0; i < kCronMaxFiles + 5; ++i) {
    std::ofstream(root + "/f" + std::to_string(i)) << "x";
  }
  CronFiles got = ListCronFiles(RealFileSystem(), {root});
  EXPECT_EQ(got.files.size(), kCronMaxFiles);
  EXPECT_EQ(got.left_out, 5u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace sv::diagnostics
