#include "base/crc32c.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sv {
namespace {

TEST(Crc32cTest, KnownVectors) {
  struct Case {
    std::string data;
    uint32_t want;
  };
  std::string ascending(32, '\0'), descending(32, '\0');
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<char>(i);
    descending[i] = static_cast<char>(31 - i);
  }
  // RFC 3720 B.4, plus the usual check value.
  const std::vector<Case> cases = {
      {"", 0},
      {"123456789", 0xe3069283},
      {std::string(32, '\0'), 0x8a9136aa},
      {std::string(32, '\xff'), 0x62a8ab43},
      {ascending, 0x46dd794e},
      {descending, 0x113fdb5c},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(Crc32c(c.data), c.want);
    EXPECT_EQ(Crc32cExtendTable(0, c.data), c.want);
    if (Crc32cHasHardware()) {
      EXPECT_EQ(Crc32cExtendHardware(0, c.data), c.want);
    }
  }
}

TEST(Crc32cTest, HardwareAndTableAgreeOnRandomDataAndSplits) {
  if (!Crc32cHasHardware()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string data(rng() % 3000, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const size_t offset = data.empty() ? 0 : rng() % data.size();  // unaligned starts
    const std::string_view view = std::string_view(data).substr(offset);
    const uint32_t whole = Crc32cExtendTable(0, view);
    ASSERT_EQ(Crc32cExtendHardware(0, view), whole);
    const size_t split = view.empty() ? 0 : rng() % view.size();
    EXPECT_EQ(Crc32cExtend(Crc32cExtend(0, view.substr(0, split)), view.substr(split)), whole);
  }
}

TEST(Crc32cTest, MaskRoundTripsAndMatchesTheFramingFormula) {
  for (uint32_t crc : {0u, 1u, 0xe3069283u, 0xffffffffu, 0x80000000u}) {
    SCOPED_TRACE(crc);
    EXPECT_EQ(MaskCrc32c(crc), static_cast<uint32_t>(((crc >> 15) | (crc << 17)) + 0xa282ead8u));
    EXPECT_EQ(UnmaskCrc32c(MaskCrc32c(crc)), crc);
  }
}

}  // namespace
}  // namespace sv
