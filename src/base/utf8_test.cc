/*
 * Checks validity, both repairs and the decoder against table cases and against a byte-by-byte
 * reference. The table covers the strict edges of DecodeUtf8: overlong forms, surrogates, values
 * above U+10FFFF and truncation. The position sweep moves each sequence across the block edges of
 * the ASCII scan.
 */
#include "base/utf8.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sv {
namespace {

TEST(Utf8Test, ValidityAndBothRepairs) {
  const std::string R(kReplacementUtf8);
  struct Case {
    std::string in;
    bool valid;
    std::string runs;   // ToValidUtf8
    std::string bytes;  // ReplaceInvalidUtf8Bytes
  };
  // Each row shows the two repairs apart: a run of k bad bytes becomes one U+FFFD in `runs` and k
  // of them in `bytes`, as with FF FE FD.
  const std::vector<Case> cases = {
      {"", true, "", ""},
      {"ascii only, long enough to cross eight bytes", true,
       "ascii only, long enough to cross eight bytes",
       "ascii only, long enough to cross eight bytes"},
      {"\u00e9\u0800\uffff\U00010000\U0010FFFF", true, "\u00e9\u0800\uffff\U00010000\U0010FFFF",
       "\u00e9\u0800\uffff\U00010000\U0010FFFF"},
      {"a\xff", false, "a" + R, "a" + R},
      {"\xff\xfe\xfd"
       "b",
       false, R + "b", R + R + R + "b"},
      {"\xc0\x80", false, R, R + R},                           // overlong
      {"\xe0\x9f\xbf", false, R, R + R + R},                   // overlong 3-byte
      {"\xed\xa0\x80", false, R, R + R + R},                   // surrogate
      {"\xed\x9f\xbf", true, "\xed\x9f\xbf", "\xed\x9f\xbf"},  // U+D7FF
      {"\xf0\x8f\xbf\xbf", false, R, R + R + R + R},           // overlong 4-byte
      {"\xf4\x90\x80\x80", false, R, R + R + R + R},           // above U+10FFFF
      {"\xe2\x82", false, R, R + R},                           // truncated at the end
      {"\xe2\x82"
       "x\xe2\x82\xac",
       false, R + "x\xe2\x82\xac", R + R + "x\xe2\x82\xac"},
      {"12345678\x80"
       "12345678",
       false, "12345678" + R + "12345678", "12345678" + R + "12345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsValidUtf8(c.in), c.valid);
    EXPECT_EQ(ToValidUtf8(c.in), c.runs);
    EXPECT_EQ(ReplaceInvalidUtf8Bytes(c.in), c.bytes);
    // Whatever the input, the run repair's output must itself be valid.
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in)));
  }
}

TEST(Utf8Test, DecodeReportsCodePointAndLength) {
  char32_t r = 0;
  // The trailing '!' is not consumed: only the first code point's length, 4, comes back.
  EXPECT_EQ(DecodeUtf8("\xf0\x9f\x98\x80!", &r), 4u);
  EXPECT_EQ(r, U'\U0001F600');
  EXPECT_EQ(DecodeUtf8("\xc3\xa9", &r), 2u);
  EXPECT_EQ(r, U'\u00e9');
  EXPECT_EQ(DecodeUtf8("", &r), 0u);
  // A four-byte lead with only three bytes present decodes to 0.
  EXPECT_EQ(DecodeUtf8("\xf0\x9f\x98", &r), 0u);
}

// A sequence at every position of ASCII text up to 70 bytes long (across the 32- and 8-byte
// blocks of the ASCII scan and its byte-wise tail): validity and the run repair agree with a
// plain byte-by-byte reading.
TEST(Utf8Test, SequencesAtEveryPositionAroundBlockEdges) {
  // Reference without AsciiRun: it decodes at every byte and marks each bad run once, so any
  // disagreement points at the block scan.
  auto reference = [](std::string_view s, bool* valid) {
    std::string out;
    bool in_bad_run = false;
    *valid = true;
    for (size_t i = 0; i < s.size();) {
      char32_t r = 0;
      const size_t len = DecodeUtf8(s.substr(i), &r);
      if (len == 0) {
        *valid = false;
        if (!in_bad_run) out += kReplacementUtf8;
        in_bad_run = true;
        ++i;
      } else {
        out.append(s.substr(i, len));
        in_bad_run = false;
        i += len;
      }
    }
    return out;
  };
  // \x80\x80 is a run of two lone continuation bytes, expected as one marker; \x7f is the highest
  // ASCII byte.
  const std::vector<std::string> sequences = {"\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82",
                                              "\x80\x80", "\xed\xa0\x80",     "\x7f"};
  for (const std::string& seq : sequences) {
    // Lengths up to 70 put a sequence inside, across and after the two 32-byte blocks, the 8-byte
    // steps and the byte tail.
    for (size_t len = 0; len <= 70; ++len) {
      for (size_t pos = 0; pos <= len; ++pos) {
        std::string s(len, 'a');
        s.insert(pos, seq);
        SCOPED_TRACE(testing::PrintToString(s));
        bool valid = false;
        const std::string want = reference(s, &valid);
        ASSERT_EQ(IsValidUtf8(s), valid);
        ASSERT_EQ(ToValidUtf8(s), want);
      }
    }
  }
}

}  // namespace
}  // namespace sv
