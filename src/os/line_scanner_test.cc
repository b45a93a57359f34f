#include "os/line_scanner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace sv {
namespace {

class LineScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sv_line_scanner.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::string path_;
};

TEST_F(LineScannerTest, HandsOverEveryLineAcrossBufferRefills) {
  struct Case {
    const char* name;
    std::string text;
    size_t buffer;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty file", "", 8, {}},
      {"lines across refills", "alpha\nbeta\ngamma\n", 8, {"alpha", "beta", "gamma"}},
      {"a last line without newline", "one\ntwo", 8, {"one", "two"}},
      {"blank lines", "\n\nx\n", 4, {"", "", "x"}},
      {"a line exactly one short of the buffer", "1234567\nab\n", 8, {"1234567", "ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    std::vector<std::string> got;
    SysResult<LineScanResult> r = ScanFileLines(path_, c.buffer, [&](std::string_view line) {
      got.emplace_back(line);
      return true;
    });
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().failed);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(r.value().lines, c.lines.size());
  }
}

TEST_F(LineScannerTest, StopsOnRequestAndFailsOnAnOverlongLineKeepingWhatCameBefore) {
  Write("a\nb\nc\n");
  int seen = 0;
  SysResult<LineScanResult> stopped =
      ScanFileLines(path_, 64, [&](std::string_view) { return ++seen < 2; });
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped.value().stopped);
  EXPECT_EQ(seen, 2);

  Write("short\n" + std::string(100, 'x') + "\nnever\n");
  std::vector<std::string> got;
  SysResult<LineScanResult> overlong = ScanFileLines(path_, 32, [&](std::string_view line) {
    got.emplace_back(line);
    return true;
  });
  ASSERT_TRUE(overlong.ok());
  EXPECT_TRUE(overlong.value().failed);
  EXPECT_EQ(got, std::vector<std::string>{"short"});
  EXPECT_NE(overlong.value().error.Message().find("line longer than 32 bytes"), std::string::npos);

  SysResult<LineScanResult> missing =
      ScanFileLines(path_ + ".none", 32, [](std::string_view) { return true; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().op, "open");
}

}  // namespace
}  // namespace sv
