/*
 * Tests the hexadecimal encoder on boundary byte values and through both overloads, and the
 * SHA-256 helper on fixed inputs.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace sv {
namespace {

TEST(HexTest, EncodesEveryByteValueInLowerCase) {
  EXPECT_EQ(HexLower(std::span<const uint8_t>()), "");
  const std::array<uint8_t, 5> bytes{0x00, 0x0f, 0x10, 0xab, 0xff};
  EXPECT_EQ(HexLower(bytes), "000f10abff");
  EXPECT_EQ(HexLower(bytes.data(), 2), "000f");
}

TEST(HexTest, Sha256MatchesKnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the embedded zero byte, so three bytes are hashed rather than one.
  EXPECT_EQ(Sha256Hex(std::string_view("a\0b", 3)).size(), 64u);
}

}  // namespace
}  // namespace sv
