/*
 * Tests ScanFileLines on a temporary file: lines split across buffer refills, stopping on request,
 * failing on or skipping overlong lines, and dropping header lines. Each case rewrites the one
 * file and scans it again.
 */
#include "os/line_scanner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace sv {
namespace {

// SetUp creates an empty file through mkstemp, TearDown removes it, and Write replaces its whole
// content.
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

// With a buffer of 8, a seven-byte line plus its newline fills the buffer exactly and still counts
// as fitting.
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
  // The callback returns true only for the first line, so the scan stops after the second, with
  // seen at 2.
  SysResult<LineScanResult> stopped =
      ScanFileLines(path_, 64, [&](std::string_view) { return ++seen < 2; });
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped.value().stopped);
  EXPECT_EQ(seen, 2);

  // With a buffer of 32, the 100-byte line fails the scan: "short" has already been handed over
  // and "never" is not read.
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

  // A file that cannot be opened fails the call itself with op "open", instead of setting failed
  // in the result.
  SysResult<LineScanResult> missing =
      ScanFileLines(path_ + ".none", 32, [](std::string_view) { return true; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().op, "open");
}

// The reader of the kernel's TCP tables skips a header line and any overlong line, keeping on
// with the lines after it, wherever the overlong line falls.
TEST_F(LineScannerTest, SkipsHeaderAndOverlongLinesWhenAskedAndKeepsReading) {
  const std::string longer(9, 'x');  // does not fit 8 bytes with its newline
  // In the middle case, after head and a, nine x bytes fill the buffer and are dropped, and the
  // newline after them ends one skipped line before b. Two x runs with no newline between them
  // form one overlong line, so three runs on two lines give two skipped.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
    size_t skipped;
  } cases[] = {
      {"an overlong line in the middle", "head\na\n" + longer + "\nb\n", {"a", "b"}, 1},
      {"a line filling the buffer exactly", "head\n1234567\n", {"1234567"}, 0},
      {"a last line without newline that fits", "head\n1234567", {"1234567"}, 0},
      {"an overlong last line without newline", "head\na\n" + longer, {"a"}, 1},
      {"an overlong header", longer + "\na\n", {"a"}, 0},
      {"several overlong lines in a row",
       "h\n" + longer + longer + "\n" + longer + "\nz",
       {"z"},
       2},
      {"only a header", "head\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    // Every case uses a buffer of 8, skips overlong lines and drops one header line.
    LineScanOptions options;
    options.buffer_size = 8;
    options.skip_overlong = true;
    options.header_lines = 1;
    std::vector<std::string> got;
    SysResult<LineScanResult> r = ScanFileLines(path_, options, [&](std::string_view line) {
      got.emplace_back(line);
      return true;
    });
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().failed);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(r.value().lines, c.lines.size());
    // An overlong header is dropped as the header and is not counted as skipped.
    EXPECT_EQ(r.value().skipped, c.skipped);
  }
}

}  // namespace
}  // namespace sv
