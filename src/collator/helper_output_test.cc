/*
 * Checks the helper-output pieces with table-driven cases. LineSplitter must give the same lines
 * and the same overflow flag under every chunking, and must stop for good once the callback
 * declines. Both line parsers are checked on edge inputs. PrefixSuffixSaver is compared, across
 * lengths and chunk sizes, with a string built directly from its definition.
 */
#include "collator/helper_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sv::collator {
namespace {

// Feeding stops once Feed returns false, and Finish is called only while still going. This mirrors
// the rule that a stopped splitter takes no further input.
std::vector<std::string> SplitInChunks(const std::string& text, size_t chunk, size_t max_line,
                                       bool* overlong) {
  LineSplitter s(max_line);
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  bool go_on = true;
  // The last slice may be shorter, because substr clips it. Any chunk longer than the text
  // delivers everything in one Feed.
  for (size_t i = 0; i < text.size() && go_on; i += chunk) {
    go_on = s.Feed(std::string_view(text).substr(i, chunk), on_line);
  }
  if (go_on) s.Finish(on_line);
  *overlong = s.overlong();
  return lines;
}

TEST(LineSplitterTest, SameLinesWhateverTheChunking) {
  struct Case {
    std::string name;
    std::string text;
    size_t max_line;
    std::vector<std::string> lines;
    bool overlong;
  };
  const std::string at_limit(16, 'x');
  // With a limit of 16, "line at the limit" shows that 16 bytes pass. In "line over the limit
  // stops", the 17th byte ends the run: "ok" is kept, and "later" never arrives. In the garbage
  // case, 100 bytes with no newline overflow before any line is complete.
  const Case cases[] = {
      {"plain", "a\nbb\n\nccc\n", 16, {"a", "bb", "", "ccc"}, false},
      {"last line without newline", "a\nlast", 16, {"a", "last"}, false},
      {"carriage return kept", "a\r\n", 16, {"a\r"}, false},
      {"binary bytes pass", std::string("\0\xff\n", 3), 16, {std::string("\0\xff", 2)}, false},
      {"line at the limit", at_limit + "\nz\n", 16, {at_limit, "z"}, false},
      {"line over the limit stops", "ok\n" + at_limit + "y\nlater\n", 16, {"ok"}, true},
      {"endless garbage without newline", std::string(100, '\x01'), 16, {}, true},
  };
  for (const Case& c : cases) {
    // Sizes 1, 2, 3 and 7 cut lines, including between "\r" and "\n", at different places. 1000
    // exceeds every text, so it feeds each text whole.
    for (size_t chunk : {1u, 2u, 3u, 7u, 1000u}) {
      SCOPED_TRACE(c.name + " chunk " + std::to_string(chunk));
      bool overlong = false;
      EXPECT_EQ(SplitInChunks(c.text, chunk, c.max_line, &overlong), c.lines);
      EXPECT_EQ(overlong, c.overlong);
    }
  }
}

TEST(LineSplitterTest, StopsWhenAsked) {
  LineSplitter s;
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view l) {
    lines.emplace_back(l);
    // Returns false on the second line, so "3" in the same chunk is never recorded. The later Feed
    // and Finish calls return false and deliver nothing, while overlong stays false, which
    // separates a requested stop from an overflow.
    return lines.size() < 2;
  };
  EXPECT_FALSE(s.Feed("1\n2\n3\n", on_line));
  EXPECT_FALSE(s.Feed("4\n", on_line));
  EXPECT_FALSE(s.Finish(on_line));
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(s.overlong());
}

TEST(HelperOutputTest, FirstLineTime) {
  struct Case {
    std::string line;
    std::optional<int64_t> time;
  };
  // The 19-digit value is INT64_MAX and parses. The 20-digit one makes from_chars report out of
  // range. The trailing NUL is not trimmed, so it fails the digit check.
  const Case cases[] = {
      {"2026-12-14 10:00:00,1765706400", 1765706400},
      {"x,0", 0},
      {"a,12,34", std::nullopt},  // only the part after the first comma, and it is not a number
      {"a, 42 \r", 42},
      {"no comma 42", std::nullopt},
      {"a,", std::nullopt},
      {"a,-5", std::nullopt},
      {"a,+5", std::nullopt},
      {"a,0x10", std::nullopt},
      {"a,99999999999999999999", std::nullopt},
      {"a,9223372036854775807", INT64_MAX},
      {std::string("a,1\0", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseFirstFileChangeLine(c.line), c.time);
  }
}

TEST(HelperOutputTest, ChangeLinePath) {
  struct Case {
    std::string line;
    ChangeLineKind kind;
    std::string path;
  };
  // Invalid lines still return their path, which is compared below. For kNoPath the path is not
  // compared, since only the kind matters.
  const Case cases[] = {
      {"M:/home/u/public_html/index.php", ChangeLineKind::kPath, "/home/u/public_html/index.php"},
      {"A:/home/u/a:b.php", ChangeLineKind::kPath, "/home/u/a:b.php"},  // first ':' only
      {"M:/home/u/x.php\r", ChangeLineKind::kPath, "/home/u/x.php"},
      {"M:/home/u/caf\xc3\xa9.php", ChangeLineKind::kPath, "/home/u/caf\xc3\xa9.php"},
      {"M:", ChangeLineKind::kNoPath, ""},
      {"no colon", ChangeLineKind::kNoPath, ""},
      {"", ChangeLineKind::kNoPath, ""},
      {"M:relative/x.php", ChangeLineKind::kInvalid, "relative/x.php"},
      {std::string("M:/a\0b", 6), ChangeLineKind::kInvalid, std::string("/a\0b", 4)},
      {"M:/a/\xff\xfe", ChangeLineKind::kInvalid, "/a/\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ChangeLine got = ParseFileChangeLine(c.line);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind != ChangeLineKind::kNoPath) {
      EXPECT_EQ(got.path, c.path);
    }
  }
}

TEST(PrefixSuffixSaverTest, KeepsBothEndsAndCountsTheMiddle) {
  // Every length around the two thresholds (n and 2n), written in several chunkings, against
  // the plain definition.
  const size_t n = 8;
  // With n = 8, lengths 16 and 17 sit on either side of the point where bytes start being dropped.
  // For len 17 the expected text is the first 8 bytes, "omitting 1 bytes", then the last 8.
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 40u, 1000u}) {
    std::string text;
    // Cycling through the letters makes every byte in a window distinct, so a ring read in the
    // wrong order shows up as a mismatch.
    for (size_t i = 0; i < len; ++i) text.push_back(static_cast<char>('a' + i % 26));
    std::string want = text;
    if (len > 2 * n) {
      want = text.substr(0, n) + "\n... omitting " + std::to_string(len - 2 * n) + " bytes ...\n" +
             text.substr(len - n);
    }
    // A chunk of 9 (more than n) reaches the branch that drops the middle inside one Write. Chunks
    // of 1 and 3 reach the ring overwrite one piece at a time.
    for (size_t chunk : {1u, 3u, 8u, 9u, 5000u}) {
      SCOPED_TRACE("len " + std::to_string(len) + " chunk " + std::to_string(chunk));
      PrefixSuffixSaver s(n);
      for (size_t i = 0; i < len; i += chunk) s.Write(std::string_view(text).substr(i, chunk));
      EXPECT_EQ(s.Text(), want);
    }
  }
}

}  // namespace
}  // namespace sv::collator
