/*
 * Tests tail and whole-file line reading on files written into a temporary directory made for each
 * test. They cover line order across 512-byte block boundaries, files with and without a final
 * line end, the byte cap and the truncated flag, refusal of FIFOs and directories without
 * blocking, and a /proc file whose size reads as 0.
 */
#include "os/text_file_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sv::os {
namespace {

class TextFileLinesTest : public ::testing::Test {
 protected:
  TextFileLinesTest() {
    std::string tmpl = ::testing::TempDir() + "text_lines_XXXXXX";
    // mkdtemp fills in the XXXXXX in place and returns the same buffer; the destructor removes the
    // whole tree.
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TextFileLinesTest() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

std::string Numbered(int count, size_t width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = "line-" + std::to_string(i);
    // resize pads with 'x' to exactly width bytes, so each line takes width plus one byte with its
    // line end.
    line.resize(width, 'x');
    out += line + "\n";
  }
  return out;
}

TEST_F(TextFileLinesTest, LastLinesInFileOrderAcrossBlockBoundaries) {
  struct Case {
    const char* name;
    std::string content;
    size_t n;
    std::vector<std::string> want;
  };
  std::string long_line(1300, 'L');  // spans three 512-byte blocks
  std::vector<Case> cases = {
      {"empty file", "", 5, {}},
      {"trailing line end", "a\nb\nc\n", 2, {"b", "c"}},
      {"no trailing line end", "a\nb\nc", 2, {"b", "c"}},
      {"fewer lines than asked", "a\nb\n", 10, {"a", "b"}},
      {"empty lines kept", "a\n\nb\n", 3, {"a", "", "b"}},
      {"only a line end", "\n", 3, {}},
      {"line longer than a block", "first\n" + long_line + "\nlast\n", 2, {long_line, "last"}},
      {"line longer than a block is first", long_line + "\nz", 5, {long_line, "z"}},
      {"zero asked", "a\nb\n", 0, {}},
  };
  // Lines that end exactly on block boundaries: 64 lines of 63 bytes + line end = 8 per block.
  std::string aligned = Numbered(64, 63);
  std::vector<std::string> last10;
  for (int i = 54; i < 64; ++i) {
    std::string l = "line-" + std::to_string(i);
    l.resize(63, 'x');
    last10.push_back(l);
  }
  cases.push_back({"lines on block boundaries", aligned, 10, last10});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 1 MiB cap exceeds every case, so none may report truncated.
    auto got = ReadLastLines(Write("f", c.content), c.n, 1 << 20);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got.value().lines, c.want);
    EXPECT_FALSE(got.value().truncated);
  }
}

TEST_F(TextFileLinesTest, ByteCapBoundsTheTailAndDropsTheCutLine) {
  // The 1024-byte cap reaches only the end of the file: "short" is whole, but the 5000-byte line
  // starts before the cap and is dropped.
  std::string path = Write("big", std::string(5000, 'a') + "\nshort\n");
  auto got = ReadLastLines(path, 10, 1024);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().lines, std::vector<std::string>{"short"});
  EXPECT_TRUE(got.value().truncated);
}

TEST_F(TextFileLinesTest, FifoAndDirectoryAreRefusedWithoutBlocking) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir_}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    auto tail = ReadLastLines(path, 5, 1024);
    auto whole = ReadTextLines(path, 1024);
    EXPECT_FALSE(tail.ok());
    EXPECT_FALSE(whole.ok());
    // A non-blocking open of a FIFO with no writer returns at once, so both calls must fail within
    // two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  auto missing = ReadTextLines(dir_ + "/none", 1024);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("no such file"), std::string::npos);
}

TEST_F(TextFileLinesTest, TextLinesSkipEmptyLinesReadProcFilesAndStopAtTheCap) {
  auto got = ReadTextLines(Write("t", "a\n\n  \nb\nc"), 1 << 20);
  ASSERT_TRUE(got.ok());
  // Only empty lines are dropped: a line of spaces is kept, and the final "c" without a line end
  // counts.
  EXPECT_EQ(got.value().lines, (std::vector<std::string>{"a", "  ", "b", "c"}));
  EXPECT_FALSE(got.value().truncated);

  // A /proc file reports size 0 but has content.
  auto status = ReadTextLines("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok());
  ASSERT_FALSE(status.value().lines.empty());
  EXPECT_EQ(status.value().lines.front().rfind("Name:", 0), 0u);

  // A cap of 9 ends at "one\ntwo\nt". The probe byte finds more data, so truncated is set and the
  // cut "t" is dropped.
  auto capped = ReadTextLines(Write("c", "one\ntwo\nthree\n"), 9);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped.value().lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(capped.value().truncated);
  // Eight bytes are the whole file, so the probe reads end of file and truncated stays false.
  auto exact = ReadTextLines(Write("e", "one\ntwo\n"), 8);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact.value().lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(exact.value().truncated);
}

}  // namespace
}  // namespace sv::os
