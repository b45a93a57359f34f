/*
 * Checks lexical path cleaning, scan-base membership and pattern expansion. Base parses a config
 * text and takes its first scan base. A case table walks each piece and exclusion rule, and
 * expansion runs over a temporary tree that includes a symlink.
 */
#include "scan/scan_bases.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace sv::scan {
namespace {

SorvelConfig Base(const std::string& text) {
  // The reader's callback answers true for any path it is given.
  ConfigReader reader(ConfigReaderOptions{[](const std::string&) { return true; }});
  auto r = reader.Parse("/cfg/agent.conf", "client_id=a\nclient_secret=b\n" + text);
  EXPECT_TRUE(r.ok());
  return r.value().scan_bases.at(0);
}

TEST(CleanPathTest, ResolvesDotsLexically) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/www", "/home/u/www"},
      {"/home//u/./www/", "/home/u/www"},
      {"/home/u/../../etc", "/etc"},
      {"/../..", "/"},
      {"", "/"},
      {"home/u", "/home/u"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
  // A ".." inside a directory path still keeps the trailing slash.
  EXPECT_EQ(CleanDirPath("/home/u/../v/"), "/home/v/");
  EXPECT_EQ(CleanDirPath("/"), "/");
}

TEST(DirInScanBaseTest, PiecesUsersAndExclusions) {
  const SorvelConfig b = Base(
      "base = /home/(.*)/public_html/\n"
      "exclude_users = ^nobody$\n"
      "exclude_dirs = ^tmp\n"
      "exclude_dirs = cache\n");
  struct Case {
    const char* dir;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/home/alice/public_html/", true},
      {"/home/alice/public_html/wp/", true},
      {"/home/alice/", false},                       // shallower than the base
      {"/home/alice/private/", false},               // literal piece differs
      {"/home/nobody/public_html/", false},          // excluded user
      {"/home/alice/public_html/tmpfiles/", false},  // "^tmp" on the first segment below
      {"/home/alice/public_html/wp/cache/", false},  // "cache" anywhere below
      {"/home/alice/public_html/../../../etc/", false},
      {"/srv/alice/public_html/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(DirInScanBase(b, c.dir) != nullptr, c.inside);
  }
}

TEST(GetAllValidDirsTest, ExpandsPatternsOverRealDirectories) {
  char tmpl[] = "/tmp/sv_bases_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  namespace fs = std::filesystem;
  fs::create_directories(root + "/home/alice/www");
  fs::create_directories(root + "/home/bob/www");
  fs::create_directories(root + "/home/carol");  // no www
  fs::create_directories(root + "/elsewhere/www");
  // The link leads to a directory that holds www, but with follow_links false it is never treated
  // as a directory.
  fs::create_symlink(root + "/elsewhere", root + "/home/mallory");  // never followed

  auto dirs = GetAllValidDirs("/", root + "/home/(.*)/www/", false);
  std::vector<std::string> got;
  for (const auto& d : dirs) {
    got.push_back(d.directory);
    EXPECT_EQ(d.base_depth, 0);
  }
  // Sorted because readdir returns entries in no fixed order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{root + "/home/alice/www/", root + "/home/bob/www/"}));

  // "^[ab]" matches alice and bob but not carol; the regex as the last piece gives base_depth 1.
  auto users = GetAllValidDirs("/", root + "/home/(^[ab])/", false);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].base_depth, 1);

  // A missing literal piece stops the expansion with no result.
  EXPECT_TRUE(GetAllValidDirs("/", root + "/missing/(.*)/", false).empty());
  // The prefix equals the pattern, so the shortcut returns it with a trailing slash.
  auto same = GetAllValidDirs(root, root, false);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].directory, root + "/");
  fs::remove_all(root);
}

}  // namespace
}  // namespace sv::scan
