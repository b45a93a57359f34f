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
  const std::vector<Case> cases = {
      {"", true, "", ""},
      {"ascii only, long enough to cross eight bytes", true,
       "ascii only, long enough to cross eight bytes",
       "ascii only, long enough to cross eight bytes"},
      {"\u00e9\u0800\uffff\U00010000\U0010FFFF", true, "\u00e9\u0800\uffff\U00010000\U0010FFFF",
       "\u00e9\u0800\uffff\U00010000\U0010FFFF"},
      {"a\xff", false, "a" + R, "a" + R},
      {"\xff\xfe\xfd" "b", false, R + "b", R + R + R + "b"},
      {"\xc0\x80", false, R, R + R},                   // overlong
      {"\xe0\x9f\xbf", false, R, R + R + R},           // overlong 3-byte
      {"\xed\xa0\x80", false, R, R + R + R},           // surrogate
      {"\xed\x9f\xbf", true, "\xed\x9f\xbf", "\xed\x9f\xbf"},  // U+D7FF
      {"\xf0\x8f\xbf\xbf", false, R, R + R + R + R},   // overlong 4-byte
      {"\xf4\x90\x80\x80", false, R, R + R + R + R},   // above U+10FFFF
      {"\xe2\x82", false, R, R + R},                   // truncated at the end
      {"\xe2\x82" "x\xe2\x82\xac", false, R + "x\xe2\x82\xac", R + R + "x\xe2\x82\xac"},
      {"12345678\x80" "12345678", false, "12345678" + R + "12345678",
       "12345678" + R + "12345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsValidUtf8(c.in), c.valid);
    EXPECT_EQ(ToValidUtf8(c.in), c.runs);
    EXPECT_EQ(ReplaceInvalidUtf8Bytes(c.in), c.bytes);
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in)));
  }
}

TEST(Utf8Test, DecodeReportsCodePointAndLength) {
  char32_t r = 0;
  EXPECT_EQ(DecodeUtf8("\xf0\x9f\x98\x80!", &r), 4u);
  EXPECT_EQ(r, U'\U0001F600');
  EXPECT_EQ(DecodeUtf8("\xc3\xa9", &r), 2u);
  EXPECT_EQ(r, U'\u00e9');
  EXPECT_EQ(DecodeUtf8("", &r), 0u);
  EXPECT_EQ(DecodeUtf8("\xf0\x9f\x98", &r), 0u);
}

}  // namespace
}  // namespace sv
