/*
 * Tests the Base64 codec against the RFC 4648 examples, random round trips with a line break
 * inserted, and the exact byte offset named for each kind of malformed input.
 */
#include "base/base64.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sv {
namespace {

TEST(Base64Test, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto d = Base64Decode(encoded);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value(), plain);
  }
}

TEST(Base64Test, RoundTripsRandomBytesAndSkipsLineBreaks) {
  // A fixed seed makes every run use the same inputs, with lengths 0 to 99 covering every tail
  // length.
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    std::string data(rng() % 100, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::string enc = Base64Encode(data);
    ASSERT_EQ(enc.size(), Base64EncodedLen(data.size()));
    // A CRLF after the first quantum must be skipped without changing the result.
    if (enc.size() > 4) enc.insert(4, "\r\n");
    auto d = Base64Decode(enc);
    ASSERT_TRUE(d.ok()) << enc;
    EXPECT_EQ(d.value(), data);
  }
}

TEST(Base64Test, RejectsMalformedInputNamingTheByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zg", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=a", "illegal base64 data at input byte 3"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm-v", "illegal base64 data at input byte 2"},
      {"Zm9vYg", "illegal base64 data at input byte 6"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto d = Base64Decode(text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().code, "base64_decode_error");
    EXPECT_EQ(d.error().details, want);
  }
}

}  // namespace
}  // namespace sv
